#include "desktop_update/package_install.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/unique_fd.h"

namespace pelk::desktop_update {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDialogTitle = "Authentication Required";
constexpr const char* kDialogText = "Enter your password to install the update:";
// Both dialogs exit with 1 when the user cancels or closes them, and zenity, like any GTK
// program, also when it cannot open its window at all.
constexpr int kDialogCancelled = 1;

// Keeps a secret in memory only as long as needed, and wipes it.
class Secret {
 public:
  ~Secret() { wipe(); }
  std::string& text() { return text_; }
  void wipe() {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
  }

 private:
  std::string text_;
};

class PrivateDir {
 public:
  PrivateDir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "pelk-desktop-update-XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;  // mkdtemp creates it 0700
  }
  ~PrivateDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Status write_private(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno, "write update package");
  if (Status written = files::write_all(fd, bytes); !written) {
    ::close(fd);
    return written.error().context("write update package");
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return os_error(errno, "write update package");
  return {};
}

Status run_dpkg(const std::vector<std::string>& argv, std::string_view input, std::string_view what) {
  auto status = run_program(argv, input, nullptr);
  if (!status) return status.error().context(std::string(what));
  if (*status != 0)
    return make_error(std::string(what) + " exited with status " + std::to_string(*status));
  return {};
}

enum class Asked { Given, Cancelled, NotShown };

bool has_value(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Whether a dialog that exited as if cancelled never had a window: without a display no
// dialog can open one, and one that failed to reach its display says so on standard error
// (GTK: "cannot open display: :0", or "Failed to open display"; Qt: "could not connect to
// display").
bool never_shown(std::string_view stderr_text) {
  if (!has_value("DISPLAY") && !has_value("WAYLAND_DISPLAY")) return true;
  std::string lower(stderr_text);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.find("open display") != std::string::npos || lower.find("connect to display") != std::string::npos;
}

// Asks the password with zenity, and with kdialog only when zenity cannot be shown (it is
// missing, cannot open its window, or fails other than by the user's cancel): a user who
// cancels is not asked again.
Asked ask_password(const InstallCommands& c, Secret& password) {
  const std::vector<std::vector<std::string>> dialogs = {
      {c.zenity.string(), "--password", "--title", kDialogTitle, "--text", kDialogText},
      {c.kdialog.string(), "--password", kDialogText, "--title", kDialogTitle},
  };
  for (const auto& argv : dialogs) {
    password.wipe();
    // Room up front for all that is kept, so that growing the buffer leaves no copy of the
    // password behind.
    password.text().reserve(kMaxCapturedBytes);
    std::string errors;
    auto status = run_program(argv, {}, &password.text(), &errors);
    if (status && *status == kDialogCancelled && !never_shown(errors)) {
      password.wipe();
      return Asked::Cancelled;
    }
    if (!status || *status != 0) continue;
    std::string& p = password.text();
    while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
    return Asked::Given;
  }
  password.wipe();
  return Asked::NotShown;
}

}  // namespace

Status install_deb_package(std::string_view package, const InstallCommands& c) {
  const std::string digest = crypto::sha256_hex(package);
  PrivateDir dir;
  if (dir.path().empty()) return os_error(errno, "create a private directory for the update");
  const fs::path file = dir.path() / "pelk-desktop-update.deb";
  PELK_TRY(write_private(file, package));

  // The file sat on disk between the verification and now; install it only if it is still
  // exactly the bytes that were verified.
  auto on_disk = files::read_file(file);
  if (!on_disk) return on_disk.error().context("read update package back");
  if (crypto::sha256_hex(*on_disk) != digest)
    return make_error(ErrorKind::InvalidData, "update package changed on disk before installation");

  const std::string path = file.string();
  if (c.direct) return run_dpkg({c.dpkg.string(), "-i", path}, {}, "dpkg");

  Status elevated = run_dpkg({c.pkexec.string(), c.dpkg.string(), "-i", path}, {}, "pkexec dpkg");
  if (elevated) return {};

  Secret password;
  switch (ask_password(c, password)) {
    case Asked::Given:
      break;
    case Asked::Cancelled:
      return make_error(ErrorKind::Interrupted, "update installation cancelled at the password dialog");
    case Asked::NotShown:
      return make_error("update installation failed: " + elevated.error().text +
                        "; no password dialog could be shown");
  }
  password.text().push_back('\n');
  Status with_sudo = run_dpkg({c.sudo.string(), "-S", c.dpkg.string(), "-i", path}, password.text(), "sudo dpkg");
  password.wipe();
  if (!with_sudo) return make_error("update installation failed: " + with_sudo.error().text);
  return {};
}

}  // namespace pelk::desktop_update
