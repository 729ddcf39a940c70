// One page invocation: a command name, its argument object, the calling window and a reply channel that
// resolves or rejects exactly once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "json.hpp"

namespace norvi {

class ReplyChannel {
 public:
  // `send(resolved, value)` delivers the answer; it is called at most once, from any thread.
  using Sender = std::function<void(bool resolved, Json value)>;
  explicit ReplyChannel(Sender send) : send_(std::move(send)) {}
  // An invocation that was never answered is rejected rather than left hanging in the page.
  ~ReplyChannel() { reject(Json("invocation was dropped without an answer")); }
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;

  void resolve(Json value) { deliver(true, std::move(value)); }
  void reject(Json value) { deliver(false, std::move(value)); }
  bool answered() const { return done_.load(); }

 private:
  void deliver(bool resolved, Json value) {
    if (done_.exchange(true)) return;
    if (send_) send_(resolved, std::move(value));
  }
  Sender send_;
  std::atomic<bool> done_{false};
};

struct Invocation {
  std::string cmd;
  Json args = Json::object();
  std::string window;  // label of the calling window
  std::shared_ptr<ReplyChannel> reply;
};

// Where events to the page go: every open window.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit_all(const std::string& name, const Json& payload) = 0;
};

}  // namespace norvi
