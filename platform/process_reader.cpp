// The capped reader: one child's output stream read on a thread of its own up to a byte cap, after which the rest
// is drained unkept or the reading stops, whichever the caller chose; the caller waits for the end with a deadline
// and then takes what was read, whether the cap was reached and whether reading failed.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace norvi::process {

using Clock = std::chrono::steady_clock;

struct CappedReader::State {
  fs::UniqueFd fd;
  fs::UniqueFd cancel;  // an eventfd: readable once the reading must stop
  std::size_t cap = 0;
  AfterCap after_cap = AfterCap::kDrain;

  std::mutex mu;
  std::condition_variable changed;
  Capture capture;
  bool ended = false;

  void run() {
    std::vector<char> buf(64 * 1024);
    bool eof = false, failed = !fd.valid();
    while (!failed) {
      pollfd p[2] = {{fd.get(), POLLIN, 0}, {cancel.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (p[1].revents != 0) break;
      if (p[0].revents == 0) continue;
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      bool stop = false;
      {
        std::lock_guard<std::mutex> lock(mu);
        const std::size_t room = cap - capture.bytes.size();
        capture.bytes.append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
        capture.total += static_cast<std::uint64_t>(n);
        if (capture.total > cap) {
          capture.overflow = true;
          stop = after_cap == AfterCap::kStop;
        }
      }
      changed.notify_all();
      if (stop) break;
    }
    fd.reset();
    {
      std::lock_guard<std::mutex> lock(mu);
      capture.eof = eof;
      capture.read_failed = failed;
      ended = true;
    }
    changed.notify_all();
  }
};

Result<CappedReader> CappedReader::start(fs::UniqueFd fd, std::size_t cap, AfterCap after_cap) {
  auto state = std::make_shared<State>();
  state->cancel.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->cancel.valid()) return Status::Error("THREAD_START", std::strerror(errno));
  state->fd = std::move(fd);
  state->cap = cap;
  state->after_cap = after_cap;
  auto thread = NamedThread::start("norvi-capture", 256 * 1024, [state] { state->run(); });
  if (!thread.ok()) return thread.status();
  CappedReader reader;
  reader.state_ = std::move(state);
  reader.thread_ = std::move(*thread);
  return reader;
}

CappedReader::CappedReader(CappedReader&&) noexcept = default;

CappedReader& CappedReader::operator=(CappedReader&& other) noexcept {
  if (this != &other) {
    (void)finish();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CappedReader::~CappedReader() { (void)finish(); }

bool CappedReader::wait_until(Clock::time_point deadline) {
  if (!state_) return true;
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->changed.wait_until(lock, deadline, [&] { return state_->ended; });
}

bool CappedReader::overflowed() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->capture.overflow;
}

Capture CappedReader::finish() {
  if (!state_) return {};
  const std::uint64_t one = 1;
  (void)!::write(state_->cancel.get(), &one, sizeof one);
  thread_.join();
  Capture out = std::move(state_->capture);
  state_.reset();
  return out;
}

}  // namespace norvi::process
