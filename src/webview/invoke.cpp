/*
 * Builds the answers to a page's command call and checks its arguments before a handler uses them.
 * The argument getters return either a typed value or an InvalidInput error whose text comes from
 * the text builders further down. A handler can return that error as its outcome, and answer then
 * passes the text on to the responder.
 */
#include "webview/invoke.h"

namespace pelk::webview {
namespace {

// Integer, unsigned and float kinds share one wording, so 2 and 1.5 both read "a number".
std::string json_type(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null: return "null";
    case json::Json::value_t::boolean: return "a boolean";
    case json::Json::value_t::string: return "a string";
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned:
    case json::Json::value_t::number_float: return "a number";
    case json::Json::value_t::object: return "an object";
    case json::Json::value_t::array: return "an array";
    default: return "an unsupported value";
  }
}

}  // namespace

// The arguments move once into a shared const object, which copies then point to. The application
// is kept as a plain pointer, so it must outlive every copy.
Invoke::Invoke(std::string command, json::Json args, AppHandle& app, std::shared_ptr<Responder> responder)
    : command_(std::move(command)), args_(std::make_shared<const json::Json>(std::move(args))), app_(&app), responder_(std::move(responder)) {}

// Only the error's text reaches the responder; its kind is dropped here.
void Invoke::answer(Result<json::OJson> outcome) const {
  if (outcome.ok()) resolve(std::move(outcome.value()));
  else reject(outcome.error().text);
}

Result<std::string> Invoke::string_arg(std::string_view key) const {
  const json::Json& args = *args_;
  // Arguments that are not an object are never searched: an array or null is reported as a missing
  // key, not as a wrong type.
  auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || it == args.end()) return make_error(ErrorKind::InvalidInput, missing_argument_text(command_, key));
  if (!it->is_string()) return make_error(ErrorKind::InvalidInput, wrong_argument_text(command_, key, "a string", *it));
  return it->get<std::string>();
}

Result<bool> Invoke::bool_arg(std::string_view key) const {
  const json::Json& args = *args_;
  auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || it == args.end()) return make_error(ErrorKind::InvalidInput, missing_argument_text(command_, key));
  // There is no conversion: the string "true" or the number 1 is refused.
  if (!it->is_boolean()) return make_error(ErrorKind::InvalidInput, wrong_argument_text(command_, key, "a boolean", *it));
  return it->get<bool>();
}

std::string unknown_command_text(std::string_view command) {
  return "command `" + std::string(command) + "` does not exist";
}

std::string refused_text(std::string_view operation, std::string_view page) {
  return "`" + std::string(operation) + "` is not allowed for " + std::string(page);
}

std::string missing_argument_text(std::string_view command, std::string_view key) {
  return "invalid arguments for command `" + std::string(command) + "`: missing key `" + std::string(key) + "`";
}

std::string wrong_argument_text(std::string_view command, std::string_view key, std::string_view expected,
                                const json::Json& found) {
  return "invalid arguments for command `" + std::string(command) + "`: key `" + std::string(key) +
         "` must be " + std::string(expected) + ", found " + json_type(found);
}

}  // namespace pelk::webview
