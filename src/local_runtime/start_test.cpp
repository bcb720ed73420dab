#include "local_runtime/start.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "support/child_process.h"
#include "support/loopback_socket.h"
#include "support/recording_app.h"
#include "support/scoped_cwd.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelk::local_runtime {
namespace {
namespace fs = std::filesystem;
using pelk::testing::gone;
using pelk::testing::RecordingApp;
using pelk::testing::ScopedEnv;
using pelk::testing::TempDir;

// A loopback listener on an ephemeral port: it answers each connection with `reply` and
// closes, or, with no reply, accepts and stays silent.
class Listener {
 public:
  explicit Listener(std::optional<std::string> reply) : reply_(std::move(reply)) {
    fd_ = testing::listen_on_loopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (!reply_) {
        held_.push_back(c);
        continue;
      }
      // Read the whole request first, so that closing never resets the connection.
      std::string request;
      char buf[512];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      ::send(c, reply_->data(), reply_->size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::optional<std::string> reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// Monotonic time that moves only when the wait sleeps, so 45 s pass in a moment.
class FastClock final : public Clock {
 public:
  uint64_t now_ms() override { return 0; }
  Mono monotonic() override { return now_; }
  void sleep_for(std::chrono::milliseconds d) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Time stands still until `hold_until` exists (for at most about 10 s of real time).
    if (!hold_until.empty() && !std::filesystem::exists(hold_until) && ++held_ < 5000) return;
    now_ += d;
  }
  std::filesystem::path hold_until;

 private:
  Mono now_{};
  int held_ = 0;
};

// An installed runtime whose "node" is a shell and whose services are shell scripts that
// record their environment and stay up (or do what `server_body` says).
struct FakeRuntime {
  TempDir dir;
  fs::path root = dir.path() / "root";
  fs::path current = root / "current";
  fs::path home = dir.path() / "home";
  fs::path data = home / ".pelk";

  explicit FakeRuntime(const std::string& version = "1.2.3", const std::string& server_body = "exec sleep 60\n") {
    fs::create_directories(current / "host" / "app");
    fs::create_directories(current / "host" / "node" / "bin");
    fs::create_directories(current / "host" / "pi" / "extensions");
    fs::create_directories(current / "host" / "app" / "web");
    fs::create_directories(home);
    write(current / "host" / "node" / "bin" / "node", "#!/bin/sh\nexec /bin/sh \"$@\"\n", 0755);
    write(current / "host" / "pi" / "pi", "#!/bin/sh\n", 0755);
    const std::string record = "{ /usr/bin/env; echo SELF_PID=$$; } > env.tmp.$$; /bin/mv env.tmp.$$ env-$(/usr/bin/basename $0).txt\n";
    write(current / "host" / "app" / "pty.mjs", record + "exec /bin/sleep 60\n", 0644);
    write(current / "host" / "app" / "server.mjs", record + server_body, 0644);
    write(current / "runtime-manifest.json",
          R"({"schema": 2, "pelkVersion": ")" + version + R"(", "platform": "linux", "arch": "x64",
              "entrypoints": {"server": "host/app/server.mjs", "pty": "host/app/pty.mjs", "web": "host/app/web",
                              "node": "host/node/bin/node", "pi": "host/pi/pi", "coreExtensions": "host/pi/extensions"},
              "resourcePolicy": {"logs": {"maxFileBytes": 0, "retainedFiles": 1},
                                 "services": {"server": {"nodeHeapMb": 300}, "pty": {"nodeHeapMb": 200}}}})",
          0644);
  }
  static void write(const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  std::map<std::string, std::string> env_of(const std::string& script) const {
    const fs::path p = current / "host" / "app" / ("env-" + script + ".txt");
    for (int i = 0; i < 3000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pelk::testing::read_env_file(p);
  }
};

// A port on which nothing listens (bound and closed again at once).
uint16_t free_port() {
  Listener l(std::string("x"));
  return l.port();
}

// A start beside a listener that accepts but never answers the probe: the services are
// started, and the wait counts the listener once a second has passed on the fast clock.
Result<RuntimeChildren> start_beside_a_silent_listener(const FakeRuntime& rt, RecordingApp& app) {
  Listener silent(std::nullopt);
  FastClock clock;
  return start(app, {.server = {"127.0.0.1", silent.port()}, .clock = &clock,
                     .broker_socket = rt.dir.path() / "no-broker.sock"});
}

TEST(ServerAlreadyListening, AnyHttpStatusLineCounts) {
  struct Case {
    std::optional<std::string> reply;
    bool answers;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 404 Not Found\r\n\r\n", true},
      {"HTTP/1.0 500 Internal Server Error\r\n\r\n", true},
      {"HTTP/1.1 ", true},
      {"HTTP/2 200\r\n\r\n", false},
      {"SSH-2.0-OpenSSH\r\n", false},
      {"HTTP/1.1", false},
      {"", false},
      {std::nullopt, false},  // accepts but never answers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.value_or("<silent>"));
    Listener server(c.reply);
    EXPECT_EQ(server_already_listening({"127.0.0.1", server.port()}), c.answers);
  }
  EXPECT_FALSE(server_already_listening({"127.0.0.1", free_port()}));
}

TEST(PackagedPath, AgentThenNodeThenInherited) {
  struct Case {
    std::optional<std::string> inherited;
    std::string expect;
  } cases[] = {
      {"/usr/bin:/bin", "/r/pi:/r/node:/usr/bin:/bin"},
      {"/usr/bin::/bin:", "/r/pi:/r/node:/usr/bin::/bin:"},
      {"", "/r/pi:/r/node:"},
      {std::nullopt, "/r/pi:/r/node"},
  };
  for (const auto& c : cases) EXPECT_EQ(packaged_path("/r/pi", "/r/node", c.inherited).value(), c.expect);
  auto bad = packaged_path("/r/p:i", "/r/node", std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text.rfind("construct packaged PATH: ", 0), 0u);
}

TEST(Start, ServerAlreadyAnsweringStartsAndWritesNothing) {
  FakeRuntime rt;
  ScopedEnv root("PELK_RUNTIME_ROOT", rt.root.string());
  RecordingApp app;
  app.home = rt.home;
  Listener server(std::string("HTTP/1.1 404 Not Found\r\n\r\n"));
  auto children = start(app, {.server = {"127.0.0.1", server.port()}});
  ASSERT_TRUE(children.ok()) << children.error().text;
  EXPECT_EQ(children->size(), 0u);
  EXPECT_FALSE(fs::exists(rt.data / "logs"));
  EXPECT_FALSE(fs::exists(rt.data / "runtime"));

  // The checks still come first: a broken manifest fails even with a server answering.
  fs::remove(rt.current / "host" / "app" / "pty.mjs");
  auto broken = start(app, {.server = {"127.0.0.1", server.port()}});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text, "packaged runtime asset missing: " + (rt.current / "host/app/pty.mjs").string());
}

TEST(Start, SilentListenerMeansServicesStartWithTheirEnvironment) {
  FakeRuntime rt;
  ScopedEnv root("PELK_RUNTIME_ROOT", rt.root.string());
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv port("PORT", "9999");
  ScopedEnv host("HOST", "example.org");
  RecordingApp app;
  app.home = rt.home;
  auto children = start_beside_a_silent_listener(rt, app);
  ASSERT_TRUE(children.ok()) << children.error().text;
  const auto procs = children->processes();
  ASSERT_EQ(procs.size(), 2u);
  EXPECT_EQ(procs[0].first, "pelk-pty");
  EXPECT_EQ(procs[1].first, "pelk-server");

  const std::string host_dir = (rt.current / "host").string();
  const std::map<std::string, std::string> common = {
      {"NODE_ENV", "production"},
      {"PELK_PACKAGED_RELEASE", "1"},
      {"PELK_RELEASE_VERSION", "1.2.3"},
      {"PELK_DATA_ROOT", rt.data.string()},
      {"PELK_PACKAGED_RUNTIME_ROOT", host_dir},
      {"PELK_RUNTIME_NODE", host_dir + "/node/bin/node"},
      {"PELK_REAL_PI_BIN", host_dir + "/pi/pi"},
      {"PELK_MANAGED_PI_BIN", host_dir + "/pi/pi"},
      {"PI_CODING_AGENT_DIR", (rt.data / "runtime/config").string()},
      {"PI_CODING_AGENT_SESSION_DIR", (rt.data / "runtime/sessions").string()},
      {"PELK_CORE_EXTENSIONS_DIR", host_dir + "/pi/extensions"},
      {"PLAYWRIGHT_BROWSERS_PATH", (rt.root / "browsers/pelk-1.2.3").string()},
      {"PATH", host_dir + "/pi:" + host_dir + "/node/bin:/usr/bin:/bin"},
  };
  struct Service {
    std::string script;
    std::map<std::string, std::string> own;
  } services[] = {
      {"pty.mjs", {{"PTY_PORT", "3001"}, {"PTY_HOST", "127.0.0.1"}, {"PELK_STALE_PI_PTY_CLEANUP_MS", "3600000"},
                   {"PORT", "9999"}, {"HOST", "example.org"}, {"NODE_OPTIONS", "--max-old-space-size=200"}}},
      {"server.mjs", {{"PORT", "3000"}, {"HTTPS_PORT", "3443"}, {"HOST", "0.0.0.0"},
                      {"PTY_SERVICE_URL", "http://127.0.0.1:3001"}, {"PELK_ISSUE_RUNNER_ENABLED", "0"},
                      {"NODE_OPTIONS", "--max-old-space-size=300"}}},
  };
  for (const auto& s : services) {
    SCOPED_TRACE(s.script);
    auto env = rt.env_of(s.script);
    for (const auto& [k, v] : common) EXPECT_EQ(env[k], v) << k;
    for (const auto& [k, v] : s.own) EXPECT_EQ(env[k], v) << k;
  }
  EXPECT_TRUE(fs::exists(rt.data / "logs" / "pelk-pty.out.log"));
  EXPECT_TRUE(fs::exists(rt.data / "logs" / "pelk-server.err.log"));
  EXPECT_EQ(files::read_file(rt.data / "runtime/config/extensions" / kPromptInboxFile).value(),
            prompt_inbox_extension_text());

  { RuntimeChildren stop = std::move(children.value()); }
  for (const auto& [name, pid] : procs) EXPECT_TRUE(gone(pid)) << name;
}

TEST(Start, FailuresAfterTheSpawnStopTheServices) {
  struct Case {
    const char* name;
    std::string server_body;
    bool fast_clock;
    std::string text;
  } cases[] = {
      {"server never listens", "exec /bin/sleep 60\n", true, kServerDidNotListen},
      {"server exits at once", "exit 7\n", false, "packaged pelk-server exited during startup with exit status: 7"},
  };
  // The server fails (and the fast clock runs out) only once the PTY service has recorded
  // itself: a failure that came sooner could stop the PTY service before its script ran,
  // leaving no pid to check.
  const std::string pty_recorded =
      "i=0; while [ ! -e env-pty.mjs.txt ] && [ $i -lt 1000 ]; do /bin/sleep 0.01; i=$((i+1)); done\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime rt("1.2.3", pty_recorded + c.server_body);
    ScopedEnv root("PELK_RUNTIME_ROOT", rt.root.string());
    RecordingApp app;
    app.home = rt.home;
    FastClock clock;
    clock.hold_until = rt.current / "host" / "app" / "env-pty.mjs.txt";
    auto children = start(app, {.server = {"127.0.0.1", free_port()}, .clock = c.fast_clock ? &clock : nullptr});
    ASSERT_FALSE(children.ok());
    EXPECT_EQ(children.error().text, c.text);
    for (const std::string script : {"pty.mjs", "server.mjs"}) {
      // Both services had started; both must be stopped and reaped now.
      auto env = rt.env_of(script);
      ASSERT_FALSE(env["SELF_PID"].empty()) << script;
      EXPECT_TRUE(gone(std::stoi(env["SELF_PID"]))) << script;
    }
    EXPECT_FALSE(fs::exists(rt.data / "runtime")) << "no extension written";
  }
}

// The status reads the version trimmed and calls such a runtime launchable: the launch
// must read it the same way.
TEST(Start, AVersionWithBlanksAroundItLaunchesAsTheStatusReadsIt) {
  FakeRuntime rt(" 1.2.3  ");
  ScopedEnv root("PELK_RUNTIME_ROOT", rt.root.string());
  RecordingApp app;
  app.home = rt.home;
  auto children = start_beside_a_silent_listener(rt, app);
  ASSERT_TRUE(children.ok()) << children.error().text;
  auto env = rt.env_of("server.mjs");
  EXPECT_EQ(env["PLAYWRIGHT_BROWSERS_PATH"], (rt.root / "browsers/pelk-1.2.3").string());
  EXPECT_EQ(env["PELK_RELEASE_VERSION"], " 1.2.3  ");
}

// A service that starts a process of its own, which keeps the service's output pipes open,
// and then exits: the failed start must answer without waiting for that process.
TEST(Start, AFailedStartAnswersWhateverTheServicesOwnChildrenDo) {
  FakeRuntime rt("1.2.3", "/bin/sleep 600 & echo $! > grandchild.pid; echo bye; exit 7\n");
  ScopedEnv root("PELK_RUNTIME_ROOT", rt.root.string());
  RecordingApp app;
  app.home = rt.home;
  std::promise<std::string> answered;
  auto answer = answered.get_future();
  std::thread launch([&] {
    auto children = start(app, {.server = {"127.0.0.1", free_port()}});
    answered.set_value(children.ok() ? "started" : children.error().text);
  });
  const bool prompt = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const fs::path pid_file = rt.current / "host" / "app" / "grandchild.pid";
  std::string pid_text;
  for (int i = 0; i < 3000 && pid_text.empty(); ++i) {
    pid_text = files::read_file(pid_file).value_or("");
    if (pid_text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!pid_text.empty()) ::kill(std::stoi(pid_text), SIGKILL);  // also frees a hanging start
  launch.join();
  EXPECT_TRUE(prompt) << "the failed start waited for the service's own child";
  EXPECT_EQ(answer.get(), "packaged pelk-server exited during startup with exit status: 7");
  EXPECT_EQ(files::read_file(rt.data / "logs" / "pelk-server.out.log").value_or(""), "bye\n");
}

// A runtime root named relative to the working directory (set but empty: the working
// directory itself) holds the same runtime: the services, which run in a directory of their
// own, get the paths of that runtime whole.
TEST(Start, ARootRelativeToTheWorkingDirectoryStartsItsServices) {
  struct Case {
    const char* name;
    std::string root;                             // the value of PELK_RUNTIME_ROOT
    std::function<fs::path(const FakeRuntime&)> cwd;  // where the program runs
  } cases[] = {
      {"empty root", "", [](const FakeRuntime& rt) { return rt.root; }},
      {"relative root", "root", [](const FakeRuntime& rt) { return rt.dir.path(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime rt;
    const fs::path root = fs::canonical(rt.root);
    pelk::testing::ScopedCwd cwd(c.cwd(rt));
    ScopedEnv root_variable("PELK_RUNTIME_ROOT", c.root);
    RecordingApp app;
    app.home = rt.home;
    auto children = start_beside_a_silent_listener(rt, app);
    ASSERT_TRUE(children.ok()) << children.error().text;
    EXPECT_EQ(children->size(), 2u);
    const std::string host_dir = (root / "current/host").string();
    auto env = rt.env_of("server.mjs");
    EXPECT_EQ(env["PELK_PACKAGED_RUNTIME_ROOT"], host_dir);
    EXPECT_EQ(env["PELK_RUNTIME_NODE"], host_dir + "/node/bin/node");
    EXPECT_EQ(env["PELK_CORE_EXTENSIONS_DIR"], host_dir + "/pi/extensions");
    EXPECT_EQ(env["PLAYWRIGHT_BROWSERS_PATH"], (root / "browsers/pelk-1.2.3").string());
    EXPECT_EQ(env["PATH"].rfind(host_dir + "/pi:" + host_dir + "/node/bin:", 0), 0u) << env["PATH"];
  }
}

TEST(Start, ChecksBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::string version;
    std::string text;
  } cases[] = {
      {"version unfit for a directory name", "1.2 3", "unsafe release version: 1.2 3"},
      {"version climbing out", "../../x", "unsafe release version: ../../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime rt(c.version);
    ScopedEnv root("PELK_RUNTIME_ROOT", rt.root.string());
    RecordingApp app;
    app.home = rt.home;
    auto children = start(app, {.server = {"127.0.0.1", free_port()}});
    ASSERT_FALSE(children.ok());
    EXPECT_EQ(children.error().text, c.text);
    EXPECT_FALSE(fs::exists(rt.data / "logs"));
  }
}

}  // namespace
}  // namespace pelk::local_runtime
