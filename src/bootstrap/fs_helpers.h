// Small path and text helpers shared by the install, repair, download and browser preparation steps.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelk::bootstrap {

// Whether something is at `path`, following links; an error counts as nothing there.
bool present(const std::filesystem::path& path);

// Removes `path` and everything below it; best effort, a leftover goes with the next run.
void remove_tree(const std::filesystem::path& path);

// ASCII lower case, for storing hexadecimal digests in one form.
std::string lowercase(std::string text);

// Equal but for ASCII case, for comparing hexadecimal digests.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace pelk::bootstrap
