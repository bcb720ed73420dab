// Unpacking of gzip-compressed tar archives whose members sit below one top-level
// directory: that directory is dropped and everything else lands inside the destination.
//
// libarchive only reads; this file decides where each member goes and writes it itself,
// relative to directory descriptors: no path component is ever followed through a symbolic
// link, an existing entry is removed before a member takes its place (never opened and
// written through), and nothing can land outside the destination. Modes are restored as
// stored (umask not applied) without setuid/setgid bits; ownership and extended attributes
// are not restored.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace pelk::bootstrap {

// Creates the destination (not emptied first) and unpacks the archive into it in one
// streaming pass. Stops at the first failure, keeping what was unpacked before it. A member
// with an absolute path, a ".." component, a path beneath a symbolic link, or a hard link
// leading outside fails with "unsafe archive entry: " and the member's path.
Status extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Reads the whole archive, every member's data included, without writing anything: fails
// when the file is not readable as a gzip tar (damaged, truncated, another format).
Status read_tar_gz(const std::filesystem::path& archive);

}  // namespace pelk::bootstrap
