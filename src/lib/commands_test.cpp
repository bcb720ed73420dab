#include "lib/commands.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_update/update_state.h"
#include "lib/open_external.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace pelk_desktop_lib {
namespace {

using pelk::json::Json;

struct Answer {
  bool ok;
  std::string text;  // the JSON value, or the rejection text
};

class RecordingResponder final : public pelk::webview::Responder {
 public:
  void resolve(pelk::json::OJson value) override { add({true, pelk::json::dump_compact(value)}); }
  void reject(std::string text) override { add({false, std::move(text)}); }
  std::vector<Answer> answers() {
    std::lock_guard<std::mutex> lock(mu_);
    return answers_;
  }

 private:
  void add(Answer a) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(std::move(a));
  }
  std::mutex mu_;
  std::vector<Answer> answers_;
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bodies that touch the runtime root see an empty one of their own.
    ::setenv("PELK_RUNTIME_ROOT", (root_.path() / "runtime").c_str(), 1);
    app_.manage<pelk::desktop_update::DesktopUpdateCoordinator>();
  }
  void TearDown() override { ::unsetenv("PELK_RUNTIME_ROOT"); }

  // Dispatches one call and waits for its tasks; returns whether it was handled.
  std::pair<bool, std::vector<Answer>> call(const std::string& name, Json args) {
    auto responder = std::make_shared<RecordingResponder>();
    bool handled = dispatch_command(pelk::webview::Invoke(name, std::move(args), app_, responder));
    app_.join_tasks();
    return {handled, responder->answers()};
  }

  pelk::testing::TempDir root_;
  pelk::testing::RecordingApp app_;
};

TEST_F(Dispatch, TableHoldsExactlyTheProgramsCommands) {
  std::vector<std::string_view> want = {
      "bootstrap_status",          "bootstrap_browser_status",  "bootstrap_install_metrics",
      "bootstrap_install",         "bootstrap_repair",          "bootstrap_prepare_browsers",
      "runtime_launch",            "bootstrap_open_pelk",       "bootstrap_mark_window_ready",
      "open_external_secure_url",  "desktop_update_status",     "desktop_update_schedule_next_launch",
      "desktop_update_check",      "desktop_update_install",
  };
  EXPECT_EQ(command_names(), want);
}

TEST_F(Dispatch, OnlyTheWholeNameMatches) {
  for (const char* name : {"Bootstrap_status", "BOOTSTRAP_STATUS", "bootstrap_status ", " bootstrap_status",
                           "bootstrap_statu", "bootstrap_status\n", "", "plugin:updater|check"}) {
    SCOPED_TRACE(name);
    auto [handled, answers] = call(name, Json::object());
    EXPECT_FALSE(handled);
    EXPECT_TRUE(answers.empty()) << "an unknown name is left to the layer to answer";
  }
}

TEST_F(Dispatch, ArgumentsThatCannotBeTakenAreRejectedNamingKeyAndCommand) {
  struct Case {
    const char* command;
    Json args;
    std::string rejection;
  };
  const std::vector<Case> cases = {
      {"desktop_update_schedule_next_launch", Json::object(),
       "invalid arguments for command `desktop_update_schedule_next_launch`: missing key `scheduled`"},
      {"desktop_update_schedule_next_launch", Json{{"scheduled", "true"}},
       "invalid arguments for command `desktop_update_schedule_next_launch`: key `scheduled` must be a boolean, "
       "found a string"},
      {"desktop_update_schedule_next_launch", Json{{"scheduled", nullptr}},
       "invalid arguments for command `desktop_update_schedule_next_launch`: key `scheduled` must be a boolean, "
       "found null"},
      {"open_external_secure_url", Json{{"url", 42}},
       "invalid arguments for command `open_external_secure_url`: key `url` must be a string, found a number"},
      {"open_external_secure_url", Json{{"URL", "https://example.com/"}},
       "invalid arguments for command `open_external_secure_url`: missing key `url`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rejection);
    auto [handled, answers] = call(c.command, c.args);
    EXPECT_TRUE(handled);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(answers[0].text, c.rejection);
  }
  // The refused scheduling changed nothing.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "runtime" / "update" / "desktop-state.json"));
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(Dispatch, ArgumentsOfCommandsWithoutArgumentsAreIgnored) {
  auto [plain_handled, plain] = call("bootstrap_status", Json::object());
  EXPECT_TRUE(plain_handled);
  ASSERT_EQ(plain.size(), 1u);
  // The answers are equal but for the clock reading inside them.
  auto without_clock = [](const Answer& a) {
    Json v = Json::parse(a.text, nullptr, false);
    if (v.is_object() && v.contains("browsers") && v["browsers"].is_object()) v["browsers"].erase("updatedAtMs");
    return v.is_discarded() ? Json(a.text) : v;
  };
  for (const Json& args : {Json{{"repair", true}, {"url", 1}}, Json(nullptr), Json(5), Json::array({1})}) {
    SCOPED_TRACE(args.dump());
    auto [extra_handled, extra] = call("bootstrap_status", args);
    EXPECT_TRUE(extra_handled);
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_EQ(plain[0].ok, extra[0].ok);
    EXPECT_EQ(without_clock(plain[0]), without_clock(extra[0]));
  }
}

TEST_F(Dispatch, EveryFailedCommandExplainsItselfInOneLineOnStandardError) {
  struct Case {
    const char* command;
    Json args;
    std::string line;  // empty: the command succeeds and writes nothing
  };
  const std::vector<Case> cases = {
      {"open_external_secure_url", Json{{"url", "http://example.com/"}},
       "pelk: open_external_secure_url failed: provider sign-in URL must be credential-free HTTPS\n"},
      {"desktop_update_schedule_next_launch", Json::object(),
       "pelk: desktop_update_schedule_next_launch failed: invalid arguments for command "
       "`desktop_update_schedule_next_launch`: missing key `scheduled`\n"},
      // Asynchronous and blocking commands report from their tasks.
      {"bootstrap_prepare_browsers", Json::object(),
       "pelk: bootstrap_prepare_browsers failed: no installed runtime to prepare browsers for\n"},
      {"bootstrap_status", Json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ::testing::internal::CaptureStderr();
    auto [handled, answers] = call(c.command, c.args);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].ok, c.line.empty());
    EXPECT_EQ(err, c.line);
  }
}

// The repair writes its own line for a failure ("Pelk runtime repair failed: " and the
// cause): the handler adds none, and a cause that spans lines still makes one line.
TEST_F(Dispatch, AFailedRepairIsOneLineOnStandardError) {
  // An installed version no file name may hold, written over two lines: the repair fails
  // at its first use of the version, before it touches anything.
  const auto current = root_.path() / "runtime" / "current";
  std::filesystem::create_directories(current);
  std::ofstream(current / "runtime-manifest.json")
      << R"({"pelkVersion": "1.0\n0", "entrypoints": {"server": "server.mjs", "pty": "pty.mjs"}})";

  ::testing::internal::CaptureStderr();
  auto [handled, answers] = call("bootstrap_repair", Json::object());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(handled);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].ok);
  EXPECT_EQ(answers[0].text, "unsafe release version: 1.0\n0") << "the page gets the text alone";
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err, "Pelk runtime repair failed: unsafe release version: 1.0 0\n");
}

TEST_F(Dispatch, SchedulingAnswersTheStateItStored) {
  // Each call is answered exactly once, and the status then reads what the scheduling stored.
  for (const char* name : {"desktop_update_status", "desktop_update_schedule_next_launch"}) {
    SCOPED_TRACE(name);
    auto [handled, answers] = call(name, Json{{"scheduled", true}});
    EXPECT_TRUE(handled);
    EXPECT_EQ(answers.size(), 1u);
  }
  auto [handled, answers] = call("desktop_update_status", Json::object());
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].ok);
  EXPECT_EQ(Json::parse(answers[0].text)["phase"], "scheduled");
}

TEST(OpenExternalSecureUrl, OpensOnlyCredentialFreeHttpsInItsNormalForm) {
  struct Case {
    const char* input;
    const char* opened;  // null: refused with `error`
    const char* error;
  };
  const char* invalid = "provider sign-in URL is invalid";
  const char* not_https = "provider sign-in URL must be credential-free HTTPS";
  const Case cases[] = {
      {"HTTPS://EXAMPLE.COM", "https://example.com/", nullptr},
      {"https://Accounts.Example.com:443/sign-in?next=/a b", "https://accounts.example.com/sign-in?next=/a%20b", nullptr},
      {"https://example.com:8443/x/../y", "https://example.com:8443/y", nullptr},
      {"http://example.com/", nullptr, not_https},
      {"https://user@example.com/", nullptr, not_https},
      {"https://user:secret@example.com/", nullptr, not_https},
      {"https://:secret@example.com/", nullptr, not_https},
      {"mailto:someone@example.com", nullptr, not_https},
      {"file:///etc/passwd", nullptr, not_https},
      {"javascript:alert(1)", nullptr, not_https},
      {"example.com/sign-in", nullptr, invalid},
      {"", nullptr, invalid},
      {"https://", nullptr, invalid},
      {"https://exa mple.com/", nullptr, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<std::string> opened;
    auto status = open_external_secure_url(c.input, [&](const std::string& url) {
      opened.push_back(url);
      return pelk::Status{};
    });
    if (c.opened) {
      ASSERT_TRUE(status.ok()) << status.error().text;
      EXPECT_EQ(opened, std::vector<std::string>{c.opened});
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().text, c.error);
      EXPECT_TRUE(opened.empty());
    }
  }
}

TEST(OpenExternalSecureUrl, ReportsTheOpenersFailure) {
  auto status = open_external_secure_url("https://example.com/", [](const std::string&) {
    return pelk::Status(pelk::make_error("no application is registered for https"));
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text,
            "open provider sign-in in the default browser: no application is registered for https");
}

}  // namespace
}  // namespace pelk_desktop_lib
