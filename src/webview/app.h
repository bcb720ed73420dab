// The application: a builder that takes plug-ins, managed state, one setup hook and one
// command handler, and an application that shows the configured window on the embedded
// start page and runs the GTK event loop on the calling (main) thread.
//
// Flow of a page's call: window.pelk (page world, top frame) -> DOM event -> relay (an
// isolated world, top frame only) -> script message with reply -> CallRouter: permission
// check on the page's committed origin and the name, then the arguments -> one of the
// layer's operations or the command handler -> the answer, posted to the main thread and
// dropped if the page has navigated since.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/app_handle.h"
#include "webview/context.h"
#include "webview/invoke.h"
#include "webview/plugin.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace pelk::webview {

class AppCore;

using SetupHook = std::function<void(AppHandle&)>;

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Creates the window, runs the setup hook, then the event loop. Closing the window ends
  // the process at once: nothing is torn down, so managed state (and the children it may
  // hold) outlives us.
  [[noreturn]] void run();

  // For tests, which drive the loop themselves: create the window and run the setup hook.
  void start();
  // One pass of the main loop.
  void iterate(bool may_block);
  AppHandle& handle();
  GtkWidget* gtk_window();
  // The window's view; the first load of a site may replace it (see spare_view_ready).
  WebKitWebView* web_view();
  // A fresh view, its web process started, waits for the first load of a site.
  bool spare_view_ready() const;
  // Messages that reached the bridge, allowed or not.
  uint64_t bridge_messages() const;
  // Navigations, responses and downloads that the window refused.
  uint64_t refused_loads() const;
  bool window_closed() const;

  // Tests drive the waits before a lost page is shown again: once held, a reload the window
  // decides on waits for release_held_reload() instead of its time.
  struct Reload {
    std::string page;
    std::chrono::milliseconds wait{0};
  };
  void hold_reloads();
  std::optional<Reload> held_reload() const;
  void release_held_reload();

 private:
  friend class Builder;
  explicit App(AppCore* core) : core_(core) {}
  AppCore* core_;
};

class SandboxCheck;

class Builder {
 public:
  // Begins the check of WebKit's sandbox, which the window needs before its first web process.
  Builder();
  ~Builder();
  Builder& plugin(Plugin plugin);
  // Registers managed state. It is never destroyed.
  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    states_.emplace_back(std::type_index(typeid(T)), new T(std::forward<Args>(args)...));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  // Initialises the window system and the plug-ins; fails with the window system's text.
  Result<std::unique_ptr<App>> build(Context context);

 private:
  std::vector<Plugin> plugins_;
  std::vector<std::pair<std::type_index, void*>> states_;
  SetupHook setup_;
  CommandHandler handler_;
  std::unique_ptr<SandboxCheck> sandbox_;
};

}  // namespace pelk::webview
