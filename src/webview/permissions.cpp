/*
 * Decides what a page may do from its window and the address it was loaded from. page_context
 * reduces that address to either a local mark or a network origin, and the permission sets are
 * then matched against the result. Origins compare by scheme, host and port.
 */
#include "webview/permissions.h"

#include <algorithm>

#include "common/url.h"

namespace pelk::webview {

std::string Origin::text() const { return scheme + "://" + host + ":" + std::to_string(port); }

// Accepts only a bare origin: credentials, a query, a fragment or a path beyond "/" are refused. A
// missing port is filled in from the scheme, so https without a port equals https with 443.
Result<Origin> parse_origin(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed.ok()) return make_error(ErrorKind::InvalidInput, "invalid origin " + std::string(text) + ": " + parsed.error().text);
  const auto& u = *parsed;
  if (!u.host || u.host->empty() || !u.port_or_default() || !u.username.empty() || !u.password.empty() ||
      (u.path != "/" && !u.path.empty()) || u.query || u.fragment)
    return make_error(ErrorKind::InvalidInput, "invalid origin " + std::string(text));
  return Origin{u.scheme, *u.host, *u.port_or_default()};
}

PageContext page_context(std::string_view window, std::string_view committed_uri, std::string_view app_scheme) {
  PageContext page;
  page.window = std::string(window);
  auto parsed = url::parse(committed_uri);
  if (!parsed.ok()) return page;
  if (parsed->scheme == app_scheme) {
    page.local = true;
    return page;
  }
  // Only network schemes have an origin that a permission can name.
  if (parsed->special() && parsed->scheme != "file" && parsed->host && !parsed->host->empty())
    page.origin = Origin{parsed->scheme, *parsed->host, *parsed->port_or_default()};
  // A file page gets here without an origin, so it cannot match a remote entry.
  return page;
}

// The window must match first, by name or "*". A local page is then decided by the local flag
// alone, and the remote list is not consulted.
bool PermissionSet::covers(const PageContext& page) const {
  bool window_ok = std::any_of(windows.begin(), windows.end(),
                               [&](const std::string& w) { return w == "*" || w == page.window; });
  if (!window_ok) return false;
  if (page.local) return local;
  return page.origin && std::find(remote.begin(), remote.end(), *page.origin) != remote.end();
}

bool Permissions::may_call_command(const PageContext& page) const {
  return std::any_of(enabled.begin(), enabled.end(), [&](const PermissionSet& s) { return s.covers(page); });
}

// Local grants apply only to a local page in local_window. Otherwise one and the same set must
// both cover the page and hold the operation: a covering set without it and a holding set that
// does not cover add up to nothing.
bool Permissions::may_use(const PageContext& page, std::string_view operation) const {
  if (page.local && page.window == local_window &&
      std::find(local_grants.begin(), local_grants.end(), operation) != local_grants.end())
    return true;
  return std::any_of(enabled.begin(), enabled.end(), [&](const PermissionSet& s) {
    return s.covers(page) && std::find(s.grants.begin(), s.grants.end(), operation) != s.grants.end();
  });
}

}  // namespace pelk::webview
