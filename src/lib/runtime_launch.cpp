#include "lib/runtime_launch.h"

#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "desktop_update/startup.h"
#include "lib/runtime_supervisor.h"
#include "local_runtime/start.h"

namespace pelk_desktop_lib {
namespace {

using pelk::local_runtime::RuntimeChildren;

// The launch under way, if any: later calls wait for its outcome instead of starting a
// second set of services.
std::mutex in_flight_mu;
std::shared_future<pelk::Status> in_flight;

bool holds_children(RuntimeSupervisor& supervisor) {
  std::lock_guard<std::mutex> lock(supervisor.mu);
  return supervisor.children.has_value();
}

pelk::Status launch(pelk::AppHandle& app, RuntimeSupervisor& supervisor, const StartServices& start,
                    const BeforeLaunch& before_launch) {
  // A launch that finished between this call's first look and now has stored its set.
  if (holds_children(supervisor)) return {};

  before_launch(app);

  // The start waits up to 45 s for the server: it runs on the blocking pool, and no lock is
  // held meanwhile.
  struct Outcome {
    pelk::Result<RuntimeChildren> children;
    bool task_failed = false;  // the task ended abnormally instead of returning
  };
  auto started = std::make_shared<std::promise<Outcome>>();
  auto outcome = started->get_future();
  app.spawn_blocking([&app, started, start] {
    try {
      started->set_value(Outcome{start(app)});
    } catch (const std::exception& e) {
      started->set_value(Outcome{pelk::make_error(std::string("local runtime start task failed: ") + e.what()), true});
    } catch (...) {
      started->set_value(Outcome{pelk::make_error("local runtime start task failed"), true});
    }
  });
  Outcome result = outcome.get();
  if (result.task_failed) return result.children.error();
  auto& children = result.children;
  if (!children.ok()) return pelk::make_error("local Pelk runtime failed closed: " + children.error().text);

  std::lock_guard<std::mutex> lock(supervisor.mu);
  // Only this launch can have stored a set since the check above; a stored set is kept.
  if (!supervisor.children) supervisor.children.emplace(std::move(children.value()));
  return {};
}

}  // namespace

pelk::Status runtime_launch(pelk::AppHandle& app, const StartServices& start, const BeforeLaunch& before_launch) {
  auto* supervisor = app.state<RuntimeSupervisor>();
  if (!supervisor) return pelk::make_error("runtime supervisor is not registered");
  if (holds_children(*supervisor)) return {};

  std::promise<pelk::Status> mine;
  std::shared_future<pelk::Status> running;
  {
    std::lock_guard<std::mutex> lock(in_flight_mu);
    if (in_flight.valid()) {
      running = in_flight;
    } else {
      in_flight = mine.get_future().share();
    }
  }
  if (running.valid()) return running.get();

  pelk::Status status;
  try {
    status = launch(app, *supervisor, start, before_launch);
  } catch (const std::exception& e) {
    status = pelk::make_error(std::string("runtime launch failed: ") + e.what());
  }
  {
    std::lock_guard<std::mutex> lock(in_flight_mu);
    in_flight = {};
  }
  mine.set_value(status);
  return status;
}

pelk::Status runtime_launch(pelk::AppHandle& app) {
  return runtime_launch(
      app, [](pelk::AppHandle& a) { return pelk::local_runtime::start(a); },
      // A desktop install scheduled for the next launch runs first (and may restart the app).
      [](pelk::AppHandle& a) { pelk::desktop_update::prepare_before_runtime_launch(a); });
}

}  // namespace pelk_desktop_lib
