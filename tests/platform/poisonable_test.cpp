#include "platform/poisonable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace norvi {
namespace {

using namespace std::chrono_literals;

TEST(PoisonableLock, AHolderLeavingByAnExceptionPoisonsForGood) {
  Poisonable<int> lock(0);
  try {
    auto held = lock.lock();
    *held = 1;
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.poisoned());
  auto again = lock.lock();
  EXPECT_TRUE(again.poisoned());
  EXPECT_EQ(*again, 1);
}

TEST(PoisonableLock, AnExceptionCaughtInsideTheHoldDoesNotPoison) {
  Poisonable<int> lock(0);
  {
    auto held = lock.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(lock.poisoned());
}

TEST(PoisonableLock, WaitersAreServedInArrivalOrder) {
  Poisonable<std::vector<int>> lock;
  std::vector<std::thread> waiters;
  {
    auto held = lock.lock();
    for (int i = 0; i < 8; ++i) {
      waiters.emplace_back([&lock, i] { lock.lock()->push_back(i); });
      // Each waiter has asked before the next one starts.
      while (lock.queued() < static_cast<std::uint64_t>(i) + 2) std::this_thread::sleep_for(1ms);
    }
  }
  for (auto& w : waiters) w.join();
  EXPECT_EQ(*lock.lock(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(PoisonableLock, AShortHolderIsNotStarvedByRepeatedLongOnes) {
  Poisonable<int> lock(0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> long_holders;
  for (int t = 0; t < 3; ++t) {
    long_holders.emplace_back([&] {
      while (!stop.load()) {
        auto held = lock.lock();
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  const auto asked = std::chrono::steady_clock::now();
  { auto held = lock.lock(); }
  const auto waited = std::chrono::steady_clock::now() - asked;
  stop = true;
  for (auto& t : long_holders) t.join();
  // At most the three holders ahead of it (plus slack for a loaded machine), never an unbounded run.
  EXPECT_LT(waited, 500ms);
}

TEST(PoisonableLock, TryLockTakesOnlyAFreeLock) {
  Poisonable<int> lock(0);
  {
    auto held = lock.lock();
    EXPECT_FALSE(lock.try_lock().has_value());
  }
  auto taken = lock.try_lock();
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(lock.try_lock().has_value());
}

}  // namespace
}  // namespace norvi
