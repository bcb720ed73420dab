// The program's own updater, in place of the framework's updater plug-in. It asks the update
// endpoint for the release record, decides whether its version is newer than the running
// one, downloads the package with a callback per chunk, verifies its minisign signature,
// checks that it is a Debian package of this program with the record's version, and
// installs it. Pages reach it through window.pelk.updater (UpdaterPlugin); the update
// operations reach it through obtain_updater().
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/app_handle.h"
#include "common/updater_plugin.h"
#include "desktop_update/minisign.h"
#include "desktop_update/package_install.h"
#include "desktop_update/release_record.h"

namespace pelk::desktop_update {

struct UpdaterConfig {
  std::string endpoint;        // may hold the {{...}} placeholders
  std::string public_key;      // minisign public-key file text, or its base64
  std::string current_version;
  BuildTarget build;
  InstallCommands install;
  // Packages above this size are refused before they fill memory.
  uint64_t max_package_bytes = uint64_t{1} << 30;
  // The package's control file must name this package.
  std::string package_name = "pelk-desktop";
};

// The configuration this build carries (endpoint, key, version, install mode).
UpdaterConfig built_in_updater_config();

struct AvailableUpdate {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

using ChunkCallback = std::function<void(uint64_t length, std::optional<uint64_t> announced)>;
using FinishCallback = std::function<void()>;

class Updater : public UpdaterPlugin {
 public:
  explicit Updater(UpdaterConfig config);

  // Whether the configuration can be used (the key parses, the endpoint is https).
  Status usable() const;

  // None when nothing newer exists.
  Result<std::optional<AvailableUpdate>> check();

  // Downloads, verifies and installs; on_finish runs once the last chunk has arrived and
  // before verification. Only one install runs at a time in a process.
  Status download_and_install(const AvailableUpdate& update, const ChunkCallback& on_chunk,
                              const FinishCallback& on_finish);
  // The same, for a caller that already holds install_gate().
  Status download_and_install_in_gate(const AvailableUpdate& update, const ChunkCallback& on_chunk,
                                      const FinishCallback& on_finish);

  Result<json::OJson> page_check() override;
  Status page_download_and_install() override;

  const UpdaterConfig& config() const { return config_; }

 private:
  UpdaterConfig config_;
  Result<MinisignPublicKey> key_;
  std::mutex last_mu_;
  std::optional<AvailableUpdate> last_check_;
};

// The updater registered with the application, ready to use, or the reason it is not.
Result<Updater*> obtain_updater(AppHandle& app);

inline constexpr const char* kInstallRunning = "a desktop update install is already running";

// Process-wide: at most one desktop package install at a time.
class InstallGate {
 public:
  // False when an install is already running.
  bool try_enter();
  void leave();
  bool busy();

  // Enters the gate if it is free, and leaves it when destroyed.
  class Hold {
   public:
    explicit Hold(InstallGate& gate) : gate_(gate), held_(gate.try_enter()) {}
    ~Hold() {
      if (held_) gate_.leave();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool held() const { return held_; }

   private:
    InstallGate& gate_;
    bool held_;
  };

 private:
  std::mutex mu_;
  bool running_ = false;
};
InstallGate& install_gate();

}  // namespace pelk::desktop_update
