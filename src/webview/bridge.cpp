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
    if (m.ok) p.resolve(m.value === undefined ? null : m.value);
    else p.reject(String(m.error));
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
    return send('event.listen', { event: String(event), handler: id }).then(
      () => () => {
        if (listeners.delete(id)) send('event.unlisten', { event: String(event), handler: id }).catch(() => {});
      },
      (err) => { listeners.delete(id); throw err; });
  };
  const api = {
    invoke: (cmd, args) => send(cmd, args),
    event: Object.freeze({ listen }),
    window: Object.freeze({
      close: () => send('window.close'),
      minimize: () => send('window.minimize'),
      startDragging: () => send('window.startDragging'),
    }),
    updater: Object.freeze({
      check: () => send('updater.check'),
      downloadAndInstall: () => send('updater.downloadAndInstall'),
    }),
    process: Object.freeze({ relaunch: () => send('process.relaunch') }),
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
// message handler. Iframes have neither the relay nor the handler. It hands over the name
// apart from the message, so that the program can refuse a call without reading the rest;
// an over-long name is no name. A message longer than the program takes is held back
// here: carrying it over would hold the program's main thread while WebKit copies it.
// Every answer comes back as the rejection text of the message's promise: a JSON text
// {"ok", "value"|"error"}. A rejection that is not such a text is WebKit's own.
constexpr const char* kRelayScript = R"JS(
(() => {
  const handler = window.webkit.messageHandlers.pelk;
  const reply = (m) => document.dispatchEvent(new CustomEvent('pelk:reply', { detail: JSON.stringify(m) }));
  document.addEventListener('pelk:call', (e) => {
    if (typeof e.detail !== 'string') return;
    let call;
    try { call = JSON.parse(e.detail); } catch (_) { return; }
    if (call === null || typeof call !== 'object') return;
    const id = call.id;
    const name = typeof call.cmd === 'string' && call.cmd.length <= 1024 ? call.cmd : null;
    const message = e.detail.length > MAX_CALL_BYTES ? null : e.detail;
    handler.postMessage({ href: location.href, name, message }).then(
      () => reply({ id, ok: false, error: 'malformed answer' }),
      (error) => {
        const text = error && error.message !== undefined ? String(error.message) : String(error);
        let a = null;
        try { a = JSON.parse(text); } catch (_) {}
        if (a !== null && typeof a === 'object' && typeof a.ok === 'boolean') {
          reply({ id, ok: a.ok, value: a.value, error: a.error });
        } else {
          reply({ id, ok: false, error: text });
        }
      });
  });
})();
)JS";

constexpr const char* kEmitBody =
    "document.dispatchEvent(new CustomEvent('pelk:event', { detail: message })); return null;";

// Answers one page call on the main thread, once, and only while that page is shown. The
// answer travels as a JSON text, so that no byte of it (a NUL in a name a page called
// included) is lost on the way.
//
// It goes back as an error message, which needs no JavaScript value. A value would have to
// be made in the JS context of the message, which belongs to WebKit: WebKit lets that
// context go after 10 s without messages and makes a new one for the next. A call answered
// later than that (an install on a slow connection) would make its answer in a context
// WebKit had let go, and the program crashed some time after, inside JavaScriptCore, when
// that context's VM and WebKit's next one were destroyed.
class ReplyResponder final : public Responder {
 public:
  ReplyResponder(AppCore* core, WebKitScriptMessageReply* reply)
      : core_(core), reply_(webkit_script_message_reply_ref(reply)), generation_(core->generation()) {}
  ~ReplyResponder() override {
    if (!answered_.exchange(true)) send(rejection("the call was dropped without an answer"));
  }
  void resolve(json::OJson value) override {
    if (answered_.exchange(true)) return;
    json::OJson answer = json::OJson::object();
    answer["ok"] = true;
    answer["value"] = std::move(value);
    send(json::dump_compact(answer));
  }
  void reject(std::string text) override {
    if (!answered_.exchange(true)) send(rejection(std::move(text)));
  }

 private:
  static std::string rejection(std::string text) {
    json::OJson answer = json::OJson::object();
    answer["ok"] = false;
    answer["error"] = std::move(text);
    return json::dump_compact(answer);
  }

  void send(std::string answer) {
    core_->post([core = core_, reply = reply_, generation = generation_, answer = std::move(answer)] {
      if (core->generation() == generation) webkit_script_message_reply_return_error_message(reply, answer.c_str());
      webkit_script_message_reply_unref(reply);
    });
  }

  AppCore* core_;
  WebKitScriptMessageReply* reply_;
  uint64_t generation_;
  std::atomic<bool> answered_{false};
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<AppCore*>(self)->on_bridge_message(value, reply);
  return TRUE;
}

// A string property of the relay's message, every byte of it (NULs included).
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (value && jsc_value_is_string(value)) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    out = data ? std::string(data, size) : std::string();
    if (bytes) g_bytes_unref(bytes);
  }
  if (value) g_object_unref(value);
  return out;
}

}  // namespace

void AppCore::install_bridge(WebKitUserContentManager* ucm) {
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, kBridgeWorld);
  auto add = [ucm](const std::string& source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  };
  std::string relay = kRelayScript;
  relay.replace(relay.find("MAX_CALL_BYTES"), 14, std::to_string(kMaxCallBytes));
  add(relay, kBridgeWorld);
  if (context_.global_script) {
    add(kPageScript, nullptr);
    for (const auto& p : plugins_)
      if (!p.page_script.empty()) add(p.page_script, nullptr);
  }
}

void AppCore::connect_bridge(WebKitUserContentManager* ucm) {
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_message), this);
}

void AppCore::install_operations() {
  router_.set_command_handler(handler_);
  auto listen = [this](const Invoke& call, bool on) {
    auto event = call.string_arg("event");
    if (!event.ok()) return call.reject(event.error().text);
    const json::Json& args = call.args();
    auto id = args.find("handler");  // args is an object here: "event" was found in it
    if (id == args.end() || !id->is_number_integer()) return call.reject(missing_argument_text(call.command(), "handler"));
    if (on) listeners_[*event].insert(id->get<int64_t>());
    else listeners_[*event].erase(id->get<int64_t>());
    call.resolve(nullptr);
  };
  router_.add_operation("event.listen", [listen](const Invoke& call) { listen(call, true); });
  router_.add_operation("event.unlisten", [listen](const Invoke& call) { listen(call, false); });
  router_.add_operation("window.close", [this](const Invoke& call) {
    call.resolve(nullptr);
    close_window();
  });
  router_.add_operation("window.minimize", [this](const Invoke& call) {
    minimize_window();
    call.resolve(nullptr);
  });
  router_.add_operation("window.startDragging", [this](const Invoke& call) {
    auto started = start_dragging();
    started.ok() ? call.resolve(nullptr) : call.reject(started.error().text);
  });
  for (const auto& p : plugins_)
    for (const auto& [name, operation] : p.operations) router_.add_operation(name, operation);
}

void AppCore::on_committed(const std::string& uri) {
  committed_uri_ = uri;
  ++generation_;
  listeners_.clear();
}

void AppCore::on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  ++bridge_messages_;
  auto responder = std::make_shared<ReplyResponder>(this, reply);
  if (!jsc_value_is_object(value)) return responder->reject("malformed call");
  CallEnvelope envelope;
  envelope.href = string_property(value, "href").value_or("");
  envelope.name = string_property(value, "name");
  // Read only for an allowed call; the value lives until this handler returns.
  envelope.read_message = [value] { return string_property(value, "message"); };
  router_.route(committed_uri_, envelope, *this, std::move(responder));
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
