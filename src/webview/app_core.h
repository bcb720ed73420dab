// Internal: the application behind App and AppHandle. GTK and WebKit are touched on the
// main thread only; other threads reach it through post().
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "common/async_runtime.h"
#include "webview/app.h"
#include "webview/reload_pacing.h"
#include "webview/sandbox.h"

namespace pelk::webview {

class MainWindow;

class AppCore final : public AppHandle, public PluginHost {
 public:
  AppCore(Context context, std::vector<Plugin> plugins, std::vector<std::pair<std::type_index, void*>> states,
          SetupHook setup, CommandHandler handler, std::unique_ptr<SandboxCheck> sandbox);

  // AppHandle
  void emit(std::string_view event, const json::OJson& payload) override;
  WindowControl* window(std::string_view label) override;
  void spawn_async(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> task) override;
  void run_on_main(std::function<void()> task) override { post(std::move(task)); }
  Status restart() override;
  Result<std::filesystem::path> home_dir() override;
  std::string package_version() override { return context_.package.version; }
  UpdaterPlugin* updater() override { return updater_.get(); }

  // PluginHost
  const Context& context() const override { return context_; }
  AppHandle& handle() override { return *this; }
  void set_updater(std::unique_ptr<UpdaterPlugin> updater, std::string reason) override;

  void init_plugins();
  void start();  // window, start page, setup hook
  // Runs a task on the main thread; tasks run in the order they were posted.
  void post(std::function<void()> task);

  // Loads an address in the window: the only way the application's own scheme is shown. An
  // address the window does not show is refused here, and the page shown stays.
  void load(const std::string& url);

  // Bridge (bridge.cpp): the scripts and the handler of a view's content manager; its
  // page's calls reach the router once it is connected.
  void install_bridge(WebKitUserContentManager* ucm);
  void connect_bridge(WebKitUserContentManager* ucm);
  void install_operations();  // the layer's own operations and the plug-ins', into the router
  void on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_committed(const std::string& uri);
  void deliver_event(const std::string& event, const std::string& payload_json);
  uint64_t generation() const { return generation_; }
  const std::string& committed_uri() const { return committed_uri_; }
  // The committed page is the application's own (or none is committed yet).
  bool shows_own_page() const;

  // Assets and navigation policy (scheme.cpp)
  void serve_asset(WebKitURISchemeRequest* request);
  // Why a navigation to uri is refused, or empty when it may go ahead.
  std::string navigation_refusal(const std::string& uri);
  // The window refused a navigation or a response, for this reason.
  void note_refusal(std::string reason);
  // The main frame's load failed (WebKit's load-failed): true when the window has taken care
  // of it and WebKit must not put its error page in. A refused load never leaves the window
  // empty: the page it lost is shown again, paced, or else the start page.
  bool on_load_failed(WebKitLoadEvent event, const std::string& failing_uri, const GError* error);
  // The page's web process is gone: loads the page it showed again, paced by death_pacing_,
  // or the start page when it showed none or its site keeps dying.
  void on_web_process_died(const char* how);
  // Loads the page waiting to be shown again, now.
  void run_reload();
  void cancel_reload();

  // The window (window.cpp)
  void create_window();
  WebKitWebView* new_view();
  void attach_view(WebKitWebView* view);  // the window's view from now on: its page may call
  // The spare view (window.cpp): a view whose web process starts with the window's first.
  // The first load of another site takes it when it is ready, and the view that showed our
  // own page ends with its process; otherwise the spare ends there.
  void prepare_spare_view();
  void on_spare_loaded();
  void drop_spare_view();
  void use_spare_view();
  // The window's size to be (the hand-over's): the spare's first page paints at it.
  void size_spare_view(int width, int height);
  // The spare is the window's view but paints its first page off screen until that page's
  // first frame is there (or kFirstFrameWait is over); a change of the window waits so long.
  bool view_arriving() const { return spare_.arriving && !spare_.landed; }
  void on_spare_damage();
  bool covers_host();
  void spare_view_landed();
  // Moves the spare, still realized, into the window in place of the view it replaces.
  void move_spare_into_window();
  void close_window();
  void minimize_window();
  Status start_dragging();
  void record_press(int button, int root_x, int root_y, uint32_t time);

  std::unique_ptr<SandboxCheck> sandbox_;  // begun with the builder, asked by create_window
  GtkWidget* gtk_window_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  struct Spare {
    WebKitWebView* view = nullptr;  // ours until it is in the window
    GtkWidget* host = nullptr;      // the off-screen window it paints in until then
    bool spent = false;             // the first load of a site has come: no spare after it
    bool ready = false;             // its blank page has loaded
    bool arriving = false;          // the window's view, still in its host
    bool landed = false;            // its first page has painted there, or the wait is over
    WebKitWebView* leaving = nullptr;  // the view it replaces, in the window until it moves in
    guint wait = 0;                 // the wait for its first page's frame (kFirstFrameWait)
  } spare_;
  std::atomic<uint64_t> bridge_messages_{0};
  uint64_t refused_loads_ = 0;  // navigations, responses and downloads refused
  std::string page_before_;     // what the window showed before the page committed last
  std::string program_load_;    // the address load() asked for, until it commits or fails
  bool load_failed_ = false;    // the current load failed
  bool showing_again_ = false;  // a page shown again after a refusal has not loaded yet
  bool closed_ = false;
  bool looping_ = false;  // inside run(): closing the window ends the process
  std::optional<App::Reload> reload_;  // a page to show again, waiting for its turn
  bool hold_reloads_ = false;          // tests release reloads themselves

 private:
  static gboolean drain_main_queue(gpointer self);
  static gboolean reload_now(gpointer self);

  Context context_;
  std::vector<Plugin> plugins_;
  std::map<std::type_index, void*> states_;
  SetupHook setup_;
  CommandHandler handler_;
  CallRouter router_;  // reads context_.permissions
  AsyncRuntime runtime_;
  std::unique_ptr<UpdaterPlugin> updater_;
  std::string updater_unavailable_;
  MainWindow* main_window_ = nullptr;
  std::vector<std::string> argv_;
  std::string exe_path_;

  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;

  std::string committed_uri_;
  uint64_t generation_ = 0;
  std::map<std::string, std::set<int64_t>> listeners_;  // event -> listener ids of this page
  std::string own_load_;  // the application's own load of its scheme, still to be allowed
  ReloadPacing death_pacing_;    // pages lost with their web process
  ReloadPacing refusal_pacing_;  // pages lost to loads refused after WebKit had let them go
  std::string refusal_reason_;   // why the window refused the last navigation or response
  guint reload_timer_ = 0;       // counts down reload_'s wait

  // A refused load after commit: the site that was shown before is shown again, paced, or
  // else the setup page at once.
  void show_page_before(const std::string& reason);
  // The window gives up on what it was showing: the setup page at once, with one line.
  void show_setup_page(const std::string& line);
  // In place of WebKit's error page for a load that failed; answers true.
  bool show_error_page(const std::string& failing_uri, const std::string& reason);
  void load_later(const std::string& page, std::chrono::milliseconds wait);

  struct Press {
    int button = 0;
    int root_x = 0;
    int root_y = 0;
    uint32_t time = 0;
    bool valid = false;
  } last_press_;

 protected:
  void* state_slot(std::type_index type) override;
};

// What the spare view shows until it is used: a blank page, marked as the spare's.
inline constexpr const char* kSparePage = "about:blank#pelk-spare";
// The colour the spare's host paints where its view paints nothing.
inline constexpr unsigned char kHostMark[3] = {0x01, 0x02, 0x03};
// How long the window waits with its changes for the first frame of the spare's first page.
inline constexpr guint kFirstFrameWait = 3000;  // ms

}  // namespace pelk::webview
