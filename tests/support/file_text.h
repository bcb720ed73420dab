// Whole-file reads and writes for tests that check or plant what a module keeps on disk.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/atomic_file.h"

namespace pelk::testing {

// The file's bytes; a failed read answers "<its error text>", so it shows in the assertion.
inline std::string file_text(const std::filesystem::path& path) {
  auto r = files::read_file(path);
  return r ? *r : "<" + r.error().text + ">";
}

// Writes `bytes` at `path`, making the directories above it.
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace pelk::testing
