// The web-view layer in a real window (run under Xvfb): assets, the command bridge, events,
// the permission check by origin, iframes, navigation to the application's scheme, and the
// window's hand-over changes.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "webview/gui_fixture.h"

namespace pelk::webview {
namespace {

using namespace gui_testing;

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

class WebviewGui : public GuiFixture {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LoopbackServer>(std::map<std::string, std::string>{
        {"/", kRemotePage}, {"/second", kRemotePage}, {"/frame", kFramePage}});

    Context ctx = setup_form_context();
    PermissionSet set;
    set.name = "remote-updater";
    set.windows = {"main"};
    set.local = true;
    set.remote = {Origin{"http", "127.0.0.1", 1}};
    set.grants = {"updater:check", "updater:download-and-install", "process:restart"};
    ctx.permissions.enabled = {set};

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
    ASSERT_NO_FATAL_FAILURE(start_app(builder, std::move(ctx)));
  }

  virtual UpdaterFactory updater_factory() { return nullptr; }

  std::unique_ptr<LoopbackServer> server_;
  std::atomic<int> calls_{0};
  int setup_runs_ = 0;
  bool window_at_setup_ = false;
  int calls_at_setup_ = -1;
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
  GdkRectangle area = monitor_workarea();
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
  ASSERT_TRUE(hand_over(*w, server_->origin() + "/"));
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
  GdkRectangle area = monitor_workarea();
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
