/*
 * Turns the configuration text into the context the webview starts from, combining it with the
 * build settings and embedded assets. The text is parsed strictly and read section by section
 * through small helpers that check presence, type and range. The first problem ends the build with
 * an error, so a caller never gets a half-filled context. The window section has to be read before
 * the permissions, which take over its label.
 */
#include "lib/app_config.h"

#include "common/build_settings.h"
#include "common/json.h"
#include "common/url.h"
#include "lib/application_config_text.h"
#include "lib/embedded_assets.h"

namespace pelk_desktop_lib {
namespace {

using pelk::Error;
using pelk::Result;
using pelk::json::Json;
namespace json = pelk::json;
namespace webview = pelk::webview;

// Standard base64 with padding and no line breaks; empty input gives empty output. Each byte goes
// through uint8_t because char may be signed, and a negative value would spill into the
// neighbouring bits.
std::string base64(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  if (i + 1 == bytes.size()) {
    // One byte left over fills two characters, the second padded with zero bits, and "=="
    // completes the group of four.
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes left over fill three characters: "Hi" is 72 and 105, which gives the indexes 18, 6
    // and 36 and so "SGk=".
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The returned pointer refers into obj, so it may be used only while the parsed document is alive.
// A field that is absent or not an object is an error.
Result<const Json*> object_field(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return pelk::make_error(pelk::ErrorKind::InvalidData, "missing field `" + std::string(key) + "`");
  PELK_TRY(json::require_object(*it, key));
  return &*it;
}

// An empty list is accepted; a single element that is not a string fails the whole list.
Result<std::vector<std::string>> string_list(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_array())
    return pelk::make_error(pelk::ErrorKind::InvalidData, "`" + std::string(key) + "` must be a list");
  std::vector<std::string> out;
  for (const auto& v : *it) {
    auto s = json::as_string(v, key);
    if (!s.ok()) return s.error();
    out.push_back(*s);
  }
  return out;
}

// Accepts 1 to 100000. The upper limit also guarantees that the value fits the int it is converted
// to.
Result<int> size_field(const Json& obj, std::string_view key) {
  auto v = json::req_u32(obj, key);
  if (!v.ok()) return v.error();
  if (*v == 0 || *v > 100000) return pelk::make_error(pelk::ErrorKind::InvalidData, "invalid value for `" + std::string(key) + "`");
  return static_cast<int>(*v);
}

// A semantic version: three dot-separated numbers, then optional pre-release/build parts.
bool semantic_version(std::string_view v) {
  // Only the part before the first "-" or "+" is split at dots, so "1.4.0-beta.1" is checked as
  // "1.4.0" and the dot in the suffix is not counted. Without a suffix, end is npos and the core
  // is the whole text.
  std::size_t end = v.find_first_of("-+");
  std::string_view core = v.substr(0, end);
  int parts = 0;
  std::size_t start = 0;
  // The comparison includes the end so that a trailing dot is caught: in "1.4." the last start
  // equals the size, the part is empty and the version is refused.
  while (start <= core.size()) {
    std::size_t dot = core.find('.', start);
    std::string_view part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // A lone "0" is fine, but a leading zero as in "01" is not.
    if (part.size() > 1 && part[0] == '0') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A suffix mark needs something after it: in "1.4.0-" end is 5 and the size 6, so the text is
  // refused.
  return parts == 3 && (end == std::string_view::npos || end + 1 < v.size());
}

// Assigns the value or returns the error from the enclosing function, so it can be used only where
// the return type accepts an error. The expression is evaluated once, and lhs stays untouched on
// failure. The do/while makes it a single statement.
#define CONFIG_TRY_ASSIGN(lhs, expr)          \
  do {                                        \
    auto config_result_ = (expr);             \
    if (!config_result_.ok()) return config_result_.error(); \
    lhs = std::move(config_result_.value());  \
  } while (0)

}  // namespace

Result<webview::Context> build_context_from(std::string_view config_text) {
  auto parsed = json::parse_strict(config_text);
  if (!parsed.ok()) return parsed.error().context("application configuration");
  // The section pointers used below all refer into this document, which lives until the function
  // returns.
  const Json& cfg = *parsed;
  PELK_TRY(json::require_object(cfg, "application configuration"));

  webview::Context ctx;
  CONFIG_TRY_ASSIGN(ctx.product_name, json::req_string(cfg, "productName"));
  CONFIG_TRY_ASSIGN(ctx.identifier, json::req_string(cfg, "identifier"));
  // The version comes from the build settings and not from the text; the package information
  // further down reuses the same checked value.
  ctx.version = pelk::build::kPackageVersion;
  if (!semantic_version(ctx.version))
    return pelk::make_error(pelk::ErrorKind::InvalidData, "package version " + ctx.version + " is not a semantic version");

  const Json* build = nullptr;
  CONFIG_TRY_ASSIGN(build, object_field(cfg, "build"));
  CONFIG_TRY_ASSIGN(ctx.dev_url, json::req_string(*build, "devUrl"));
  // Parsed only to check it; the context keeps the address as written.
  auto dev = pelk::url::parse(ctx.dev_url);
  if (!dev.ok()) return pelk::make_error(pelk::ErrorKind::InvalidData, "invalid development address " + ctx.dev_url);
  CONFIG_TRY_ASSIGN(ctx.frontend_dir, json::req_string(*build, "frontendDir"));

  const Json* win = nullptr;
  CONFIG_TRY_ASSIGN(win, object_field(cfg, "window"));
  webview::WindowConfig& w = ctx.window;
  CONFIG_TRY_ASSIGN(w.label, json::req_string(*win, "label"));
  CONFIG_TRY_ASSIGN(w.title, json::req_string(*win, "title"));
  CONFIG_TRY_ASSIGN(w.start_page, json::req_string(*win, "startPage"));
  CONFIG_TRY_ASSIGN(w.width, size_field(*win, "width"));
  CONFIG_TRY_ASSIGN(w.height, size_field(*win, "height"));
  CONFIG_TRY_ASSIGN(w.min_width, size_field(*win, "minWidth"));
  CONFIG_TRY_ASSIGN(w.min_height, size_field(*win, "minHeight"));
  CONFIG_TRY_ASSIGN(w.center, json::req_bool(*win, "center"));
  CONFIG_TRY_ASSIGN(w.resizable, json::req_bool(*win, "resizable"));
  CONFIG_TRY_ASSIGN(w.decorations, json::req_bool(*win, "decorations"));
  std::string theme;
  CONFIG_TRY_ASSIGN(theme, json::req_string(*win, "theme"));
  // Any text other than "dark" is accepted and means a window that is not dark.
  w.dark = theme == "dark";
  CONFIG_TRY_ASSIGN(ctx.global_script, json::req_bool(cfg, "globalScript"));

  const Json* security = nullptr;
  CONFIG_TRY_ASSIGN(security, object_field(cfg, "security"));
  // An absent policy and an explicit null both mean none. Anything else is refused, since ignoring
  // it would leave the configuration promising a restriction that is not applied.
  if (security->contains("contentSecurityPolicy") && !(*security)["contentSecurityPolicy"].is_null())
    return pelk::make_error(pelk::ErrorKind::Unsupported, "a content-security policy is not supported");
  std::vector<std::string> enabled;
  CONFIG_TRY_ASSIGN(enabled, string_list(*security, "enabledPermissionSets"));
  const Json* sets = nullptr;
  CONFIG_TRY_ASSIGN(sets, object_field(cfg, "permissionSets"));
  // Only enabled sets are read, in the order listed. A name without a definition fails in
  // object_field, while a definition that is not enabled is not looked at.
  for (const auto& name : enabled) {
    const Json* set = nullptr;
    CONFIG_TRY_ASSIGN(set, object_field(*sets, name));
    webview::PermissionSet ps;
    ps.name = name;
    CONFIG_TRY_ASSIGN(ps.windows, string_list(*set, "windows"));
    for (const auto& label : ps.windows)
      if (label.empty()) return pelk::make_error(pelk::ErrorKind::InvalidData, "empty window label in " + name);
    CONFIG_TRY_ASSIGN(ps.local, json::req_bool(*set, "localPages"));
    std::vector<std::string> origins;
    CONFIG_TRY_ASSIGN(origins, string_list(*set, "remoteOrigins"));
    for (const auto& o : origins) {
      auto origin = webview::parse_origin(o);
      if (!origin.ok()) return origin.error().context("permission set " + name);
      ps.remote.push_back(*origin);
    }
    CONFIG_TRY_ASSIGN(ps.grants, string_list(*set, "grants"));
    ctx.permissions.enabled.push_back(std::move(ps));
  }
  // Ties the local page grants to the configured window, so renaming the window in the
  // configuration moves them along.
  ctx.permissions.local_window = w.label;
  CONFIG_TRY_ASSIGN(ctx.permissions.local_grants, string_list(cfg, "localPageGrants"));

  const Json* updater = nullptr;
  CONFIG_TRY_ASSIGN(updater, object_field(cfg, "updater"));
  CONFIG_TRY_ASSIGN(ctx.updater.windows_install_mode, json::req_string(*updater, "windowsInstallMode"));
  ctx.updater.endpoints = {pelk::build::kUpdaterEndpoint};
  ctx.updater.pubkey = base64(pelk::build::kUpdaterPubkeyFile);

  const Json* bundle = nullptr;
  CONFIG_TRY_ASSIGN(bundle, object_field(cfg, "bundle"));
  CONFIG_TRY_ASSIGN(ctx.bundle_icons, string_list(*bundle, "icons"));

  const Json* package = nullptr;
  CONFIG_TRY_ASSIGN(package, object_field(cfg, "package"));
  CONFIG_TRY_ASSIGN(ctx.package.name, json::req_string(*package, "name"));
  CONFIG_TRY_ASSIGN(ctx.package.authors, json::req_string(*package, "authors"));
  CONFIG_TRY_ASSIGN(ctx.package.description, json::req_string(*package, "description"));
  CONFIG_TRY_ASSIGN(ctx.package.package_name, json::req_string(*package, "packageName"));
  ctx.package.version = ctx.version;

  ctx.assets = setup_page::embedded_assets();
  ctx.icon_rgba = setup_page::window_icon();
  return ctx;
}

Result<webview::Context> build_context() { return build_context_from(kApplicationConfig); }

}  // namespace pelk_desktop_lib
