// The strict base64 decoder: whatever it accepts is the canonical encoding of what it gives.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = pelk::crypto::base64_decode(text);
  if (decoded && pelk::crypto::base64_encode(*decoded) != text) std::abort();
  return 0;
}
