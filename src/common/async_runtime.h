// The program's async run time: a few worker threads for short asynchronous tasks, and a
// blocking pool that grows with demand for bodies that may block for minutes (downloads,
// installer scripts). No exception escapes a thread: a worker swallows what a task throws,
// and a blocking body's exception becomes a failure text.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/result.h"

namespace pelk {

class AsyncRuntime {
 public:
  struct Options {
    std::size_t workers = 4;
    // A blocking thread that has been idle this long leaves the pool.
    std::chrono::milliseconds blocking_keep_alive{10'000};
  };

  AsyncRuntime();
  explicit AsyncRuntime(Options options);
  // Waits for every queued and running task. The program itself never destroys its run
  // time (its tasks may outlive the window); tests do.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Queues a task for the workers; nothing joins it.
  void spawn(std::function<void()> task);
  // Runs a task on the blocking pool: an idle blocking thread takes it, or a new one starts.
  void spawn_blocking(std::function<void()> task);

  // Runs `body` on the blocking pool and hands its outcome to `done` on that thread. A body
  // that throws is answered with the run time's failure text.
  template <class T>
  void run_blocking(std::function<Result<T>()> body, std::function<void(Result<T>)> done) {
    spawn_blocking([body = std::move(body), done = std::move(done)]() mutable {
      done(guarded(body));
    });
  }

  // Runs `body` on the blocking pool and waits for it (for async tasks that hand work to
  // the pool).
  template <class T>
  Result<T> block_on_pool(std::function<Result<T>()> body) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    spawn_blocking([body = std::move(body), promise]() mutable { promise->set_value(guarded(body)); });
    return future.get();
  }

  // Calls `body`, turning an exception into the failure text a blocking task answers with.
  template <class T>
  static Result<T> guarded(std::function<Result<T>()>& body) {
    try {
      return body();
    } catch (...) {
      return make_error(failure_text(std::current_exception()));
    }
  }

  // "task panicked: <what>" for a thrown exception.
  static std::string failure_text(std::exception_ptr error);

  // Threads currently in the blocking pool (busy or idle); for tests.
  std::size_t blocking_threads() const;

 private:
  void worker_loop();
  void blocking_loop(std::function<void()> first);
  void reap_finished_locked(std::vector<std::thread>& out);

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable blocking_cv_;
  std::condition_variable drained_cv_;
  std::deque<std::function<void()>> queue_;
  std::deque<std::function<void()>> blocking_queue_;
  std::vector<std::thread> workers_;
  std::vector<std::unique_ptr<std::thread>> blocking_;
  std::vector<std::thread::id> finished_blocking_;
  std::size_t idle_blocking_ = 0;
  bool stopping_ = false;
};

}  // namespace pelk
