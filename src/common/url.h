// Absolute URL parsing after the WHATWG URL Standard, for the cases the program meets:
// special schemes (http, https, ws, wss, ftp, file) with their host, port and path
// normalisation, and other schemes with an opaque host or an opaque path. Relative
// references (a base URL) are not supported. The serialised form is in `href`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace pelk::url {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised; none for "mailto:x" style URLs
  std::optional<uint16_t> port;     // none when absent or the scheme's default
  std::string path;                 // serialised ("/" at least for special schemes)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  std::string href;                 // the whole serialised URL

  bool special() const;
  // The port, or the scheme's default port; none for schemes without one.
  std::optional<uint16_t> port_or_default() const;
};

// Parses an absolute URL. Failures carry a short reason ("missing scheme", "invalid port",
// "empty host", ...), not a user-facing text.
Result<Url> parse(std::string_view input);

// The default port of a special scheme, if it has one.
std::optional<uint16_t> default_port(std::string_view scheme);

}  // namespace pelk::url
