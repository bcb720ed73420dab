/*
 * Decides whether a page may make one call and hands a permitted call on. route() compares the two
 * addresses, maps the name to a permission through a fixed table, and asks for the message only
 * after the permission check passes. The parsed arguments and the responder then move into one
 * Invoke, which a registered operation or the command handler answers. Rejections before that
 * point go straight to the responder, later ones through the Invoke.
 */
#include "webview/call_router.h"

#include <array>

#include "common/async_runtime.h"
#include "common/url.h"

namespace pelk::webview {
namespace {

struct OperationName {
  std::string_view name;        // as the page API calls it
  std::string_view permission;  // as the application configuration grants it
};

// A permission cannot be derived from its name: `event.unlisten` shares `event:listen`, and
// `process.relaunch` needs `process:restart`. A name absent here is treated as a program command.
constexpr std::array<OperationName, 9> kOperations = {{
    {"event.listen", "event:listen"},
    {"event.unlisten", "event:listen"},
    {"window.close", "window:close"},
    {"window.minimize", "window:minimize"},
    {"window.startDragging", "window:start-dragging"},
    {"updater.check", "updater:check"},
    {"updater.downloadAndInstall", "updater:download-and-install"},
    {"process.relaunch", "process:restart"},
    {"opener.openUrl", "opener:open-url"},
}};

// Keeps scheme, host and port only: two paths on port 3000 of one host give the same key, while
// port 3001 gives another.
std::optional<std::string> origin_key(std::string_view uri) {
  auto parsed = url::parse(uri);
  if (!parsed.ok()) return std::nullopt;
  return parsed->scheme + "://" + parsed->host.value_or("") + ":" +
         std::to_string(parsed->port_or_default().value_or(0));
}

Error too_large() {
  return make_error(ErrorKind::InvalidInput,
                    "the call is too large: its message exceeds " + std::to_string(kMaxCallBytes) + " bytes");
}

}  // namespace

std::optional<std::string_view> operation_permission(std::string_view name) {
  for (const auto& op : kOperations)
    if (op.name == name) return op.permission;
  return std::nullopt;
}

std::string page_text(const PageContext& page) {
  if (page.local) return "the application's own page";
  if (page.origin) return "pages of " + page.origin->text();
  return "this page";
}

Result<json::Json> read_call_arguments(std::string_view message) {
  if (message.size() > kMaxCallBytes) return too_large();
  // Repeated keys are a page's own affair: the last one counts, as before.
  json::ParseOptions options{kMaxCallDepth, [](auto, auto) { return false; }};
  auto read = json::parse_strict(message, options);
  // Tested before the general failure below, which would otherwise report a too-deep message as
  // malformed.
  if (!read.ok() && json::is_too_deep(read.error()))
    return make_error(ErrorKind::InvalidInput, "the call is nested too deeply: more than " +
                                                   std::to_string(kMaxCallDepth) + " levels");
  if (!read.ok() || !read->is_object()) return make_error(ErrorKind::InvalidInput, "malformed call");
  json::Json& parsed = *read;
  auto args = parsed.find("args");
  // Absent arguments become `{}`, while an explicit `null` is found and passed on as null.
  if (args == parsed.end()) return json::Json::object();
  return std::move(*args);
}

void CallRouter::route(std::string_view committed_uri, const CallEnvelope& envelope, AppHandle& app,
                       std::shared_ptr<Responder> responder) const {
  // A call that raced a navigation is trusted with neither page's rights.
  if (origin_key(envelope.href) != origin_key(committed_uri))
    return responder->reject("the page changed while calling");
  if (!envelope.name) return responder->reject("malformed call");
  const std::string& name = *envelope.name;
  PageContext page = page_context(window_, committed_uri, app_scheme_);

  std::optional<std::string_view> permission = operation_permission(name);
  bool allowed = permission ? permissions_.may_use(page, *permission) : permissions_.may_call_command(page);
  if (!allowed) return responder->reject(refused_text(name, page_text(page)));

  // An empty reader counts as a held-back message, since calling an empty std::function would
  // throw.
  std::optional<std::string> message = envelope.read_message ? envelope.read_message() : std::nullopt;
  if (!message) return responder->reject(too_large().text);
  auto args = read_call_arguments(*message);
  if (!args.ok()) return responder->reject(args.error().text);
  // `responder` is moved from here, so every later answer has to go through `call`.
  Invoke call(name, std::move(args.value()), app, std::move(responder));

  if (permission) {
    auto op = operations_.find(name);
    // Permitted but never registered: the page gets the same refusal text as for a missing
    // permission.
    if (op == operations_.end()) return call.reject(refused_text(name, page_text(page)));
    try {
      op->second(call);
    } catch (...) {
      call.reject(AsyncRuntime::failure_text(std::current_exception()));
    }
    return;
  }
  bool handled = false;
  if (handler_) {
    try {
      handled = handler_(call);
    } catch (...) {
      return call.reject(AsyncRuntime::failure_text(std::current_exception()));
    }
  }
  // Also reached with no handler set, as `handled` then stays false.
  if (!handled) call.reject(unknown_command_text(name));
}

}  // namespace pelk::webview
