/*
 * Downloads the release manifest of a channel, decides whether to believe it, and picks the
 * linux/x64 download out of it. Data flows one way: the fetched body is read as an envelope, its
 * payload is decoded to bytes, a signature over those bytes is verified, and only then are the
 * same bytes parsed into a ReleaseManifest. Failures travel back as Result or Status values, often
 * with the place of the fault added to the text. No state is kept between calls, so the caller
 * hands the fetched body on to verification and selects artifacts from the manifest that comes
 * back.
 */
#include "bootstrap/release_manifest.h"

#include "common/clock.h"
#include "common/crypto.h"
#include "common/unicode_text.h"
#include "update_trust_state/trust_state.h"

namespace pelk::bootstrap {
namespace {

constexpr const char kOriginVar[] = "PELK_UPDATE_MANIFEST_ORIGIN";

Error invalid(std::string text) { return make_error(ErrorKind::InvalidData, std::move(text)); }

// Names an item by its position for error texts: where("artifacts", 0) gives "artifacts[0]", which
// then stands in front of the item's own error.
std::string where(std::string_view list, size_t i) { return std::string(list) + "[" + std::to_string(i) + "]"; }

// The array in place: its items are read where they are, never copied out.
Result<const json::Json*> req_array(const json::Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return invalid("missing field `" + std::string(key) + "`");
  if (!it->is_array()) return invalid("invalid type for `" + std::string(key) + "`: expected an array");
  // The pointer leads into obj, so it is valid only while that document lives unchanged. Each
  // reader keeps its parsed document in a local until its loop is done.
  return &*it;
}

Result<SignedEnvelope> read_envelope(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return parsed.error();
  PELK_TRY(json::require_object(*parsed, "envelope"));
  SignedEnvelope env;
  auto payload = json::req_string(*parsed, "payload");
  if (!payload) return payload.error();
  env.payload = std::move(*payload);
  auto list = req_array(*parsed, "signatures");
  if (!list) return list.error();
  for (size_t i = 0; i < (*list)->size(); ++i) {
    const auto& item = (**list)[i];
    auto ctx = where("signatures", i);
    if (auto s = json::require_object(item, ctx); !s) return s.error();
    auto key_id = json::req_string(item, "keyId");
    auto algorithm = json::req_string(item, "algorithm");
    auto signature = json::req_string(item, "signature");
    // All three fields are read before any is checked, so with several faults the first in this
    // order is reported. The moves below must stay after this loop, because only then is each
    // result known to hold a value.
    for (auto* r : {&key_id, &algorithm, &signature})
      if (!*r) return r->error().context(ctx);
    env.signatures.push_back({std::move(*key_id), std::move(*algorithm), std::move(*signature)});
  }
  return env;
}

Result<TrustedKeyBundle> read_key_bundle(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return parsed.error();
  PELK_TRY(json::require_object(*parsed, "key bundle"));
  auto list = req_array(*parsed, "keys");
  if (!list) return list.error();
  TrustedKeyBundle bundle;
  for (size_t i = 0; i < (*list)->size(); ++i) {
    const auto& item = (**list)[i];
    auto ctx = where("keys", i);
    if (auto s = json::require_object(item, ctx); !s) return s.error();
    auto key_id = json::req_string(item, "keyId");
    auto public_key = json::req_string(item, "publicKey");
    for (auto* r : {&key_id, &public_key})
      if (!*r) return r->error().context(ctx);
    bundle.keys.push_back({std::move(*key_id), std::move(*public_key)});
  }
  return bundle;
}

Result<ReleaseArtifact> read_artifact(const json::Json& item) {
  PELK_TRY(json::require_object(item, "artifact"));
  ReleaseArtifact a;
  auto platform = json::req_string(item, "platform");
  if (!platform) return platform.error();
  auto arch = json::req_string(item, "arch");
  if (!arch) return arch.error();
  // An absent or null kind is no error and stays empty here; kind_or_default reads it as "runtime"
  // later.
  auto kind = json::opt_string(item, "kind");
  if (!kind) return kind.error();
  auto url = json::req_string(item, "url");
  if (!url) return url.error();
  auto sha = json::req_string(item, "sha256");
  if (!sha) return sha.error();
  auto size = json::req_u64(item, "sizeBytes");
  if (!size) return size.error();
  a.platform = std::move(*platform);
  a.arch = std::move(*arch);
  a.kind = std::move(*kind);
  a.url = std::move(*url);
  a.sha256 = std::move(*sha);
  a.size_bytes = *size;
  return a;
}

Result<ReleaseManifest> read_manifest(std::string_view payload) {
  auto parsed = json::parse_strict(payload);
  if (!parsed) return parsed.error();
  auto& obj = *parsed;
  PELK_TRY(json::require_object(obj, "release manifest"));
  ReleaseManifest m;
  auto schema = json::req_u32(obj, "schemaVersion");
  if (!schema) return schema.error();
  auto channel = json::req_string(obj, "channel");
  if (!channel) return channel.error();
  auto version = json::req_string(obj, "version");
  if (!version) return version.error();
  auto not_before = json::req_string(obj, "notBefore");
  if (!not_before) return not_before.error();
  auto expires_at = json::req_string(obj, "expiresAt");
  if (!expires_at) return expires_at.error();
  auto list = req_array(obj, "artifacts");
  if (!list) return list.error();
  for (size_t i = 0; i < (*list)->size(); ++i) {
    auto a = read_artifact((**list)[i]);
    if (!a) return a.error().context(where("artifacts", i));
    m.artifacts.push_back(std::move(*a));
  }
  m.schema_version = *schema;
  m.channel = std::move(*channel);
  m.version = std::move(*version);
  m.not_before = std::move(*not_before);
  m.expires_at = std::move(*expires_at);
  // Kept as raw JSON of any type, since false, 0 and "" halt the channel too. Without the field,
  // m.halt keeps its default null. Moving the value out is fine at this point because parsed is
  // not read again.
  if (auto halt = obj.find("halt"); halt != obj.end()) m.halt = std::move(*halt);
  return m;
}

// Surrounding white space is allowed around base64 texts; the text itself is strict.
Result<std::string> decode_trimmed(std::string_view text) { return crypto::base64_decode(text::trim_unicode(text)); }

bool is_hex64(std::string_view s) {
  // Capital digits pass and are kept as written, so a digest in the manifest may be in either
  // case.
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

Status validate_artifact(const ReleaseArtifact& a) {
  if (!is_hex64(a.sha256)) return invalid("release artifact sha256 must be 64 hex characters");
  if (a.size_bytes == 0) return invalid("release artifact sizeBytes must be positive");
  if (!a.url.starts_with("https://") || a.url.find('@') != std::string::npos)
    return invalid("release artifacts must use credential-free HTTPS: " + a.url);
  return {};
}

}  // namespace

std::string manifest_url(std::string_view channel, const EnvLookup& env) {
  std::string origin = build::kReleaseOrigin;
  // An empty value still replaces the built-in origin: channel "beta" then gives
  // "/beta/manifest.json", an address without a host.
  if (auto value = env(kOriginVar); value && text::valid_utf8(*value)) origin = *value;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin + "/" + std::string(channel) + "/manifest.json";
}

Result<std::string> fetch_signed_manifest(HttpClient& client, std::string_view channel, const EnvLookup& env) {
  std::string body;
  auto response = client.get({manifest_url(channel, env), {"Accept: application/json"}, std::chrono::seconds(30)},
                             nullptr, [&](std::string_view block) -> Status {
                               // Checked before appending, so body never outgrows the limit: a
                               // total of 262,144 bytes passes, and one byte more returns the
                               // error that stops the transfer.
                               if (body.size() + block.size() > kManifestBodyLimit)
                                 return invalid("release manifest is implausibly large");
                               body.append(block);
                               return {};
                             });
  if (!response) return response.error().context("release manifest fetch failed");
  // The status is judged before the body's own result, so an error response is reported by its
  // HTTP status whatever became of its body.
  if (!response->success())
    return make_error(ErrorKind::Other, "release manifest fetch failed with HTTP " + response->status_line());
  if (!response->body) {
    // The callback's own error goes out unchanged, while a body that broke off in transit gets the
    // "read release manifest" context, so the two can be told apart.
    if (response->stopped_by_caller) return response->body.error();
    return response->body.error().context("read release manifest");
  }
  return body;
}

Status validate_manifest_freshness(std::string_view not_before, std::string_view expires_at, int64_t now_ms) {
  // One parser serves both times. Its error text names notBefore, so it is passed on here but
  // replaced below for expiresAt.
  auto starts = update_trust_state::parse_not_before_ms(not_before);
  if (!starts) return starts.error();
  auto ends = update_trust_state::parse_not_before_ms(expires_at);
  if (!ends)
    return invalid("release manifest expiresAt is not ISO-8601: " + std::string(text::trim_unicode(expires_at)));
  // Taken in 128 bits, so the subtraction cannot overflow however far apart the two parsed times
  // are.
  const __int128 window = static_cast<__int128>(*ends) - *starts;
  if (window <= 0) return invalid("release manifest expiresAt must follow notBefore");
  if (window > kMaxValidityWindowMs) return invalid("release manifest validity exceeds the maximum 30-day window");
  // The end is exclusive: at the very millisecond of expiresAt the manifest has already expired.
  if (now_ms >= *ends) return invalid("release manifest has expired (freeze protection)");
  return {};
}

Result<ReleaseManifest> verify_signed_manifest(std::string_view body, std::string_view channel) {
  return verify_signed_manifest(body, channel, TRUSTED_UPDATE_KEYS, unix_now_ms());
}

Result<ReleaseManifest> verify_signed_manifest(std::string_view body, std::string_view channel,
                                               std::string_view trusted_keys, uint64_t now_ms) {
  auto envelope = read_envelope(body);
  if (!envelope) return invalid("release manifest envelope is malformed: " + envelope.error().text);
  if (envelope->signatures.empty()) return invalid("release manifest carries no signature");
  // These decoded bytes are both what the signature covers and what is parsed below. Verifying a
  // re-serialised copy instead would fail on any difference in spacing or field order.
  auto payload = decode_trimmed(envelope->payload);
  if (!payload) return invalid("release manifest payload is not valid base64: " + payload.error().text);

  auto bundle = read_key_bundle(trusted_keys);
  if (!bundle) return invalid("embedded update keys are unreadable: " + bundle.error().text);
  if (bundle->keys.empty()) return invalid("no trusted update signing keys are baked into this build");

  bool accepted = false;
  for (const auto& sig : envelope->signatures) {
    // Skipped before its signature text is decoded, so an undecodable entry for another algorithm
    // does not fail the envelope. The match is exact: "Ed25519" is skipped.
    if (sig.algorithm != "ed25519") continue;
    const TrustedKey* key = nullptr;
    for (const auto& k : bundle->keys) {
      // The first key with this id is the one used; a later key under the same id is never tried.
      if (k.key_id == sig.key_id) {
        key = &k;
        break;
      }
    }
    if (!key) continue;
    // A trusted key or signature that does not even decode ends the loop: it is a broken
    // build or a tampered envelope, not a signature by some other key.
    auto public_key = decode_trimmed(key->public_key);
    if (!public_key) return invalid("trusted update key is not valid base64: " + public_key.error().text);
    auto signature = decode_trimmed(sig.signature);
    if (!signature) return invalid("release manifest signature is not valid base64: " + signature.error().text);
    // A signature that decodes but does not verify is not fatal. The loop goes on, and one good
    // signature further down is enough.
    if (crypto::ed25519_verify(*public_key, *payload, *signature)) {
      accepted = true;
      break;
    }
  }
  if (!accepted) return invalid("release manifest signature does not verify against any trusted update key");

  auto manifest = read_manifest(*payload);
  if (!manifest) return invalid("signed release manifest is not valid JSON: " + manifest.error().text);
  if (manifest->schema_version != 1)
    return invalid("unsupported release manifest schema: " + std::to_string(manifest->schema_version));
  // The channel is part of the signed content, so a manifest signed for "beta" is refused when it
  // is served at the "stable" address.
  if (manifest->channel != channel)
    return invalid("release manifest is for channel " + manifest->channel + ", expected " + std::string(channel));
  // Tested before the window, so a manifest that is both halted and expired reports the halt.
  if (!manifest->halt.is_null()) return invalid("release channel is halted; try again later");
  PELK_TRY(validate_manifest_freshness(manifest->not_before, manifest->expires_at, static_cast<int64_t>(now_ms)));
  PELK_TRY(safe_version(manifest->version));
  // Artifacts for other platforms are checked as well, so one bad entry rejects the whole
  // manifest.
  for (const auto& a : manifest->artifacts) PELK_TRY(validate_artifact(a));
  return manifest;
}

std::optional<ReleaseArtifact> select_artifact(const std::vector<ReleaseArtifact>& artifacts, std::string_view kind) {
  // Names are compared exactly, so an artifact for "Linux" is passed over. The match is returned
  // as a copy, independent of the list.
  for (const auto& a : artifacts)
    if (a.platform == "linux" && a.arch == "x64" && a.kind_or_default() == kind) return a;
  return std::nullopt;
}

Result<ReleaseArtifact> select_runtime_artifact(const ReleaseManifest& manifest) {
  auto a = select_artifact(manifest.artifacts, "runtime");
  if (!a) return make_error(ErrorKind::NotFound, "Pelk " + manifest.version + " has no runtime build for linux/x64");
  return std::move(*a);
}

}  // namespace pelk::bootstrap
