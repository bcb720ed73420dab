/*
 * Builds the plug-ins for opening links, relaunching and updating, each a Plugin value filled with
 * handlers that run later, when a page calls. The opener and relaunch handlers answer before they
 * return, while the updater's hand their work to the blocking pool and answer from there. The
 * updater's init gives the host either an updater or none, and its operations ask the application
 * for it at each call.
 */
#include <gio/gio.h>

#include "common/async_runtime.h"
#include "webview/plugin.h"

namespace pelk::webview {
namespace {

// A click that the page left alone, without Meta or Alt, on an http(s), mailto or tel link
// meant for a new window (target "_blank", or Ctrl/Shift held) goes to the opener.
constexpr const char* kLinkClickScript = R"JS(
(() => {
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const path = typeof e.composedPath === 'function' ? e.composedPath() : [];
    let a = path.find((n) => n instanceof HTMLAnchorElement || n instanceof HTMLAreaElement);
    if (!a && e.target instanceof Element) a = e.target.closest('a[href], area[href]');
    if (!a || !a.href) return;
    let url;
    try { url = new URL(a.href); } catch (_) { return; }
    if (!schemes.includes(url.protocol)) return;
    if (a.target === '_blank' || e.ctrlKey || e.shiftKey) {
      e.preventDefault();
      window.pelk.invoke('opener.openUrl', { url: url.href }).catch(() => {});
    }
  });
})();
)JS";

}  // namespace

Status open_in_default_browser(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  // GIO owns the message through the error, so it is copied before the error is freed.
  std::string text = error ? error->message : "no application could open the address";
  if (error) g_error_free(error);
  return make_error(text);
}

Plugin opener_plugin() {
  Plugin p;
  p.name = "opener";
  p.page_script = kLinkClickScript;
  p.operations["opener.openUrl"] = [](const Invoke& call) {
    auto url = call.string_arg("url");
    // Each failure returns at once, so the call gets exactly one answer.
    if (!url.ok()) return call.reject(url.error().text);
    auto opened = open_in_default_browser(*url);
    if (!opened.ok()) return call.reject(opened.error().text);
    call.resolve(nullptr);
  };
  return p;
}

Plugin process_plugin() {
  Plugin p;
  p.name = "process";
  p.operations["process.relaunch"] = [](const Invoke& call) {
    auto restarted = call.app().restart();
    // Only a failed restart comes back.
    call.reject(restarted.ok() ? "restart did not happen" : restarted.error().text);
  };
  return p;
}

Plugin updater_plugin(UpdaterFactory factory) {
  Plugin p;
  p.name = "updater";
  // The factory is captured by value, since init runs after this function has returned.
  p.init = [factory](PluginHost& host) {
    // Calling an empty std::function would throw, so a missing factory is settled first, with no
    // reason given.
    if (!factory) return host.set_updater(nullptr, "");
    // Starts as an error only so that it can be assigned inside the try; both ways out of the try
    // replace it.
    Result<std::unique_ptr<UpdaterPlugin>> made = make_error("");
    try {
      // An exception from the factory becomes an ordinary error below, so it leaves the updater
      // unavailable instead of escaping from init.
      made = factory(host.context().updater, host.handle());
    } catch (...) {
      made = make_error(AsyncRuntime::failure_text(std::current_exception()));
    }
    if (!made.ok()) return host.set_updater(nullptr, made.error().text);
    host.set_updater(std::move(made.value()), "");
  };
  auto unavailable = [](const Invoke& call) { call.reject("the updater is unavailable"); };
  p.operations["updater.check"] = [unavailable](const Invoke& call) {
    UpdaterPlugin* updater = call.app().updater();
    if (!updater) return unavailable(call);
    // The job may run after this handler has returned, so it holds its own copy of the call. The
    // updater is held by plain pointer and must outlive the job.
    call.app().spawn_blocking([call, updater] {
      std::function<Result<json::OJson>()> body = [updater] { return updater->page_check(); };
      call.answer(AsyncRuntime::guarded(body));
    });
  };
  p.operations["updater.downloadAndInstall"] = [unavailable](const Invoke& call) {
    UpdaterPlugin* updater = call.app().updater();
    if (!updater) return unavailable(call);
    call.app().spawn_blocking([call, updater] {
      // The return type is spelled out because the body returns an error on one path and JSON on
      // the other. Success carries only null.
      std::function<Result<json::OJson>()> body = [updater]() -> Result<json::OJson> {
        auto done = updater->page_download_and_install();
        if (!done.ok()) return done.error();
        return json::OJson(nullptr);
      };
      call.answer(AsyncRuntime::guarded(body));
    });
  };
  return p;
}

}  // namespace pelk::webview
