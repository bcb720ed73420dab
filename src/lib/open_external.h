// open_external_secure_url: opens a credential-free HTTPS address in the default browser.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace pelk_desktop_lib {

// Hands the normalised address to `open` (the opener's open operation) when it is an
// absolute HTTPS URL with a host and without user name or password.
pelk::Status open_external_secure_url(std::string_view url,
                                      const std::function<pelk::Status(const std::string&)>& open);

}  // namespace pelk_desktop_lib
