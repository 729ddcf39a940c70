// The async runtime (command handlers) and its blocking pool (bodies that touch stores, children or the network).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace norvi {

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
  void spawn(std::function<void()> task) { asio::post(io_, std::move(task)); }

  // Runs `body` on the blocking pool, then `done` back on the runtime with the body's value, or with nothing
  // when the body threw (the exception text is passed as the second argument).
  template <typename T>
  void blocking(std::function<T()> body, std::function<void(std::optional<T>, std::string)> done) {
    asio::post(pool_, [this, body = std::move(body), done = std::move(done)]() mutable {
      std::optional<T> value;
      std::string error;
      try {
        value.emplace(body());
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "unknown failure";
      }
      asio::post(io_, [done = std::move(done), value = std::move(value), error = std::move(error)]() mutable {
        done(std::move(value), std::move(error));
      });
    });
  }

  asio::io_context& io() { return io_; }
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool pool_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace norvi
