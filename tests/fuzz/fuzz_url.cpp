// The URL parser and the external-URL check: parsing never crashes, a parsed URL's own
// serialisation parses to itself, and what the check hands to the opener is that
// serialisation of a credential-free https URL with a host.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url.h"
#include "lib/open_external.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = pelk::url::parse(text);
  if (parsed) {
    auto again = pelk::url::parse(parsed->href);
    if (!again || again->href != parsed->href) std::abort();
  }
  std::string opened;
  auto status = pelk_desktop_lib::open_external_secure_url(text, [&](const std::string& href) {
    opened = href;
    return pelk::Status{};
  });
  if (status.ok()) {
    if (!parsed || opened != parsed->href || parsed->scheme != "https" || !parsed->host ||
        parsed->host->empty() || !parsed->username.empty() || !parsed->password.empty())
      std::abort();
  }
  return 0;
}
