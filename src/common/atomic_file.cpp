#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

namespace pelk::files {
namespace fs = std::filesystem;
namespace {

// One mutex per temporary path, so that two threads never write through the same
// temporary sibling at once.
std::mutex& mutex_for(const fs::path& temp) {
  static std::mutex table_guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard<std::mutex> lock(table_guard);
  auto& slot = table[temp.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

Status write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

fs::path temp_sibling(const fs::path& target) {
  fs::path temp = target;
  temp.replace_extension("tmp-" + std::to_string(::getpid()));
  return temp;
}

Status atomic_write(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return os_error(ec.value());
  }
  const fs::path temp = options.temp_path ? *options.temp_path : temp_sibling(target);
  std::lock_guard<std::mutex> lock(mutex_for(temp));

  const mode_t create_mode = options.mode ? *options.mode : 0666;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, create_mode);
  if (fd < 0) return os_error(errno);
  Status written = write_all(fd, bytes);
  if (written && options.mode && ::fchmod(fd, *options.mode) != 0) written = os_error(errno);
  if (::close(fd) != 0 && written) written = os_error(errno);
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = os_error(errno);
  if (!written) ::unlink(temp.c_str());
  return written;
}

Status read_all(int fd, std::span<char> buffer, const std::function<void(std::string_view)>& sink) {
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return {};
    sink(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string out;
  char buf[65536];
  Status read = read_all(fd, buf, [&out](std::string_view block) { out.append(block); });
  ::close(fd);
  if (!read) return read.error();
  return out;
}

}  // namespace pelk::files
