// The stored trust state and the ISO-8601 reader of the manifests' times. The first byte
// picks the reader; the rest is its input.
#include <cstdint>
#include <string_view>

#include "update_trust_state/trust_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)pelk::update_trust_state::parse_not_before_ms(text);
  } else {
    (void)pelk::update_trust_state::parse_state(text);
  }
  return 0;
}
