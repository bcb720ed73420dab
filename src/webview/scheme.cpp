#include <cstdio>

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

// Only the origin: a site's address may carry what its page keeps to itself.
std::string shown_as(const std::string& uri) {
  auto parsed = url::parse(uri);
  if (!parsed.ok() || !parsed->host) return "the page";
  return parsed->scheme + "://" + *parsed->host + (parsed->port ? ":" + std::to_string(*parsed->port) : "");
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

void AppCore::show_page_before() {
  if (closed_) return;
  // A page refused again as it is shown again gives way to the start page.
  const bool start_page = showing_again_ || page_before_.empty();
  showing_again_ = true;
  load(start_page ? context_.local_url(context_.window.start_page) : page_before_);
}

bool AppCore::shows_own_page() const {
  if (committed_uri_.empty()) return true;
  auto parsed = url::parse(committed_uri_);
  return parsed.ok() && parsed->scheme == context_.app_scheme;
}

void AppCore::on_web_process_died(const char* how) {
  if (closed_ || reload_timer_) return;
  const std::string start_page = context_.local_url(context_.window.start_page);
  const auto d = crash_pacing_.on_death(std::chrono::steady_clock::now(), !shows_own_page());
  const std::string page = (committed_uri_.empty() || d.give_up) ? start_page : committed_uri_;
  const long long wait_s = std::chrono::duration_cast<std::chrono::seconds>(d.wait).count();
  if (d.give_up) {
    std::fprintf(stderr,
                 "pelk: the web process of %s %s, its death %u within a minute; not loading it again, showing "
                 "the setup page in %lld s\n",
                 shown_as(committed_uri_).c_str(), how, d.deaths, wait_s);
  } else if (wait_s == 0) {
    std::fprintf(stderr, "pelk: the web process of %s %s; loading it again\n", shown_as(page).c_str(), how);
  } else {
    std::fprintf(stderr, "pelk: the web process of %s %s; loading it again in %lld s\n", shown_as(page).c_str(), how,
                 wait_s);
  }
  // A spare that is still starting would be a second process starting beside the reload.
  if (!spare_.ready) drop_spare_view();
  reload_page_ = page;
  reload_timer_ = g_timeout_add(static_cast<guint>(d.wait.count()), &AppCore::reload_now, this);
}

gboolean AppCore::reload_now(gpointer self) {
  auto* core = static_cast<AppCore*>(self);
  core->reload_timer_ = 0;
  if (!core->closed_) core->load(core->reload_page_);
  return G_SOURCE_REMOVE;
}

void AppCore::cancel_reload() {
  if (reload_timer_) g_source_remove(reload_timer_);
  reload_timer_ = 0;
}

}  // namespace pelk::webview
