// The signed release manifest: what runtime release to install for the channel, its
// validity window and its downloads with their exact size and SHA-256. It is fetched from
// {origin}/{channel}/manifest.json inside an envelope {"payload", "signatures"} and believed
// only when one signature verifies against a release key built into the program.
//
// Install order: fetch_signed_manifest, verify_signed_manifest (which checks the window),
// the replay floor (update_trust_state), then select_artifact for "runtime" and "browsers".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/http_client.h"
#include "bootstrap/runtime_root.h"
#include "common/build_settings.h"
#include "common/json.h"
#include "common/result.h"

namespace pelk::bootstrap {

// The built-in trusted key bundle {"keys": [{"keyId", "publicKey"}]}, parsed anew at each
// verification; there is no other source of keys.
inline constexpr std::string_view TRUSTED_UPDATE_KEYS{build::kTrustedUpdateKeys};

inline constexpr uint64_t kManifestBodyLimit = 262'144;
inline constexpr int64_t kMaxValidityWindowMs = 2'592'000'000;  // 30 days

struct ManifestSignature {
  std::string key_id;
  std::string algorithm;  // only "ed25519" is tried
  std::string signature;  // base64 of 64 bytes
};

struct SignedEnvelope {
  std::string payload;  // base64 of the manifest's JSON
  std::vector<ManifestSignature> signatures;
};

struct TrustedKey {
  std::string key_id;
  std::string public_key;  // base64 of 32 bytes
};

struct TrustedKeyBundle {
  std::vector<TrustedKey> keys;
};

struct ReleaseArtifact {
  std::string platform;
  std::string arch;
  std::optional<std::string> kind;  // absent means "runtime"
  std::string url;
  std::string sha256;
  uint64_t size_bytes = 0;

  // The kind, "runtime" when absent.
  std::string kind_or_default() const { return kind.value_or("runtime"); }
};

struct ReleaseManifest {
  uint32_t schema_version = 1;
  std::string channel;
  std::string version;
  std::string not_before;
  std::string expires_at;
  std::vector<ReleaseArtifact> artifacts;
  // Any value but null (or absence) halts the channel.
  json::Json halt;
};

// {origin}/{channel}/manifest.json; the origin is PELK_UPDATE_MANIFEST_ORIGIN when set and
// valid UTF-8 (even empty), else the built-in one, with every trailing "/" removed.
std::string manifest_url(std::string_view channel, const EnvLookup& env = process_env);

// One GET (Accept: application/json, 30 s); the body, at most 262,144 bytes.
Result<std::string> fetch_signed_manifest(HttpClient& client, std::string_view channel,
                                          const EnvLookup& env = process_env);

// Signature, then content, then window, version and artifacts; the first failure ends it.
// The production form uses TRUSTED_UPDATE_KEYS and the system clock.
Result<ReleaseManifest> verify_signed_manifest(std::string_view body, std::string_view channel);
Result<ReleaseManifest> verify_signed_manifest(std::string_view body, std::string_view channel,
                                               std::string_view trusted_keys, uint64_t now_ms);

// notBefore < expiresAt, at most 30 days apart, and now before expiresAt. notBefore is not
// compared with now.
Status validate_manifest_freshness(std::string_view not_before, std::string_view expires_at, int64_t now_ms);

// The first linux/x64 artifact of that kind (absent kind counting as "runtime").
std::optional<ReleaseArtifact> select_artifact(const std::vector<ReleaseArtifact>& artifacts, std::string_view kind);

// The runtime artifact an install needs, or "Pelk {version} has no runtime build for linux/x64".
Result<ReleaseArtifact> select_runtime_artifact(const ReleaseManifest& manifest);

}  // namespace pelk::bootstrap
