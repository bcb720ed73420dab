/*
 * Replaces files by writing a temporary sibling and renaming it over the target, and reads files
 * in blocks. atomic_write keeps one status through its steps, so the first failure skips the rest
 * and is the one reported. A process-wide table of mutexes covers the whole sequence for each
 * temporary path.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "common/unique_fd.h"

namespace pelk::files {
namespace fs = std::filesystem;
namespace {

// One mutex per temporary path, so that two threads never write through the same
// temporary sibling at once.
std::mutex& mutex_for(const fs::path& temp) {
  // Entries are never removed, so the returned reference stays valid after the table's own lock is
  // released.
  static std::mutex table_guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard<std::mutex> lock(table_guard);
  auto& slot = table[temp.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Makes a rename inside `dir` durable.
Status sync_directory(const fs::path& dir) {
  // A target that is a bare file name has an empty parent, which stands for the working directory.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  if (::fsync(fd.get()) != 0) return os_error(errno);
  return {};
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
    // After a short write the next call starts where it stopped: 4 of 10 bytes taken leaves 6 from
    // offset 4.
    done += static_cast<size_t>(n);
  }
  return {};
}

Status ensure_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec.value());
  return {};
}

fs::path temp_sibling(const fs::path& target) {
  fs::path temp = target;
  temp.replace_extension("tmp-" + std::to_string(::getpid()));
  return temp;
}

Status atomic_write(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  PELK_TRY(ensure_directories(target.parent_path()));
  const fs::path temp = options.temp_path ? *options.temp_path : temp_sibling(target);
  // Held through the rename, since another writer's O_TRUNC would empty the temporary file under
  // this one.
  std::lock_guard<std::mutex> lock(mutex_for(temp));

  const mode_t create_mode = options.mode ? *options.mode : 0666;
  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, create_mode));
  if (!file.valid()) return os_error(errno);
  Status written = write_all(file.get(), bytes);
  // The umask can narrow the mode given to open, and a leftover temporary file keeps its old one,
  // so the mode is set explicitly.
  if (written && options.mode && ::fchmod(file.get(), *options.mode) != 0) written = os_error(errno);
  if (written && options.durable && ::fdatasync(file.get()) != 0) written = os_error(errno);
  // Closes on failure too, but a close error never replaces an earlier one.
  if (Status closed = file.close(); written && !closed) written = closed;
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = os_error(errno);
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (options.durable) return sync_directory(target.parent_path());
  return {};
}

// The buffer must not be empty, as a read of zero bytes looks like the end of the file. Each block
// is valid only during its sink call, because the next read overwrites it.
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
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  std::string out;
  char buf[65536];
  PELK_TRY(read_all(fd.get(), buf, [&out](std::string_view block) { out.append(block); }));
  return out;
}

}  // namespace pelk::files
