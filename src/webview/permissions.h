// Which page may call what. A call is judged by the window and by the origin (scheme,
// host, port) of the frame that makes it; the bridge only listens to the top frame, so that
// is the page's committed address. Local pages are those served from the application's
// own scheme.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace pelk::webview {

struct Origin {
  std::string scheme;
  std::string host;
  uint16_t port = 0;

  std::string text() const;  // "http://127.0.0.1:3000"
  bool operator==(const Origin&) const = default;
};

// "http://127.0.0.1:3000" -> the origin; fails on anything but scheme, host and port.
Result<Origin> parse_origin(std::string_view text);

// The calling page, as the bridge sees it.
struct PageContext {
  std::string window;
  bool local = false;             // served from the application's own scheme
  std::optional<Origin> origin;   // none for local pages and for addresses without one
};

// The context of a page shown at `committed_uri` in window `window`.
PageContext page_context(std::string_view window, std::string_view committed_uri, std::string_view app_scheme);

struct PermissionSet {
  std::string name;
  std::vector<std::string> windows;  // labels; "*" matches every window
  bool local = false;                // holds for the local pages
  std::vector<Origin> remote;        // holds for pages of these origins
  std::vector<std::string> grants;   // operations, as "updater:check"

  bool covers(const PageContext& page) const;
};

struct Permissions {
  std::vector<PermissionSet> enabled;
  // The extra operations that the local pages of `local_window` may use.
  std::string local_window = "main";
  std::vector<std::string> local_grants;

  // The program's own commands carry no entries of their own: a page that some enabled set
  // covers may call every one of them.
  bool may_call_command(const PageContext& page) const;
  // A framework operation ("window:close", "updater:check", ...).
  bool may_use(const PageContext& page, std::string_view operation) const;
};

}  // namespace pelk::webview
