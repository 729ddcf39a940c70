// The command layer: the table of the forty commands the page may invoke, and the one frame every command goes
// through (argument decoding, the calling-window check, the body on the blocking pool, the reply style, the
// event, the reply).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_host.hpp"
#include "platform/invocation.hpp"
#include "platform/json.hpp"

namespace velko_norvi {

using norvi::Json;

enum class ArgKind { Text, Bool, U64, U16, OptU64, OptText, Value, OptValue };

struct ArgSpec {
  std::string key;
  ArgKind kind;
};

enum class ReplyStyle {
  A,        // resolves with an object; failures are {"ok": false, …} (a body's rejection is passed on)
  R,        // resolves with the body's value or rejects with a text
  Routing,  // resolves with the routing reply record or rejects with the routing error record
  Sync,     // answered by the dispatcher itself
};

enum class EmitRule { None, OnSuccess, Always };

struct CommandSpec {
  std::string name;
  ReplyStyle style = ReplyStyle::R;
  std::vector<ArgSpec> args;
  // Refusal for a calling window other than "main"; null means any window is accepted.
  // Style A: the "error" text of the refusal object; style R: the rejection text; routing: the error record.
  Json window_refusal;
  // Style A refusals normally resolve; this row's refusal is a rejection instead.
  bool window_refusal_rejects = false;
  // What a body that does not complete answers with (style R); empty: the runtime's failure text.
  std::string join_text;
  // When set, the join text of one invocation, chosen by its decoded arguments (a command with two roads).
  std::function<std::string(const Json& args)> join_text_of;
  EmitRule emit = EmitRule::None;
};

// The refusal object of a style A reply: {"error": text, "ok": false}.
Json refusal_reply(const std::string& text);

// One decoded invocation, handed to a body on the blocking pool.
struct CommandCall {
  std::string name;
  Json args;  // decoded arguments; absent optional ones are null
  std::string window;
  norvi::AppHost* app = nullptr;
  Json front_data;  // what the command's front handed on to its body (null when it has no front)
};

// A body's outcome: resolve with `value`, or reject with it.
struct BodyResult {
  bool resolved = true;
  Json value;
  // A record written in its own field order; when present it is the answer instead of `value`.
  std::optional<norvi::OrderedJson> record;
  static BodyResult resolve(Json v) { return {true, std::move(v), std::nullopt}; }
  static BodyResult reject(Json v) { return {false, std::move(v), std::nullopt}; }
  static BodyResult resolve_record(norvi::OrderedJson r) { return {true, Json(), std::move(r)}; }
};

using Body = std::function<BodyResult(const CommandCall&)>;
// Runs on the runtime after the window check and before the body is handed to the blocking pool: may answer at
// once, or leave something for the body in `front_data`.
using Front = std::function<std::optional<BodyResult>(CommandCall&)>;
// Runs on the runtime after a body completed and before its reply is handed over (not for answers of a front).
using After = std::function<void(const CommandCall&, const BodyResult&)>;

// The forty commands in table order.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(const std::string& name);

// Decodes the argument object in table order. The first failing argument gives the shell's decoding text,
// which names the key and the command.
norvi::Result<Json> decode_arguments(const CommandSpec& command, const Json& args);

// Whether a "norvi_transmit" request takes the outgoing road: its "action" is a text that begins with "outgoing_".
// Every other request ("outgoing" alone, "outgoing-status", a missing or non-text action) is a mailbox read.
bool transmit_outgoing_road(const Json& request);

// The refusal sentence most commands give outside the main window.
inline constexpr const char kStdWindowRefusal[] = "This command is available only in the main Norvi window.";
inline constexpr const char kModulesChangedEvent[] = "norvi-modules-changed";

class CommandLayer {
 public:
  CommandLayer();

  // Installs the body of a command; a command without a body answers that its feature is not available.
  void set_body(const std::string& name, Body body);
  void set_front(const std::string& name, Front front);
  void set_after(const std::string& name, After after);

  // The dispatcher: true when the name is one of the forty (the invocation is then answered exactly once).
  bool dispatch(norvi::AppHost& app, norvi::Invocation inv);

 private:
  void run_task(norvi::AppHost& app, const CommandSpec& command, norvi::Invocation inv);
  std::map<std::string, Body> bodies_;
  std::map<std::string, Front> fronts_;
  std::map<std::string, After> afters_;
};

// The runtime's text for a task whose body failed abnormally.
std::string join_failure_text(std::uint64_t task, const std::string& message);

}  // namespace velko_norvi
