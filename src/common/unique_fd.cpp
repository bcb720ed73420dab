/*
 * Both ways of closing a held descriptor give up its number first, so no later call closes it
 * again.
 */
#include "common/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace pelk::files {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

Status UniqueFd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return os_error(errno);
  return {};
}

}  // namespace pelk::files
