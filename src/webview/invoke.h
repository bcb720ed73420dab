// One command call from a page, as the bridge hands it to the program's command handler:
// the name, the JSON argument object, the application handle and the responder through
// which it is answered exactly once (resolved with JSON or rejected with a text). An
// Invoke is cheap to copy: the copies share the arguments (never a deep copy of a page's
// JSON) and answer the same call, and only the first answer counts. Answers may be given
// from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace pelk::webview {

class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(json::OJson value) = 0;
  virtual void reject(std::string text) = 0;
};

class Invoke {
 public:
  Invoke(std::string command, json::Json args, AppHandle& app, std::shared_ptr<Responder> responder);

  const std::string& command() const { return command_; }
  const json::Json& args() const { return *args_; }
  AppHandle& app() const { return *app_; }

  void resolve(json::OJson value) const { responder_->resolve(std::move(value)); }
  void reject(std::string text) const { responder_->reject(std::move(text)); }
  // A body's outcome: its JSON value, or a rejection with its error text.
  void answer(Result<json::OJson> outcome) const;

  // Argument taking: the value under `key` must exist and have the JSON type asked for.
  // The error texts name the key and the command.
  Result<std::string> string_arg(std::string_view key) const;
  Result<bool> bool_arg(std::string_view key) const;

 private:
  std::string command_;
  std::shared_ptr<const json::Json> args_;
  AppHandle* app_;
  std::shared_ptr<Responder> responder_;
};

// The layer's own rejection texts.
std::string unknown_command_text(std::string_view command);
std::string refused_text(std::string_view operation, std::string_view page);
std::string missing_argument_text(std::string_view command, std::string_view key);
std::string wrong_argument_text(std::string_view command, std::string_view key, std::string_view expected,
                                const json::Json& found);

}  // namespace pelk::webview
