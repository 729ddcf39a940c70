/*
 * Runs a function on a POSIX thread with a requested stack size and ties the thread's lifetime to
 * a movable handle. The start data travels on the heap to the new thread, which takes ownership,
 * records its full name thread-locally and then calls the function. A handle marked as started has
 * to be joined or detached once, so moving from it, join and detach all clear that mark.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace norvi {
namespace {
thread_local std::string t_full_name;

struct Start {
  std::string name;
  std::function<void()> fn;
};

void* trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  t_full_name = start->name;
  pthread_setname_np(pthread_self(), kernel_thread_name(start->name).c_str());
  start->fn();
  return nullptr;
}
}  // namespace

std::string kernel_thread_name(const std::string& full) { return full.substr(0, 15); }

const std::string& current_thread_full_name() { return t_full_name; }

NamedThread::NamedThread(NamedThread&& other) noexcept : handle_(other.handle_), started_(other.started_) {
  other.started_ = false;
}
NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Waits for the thread held so far, since overwriting its handle would leave it unjoinable.
    join();
    handle_ = other.handle_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}
NamedThread::~NamedThread() { join(); }

Result<NamedThread> NamedThread::start(std::string name, std::size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  auto* start = new Start{std::move(name), std::move(fn)};
  pthread_t tid{};
  if (rc == 0) rc = pthread_create(&tid, &attr, &trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took ownership of the record, so it is freed here.
    delete start;
    return Status::Error("THREAD_START", std::strerror(rc));
  }
  NamedThread t;
  t.handle_ = static_cast<unsigned long>(tid);
  t.started_ = true;
  return t;
}

void NamedThread::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

void NamedThread::detach() {
  if (!started_) return;
  pthread_detach(static_cast<pthread_t>(handle_));
  started_ = false;
}

}  // namespace norvi
