#include "lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "bootstrap/reconcile.h"
#include "lib/app_config.h"
#include "lib/commands.h"
#include "desktop_update/startup.h"
#include "desktop_update/update_state.h"
#include "desktop_update/update_http.h"
#include "desktop_update/updater.h"
#include "lib/runtime_supervisor.h"
#include "webview/app.h"

namespace pelk_desktop_lib {
namespace {

namespace webview = pelk::webview;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fail_start(const std::string& report) {
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

// The program's updater, configured by the build settings; pages reach it through
// window.pelk.updater and the update operations through AppHandle::updater().
webview::UpdaterFactory desktop_updater() {
  return [](const webview::UpdaterSettings&, pelk::AppHandle&) -> pelk::Result<std::unique_ptr<pelk::UpdaterPlugin>> {
    return std::unique_ptr<pelk::UpdaterPlugin>(
        new pelk::desktop_update::Updater(pelk::desktop_update::built_in_updater_config()));
  };
}

struct ContextJob {
  std::optional<pelk::Result<webview::Context>> built;
  std::string panic;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->built = build_context();
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown exception";
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
webview::Context build_context_on_own_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    fail_start("fatal error: unable to create thread with 8MiB stack: " + pelk::os_error(rc).text);
  pthread_join(thread, nullptr);
  if (!job.panic.empty() || !job.built || !job.built->ok()) {
    std::string cause = !job.panic.empty() ? job.panic : job.built ? job.built->error().text : "no context";
    fail_start("creating the generated application context panicked: " + cause);
  }
  return std::move(job.built->value());
}

}  // namespace

void run() {
  // Before any thread exists: the environment is never written once threads may read it.
  pelk::desktop_update::ensure_certificate_environment();
  webview::Builder builder;
  builder.plugin(webview::opener_plugin());
  builder.plugin(webview::process_plugin());
  builder.plugin(webview::updater_plugin(desktop_updater()));
  builder.manage<RuntimeSupervisor>();
  builder.manage<pelk::desktop_update::DesktopUpdateCoordinator>();
  builder.setup(setup_application);
  builder.invoke_handler(dispatch_command);

  webview::Context context = build_context_on_own_thread();
  auto app = builder.build(std::move(context));
  if (!app.ok()) fail_start("fatal error: Pelk desktop runtime failed: " + app.error().text);
  app.value()->run();
}

void setup_application(pelk::AppHandle& app) {
  pelk::bootstrap::reconcile_after_launch(app);
  pelk::desktop_update::start(app);
}

}  // namespace pelk_desktop_lib
