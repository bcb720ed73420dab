// Small UTF-8 helpers for texts that come from the environment or from stored files.
#pragma once

#include <string>
#include <string_view>

namespace pelk::text {

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes);

// The text without Unicode white space (the White_Space property) at either end. Bytes
// that are not valid UTF-8 are kept as they are.
std::string_view trim_unicode(std::string_view text);

}  // namespace pelk::text
