/*
 * Builds the list of open proposals from the hub's journal and carries the owner's refusal of one
 * proposal to the hub. A decision passes through two stages: the front checks the arguments and
 * either answers at once or leaves the annotated proposal in `front_data`, which the body then
 * sends under the client lock. The focus command needs no hub client; it waits on a promise that
 * the window's callback fulfils.
 */
#include "hub/approval_commands.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include "app/tarve_state.hpp"
#include "hub/proposal_queue.hpp"
#include "hub/ulvan_handoff.hpp"
#include "platform/text.hpp"

namespace velko_norvi {

namespace {

using norvi::member;
using tarve_client::TarveError;

constexpr const char kHeld[] =
    "Approval is held until Tarve can bind the continuation to Routing & Consent. Nothing was approved.";
constexpr const char kOwnerKey[] = "Owner key required. This action cannot be decided here.";
constexpr const char kNoteTooLong[] = "Note is too long.";
// How long the focus script may wait for the main loop; a window being torn down never answers.
constexpr std::chrono::seconds kEvaluationBound{10};

// Entries must be lower-case ASCII letters, because `needs_owner_key` lowers each word and cuts it
// at any other character before comparing.
const char* const kOwnerKeyWords[] = {"grant", "grants", "restore", "resume", "unseal", "kill", "cold"};

// Does not depend on the locale, and the bytes of a multi-byte UTF-8 character fail both ranges,
// so they separate words.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Tarve& approval_tarve(const CommandCall& call) {
  auto tarve = call.app->states().state<Tarve>();
  if (!tarve.ok()) throw std::runtime_error(tarve.status().text());
  return **tarve;
}

}  // namespace

Json approval_state_body(Tarve& tarve) {
  auto guard = lock_tarve(tarve);
  if (!guard) return poisoned_reply();
  auto journal = (**guard).thread(0);
  if (!journal.ok()) return tarve_failure_reply(journal.status());
  // The journal is ours: kept events are moved out of it, never copied.
  std::vector<Json> kept;
  // A journal without an "events" array is not a failure: the reply is still ok, with no events.
  if (journal->is_object()) {
    auto events = journal->find("events");
    if (events != journal->end() && events->is_array()) {
      for (Json& e : *events) {
        if (proposal_queue::kept_event(e)) kept.push_back(std::move(e));
      }
    }
  }
  Json proposals = Json::array();
  // Must run before `kept` is moved into the reply below, since the proposals are worked out from
  // it.
  proposals.get_ref<Json::array_t&>() = proposal_queue::open_proposals(kept);
  Json kept_events = Json::array();
  kept_events.get_ref<Json::array_t&>() = std::move(kept);
  Json queue = Json::object();
  queue["proposals"] = std::move(proposals);
  queue["schema"] = proposal_queue::kQueueSchema;
  Json reply = Json::object();
  reply["events"] = std::move(kept_events);
  reply["ok"] = true;
  reply["queue"] = std::move(queue);
  return reply;
}

bool needs_owner_key(const Json& payload) {
  const Json& action = member(payload, "action");
  if (!action.is_string()) return false;
  const std::string& text = action.get_ref<const std::string&>();
  std::size_t i = 0;
  // Whole words are compared: "Re-Grant_all" splits into "re", "grant" and "all" and matches at
  // "grant", while "granted" is one word and does not match.
  while (i < text.size()) {
    if (!ascii_letter(text[i])) {
      ++i;
      continue;
    }
    std::string word;
    while (i < text.size() && ascii_letter(text[i])) {
      // Setting bit 0x20 lowers an ASCII letter ('G' 0x47 becomes 'g' 0x67); it is correct only
      // because `ascii_letter` has already passed.
      word.push_back(static_cast<char>(text[i] | 0x20));
      ++i;
    }
    for (const char* w : kOwnerKeyWords) {
      if (word == w) return true;
    }
  }
  return false;
}

std::optional<Json> approval_decide_checks(const Json& proposal, bool approve, const Json& note, Json& prepared) {
  // Comes first, so an approval gets this reply whatever the payload or note holds.
  if (approve) return Json{{"code", "ROUTING_CONTINUATION_UNAVAILABLE"}, {"error", kHeld}, {"ok", false}};
  if (needs_owner_key(member(proposal, "payload"))) return refusal_reply(kOwnerKey);
  const std::string text = note.is_string() ? note.get<std::string>() : std::string();
  // The limit counts code points, not bytes: 280 two-byte letters take 560 bytes and still pass. A
  // text that cannot be counted gets the same refusal.
  const auto characters = norvi::text::code_point_count(text);
  if (!characters || *characters > kMaxNoteCharacters) return refusal_reply(kNoteTooLong);
  // A proposal that is neither an object nor null cannot carry the note, and has no id to decide on.
  if (!proposal.is_object() && !proposal.is_null()) {
    return tarve_failure_reply(TarveError::protocol("no proposal_id"));
  }
  // `prepared` is written only once every check has passed; a "tovu_note" already in the proposal
  // is replaced.
  prepared = proposal.is_object() ? proposal : Json::object();
  prepared["tovu_note"] = text;
  return std::nullopt;
}

Json approval_decide_body(Tarve& tarve, const Json& proposal) {
  auto guard = lock_tarve(tarve);
  if (!guard) return poisoned_reply();
  tarve_client::Desktop& desktop = **guard;
  // Has to precede `decide`: when this requirement fails, the command ends with no decision sent.
  if (norvi::Status ready = desktop.require_inline_decisions(); !ready.ok()) return tarve_failure_reply(ready);
  auto answer = desktop.decide(proposal, false);
  if (!answer.ok()) return tarve_failure_reply(answer.status());
  return Json{{"ok", true}, {"state", member(*answer, "state")}};
}

std::string marlit_focus_script(const Json& proposal_id) {
  // The `&&` makes the script do nothing on a page that has not defined the function. JSON quoting
  // keeps an id such as a"b inside its string literal.
  return "window.__focusProposal && window.__focusProposal(" +
         norvi::dump_compact(proposal_id.is_string() ? proposal_id : Json(nullptr)) + ")";
}

void register_approval_commands(CommandLayer& layer) {
  layer.set_body("approval_state",
                 [](const CommandCall& call) { return BodyResult::resolve(approval_state_body(approval_tarve(call))); });

  // The checks run on the runtime, before any lock; only a refusal that passes them reaches the blocking pool.
  layer.set_front("approval_decide", [](CommandCall& call) -> std::optional<BodyResult> {
    Json prepared;
    auto answered = approval_decide_checks(call.args.at("proposal"), call.args.at("approve").get<bool>(),
                                           call.args.at("tovuNote"), prepared);
    if (answered) return BodyResult::resolve(std::move(*answered));
    call.front_data = std::move(prepared);
    return std::nullopt;
  });
  layer.set_body("approval_decide", [](const CommandCall& call) {
    return BodyResult::resolve(approval_decide_body(approval_tarve(call), call.front_data));
  });

  // The page's focus function runs in the calling window; a failed evaluation rejects with null and the shell's
  // text is not passed on.
  layer.set_body("open_marlit_approval", [](const CommandCall& call) {
    // Shared with the callback because this body may give up first; a late answer then still has a
    // live promise to set.
    auto outcome = std::make_shared<std::promise<norvi::Status>>();
    auto done = outcome->get_future();
    call.app->evaluate_in_window(call.window, marlit_focus_script(call.args.at("proposalId")),
                                 [outcome](norvi::Status st) { outcome->set_value(std::move(st)); });
    // `get()` is reached only when the future is ready; otherwise it would block past the bound.
    if (done.wait_for(kEvaluationBound) != std::future_status::ready || !done.get().ok()) {
      return BodyResult::reject(Json(nullptr));
    }
    return BodyResult::resolve(Json{{"ok", true}});
  });

  layer.set_body("open_ulvan_approval",
                 [](const CommandCall& call) { return BodyResult::resolve(open_ulvan_approval_body(approval_tarve(call))); });
}

}  // namespace velko_norvi
