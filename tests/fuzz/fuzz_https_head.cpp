// The lines of an answer's head as the HTTPS transport reads them, one line per input line:
// status codes stay within four digits and a Content-Length is given only for plain digits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/https.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    const pelk::https::HeadLine head = pelk::https::read_head_line(line);
    if (head.status < 0 || head.status > 9999) std::abort();
    if (head.content_length && head.kind != pelk::https::HeadLine::Kind::ContentLength) std::abort();
  }
  return 0;
}
