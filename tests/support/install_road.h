// Test support for the install and repair tests: a loopback HTTPS release origin with its
// own test CA and a fresh signing key, the substitute runtime release packed per test, and
// a fresh runtime root named by PELK_RUNTIME_ROOT.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrap/browser_preparation.h"
#include "bootstrap/install.h"
#include "bootstrap/progress.h"
#include "bootstrap/runtime_root.h"
#include "common/clock.h"
#include "browser_readiness/browser_readiness.h"
#include "common/json.h"
#include "install_telemetry/install_metrics.h"
#include "support/https_fixture.h"
#include "support/recording_app.h"
#include "support/release_signing.h"
#include "support/temp_dir.h"

namespace pelk::testing {

namespace fs = std::filesystem;

// One archive as the packer describes it.
struct PackedArchive {
  fs::path path;
  std::string sha256;
  uint64_t size_bytes = 0;
};

// `browsers` stays empty when the packer was told to make no browser archive, and publish then
// leaves that entry out of the manifest.
struct PackedRelease {
  std::string version;
  PackedArchive runtime;
  std::optional<PackedArchive> browsers;
};

// Runs a shell command and answers its standard output; standard error is not captured. A command
// that cannot start or that ends with a non-zero status throws, so callers get complete output or
// an exception.
inline std::string run_capture(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // Closing also waits for the command and yields its status. It has to follow the read loop,
  // since a command still writing to a closed pipe would be killed.
  if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

// Packs the substitute runtime release (tests/fixtures/make_runtime_release.py).
inline PackedRelease pack_release(const fs::path& out, const std::string& version,
                                  const std::vector<std::string>& options = {}) {
  std::string command = "python3 '" + (fs::path(PELK_FIXTURES_DIR) / "make_runtime_release.py").string() +
                        "' --version '" + version + "' --out '" + out.string() + "'";
  // Each option is quoted separately and reaches the packer as exactly one argument, so a flag and
  // a separate value are two entries in `options`.
  for (const auto& option : options) command += " '" + option + "'";
  // The packer's standard output must be a single JSON document and nothing else; other text makes
  // the parse throw.
  const auto described = json::Json::parse(run_capture(command));
  auto archive = [](const json::Json& j) {
    return PackedArchive{j.at("path").get<std::string>(), j.at("sha256").get<std::string>(),
                         j.at("sizeBytes").get<uint64_t>()};
  };
  PackedRelease release{version, archive(described.at("runtime")), std::nullopt};
  // The key must be present even without a browser archive: null says there is none, while a
  // missing key makes at() throw.
  if (!described.at("browsers").is_null()) release.browsers = archive(described.at("browsers"));
  return release;
}

// Formats milliseconds since the epoch as UTC text in whole seconds, dropping the rest:
// 1'700'000'000'999 becomes 2023-11-14T22:13:20Z.
inline std::string iso_utc(uint64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Answers the whole file as bytes. A missing file gives an empty string, not an error.
inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A missing file gives no lines, so installer_calls() is empty until the log exists. Blank lines
// are kept.
inline std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The records of one phase, in file order.
inline std::vector<install_telemetry::PhaseRecord> records_of(const fs::path& root, const std::string& phase) {
  std::vector<install_telemetry::PhaseRecord> out;
  for (const auto& r : install_telemetry::read(root).records)
    if (r.phase == phase) out.push_back(r);
  return out;
}

// Waits for the background preparation, so that nothing of it outlives the test.
inline void await_browser_preparation(const fs::path& root, const std::string& version) {
  // This must come before the read: a preparation still running could leave the stored state at
  // Preparing and fail the last check.
  bootstrap::wait_for_spawned_browser_preparations();
  auto stored = browser_readiness::read(root);
  // Guards the dereferences below. A failed ASSERT returns from this helper only, so the calling
  // test carries on.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->version, version);
  EXPECT_NE(stored->state, browser_readiness::BrowserState::Preparing);
}

// The release origin with a fresh root. Each test gets its own of everything.
class InstallRoad {
 public:
  // Points the process environment at this object's root and server. The environment is shared by
  // the whole process, so only one InstallRoad may live at a time: the destructor of one would
  // unset the variables of another. The root is only named here, not created.
  InstallRoad() {
    root_ = dir_.path() / "runtime";
    packs_ = dir_.path() / "packs";
    ::setenv("PELK_RUNTIME_ROOT", root_.c_str(), 1);
    ::setenv("PELK_UPDATE_MANIFEST_ORIGIN", (https_.url("/node") + "//").c_str(), 1);
    ::unsetenv("PELK_UPDATE_CHANNEL");
    ::unsetenv("PELK_FIXTURE_FAIL");
    ::unsetenv("PELK_FIXTURE_NOOP");
    // The bundle names just this object's own key, the one publish signs with.
    trust_.trusted_keys = signer_.key_bundle();
    // Rounds down to a whole second, as iso_utc does, so the number equals the time written in the
    // manifest, then goes back one hour so that the release is already valid. A clock at
    // 1'700'000'000'999 gives 1'699'996'400'000.
    not_before_ms_ = (unix_now_ms() / 1000) * 1000 - 3'600'000;
  }
  ~InstallRoad() {
    ::unsetenv("PELK_RUNTIME_ROOT");
    ::unsetenv("PELK_UPDATE_MANIFEST_ORIGIN");
    ::unsetenv("PELK_FIXTURE_FAIL");
    ::unsetenv("PELK_FIXTURE_NOOP");
  }

  const fs::path& root() const { return root_; }
  HttpsFixture& https() { return https_; }
  const bootstrap::ReleaseTrust& trust() const { return trust_; }
  const ReleaseSigner& signer() const { return signer_; }
  uint64_t not_before_ms() const { return not_before_ms_; }

  // The counter gives each call its own output directory, so packing 1.0.0 twice writes to
  // "1.0.0-0" and "1.0.0-1" and the first archives stay as they were.
  PackedRelease pack(const std::string& version, const std::vector<std::string>& options = {}) {
    return pack_release(packs_ / (version + "-" + std::to_string(packed_++)), version, options);
  }

  // Serves the archives and a signed manifest naming them on the channel "stable".
  void publish(const PackedRelease& release, uint64_t not_before_ms, bool uppercase_runtime_sha = false) {
    json::OJson artifacts = json::OJson::array();
    auto serve = [&](const PackedArchive& archive, const char* kind) {
      // Only the file name goes into the URL, so publishing another archive of the same name
      // replaces the bytes served. runtime_url_path builds the same path and must change along
      // with this.
      const std::string name = "files/" + archive.path.filename().string();
      https_.put(name, slurp(archive.path));
      std::string sha = archive.sha256;
      // The std::string makes this a comparison of text; two const char* would compare addresses.
      if (uppercase_runtime_sha && std::string(kind) == "runtime")
        for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Hash and size are the packer's figures, not taken from the bytes just served. A test that
      // alters the archive or the PackedRelease after packing therefore gets a manifest that
      // disagrees with the download.
      artifacts.push_back({{"platform", "linux"}, {"arch", "x64"}, {"kind", kind}, {"url", https_.url("/" + name)},
                           {"sha256", sha}, {"sizeBytes", archive.size_bytes}});
    };
    serve(release.runtime, "runtime");
    if (release.browsers) serve(*release.browsers, "browsers");
    // The manifest is valid for 24 hours from `not_before_ms`. With the default start an hour ago,
    // that leaves about 23 hours.
    const json::OJson manifest{{"schemaVersion", 1},
                               {"channel", "stable"},
                               {"version", release.version},
                               {"notBefore", iso_utc(not_before_ms)},
                               {"expiresAt", iso_utc(not_before_ms + 86'400'000)},
                               {"artifacts", artifacts}};
    // Written after the archives, so the manifest never names a file not yet served. The path lies
    // under the "/node" origin that the constructor put in the environment.
    https_.put("node/stable/manifest.json", signer_.envelope(json::dump_compact(manifest)));
  }
  void publish(const PackedRelease& release) { publish(release, not_before_ms_); }

  std::string runtime_url_path(const PackedRelease& release) const {
    return "/files/" + release.runtime.path.filename().string();
  }

  std::vector<std::string> installer_calls() const { return lines_of(root_ / "fixture-installer.log"); }
  // Removing a log that does not exist is no error, so this may be called before an installer has
  // run.
  void clear_installer_calls() const { fs::remove(root_ / "fixture-installer.log"); }

  // Progress payloads, in order, as (phase, kind, message) and the whole payload.
  static std::vector<json::OJson> progress(RecordingApp& app) {
    // Other events are skipped and the order of emission is kept. events() answers a copy, so
    // tasks may go on emitting meanwhile.
    std::vector<json::OJson> out;
    for (const auto& e : app.events())
      if (e.name == bootstrap::kProgressEvent) out.push_back(e.payload);
    return out;
  }

  // Runs `done` until it holds, for a generous while; answers whether it held.
  template <class Fn>
  static bool eventually(Fn done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try after the deadline counts a condition that came true during the final sleep,
    // and runs `done` once even with a limit of zero.
    return done();
  }

 private:
  TempDir dir_;
  HttpsFixture https_;
  ReleaseSigner signer_;
  bootstrap::ReleaseTrust trust_;
  fs::path root_, packs_;
  uint64_t not_before_ms_ = 0;
  int packed_ = 0;
};

}  // namespace pelk::testing
