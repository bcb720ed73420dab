#include <cstdio>
#include <utility>

#include "common/url.h"
#include "webview/app_core.h"
#include "webview/error_page.h"

namespace pelk::webview {
namespace {

// The scheme of an address, in lower case; empty when it has none.
std::string scheme_of(const std::string& uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string::npos) return "";
  std::string scheme = uri.substr(0, colon);
  for (char& c : scheme) c = g_ascii_tolower(c);
  return scheme;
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
// after the page had been unloaded, leaving the window empty. file: addresses are the user's
// files, which no page of the window has any business showing.
bool shown_in_window(const std::string& uri, const std::string& app_scheme) {
  const std::string scheme = scheme_of(uri);
  for (const char* shown : {"http", "https", "data", "blob", "about"})
    if (scheme == shown) return true;
  return scheme == app_scheme;
}

// Only the origin: a site's address may carry what its page keeps to itself.
std::string shown_as(const std::string& uri) {
  auto parsed = url::parse(uri);
  if (!parsed.ok()) return "the page";
  if (!parsed->host || parsed->host->empty()) return "a " + parsed->scheme + ": address";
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
  if (parsed.ok() && parsed->scheme == context_.app_scheme) {
    own_load_ = parsed->href;
  } else if (const std::string why = navigation_refusal(url); !why.empty()) {
    // Refused before anything is unloaded or the spare is spent: the page shown stays.
    refusal_reason_.clear();
    std::fprintf(stderr, "pelk: the window's load of %s was refused: %s\n", shown_as(url).c_str(), why.c_str());
    return;
  } else {
    use_spare_view();
  }
  program_load_ = url;
  webkit_web_view_load_uri(view_, url.c_str());
}

std::string AppCore::navigation_refusal(const std::string& uri) {
  std::string why;
  if (uri == kSparePage) {
    // The spare's blank page stays the first entry of the history of the view it becomes;
    // going back there would leave the window blank.
    why = "the spare view's blank page is no page of the window";
  } else if (!shown_in_window(uri, context_.app_scheme)) {
    why = "the window does not show " + scheme_of(uri) + ": addresses";
  } else if (scheme_of(uri) == context_.app_scheme) {
    // A page that could show itself under our scheme would gain the local pages' rights.
    auto parsed = url::parse(uri);
    if (parsed.ok() && !own_load_.empty() && parsed->href == own_load_) own_load_.clear();
    else why = "only the program opens the application's own pages";
  }
  if (!why.empty()) note_refusal(why);
  return why;
}

void AppCore::note_refusal(std::string reason) {
  ++refused_loads_;
  refusal_reason_ = std::move(reason);
}

bool AppCore::on_load_failed(WebKitLoadEvent event, const std::string& failing_uri, const GError* error) {
  load_failed_ = true;
  // Another load took this one's place; that one decides what is shown.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return false;
  // Refused by the policy above, or by WebKit itself, whatever the error domain it says so
  // with: a redirect to data: or javascript:, say. An address WebKit would fetch and failed
  // to is a failure; its error page is WebKit's to show.
  const std::string scheme = scheme_of(failing_uri);
  const bool refused = error->domain == WEBKIT_POLICY_ERROR || (scheme != "http" && scheme != "https");
  std::string reason;
  if (error->domain == WEBKIT_POLICY_ERROR &&
      error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE && !refusal_reason_.empty()) {
    reason = refusal_reason_;  // ours, counted when it was made
  } else if (refused) {
    reason = "WebKit refused " + (scheme.empty() ? std::string("the address") : "a " + scheme + ": address") + " (" +
             error->message + ")";
    ++refused_loads_;
  } else {
    reason = error->message;
  }
  refusal_reason_.clear();

  if (event == WEBKIT_LOAD_COMMITTED) {
    // WebKit had already let the page go: it is shown again.
    if (!refused) return show_error_page(failing_uri, reason);
    post([this, reason] { show_page_before(reason); });
    return true;
  }
  // Before commit the page that was shown is still there, and WebKit is only kept from
  // putting its error page in its place. But a view that shows nothing yet (a fresh one
  // taking the first site), or our own page whose load of a site went wrong, gives the
  // window back to the start page, which offers the site again.
  const std::string asked = std::exchange(program_load_, "");  // this load is over
  const std::string what = asked.empty() ? failing_uri : asked;
  if (!shows_own_page() || scheme_of(what) == context_.app_scheme)
    return refused || show_error_page(failing_uri, reason);
  const std::string line = "pelk: the window's load of " + shown_as(what) + (refused ? " was refused: " : " failed: ") +
                           reason + "; showing the setup page";
  post([this, line] {
    if (closed_ || !view_ || reload_ || webkit_web_view_is_loading(view_)) return;
    show_setup_page(line);
  });
  return true;
}

// WebKit's own error page is black text with no colours of its own: in the dark window it
// would be a blank one.
bool AppCore::show_error_page(const std::string& failing_uri, const std::string& reason) {
  const std::string html = error_page_html(shown_as(failing_uri), reason);
  webkit_web_view_load_alternate_html(view_, html.c_str(), failing_uri.c_str(), nullptr);
  return true;
}

void AppCore::show_page_before(const std::string& reason) {
  if (closed_ || !view_ || reload_ || webkit_web_view_is_loading(view_)) return;
  // No site was shown before this one (the window's first, or one that its own page went
  // to): the setup page offers it again.
  if (page_before_.empty() || scheme_of(page_before_) == context_.app_scheme)
    return show_setup_page("pelk: the window's load of " + shown_as(committed_uri_) + " was refused: " + reason +
                           "; showing the setup page");
  const auto d = refusal_pacing_.on_loss(std::chrono::steady_clock::now(), true);
  const std::string site = shown_as(page_before_);
  if (d.give_up)
    return show_setup_page("pelk: loads from " + site + " were refused after WebKit had let the page go, " +
                           std::to_string(d.losses) + " times within a minute (" + reason +
                           "); not showing it again, showing the setup page");
  // A page refused again as it is shown again is not shown a third time.
  if (showing_again_)
    return show_setup_page("pelk: a load from " + site + " was refused as its page was shown again (" + reason +
                           "); showing the setup page");
  showing_again_ = true;
  load_later(page_before_, d.wait);
}

// At once: only a site shown again waits its turn (it may be refused once more); the setup
// page is the program's own, and a blank window in the meantime helps nobody.
void AppCore::show_setup_page(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  showing_again_ = false;
  load(context_.local_url(context_.window.start_page));
}

bool AppCore::shows_own_page() const {
  if (committed_uri_.empty()) return true;
  auto parsed = url::parse(committed_uri_);
  return parsed.ok() && parsed->scheme == context_.app_scheme;
}

void AppCore::on_web_process_died(const char* how) {
  if (closed_ || reload_) return;
  // The page that died with it: the one being loaded at the program's asking (the setup
  // page after a site was given up, say), else the one shown.
  const std::string lost = program_load_.empty() ? committed_uri_ : program_load_;
  const bool site = !lost.empty() && scheme_of(lost) != context_.app_scheme;
  const auto d = death_pacing_.on_loss(std::chrono::steady_clock::now(), site);
  const std::string page = (lost.empty() || d.give_up) ? context_.local_url(context_.window.start_page) : lost;
  const std::string name = site ? shown_as(lost) : "the setup page";
  const long long wait_s = std::chrono::duration_cast<std::chrono::seconds>(d.wait).count();
  if (d.give_up) {
    std::fprintf(stderr,
                 "pelk: the web process of %s %s, its death %u within a minute; not loading it again, showing "
                 "the setup page in %lld s\n",
                 name.c_str(), how, d.losses, wait_s);
  } else if (wait_s == 0) {
    std::fprintf(stderr, "pelk: the web process of %s %s; loading it again\n", name.c_str(), how);
  } else {
    std::fprintf(stderr, "pelk: the web process of %s %s; loading it again in %lld s\n", name.c_str(), how, wait_s);
  }
  // A spare that is still starting would be a second process starting beside the reload.
  if (!spare_.ready) drop_spare_view();
  load_later(page, d.wait);
}

void AppCore::load_later(const std::string& page, std::chrono::milliseconds wait) {
  reload_ = App::Reload{page, wait};
  if (!hold_reloads_) reload_timer_ = g_timeout_add(static_cast<guint>(wait.count()), &AppCore::reload_now, this);
}

gboolean AppCore::reload_now(gpointer self) {
  auto* core = static_cast<AppCore*>(self);
  core->reload_timer_ = 0;
  core->run_reload();
  return G_SOURCE_REMOVE;
}

void AppCore::run_reload() {
  std::optional<App::Reload> reload = std::exchange(reload_, std::nullopt);
  cancel_reload();
  if (reload && !closed_) load(reload->page);
}

void AppCore::cancel_reload() {
  if (reload_timer_) g_source_remove(reload_timer_);
  reload_timer_ = 0;
  reload_.reset();
}

}  // namespace pelk::webview
