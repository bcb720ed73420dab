// The packaged runtime manifest's reading rules.
#include <cstdint>
#include <string_view>

#include "local_runtime/runtime_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)pelk::local_runtime::parse_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
