/*
 * Holds the table of page commands and takes each invocation from lookup to reply. Dispatch
 * answers an immediate command itself and spawns a runtime task for the others; that task decodes
 * the arguments, checks the calling window, lets an optional front answer early, and otherwise
 * sends the body to the blocking pool. The completion step then runs the after hook, emits the
 * change event and replies in the command's style. Hooks are looked up in maps without a lock, so
 * they have to be installed before commands are dispatched. The app host has to outlive the tasks,
 * which hold it by reference.
 */
#include "app/command_layer.hpp"

#include <limits>
#include <string_view>

#include "platform/told_words.hpp"

namespace velko_norvi {

Json refusal_reply(const std::string& text) { return Json{{"error", text}, {"ok", false}}; }

namespace {

using norvi::Result;
using norvi::Status;

// Numbers the tasks for failure texts. It is atomic, so tasks that start at once still get
// different numbers.
std::atomic<std::uint64_t> g_next_task{1};

Json routing_error(const std::string& code, const std::string& message) {
  return Json{{"code", code}, {"message", message}, {"outcome_ambiguous", false}, {"retry_allowed", false}};
}

std::vector<CommandSpec> build_table() {
  using K = ArgKind;
  using S = ReplyStyle;
  const Json STD = kStdWindowRefusal;
  // Style A rows take the standard refusal sentence unless one is given, and need no join text
  // because a failed body answers with the runtime's own text.
  auto A = [&](std::string name, std::vector<ArgSpec> args, Json refusal_text = Json(kStdWindowRefusal)) {
    CommandSpec c;
    c.name = std::move(name);
    c.style = S::A;
    c.args = std::move(args);
    c.window_refusal = std::move(refusal_text);
    return c;
  };
  auto R = [&](std::string name, std::vector<ArgSpec> args, Json refusal_text, std::string join,
               EmitRule emit = EmitRule::None) {
    CommandSpec c;
    c.name = std::move(name);
    c.style = S::R;
    c.args = std::move(args);
    c.window_refusal = std::move(refusal_text);
    c.join_text = std::move(join);
    c.emit = emit;
    return c;
  };
  // The input is optional, so a call without it reaches the body with null rather than failing to
  // decode.
  auto routing = [&](std::string name) {
    CommandSpec c;
    c.name = std::move(name);
    c.style = S::Routing;
    c.args = {{"input", K::OptValue}};
    c.window_refusal = routing_error("OWNER_WINDOW_REQUIRED",
                                     "Routing controls are available only in the main Norvi window.");
    return c;
  };

  std::vector<CommandSpec> t;
  t.push_back(A("pair", {{"url", K::Text}, {"fingerprint", K::Text}}));
  t.push_back(A("poll", {{"since", K::U64}}));
  // "moveSeen": the account of a finished move that the page has shown the owner (hub_commands.cpp).
  t.push_back(A("app_state", {{"moveSeen", K::OptValue}}));
  t.push_back(A("ask_tarve", {{"url", K::Text}}));
  t.push_back(R("velko_kill", {}, "Owner stop is available only in the main window.", ""));
  {
    // dispatch answers this row before decoding or the window check, so it needs neither arguments
    // nor a refusal.
    CommandSpec c;
    c.name = "velko_kill_ready";
    c.style = S::Sync;
    t.push_back(c);
  }
  t.push_back(A("save_draft", {{"text", K::Text}}));
  t.push_back(A("discard_draft", {{"draftId", K::Text}}));
  t.push_back(A("tarve_brain", {}, "Brain view unavailable in this window."));
  t.push_back(A("thread_page", {{"threadId", K::Text}, {"before", K::OptU64}, {"limit", K::U16}}));
  t.push_back(A("poll_pairing", {}));
  t.push_back(A("approval_state", {}, "Approval queue is unavailable in this window."));
  t.push_back(A("approval_decide",
                {{"proposal", K::Value}, {"approve", K::Bool}, {"tovuNote", K::OptText}, {"routeToken", K::OptText}},
                "Decision refused outside the main app."));
  t.push_back(A("open_ulvan_approval", {}));
  t.push_back(A("open_marlit_approval", {{"proposalId", K::OptText}},
                "Only the main Norvi window may open the approval surface."));
  t.push_back(A("workspace_snapshot", {}));
  t.push_back(R("norvi_recent_commits", {}, "Commits are available only in the main Norvi window.",
                "Commit listing failed."));
  t.push_back(R("norvi_project_explorer", {}, "The project explorer is available only in the main Norvi window.",
                "Project listing failed."));
  t.push_back(R("norvi_owner_display_name", {}, "The owner name is available only in the main Norvi window.",
                "Owner name read failed."));
  t.push_back(R("norvi_local_records_catalog", {}, "RECORDS is available only in the main Norvi window.",
                "Record read failed."));
  t.push_back(R("norvi_local_records_list", {{"limit", K::U64}, {"after", K::OptText}},
                "RECORDS is available only in the main Norvi window.", "RECORDS index read failed."));
  t.push_back(R("norvi_local_records_read", {{"conversationId", K::Text}, {"offset", K::U64}, {"limit", K::U64}},
                "RECORDS is available only in the main Norvi window.", "Record read failed."));
  t.push_back(R("norvi_office", {{"request", K::Value}}, "Office is available only in the main Norvi window.",
                "Office request failed."));
  {
    // run_task resolves this row's window refusal as a refusal object, unlike the other style R
    // rows, which reject with theirs.
    CommandSpec c = R("norvi_core_request", {{"request", K::Value}}, "CORE_OWNER_WINDOW_REQUIRED",
                      "CORE_REQUEST_FAILED", EmitRule::Always);
    t.push_back(c);
  }
  t.push_back(R("norvi_onboarding", {{"request", K::Value}}, "ONBOARDING_OWNER_WINDOW_REQUIRED",
                "ONBOARDING_REQUEST_FAILED"));
  t.push_back(R("norvi_local_profile", {{"request", K::Value}}, "LOCAL_PROFILE_OWNER_WINDOW_REQUIRED",
                "LOCAL_PROFILE_REQUEST_FAILED"));
  for (const char* n : {"norvi_turn_send", "norvi_turn_status_get", "norvi_routing_state_get",
                        "norvi_routing_consent_set", "norvi_routing_consent_revoke", "norvi_session_end",
                        "norvi_brain_rotate"}) {
    t.push_back(routing(n));
  }
  t.push_back(R("norvi_gmail", {{"request", K::Value}}, "Gmail setup is available only in the main Norvi window.",
                "Gmail request could not be completed."));
  {
    // Each road has its own join text: the mailbox read's, or the outgoing work's.
    CommandSpec c = R("norvi_transmit", {{"request", K::Value}}, "TRANSMIT_MAIN_WINDOW_REQUIRED", "");
    c.join_text_of = [](const Json& args) -> std::string {
      auto request = args.find("request");
      return request != args.end() && transmit_outgoing_road(*request) ? "TRANSMIT_OUTGOING_NATIVE_UNAVAILABLE"
                                                                       : "TRANSMIT_LOCAL_GMAIL_UNAVAILABLE";
    };
    t.push_back(c);
  }
  t.push_back(R("norvi_family", {{"request", K::Value}}, "FAMILY_OWNER_WINDOW_REQUIRED", "FAMILY_REQUEST_FAILED"));
  t.push_back(R("norvi_modules_list", {}, "Modules are available only in the main Norvi window.",
                "Module registry request failed."));
  t.push_back(R("norvi_module_transition", {{"moduleId", K::Text}, {"state", K::Text}},
                "Modules are available only in the main Norvi window.", "Module transition failed.",
                EmitRule::OnSuccess));
  t.push_back(R("norvi_weather", {{"request", K::Value}}, "Weather is available only in the main Norvi window.",
                "Weather service request failed.", EmitRule::Always));
  // The null refusal lets this row skip the window check.
  t.push_back(R("norvi_recovered_mail", {{"request", K::Value}}, Json(), "RECOVERED_NATIVE_UNAVAILABLE"));
  return t;
}

const char* kind_words(ArgKind k) {
  switch (k) {
    case ArgKind::Text: return "a string";
    case ArgKind::Bool: return "a boolean";
    case ArgKind::U64: return "an unsigned 64-bit integer";
    case ArgKind::U16: return "an unsigned 16-bit integer";
    case ArgKind::OptU64: return "an unsigned 64-bit integer or null";
    case ArgKind::OptText: return "a string or null";
    case ArgKind::Value:
    case ArgKind::OptValue: return "a JSON value";
  }
  return "a value";
}

const char* type_words(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_float()) return "a floating-point number";
  // The unsigned test comes first because a value above the signed 64-bit range would not survive
  // the signed read.
  if (v.is_number_integer()) return v.is_number_unsigned() || v.get<std::int64_t>() >= 0 ? "an integer" : "a negative integer";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  return "an object";
}

}  // namespace

bool transmit_outgoing_road(const Json& request) {
  static constexpr std::string_view kOutgoing = "outgoing_";
  if (!request.is_object()) return false;
  auto action = request.find("action");
  if (action == request.end() || !action->is_string()) return false;
  const std::string& text = action->get_ref<const std::string&>();
  return text.compare(0, kOutgoing.size(), kOutgoing) == 0;
}

// Built on first use, once even with several threads, and not changed afterwards, so pointers from
// find_command stay valid and tasks may keep them.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command(const std::string& name) {
  for (const auto& c : command_table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Builds the result from the command's own list, so keys the command does not declare are dropped.
// A non-object args counts as having no keys: optional ones become null and the first required one
// fails. For thread_page with a valid threadId and limit 70000 the text is "invalid argument limit
// for command thread_page: expected an unsigned 16-bit integer, found an integer".
Result<Json> decode_arguments(const CommandSpec& command, const Json& args) {
  Json out = Json::object();
  for (const auto& a : command.args) {
    auto fail = [&](const std::string& why) {
      return Status::Error("ARGUMENT", "invalid argument " + a.key + " for command " + command.name + ": " + why);
    };
    auto it = args.is_object() ? args.find(a.key) : args.end();
    const bool present = args.is_object() && it != args.end();
    const bool optional = a.kind == ArgKind::OptU64 || a.kind == ArgKind::OptText || a.kind == ArgKind::OptValue;
    if (!present) {
      if (!optional) return fail("command " + command.name + " missing required key " + a.key);
      // Declared keys are all present in the result, so a body can read an optional one without
      // testing for it.
      out[a.key] = nullptr;
      continue;
    }
    const Json& v = *it;
    auto mismatch = [&]() { return fail(std::string("expected ") + kind_words(a.kind) + ", found " + type_words(v)); };
    switch (a.kind) {
      case ArgKind::Text:
        if (!v.is_string()) return mismatch();
        break;
      case ArgKind::OptText:
        if (!v.is_string() && !v.is_null()) return mismatch();
        break;
      case ArgKind::Bool:
        if (!v.is_boolean()) return mismatch();
        break;
      case ArgKind::U64:
      case ArgKind::OptU64:
        if (a.kind == ArgKind::OptU64 && v.is_null()) break;
        // Zero and the full unsigned range pass; -1 and 2.0 are refused. The signed read is made
        // only for values not stored as unsigned.
        if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)) return mismatch();
        break;
      case ArgKind::U16:
        // The sign is tested before the unsigned read, which would turn -1 into a huge number.
        // 65535 passes and 65536 does not.
        if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) ||
            v.get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max())
          return mismatch();
        break;
      case ArgKind::Value:
        break;
      case ArgKind::OptValue:
        break;
    }
    out[a.key] = v;
  }
  return out;
}

// Task 7 with the message boom gives: task 7 panicked with message "boom". An empty message leaves
// only the first part.
std::string join_failure_text(std::uint64_t task, const std::string& message) {
  std::string text = "task " + std::to_string(task) + " panicked";
  if (!message.empty()) text += " with message \"" + message + "\"";
  return text;
}

CommandLayer::CommandLayer() = default;

// A second call for the same name replaces the first body. The name has to match a table row
// exactly for run_task to find it.
void CommandLayer::set_body(const std::string& name, Body body) { bodies_[name] = std::move(body); }

void CommandLayer::set_front(const std::string& name, Front front) { fronts_[name] = std::move(front); }

void CommandLayer::set_after(const std::string& name, After after) { afters_[name] = std::move(after); }

// An unknown name returns false with no reply sent, so the caller still has to answer it.
bool CommandLayer::dispatch(norvi::AppHost& app, norvi::Invocation inv) {
  const CommandSpec* command = find_command(inv.cmd);
  if (!command) return false;
  if (command->style == ReplyStyle::Sync) {
    // Answered at once on the calling thread, for any window.
    inv.reply->resolve(nullptr);
    return true;
  }
  // The invocation moves into the task, whose closure is mutable so that it can move it on; the
  // command pointer refers to the static table.
  app.runtime().spawn([this, &app, command, inv = std::move(inv)]() mutable { run_task(app, *command, std::move(inv)); });
  return true;
}

void CommandLayer::run_task(norvi::AppHost& app, const CommandSpec& command, norvi::Invocation inv) {
  const std::uint64_t task = g_next_task.fetch_add(1);
  // Decoding comes before the window check, so a bad argument from another window gets the
  // decoding text. That text is a rejection in every style, style A included.
  auto decoded = decode_arguments(command, inv.args);
  if (!decoded.ok()) {
    inv.reply->reject(Json(decoded.status().text()));
    return;
  }
  if (!command.window_refusal.is_null() && inv.window != "main") {
    switch (command.style) {
      case ReplyStyle::A:
        if (command.window_refusal_rejects) inv.reply->reject(command.window_refusal);
        else inv.reply->resolve(refusal_reply(command.window_refusal.get<std::string>()));
        break;
      case ReplyStyle::R:
        if (command.name == "norvi_core_request") {
          inv.reply->resolve(refusal_reply(command.window_refusal.get<std::string>()));
        } else {
          inv.reply->reject(command.window_refusal);
        }
        break;
      default:
        inv.reply->reject(command.window_refusal);
    }
    return;
  }

  Body body;
  if (auto it = bodies_.find(command.name); it != bodies_.end()) body = it->second;
  // The front gets this call by reference and the closures below copy it afterwards, so what the
  // front leaves in front_data reaches both the body and the after hook.
  CommandCall call{command.name, std::move(*decoded), inv.window, &app, Json()};
  auto reply = inv.reply;
  // What the command words itself (a told command's sentence) is said in the calling page's language.
  const std::string language = inv.language;
  if (auto front = fronts_.find(command.name); front != fronts_.end()) {
    // The told language is per thread, so this scope covers the front only and the body opens its
    // own where it runs.
    const norvi::text::ToldIn told(language);
    // An answer from the front ends the command: no body, after hook or event follows.
    if (std::optional<BodyResult> answered = front->second(call)) {
      if (answered->record) {
        if (answered->resolved) reply->resolve_record(*answered->record);
        else reply->reject_record(*answered->record);
      } else if (answered->resolved) {
        reply->resolve(answered->value);
      } else {
        reply->reject(answered->value);
      }
      return;
    }
  }
  After after;
  if (auto it = afters_.find(command.name); it != afters_.end()) after = it->second;
  // The closures copy the body, hook, call and reply so that they do not depend on this function's
  // locals. The command is kept by reference, which holds because it lives in the static table.
  app.runtime().blocking<BodyResult>(
      [body, call, style = command.style, language]() -> BodyResult {
        const norvi::text::ToldIn told(language);
        // A missing body counts as completed, so the after hook and an Always event still run for
        // it.
        if (!body) {
          const std::string text = "This feature is not available in this build.";
          return style == ReplyStyle::A ? BodyResult::resolve(refusal_reply(text)) : BodyResult::reject(Json(text));
        }
        return body(call);
      },
      [&app, &command, reply, task, after, call](std::optional<BodyResult> done, std::string error) {
        const bool completed = done.has_value();
        // The hook has to see the result before the reply below moves its value away.
        if (completed && after) after(call, *done);
        // Always covers rejections too, but not a body that failed to complete. The event is
        // emitted ahead of the reply.
        if (command.emit == EmitRule::Always && completed) app.events().emit_all(kModulesChangedEvent, nullptr);
        if (command.emit == EmitRule::OnSuccess && completed && done->resolved)
          app.events().emit_all(kModulesChangedEvent, nullptr);
        if (completed) {
          if (done->record) {
            if (done->resolved) reply->resolve_record(*done->record);
            else reply->reject_record(*done->record);
          } else if (done->resolved) {
            reply->resolve(std::move(done->value));
          } else {
            reply->reject(std::move(done->value));
          }
          return;
        }
        const std::string text = join_failure_text(task, error);
        switch (command.style) {
          case ReplyStyle::A:
            reply->resolve(refusal_reply(text));
            break;
          case ReplyStyle::Routing:
            // The page gets a fixed message here; the task's failure text is not passed on.
            reply->reject(routing_error("INTERNAL", "Routing state could not be verified. Your draft stays here."));
            break;
          default:
            // A chosen text wins over the fixed one: norvi_transmit picks it from its decoded
            // request, while velko_kill, with an empty join text, answers with the task text.
            if (command.join_text_of) reply->reject(Json(command.join_text_of(call.args)));
            else reply->reject(Json(command.join_text.empty() ? text : command.join_text));
        }
      });
}

}  // namespace velko_norvi
