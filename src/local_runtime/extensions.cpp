/*
 * Keeps two files below the data directory in step with the running program. Installing compares
 * the file on disk with the embedded bytes and, on a difference, writes a temporary beside it,
 * removes the old file and renames the new one in. Reconciling looks only at whether the broker
 * path can be reached by stat.
 */
#include "local_runtime/extensions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/atomic_file.h"
#include "local_runtime/process.h"

namespace pelk::local_runtime {
namespace embedded {
extern const unsigned char kPromptInboxBytes[];
extern const std::size_t kPromptInboxSize;
}  // namespace embedded

namespace fs = std::filesystem;
namespace {

// The mode given to open applies only to a file it creates, so fchmod also tightens a leftover
// temporary. O_NOFOLLOW makes a symbolic link at this path an error.
Status write_private(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  if (Status written = files::write_all(fd, bytes); !written) {
    ::close(fd);
    return written;
  }
  if (::fchmod(fd, 0600) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  if (::close(fd) != 0) return os_error(errno);
  return {};
}

}  // namespace

std::string_view prompt_inbox_extension_text() {
  return {reinterpret_cast<const char*>(embedded::kPromptInboxBytes), embedded::kPromptInboxSize};
}

fs::path extension_dir(const fs::path& data_dir) { return data_dir / "runtime" / "config" / "extensions"; }

Status ensure_prompt_inbox_extension(const fs::path& data_dir) {
  const fs::path dir = extension_dir(data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec.value());
  // Set on each call, because create_directories leaves an existing directory's mode alone.
  if (::chmod(dir.c_str(), 0700) != 0) return os_error(errno);

  const fs::path managed = dir / kPromptInboxFile;
  const std::string_view text = prompt_inbox_extension_text();
  auto current = files::read_file(managed);
  if (current.ok() && current.value() == text) return {};

  // Being in the same directory keeps the rename within one file system; the process id keeps two
  // running instances off each other's temporary.
  const fs::path temp = dir / ("." + std::string(kPromptInboxFile) + ".tmp-" + std::to_string(::getpid()));
  PELK_TRY(write_private(temp, text));
  if (::unlink(managed.c_str()) != 0 && errno != ENOENT) {
    return io_error("replace managed prompt-inbox extension", os_error(errno));
  }
  if (::rename(temp.c_str(), managed.c_str()) != 0) {
    return io_error("activate managed prompt-inbox extension", os_error(errno));
  }
  return {};
}

Status reconcile_capability_extension(const fs::path& data_dir, const fs::path& broker_socket) {
  struct stat st;
  if (::stat(broker_socket.c_str(), &st) == 0) return {};
  const fs::path extension = extension_dir(data_dir) / kCapabilityClientFile;
  if (::unlink(extension.c_str()) == 0) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kBrokerUnavailableLine.size()), kBrokerUnavailableLine.data());
    return {};
  }
  // Nothing was there to delete, so the unavailable line is not printed.
  if (errno == ENOENT) return {};
  return io_error("disable unavailable capability extension", os_error(errno));
}

}  // namespace pelk::local_runtime
