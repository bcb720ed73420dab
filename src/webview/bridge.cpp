#include "common/url.h"
#include "webview/app_core.h"

namespace pelk::webview {
namespace {

constexpr const char* kBridgeWorld = "pelk-bridge";
constexpr const char* kHandlerName = "pelk";

// window.pelk, in the page's own world of the top frame. It talks to the relay through DOM
// events; it never sees the message handler itself.
constexpr const char* kPageScript = R"JS(
(() => {
  if (window.pelk) return;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  const send = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextCall++;
    let detail;
    try {
      detail = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (err) {
      reject(String(err && err.message || err));
      return;
    }
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('pelk:call', { detail }));
  });
  document.addEventListener('pelk:reply', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) {
      let value = null;
      try { value = JSON.parse(m.value); } catch (_) {}
      p.resolve(value);
    } else {
      p.reject(String(m.error));
    }
  });
  document.addEventListener('pelk:event', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    for (const [id, l] of Array.from(listeners)) {
      if (l.event !== m.event) continue;
      try { l.handler({ event: m.event, id, payload: m.payload }); }
      catch (err) { setTimeout(() => { throw err; }); }
    }
  });
  const listen = (event, handler) => {
    const id = nextListener++;
    // Registered before asking, so an event sent right after the grant is not missed.
    listeners.set(id, { event: String(event), handler });
    return send('plugin:event|listen', { event: String(event), handler: id }).then(
      () => () => {
        if (listeners.delete(id)) send('plugin:event|unlisten', { event: String(event), handler: id }).catch(() => {});
      },
      (err) => { listeners.delete(id); throw err; });
  };
  const api = {
    invoke: (cmd, args) => send(cmd, args),
    event: Object.freeze({ listen }),
    window: Object.freeze({
      close: () => send('plugin:window|close'),
      minimize: () => send('plugin:window|minimize'),
      startDragging: () => send('plugin:window|start-dragging'),
    }),
    updater: Object.freeze({
      check: () => send('plugin:updater|check'),
      downloadAndInstall: () => send('plugin:updater|download-and-install'),
    }),
    process: Object.freeze({ relaunch: () => send('plugin:process|restart') }),
  };
  Object.defineProperty(window, 'pelk', { value: Object.freeze(api), writable: false, configurable: false });
  // Elements marked data-pelk-drag-region move the window when pressed with the main button.
  document.addEventListener('mousedown', (e) => {
    if (e.defaultPrevented || e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('[data-pelk-drag-region]');
    if (!region || e.target.closest('button, a, input, select, textarea') ) return;
    e.preventDefault();
    api.window.startDragging().catch(() => {});
  });
})();
)JS";

// The relay, in an isolated world of the top frame only: the one place that can reach the
// message handler. Iframes have neither the relay nor the handler.
constexpr const char* kRelayScript = R"JS(
(() => {
  const handler = window.webkit.messageHandlers.pelk;
  const reply = (m) => document.dispatchEvent(new CustomEvent('pelk:reply', { detail: JSON.stringify(m) }));
  document.addEventListener('pelk:call', (e) => {
    if (typeof e.detail !== 'string') return;
    let id;
    try { id = JSON.parse(e.detail).id; } catch (_) { return; }
    handler.postMessage(JSON.stringify({ message: e.detail, href: location.href })).then(
      (value) => reply({ id, ok: true, value }),
      (error) => reply({ id, ok: false, error: error && error.message !== undefined ? error.message : String(error) }));
  });
})();
)JS";

constexpr const char* kEmitBody =
    "document.dispatchEvent(new CustomEvent('pelk:event', { detail: message })); return null;";

// Answers one page call on the main thread, once, and only while that page is shown.
class ReplyResponder final : public Responder {
 public:
  ReplyResponder(AppCore* core, WebKitScriptMessageReply* reply, JSCContext* js)
      : core_(core), reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))),
        generation_(core->generation()) {}
  ~ReplyResponder() override {
    if (!answered_.exchange(true)) send(false, "the call was dropped without an answer");
  }
  void resolve(json::OJson value) override {
    if (!answered_.exchange(true)) send(true, json::dump_compact(value));
  }
  void reject(std::string text) override {
    if (!answered_.exchange(true)) send(false, std::move(text));
  }

 private:
  void send(bool ok, std::string text) {
    core_->post([core = core_, reply = reply_, js = js_, generation = generation_, ok, text = std::move(text)] {
      if (core->generation() == generation) {
        if (ok) {
          JSCValue* value = jsc_value_new_string(js, text.c_str());
          webkit_script_message_reply_return_value(reply, value);
          g_object_unref(value);
        } else {
          webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }

  AppCore* core_;
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  uint64_t generation_;
  std::atomic<bool> answered_{false};
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<AppCore*>(self)->on_bridge_message(value, reply);
  return TRUE;
}

std::string page_text(const PageContext& page) {
  if (page.local) return "the application's own page";
  if (page.origin) return "pages of " + page.origin->text();
  return "this page";
}

std::optional<std::string> origin_key(const std::string& uri) {
  auto parsed = url::parse(uri);
  if (!parsed.ok()) return std::nullopt;
  return parsed->scheme + "://" + parsed->host.value_or("") + ":" +
         std::to_string(parsed->port_or_default().value_or(0));
}

}  // namespace

void AppCore::install_bridge(WebKitUserContentManager* ucm) {
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, kBridgeWorld);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_message), this);
  auto add = [ucm](const std::string& source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  };
  add(kRelayScript, kBridgeWorld);
  if (context_.global_script) {
    add(kPageScript, nullptr);
    for (const auto& p : plugins_)
      if (!p.page_script.empty()) add(p.page_script, nullptr);
  }
}

void AppCore::on_committed(const std::string& uri) {
  committed_uri_ = uri;
  ++generation_;
  listeners_.clear();
}

void AppCore::on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  ++bridge_messages_;
  auto fail = [reply](const char* text) { webkit_script_message_reply_return_error_message(reply, text); };
  if (!jsc_value_is_string(value)) return fail("malformed call");
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  json::Json envelope = json::Json::parse(text, nullptr, false);
  if (!envelope.is_object() || !envelope["message"].is_string() || !envelope["href"].is_string())
    return fail("malformed call");
  json::Json message = json::Json::parse(envelope["message"].get<std::string>(), nullptr, false);
  if (!message.is_object() || !message["cmd"].is_string()) return fail("malformed call");

  // The relay's own reading of the address must agree with the committed page; a call
  // that raced a navigation is not trusted with either page's rights.
  if (origin_key(envelope["href"].get<std::string>()) != origin_key(committed_uri_))
    return fail("the page changed while calling");
  PageContext page = page_context(context_.window.label, committed_uri_, context_.app_scheme);

  json::Json args = message.contains("args") ? message["args"] : json::Json::object();
  auto responder = std::make_shared<ReplyResponder>(this, reply, jsc_value_get_context(value));
  if (!args.is_object()) return responder->reject("the arguments of a call must be a JSON object");
  route(message["cmd"].get<std::string>(), std::move(args), page, std::move(responder));
}

void AppCore::route(const std::string& name, json::Json args, const PageContext& page,
                    std::shared_ptr<Responder> responder) {
  Invoke call(name, std::move(args), *this, responder);
  if (name.rfind("plugin:", 0) == 0) return run_framework_operation(name, call, page);
  if (!context_.permissions.may_call_command(page)) return call.reject(refused_text(name, page_text(page)));
  bool handled = false;
  if (handler_) {
    try {
      handled = handler_(call);
    } catch (...) {
      return call.reject(AsyncRuntime::failure_text(std::current_exception()));
    }
  }
  if (!handled) call.reject(unknown_command_text(name));
}

void AppCore::run_framework_operation(const std::string& name, const Invoke& call, const PageContext& page) {
  // "plugin:window|close" -> plug-in "window", operation "close", permission "window:close".
  std::string rest = name.substr(7);
  std::size_t bar = rest.find('|');
  std::string plugin = rest.substr(0, bar);
  std::string op = bar == std::string::npos ? "" : rest.substr(bar + 1);
  std::string permission = plugin + ":" + (op == "unlisten" ? std::string("listen") : op);
  if (!context_.permissions.may_use(page, permission)) return call.reject(refused_text(name, page_text(page)));

  if (plugin == "event" && (op == "listen" || op == "unlisten")) {
    auto event = call.string_arg("event");
    const json::Json& id = call.args().contains("handler") ? call.args()["handler"] : json::Json();
    if (!event.ok()) return call.reject(event.error().text);
    if (!id.is_number_integer()) return call.reject(missing_argument_text(name, "handler"));
    if (op == "listen") listeners_[*event].insert(id.get<int64_t>());
    else listeners_[*event].erase(id.get<int64_t>());
    return call.resolve(nullptr);
  }
  if (plugin == "window") {
    if (op == "close") {
      call.resolve(nullptr);
      return close_window();
    }
    if (op == "minimize") {
      minimize_window();
      return call.resolve(nullptr);
    }
    if (op == "start-dragging") {
      auto started = start_dragging();
      return started.ok() ? call.resolve(nullptr) : call.reject(started.error().text);
    }
  }
  for (const auto& p : plugins_) {
    if (p.name != plugin) continue;
    auto it = p.operations.find(op);
    if (it == p.operations.end()) break;
    try {
      it->second(call);
    } catch (...) {
      call.reject(AsyncRuntime::failure_text(std::current_exception()));
    }
    return;
  }
  call.reject(refused_text(name, page_text(page)));
}

void AppCore::deliver_event(const std::string& event, const std::string& payload_json) {
  auto it = listeners_.find(event);
  if (!view_ || it == listeners_.end() || it->second.empty()) return;
  json::OJson message = {{"event", event}, {"payload", json::OJson::parse(payload_json)}};
  std::string detail = json::dump_compact(message);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "message", g_variant_new_string(detail.c_str()));
  webkit_web_view_call_async_javascript_function(view_, kEmitBody, -1, g_variant_builder_end(&builder), kBridgeWorld,
                                                 nullptr, nullptr, nullptr, nullptr);
}

}  // namespace pelk::webview
