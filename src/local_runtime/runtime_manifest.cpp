/*
 * Turns the manifest's JSON into a RuntimeManifest and checks it against the release directory.
 * parse_manifest works on text alone: a strict parse that refuses repeats of known keys, then the
 * fields one by one, returning the first failure. read_manifest wraps it with the file read, the
 * schema, version and target checks and a safe_resource call per entry point, so a caller of
 * parse_manifest alone may hold a manifest for another schema or target.
 */
#include "local_runtime/runtime_manifest.h"

#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/json.h"
#include "common/unicode_text.h"

namespace pelk::local_runtime {
namespace {

using json::Json;

// A nested object that must be present and an object; null is refused like any other type.
Result<const Json*> req_object(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  // Absence is told apart from a wrong type: a missing key ends here, while null goes on to
  // require_object and is reported as a type error.
  if (it == obj.end()) return make_error(ErrorKind::InvalidData, "missing field `" + std::string(key) + "`");
  PELK_TRY(json::require_object(*it, "`" + std::string(key) + "`"));
  // Points into obj without a copy, so it is valid only while the parsed document lives.
  return &*it;
}

Result<RuntimeEntrypoints> parse_entrypoints(const Json& obj) {
  RuntimeEntrypoints e;
  // Ties each JSON key to its member; the order decides which of several missing keys is reported.
  // A new entry point also needs a path in known_key_repeats and a place in read_manifest's loop.
  std::pair<const char*, std::string*> fields[] = {
      {"server", &e.server}, {"pty", &e.pty}, {"web", &e.web},
      {"node", &e.node},     {"pi", &e.pi},   {"coreExtensions", &e.core_extensions},
  };
  for (auto& [key, slot] : fields) {
    auto value = json::req_string(obj, key);
    if (!value) return value.error();
    *slot = std::move(*value);
  }
  return e;
}

Result<RuntimeServicePolicy> parse_service(const Json& services, std::string_view key) {
  auto obj = req_object(services, key);
  if (!obj) return obj.error();
  // The first star unwraps the Result, the second follows the pointer inside it. Zero is accepted;
  // a negative number is an error.
  auto heap = json::req_u64(**obj, "nodeHeapMb");
  if (!heap) return heap.error();
  return RuntimeServicePolicy{*heap};
}

Result<RuntimeResourcePolicy> parse_policy(const Json& obj) {
  // Starts with the defaults, but all four numbers are overwritten before the return and any
  // failure leaves early, so defaults never mix with values read.
  RuntimeResourcePolicy policy;
  auto logs = req_object(obj, "logs");
  if (!logs) return logs.error();
  auto max_bytes = json::req_u64(**logs, "maxFileBytes");
  if (!max_bytes) return max_bytes.error();
  auto retained = json::req_u64(**logs, "retainedFiles");
  if (!retained) return retained.error();
  // Filled by position: bytes first, then the file count. Both are uint64_t, so a swap would still
  // compile.
  policy.logs = {*max_bytes, *retained};

  auto services = req_object(obj, "services");
  if (!services) return services.error();
  auto server = parse_service(**services, "server");
  if (!server) return server.error();
  auto pty = parse_service(**services, "pty");
  if (!pty) return pty.error();
  policy.services = {*server, *pty};
  return policy;
}

// Only the keys this reading knows may not be repeated; unknown keys are ignored with their
// values, repeats included, at every level.
const json::DuplicateRule& known_key_repeats() {
  // Each entry is a full path from the top, so a "schema" inside an unknown object is not matched.
  // A key missing from this list could be repeated without an error. The rule is built once, on
  // first use.
  static const json::DuplicateRule rule = json::refuse_repeats_of({
      {"schema"}, {"pelkVersion"}, {"platform"}, {"arch"}, {"entrypoints"}, {"resourcePolicy"},
      {"entrypoints", "server"}, {"entrypoints", "pty"}, {"entrypoints", "web"},
      {"entrypoints", "node"}, {"entrypoints", "pi"}, {"entrypoints", "coreExtensions"},
      {"resourcePolicy", "logs"}, {"resourcePolicy", "services"},
      {"resourcePolicy", "logs", "maxFileBytes"}, {"resourcePolicy", "logs", "retainedFiles"},
      {"resourcePolicy", "services", "server"}, {"resourcePolicy", "services", "pty"},
      {"resourcePolicy", "services", "server", "nodeHeapMb"},
      {"resourcePolicy", "services", "pty", "nodeHeapMb"},
  });
  return rule;
}

bool exists_following_links(const fs::path& path) {
  // stat fails for a dangling link, and any other failure also counts as not existing.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<RuntimeManifest> parse_manifest(std::string_view text) {
  auto doc = json::parse_strict(text, {.refuse_duplicate = known_key_repeats()});
  if (!doc) return doc.error();
  PELK_TRY(json::require_object(*doc, "the manifest"));
  RuntimeManifest m;
  auto schema = json::req_u32(*doc, "schema");
  if (!schema) return schema.error();
  m.schema = *schema;
  // Read in this order, so a missing pelkVersion is reported before a missing platform.
  std::pair<const char*, std::string*> texts[] = {
      {"pelkVersion", &m.pelk_version}, {"platform", &m.platform}, {"arch", &m.arch}};
  for (auto& [key, slot] : texts) {
    auto value = json::req_string(*doc, key);
    if (!value) return value.error();
    *slot = std::move(*value);
  }
  auto entry_obj = req_object(*doc, "entrypoints");
  if (!entry_obj) return entry_obj.error();
  auto entrypoints = parse_entrypoints(**entry_obj);
  if (!entrypoints) return entrypoints.error();
  m.entrypoints = std::move(*entrypoints);

  // Only an absent key gives the default policy; null or a partial policy is refused.
  if (doc->contains("resourcePolicy")) {
    auto policy_obj = req_object(*doc, "resourcePolicy");
    if (!policy_obj) return policy_obj.error();
    auto policy = parse_policy(**policy_obj);
    if (!policy) return policy.error();
    // Skipped when the key is absent, which leaves the member defaults, such as heaps of 1024 for
    // the server and 512 for the pty.
    m.resource_policy = *policy;
  }
  return m;
}

Result<RuntimeManifest> read_manifest(const fs::path& current) {
  const fs::path path = current / "runtime-manifest.json";
  auto text = files::read_file(path);
  if (!text) return text.error().context("read " + path.string());
  auto manifest = parse_manifest(*text);
  if (!manifest) return manifest.error().context("parse packaged runtime manifest");
  const RuntimeManifest& m = *manifest;
  // Trimming serves this test only: " \t " is refused, while "1.4.0 " passes and keeps its blank.
  if (m.schema != 2 || text::trim_unicode(m.pelk_version).empty())
    return make_error(ErrorKind::InvalidData,
                      "packaged runtime manifest is incomplete: it needs schema 2 and a pelkVersion");
  // An exact comparison, case included: "Linux" fails.
  if (m.platform != "linux" || m.arch != "x64")
    return make_error(ErrorKind::InvalidData,
                      "packaged runtime target mismatch: " + m.platform + "-" + m.arch + " != linux-x64");
  // The joined paths are dropped and the manifest keeps its relative entries. Only existence is
  // checked, so a directory passes as well as a file.
  for (const std::string* entry : {&m.entrypoints.server, &m.entrypoints.pty, &m.entrypoints.web,
                                   &m.entrypoints.node, &m.entrypoints.pi, &m.entrypoints.core_extensions}) {
    PELK_TRY(safe_resource(current, *entry));
  }
  return manifest;
}

Result<fs::path> safe_resource(const fs::path& current, std::string_view entry) {
  const fs::path relative{std::string(entry)};
  // Joining an absolute entry would discard current altogether: current / "/etc/passwd" is
  // /etc/passwd.
  bool safe = !relative.is_absolute() && !relative.has_root_name() && !relative.has_root_directory();
  for (const auto& part : relative) {
    // Refused anywhere in the path, even where it would stay inside, as in
    // host/app/../app/server.mjs. Whole parts are compared, so a name that merely contains two
    // dots is allowed.
    if (part == "..") safe = false;
  }
  if (!safe) return make_error(ErrorKind::InvalidInput, "unsafe packaged runtime path: " + std::string(entry));
  fs::path joined = current / relative;
  if (!exists_following_links(joined))
    return make_error(ErrorKind::NotFound, "packaged runtime asset missing: " + joined.string());
  return joined;
}

}  // namespace pelk::local_runtime
