#include "desktop_update/package_install.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "common/crypto.h"

extern char** environ;

namespace pelk::desktop_update {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDialogTitle = "Authentication Required";
constexpr const char* kDialogText = "Enter your password to install the update:";
// Both dialogs exit with 1 when the user cancels or closes them.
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

// Writes to a pipe without letting a reader that went away kill us with SIGPIPE.
void write_ignoring_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  size_t done = 0;
  bool broken = false;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (broken) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);  // consume the pending SIGPIPE
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

Status run_dpkg(const std::vector<std::string>& argv, std::string_view input, std::string_view what) {
  auto status = run_program(argv, input, nullptr);
  if (!status) return status.error().context(std::string(what));
  if (*status != 0)
    return make_error(std::string(what) + " exited with status " + std::to_string(*status));
  return {};
}

enum class Asked { Given, Cancelled, NotShown };

// Asks the password with zenity, and with kdialog only when zenity cannot be shown (it is
// missing, or fails other than by the user's cancel): a user who cancels is not asked again.
Asked ask_password(const InstallCommands& c, Secret& password) {
  const std::vector<std::vector<std::string>> dialogs = {
      {c.zenity.string(), "--password", "--title", kDialogTitle, "--text", kDialogText},
      {c.kdialog.string(), "--password", kDialogText, "--title", kDialogTitle},
  };
  for (const auto& argv : dialogs) {
    password.wipe();
    // Room up front, so that growing the buffer leaves no copy of the password behind.
    password.text().reserve(4096);
    auto status = run_program(argv, {}, &password.text());
    if (status && *status == kDialogCancelled) {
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

Result<int> run_program(const std::vector<std::string>& argv, std::string_view stdin_text,
                        std::string* stdout_text) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    return make_error(ErrorKind::InvalidInput, "helper programs are run by absolute path");
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return os_error(errno, "start " + argv[0]);
  if (stdout_text && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return os_error(e, "start " + argv[0]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  if (stdout_text) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  if (stdout_text) ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    if (stdout_text) ::close(out_pipe[0]);
    return os_error(rc, "start " + argv[0]);
  }
  write_ignoring_sigpipe(in_pipe[1], stdin_text);
  ::close(in_pipe[1]);
  if (stdout_text) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      stdout_text->append(buf, static_cast<size_t>(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    ::close(out_pipe[0]);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return os_error(errno, "wait for " + argv[0]);
  }
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  return 128 + (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
}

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
