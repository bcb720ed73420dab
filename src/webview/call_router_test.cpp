/*
 * Drives CallRouter with made-up pages, names and messages, and compares the exact text each page
 * would get back. The fixture's call() builds an envelope, routes it and returns the single
 * recorded answer, while the registered handler and operations log what reached them. A counter in
 * the message reader shows whether a refusal came before or after the message was read. The last
 * test checks the permission lookup alone, without a router.
 */
#include "webview/call_router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/page_permissions.h"
#include "support/recording_app.h"

namespace pelk::webview {
namespace {

using namespace std::string_literals;

// Flattens both kinds of answer into one list with an "ok " or "err " prefix, so a test can
// compare kind, text and number of answers together.
struct Recorder final : Responder {
  std::vector<std::string> answers;
  void resolve(json::OJson v) override { answers.push_back("ok " + json::dump_compact(v)); }
  void reject(std::string t) override { answers.push_back("err " + t); }
};

const std::string kLocal = "pelk-app://localhost/index.html";
const std::string kServer = "http://127.0.0.1:3000/workspace";
// Differs from kServer in its port alone, which is enough to make it another origin with other
// rights.
const std::string kStranger = "http://127.0.0.1:3001/";

class Routing : public ::testing::Test {
 protected:
  Routing() : router_(perms_, "main", "pelk-app") {
    // The handler plays three roles: it throws for one name, declines unknown names by returning
    // false, and echoes the arguments for the two it serves. The throw comes before the log entry,
    // so "throws" never appears in `handled_`.
    router_.set_command_handler([this](const Invoke& call) {
      if (call.command() == "throws") throw std::runtime_error("broken body");
      if (call.command() != "echo" && call.command() != "bootstrap_status") return false;
      handled_.push_back(call.command() + " " + call.args().dump());
      // The arguments go through text because they arrive as one JSON type and resolve() takes
      // another.
      call.resolve(json::OJson::parse(call.args().dump()));
      return true;
    });
    // Only two of the nine known operations are registered, which leaves `window.minimize`
    // permitted on the local page but unserved.
    for (const char* op : {"window.close", "updater.check"})
      router_.add_operation(op, [this](const Invoke& call) {
        handled_.push_back(call.command());
        call.resolve(nullptr);
      });
  }

  // Routes one call and answers what the page gets; counts the reads of the message.
  std::string call(const std::string& committed, const std::string& href, std::optional<std::string> name,
                   std::optional<std::string> message = R"({"id":1,"args":{}})") {
    auto rec = std::make_shared<Recorder>();
    // The reader owns a copy of the message and raises the counter each time it runs, so an unread
    // message leaves the counter unchanged.
    CallEnvelope envelope{href, std::move(name), [this, message] {
                            ++message_reads_;
                            return message;
                          }};
    router_.route(committed, envelope, app_, rec);
    // Exactly one answer per call: none would leave the page waiting, and two would mean that a
    // path went on after rejecting.
    EXPECT_EQ(rec->answers.size(), 1u);
    // The expectation above does not stop the test, so an empty list must not be indexed.
    return rec->answers.empty() ? "" : rec->answers[0];
  }

  // Declared before `router_`, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  Permissions perms_ = testing::app_permissions();
  CallRouter router_;
  testing::RecordingApp app_;
  std::vector<std::string> handled_;
  int message_reads_ = 0;
};

TEST_F(Routing, TheCallingPageAndTheNameDecideBeforeTheMessageIsRead) {
  struct Case {
    std::string committed, href;
    std::optional<std::string> name;
    std::string answer;
    bool message_read;
  };
  // The answers also show which check came first. `nope` is refused to the stranger without a hint
  // that it does not exist, while the local page, allowed to call commands, learns that it is
  // unknown. `window.maximize` is not in the operation table, so it takes the command path and
  // gets that same answer.
  const std::vector<Case> cases = {
      {kLocal, kLocal, "echo", "ok {}", true},
      {kServer, "http://127.0.0.1:3000/other#x", "echo", "ok {}", true},
      {kStranger, kStranger, "echo", "err `echo` is not allowed for pages of http://127.0.0.1:3001", false},
      {kStranger, kStranger, "nope", "err `nope` is not allowed for pages of http://127.0.0.1:3001", false},
      {kStranger, kStranger, "updater.check", "err `updater.check` is not allowed for pages of http://127.0.0.1:3001",
       false},
      {"about:blank", "about:blank", "echo", "err `echo` is not allowed for this page", false},
      {kServer, kServer, "window.close", "err `window.close` is not allowed for pages of http://127.0.0.1:3000", false},
      {kServer, kServer, "event.listen", "err `event.listen` is not allowed for pages of http://127.0.0.1:3000", false},
      {kServer, kServer, "opener.openUrl", "err `opener.openUrl` is not allowed for pages of http://127.0.0.1:3000",
       false},
      {kLocal, kLocal, "window.close", "ok null", true},
      {kServer, kServer, "updater.check", "ok null", true},
      // Allowed, but nothing serves it in this layer.
      {kLocal, kLocal, "window.minimize", "err `window.minimize` is not allowed for the application's own page", true},
      {kLocal, kLocal, "window.maximize", "err command `window.maximize` does not exist", true},
      {kLocal, kLocal, "nope", "err command `nope` does not exist", true},
      {kLocal, kLocal, "throws", "err task panicked: broken body", true},
      // The relay read another page than the one the window committed.
      {kServer, kStranger, "echo", "err the page changed while calling", false},
      {kStranger, kServer, "echo", "err the page changed while calling", false},
      {kLocal, "", "echo", "err the page changed while calling", false},
      {kLocal, kLocal, std::nullopt, "err malformed call", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.committed + " " + c.href + " " + c.name.value_or("(none)"));
    // The counter runs on across all cases, so each case compares against its own starting value.
    int reads = message_reads_;
    EXPECT_EQ(call(c.committed, c.href, c.name), c.answer);
    EXPECT_EQ(message_reads_ - reads, c.message_read ? 1 : 0);
  }
  // Entries follow the order of the cases: `echo` from the local page and from the server, then
  // the two operations, which log no arguments. A new case that reaches a handler needs an entry
  // here.
  EXPECT_EQ(handled_, (std::vector<std::string>{"echo {}", "echo {}", "window.close", "updater.check"}));
}

TEST_F(Routing, ANulInTheNameStaysInTheRejection) {
  // The `s` suffix keeps the bytes after the NUL. A plain literal would end there and become
  // `bootstrap_status`, a command that the handler serves.
  std::string name = "bootstrap_status\0evil"s;
  EXPECT_EQ(call(kLocal, kLocal, name), "err command `bootstrap_status\0evil` does not exist"s);
  EXPECT_EQ(call(kStranger, kStranger, name), "err `bootstrap_status\0evil` is not allowed for pages of http://127.0.0.1:3001"s);
  EXPECT_TRUE(handled_.empty());
}

TEST_F(Routing, MessagesAreCappedInSizeAndDepthAndAnyArgumentsReachTheCommand) {
  // The outer object is one level, so `levels - 1` arrays go inside it: 1000 gives 999 brackets
  // and is accepted, 1001 gives 1000 and is refused. `levels` must be at least 2 for `args` to
  // have a value.
  auto nested = [](int levels) { return R"({"args":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}"; };
  struct Case {
    std::optional<std::string> message;
    std::string answer;
  };
  // Some messages break two rules at once and so fix the order of the checks. The padded one is 13
  // bytes over the cap and also ends in a stray comma, yet it is reported as too large. The 200000
  // open brackets are never closed, yet they are reported as too deep.
  const std::vector<Case> cases = {
      // Commands without arguments answer whatever arguments come.
      {R"({"id":1,"args":null})", "ok null"},
      {R"({"id":1,"args":5})", "ok 5"},
      {R"({"id":1,"args":"text"})", R"(ok "text")"},
      {R"({"id":1})", "ok {}"},
      {R"({"args":{"a":[1,{"b":null}]},"args2":1})", R"(ok {"a":[1,{"b":null}]})"},
      {nested(kMaxCallDepth), "ok " + std::string(kMaxCallDepth - 1, '[') + std::string(kMaxCallDepth - 1, ']')},
      {nested(kMaxCallDepth + 1), "err the call is nested too deeply: more than 1000 levels"},
      {nested(100000), "err the call is nested too deeply: more than 1000 levels"},
      {std::string(200000, '['), "err the call is nested too deeply: more than 1000 levels"},
      // Brackets inside strings are text, not nesting.
      {R"({"args":")" + std::string(5000, '[') + R"(\"{"})", R"(ok ")" + std::string(5000, '[') + R"(\"{")"},
      {R"({"args":[1],)" + std::string(kMaxCallBytes, ' ') + "}", "err the call is too large: its message exceeds 8388608 bytes"},
      // Held back by the relay for its length.
      {std::nullopt, "err the call is too large: its message exceeds 8388608 bytes"},
      {"", "err malformed call"},
      {"[1]", "err malformed call"},
      {R"({"args":{)", "err malformed call"},
      {R"({"args":1} trailing)", "err malformed call"},
      {"{\"args\":\"\xff\"}", "err malformed call"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because a failing case could otherwise print more than 8 MB.
    SCOPED_TRACE(c.message.value_or("(held back)").substr(0, 60));
    EXPECT_EQ(call(kLocal, kLocal, "bootstrap_status", c.message), c.answer);
  }
}

TEST(CallRouter, EveryOperationNeedsItsConfiguredPermission) {
  struct Case {
    const char* name;
    const char* permission;
  };
  const Case cases[] = {
      {"event.listen", "event:listen"},           {"event.unlisten", "event:listen"},
      {"window.close", "window:close"},           {"window.minimize", "window:minimize"},
      {"window.startDragging", "window:start-dragging"}, {"updater.check", "updater:check"},
      {"updater.downloadAndInstall", "updater:download-and-install"}, {"process.relaunch", "process:restart"},
      {"opener.openUrl", "opener:open-url"},
  };
  for (const auto& c : cases) EXPECT_EQ(operation_permission(c.name), c.permission) << c.name;
  // Near misses in case, trailing space, prefix or separator find nothing, because the lookup
  // compares whole names exactly.
  for (const char* name : {"bootstrap_status", "window", "Window.close", "window.close ", "plugin:window|close", ""})
    EXPECT_FALSE(operation_permission(name).has_value()) << name;
}

}  // namespace
}  // namespace pelk::webview
