// The bridge's reading and routing of one page call, as the relay hands it over, from a
// refused origin and from allowed pages.
//
// Input: one byte choosing the calling page and whether the relay held the message back,
// then the name called up to the first line feed (any bytes, NULs included), then the
// call's message. Beyond not crashing: every call is answered exactly once, and a refused
// page never gets its message read nor reaches a command or an operation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/page_permissions.h"
#include "support/recording_app.h"
#include "webview/call_router.h"

namespace {

using namespace pelk;
using namespace pelk::webview;

struct CountingResponder final : Responder {
  int answers = 0;
  void resolve(json::OJson) override { ++answers; }
  void reject(std::string) override { ++answers; }
};

int reached = 0;  // commands and operations run

// Takes arguments the way the program's commands and operations do.
void take_arguments(const Invoke& call) {
  ++reached;
  auto text = call.string_arg("url");
  auto flag = call.bool_arg("scheduled");
  if (text.ok() && flag.ok()) return call.resolve(json::OJson(*text));
  call.reject(text.ok() ? flag.error().text : text.error().text);
}

const Permissions kPermissions = pelk::testing::app_permissions();

CallRouter& router() {
  static CallRouter* r = [] {
    auto* made = new CallRouter(kPermissions, "main", "pelk-app");
    made->set_command_handler([](const Invoke& call) {
      if (call.command() != "bootstrap_status" && call.command() != "open_external_secure_url") return false;
      take_arguments(call);
      return true;
    });
    for (const char* op : {"event.listen", "window.close", "updater.check", "process.relaunch"})
      made->add_operation(op, take_arguments);
    return made;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static pelk::testing::RecordingApp app;
  static const char* pages[] = {"http://127.0.0.1:3001/", "pelk-app://localhost/index.html",
                                "http://127.0.0.1:3000/workspace", "about:blank"};
  const uint8_t choice = data[0];
  const std::string page = pages[choice % 4];
  const bool refused_page = choice % 4 == 0 || choice % 4 == 3;
  const bool held_back = choice & 0x80;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t end = rest.find('\n');
  std::optional<std::string> name;
  std::string message;
  if (end != std::string::npos) {
    name = rest.substr(0, end);
    message = rest.substr(end + 1);
  } else if (choice & 0x40) {
    name = rest;
  }

  int reads = 0;
  CallEnvelope envelope{page, name, [&]() -> std::optional<std::string> {
                          ++reads;
                          if (held_back) return std::nullopt;
                          return message;
                        }};
  auto responder = std::make_shared<CountingResponder>();
  int reached_before = reached;
  router().route(page, envelope, app, responder);
  if (responder->answers != 1) std::abort();
  if (refused_page && (reads != 0 || reached != reached_before)) std::abort();
  return 0;
}
