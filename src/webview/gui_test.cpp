// The web-view layer in a real window (run under Xvfb): assets, the command bridge, events,
// the permission check by origin, iframes, navigation to the application's scheme, and the
// window's hand-over changes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "webview/app.h"

namespace pelk::webview::test_pages {
const AssetTable& embedded_assets();
const unsigned char* window_icon();
}  // namespace pelk::webview::test_pages

namespace pelk::webview {
namespace {

using namespace std::chrono_literals;

// A tiny HTTP server on an ephemeral loopback port: the pages of an origin that no
// permission names.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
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
      std::string path = request.substr(4, request.find(' ', 4) - 4);
      auto it = pages_.find(path);
      std::string body = it == pages_.end() ? "not found" : it->second;
      std::string head = std::string(it == pages_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                         "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n";
      std::string out = head + body;
      ssize_t ignored = ::write(c, out.data(), out.size());
      (void)ignored;
      ::close(c);
    }
  }
  std::map<std::string, std::string> pages_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

const char* kRemotePage = "<!doctype html><title>remote</title><p>remote page</p>";
// Reports what an iframe of another origin can reach, then tries the bridge's DOM event.
const char* kFramePage = R"(<!doctype html><title>frame</title><script>
  const report = {};
  report.pelk = typeof window.pelk;
  report.handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelk);
  try { report.parentPelk = typeof window.parent.pelk; } catch (e) { report.parentPelk = 'blocked'; }
  try { window.parent.document.dispatchEvent(new CustomEvent('pelk:call', { detail: '{"id":1,"cmd":"echo","args":{}}' })); report.parentDocument = 'reached'; }
  catch (e) { report.parentDocument = 'blocked'; }
  document.dispatchEvent(new CustomEvent('pelk:call', { detail: '{"id":1,"cmd":"echo","args":{}}' }));
  window.parent.postMessage(report, '*');
</script>)";

class WebviewGui : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LoopbackServer>(std::map<std::string, std::string>{
        {"/", kRemotePage}, {"/second", kRemotePage}, {"/frame", kFramePage}});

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
    PermissionSet set;
    set.name = "remote-updater";
    set.windows = {"main"};
    set.local = true;
    set.remote = {Origin{"http", "127.0.0.1", 1}};
    set.grants = {"updater:check", "updater:download-and-install", "process:restart"};
    ctx.permissions.enabled = {set};
    ctx.permissions.local_grants = {"event:listen", "window:close", "window:minimize", "window:start-dragging"};
    ctx.assets = test_pages::embedded_assets();
    ctx.icon_rgba = test_pages::window_icon();

    Builder builder;
    builder.plugin(opener_plugin()).plugin(process_plugin()).plugin(updater_plugin(updater_factory()));
    builder.setup([this](AppHandle& app) {
      ++setup_runs_;
      window_at_setup_ = app.window("main") != nullptr;
      calls_at_setup_ = calls_.load();
    });
    builder.invoke_handler([this](const Invoke& call) {
      ++calls_;
      if (call.command() == "echo") {
        call.resolve(json::OJson::parse(call.args().dump()));
        return true;
      }
      if (call.command() == "fail") {
        call.reject("no luck");
        return true;
      }
      if (call.command() == "hold") {
        std::lock_guard<std::mutex> lock(held_mu_);
        held_.push_back(call);
        return true;
      }
      if (call.command() == "emit_burst") {
        // Events from a worker thread, then the answer.
        call.app().spawn_async([call] {
          for (int i = 0; i < 100; ++i) call.app().emit("test://tick", json::OJson{{"n", i}});
          call.resolve(nullptr);
        });
        return true;
      }
      return false;
    });
    auto built = builder.build(std::move(ctx));
    ASSERT_TRUE(built.ok()) << built.error().text;
    app_ = std::move(built.value());
    app_->start();
    g_signal_connect(app_->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                       if (e == WEBKIT_LOAD_FINISHED) static_cast<WebviewGui*>(self)->finished_.push_back(webkit_web_view_get_uri(v));
                       if (e == WEBKIT_LOAD_COMMITTED) static_cast<WebviewGui*>(self)->committed_.push_back(webkit_web_view_get_uri(v));
                     }),
                     this);
    ASSERT_TRUE(wait_for_load("pelk-app://localhost/index.html"));
  }

  virtual UpdaterFactory updater_factory() { return nullptr; }

  // Runs the main loop until `done`; the limit only keeps a broken bridge from hanging.
  template <class Pred>
  bool wait_until(Pred done) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    guint tick = g_timeout_add(10, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) app_->iterate(true);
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

  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<App> app_;
  std::atomic<int> calls_{0};
  int setup_runs_ = 0;
  bool window_at_setup_ = false;
  int calls_at_setup_ = -1;
  std::vector<std::string> finished_;
  std::vector<std::string> committed_;
  std::mutex held_mu_;
  std::vector<Invoke> held_;
};

TEST_F(WebviewGui, StartPageComesFromTheEmbeddedAssetsInTheConfiguredWindow) {
  EXPECT_EQ(setup_runs_, 1);
  EXPECT_TRUE(window_at_setup_);
  EXPECT_EQ(calls_at_setup_, 0);
  EXPECT_EQ(eval("return document.getElementById('text').textContent;"), "test page");
  EXPECT_EQ(eval("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
  auto fetched = eval(R"(
    const page = await fetch('/index.html');
    const missing = await fetch('/missing.txt');
    return [page.status, page.headers.get('content-type'), (await page.text()).includes('test page'), missing.status];)");
  EXPECT_EQ(fetched, json::Json::parse(R"([200, "text/html", true, 404])"));

  int width = 0, height = 0, x = -1, y = -1;
  ASSERT_TRUE(wait_until([&] {
    gtk_window_get_size(GTK_WINDOW(app_->gtk_window()), &width, &height);
    return width == 560 && height == 640;
  })) << width << "x" << height;
  gtk_window_get_position(GTK_WINDOW(app_->gtk_window()), &x, &y);
  GdkRectangle area;
  gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()) ?: gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  EXPECT_EQ(x, area.x + (area.width - 560) / 2);
  EXPECT_EQ(y, area.y + (area.height - 640) / 2);
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(app_->gtk_window())));
  EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(app_->gtk_window())));
}

TEST_F(WebviewGui, CommandsResolveWithJsonAndRejectWithText) {
  auto answers = eval(R"(
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    return [
      await settle(pelk.invoke('echo', { a: 1, b: [true, null, 'x'] })),
      await settle(pelk.invoke('echo')),
      await settle(pelk.invoke('fail', {})),
      await settle(pelk.invoke('nope', {})),
      await settle(pelk.invoke('echo', 5)),
      await settle(pelk.updater.check()),
      await settle(pelk.invoke('plugin:opener|open-url', { url: 'https://example.com/' })),
      await settle(pelk.invoke('plugin:window|maximize')),
    ];)");
  EXPECT_EQ(answers[0], json::Json::parse(R"({"ok": {"a": 1, "b": [true, null, "x"]}})"));
  EXPECT_EQ(answers[1], json::Json::parse(R"({"ok": {}})"));
  EXPECT_EQ(answers[2], json::Json::parse(R"({"err": "no luck"})"));
  EXPECT_EQ(answers[3], json::Json::parse(R"({"err": "command `nope` does not exist"})"));
  EXPECT_EQ(answers[4], json::Json::parse(R"({"err": "the arguments of a call must be a JSON object"})"));
  EXPECT_EQ(answers[5], json::Json::parse(R"({"err": "the updater is unavailable"})"));
  EXPECT_EQ(answers[6], json::Json::parse(R"({"err": "`plugin:opener|open-url` is not allowed for the application's own page"})"));
  EXPECT_EQ(answers[7], json::Json::parse(R"({"err": "`plugin:window|maximize` is not allowed for the application's own page"})"));
}

TEST_F(WebviewGui, AnswersFromOtherThreadsReachOnlyThePageThatAsked) {
  eval("window.first = null; pelk.invoke('hold').then((v) => { window.first = v; }); return null;");
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(held_mu_);
    return held_.size() == 1;
  }));
  // The page goes; a new one asks the same way (its call has the same number).
  std::string again = "pelk-app://localhost/index.html";
  finished_.clear();
  ASSERT_TRUE(app_->handle().window("main")->navigate(again).ok());
  ASSERT_TRUE(wait_for_load(again));
  eval("window.second = null; pelk.invoke('hold').then((v) => { window.second = v; }); return null;");
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(held_mu_);
    return held_.size() == 2;
  }));
  std::thread answer([this] {
    std::lock_guard<std::mutex> lock(held_mu_);
    held_[0].resolve("for the page that left");
    held_[0].resolve("a second answer");
    held_[1].resolve("for the page that asked");
    held_[1].reject("a late rejection");
  });
  answer.join();
  ASSERT_TRUE(wait_until([&] { return eval("return window.second;") != nullptr; }));
  EXPECT_EQ(eval("return [window.first, window.second];"),
            json::Json::parse(R"([null, "for the page that asked"])"));
}

class WebviewGuiWithUpdater : public WebviewGui {
 protected:
  struct FakeUpdater final : UpdaterPlugin {
    Result<json::OJson> page_check() override {
      return json::OJson{{"version", "1.0.9"}, {"currentVersion", "1.0.8"}, {"date", nullptr}, {"body", nullptr}};
    }
    Status page_download_and_install() override { throw std::runtime_error("disk on fire"); }
  };
  UpdaterFactory updater_factory() override {
    return [](const UpdaterSettings&, AppHandle&) -> Result<std::unique_ptr<UpdaterPlugin>> {
      return std::unique_ptr<UpdaterPlugin>(new FakeUpdater);
    };
  }
};

TEST_F(WebviewGuiWithUpdater, UpdaterCallsRunOnTheBlockingPool) {
  auto answers = eval(R"(
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    return [await settle(pelk.updater.check()), await settle(pelk.updater.downloadAndInstall())];)");
  EXPECT_EQ(answers[0], json::Json::parse(R"({"ok": {"version": "1.0.9", "currentVersion": "1.0.8", "date": null, "body": null}})"));
  EXPECT_EQ(answers[1], json::Json::parse(R"({"err": "task panicked: disk on fire"})"));
}

TEST_F(WebviewGui, EventsFromAWorkerArriveInOrderUntilUnlistened) {
  auto ready = eval(R"(
    window.ticks = [];
    window.stop = await pelk.event.listen('test://tick', (e) => window.ticks.push([e.event, e.payload.n]));
    window.other = [];
    await pelk.event.listen('test://other', (e) => window.other.push(e));
    return typeof window.stop;)");
  EXPECT_EQ(ready, "function");
  EXPECT_EQ(eval("return await pelk.invoke('emit_burst');"), nullptr);
  ASSERT_TRUE(wait_until([&] { return eval("return window.ticks.length;") == 100; }));
  auto ticks = eval("return window.ticks;");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ticks[i], json::Json::parse("[\"test://tick\", " + std::to_string(i) + "]"));
  EXPECT_EQ(eval("return window.other.length;"), 0);

  // Unlistened: a later burst reaches nothing, while a still-listening page event does.
  eval("window.stop(); return null;");
  app_->handle().emit("test://other", json::OJson{{"after", true}});
  EXPECT_EQ(eval("return await pelk.invoke('emit_burst');"), nullptr);
  ASSERT_TRUE(wait_until([&] { return eval("return window.other.length;") == 1; }));
  EXPECT_EQ(eval("return window.ticks.length;"), 100);
}

TEST_F(WebviewGui, APageOfAnUnlistedOriginCanCallNothing) {
  ASSERT_TRUE(app_->handle().window("main")->navigate(server_->origin() + "/").ok());
  ASSERT_TRUE(wait_for_load(server_->origin() + "/"));
  int before = calls_.load();
  auto answers = eval(R"(
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    return [
      typeof window.pelk,
      await settle(pelk.invoke('echo', {})),
      await settle(pelk.event.listen('test://tick', () => {})),
      await settle(pelk.window.close()),
      await settle(pelk.updater.check()),
    ];)");
  std::string page = "pages of " + server_->origin();
  EXPECT_EQ(answers[0], "object");
  EXPECT_EQ(answers[1]["err"], "`echo` is not allowed for " + page);
  EXPECT_EQ(answers[2]["err"], "`plugin:event|listen` is not allowed for " + page);
  EXPECT_EQ(answers[3]["err"], "`plugin:window|close` is not allowed for " + page);
  EXPECT_EQ(answers[4]["err"], "`plugin:updater|check` is not allowed for " + page);
  EXPECT_EQ(calls_.load(), before) << "the command handler was reached";
  EXPECT_FALSE(app_->window_closed());
}

TEST_F(WebviewGui, AnIframeOfAnotherOriginCannotReachTheBridge) {
  std::string host = "pelk-app://localhost/frame-host.html#" + server_->origin() + "/frame";
  ASSERT_TRUE(app_->handle().window("main")->navigate(host).ok());
  ASSERT_TRUE(wait_for_load(host));
  ASSERT_TRUE(wait_until([&] { return eval("return window.frameReport !== null;") == true; }));
  uint64_t messages = app_->bridge_messages();
  auto report = eval("return window.frameReport;");
  EXPECT_EQ(report["pelk"], "undefined");
  EXPECT_EQ(report["handler"], "undefined");
  EXPECT_EQ(report["parentPelk"], "blocked");
  EXPECT_EQ(report["parentDocument"], "blocked");
  // The top page itself still reaches it, and nothing from the frame got through before.
  EXPECT_EQ(eval("return await pelk.invoke('echo', { top: true });"), json::Json::parse(R"({"top": true})"));
  EXPECT_EQ(app_->bridge_messages(), messages + 1);
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(WebviewGui, PagesCannotNavigateToTheApplicationsScheme) {
  ASSERT_TRUE(app_->handle().window("main")->navigate(server_->origin() + "/").ok());
  ASSERT_TRUE(wait_for_load(server_->origin() + "/"));
  // The refused navigation is followed by an allowed one; only the latter may commit.
  committed_.clear();
  eval(R"(
    const a = document.createElement('a');
    a.href = 'pelk-app://localhost/index.html';
    document.body.appendChild(a);
    a.click();
    setTimeout(() => { location.href = '/second'; }, 0);
    return null;)");
  ASSERT_TRUE(wait_for_load(server_->origin() + "/second"));
  EXPECT_EQ(committed_, std::vector<std::string>{server_->origin() + "/second"});
  EXPECT_EQ(eval("return location.href;"), server_->origin() + "/second");
}

TEST_F(WebviewGui, HandOverChangesTheWindowAndNavigates) {
  WindowControl* w = app_->handle().window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(app_->handle().window("other"), nullptr);
  ASSERT_TRUE(w->set_decorations(true).ok());
  ASSERT_TRUE(w->set_resizable(true).ok());
  ASSERT_TRUE(w->set_min_size(860, 600).ok());
  ASSERT_TRUE(w->set_size(1440, 940).ok());
  ASSERT_TRUE(w->center().ok());
  ASSERT_TRUE(w->navigate(server_->origin() + "/").ok());
  ASSERT_TRUE(wait_for_load(server_->origin() + "/"));
  GtkWindow* win = GTK_WINDOW(app_->gtk_window());
  int width = 0, height = 0;
  ASSERT_TRUE(wait_until([&] {
    gtk_window_get_size(win, &width, &height);
    return gtk_widget_get_visible(GTK_WIDGET(win)) && width == 1440 && height == 940;
  })) << width << "x" << height;
  EXPECT_TRUE(gtk_window_get_decorated(win));
  EXPECT_TRUE(gtk_window_get_resizable(win));
  int x = -1, y = -1;
  gtk_window_get_position(win, &x, &y);
  GdkRectangle area;
  gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()) ?: gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  EXPECT_EQ(x, area.x + (area.width - 1440) / 2);
  EXPECT_EQ(y, area.y + (area.height - 940) / 2);
}

TEST_F(WebviewGui, TheSetupPageClosesItsWindow) {
  EXPECT_EQ(eval("return await pelk.window.minimize();"), nullptr);
  eval("pelk.window.close(); return null;");
  ASSERT_TRUE(wait_until([&] { return app_->window_closed(); }));
  EXPECT_EQ(app_->handle().window("main"), nullptr);
}

}  // namespace
}  // namespace pelk::webview
