// Moves the process into a directory for a scope and back again. Tests in one process share
// the working directory, so a test that relies on it (an empty runtime root) must put it back
// even when it fails.
#pragma once

#include <filesystem>

namespace pelk::testing {

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace pelk::testing
