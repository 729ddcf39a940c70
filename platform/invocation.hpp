// One page invocation: a command name, its argument object, the calling window, the page's language and a reply
// channel that resolves or rejects exactly once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/json.hpp"

namespace norvi {

class ReplyChannel {
 public:
  // `send(resolved, json_text)` delivers the answer as compact JSON text; it is called at most once, from any
  // thread.
  using Sender = std::function<void(bool resolved, std::string json_text)>;
  explicit ReplyChannel(Sender send) : send_(std::move(send)) {}
  // An invocation that was never answered is rejected rather than left hanging in the page.
  ~ReplyChannel() { reject(Json("invocation was dropped without an answer")); }
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;

  // Generic values: object keys in byte order at every depth.
  void resolve(const Json& value) { deliver(true, dump_compact(value)); }
  void reject(const Json& value) { deliver(false, dump_compact(value)); }
  // Records written in their own field order.
  void resolve_record(const OrderedJson& value) { deliver(true, dump_compact(value)); }
  void reject_record(const OrderedJson& value) { deliver(false, dump_compact(value)); }
  bool answered() const { return done_.load(); }

 private:
  void deliver(bool resolved, std::string text) {
    if (done_.exchange(true)) return;
    if (send_) send_(resolved, std::move(text));
  }
  Sender send_;
  std::atomic<bool> done_{false};
};

struct Invocation {
  std::string cmd;
  Json args = Json::object();
  std::string window;  // label of the calling window
  // The language the calling page speaks (its language tag, as the page's bridge sends it with each invocation;
  // empty where it sent none): what the command tells in words of the back end's own is said in it.
  std::string language;
  std::shared_ptr<ReplyChannel> reply;
};

// Where events to the page go: every open window.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit_all(const std::string& name, const Json& payload) = 0;
};

}  // namespace norvi
