/*
 * Folds a list of journal events into the proposals that are still open. A first pass collects two
 * things: the ids that are closed, and the first acceptable created event of each id, in journal
 * order. A second pass drops the closed ids and builds a record for each one left. Because closed
 * ids are looked up only at the end, a closing event counts even when it comes before the created
 * one. Events with planning marks must also pass a stricter check, and failing it closes their id.
 * No state is kept between calls.
 */
#include "hub/proposal_queue.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "desktop/tarve-client/src/desktop.hpp"

namespace proposal_queue {

namespace {

using norvi::member;
using norvi::Json;

bool has(const Json& object, const char* key) { return object.is_object() && object.contains(key); }

bool is_text(const Json& v, std::string_view text) { return v.is_string() && v.get_ref<const std::string&>() == text; }

// Any of these types ends a proposal for good: a created event with the same id, earlier or later
// in the journal, cannot reopen it.
const char* const kClosing[] = {"marlit.proposal.refused", "marlit.receipt.committed", "marlit.decision.committed",
                                "marlit.proposal.superseded", "marlit.proposal.execution_failed"};

// Used twice: to compare repeated created events of one id and to copy the planning record. A
// member added here therefore takes part in both.
const char* const kPlanningMembers[] = {"schema",           "proposal_id",        "payload",
                                        "payload_sha256",   "plan",               "plan_sha256",
                                        "origin",           "status",             "authority_effect",
                                        "execution",        "approval_required",  "approval_authority",
                                        "execution_authority", "continuation"};

bool closing(const std::string& type) {
  for (const char* c : kClosing) {
    if (type == c) return true;
  }
  return false;
}

bool planning_candidate(const Json& event, const std::string& id, const Json& payload) {
  // One mark is enough, so a half-marked event goes to the strict check instead of passing as a
  // plain proposal. For example, an event that carries only "origin" counts as planning and,
  // having no plan object, closes its id.
  return id.rfind("prop-rc-", 0) == 0 || is_text(member(event, "status"), "PLANNING_ONLY") ||
         is_text(member(payload, "authority_class"), "PLANNING_ONLY") || has(event, "schema") || has(event, "plan") ||
         has(event, "plan_sha256") || has(event, "origin");
}

// Every rule a planning proposal must meet: a plan that matches it, digests computed here, an id bound to the plan
// digest, and markers saying that it plans only and has no authority.
bool valid_planning(const Json& event, const std::string& id, const Json& payload) {
  const Json& plan = member(event, "plan");
  const Json& origin = member(event, "origin");
  if (!plan.is_object() || !origin.is_object()) return false;
  if (!is_text(member(event, "schema"), kPlanningSchema) || !is_text(member(plan, "schema"), kPlanningPlanSchema)) {
    return false;
  }
  // The plan repeats the payload and origin of the event. Requiring them to be equal makes the
  // plan digest, and so the id, cover what the event shows outside the plan.
  if (!norvi::strict_equal(member(plan, "payload"), payload) || !norvi::strict_equal(member(plan, "origin"), origin)) {
    return false;
  }
  const Json& plan_sha = member(event, "plan_sha256");
  if (!is_text(member(event, "payload_sha256"), tarve_client::Desktop::payload_digest(payload)) ||
      !is_text(plan_sha, tarve_client::Desktop::payload_digest(plan))) {
    return false;
  }
  // Reading the digest as a string cannot throw here, because the comparison above has already
  // shown it to be one.
  if (id != "prop-rc-" + plan_sha.get<std::string>()) return false;
  const Json& required = member(event, "approval_required");
  // The two flags must be real booleans: the type is tested before the value is read, since
  // reading another type as bool throws. "executable" has to be false, not merely absent.
  return is_text(member(event, "status"), "PLANNING_ONLY") && is_text(member(event, "authority_effect"), "NONE") &&
         is_text(member(event, "execution"), "NOT_EXECUTED") && is_text(member(event, "approval_authority"), "NONE") &&
         is_text(member(event, "execution_authority"), "NONE") && required.is_boolean() && required.get<bool>() &&
         is_text(member(event, "continuation"), "HOLD_ROUTING_CONTINUATION_UNAVAILABLE") &&
         member(payload, "executable").is_boolean() && !member(payload, "executable").get<bool>() &&
         is_text(member(payload, "authority_class"), "PLANNING_ONLY");
}

}  // namespace

bool kept_event(const Json& event) {
  const Json& type = member(event, "type");
  if (!type.is_string()) return false;
  const auto& t = type.get_ref<const std::string&>();
  // Searching backwards from position 0 can match only at the very start, so "x.marlit.y" is not
  // kept.
  return t.rfind("marlit.", 0) == 0 || t == "desktop.route.consent";
}

std::vector<Json> open_proposals(const std::vector<Json>& events) {
  // One pass decides which ids stay open; records are built only for those at the end. Two created events of one
  // id give the same record exactly when their payloads are equal (plain records) or their fourteen members are
  // (planning records), so the first event of each id stands for its record meanwhile.
  struct Open {
    std::string id;
    const Json* event;
    bool planning;
  };
  std::unordered_set<std::string> closed;
  std::vector<Open> open;
  std::unordered_map<std::string, std::size_t> position;
  for (const Json& event : events) {
    const Json& id_value = member(event, "proposal_id");
    const Json& type_value = member(event, "type");
    // The type tests come before the references are taken, since taking a string reference to
    // another type throws. An event without a usable id names no proposal, so it is skipped and
    // closes nothing.
    if (!id_value.is_string() || id_value.get_ref<const std::string&>().empty() || !type_value.is_string()) continue;
    const std::string& id = id_value.get_ref<const std::string&>();
    const std::string& type = type_value.get_ref<const std::string&>();
    if (closing(type)) {
      closed.insert(id);
      continue;
    }
    if (type != "marlit.proposal.created") continue;
    const Json& payload = member(event, "payload");
    if (!payload.is_object()) {
      // The id is known even though the payload is not usable, so the id is closed. A later
      // well-formed created event cannot bring it back.
      closed.insert(id);
      continue;
    }
    const bool planning = planning_candidate(event, id, payload);
    if (planning && !valid_planning(event, id, payload)) {
      closed.insert(id);
      continue;
    }
    auto at = position.find(id);
    if (at == position.end()) {
      // Stores the index that the new entry is about to get, so this must run before the push. The
      // entry points into the caller's vector, which outlives it.
      position.emplace(id, open.size());
      open.push_back(Open{id, &event, planning});
      continue;
    }
    // Comparing with the first event alone is enough, as equality carries over: for payloads A, A,
    // B the third event differs from the first and closes the id.
    const Open& first = open[at->second];
    bool same = first.planning == planning;
    if (same && !planning) same = norvi::strict_equal(member(*first.event, "payload"), payload);
    // Stops at once for plain proposals and after the first member that differs.
    for (const char* key : kPlanningMembers) {
      if (!same || !planning) break;
      same = norvi::strict_equal(member(*first.event, key), member(event, key));
    }
    if (!same) closed.insert(id);
  }
  std::vector<Json> result;
  for (const Open& o : open) {
    if (closed.count(o.id) != 0) continue;
    Json record = Json::object();
    if (o.planning) {
      for (const char* key : kPlanningMembers) record[key] = member(*o.event, key);
    } else {
      const Json& payload = member(*o.event, "payload");
      record["payload"] = payload;
      // A "payload_sha256" sent in a plain event is ignored; the digest comes from the payload
      // itself.
      record["payload_sha256"] = tarve_client::Desktop::payload_digest(payload);
      record["proposal_id"] = o.id;
    }
    result.push_back(std::move(record));
  }
  return result;
}

}  // namespace proposal_queue
