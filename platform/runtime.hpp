// The async runtime (command handlers) and its blocking pool (bodies that touch stores, children or the network).
//
// The blocking pool starts with no thread and grows on demand: a body posted while every pool thread is busy starts
// one more, up to the bound, so a quiet application holds only the threads it has used. Pool threads are named
// "norvi-pool-N" (N from 1, in the order they start) and stay until the runtime shuts down.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.hpp"

namespace norvi {

// Bounds the C library's allocation arenas for the whole process (each thread that allocates would otherwise get
// an arena of its own, up to eight per core), and keeps large blocks mapped on their own, so that what a large
// record took goes back to the system when it is freed (pool threads live as long as the process, and so do the
// arenas they use). Call once at start-up, before any thread starts.
void bound_allocation_arenas(int arenas);

// A pool of threads that grows on demand up to `bound`.
class GrowingPool {
 public:
  GrowingPool(std::string name_prefix, std::size_t bound);
  ~GrowingPool();  // runs what was posted, then joins every thread
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;

  void post(std::function<void()> task);
  // Runs every task posted so far, then joins the threads; later posts are dropped.
  void join();
  // Threads started so far.
  std::size_t threads() const;

 private:
  void run();

  const std::string prefix_;
  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<NamedThread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  struct Options {
    std::size_t workers = 4;
    std::size_t blocking_threads = 96;
  };
  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);
  ~Runtime();  // stops accepting work and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` as a task of the runtime.
  void spawn(std::function<void()> task);

  // Runs `body` on the blocking pool, then `done` back on the runtime with the body's value, or with nothing
  // when the body threw (the exception text is passed as the second argument).
  template <typename T>
  void blocking(std::function<T()> body, std::function<void(std::optional<T>, std::string)> done) {
    pool_.post([this, body = std::move(body), done = std::move(done)]() mutable {
      std::optional<T> value;
      std::string error;
      try {
        value.emplace(body());
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "unknown failure";
      }
      spawn([done = std::move(done), value = std::move(value), error = std::move(error)]() mutable {
        done(std::move(value), std::move(error));
      });
    });
  }

  void shutdown();
  // Blocking-pool threads started so far.
  std::size_t blocking_threads_started() const { return pool_.threads(); }

 private:
  // The event loop and the guard that keeps it running while idle; only the runtime's own file sees its type.
  struct Loop;
  std::unique_ptr<Loop> loop_;
  GrowingPool pool_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace norvi
