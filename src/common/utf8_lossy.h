// Turning arbitrary bytes (a child's standard error, a file name) into text for messages
// and JSON: every ill-formed UTF-8 sequence becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace pelk::text {

// Maximal ill-formed subparts are replaced one U+FFFD each, as the Unicode standard
// recommends, so "\xE2\x82" followed by "A" reads as "\uFFFDA".
std::string utf8_lossy(std::string_view bytes);

// Without Unicode white space at either end, as an owned text (trim_unicode does the work).
std::string trim_white(std::string_view text);

}  // namespace pelk::text
