/*
 * Looks for a newer release, downloads it and installs it. check() turns the endpoint's answer
 * into an AvailableUpdate or nothing; a download takes that value, gathers the package in memory,
 * verifies it and hands it to install_deb_package(). InstallGate admits one install at a time in
 * the process, while last_mu_ guards the result that page_check() leaves behind. A page therefore
 * has to check before page_download_and_install() has anything to install.
 */
#include "desktop_update/updater.h"

#include "common/build_settings.h"
#include "common/crypto.h"
#include "desktop_update/deb_package.h"
#include "desktop_update/update_http.h"

namespace pelk::desktop_update {
namespace {

// Limits the release record to 1 MiB; the package has its own, far larger limit in the
// configuration.
constexpr size_t kMaxRecordBytes = 1024 * 1024;

std::string user_agent(const UpdaterConfig& c) { return "pelk-desktop-updater/" + c.current_version; }

}  // namespace

// Never waits for a running install: a second caller gets false at once. The mutex covers the flag
// only, not the install itself.
bool InstallGate::try_enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return false;
  running_ = true;
  return true;
}

// Clears the flag whoever calls, so only the caller whose try_enter() returned true may call it.
// Hold keeps to that rule.
void InstallGate::leave() {
  std::lock_guard<std::mutex> lock(mu_);
  running_ = false;
}

// The answer can be out of date as soon as it is returned; to claim the gate, use try_enter().
bool InstallGate::busy() {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

InstallGate& install_gate() {
  static InstallGate gate;
  return gate;
}

// Fields not set here, such as the size limit and the package name, keep their defaults from
// UpdaterConfig.
UpdaterConfig built_in_updater_config() {
  UpdaterConfig c;
  c.endpoint = build::kUpdaterEndpoint;
  c.public_key = build::kUpdaterPubkeyFile;
  c.current_version = build::kPackageVersion;
  c.install.direct = build::kUpdateInstallDirect;
  return c;
}

// The key is parsed from config_, not from the moved-from parameter, which relies on config_ being
// declared before key_. A bad key does not throw; its error stays in key_ until usable() or an
// install reports it.
Updater::Updater(UpdaterConfig config)
    : config_(std::move(config)), key_(parse_minisign_public_key(config_.public_key)) {}

Status Updater::usable() const {
  if (!key_) return key_.error();
  if (config_.endpoint.rfind("https://", 0) != 0)
    return make_error(ErrorKind::InvalidInput, "the update endpoint must use https");
  if (!parse_semver(config_.current_version))
    return make_error(ErrorKind::InvalidInput,
                      "the running version is not a semantic version: " + config_.current_version);
  return {};
}

Result<std::optional<AvailableUpdate>> Updater::check() {
  PELK_TRY(usable());
  // The certificate variables were settled at start-up (ensure_certificate_environment);
  // setting them here, on a worker thread, would race every reader of the environment.
  const std::string url = expand_endpoint(config_.endpoint, config_.current_version, config_.build);
  auto answer = http_get(url, "application/json", user_agent(config_), kMaxRecordBytes);
  if (!answer) return answer.error().context("update check failed");
  // Status 204 is the endpoint's way of saying there is no update. It must be handled before the
  // range test, which would let it through to the parser with an empty body.
  if (answer->status == 204) return std::optional<AvailableUpdate>();
  if (answer->status < 200 || answer->status > 299)
    return make_error(ErrorKind::ConnectionFailed,
                      "update check failed: the endpoint answered status " + std::to_string(answer->status));
  auto record = parse_release_record(answer->body, config_.build);
  if (!record) return record.error().context("update check failed");
  auto running = parse_semver(config_.current_version);
  if (!running) return running.error();
  // Equal precedence counts as nothing new: with 1.0.8 running, a record for 1.0.8 or 1.0.7 gives
  // no update, and 1.0.9 gives one.
  if (compare_precedence(record->semver, *running) <= 0) return std::optional<AvailableUpdate>();
  return std::optional<AvailableUpdate>(AvailableUpdate{record->version, config_.current_version,
                                                        record->pub_date, record->notes, record->url,
                                                        record->signature});
}

Status Updater::download_and_install(const AvailableUpdate& update, const ChunkCallback& on_chunk,
                                     const FinishCallback& on_finish) {
  // The hold lasts until this function returns, so it spans download, checks and install, and is
  // released on every way out.
  InstallGate::Hold gate(install_gate());
  if (!gate.held()) return make_error(kInstallRunning);
  return download_and_install_in_gate(update, on_chunk, on_finish);
}

Status Updater::download_and_install_in_gate(const AvailableUpdate& update, const ChunkCallback& on_chunk,
                                             const FinishCallback& on_finish) {
  // A caller may not have gone through usable(), and key_ is dereferenced below.
  if (!key_) return key_.error();
  // The update is a plain struct that a caller can fill in, so its address is checked here again
  // before anything is fetched.
  PELK_TRY(check_download_address(update.url));

  std::string package;
  Status downloaded = http_download(update.url, "application/octet-stream", user_agent(config_),
                                    config_.max_package_bytes,
                                    [&](std::string_view bytes, std::optional<uint64_t> announced) {
                                      package.append(bytes);
                                      if (on_chunk) on_chunk(bytes.size(), announced);
                                      return true;
                                    });
  if (!downloaded) return downloaded.error().context("update download failed");
  if (on_finish) on_finish();

  // Every check of the package comes after the complete download, so a refused package is
  // told apart from a failed download: the download counts as done, the install as failed.
  PELK_TRY(minisign_verify(*key_, update.signature, package));
  if (!looks_like_deb(package)) return make_error(ErrorKind::InvalidData, "update is not a valid deb package");
  auto control = read_deb_control(package);
  if (!control) return control.error();
  if (control->package != config_.package_name)
    return make_error(ErrorKind::InvalidData,
                      "update package is `" + control->package + "`, not `" + config_.package_name + "`");
  // The signature covers the package but not the record's version. If a record announces 1.0.9 and
  // points to a correctly signed 1.0.8 package, this comparison is what refuses it.
  if (control->version != update.version)
    return make_error(ErrorKind::InvalidData, "update package version " + control->version +
                                                  " differs from the announced version " + update.version);
  return install_deb_package(package, config_.install);
}

Result<json::OJson> Updater::page_check() {
  auto found = check();
  if (!found) return found.error();
  // The lock is taken after the network request, so a slow endpoint does not hold up other
  // callers. A failed check keeps the previous result; a check that finds nothing clears it.
  std::lock_guard<std::mutex> lock(last_mu_);
  last_check_ = *found;
  if (!*found) return json::OJson(nullptr);
  const AvailableUpdate& u = **found;
  json::OJson out = json::OJson::object();
  out["version"] = u.version;
  out["currentVersion"] = u.current_version;
  // A missing date or note becomes null, so the page finds the same four keys in each found
  // update.
  out["date"] = u.date ? json::OJson(*u.date) : json::OJson(nullptr);
  out["body"] = u.notes ? json::OJson(*u.notes) : json::OJson(nullptr);
  return out;
}

Status Updater::page_download_and_install() {
  std::optional<AvailableUpdate> update;
  {
    // Copying the result lets the lock go before the download, so a page can check again meanwhile
    // without changing the update being installed.
    std::lock_guard<std::mutex> lock(last_mu_);
    update = last_check_;
  }
  if (!update) return make_error(ErrorKind::InvalidInput, "no update was found by the last check");
  return download_and_install(*update, nullptr, nullptr);
}

Result<Updater*> obtain_updater(AppHandle& app) {
  // The cast gives null both when no updater is registered and when the registered plug-in is of
  // another type.
  auto* updater = dynamic_cast<Updater*>(app.updater());
  if (!updater) return make_error(ErrorKind::Unsupported, "the updater is not available");
  PELK_TRY(updater->usable());
  return updater;
}

}  // namespace pelk::desktop_update
