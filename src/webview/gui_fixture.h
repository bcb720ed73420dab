// What the tests in a real window share: a loopback HTTP server, the setup form of the
// window on the embedded test pages, and a fixture that drives the main loop, waits for
// loads and runs scripts in the page.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "support/loopback_socket.h"
#include "webview/app.h"

namespace pelk::webview::test_pages {
const AssetTable& embedded_assets();
const unsigned char* window_icon();
}  // namespace pelk::webview::test_pages

namespace pelk::webview::gui_testing {

// A tiny HTTP server on an ephemeral loopback port: the pages of an origin that no
// permission names. A page is HTML unless it gives its own type and extra headers.
class LoopbackServer {
 public:
  struct Page {
    Page(const char* body) : body(body) {}
    Page(std::string body, std::string type, std::string headers = "")
        : body(std::move(body)), type(std::move(type)), headers(std::move(headers)) {}
    static Page redirect(const std::string& status, const std::string& location) {
      Page page("moved", "text/plain", "Location: " + location + "\r\n");
      page.status = status;
      return page;
    }
    std::string body;
    std::string type = "text/html";
    std::string headers;  // each line ending in \r\n
    std::string status = "200 OK";
  };
  using Pages = std::map<std::string, Page>;

  explicit LoopbackServer(Pages pages) : pages_(std::move(pages)), fd_(testing::listen_on_loopback(&port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // A killed web process leaves connections with nothing, or half a line, on them.
      const size_t end = request.size() > 4 ? request.find(' ', 4) : std::string::npos;
      if (end == std::string::npos) {
        ::close(c);
        continue;
      }
      std::string path = request.substr(4, end - 4);
      auto it = pages_.find(path);
      Page page = it == pages_.end() ? Page("not found") : it->second;
      std::string head = "HTTP/1.1 " + std::string(it == pages_.end() ? "404 Not Found" : page.status) +
                         "\r\nContent-Type: " + page.type + "\r\n" + page.headers +
                         "Content-Length: " + std::to_string(page.body.size()) + "\r\nConnection: close\r\n\r\n";
      const std::string& body = page.body;
      std::string out = head + body;
      ssize_t ignored = ::write(c, out.data(), out.size());
      (void)ignored;
      ::close(c);
    }
  }
  Pages pages_;
  uint16_t port_ = 0;  // before fd_, which sets it
  int fd_ = -1;
  std::thread thread_;
};

// The window in its setup form (560 x 640, centred, undecorated, not resizable, dark) on
// the embedded test pages, whose own page may listen, close, minimise and drag.
inline Context setup_form_context() {
  Context ctx;
  ctx.product_name = "Test";
  ctx.window.title = "Test";
  ctx.window.width = 560;
  ctx.window.height = 640;
  ctx.window.min_width = 480;
  ctx.window.min_height = 560;
  ctx.window.center = true;
  ctx.window.resizable = false;
  ctx.window.decorations = false;
  ctx.window.dark = true;
  ctx.package.version = "1.0.8";
  ctx.permissions.local_grants = {"event:listen", "window:close", "window:minimize", "window:start-dragging"};
  ctx.assets = test_pages::embedded_assets();
  ctx.icon_rgba = test_pages::window_icon();
  return ctx;
}

// The window changes of the hand-over in their order, then the navigation; true when every
// step was accepted.
inline bool hand_over(WindowControl& window, const std::string& url) {
  return window.set_decorations(true).ok() && window.set_resizable(true).ok() && window.set_min_size(860, 600).ok() &&
         window.set_size(1440, 940).ok() && window.center().ok() && window.navigate(url).ok();
}

// Answers a page's "go" call the hand-over's way: the page's own call navigates the window.
inline void navigate_for(const Invoke& call) {
  auto url = call.string_arg("url");
  if (!url.ok()) return call.reject(url.error().text);
  auto asked = call.app().window("main")->navigate(*url);
  asked.ok() ? call.resolve(nullptr) : call.reject(asked.error().text);
}

inline GdkRectangle monitor_workarea() {
  GdkDisplay* display = gdk_display_get_default();
  GdkRectangle area;
  gdk_monitor_get_workarea(gdk_display_get_primary_monitor(display) ?: gdk_display_get_monitor(display, 0), &area);
  return area;
}

class GuiFixture : public ::testing::Test {
 protected:
  // The application outlives the test (it is never torn down); its view must not call
  // into a fixture that is gone, and its window and web processes end with the test.
  ~GuiFixture() override {
    if (app_ && app_->web_view()) g_signal_handlers_disconnect_by_data(app_->web_view(), this);
    if (app_ && !app_->window_closed()) gtk_widget_destroy(app_->gtk_window());
  }

  // Builds and starts the application, then waits for its start page; or, given a site,
  // asks for that before the loop has run once (nothing the window started is ready yet)
  // and waits for it instead.
  void start_app(Builder& builder, Context ctx, const std::string& first_site = "") {
    auto built = builder.build(std::move(ctx));
    ASSERT_TRUE(built.ok()) << built.error().text;
    app_ = std::move(built.value());
    app_->start();
    first_view_ = app_->web_view();
    follow_view();
    if (!first_site.empty()) {
      ASSERT_TRUE(app_->handle().window("main")->navigate(first_site).ok());
      ASSERT_TRUE(wait_for_load(first_site));
      return;
    }
    ASSERT_TRUE(wait_for_load("pelk-app://localhost/index.html"));
  }

  // Watches the loads of the window's view, which the first load of a site may replace.
  // Called before every pass of the loop: a replacement happens inside a call such as
  // navigate(), before its view has loaded anything.
  void follow_view() {
    WebKitWebView* view = app_->web_view();
    if (!view || view == watched_) return;
    watched_ = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                       auto* f = static_cast<GuiFixture*>(self);
                       if (e == WEBKIT_LOAD_FINISHED) f->finished_.push_back(webkit_web_view_get_uri(v));
                       if (e == WEBKIT_LOAD_COMMITTED) f->committed_.push_back(webkit_web_view_get_uri(v));
                     }),
                     this);
  }

  // Runs the main loop until `done`; the limit only keeps a broken bridge from hanging.
  template <class Pred>
  bool wait_until(Pred done) {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    guint tick = g_timeout_add(10, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      follow_view();
      app_->iterate(true);
    }
    g_source_remove(tick);
    return done();
  }

  bool wait_for_load(const std::string& uri) {
    return wait_until([&] {
      for (const auto& f : finished_)
        if (f == uri) return true;
      return false;
    });
  }

  // Runs an async function body in the page's own world and answers its JSON result.
  json::Json eval(const std::string& body) {
    struct Out {
      bool done = false;
      std::string text;
    } out;
    std::string wrapped = "const __r = await (async () => {" + body + "})(); return JSON.stringify(__r === undefined ? null : __r);";
    webkit_web_view_call_async_javascript_function(
        app_->web_view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
          if (v && jsc_value_is_string(v)) {
            char* s = jsc_value_to_string(v);
            o->text = s;
            g_free(s);
          } else {
            o->text = std::string("{\"scriptError\":") + json::Json(error ? error->message : "no value").dump() + "}";
          }
          if (error) g_error_free(error);
          if (v) g_object_unref(v);
          o->done = true;
        },
        &out);
    EXPECT_TRUE(wait_until([&] { return out.done; }));
    return json::Json::parse(out.text, nullptr, false);
  }

  std::unique_ptr<App> app_;
  WebKitWebView* first_view_ = nullptr;  // the window's view as it started
  WebKitWebView* watched_ = nullptr;
  std::vector<std::string> finished_;
  std::vector<std::string> committed_;
};

}  // namespace pelk::webview::gui_testing
