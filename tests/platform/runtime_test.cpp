/*
 * Checks how norvi::GrowingPool adds threads, queues work and shuts down, and how norvi::Runtime
 * hands back the result of a blocking body. Pool tasks report through Arrivals and park on a Gate,
 * so a test can hold threads busy and read thread counts at known moments instead of sleeping.
 * These waits have no timeout: a task that never runs hangs the test rather than failing it.
 */
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/thread.hpp"

namespace {

// A gate the test opens once; tasks wait on it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is read under the mutex, so a task that comes after open() passes at once and
    // a spurious wake-up goes back to waiting.
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Counts arrivals; the test waits until a number has arrived.
class Arrivals {
 public:
  void arrive(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.insert(std::move(name));
    // Counted apart from the set, which drops duplicates: five tasks on three threads give five
    // arrivals but three names.
    ++count_;
    changed_.notify_all();
  }
  void wait_for(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= n; });
  }
  std::set<std::string> names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> names_;
  int count_ = 0;
};

}  // namespace

TEST(GrowingPool, StartsEmptyAndStartsAThreadForTheFirstTask) {
  norvi::GrowingPool pool("norvi-pool-", 8);
  EXPECT_EQ(pool.threads(), 0u);
  std::promise<std::string> ran;
  pool.post([&] { ran.set_value(norvi::current_thread_full_name()); });
  EXPECT_EQ(ran.get_future().get(), "norvi-pool-1");
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(GrowingPool, GrowsWhileEveryThreadIsBusyUpToItsBound) {
  Gate gate;
  Arrivals started, finished;
  {
    norvi::GrowingPool pool("norvi-pool-", 3);
    // The first three tasks hold all three threads at the gate, so the bound leaves the other two
    // queued until it opens.
    for (int i = 0; i < 5; ++i) {
      pool.post([&] {
        started.arrive(norvi::current_thread_full_name());
        gate.wait();
        finished.arrive(std::to_string(i));
      });
    }
    started.wait_for(3);  // three threads, each holding a task
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(started.names(), (std::set<std::string>{"norvi-pool-1", "norvi-pool-2", "norvi-pool-3"}));
    EXPECT_EQ(norvi::kernel_thread_name("norvi-pool-96"), "norvi-pool-96");
    gate.open();
    finished.wait_for(5);  // the two queued tasks ran on the same three threads
    EXPECT_EQ(pool.threads(), 3u);
  }
}

TEST(GrowingPool, JoinRunsWhatWasPostedThenRefusesMore) {
  Gate gate;
  Arrivals ran;
  norvi::GrowingPool pool("norvi-pool-", 1);
  pool.post([&] {
    gate.wait();
    ran.arrive("first");
  });
  // The single thread is held at the gate, so this task is still queued when the gate opens, and
  // join() has to drain it.
  pool.post([&] { ran.arrive("second"); });
  gate.open();
  pool.join();
  EXPECT_EQ(ran.names(), (std::set<std::string>{"first", "second"}));
  pool.post([&] { ran.arrive("late"); });
  EXPECT_EQ(ran.names().count("late"), 0u);
}

TEST(GrowingPool, RuntimeBlockingBodiesAnswerOnTheRuntime) {
  norvi::Runtime runtime;
  EXPECT_EQ(runtime.blocking_threads_started(), 0u);
  std::promise<int> answer;
  // An empty optional becomes -1, so a body that gave no value fails the comparison with 42.
  runtime.blocking<int>([] { return 41 + 1; },
                        [&](std::optional<int> value, std::string) { answer.set_value(value.value_or(-1)); });
  EXPECT_EQ(answer.get_future().get(), 42);
  EXPECT_EQ(runtime.blocking_threads_started(), 1u);
}
