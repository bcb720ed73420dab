// A fake application handle for tests of the GTK-free modules: records events and window
// operations, runs async and blocking tasks on detached-then-joined threads.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/app_handle.h"

namespace pelk::testing {

struct RecordedEvent {
  std::string name;
  json::OJson payload;
};

// Each operation becomes one line of text in `ops`, in call order: set_size(800, 600) adds "size
// 800x600". `ops` has no lock, so read it after join_tasks() when tasks use the window.
class RecordingWindow final : public WindowControl {
 public:
  std::vector<std::string> ops;
  Status set_decorations(bool on) override { return record(std::string("decorations ") + (on ? "on" : "off")); }
  Status set_resizable(bool on) override { return record(std::string("resizable ") + (on ? "on" : "off")); }
  Status set_min_size(int w, int h) override { return record("min " + std::to_string(w) + "x" + std::to_string(h)); }
  Status set_size(int w, int h) override { return record("size " + std::to_string(w) + "x" + std::to_string(h)); }
  Status center() override { return record("center"); }
  Status navigate(const std::string& url) override { return record("navigate " + url); }

 private:
  Status record(std::string op) {
    ops.push_back(std::move(op));
    return {};
  }
};

class RecordingApp final : public AppHandle {
 public:
  RecordingApp() = default;
  // Joins before the members are destroyed, because running tasks may still use the events, the
  // states or the window.
  ~RecordingApp() override { join_tasks(); }

  void emit(std::string_view event, const json::OJson& payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({std::string(event), payload});
  }
  WindowControl* window(std::string_view label) override { return label == "main" && has_window ? &main_window : nullptr; }
  void spawn_async(std::function<void()> task) override { start(std::move(task)); }
  void spawn_blocking(std::function<void()> task) override { start(std::move(task)); }
  // Runs the task at once on the calling thread, whichever that is, and returns when it is done.
  // No lock is held, so the task may emit.
  void run_on_main(std::function<void()> task) override { task(); }
  Status restart() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++restarts;
    return {};
  }
  Result<std::filesystem::path> home_dir() override { return home; }
  std::string package_version() override { return version; }
  UpdaterPlugin* updater() override { return updater_plugin; }

  template <class T, class... Args>
  T& manage(Args&&... args) {
    // The state is owned here and found by its exact type. Managing the same type again destroys
    // the earlier object and leaves references to it dangling. The map is not locked, so set
    // states up before starting tasks that look them up.
    auto holder = std::make_shared<T>(std::forward<Args>(args)...);
    T& ref = *holder;
    states_[std::type_index(typeid(T))] = holder;
    return ref;
  }

  std::vector<RecordedEvent> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Waits for the tasks started so far; call it before checking what they did.
  void join_tasks() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The threads are moved out so that the lock is released before joining. A task calling
      // emit() needs the same mutex, and joining with it held would deadlock.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  RecordingWindow main_window;
  bool has_window = true;
  std::filesystem::path home = "/nonexistent-home";
  std::string version = "1.0.8";
  UpdaterPlugin* updater_plugin = nullptr;
  int restarts = 0;

 protected:
  void* state_slot(std::type_index type) override {
    auto it = states_.find(type);
    // A type that was never managed answers null.
    return it == states_.end() ? nullptr : it->second.get();
  }

 private:
  void start(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back(std::move(task));
  }
  std::mutex mu_;
  std::vector<RecordedEvent> events_;
  std::vector<std::thread> threads_;
  // A shared_ptr<void> made from a shared_ptr<T> keeps T's deleter, so each state is destroyed as
  // its real type.
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace pelk::testing
