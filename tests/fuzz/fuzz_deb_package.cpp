// The Debian package check the updater runs on a downloaded package before dpkg sees it.
#include <cstdint>
#include <string_view>

#include "desktop_update/deb_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (pelk::desktop_update::looks_like_deb(bytes)) (void)pelk::desktop_update::read_deb_control(bytes);
  return 0;
}
