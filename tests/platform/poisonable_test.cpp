#include "platform/poisonable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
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
  // The log of who held the lock, in order: 0, 1, 2 the long holders, 9 the short one.
  Poisonable<std::vector<int>> lock;
  std::atomic<bool> stop{false};
  std::optional<Poisonable<std::vector<int>>::Guard> gate(lock.lock());  // everyone queues behind the test
  std::vector<std::thread> long_holders;
  for (int t = 0; t < 3; ++t) {
    long_holders.emplace_back([&, t] {
      while (!stop.load()) {
        auto held = lock.lock();
        held->push_back(t);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  while (lock.queued() < 4) std::this_thread::yield();
  std::thread short_holder([&] { lock.lock()->push_back(9); });
  while (lock.queued() < 5) std::this_thread::yield();
  gate.reset();
  short_holder.join();
  stop = true;
  for (auto& t : long_holders) t.join();
  // Served right after the three that asked before it, never behind holders that came back for more.
  const auto log = *lock.lock();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[3], 9);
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
