#include "common/url.h"
#include "webview/app_core.h"

namespace pelk::webview {
namespace {

std::string normalised(const std::string& uri) {
  auto parsed = url::parse(uri);
  return parsed.ok() ? parsed->href : uri;
}

void respond(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& mime,
             std::string body) {
  auto* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // WebKit takes the type from the headers for some loads and from the response for others.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Schemes the view shows itself. Any other (mailto:, tel:, ...) would be handed elsewhere
// after the page had been unloaded, leaving the window empty.
bool shown_in_window(const std::string& uri, const std::string& app_scheme) {
  std::size_t colon = uri.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = uri.substr(0, colon);
  for (char& c : scheme) c = g_ascii_tolower(c);
  for (const char* shown : {"http", "https", "file", "data", "blob", "about"})
    if (scheme == shown) return true;
  return scheme == app_scheme;
}

}  // namespace

void AppCore::serve_asset(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = (path && *path) ? path : "/";
  if (key == "/") key = "/" + context_.window.start_page;
  const EmbeddedAsset* asset = context_.assets.find(key);
  if (!asset) return respond(request, 404, "Not Found", "text/plain", "not found: " + key);
  auto bytes = decompress(*asset);
  if (!bytes.ok()) return respond(request, 500, "Internal Server Error", "text/plain", bytes.error().text);
  respond(request, 200, "OK", asset->mime, std::move(bytes.value()));
}

void AppCore::load(const std::string& url) {
  if (!view_) return;
  auto parsed = url::parse(url);
  if (parsed.ok() && parsed->scheme == context_.app_scheme) own_load_ = parsed->href;
  else use_spare_view();
  webkit_web_view_load_uri(view_, url.c_str());
}

bool AppCore::allow_navigation(const std::string& uri) {
  if (!shown_in_window(uri, context_.app_scheme)) return false;
  auto parsed = url::parse(uri);
  if (!parsed.ok() || parsed->scheme != context_.app_scheme) return true;
  // A page that could show itself under our scheme would gain the local pages' rights.
  if (!own_load_.empty() && normalised(uri) == own_load_) {
    own_load_.clear();
    return true;
  }
  return false;
}

void AppCore::reload_after_crash() {
  if (closed_) return;
  load(committed_uri_.empty() ? context_.local_url(context_.window.start_page) : committed_uri_);
}

}  // namespace pelk::webview
