// Spawn attributes for a child that should find its signals as a fresh launch does: none
// blocked and every one at its default action, whatever this process's threads have set.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace pelk {

class DefaultSignalsAttr {
 public:
  DefaultSignalsAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~DefaultSignalsAttr() { posix_spawnattr_destroy(&attr_); }
  DefaultSignalsAttr(const DefaultSignalsAttr&) = delete;
  DefaultSignalsAttr& operator=(const DefaultSignalsAttr&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace pelk
