// The web-view layer in a real window (run under Xvfb): assets, the command bridge, events,
// the permission check by origin, iframes, navigation to the application's scheme, and the
// window's hand-over changes.
#include <signal.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"
#include "support/page_permissions.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "webview/gui_fixture.h"
#include "webview/sandbox.h"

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

// Sends calls straight to the relay, as a hostile page can: one nested 100,000 levels deep
// (200 KB) and one of 64 MB. Answers what came back for each.
const char* kHostileCalls = R"(
  const send = (id, detail) => new Promise((resolve) => {
    const onReply = (e) => {
      const m = JSON.parse(e.detail);
      if (m.id !== id) return;
      document.removeEventListener('pelk:reply', onReply);
      resolve(m.ok ? { ok: m.value } : { err: m.error });
    };
    document.addEventListener('pelk:reply', onReply);
    document.dispatchEvent(new CustomEvent('pelk:call', { detail }));
  });
  const deep = '{"id":"deep","cmd":"echo","args":' + '['.repeat(100000) + ']'.repeat(100000) + '}';
  const big = '{"id":"big","cmd":"echo","args":"' + 'x'.repeat(64 * 1024 * 1024) + '"}';
  return [await send('deep', deep), await send('big', big)];)";

// What a killed web process leaves behind (a connection with nothing on it, or half a
// request line) must not take the test server down with it.
TEST(LoopbackServerFixture, OutlivesPeersThatSendNothingOrHalfALine) {
  LoopbackServer server(LoopbackServer::Pages{{"/", "hello"}});
  const uint16_t port = static_cast<uint16_t>(std::stoi(server.origin().substr(server.origin().rfind(':') + 1)));
  auto exchange = [port](const std::string& text) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return std::string("no connection");
    }
    if (!text.empty()) {
      ssize_t ignored = ::write(fd, text.data(), text.size());
      (void)ignored;
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return answer;
  };
  for (const char* left : {"", "GE", "GET", "GET /"}) {
    SCOPED_TRACE(left);
    EXPECT_EQ(exchange(left), "");
  }
  EXPECT_NE(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("\r\n\r\nhello"), std::string::npos);
}

// The program's own lines among what was written to standard error.
std::vector<std::string> pelk_lines(const std::string& err) {
  std::vector<std::string> ours;
  for (size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
    if (err.compare(at, 6, "pelk: ") == 0) ours.push_back(err.substr(at, end - at));
  return ours;
}

// An origin where nothing listens.
std::string closed_origin() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

class WebviewGui : public GuiFixture {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LoopbackServer>(LoopbackServer::Pages{
        {"/", kRemotePage},
        {"/second", kRemotePage},
        {"/frame", kFramePage},
        {"/attachment", {"pelk attachment", "text/plain", "Content-Disposition: attachment; filename=\"pelk.txt\"\r\n"}},
        {"/unknown-type", {"pelk unknown type", "application/x-pelk-unknown"}},
        {"/to-data", LoopbackServer::Page::redirect("302 Found", "data:text/html,<title>data</title>data page")},
        {"/to-mailto", LoopbackServer::Page::redirect("302 Found", "mailto:someone@example.test")},
        {"/to-own-page", LoopbackServer::Page::redirect("307 Temporary Redirect", "pelk-app://localhost/index.html")},
        {"/to-javascript", LoopbackServer::Page::redirect("302 Found", "javascript:alert(1)")},
        {"/to-file", LoopbackServer::Page::redirect("302 Found", "file:///etc/passwd")},
        // From one load, a navigation every 20 ms that WebKit refuses after letting the page go.
        {"/refused-again-and-again",
         "<!doctype html><title>again</title><script>setInterval(() => { location.href = '/to-data'; }, 20);</script>"}});

    Context ctx = setup_form_context();
    ctx.permissions = testing::app_permissions(Origin{"http", "127.0.0.1", 1});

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
      if (call.command() == "go") {
        navigate_for(call);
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
    ASSERT_NO_FATAL_FAILURE(start_app(builder, std::move(ctx), first_site()));
  }

  virtual UpdaterFactory updater_factory() { return nullptr; }
  virtual std::string first_site() { return ""; }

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

// The namespace of processes that a process lives in, as /proc names it.
std::string pid_namespace(pid_t pid) {
  char buf[128];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<pid_t> web_processes();

// Where WebKit's sandbox can run, the page's web process runs inside it, in namespaces of
// its own; where it cannot, the window goes on without (tests/gui/without_sandbox.sh makes
// that happen).
TEST_F(WebviewGui, WebProcessesRunInWebKitsSandbox) {
  const bool sandboxed = web_sandbox_available().ok();
  const auto processes = web_processes();
  ASSERT_FALSE(processes.empty());
  for (pid_t pid : processes) {
    SCOPED_TRACE(pid);
    if (sandboxed) EXPECT_NE(pid_namespace(pid), pid_namespace(::getpid()));
    else EXPECT_EQ(pid_namespace(pid), pid_namespace(::getpid()));
  }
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
      await settle(pelk.invoke('opener.openUrl', { url: 'https://example.com/' })),
      await settle(pelk.invoke('window.maximize')),
      await settle(pelk.invoke('echo', null)),
      await settle(pelk.invoke('nope\0tail', {})),
    ];)");
  EXPECT_EQ(answers[0], json::Json::parse(R"({"ok": {"a": 1, "b": [true, null, "x"]}})"));
  EXPECT_EQ(answers[1], json::Json::parse(R"({"ok": {}})"));
  EXPECT_EQ(answers[2], json::Json::parse(R"({"err": "no luck"})"));
  EXPECT_EQ(answers[3], json::Json::parse(R"({"err": "command `nope` does not exist"})"));
  // Arguments of any JSON type reach the command, which takes what it needs.
  EXPECT_EQ(answers[4], json::Json::parse(R"({"ok": 5})"));
  EXPECT_EQ(answers[5], json::Json::parse(R"({"err": "the updater is unavailable"})"));
  EXPECT_EQ(answers[6], json::Json::parse(R"({"err": "`opener.openUrl` is not allowed for the application's own page"})"));
  EXPECT_EQ(answers[7], json::Json::parse(R"({"err": "command `window.maximize` does not exist"})"));
  EXPECT_EQ(answers[8], json::Json::parse(R"({"ok": null})"));
  EXPECT_EQ(answers[9], json::Json::parse(R"({"err": "command `nope\u0000tail` does not exist"})"));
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
  EXPECT_EQ(answers[2]["err"], "`event.listen` is not allowed for " + page);
  EXPECT_EQ(answers[3]["err"], "`window.close` is not allowed for " + page);
  EXPECT_EQ(answers[4]["err"], "`updater.check` is not allowed for " + page);
  EXPECT_EQ(calls_.load(), before) << "the command handler was reached";
  EXPECT_FALSE(app_->window_closed());
}

TEST_F(WebviewGui, HostileCallsFromARefusedOriginAreRefusedUnread) {
  ASSERT_TRUE(app_->handle().window("main")->navigate(server_->origin() + "/").ok());
  ASSERT_TRUE(wait_for_load(server_->origin() + "/"));
  std::string refusal = "`echo` is not allowed for pages of " + server_->origin();
  EXPECT_EQ(eval(kHostileCalls), json::Json::array({{{"err", refusal}}, {{"err", refusal}}}));
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(WebviewGui, HostileCallsFromAnAllowedPageAreRejectedByTheirCaps) {
  EXPECT_EQ(eval(kHostileCalls), json::Json::array({{{"err", "the call is nested too deeply: more than 1000 levels"}},
                                                    {{"err", "the call is too large: its message exceeds 8388608 bytes"}}}));
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(eval("return await pelk.invoke('echo', { after: true });"), json::Json::parse(R"({"after": true})"));
}

// The page's web process, found among our own descendants.
std::vector<pid_t> web_processes() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  std::error_code ec;  // processes come and go while /proc is read: nothing here may throw
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::string dir = entry.path().filename();
    if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(dir);
    const auto fields = testing::proc_stat_fields(pid);
    if (fields.size() < 2) continue;
    parent[pid] = std::atoi(fields[1].c_str());
    std::string comm = testing::read_proc_file(entry.path() / "comm");
    name[pid] = comm.substr(0, comm.find('\n'));
  }
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parent) {
    if (name[pid].rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t p = ppid; p > 1 && parent.count(p); p = parent[p])
      if (p == getpid()) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

TEST_F(WebviewGui, AKilledWebProcessBringsThePageBack) {
  // WebKit aborts when a web process dies while it is being launched: let the spare finish.
  ASSERT_TRUE(wait_until([&] { return app_->spare_view_ready(); }));
  for (std::string page : {std::string("pelk-app://localhost/index.html"), server_->origin() + "/"}) {
    SCOPED_TRACE(page);
    finished_.clear();
    ASSERT_TRUE(app_->handle().window("main")->navigate(page).ok());
    ASSERT_TRUE(wait_for_load(page));
    eval("window.before = true; return null;");
    auto victims = web_processes();
    ASSERT_FALSE(victims.empty());
    finished_.clear();
    for (pid_t pid : victims) ::kill(pid, SIGKILL);
    ASSERT_TRUE(wait_for_load(page));
    EXPECT_EQ(eval("return [location.href, typeof window.before];"), json::Json::array({page, "undefined"}));
  }
}

// A site whose web process keeps dying: the first death reloads it at once, the second after
// a wait, and the third within a minute gives the window back to the start page. A death of
// the start page's own process is the start page's, not the site's. Each death says so on
// standard error. Kills wait for each load to start: WebKit aborts the program when a process
// dies while it is still being started. (The test releases the waits itself.)
TEST_F(WebviewGui, ASiteWhoseProcessKeepsDyingIsReloadedLessOftenThenGivenUp) {
  ASSERT_TRUE(wait_until([&] { return app_->spare_view_ready(); }));
  const std::string site = server_->origin() + "/";
  const std::string start = "pelk-app://localhost/index.html";
  ASSERT_TRUE(app_->handle().window("main")->navigate(site).ok());
  ASSERT_TRUE(wait_for_load(site));
  app_->hold_reloads();
  struct Killer {
    std::string uri;  // kill the view's processes as a load of this starts
    bool done = false;
  } killer{start};
  const gulong as_it_starts = g_signal_connect(
      app_->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent e, gpointer data) {
        auto* k = static_cast<Killer*>(data);
        if (e != WEBKIT_LOAD_STARTED || k->done || g_strcmp0(webkit_web_view_get_uri(view), k->uri.c_str()) != 0)
          return;
        k->done = true;
        for (pid_t pid : web_processes()) ::kill(pid, SIGKILL);
      }),
      &killer);
  std::vector<std::pair<std::string, long long>> waits;
  auto decided = [&] {
    if (!wait_until([&] { return app_->held_reload().has_value(); })) return false;
    waits.emplace_back(app_->held_reload()->page, app_->held_reload()->wait.count());
    finished_.clear();
    app_->release_held_reload();
    return true;
  };
  ::testing::internal::CaptureStderr();
  const bool ended = [&] {
    for (const std::string& next : {site, site}) {
      for (pid_t pid : web_processes()) ::kill(pid, SIGKILL);
      if (!decided() || !wait_for_load(next)) return false;
    }
    for (pid_t pid : web_processes()) ::kill(pid, SIGKILL);
    // The start page's load is killed as it starts, then shown again.
    return decided() && decided() && wait_for_load(start);
  }();
  const std::string err = ::testing::internal::GetCapturedStderr();
  g_signal_handler_disconnect(app_->web_view(), as_it_starts);
  ASSERT_TRUE(ended) << err;
  EXPECT_TRUE(killer.done);
  EXPECT_EQ(waits, (std::vector<std::pair<std::string, long long>>{{site, 0}, {site, 1000}, {start, 2000}, {start, 4000}}));
  const std::string origin = server_->origin();
  EXPECT_EQ(pelk_lines(err), (std::vector<std::string>{
                      "pelk: the web process of " + origin + " crashed; loading it again",
                      "pelk: the web process of " + origin + " crashed; loading it again in 1 s",
                      "pelk: the web process of " + origin +
                          " crashed, its death 3 within a minute; not loading it again, showing the setup page in 2 s",
                      "pelk: the web process of the setup page crashed; loading it again in 4 s"}));
  // The start page shown again has its rights.
  EXPECT_EQ(eval("return await pelk.invoke('echo', { back: true });"), json::Json::parse(R"({"back": true})"));
}

unsigned long long clock_ticks_now() {
  timespec up;
  clock_gettime(CLOCK_BOOTTIME, &up);
  return static_cast<unsigned long long>(up.tv_sec) * sysconf(_SC_CLK_TCK) +
         static_cast<unsigned long long>(up.tv_nsec) * sysconf(_SC_CLK_TCK) / 1000000000ULL;
}

// When a process started, in clock ticks after boot (0 once it has gone).
unsigned long long started_at(pid_t pid) {
  const auto fields = testing::proc_stat_fields(pid);
  return fields.size() > 19 ? std::strtoull(fields[19].c_str(), nullptr, 10) : 0;  // field 22
}

// The number WebKit gave a web process as it asked for it (its first argument): the order in
// which the window asked for its processes, whichever started first.
unsigned long long asked_as(pid_t pid) {
  const std::string args = testing::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  const std::size_t first = args.find('\0');
  return first == std::string::npos ? 0 : std::strtoull(args.c_str() + first + 1, nullptr, 10);
}

class WebviewGuiSpare : public WebviewGui {
 protected:
  void SetUp() override {
    // A tick back: a process started in this tick counts as this test's.
    since_ = clock_ticks_now() - 1;
    WebviewGui::SetUp();
  }

  // This test's web processes in the order the window asked for them: the setup page's,
  // then the spare's (the two start side by side, either may be up first).
  std::vector<pid_t> own_web_processes() {
    std::vector<std::pair<unsigned long long, pid_t>> found;
    for (pid_t pid : web_processes())
      if (started_at(pid) >= since_) found.push_back({asked_as(pid), pid});
    std::sort(found.begin(), found.end());
    std::vector<pid_t> out;
    for (const auto& [asked, pid] : found) out.push_back(pid);
    return out;
  }

  unsigned long long since_ = 0;
};

// The hand-over: the setup page's call navigates the window to a site. The site gets the
// spare view and its own web process; the setup page's view and process end.
TEST_F(WebviewGuiSpare, TheFirstSiteTakesTheSpareViewAndTheSetupPagesProcessEnds) {
  ASSERT_TRUE(wait_until([&] { return app_->spare_view_ready(); }));
  auto processes = own_web_processes();
  ASSERT_EQ(processes.size(), 2u);
  WebKitWebView* setup_view = app_->web_view();
  const std::string site = server_->origin() + "/";
  eval("setTimeout(() => pelk.invoke('go', { url: " + json::Json(site).dump() + " })); return null;");
  ASSERT_TRUE(wait_for_load(site));
  EXPECT_NE(app_->web_view(), setup_view);
  EXPECT_FALSE(app_->spare_view_ready());
  EXPECT_TRUE(wait_until([&] { return own_web_processes() == std::vector<pid_t>{processes[1]}; }));
  // The new view's page is judged on its own origin, and the window's own page shown in it
  // again has its rights.
  EXPECT_EQ(eval("return await pelk.invoke('echo', {}).catch((e) => e);"),
            "`echo` is not allowed for pages of " + server_->origin());
  finished_.clear();
  ASSERT_TRUE(app_->handle().window("main")->navigate("pelk-app://localhost/index.html").ok());
  ASSERT_TRUE(wait_for_load("pelk-app://localhost/index.html"));
  EXPECT_EQ(eval("return await pelk.invoke('echo', { again: true });"), json::Json::parse(R"({"again": true})"));
  EXPECT_EQ(own_web_processes(), std::vector<pid_t>{processes[1]});
}

// The spare's own blank page is no step of the window's history: going back from the first
// site leaves the site where it is.
TEST_F(WebviewGuiSpare, GoingBackFromTheFirstSiteLeavesItInPlace) {
  ASSERT_TRUE(wait_until([&] { return app_->spare_view_ready(); }));
  const std::string site = server_->origin() + "/";
  ASSERT_TRUE(app_->handle().window("main")->navigate(site).ok());
  ASSERT_TRUE(wait_for_load(site));
  eval("window.mark = 'kept'; return null;");
  const uint64_t refused = app_->refused_loads();
  eval("history.back(); return null;");
  EXPECT_TRUE(wait_until([&] { return app_->refused_loads() > refused; }));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  wait_until([&] { return std::chrono::steady_clock::now() >= until; });
  EXPECT_EQ(eval("return [location.href, document.title, window.mark];"), json::Json::array({site, "remote", "kept"}));
}

// A site reached by the page's own navigation never takes the spare: the spare and its web
// process end then.
TEST_F(WebviewGuiSpare, ASiteThePageNavigatesToEndsTheSpare) {
  ASSERT_TRUE(wait_until([&] { return app_->spare_view_ready(); }));
  auto processes = own_web_processes();
  ASSERT_EQ(processes.size(), 2u);
  const std::string site = server_->origin() + "/";
  finished_.clear();
  eval("location.href = " + json::Json(site).dump() + "; return null;");
  ASSERT_TRUE(wait_for_load(site));
  EXPECT_FALSE(app_->spare_view_ready());
  EXPECT_TRUE(wait_until([&] { return own_web_processes() == std::vector<pid_t>{processes[0]}; }));
}

// A site asked for before the spare is ready (here, as the window starts) loads in the
// window's view as before; the spare ends.
class WebviewGuiSiteFirst : public WebviewGuiSpare {
 protected:
  std::string first_site() override { return server_->origin() + "/"; }
};

TEST_F(WebviewGuiSiteFirst, ASiteBeforeTheSpareIsReadyKeepsTheViewAndTheSpareEnds) {
  EXPECT_EQ(app_->web_view(), first_view_);
  EXPECT_TRUE(wait_until([&] { return own_web_processes().size() == 1; }));
  EXPECT_FALSE(app_->spare_view_ready());
}

// The first site, loaded in the fresh view that has shown nothing yet (or, with no spare
// ready, in the setup page's view), is refused or fails to load: the window goes back to the
// start page at once, which offers the site again, with one line that names the site's
// origin and the reason.
struct FirstSiteCase {
  const char* name;
  const char* path;  // on the test server; empty: an origin where nothing listens
  const char* line;  // after "pelk: the window's load of ORIGIN "
  bool spare = true;  // the spare is ready for the site
};

void PrintTo(const FirstSiteCase& c, std::ostream* os) { *os << c.name; }

class WebviewGuiFirstSite : public WebviewGuiSpare, public ::testing::WithParamInterface<FirstSiteCase> {};

TEST_P(WebviewGuiFirstSite, LeavesNoBlankWindow) {
  ASSERT_TRUE(wait_until([&] { return app_->spare_view_ready(); }));
  const FirstSiteCase& c = GetParam();
  if (!c.spare) {
    const auto processes = own_web_processes();
    ASSERT_EQ(processes.size(), 2u);
    ::kill(processes[1], SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !app_->spare_view_ready() && own_web_processes().size() == 1; }));
  }
  app_->hold_reloads();
  const std::string origin = *c.path ? server_->origin() : closed_origin();
  const std::string start = "pelk-app://localhost/index.html";
  WebKitWebView* setup_view = app_->web_view();
  finished_.clear();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(app_->handle().window("main")->navigate(origin + c.path).ok());
  const bool back = wait_until([&] {
    for (const auto& f : finished_)
      if (f == start) return true;
    return app_->held_reload().has_value();
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(back) << err;
  EXPECT_FALSE(app_->held_reload()) << "the setup page waits for " << app_->held_reload()->page;
  EXPECT_EQ(app_->web_view() != setup_view, c.spare) << "the site took the spare: " << (app_->web_view() != setup_view);
  const auto lines = pelk_lines(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_EQ(lines[0].rfind("pelk: the window's load of " + origin + " " + c.line, 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 24), "; showing the setup page");
  EXPECT_EQ(eval("return await pelk.invoke('echo', { back: true });"), json::Json::parse(R"({"back": true})"));
}

INSTANTIATE_TEST_SUITE_P(
    RefusedOrFailed, WebviewGuiFirstSite,
    ::testing::Values(
        FirstSiteCase{"Mailto", "/to-mailto", "was refused: the window does not show mailto: addresses"},
        FirstSiteCase{"Javascript", "/to-javascript", "was refused: WebKit refused a javascript: address ("},
        FirstSiteCase{"Data", "/to-data", "was refused: WebKit refused a data: address ("},
        FirstSiteCase{"DataWithoutTheSpare", "/to-data", "was refused: WebKit refused a data: address (", false},
        FirstSiteCase{"NothingListens", "", "failed: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A spare whose web process died is not used.
TEST_F(WebviewGuiSpare, ASpareWhoseProcessDiedIsNotUsed) {
  ASSERT_TRUE(wait_until([&] { return app_->spare_view_ready(); }));
  auto processes = own_web_processes();
  ASSERT_EQ(processes.size(), 2u);
  ::kill(processes[1], SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !app_->spare_view_ready() && own_web_processes().size() == 1; }));
  WebKitWebView* view = app_->web_view();
  const std::string site = server_->origin() + "/";
  ASSERT_TRUE(app_->handle().window("main")->navigate(site).ok());
  ASSERT_TRUE(wait_for_load(site));
  EXPECT_EQ(app_->web_view(), view);
  EXPECT_EQ(own_web_processes(), std::vector<pid_t>{processes[0]});
}

// Nothing a page does writes a file: HOME and the download folder point into a fresh
// directory that must stay empty (WebKit's own caches go elsewhere).
class WebviewGuiNoDownloads : public WebviewGui {
 protected:
  testing::TempDir home_, elsewhere_;
  testing::ScopedEnv env_[5] = {{"HOME", home_.path().string()},
                                {"XDG_DOWNLOAD_DIR", (home_.path() / "Downloads").string()},
                                {"XDG_CONFIG_HOME", (elsewhere_.path() / "config").string()},
                                {"XDG_CACHE_HOME", (elsewhere_.path() / "cache").string()},
                                {"XDG_DATA_HOME", (elsewhere_.path() / "data").string()}};

  void SetUp() override {
    for (const char* dir : {"config", "cache", "data"}) std::filesystem::create_directories(elsewhere_.path() / dir);
    WebviewGui::SetUp();
  }

  std::vector<std::string> files_under_home() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path()))
      out.push_back(entry.path().string());
    return out;
  }
};

TEST_F(WebviewGuiNoDownloads, NoDownloadAndNoSchemeTheWindowCannotShowLeavesThePage) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"attachment", "location.href = '/attachment';"},
      {"unknown type", "location.href = '/unknown-type';"},
      {"attachment in a frame", "const f = document.createElement('iframe'); f.src = '/attachment'; document.body.appendChild(f);"},
      {"download link", "const a = document.createElement('a'); a.href = '/second'; a.download = 'pelk.html'; document.body.appendChild(a); a.click();"},
      {"mailto", "location.href = 'mailto:someone@example.test';"},
      {"tel", "location.href = 'tel:+15550100';"},
  };
  std::string start = server_->origin() + "/";
  ASSERT_TRUE(app_->handle().window("main")->navigate(start).ok());
  ASSERT_TRUE(wait_for_load(start));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t refused = app_->refused_loads();
    eval(std::string(c.script) + " return null;");
    EXPECT_TRUE(wait_until([&] { return app_->refused_loads() > refused; }));
    EXPECT_EQ(eval("return [location.href, document.title];"), json::Json::array({start, "remote"}));
    EXPECT_EQ(files_under_home(), std::vector<std::string>{});
  }
}

// A navigation refused on its way leaves the page that was shown, still running. Where
// WebKit had already let it go (it refuses a redirect to data: itself, after committing the
// redirect's own response), the page is shown again: loaded afresh, but never a blank window.
TEST_F(WebviewGui, ARefusedRedirectLeavesThePageThatWasShown) {
  struct Case {
    const char* path;
    bool shown_again;
  };
  const Case cases[] = {
      {"/to-data", true}, {"/to-mailto", false}, {"/to-own-page", false}, {"/to-javascript", false}};
  const std::string start = server_->origin() + "/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    finished_.clear();
    ASSERT_TRUE(app_->handle().window("main")->navigate(start).ok());
    ASSERT_TRUE(wait_for_load(start));
    eval("window.mark = 'kept'; return null;");
    const uint64_t refused = app_->refused_loads();
    finished_.clear();
    eval(std::string("location.href = '") + c.path + "'; return null;");
    // The load that was refused is over; one that was shown again has loaded.
    ASSERT_TRUE(wait_until([&] { return app_->refused_loads() > refused && !webkit_web_view_is_loading(app_->web_view()); }));
    if (c.shown_again) {
      ASSERT_TRUE(wait_for_load(start));
    }
    EXPECT_EQ(eval("return [location.href, document.title, window.mark === undefined ? null : window.mark];"),
              json::Json::array({start, "remote", c.shown_again ? json::Json() : json::Json("kept")}));
  }
}

// WebKit ends a web process that reports a redirect to a file: address (its UI process
// checks every file: address a web process names against what it was given to read, before
// any policy decision or hook of ours): the page is loaded again, and file: never is.
TEST_F(WebviewGui, ARedirectToAFileIsNeverFollowed) {
  const std::string start = server_->origin() + "/";
  ASSERT_TRUE(app_->handle().window("main")->navigate(start).ok());
  ASSERT_TRUE(wait_for_load(start));
  const uint64_t refused = app_->refused_loads();
  finished_.clear();
  committed_.clear();
  eval("location.href = '/to-file'; return null;");
  ASSERT_TRUE(wait_until([&] { return app_->refused_loads() > refused || !finished_.empty(); }));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  wait_until([&] { return std::chrono::steady_clock::now() >= until; });
  EXPECT_EQ(eval("return [location.href, document.title];"), json::Json::array({start, "remote"}));
  for (const auto& uri : committed_) EXPECT_EQ(uri.rfind("file:", 0), std::string::npos) << uri;
}

// Nor does the window load one when the program is asked to: its own policy refuses file:
// addresses before anything is unloaded, with one line that says so.
TEST_F(WebviewGui, TheWindowLoadsNoFileWhenAsked) {
  const uint64_t refused = app_->refused_loads();
  committed_.clear();
  eval("window.mark = 'kept'; return null;");
  ::testing::internal::CaptureStderr();
  const auto answer = eval("return await pelk.invoke('go', { url: 'file:///etc/passwd' });");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(app_->refused_loads(), refused + 1);
  EXPECT_EQ(pelk_lines(err), std::vector<std::string>{"pelk: the window's load of a file: address was refused: the "
                                                      "window does not show file: addresses"});
  EXPECT_EQ(app_->web_view(), first_view_);
  EXPECT_EQ(committed_, std::vector<std::string>{});
  EXPECT_EQ(eval("return [location.href, window.mark];"),
            json::Json::array({"pelk-app://localhost/index.html", "kept"}));
}

// A page that gets itself refused again and again after WebKit has let it go is shown again
// at once, then after a wait, then given up: the setup page comes at once, with one line
// that says so. (The test releases the waits itself.)
TEST_F(WebviewGui, APageRefusedAgainAndAgainGivesWayToTheStartPage) {
  const std::string page = server_->origin() + "/refused-again-and-again";
  const std::string start = "pelk-app://localhost/index.html";
  app_->hold_reloads();
  std::vector<std::pair<std::string, long long>> waits;
  finished_.clear();
  committed_.clear();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(app_->handle().window("main")->navigate(page).ok());
  const bool gave_up = wait_until([&] {
    if (auto reload = app_->held_reload()) {
      waits.emplace_back(reload->page, reload->wait.count());
      app_->release_held_reload();
    }
    return std::find(finished_.begin(), finished_.end(), start) != finished_.end();
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(gave_up) << "shown " << std::count(committed_.begin(), committed_.end(), page) << " times";
  EXPECT_EQ(std::count(committed_.begin(), committed_.end(), page), 3);
  // Waits only before the site is shown again: none before the setup page.
  EXPECT_EQ(waits, (std::vector<std::pair<std::string, long long>>{{page, 0}, {page, 1000}}));
  EXPECT_EQ(pelk_lines(err),
            std::vector<std::string>{"pelk: loads from " + server_->origin() +
                                     " were refused after WebKit had let the page go, 3 times within a minute (WebKit "
                                     "refused a data: address (Not allowed to use restricted network port)); not "
                                     "showing it again, showing the setup page"});
  EXPECT_EQ(eval("return await pelk.invoke('echo', { back: true });"), json::Json::parse(R"({"back": true})"));
}

// A load that fails shows what went wrong in the window's colours: WebKit's own error page,
// black text on nothing, is a blank window in the dark one.
TEST_F(WebviewGui, AFailedLoadShowsItsErrorReadably) {
  const std::string start = server_->origin() + "/";
  ASSERT_TRUE(app_->handle().window("main")->navigate(start).ok());
  ASSERT_TRUE(wait_for_load(start));
  const std::string dead = closed_origin() + "/";
  finished_.clear();
  eval("location.href = " + json::Json(dead).dump() + "; return null;");
  ASSERT_TRUE(wait_for_load(dead));
  EXPECT_EQ(eval("return [document.body.innerText, getComputedStyle(document.body).color];"),
            json::Json::array({"Could not connect to 127.0.0.1: Connection refused", "rgb(255, 255, 255)"}));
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

// When the hand-over comes. GDK stops reading X events for a frame: from the flush phase of
// the window's frame clock until that clock's paint phase lets them go, which may be one
// frame interval later. A hand-over that shows the window again in that gap once left GDK
// reading nothing more, ever: the window never got the size the X server had given it.
enum class Moment { kQuiet, kWhileTheFrameClockHoldsEvents };

struct HandOverCase {
  const char* name;
  Moment moment;
};

void PrintTo(const HandOverCase& c, std::ostream* out) { *out << c.name; }

class WebviewGuiHandOver : public WebviewGui, public ::testing::WithParamInterface<HandOverCase> {
 protected:
  // Runs `change` in the flush phase of the window's frame clock, and holds the clock's
  // paint phase back until the loop has nothing more urgent to run: as when that phase is
  // due a frame interval later, or the machine is busy.
  void change_while_clock_holds_events(std::function<void()> change) {
    struct Hook {
      std::function<void()> change;
      GdkWindow* window;
      gulong flush = 0;
    };
    GdkWindow* window = gtk_widget_get_window(app_->gtk_window());
    GdkFrameClock* clock = gdk_window_get_frame_clock(window);
    auto* hook = new Hook{std::move(change), window};
    hook->flush = g_signal_connect(clock, "flush-events", G_CALLBACK(+[](GdkFrameClock* clock, gpointer data) {
      auto* h = static_cast<Hook*>(data);
      g_signal_handler_disconnect(clock, h->flush);
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gdk_window_freeze_toplevel_updates_libgtk_only(h->window);
      G_GNUC_END_IGNORE_DEPRECATIONS
      h->change();
      g_idle_add_full(G_PRIORITY_LOW, +[](gpointer data) -> gboolean {
        auto* h = static_cast<Hook*>(data);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_thaw_toplevel_updates_libgtk_only(h->window);
        G_GNUC_END_IGNORE_DEPRECATIONS
        delete h;
        return G_SOURCE_REMOVE;
      }, h, nullptr);
    }), hook);
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_FLUSH_EVENTS);
  }
};

TEST_P(WebviewGuiHandOver, ChangesTheWindowAndNavigates) {
  WindowControl* w = app_->handle().window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(app_->handle().window("other"), nullptr);
  bool asked = false;
  auto change = [&] { asked = hand_over(*w, server_->origin() + "/"); };
  if (GetParam().moment == Moment::kQuiet) {
    change();
  } else {
    change_while_clock_holds_events(change);
    ASSERT_TRUE(wait_until([&] { return asked; }));
  }
  ASSERT_TRUE(asked);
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
  // GDK reads X events again: the site's view has the window's size.
  GtkAllocation view{};
  ASSERT_TRUE(wait_until([&] {
    gtk_widget_get_allocation(GTK_WIDGET(app_->web_view()), &view);
    return view.width == 1440 && view.height == 940;
  })) << view.width << "x" << view.height;
}

INSTANTIATE_TEST_SUITE_P(Moments, WebviewGuiHandOver,
                         ::testing::Values(HandOverCase{"Quiet", Moment::kQuiet},
                                           HandOverCase{"WhileTheFrameClockHoldsEvents",
                                                        Moment::kWhileTheFrameClockHoldsEvents}),
                         [](const ::testing::TestParamInfo<HandOverCase>& info) { return std::string(info.param.name); });

// The first frame the window paints at a size, as the X server holds it once the window's
// frame clock has finished that frame (read on GDK's own connection, so after its drawing).
class FirstFrameAt {
 public:
  FirstFrameAt(GtkWidget* window, int width, int height) : window_(window), width_(width), height_(height) {
    drawn_ = g_signal_connect_after(window, "draw", G_CALLBACK(&FirstFrameAt::on_draw), this);
    clock_ = GDK_FRAME_CLOCK(g_object_ref(gtk_widget_get_frame_clock(window)));
    painted_ = g_signal_connect_after(clock_, "after-paint", G_CALLBACK(&FirstFrameAt::on_after_paint), this);
  }
  ~FirstFrameAt() {
    g_signal_handler_disconnect(clock_, painted_);
    g_object_unref(clock_);
    g_signal_handler_disconnect(window_, drawn_);
    if (frame_) g_object_unref(frame_);
  }
  GdkPixbuf* frame() const { return frame_; }

  // The colour at (x, y) as 0xRRGGBB.
  uint32_t at(int x, int y) const {
    const guchar* p = gdk_pixbuf_get_pixels(frame_) + y * gdk_pixbuf_get_rowstride(frame_) +
                      x * gdk_pixbuf_get_n_channels(frame_);
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
  }

 private:
  static gboolean on_draw(GtkWidget* widget, cairo_t*, FirstFrameAt* self) {
    if (gtk_widget_get_mapped(widget) && gtk_widget_get_allocated_width(widget) == self->width_ &&
        gtk_widget_get_allocated_height(widget) == self->height_)
      self->drew_ = true;
    return FALSE;
  }
  static void on_after_paint(GdkFrameClock*, FirstFrameAt* self) {
    if (!self->drew_ || self->frame_) return;
    self->frame_ = gdk_pixbuf_get_from_window(gtk_widget_get_window(self->window_), 0, 0, self->width_, self->height_);
  }

  GtkWidget* window_;
  int width_, height_;
  GdkFrameClock* clock_ = nullptr;
  gulong drawn_ = 0, painted_ = 0;
  bool drew_ = false;
  GdkPixbuf* frame_ = nullptr;
};

// A site whose left half is red: a frame of it at another width, or none at all, differs.
const char* kHalvesPage = R"(<!doctype html><title>halves</title>
<body style="margin: 0; background: #15161a">
<div style="position: fixed; left: 0; top: 0; width: 50%; height: 100%; background: #c83c3c"></div>)";

class WebviewGuiFirstFrame : public WebviewGui {
 protected:
  LoopbackServer site_{LoopbackServer::Pages{{"/", kHalvesPage}}};
};

// The hand-over of the setup window, the way "Open Pelk" asks for it: the first frame the
// window shows at the workspace size is the site's own, not the window's background nor a
// frame of another size.
TEST_F(WebviewGuiFirstFrame, TheFirstFrameAtTheWorkspaceSizeIsTheSites) {
  ASSERT_TRUE(wait_until([&] { return app_->spare_view_ready(); }));
  FirstFrameAt first(app_->gtk_window(), 1440, 940);
  ASSERT_TRUE(hand_over(*app_->handle().window("main"), site_.origin() + "/"));
  ASSERT_TRUE(wait_until([&] { return first.frame() != nullptr; }));
  EXPECT_EQ(first.at(360, 470), 0xc83c3cu);  // the red half, at the workspace width
  EXPECT_EQ(first.at(1080, 470), 0x15161au);
  EXPECT_EQ(first.at(1439, 939), 0x15161au);
  EXPECT_EQ(first.at(0, 0), 0xc83c3cu);
}

// An origin that takes connections and never answers them.
class SilentOrigin {
 public:
  SilentOrigin() : fd_(testing::listen_on_loopback(&port_)) {}
  ~SilentOrigin() { ::close(fd_); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  uint16_t port_ = 0;  // before fd_, which sets it
  int fd_ = -1;
};

// A site that never paints still gets the window its workspace form: the window waits for
// the site's first frame only so long.
struct SilentSiteCase {
  const char* name;
  bool answers_nothing;  // else nothing listens: the window gives way to the setup page
};

void PrintTo(const SilentSiteCase& c, std::ostream* out) { *out << c.name; }

class WebviewGuiHandOverToNoSite : public WebviewGui, public ::testing::WithParamInterface<SilentSiteCase> {};

TEST_P(WebviewGuiHandOverToNoSite, TheWindowStillTakesItsWorkspaceForm) {
  ASSERT_TRUE(wait_until([&] { return app_->spare_view_ready(); }));
  SilentOrigin silent;
  const std::string site = (GetParam().answers_nothing ? silent.origin() : closed_origin()) + "/";
  finished_.clear();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(hand_over(*app_->handle().window("main"), site));
  GtkWindow* win = GTK_WINDOW(app_->gtk_window());
  int width = 0, height = 0;
  const bool shown = wait_until([&] {
    gtk_window_get_size(win, &width, &height);
    return gtk_widget_get_mapped(GTK_WIDGET(win)) && width == 1440 && height == 940 &&
           gtk_widget_get_parent(GTK_WIDGET(app_->web_view())) == GTK_WIDGET(win);
  });
  if (!GetParam().answers_nothing) {
    EXPECT_TRUE(wait_for_load("pelk-app://localhost/index.html"));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(shown) << width << "x" << height << "\n" << err;
  EXPECT_TRUE(gtk_window_get_decorated(win));
  EXPECT_TRUE(gtk_window_get_resizable(win));
  if (GetParam().answers_nothing) {
    EXPECT_EQ(std::count(finished_.begin(), finished_.end(), site), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sites, WebviewGuiHandOverToNoSite,
                         ::testing::Values(SilentSiteCase{"ThatNeverAnswers", true},
                                           SilentSiteCase{"WhereNothingListens", false}),
                         [](const ::testing::TestParamInfo<SilentSiteCase>& info) { return std::string(info.param.name); });

TEST_F(WebviewGui, TheSetupPageClosesItsWindow) {
  EXPECT_EQ(eval("return await pelk.window.minimize();"), nullptr);
  eval("pelk.window.close(); return null;");
  ASSERT_TRUE(wait_until([&] { return app_->window_closed(); }));
  EXPECT_EQ(app_->handle().window("main"), nullptr);
}

}  // namespace
}  // namespace pelk::webview
