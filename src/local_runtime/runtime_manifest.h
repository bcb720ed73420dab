// runtime-manifest.json at the top of a runtime release: its version, target, the files
// of the local services and the resource policy that bounds their logs and memory. The
// local runtime start reads it first and starts nothing when any check here fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace pelk::local_runtime {

namespace fs = std::filesystem;

// Paths relative to `current`.
struct RuntimeEntrypoints {
  std::string server;
  std::string pty;
  std::string web;
  std::string node;
  std::string pi;
  std::string core_extensions;
};

struct RuntimeLogPolicy {
  uint64_t max_file_bytes = 8388608;
  uint64_t retained_files = 2;
};

struct RuntimeServicePolicy {
  uint64_t node_heap_mb = 0;
};

struct RuntimeServicePolicies {
  RuntimeServicePolicy server{1024};
  RuntimeServicePolicy pty{512};
};

// The defaults apply only when "resourcePolicy" is absent; a present policy must be whole.
struct RuntimeResourcePolicy {
  RuntimeLogPolicy logs;
  RuntimeServicePolicies services;
};

struct RuntimeManifest {
  uint32_t schema = 0;
  std::string pelk_version;  // as written, blanks included
  std::string platform;
  std::string arch;
  RuntimeEntrypoints entrypoints;
  RuntimeResourcePolicy resource_policy;
};

// The reading rules alone: required keys and types, a known key given twice refused,
// unknown keys ignored with their values (repeats included). No check of schema, version,
// target or files.
Result<RuntimeManifest> parse_manifest(std::string_view text);

// Reads current/runtime-manifest.json and checks, in this order: read, parse, schema 2
// with a non-blank version, target linux-x64, then every entry point through
// safe_resource ("server", "pty", "web", "node", "pi", "coreExtensions").
Result<RuntimeManifest> read_manifest(const fs::path& current);

// current joined with a relative entry that never climbs out ("unsafe packaged runtime
// path: {entry}") and exists, links followed ("packaged runtime asset missing: {path}").
Result<fs::path> safe_resource(const fs::path& current, std::string_view entry);

}  // namespace pelk::local_runtime
