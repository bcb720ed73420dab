// Small path and text helpers shared by the install, repair and browser preparation steps.
#pragma once

#include <filesystem>
#include <string>

namespace pelk::bootstrap {

// Whether something is at `path`, following links; an error counts as nothing there.
bool present(const std::filesystem::path& path);

// Removes `path` and everything below it; best effort, a leftover goes with the next run.
void remove_tree(const std::filesystem::path& path);

// ASCII lower case, for comparing hexadecimal digests.
std::string lowercase(std::string text);

}  // namespace pelk::bootstrap
