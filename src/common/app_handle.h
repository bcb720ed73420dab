// What the program's modules need of the desktop framework, without GTK: events to pages,
// the window `main`, the async run time, restart, paths, the package version and managed
// state. The web-view layer implements it; tests use tests/support/recording_app.h.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <typeindex>

#include "common/json.h"
#include "common/result.h"

namespace pelk {

class UpdaterPlugin;  // the updater that stands in for the framework's plug-in

// Operations on one window. Called on the main thread only.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual Status set_decorations(bool on) = 0;
  virtual Status set_resizable(bool on) = 0;
  virtual Status set_min_size(int width, int height) = 0;  // logical pixels
  virtual Status set_size(int width, int height) = 0;      // logical pixels
  virtual Status center() = 0;
  virtual Status navigate(const std::string& url) = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to every page that listens to it; any thread, delivered in order.
  // Emission never fails the caller's operation.
  virtual void emit(std::string_view event, const json::OJson& payload) = 0;

  // The window with that label, or null. Main thread only.
  virtual WindowControl* window(std::string_view label) = 0;

  // Runs a task on the async run time's workers; nothing joins it.
  virtual void spawn_async(std::function<void()> task) = 0;
  // Runs a task on the blocking pool, which grows with demand.
  virtual void spawn_blocking(std::function<void()> task) = 0;
  // Runs a task on the main thread (the only thread that may touch GTK and the web view).
  virtual void run_on_main(std::function<void()> task) = 0;

  // Restarts the application into the installed executable; does not return on success.
  virtual Status restart() = 0;

  // The user's home directory as the framework resolves it.
  virtual Result<std::filesystem::path> home_dir() = 0;
  // The running package version ("1.0.8" unless the build sets another).
  virtual std::string package_version() = 0;

  // The updater plug-in, or null when it is unavailable.
  virtual UpdaterPlugin* updater() = 0;

  // Managed state registered at start-up; null when no value of that type was registered.
  template <class T>
  T* state() {
    return static_cast<T*>(state_slot(std::type_index(typeid(T))));
  }

 protected:
  virtual void* state_slot(std::type_index type) = 0;
};

}  // namespace pelk
