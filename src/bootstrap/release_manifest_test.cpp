/*
 * Exercises verification, freshness, selection and download of release manifests, largely through
 * tables that pair an input with the expected error text, where an empty text means accepted. The
 * builders artifact and manifest give valid documents, a test spoils one detail, and ReleaseSigner
 * signs the result so that the check under test is the one that fails. Verification mostly runs at
 * the fixed instant kNow; the tests of the signing script and of the built-in keys use the system
 * clock. Download tests run against an HTTPS fixture whose paths and faults they set themselves.
 */
#include "bootstrap/release_manifest.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "support/https_fixture.h"
#include "support/release_signing.h"
#include "support/deep_json.h"

namespace pelk::bootstrap {
namespace {

using json::OJson;
using testing::ReleaseSigner;

constexpr int64_t kDay = 86'400'000;
// Lies inside the window of manifest(), which runs 20 days from 28 February to 20 March, so cases
// that say nothing about time pass the freshness check.
constexpr uint64_t kNow = 1'772'366'400'000;  // 2026-03-01T12:00:00Z
const std::string kSha(64, 'a');

OJson artifact(std::string kind = "runtime", std::string platform = "linux", std::string arch = "x64") {
  OJson a{{"platform", platform}, {"arch", arch}, {"kind", kind}, {"url", "https://releases.example/pelk.tar.gz"},
          {"sha256", kSha}, {"sizeBytes", 100}};
  return a;
}

// Passes every check as it stands and has no "halt" field. The two artifacts differ only in kind,
// which lets a case spoil the runtime one at index 0 or the browsers one at index 1.
OJson manifest() {
  return OJson{{"schemaVersion", 1},
               {"channel", "stable"},
               {"version", "1.4.0"},
               {"notBefore", "2026-02-28T00:00:00Z"},
               {"expiresAt", "2026-03-20T00:00:00Z"},
               {"artifacts", OJson::array({artifact(), artifact("browsers")})}};
}

// The signatures must be made over payload itself, not over its base64 text, because verification
// decodes first. They are passed in ready-made so that a test can spoil, reorder or leave out
// entries.
std::string envelope(const std::string& payload, const OJson& signatures) {
  return json::dump_compact(OJson{{"payload", crypto::base64_encode(payload)}, {"signatures", signatures}});
}

struct Verified {
  Result<ReleaseManifest> result;
  bool ok() const { return result.ok(); }
  // Acceptance gives "", so one comparison with the expected text checks both the outcome and its
  // reason.
  std::string error() const { return result.ok() ? "" : result.error().text; }
};

Verified verify(const std::string& body, const std::string& keys, uint64_t now = kNow) {
  return {verify_signed_manifest(body, "stable", keys, now)};
}

TEST(ReleaseManifestSignatures, LoopOverSignatures) {
  ReleaseSigner trusted;
  ReleaseSigner stranger("someone-else");
  ReleaseSigner impostor;  // same key id as the trusted key, other key
  const std::string payload = json::dump_pretty(manifest());
  const OJson good = trusted.signature_entry(payload);
  OJson corrupt = good;
  corrupt["signature"] = "not*base64";
  // Copied from corrupt, so its signature text cannot be decoded. The case that puts it before a
  // valid entry passes only if the algorithm is looked at before decoding.
  OJson capital = corrupt;
  capital["algorithm"] = "Ed25519";
  OJson short_sig = good;
  // 63 bytes encode to 84 characters of well-formed base64, so this entry gets past decoding and
  // fails in the verification itself, with the other message.
  short_sig["signature"] = crypto::base64_encode(trusted.sign(payload).substr(0, 63));
  const std::string bad_b64 = "release manifest signature is not valid base64: ";
  const std::string no_verify = "release manifest signature does not verify against any trusted update key";

  struct Case {
    const char* name;
    OJson signatures;
    std::string error;  // empty: accepted
  };
  // Where a row has two entries, the faulty one stands first, so the valid one after it shows
  // whether the loop went on or stopped. "not*base64" has 10 characters, which is not a multiple
  // of 4, and that is the fault the decoder names.
  const Case cases[] = {
      {"one valid", OJson::array({good}), ""},
      {"untrusted key id, then valid", OJson::array({stranger.signature_entry(payload), good}), ""},
      {"capital algorithm is skipped undecoded", OJson::array({capital, good}), ""},
      {"other algorithm only", OJson::array({capital}), no_verify},
      {"corrupt base64 ends the loop", OJson::array({corrupt, good}), bad_b64 + "invalid length 10, expected a multiple of 4"},
      {"non-verifying, then valid", OJson::array({impostor.signature_entry(payload), good}), ""},
      {"non-verifying only", OJson::array({impostor.signature_entry(payload)}), no_verify},
      {"63-byte signature", OJson::array({short_sig}), no_verify},
      {"none", OJson::array(), "release manifest carries no signature"},
  };
  for (const auto& c : cases) {
    auto v = verify(envelope(payload, c.signatures), trusted.key_bundle());
    EXPECT_EQ(v.error(), c.error) << c.name;
  }
}

// The envelope is signed with the bundle's second key, yet the lookup by id stops at the first.
// Verification therefore fails although a fitting key is present, which is why key ids in a bundle
// have to be unique.
TEST(ReleaseManifestSignatures, SecondKeyWithTheSameIdIsNeverTried) {
  ReleaseSigner first;
  ReleaseSigner second;  // same default key id
  const std::string payload = json::dump_pretty(manifest());
  auto v = verify(envelope(payload, OJson::array({second.signature_entry(payload)})),
                  ReleaseSigner::key_bundle({&first, &second}));
  EXPECT_EQ(v.error(), "release manifest signature does not verify against any trusted update key");
}

TEST(ReleaseManifestSignatures, KeyBundleAndPayloadFaults) {
  ReleaseSigner signer;
  const std::string payload = json::dump_pretty(manifest());
  const std::string body = signer.envelope(payload);
  OJson bad_key = json::OJson::parse(signer.key_bundle());
  // 32 key bytes encode to 44 characters, the last of them "=". The first 43 lack that padding,
  // and the strict decoder refuses them.
  bad_key["keys"][0]["publicKey"] = signer.public_key_b64().substr(0, 43);
  OJson untrimmed = json::OJson::parse(signer.key_bundle());
  untrimmed["keys"][0]["publicKey"] = "  " + signer.public_key_b64() + "\n";
  OJson payload_nl = json::OJson::parse(body);
  payload_nl["payload"] = " " + crypto::base64_encode(payload) + "\n";
  OJson unpadded = json::OJson::parse(body);
  // Cutting at the first "=" leaves a length that is not a multiple of 4. This relies on padding
  // being there: the payload's length plus one must not be a multiple of 3, or find returns npos
  // and nothing is cut. Keep that in mind when changing manifest(). The old signature does not
  // matter, since decoding fails first.
  unpadded["payload"] = crypto::base64_encode(payload + "x").substr(0, crypto::base64_encode(payload + "x").find('='));

  struct Case {
    const char* name;
    std::string body;
    std::string keys;
    std::string error_prefix;  // empty: accepted
  };
  // Each row alters either the envelope or the key bundle and leaves the other valid. The row with
  // "[]" is well-formed JSON and fails because it is not an object. The rows with an empty payload
  // fail while the envelope is read, before the payload would be decoded.
  const Case cases[] = {
      {"bundle not JSON", body, "{", "embedded update keys are unreadable: "},
      {"bundle without keys field", body, "{}", "embedded update keys are unreadable: missing field `keys`"},
      {"empty bundle", body, R"({"keys": []})", "no trusted update signing keys are baked into this build"},
      {"key not base64", body, json::dump_pretty(bad_key), "trusted update key is not valid base64: "},
      {"key with white space around it", body, json::dump_pretty(untrimmed), ""},
      {"payload with white space around it", json::dump_compact(payload_nl), signer.key_bundle(), ""},
      {"payload without its padding", json::dump_compact(unpadded), signer.key_bundle(),
       "release manifest payload is not valid base64: "},
      {"envelope not JSON", "[]", signer.key_bundle(), "release manifest envelope is malformed: "},
      {"envelope without signatures", R"({"payload": ""})", signer.key_bundle(),
       "release manifest envelope is malformed: missing field `signatures`"},
      {"envelope with a duplicate key", R"({"payload": "", "payload": "", "signatures": []})", signer.key_bundle(),
       "release manifest envelope is malformed: duplicate field `payload`"},
  };
  for (const auto& c : cases) {
    auto v = verify(c.body, c.keys);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(v.ok()) << c.name << ": " << v.error();
    } else {
      // rfind with start 0 can match only at the beginning, so this is a prefix test. In several
      // rows the rest of the text comes from the parser or decoder and is left open.
      EXPECT_EQ(v.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << v.error();
    }
  }
}

TEST(ReleaseManifestSignatures, ScriptSignerProducesAnAcceptedEnvelope) {
  testing::TempDir dir;
  const std::string script = std::string(PELK_FIXTURES_DIR) + "/sign_release.py";
  const std::string d = dir.path().string();
  // The temporary stream is closed at the end of this statement, so all 13 bytes are written
  // before the script reads the file.
  std::ofstream(dir.path() / "a.tgz") << "archive bytes";
  // Makes a key pair, a manifest and a signed envelope, joined by "&&" so that a failing step
  // gives a nonzero status and stops the test before the output files are read.
  const std::string cmd = "python3 '" + script + "' keygen '" + d + "/k' && python3 '" + script +
                          "' manifest --version 1.2.3 --url https://h/a.tgz --file '" + d + "/a.tgz' > '" + d +
                          "/m.json' && python3 '" + script + "' sign --key '" + d + "/k/release.key' --manifest '" +
                          d + "/m.json' --out '" + d + "/env.json'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Keys and envelope both come from the script, so this holds it to what the C++ side demands:
  // channel "stable", schema 1, an expiry still ahead of the real clock and a digest in the right
  // form.
  auto r = verify_signed_manifest(*files::read_file(dir.path() / "env.json"), "stable",
                                  *files::read_file(dir.path() / "k/keys.json"), unix_now_ms());
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->version, "1.2.3");
  EXPECT_EQ(r->artifacts[0].sha256, crypto::sha256_hex("archive bytes"));
  EXPECT_EQ(r->artifacts[0].size_bytes, 13u);
}

TEST(ReleaseManifestSignatures, BuiltInBundleIsTheOnlyProductionSource) {
  auto bundle = json::parse_strict(TRUSTED_UPDATE_KEYS);
  ASSERT_TRUE(bundle.ok());
  // Pins the number of built-in keys and the key's id, so adding or replacing a release key means
  // updating these expectations too.
  ASSERT_EQ((*bundle)["keys"].size(), 1u);
  EXPECT_EQ((*bundle)["keys"][0]["keyId"], "pelk-release-2026");
  // A test key under the same id is not the release signer's.
  ReleaseSigner signer;
  // This form reads the system clock, but the signature is checked before the window, so the
  // outcome does not depend on the day of the run.
  auto r = verify_signed_manifest(signer.envelope(json::dump_pretty(manifest())), "stable");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "release manifest signature does not verify against any trusted update key");
}

TEST(ReleaseManifestContent, Checks) {
  struct Case {
    const char* name;
    std::function<void(OJson&)> edit;
    std::string error;  // empty: accepted; ends with "*": prefix
  };
  // The halt rows show that neither the type nor the truth of the value matters, only that it is
  // not null. Size is spoiled in the browsers artifact and one digest in an added darwin artifact,
  // which shows that validation is not limited to the runtime download for this platform.
  const Case cases[] = {
      {"as is", [](OJson&) {}, ""},
      {"schema 2", [](OJson& m) { m["schemaVersion"] = 2; }, "unsupported release manifest schema: 2"},
      {"other channel", [](OJson& m) { m["channel"] = "beta"; },
       "release manifest is for channel beta, expected stable"},
      {"channel with a blank", [](OJson& m) { m["channel"] = "stable "; },
       "release manifest is for channel stable , expected stable"},
      {"halt null", [](OJson& m) { m["halt"] = nullptr; }, ""},
      {"halt false", [](OJson& m) { m["halt"] = false; }, "release channel is halted; try again later"},
      {"halt 0", [](OJson& m) { m["halt"] = 0; }, "release channel is halted; try again later"},
      {"halt empty text", [](OJson& m) { m["halt"] = ""; }, "release channel is halted; try again later"},
      {"halt {}", [](OJson& m) { m["halt"] = OJson::object(); }, "release channel is halted; try again later"},
      {"unsafe version", [](OJson& m) { m["version"] = "1.0/../x"; }, "unsafe release version: 1.0/../x"},
      {"63-digit sha256 on another platform",
       [](OJson& m) {
         auto a = artifact("runtime", "darwin", "arm64");
         a["sha256"] = std::string(63, 'a');
         m["artifacts"].push_back(a);
       },
       "release artifact sha256 must be 64 hex characters"},
      {"non-hex sha256", [](OJson& m) { m["artifacts"][0]["sha256"] = std::string(63, 'a') + "g"; },
       "release artifact sha256 must be 64 hex characters"},
      {"capital sha256", [](OJson& m) { m["artifacts"][0]["sha256"] = std::string(64, 'F'); }, ""},
      {"size 0", [](OJson& m) { m["artifacts"][1]["sizeBytes"] = 0; }, "release artifact sizeBytes must be positive"},
      {"capital scheme", [](OJson& m) { m["artifacts"][0]["url"] = "HTTPS://h/x"; },
       "release artifacts must use credential-free HTTPS: HTTPS://h/x"},
      {"plain http", [](OJson& m) { m["artifacts"][0]["url"] = "http://h/x"; },
       "release artifacts must use credential-free HTTPS: http://h/x"},
      {"user name", [](OJson& m) { m["artifacts"][0]["url"] = "https://u@h/x"; },
       "release artifacts must use credential-free HTTPS: https://u@h/x"},
      {"@ in the path", [](OJson& m) { m["artifacts"][0]["url"] = "https://h/a@b"; },
       "release artifacts must use credential-free HTTPS: https://h/a@b"},
      {"negative size", [](OJson& m) { m["artifacts"][0]["sizeBytes"] = -1; },
       "signed release manifest is not valid JSON: artifacts[0]: invalid value for `sizeBytes`*"},
      {"kind null", [](OJson& m) { m["artifacts"][0]["kind"] = nullptr; }, ""},
      {"missing version", [](OJson& m) { m.erase("version"); },
       "signed release manifest is not valid JSON: missing field `version`"},
      {"bad notBefore", [](OJson& m) { m["notBefore"] = "yesterday"; },
       "release manifest notBefore is not ISO-8601: yesterday"},
  };
  ReleaseSigner signer;
  for (const auto& c : cases) {
    // Built anew for each row so that no edit carries over to the next. Signing comes after the
    // edit, since a signature made earlier would no longer match the payload and would hide the
    // content check.
    OJson m = manifest();
    c.edit(m);
    auto v = verify(signer.envelope(json::dump_pretty(m)), signer.key_bundle());
    // The star is a marker and not part of the message. The test for empty comes first because
    // back() on an empty string is undefined.
    if (!c.error.empty() && c.error.back() == '*')
      EXPECT_EQ(v.error().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << c.name << ": " << v.error();
    else
      EXPECT_EQ(v.error(), c.error) << c.name;
  }
  // The payload begins with a complete object, but the strict parser refuses the text after it.
  // White space around the object is accepted, as the next envelope shows.
  auto not_json = verify(signer.envelope("{\"schemaVersion\": 1} trailing"), signer.key_bundle());
  EXPECT_EQ(not_json.error().rfind("signed release manifest is not valid JSON: ", 0), 0u) << not_json.error();
  auto ok = verify(signer.envelope("\n " + json::dump_pretty(manifest()) + " \n"), signer.key_bundle());
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.result->version, "1.4.0");
  EXPECT_EQ(ok.result->artifacts.size(), 2u);
}

TEST(ReleaseManifestFreshness, Window) {
  const int64_t nb = 1'772'236'800'000;  // 2026-02-28T00:00:00Z
  struct Case {
    const char* not_before;
    const char* expires_at;
    int64_t now;
    std::string error;
  };
  const std::string nb_text = "2026-02-28T00:00:00Z";
  // Both limits are tested at their edges: 30 days to the second passes and one second more fails;
  // with a one-day window, nb + kDay - 1 passes and nb + kDay is expired. The window that opens on
  // 7 March passes while now is still in February, because a start in the future is not judged.
  const Case cases[] = {
      {"2026-02-28T00:00:00Z", "2026-03-30T00:00:00Z", nb, ""},                  // exactly 30 days
      {"2026-02-28T00:00:00Z", "2026-03-30T00:00:01Z", nb, "release manifest validity exceeds the maximum 30-day window"},
      {"2026-02-28T00:00:00Z", "2026-02-28T00:00:00Z", nb, "release manifest expiresAt must follow notBefore"},
      {"2026-02-28T00:00:01Z", "2026-02-28T00:00:00Z", nb, "release manifest expiresAt must follow notBefore"},
      {"2026-02-28T00:00:00Z", "2026-03-01T00:00:00Z", nb + kDay - 1, ""},
      {"2026-02-28T00:00:00Z", "2026-03-01T00:00:00Z", nb + kDay, "release manifest has expired (freeze protection)"},
      {"2026-03-07T00:00:00Z", "2026-04-01T00:00:00Z", nb, ""},                  // starts a week ahead
      {"2026-02-28", "2026-03-01T00:00:00Z", nb, "release manifest notBefore is not ISO-8601: 2026-02-28"},
      {"2026-02-28T00:00:00Z", " tomorrow ", nb, "release manifest expiresAt is not ISO-8601: tomorrow"},
  };
  for (const auto& c : cases) {
    auto s = validate_manifest_freshness(c.not_before, c.expires_at, c.now);
    EXPECT_EQ(s.ok() ? "" : s.error().text, c.error) << c.not_before << " .. " << c.expires_at << " at " << c.now;
  }
  // One millisecond past 30 days, with a fraction the parser drops, is still judged on whole seconds.
  EXPECT_TRUE(validate_manifest_freshness("2026-02-28T00:00:00Z", "2026-03-30T00:00:00.999Z", nb).ok());
}

TEST(ReleaseManifestArtifacts, Selection) {
  // Fills the struct directly instead of going through read_artifact. The digest stays empty and
  // the size 0, which is enough because selection looks only at platform, arch and kind.
  auto read = [](OJson a) {
    ReleaseArtifact r;
    r.platform = a["platform"];
    r.arch = a["arch"];
    if (!a["kind"].is_null()) r.kind = a["kind"].get<std::string>();
    r.url = a["url"];
    return r;
  };
  auto first = read(artifact());
  // Without a kind, first counts as "runtime" through kind_or_default. Together with second there
  // are now two matches, and the earlier one in the list must be returned.
  first.kind.reset();
  first.url = "https://h/first";
  auto second = read(artifact());
  second.url = "https://h/second";
  // The first three entries are near misses for "runtime": another arch, a capital "Linux" and
  // another kind. They stand before the real matches so that a looser comparison would return one
  // of them.
  std::vector<ReleaseArtifact> list = {read(artifact("runtime", "linux", "arm64")), read(artifact("runtime", "Linux")),
                                       read(artifact("browsers")), first, second};
  ASSERT_TRUE(select_artifact(list, "runtime"));
  EXPECT_EQ(select_artifact(list, "runtime")->url, "https://h/first");
  EXPECT_EQ(select_artifact(list, "browsers")->kind, "browsers");
  EXPECT_FALSE(select_artifact(list, "other"));
  EXPECT_FALSE(select_artifact({list[0], list[2]}, "runtime"));

  ReleaseManifest m;
  m.version = "1.4.0";
  // Platform and arch fit here, so the lookup fails on the kind alone.
  m.artifacts = {list[2]};
  EXPECT_EQ(select_runtime_artifact(m).error().text, "Pelk 1.4.0 has no runtime build for linux/x64");
}

TEST(ReleaseManifestFetch, AddressFromOrigin) {
  // The inner lambda holds origin by value because it is used after env has returned. It answers
  // for one variable name only, so a lookup under another name would fall back to the built-in
  // origin.
  auto env = [](std::optional<std::string> origin) {
    return [origin](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "PELK_UPDATE_MANIFEST_ORIGIN") return origin;
      return std::nullopt;
    };
  };
  EXPECT_EQ(manifest_url("stable", env("https://h/node///")), "https://h/node/stable/manifest.json");
  EXPECT_EQ(manifest_url("stable", env("https://h/node")), "https://h/node/stable/manifest.json");
  // Empty is not the same as unset: the empty origin is used as it is. The lone byte in the next
  // check is not valid UTF-8 and counts as unset.
  EXPECT_EQ(manifest_url("beta", env("")), "/beta/manifest.json");
  EXPECT_EQ(manifest_url("stable", env("\xff")), std::string(build::kReleaseOrigin) + "/stable/manifest.json");
  EXPECT_EQ(manifest_url("stable", env(std::nullopt)), std::string(build::kReleaseOrigin) + "/stable/manifest.json");

  auto client = http_client();
  // The address is "/stable/manifest.json", with no scheme or host, so the request itself fails
  // and its error gets the fetch context.
  auto r = fetch_signed_manifest(*client, "stable", env(""));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text.rfind("release manifest fetch failed: ", 0), 0u) << r.error().text;
}

TEST(ReleaseManifestFetch, OverHttps) {
  testing::HttpsFixture https;
  https.put("node/stable/manifest.json", "{\"signed\":true}");
  https.put("node/exact/manifest.json", std::string(kManifestBodyLimit, ' '));
  https.put("node/over/manifest.json", std::string(kManifestBodyLimit + 1, ' '));
  // The channel becomes a path segment, so each channel name used below picks one of these rules.
  // "cut" gets past the status check and fails only in the body, which leads to a different
  // message.
  https.set_rules(R"({
    "/node/gone/manifest.json": {"status": 404},
    "/node/down/manifest.json": {"status": 503},
    "/node/busy/manifest.json": {"status": 409, "reason": "Try Later"},
    "/node/legal/manifest.json": {"status": 451, "reason": ""},
    "/node/away/manifest.json": {"redirect": "http://127.0.0.1:1/x"},
    "/node/cut/manifest.json": {"body_size": 1000, "drop_after": 10}
  })");
  // Ends in two slashes; the recorded request path below shows that both were removed.
  const std::string origin = https.url("/node//");
  auto env = [&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "PELK_UPDATE_MANIFEST_ORIGIN") return origin;
    return std::nullopt;
  };
  auto client = http_client();
  ASSERT_TRUE(client.ok());

  auto ok = fetch_signed_manifest(*client, "stable", env);
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(*ok, "{\"signed\":true}");
  auto reqs = https.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/node/stable/manifest.json");
  EXPECT_EQ(reqs[0]["accept"], "application/json");

  // Fills the limit to the last byte, so the comparison in the download callback must let equality
  // through. The "over" row below sends one byte more.
  auto exact = fetch_signed_manifest(*client, "exact", env);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), kManifestBodyLimit);

  struct Case {
    const char* channel;
    std::string error;  // ends with "*": prefix
  };
  // The oversize error has no prefix because it is the callback's own. A refused redirect fails
  // the request itself and gets the fetch context, while a body that breaks off is reported as a
  // read error.
  const Case cases[] = {
      {"over", "release manifest is implausibly large"},
      {"gone", "release manifest fetch failed with HTTP 404 Not Found"},
      {"down", "release manifest fetch failed with HTTP 503 Service Unavailable"},
      // The code's registered phrase, whatever the server wrote after it.
      {"busy", "release manifest fetch failed with HTTP 409 Conflict"},
      {"legal", "release manifest fetch failed with HTTP 451 Unavailable For Legal Reasons"},
      {"away", std::string("release manifest fetch failed: ") + kRedirectRefused},
      {"cut", "read release manifest: *"},
  };
  for (const auto& c : cases) {
    auto r = fetch_signed_manifest(*client, c.channel, env);
    ASSERT_FALSE(r.ok()) << c.channel;
    if (c.error.back() == '*')
      EXPECT_EQ(r.error().text.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << r.error().text;
    else
      EXPECT_EQ(r.error().text, c.error);
  }
}

// A hostile body is malformed like any other, before and after the signature.
TEST(ReleaseManifestSignatures, DeepNestingIsMalformed) {
  ReleaseSigner signer;
  const std::string deep = testing::deeply_nested();
  // The first two rows put the deep value into a field the reader wants and into the unknown field
  // "x"; both fail in the parser, before fields are looked up. The last two carry it inside a
  // properly signed payload, so the envelope parses and the depth limit strikes only when the
  // decoded payload is read. For the same reason their missing fields are not reported.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"payload":"","signatures":)" + deep + "}", "release manifest envelope is malformed: "},
      {R"({"x":)" + deep + R"(,"payload":"","signatures":[]})", "release manifest envelope is malformed: "},
      {signer.envelope(R"({"schemaVersion":1,"halt":)" + deep + "}"), "signed release manifest is not valid JSON: "},
      {signer.envelope(R"({"artifacts":)" + deep + "}"), "signed release manifest is not valid JSON: "},
  };
  // Compares the whole text, so the parser's depth error must follow the prefix unchanged, with
  // nothing in between.
  for (const auto& c : cases) EXPECT_EQ(verify(c.body, signer.key_bundle()).error(), c.error + testing::kTooDeep);
}

}  // namespace
}  // namespace pelk::bootstrap
