#include "platform/runtime.hpp"

#include <malloc.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace norvi {

// Stack of a pool thread: the size a thread gets by default here, reserved but only used as it is touched.
constexpr std::size_t kPoolStackBytes = 8u << 20;

// Blocks of this size or more are mapped on their own and unmapped when freed: the C library's starting threshold,
// set so that it stays put. Left to itself the library raises it to the size of each large block freed (up to
// 32 MiB), and later blocks of that size come from an arena, whose memory a pool thread's work keeps resident
// (about 49 MB a thread after a 46 MB record) for as long as the process lives.
constexpr int kMappedBlockBytes = 128 << 10;

void bound_allocation_arenas(int arenas) {
  ::mallopt(M_ARENA_MAX, arenas);
  ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
}

GrowingPool::GrowingPool(std::string name_prefix, std::size_t bound)
    : prefix_(std::move(name_prefix)), bound_(bound == 0 ? 1 : bound) {}

GrowingPool::~GrowingPool() { join(); }

std::size_t GrowingPool::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

void GrowingPool::post(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return;
  tasks_.push_back(std::move(task));
  // A waiting thread takes it; otherwise one more thread, while the bound allows.
  if (idle_ >= tasks_.size() || threads_.size() >= bound_) {
    ready_.notify_one();
    return;
  }
  auto started = NamedThread::start(prefix_ + std::to_string(threads_.size() + 1), kPoolStackBytes,
                                    [this] { run(); });
  if (started) {
    threads_.push_back(std::move(*started));
    return;
  }
  ready_.notify_one();
  if (!threads_.empty()) return;  // the threads there are will take it
  // No thread could ever start: run the work here rather than leave it waiting forever.
  std::deque<std::function<void()>> now;
  now.swap(tasks_);
  lock.unlock();
  for (auto& t : now) t();
}

void GrowingPool::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

void GrowingPool::join() {
  std::vector<NamedThread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    ready_.notify_all();
  }
  // Threads only start inside `post`, which refuses work once stopping: the list no longer grows.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

struct Runtime::Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
};

Runtime::Runtime(Options options)
    : loop_(std::make_unique<Loop>()), pool_("norvi-pool-", options.blocking_threads) {
  for (std::size_t i = 0; i < options.workers; ++i) {
    workers_.emplace_back([this] { loop_->io.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { asio::post(loop_->io, std::move(task)); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  pool_.join();
  loop_->guard.reset();
  loop_->io.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace norvi
