#include "desktop_update/package_install.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/unique_fd.h"

extern char** environ;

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

// A pipe whose read end stays with us and whose write end the child gets.
struct Pipe {
  files::UniqueFd read_end, write_end;
};

Result<Pipe> make_pipe(const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno, "start " + program);
  return Pipe{files::UniqueFd(fds[0]), files::UniqueFd(fds[1])};
}

// Reads the captured streams until the helper closes them, keeping up to
// kMaxCapturedBytes of each. The buffer may hold a password: it is wiped.
void read_until_closed(std::vector<std::pair<files::UniqueFd, std::string*>>& streams) {
  char buf[4096];
  std::vector<pollfd> fds;
  std::vector<size_t> owner;
  for (;;) {
    fds.clear();
    owner.clear();
    for (size_t i = 0; i < streams.size(); ++i) {
      if (!streams[i].first.valid()) continue;
      fds.push_back({streams[i].first.get(), POLLIN, 0});
      owner.push_back(i);
    }
    if (fds.empty()) break;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto& [fd, text] = streams[owner[i]];
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fd.reset();
        continue;
      }
      const size_t room = kMaxCapturedBytes - std::min(text->size(), kMaxCapturedBytes);
      text->append(buf, std::min(static_cast<size_t>(got), room));
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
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

Result<int> run_program(const std::vector<std::string>& argv, std::string_view stdin_text,
                        std::string* stdout_text, std::string* stderr_text) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    return make_error(ErrorKind::InvalidInput, "helper programs are run by absolute path");
  auto in = make_pipe(argv[0]);
  if (!in) return in.error();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in->read_end.get(), STDIN_FILENO);
  // The child's ends of the captured streams, closed here once it has them.
  std::vector<files::UniqueFd> child_ends;
  std::vector<std::pair<files::UniqueFd, std::string*>> captured;
  for (auto [target, text] : {std::pair{STDOUT_FILENO, stdout_text}, std::pair{STDERR_FILENO, stderr_text}}) {
    if (!text) continue;
    auto pipe = make_pipe(argv[0]);
    if (!pipe) {
      posix_spawn_file_actions_destroy(&actions);
      return pipe.error();
    }
    posix_spawn_file_actions_adddup2(&actions, pipe->write_end.get(), target);
    child_ends.push_back(std::move(pipe->write_end));
    captured.emplace_back(std::move(pipe->read_end), text);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  in->read_end.reset();
  child_ends.clear();
  if (rc != 0) return os_error(rc, "start " + argv[0]);
  write_ignoring_sigpipe(in->write_end.get(), stdin_text);
  in->write_end.reset();
  read_until_closed(captured);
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
