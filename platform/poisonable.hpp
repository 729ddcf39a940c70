// A mutex that remembers when a holder left by an exception: the lock is then marked poisoned for good, and
// later holders can see it and refuse to work on state that may be half-changed.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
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
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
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

  Guard lock() {
    mutex_.lock();
    return Guard(this);
  }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace norvi
