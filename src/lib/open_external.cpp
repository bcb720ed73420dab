#include "lib/open_external.h"

#include "common/url.h"

namespace pelk_desktop_lib {

pelk::Status open_external_secure_url(std::string_view url,
                                      const std::function<pelk::Status(const std::string&)>& open) {
  auto parsed = pelk::url::parse(url);
  if (!parsed.ok()) return pelk::make_error(pelk::ErrorKind::InvalidInput, "provider sign-in URL is invalid");
  if (parsed->scheme != "https" || !parsed->host || parsed->host->empty() || !parsed->username.empty() ||
      !parsed->password.empty())
    return pelk::make_error(pelk::ErrorKind::InvalidInput, "provider sign-in URL must be credential-free HTTPS");
  auto opened = open(parsed->href);
  if (!opened.ok()) return opened.error().context("open provider sign-in in the default browser");
  return {};
}

}  // namespace pelk_desktop_lib
