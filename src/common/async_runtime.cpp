/*
 * Runs tasks on two sets of threads under one mutex: fixed workers that drain a queue, and a
 * blocking pool that starts a thread when no idle one is free. A blocking thread that finishes its
 * task waits for another and retires after the keep-alive, leaving its id so that a later
 * spawn_blocking can join it. Destruction lets the workers drain their queue, then joins blocking
 * threads until none remain.
 */
#include "common/async_runtime.h"

#include <algorithm>

namespace pelk {

AsyncRuntime::AsyncRuntime() : AsyncRuntime(Options{}) {}

AsyncRuntime::AsyncRuntime(Options options) : options_(options) {
  std::size_t n = std::max<std::size_t>(1, options_.workers);
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { worker_loop(); });
}

AsyncRuntime::~AsyncRuntime() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  blocking_cv_.notify_all();
  // Workers go first: a task on one may still be waiting in block_on_pool for a body that a
  // blocking thread runs.
  for (auto& t : workers_) t.join();
  // Blocking tasks may start further blocking tasks while we wait, so join until none is left.
  for (;;) {
    std::vector<std::unique_ptr<std::thread>> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (blocking_.empty()) break;
      threads.swap(blocking_);
      finished_blocking_.clear();
    }
    blocking_cv_.notify_all();
    for (auto& t : threads) t->join();
  }
}

std::string AsyncRuntime::failure_text(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked: unknown exception";
  }
  return "task panicked";
}

void AsyncRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(task));
  }
  work_cv_.notify_one();
}

void AsyncRuntime::worker_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything queued has run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task answers its own caller; an escaped exception has nobody left to tell.
    }
  }
}

// The caller holds mu_ and joins the threads in `out` after releasing it.
void AsyncRuntime::reap_finished_locked(std::vector<std::thread>& out) {
  for (auto id : finished_blocking_) {
    auto it = std::find_if(blocking_.begin(), blocking_.end(),
                           [id](const std::unique_ptr<std::thread>& t) { return t->get_id() == id; });
    if (it != blocking_.end()) {
      out.push_back(std::move(**it));
      blocking_.erase(it);
    }
  }
  finished_blocking_.clear();
}

void AsyncRuntime::spawn_blocking(std::function<void()> task) {
  std::vector<std::thread> retired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reap_finished_locked(retired);
    // Each queued task has already claimed an idle thread: with 2 idle and 1 queued this task
    // still gets one, with 1 idle and 1 queued it needs a new thread.
    if (idle_blocking_ > blocking_queue_.size()) {
      blocking_queue_.push_back(std::move(task));
      blocking_cv_.notify_one();
    } else {
      // Every blocking thread is busy: a long download must never hold up another task.
      blocking_.push_back(std::make_unique<std::thread>(
          [this, first = std::move(task)]() mutable { blocking_loop(std::move(first)); }));
    }
  }
  for (auto& t : retired) t.join();
}

void AsyncRuntime::blocking_loop(std::function<void()> first) {
  std::function<void()> task = std::move(first);
  for (;;) {
    try {
      task();
    } catch (...) {
      // See worker_loop.
    }
    // Frees what the task captured now, outside the lock, instead of after the idle wait.
    task = nullptr;
    std::unique_lock<std::mutex> lock(mu_);
    ++idle_blocking_;
    bool woke = blocking_cv_.wait_for(lock, options_.blocking_keep_alive,
                                      [this] { return stopping_ || !blocking_queue_.empty(); });
    --idle_blocking_;
    // The queue is checked before retiring, since spawn_blocking may have counted on this thread
    // just as its wait timed out.
    if (!blocking_queue_.empty()) {
      task = std::move(blocking_queue_.front());
      blocking_queue_.pop_front();
      continue;
    }
    if (!woke || stopping_) {
      finished_blocking_.push_back(std::this_thread::get_id());
      return;
    }
  }
}

std::size_t AsyncRuntime::blocking_threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return blocking_.size() - finished_blocking_.size();
}

}  // namespace pelk
