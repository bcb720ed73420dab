/*
 * Checks argument taking and answering on Invoke objects built directly, without a page. A
 * recording responder turns each answer into a line of text, so the tests compare exact strings
 * and their order.
 */
#include "webview/invoke.h"

#include <gtest/gtest.h>

#include "support/recording_app.h"

namespace pelk::webview {
namespace {

// Keeps every answer in call order and does not stop after the first, so a test can see each one
// that Invoke forwards.
struct Recorder final : Responder {
  std::vector<std::string> answers;
  void resolve(json::OJson v) override { answers.push_back("ok " + json::dump_compact(v)); }
  void reject(std::string t) override { answers.push_back("err " + t); }
};

TEST(Invoke, ArgumentsAreTakenByKeyAndType) {
  testing::RecordingApp app;
  auto rec = std::make_shared<Recorder>();
  Invoke call("cmd", json::Json{{"s", "text"}, {"b", false}, {"n", 1.5}, {"other", "ignored"}}, app, rec);
  EXPECT_EQ(*call.string_arg("s"), "text");
  EXPECT_EQ(*call.bool_arg("b"), false);
  EXPECT_EQ(call.string_arg("n").error().text,
            "invalid arguments for command `cmd`: key `n` must be a string, found a number");
  EXPECT_EQ(call.bool_arg("s").error().text,
            "invalid arguments for command `cmd`: key `s` must be a boolean, found a string");
  EXPECT_EQ(call.string_arg("missing").error().text, "invalid arguments for command `cmd`: missing key `missing`");
  // An array holds no keys, so the lookup must end in the missing-key error.
  Invoke not_object("cmd", json::Json::array(), app, rec);
  EXPECT_EQ(not_object.bool_arg("b").error().text, "invalid arguments for command `cmd`: missing key `b`");
}

TEST(Invoke, AnswersGoToTheResponder) {
  testing::RecordingApp app;
  auto rec = std::make_shared<Recorder>();
  Invoke call("cmd", json::Json::object(), app, rec);
  Invoke copy = call;
  // Comparing addresses proves sharing; equal contents would also pass for a deep copy.
  EXPECT_EQ(&copy.args(), &call.args()) << "copies share the page's arguments";
  call.answer(json::OJson{{"a", 1}});
  // Answering through the copy must reach the same recorder, which therefore holds both lines.
  copy.answer(Result<json::OJson>(make_error("broken")));
  EXPECT_EQ(rec->answers, (std::vector<std::string>{"ok {\"a\":1}", "err broken"}));
}

}  // namespace
}  // namespace pelk::webview
