#include "common/stderr_line.h"

#include <cstdio>
#include <string>

namespace pelk {

void write_stderr_line(std::string_view text) {
  std::string line(text);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line.push_back('\n');
  // One write, so that lines of other threads do not interleave with it.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace pelk
