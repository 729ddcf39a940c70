// A lock that remembers when a holder left by an exception: the lock is then marked poisoned for good, and later
// holders can see it and refuse to work on state that may be half-changed.
//
// The lock is fair: waiters are served in the order they arrived (a ticket lock over a mutex and a condition
// variable), so a short body never waits behind an unbounded run of long ones that keep re-taking the lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace norvi {

template <typename T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), uncaught_(other.uncaught_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true);
      owner_->release();
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Whether the lock was poisoned when this guard took it (or since).
    bool poisoned() const { return owner_->poisoned_.load(); }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable* owner) : owner_(owner), uncaught_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    int uncaught_;
  };

  template <typename... Args>
  explicit Poisonable(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Waits for its turn: every caller that asked earlier holds the lock before this one.
  Guard lock() {
    std::unique_lock<std::mutex> held(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(held, [&] { return now_serving_ == ticket; });
    return Guard(this);
  }
  // Takes the lock only when it is free and nobody is waiting for it.
  std::optional<Guard> try_lock() {
    std::lock_guard<std::mutex> held(mutex_);
    if (now_serving_ != next_ticket_) return std::nullopt;
    ++next_ticket_;
    return Guard(this);
  }
  bool poisoned() const { return poisoned_.load(); }
  // How many callers hold the lock or wait for it right now.
  std::uint64_t queued() {
    std::lock_guard<std::mutex> held(mutex_);
    return next_ticket_ - now_serving_;
  }

 private:
  void release() {
    {
      std::lock_guard<std::mutex> held(mutex_);
      ++now_serving_;
    }
    turn_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t now_serving_ = 0;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace norvi
