// The one owner of a file descriptor in the program: closes it once, whatever path leaves
// the scope. Movable, not copyable.
#pragma once

#include <utility>

#include "common/result.h"

namespace pelk::files {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the held descriptor (its error is lost) and takes `fd` in its place.
  void reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports the close's error, for writers whose data a failed close loses.
  Status close();

 private:
  int fd_ = -1;
};

}  // namespace pelk::files
