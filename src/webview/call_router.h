// The bridge's reading and routing of one page call, without GTK, so that it can be tested
// and fuzzed on its own. The order is the point:
//   1. the calling page: the relay's reading of the frame's address must name the page the
//      window committed, and that page's origin decides;
//   2. the name called: one of the layer's own operations (named after the page API that
//      serves it, "window.close", "updater.check", ...) or else a program command, refused
//      unless the permissions let that page make it;
//   3. only then the call's message: at most kMaxCallBytes, nested at most kMaxCallDepth
//      levels, parsed once; its "args" are moved into the Invoke, never copied;
//   4. the operation or the command handler, which answers the call.
// A refused call costs the reading of two short texts and nothing more.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.h"
#include "common/result.h"
#include "webview/invoke.h"
#include "webview/permissions.h"

namespace pelk::webview {

inline constexpr std::size_t kMaxCallBytes = 8 * 1024 * 1024;
inline constexpr int kMaxCallDepth = 1000;

// Answers a call and reports true, or reports false for a name it does not know.
using CommandHandler = std::function<bool(const Invoke&)>;
// One of the layer's own operations; it answers the call itself.
using Operation = std::function<void(const Invoke&)>;

// The permission that the layer's operation `name` needs ("window.startDragging" ->
// "window:start-dragging"), or none when `name` is not one of the layer's operations.
std::optional<std::string_view> operation_permission(std::string_view name);

// What the relay hands over for one call.
struct CallEnvelope {
  std::string href;                 // the calling frame's address, as the relay read it
  std::optional<std::string> name;  // none when the page named no string
  // The page's message, a JSON object text {"args": ...}, read only once the call is
  // allowed; none when the relay held back a message longer than kMaxCallBytes.
  std::function<std::optional<std::string>()> read_message;
};

// The message's "args" (an empty object when absent), or the rejection text for a message
// that is too large, too deep or not a JSON object.
Result<json::Json> read_call_arguments(std::string_view message);

// How the bridge names a calling page in its refusals.
std::string page_text(const PageContext& page);

class CallRouter {
 public:
  CallRouter(const Permissions& permissions, std::string window, std::string app_scheme)
      : permissions_(permissions), window_(std::move(window)), app_scheme_(std::move(app_scheme)) {}

  void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }
  // `name` must be one that operation_permission() knows.
  void add_operation(std::string name, Operation operation) { operations_[std::move(name)] = std::move(operation); }

  // Routes one call from the page committed at `committed_uri`. Every call is answered
  // through `responder`: here, or by the operation or command it reaches.
  void route(std::string_view committed_uri, const CallEnvelope& envelope, AppHandle& app,
             std::shared_ptr<Responder> responder) const;

 private:
  const Permissions& permissions_;
  std::string window_;
  std::string app_scheme_;
  CommandHandler handler_;
  std::map<std::string, Operation, std::less<>> operations_;
};

}  // namespace pelk::webview
