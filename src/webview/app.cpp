#include "webview/app.h"

#include <pwd.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/spawn_signals.h"
#include "webview/app_core.h"
#include "webview/main_window.h"
#include "webview/sandbox.h"

extern char** environ;

namespace pelk::webview {
namespace {

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::vector<std::string> args;
  std::string text = s.str();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string own_executable() {
  // Resolved now: once a package update replaces the file, /proc/self/exe names the old,
  // deleted image and re-executing it would start the old version again.
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/proc/self/exe";
  return std::string(buf, static_cast<std::size_t>(n));
}

// Starts exe as a new process with argv and this process's environment, keeping only
// standard input, output and error, and with signals as a fresh launch finds them. Answers
// once exec has succeeded (glibc's posix_spawn reports an exec failure), or its error.
Status start_detached(const std::string& exe, char* const argv[]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const DefaultSignalsAttr attr;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, attr.get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return os_error(rc);
  return {};
}

}  // namespace

AppCore::AppCore(Context context, std::vector<Plugin> plugins, std::vector<std::pair<std::type_index, void*>> states,
                 SetupHook setup, CommandHandler handler, std::unique_ptr<SandboxCheck> sandbox)
    : sandbox_(std::move(sandbox)),
      context_(std::move(context)),
      plugins_(std::move(plugins)),
      setup_(std::move(setup)),
      handler_(std::move(handler)),
      router_(context_.permissions, context_.window.label, context_.app_scheme),
      runtime_(AsyncRuntime::Options{.workers = 4}),
      argv_(own_arguments()),
      exe_path_(own_executable()) {
  for (auto& [type, ptr] : states) states_.emplace(type, ptr);
  install_operations();
}

void* AppCore::state_slot(std::type_index type) {
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

void AppCore::set_updater(std::unique_ptr<UpdaterPlugin> updater, std::string reason) {
  updater_ = std::move(updater);
  updater_unavailable_ = std::move(reason);
}

void AppCore::init_plugins() {
  for (auto& p : plugins_)
    if (p.init) p.init(*this);
}

void AppCore::spawn_async(std::function<void()> task) { runtime_.spawn(std::move(task)); }
void AppCore::spawn_blocking(std::function<void()> task) { runtime_.spawn_blocking(std::move(task)); }

void AppCore::post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(queue_mu_);
  queue_.push_back(std::move(task));
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &AppCore::drain_main_queue, this, nullptr);
  }
}

gboolean AppCore::drain_main_queue(gpointer self) {
  auto* core = static_cast<AppCore*>(self);
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(core->queue_mu_);
    tasks.swap(core->queue_);
    core->drain_scheduled_ = false;
  }
  for (auto& t : tasks) {
    try {
      t();
    } catch (...) {
      // A main-thread task answers its own caller; nothing may unwind into GLib.
    }
  }
  return G_SOURCE_REMOVE;
}

void AppCore::emit(std::string_view event, const json::OJson& payload) {
  post([this, name = std::string(event), text = json::dump_compact(payload)] { deliver_event(name, text); });
}

WindowControl* AppCore::window(std::string_view label) {
  if (closed_ || !main_window_ || label != context_.window.label) return nullptr;
  return main_window_;
}

Status AppCore::restart() {
  std::vector<char*> argv;
  for (auto& a : argv_) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(exe_path_.data());
  argv.push_back(nullptr);
  // The new program is a new process: a lock or telemetry record that names this process
  // then names one that is gone, instead of the new program's own pid.
  auto started = start_detached(exe_path_, argv.data());
  if (!started) return started.error().context("restart " + exe_path_);
  // No teardown: the local services and everything else this process holds simply end with
  // it, or keep running as after a window close.
  std::fflush(nullptr);
  _exit(0);
}

Result<std::filesystem::path> AppCore::home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return make_error(ErrorKind::NotFound, "the home directory could not be determined");
}

void AppCore::start() {
  create_window();
  main_window_ = new MainWindow(this, GTK_WINDOW(gtk_window_));
  // The page is asked for before the window is shown: a web view shown before its web
  // process is there can stall the first paint by up to half a second.
  load(context_.local_url(context_.window.start_page));
  // The spare's web process starts right behind the setup page's. Painted by the CPU, the
  // setup page can be pressed about 150 ms after its process is up, and the spare must be
  // ready by then; asked for after the theme and the showing below it often was not.
  prepare_spare_view();
  // GTK loads its whole theme again for this (tens of milliseconds): done while the pages'
  // web processes start, and before anything is shown. WebKit hands the change on to pages.
  if (context_.window.dark)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  gtk_widget_show_all(gtk_window_);
  // The hook runs before the loop handles anything else, so no page call can come first.
  if (setup_) {
    try {
      setup_(*this);
    } catch (...) {
    }
  }
}

// --- App ------------------------------------------------------------------------------

App::~App() = default;  // the core is never destroyed: tasks may still hold its handle

void App::run() {
  start();
  core_->looping_ = true;
  gtk_main();
  std::fflush(nullptr);
  _exit(0);
}

void App::start() { core_->start(); }
void App::iterate(bool may_block) { g_main_context_iteration(nullptr, may_block); }
AppHandle& App::handle() { return *core_; }
GtkWidget* App::gtk_window() { return core_->gtk_window_; }
WebKitWebView* App::web_view() { return core_->view_; }
bool App::spare_view_ready() const { return core_->spare_.ready; }
uint64_t App::bridge_messages() const { return core_->bridge_messages_.load(); }
uint64_t App::refused_loads() const { return core_->refused_loads_; }
bool App::window_closed() const { return core_->closed_; }
void App::hold_reloads() { core_->hold_reloads_ = true; }
std::optional<App::Reload> App::held_reload() const {
  return core_->hold_reloads_ ? core_->reload_ : std::nullopt;
}
void App::release_held_reload() {
  if (core_->hold_reloads_) core_->run_reload();
}

// --- Builder --------------------------------------------------------------------------

Builder::Builder() : sandbox_(std::make_unique<SandboxCheck>()) {}
Builder::~Builder() = default;

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(Context context) {
  if (!gtk_init_check(nullptr, nullptr)) return make_error("failed to initialise GTK: cannot open display");
  if (!context.assets.find("/" + context.window.start_page))
    return make_error("the start page /" + context.window.start_page + " is not among the embedded assets");
  auto* core = new AppCore(std::move(context), std::move(plugins_), std::move(states_), std::move(setup_),
                           std::move(handler_), std::move(sandbox_));
  core->init_plugins();
  return std::unique_ptr<App>(new App(core));
}

}  // namespace pelk::webview
