// Packs the substitute runtime release (tests/fixtures/runtime-release) with
// tests/fixtures/make_runtime_release.py and answers where the archives are, with their
// SHA-256 and size, ready to be named in a signed release manifest or put in a cache.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"

namespace pelk::testing {

struct PackedArtifact {
  std::filesystem::path path;
  std::string sha256;  // lowercase hex
  uint64_t size_bytes = 0;
};

struct PackedRelease {
  std::string version;
  PackedArtifact runtime;
  std::optional<PackedArtifact> browsers;
};

struct PackOptions {
  std::string version = "1.0.0";
  // Release files to leave out, e.g. "host/node/bin/node".
  std::vector<std::string> omit;
  // Replaces runtime-manifest.json whole.
  std::optional<std::string> manifest_json;
  // "normal", "no-exec", "empty" (directories only) or "none" (no browser archive).
  std::string browsers = "normal";
  // Extra data file of this many bytes in the browser payload.
  uint64_t browser_bytes = 0;
};

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Writes pelk-<v>-runtime.tar.gz (and pelk-<v>-browsers.tar.gz) into out_dir.
inline PackedRelease pack_runtime_release(const std::filesystem::path& out_dir, const PackOptions& options = {}) {
  // The system interpreter when there is one: version-manager shims on PATH cost seconds.
  const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3 " : "python3 ";
  std::string cmd = python + shell_quote(std::string(PELK_FIXTURES_DIR) + "/make_runtime_release.py") +
                    " --version " + shell_quote(options.version) + " --out " + shell_quote(out_dir.string()) +
                    " --browsers " + shell_quote(options.browsers) +
                    " --browser-bytes " + std::to_string(options.browser_bytes);
  for (const auto& rel : options.omit) cmd += " --omit " + shell_quote(rel);
  if (options.manifest_json) cmd += " --manifest-json " + shell_quote(*options.manifest_json);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run the release packer");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("release packer failed: " + cmd);
  auto parsed = json::Json::parse(out);
  auto artifact = [](const json::Json& j) {
    return PackedArtifact{j.at("path").get<std::string>(), j.at("sha256").get<std::string>(),
                          j.at("sizeBytes").get<uint64_t>()};
  };
  PackedRelease release{parsed.at("version").get<std::string>(), artifact(parsed.at("runtime")), std::nullopt};
  if (!parsed.at("browsers").is_null()) release.browsers = artifact(parsed.at("browsers"));
  return release;
}

// Unpacks an archive without its top-level directory, as the program's extraction does;
// for tests of code that runs before or beside the program's own extraction.
inline void untar_stripped(const std::filesystem::path& archive, const std::filesystem::path& dest) {
  std::filesystem::create_directories(dest);
  std::string cmd = "tar -xzf " + shell_quote(archive.string()) + " -C " + shell_quote(dest.string()) +
                    " --strip-components=1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("tar failed: " + cmd);
}

}  // namespace pelk::testing
