// What the family ledger learns from the mail the owner's hub observes, and the two other mail-bound steps of the
// family command: forgetting everything learned from mail when mail is unavailable, and checking, before a mail
// action is queued or approved, that the recorded messages are still exactly those the hub reports.
//
// The input is the hub's verified mail orbit ({"schema", "availability", "observed_at", "scope", "messages"}), or
// {"availability": "UNAVAILABLE"} when the hub could not be asked. Learning records every message and matches
// the newsletters among them against a built-in table of eight topics: each (scope, topic) pair names one
// inferred interest, one exploratory project and, when the policy asks for it, one memory. Matching is plain
// substring search in the per-code-point, locale-free lower-casing of sender + " " + preview.
//
// Each operation is one ledger transaction; a failure saves nothing. `now` is Unix seconds (the ledger's clock
// unless a caller passes its own).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/json.hpp"
#include "platform/status.hpp"

namespace family {

inline constexpr std::size_t kMaxOrbitMessages = 500;
inline constexpr std::size_t kMaxProvenance = 32;
inline constexpr const char* kOrbitSchema = "velko.norvi.mail-orbit.v1";

// Learns from a "READY" orbit: the messages replace the recorded ones, newsletters add inferred interests,
// projects and memories. Under a new scope, what the old scope produced goes first (and waiting mail jobs become
// INVALID_SCOPE). Gives the save's reply.
norvi::Result<norvi::Json> learn_mail_interests(std::string_view root, std::string_view owner,
                                                const norvi::Json& answer);
norvi::Result<norvi::Json> learn_mail_interests(std::string_view root, std::string_view owner,
                                                const norvi::Json& answer, std::uint64_t now);

// Forgets the mail scope: its messages, inferred records and the mail provenance of the owner's interests; mail
// jobs still waiting for review or for the hub become INVALID_SCOPE (finished and cancelled jobs keep their
// status). Without a scope nothing is saved and the generation stays.
norvi::Result<norvi::Json> invalidate_mail_scope(std::string_view root, std::string_view owner);

// Nothing when the orbit is fresh, of the ledger's scope and holds exactly the recorded messages; else
// FAMILY_MAIL_STALE, FAMILY_MAIL_UNAVAILABLE or FAMILY_MESSAGE_CHANGED. Never writes.
norvi::Status refresh_observed_mail(std::string_view root, std::string_view owner, const norvi::Json& answer);
norvi::Status refresh_observed_mail(std::string_view root, std::string_view owner, const norvi::Json& answer,
                                    std::uint64_t now);

// ---- Pieces of the three operations, on a loaded ledger ----

// Removes from the provenance of every "USER" interest each item that names a message, an account or a scope.
void strip_mail_provenance(norvi::Json& ledger);
// Removes the "INFERRED" interests, the "MAIL_INTEREST" memories and the "MAIL_INTEREST" projects.
void drop_inferred_interests(norvi::Json& ledger);
void drop_mail_memories(norvi::Json& ledger);
void drop_mail_projects(norvi::Json& ledger);

bool array_contains_str(const norvi::Json& array, std::string_view text);
bool provenance_has_message(const norvi::Json& array, std::string_view message_id, std::string_view account_id);
bool has_observed_message(const norvi::Json& array, std::string_view id, std::string_view source_account,
                          std::string_view digest);

}  // namespace family
