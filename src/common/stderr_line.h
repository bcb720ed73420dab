// A failure that stops work reaches standard error (a desktop session's journal) as one
// line: line breaks inside the text become blanks, so that a cause spread over lines (an
// installer's standard error) still reads as one line.
#pragma once

#include <string_view>

namespace pelk {

void write_stderr_line(std::string_view text);

}  // namespace pelk
