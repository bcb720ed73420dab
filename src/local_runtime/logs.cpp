#include "local_runtime/logs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace pelk::local_runtime {
namespace fs = std::filesystem;
namespace {

bool exists_following_links(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

int open_live(const fs::path& live) {
  int fd;
  do {
    fd = ::open(live.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t read_some(int fd, char* buf, size_t len) {
  ssize_t n;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Reads the stream until its end, or, once `stop` is readable, only what the stream holds
// at that moment: a process the service started may keep the stream open for ever.
class StreamReader {
 public:
  StreamReader(int stream, int stop) : stream_(stream), stop_(stop) {}

  // Bytes read; 0 at the end (end of stream, a read error, or the stop's bytes read).
  ssize_t next(char* buf, size_t len) {
    if (!stopping_ && stop_ >= 0 && stop_requested()) {
      stopping_ = true;
      int available = 0;
      if (::ioctl(stream_, FIONREAD, &available) != 0 || available < 0) available = 0;
      left_ = static_cast<size_t>(available);
      ::fcntl(stream_, F_SETFL, ::fcntl(stream_, F_GETFL) | O_NONBLOCK);
    }
    if (stopping_) {
      if (left_ == 0) return 0;
      const ssize_t n = read_some(stream_, buf, std::min(len, left_));
      if (n <= 0) return 0;
      left_ -= static_cast<size_t>(n);
      return n;
    }
    const ssize_t n = read_some(stream_, buf, len);
    return n < 0 ? 0 : n;
  }

 private:
  // Waits until the stream has something to read or the stop comes; true for the stop.
  bool stop_requested() {
    pollfd p[2] = {{stream_, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

  int stream_;
  int stop_;
  bool stopping_ = false;
  size_t left_ = 0;
};

void copy_stream(int stream, int stop, const fs::path& live, uint64_t limit, uint64_t retained) {
  StreamReader reader(stream, stop);
  auto buffer = std::make_unique<char[]>(kLogChunkBytes);
  int file = -1;
  bool draining = false;
  uint64_t count = 0;

  struct stat st;
  if (::stat(live.c_str(), &st) == 0) {
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > limit) {
      // Too long for the current bound (it was lowered): the content is dropped, not kept.
      if (::unlink(live.c_str()) != 0 && errno != ENOENT) draining = true;
    } else if (size == limit) {
      if (!rotate_log(live, retained).ok()) draining = true;
    } else {
      count = size;
    }
  }
  if (!draining) {
    file = open_live(live);
    if (file < 0) draining = true;
  }

  while (!draining) {
    const ssize_t n = reader.next(buffer.get(), kLogChunkBytes);
    if (n <= 0) {
      ::close(file);
      ::close(stream);
      return;
    }
    const auto len = static_cast<uint64_t>(n);
    if (count + len > limit) {
      ::close(file);
      file = -1;
      if (!rotate_log(live, retained).ok() || (file = open_live(live)) < 0) {
        draining = true;
        break;
      }
      count = 0;
    }
    if (!write_all(file, buffer.get(), static_cast<size_t>(n))) {
      draining = true;
      break;
    }
    count += len;
  }

  // The child must never block on a full pipe, so the rest of the stream is read away.
  while (reader.next(buffer.get(), kLogChunkBytes) > 0) {
  }
  if (file >= 0) ::close(file);
  ::close(stream);
}

}  // namespace

uint64_t log_file_limit(uint64_t max_file_bytes) { return std::max(max_file_bytes, kMinLogFileBytes); }

fs::path rotated_log(const fs::path& live, uint64_t n) {
  fs::path sibling = live;
  sibling += "." + std::to_string(n);
  return sibling;
}

Status rotate_log(const fs::path& live, uint64_t retained) {
  if (retained == 0) {
    if (::unlink(live.c_str()) != 0 && errno != ENOENT) return os_error(errno);
    return {};
  }
  ::unlink(rotated_log(live, retained).c_str());
  for (uint64_t i = retained - 1; i >= 1; --i) {
    const fs::path from = rotated_log(live, i);
    // Gaps are skipped, not closed.
    if (!exists_following_links(from)) continue;
    if (::rename(from.c_str(), rotated_log(live, i + 1).c_str()) != 0) return os_error(errno);
  }
  if (exists_following_links(live) && ::rename(live.c_str(), rotated_log(live, 1).c_str()) != 0) {
    return os_error(errno);
  }
  return {};
}

Result<std::thread> bounded_log_thread(int stream_fd, fs::path live, uint64_t max_file_bytes, uint64_t retained_files,
                                       int stop_fd) {
  const uint64_t limit = log_file_limit(max_file_bytes);
  try {
    return std::thread([stream_fd, stop_fd, live = std::move(live), limit, retained_files] {
      copy_stream(stream_fd, stop_fd, live, limit, retained_files);
    });
  } catch (const std::system_error& e) {
    ::close(stream_fd);
    return make_error(std::string("start log thread: ") + e.what());
  }
}

}  // namespace pelk::local_runtime
