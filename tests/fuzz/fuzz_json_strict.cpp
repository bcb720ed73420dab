// The strict JSON reader: any text either parses into a value shallow enough to copy and
// compare (the library does both recursively), or fails with a text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = pelk::json::parse_strict(text);
  if (!parsed) {
    if (parsed.error().text.empty()) std::abort();
    return 0;
  }
  pelk::json::Json copy = *parsed;
  if (!(copy == *parsed)) std::abort();
  // The reading that ignores repeats of unknown keys takes everything the strict one does.
  auto lenient = pelk::json::parse_strict(text, {.refuse_duplicate = pelk::json::refuse_repeats_of({{"a"}})});
  if (!lenient || !(*lenient == *parsed)) std::abort();
  return 0;
}
