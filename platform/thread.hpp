// Threads with a chosen stack size and a name. Linux keeps at most 15 bytes of a thread name; the full name is
// kept in our own record so it can still be asked for.
#pragma once

#include <functional>
#include <string>

#include "platform/status.hpp"

namespace norvi {

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  ~NamedThread();  // joins if still joinable

  // Starts `fn` on a new thread. Fails with THREAD_START and the system's error text.
  static Result<NamedThread> start(std::string name, std::size_t stack_bytes, std::function<void()> fn);
  void join();
  // Lets the thread run on its own; it is no longer joined.
  void detach();
  bool joinable() const { return started_; }

 private:
  unsigned long handle_ = 0;
  bool started_ = false;
};

// The full name given to the calling thread by NamedThread::start, or "" for other threads.
const std::string& current_thread_full_name();

// Name as the kernel keeps it: the first 15 bytes.
std::string kernel_thread_name(const std::string& full);

}  // namespace norvi
