// The decision commands of the main window: the open-proposal queue ("approval_state"), the owner's refusal of a
// proposal ("approval_decide"), bringing the approval pane forward on one proposal ("open_marlit_approval"), and
// the local approval hand-off ("open_ulvan_approval", in ulvan_handoff.cpp).
//
// A decision here can only be a refusal: an approval is held without contacting the hub, owner-key actions are
// never decided here, and the owner's note is bounded. The hub bodies hold the hub client's lock from their first
// step to their last; hub data never throws under it.
#pragma once

#include <optional>
#include <string>

#include "app/command_layer.hpp"
#include "platform/json.hpp"

namespace velko_norvi {

struct Tarve;

inline constexpr std::size_t kMaxNoteCharacters = 280;

// The body of "approval_state": the journal from its start, its proposal and route-consent events, and the queue.
norvi::Json approval_state_body(Tarve& tarve);

// Whether a proposal's payload names an owner-key action: its "action" text holds one of grant, grants, restore,
// resume, unseal, kill or cold as a whole word (a word is a run of ASCII letters, compared without case).
bool needs_owner_key(const norvi::Json& payload);

// The checks in front of a decision, in order: a held approval, an owner-key action, a note over 280 characters,
// a proposal that can carry no note (neither an object nor null). Gives the reply that ends the command, or
// nothing, with `prepared` set to the proposal (null taken as {}) whose "tovu_note" is the note ("" without one).
std::optional<norvi::Json> approval_decide_checks(const norvi::Json& proposal, bool approve, const norvi::Json& note,
                                                  norvi::Json& prepared);

// The body of "approval_decide": the hub must record decision context, then the refusal is sent.
norvi::Json approval_decide_body(Tarve& tarve, const norvi::Json& proposal);

// "window.__focusProposal && window.__focusProposal(<id as a JSON text, or null>)".
std::string marlit_focus_script(const norvi::Json& proposal_id);

// Installs the four commands' fronts and bodies.
void register_approval_commands(CommandLayer& layer);

}  // namespace velko_norvi
