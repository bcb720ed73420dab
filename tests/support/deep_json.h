// Hostile JSON for the readers' nesting cap: arrays nested far deeper than any stack could
// copy recursively, as a body under the release manifest's size cap can hold.
#pragma once

#include <cstddef>
#include <string>

namespace pelk::testing {

inline std::string deeply_nested(size_t depth = 100'000) { return std::string(depth, '[') + std::string(depth, ']'); }

// The text the readers give for it.
inline constexpr const char* kTooDeep = "nesting deeper than 512 levels";

}  // namespace pelk::testing
