// The desktop update endpoint's release record, with the semantic versions it carries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop_update/release_record.h"
#include "desktop_update/semver.h"

using namespace pelk::desktop_update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const SemVer running = *parse_semver("1.0.8");
  auto record = parse_release_record(text, BuildTarget{});
  if (record) {
    // The address handed to the download passes its own check unchanged.
    auto again = download_address(record->url);
    if (!again || *again != record->url) std::abort();
    (void)compare_precedence(record->semver, running);
  }
  // The text as a version on its own: precedence is a total order against itself.
  if (auto v = parse_semver(text)) {
    if (compare_precedence(*v, *v) != 0) std::abort();
    const int a = compare_precedence(*v, running), b = compare_precedence(running, *v);
    if ((a > 0) != (b < 0) || (a == 0) != (b == 0)) std::abort();
  }
  return 0;
}
