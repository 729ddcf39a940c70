/*
 * Turns a mail orbit answer into ledger records and later checks that a newer answer still matches
 * them. Learning validates the answer, clears what a different earlier scope left, replaces the
 * message list and derives interests, projects and, if the policy allows, memories from keywords.
 * The ids of these records share one digest of scope and topic, so the same topic seen again leads
 * back to the same records. The refresh check recomputes the message digests in the form learning
 * used, and invalidation removes what was learned. Each of these runs inside one ledger
 * transaction.
 */
#include "family/mail_interests.hpp"

#include <array>
#include <cmath>
#include <string>
#include <unordered_map>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "family/checks.hpp"
#include "family/ledger.hpp"
#include "family/queue_jobs.hpp"
#include "family/store.hpp"
#include "platform/text.hpp"

namespace family {

namespace {

// The id is hashed into the record ids and compared with "suppressed_topics", so changing one
// makes learning create new records beside the old ones and miss an earlier suppression. The label
// only feeds titles and the interest's label.
struct Topic {
  std::string_view id;
  std::string_view label;
  std::array<std::string_view, 5> keywords;  // unused places are empty
};

// The built-in topics, in the order they are tested. Keywords and markers are lower case.
constexpr std::array<Topic, 8> kMailTopics = {{
    {"maritime", "Maritime", {"maritime", "shipping", "tradewinds", "port project", ""}},
    {"technology",
     "Technology",
     {"technology", "artificial intelligence", "machine learning", "software", "newsletter ai"}},
    {"science", "Science", {"science", "astronomy", "physics", "", ""}},
    {"gardening", "Gardening", {"gardening", "garden", "horticulture", "", ""}},
    {"travel", "Travel", {"travel", "flight", "vacation", "", ""}},
    {"arts", "Arts", {"arts", "museum", "photography", "", ""}},
    {"food", "Food", {"recipe", "cooking", "food", "", ""}},
    {"sports", "Sports", {"sports", "football", "basketball", "", ""}},
}};

// Any one of these in the sender or preview makes a message a newsletter. "tradewinds" is also a
// maritime keyword, so that word alone both passes this test and yields the maritime topic.
constexpr std::array<std::string_view, 4> kNewsletterMarkers = {"newsletter", "subscription", "digest", "tradewinds"};

constexpr const char* kMailProjectStep = "Choose what you want to build or learn; this is an inferred idea.";

// An empty word must be refused here: find would report it at position 0, and the unused keyword
// places would make a topic match every text. Matching is by substring, so "garden" is also found
// in "gardens".
bool contains(std::string_view text, std::string_view word) {
  return !word.empty() && text.find(word) != std::string_view::npos;
}

// A JSON number as a double: unsigned and signed integers by their value.
std::optional<double> number_of(const Json& value) {
  // Unsigned is tested first because is_number_integer is true for unsigned values too, and
  // reading one above the signed maximum as int64 would change its value.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return std::nullopt;
}

// observed_at lies from 300 s before to 30 s after now (compared in floating point).
bool is_fresh(double observed_at, std::uint64_t now) {
  // In floating point an observation later than now gives a negative age instead of wrapping as
  // unsigned subtraction would. With now = 1000, the values 700 and 1030 pass, while 699 and 1031
  // do not.
  const double n = static_cast<double>(now);
  return std::isfinite(observed_at) && observed_at <= n + 30 && n - observed_at <= 300;
}

// Kept entries move in order into a new array that replaces the old one, so pointers into the
// collection and IdIndex positions taken before the call no longer hold.
template <typename Drop>
void drop_where(Json& ledger, std::string_view key, Drop&& drop) {
  Json& list = collection(ledger, key);
  Json kept = Json::array();
  for (Json& entry : list) {
    if (!drop(entry)) kept.push_back(std::move(entry));
  }
  list = std::move(kept);
}

// Mail jobs that have not yet run become INVALID_SCOPE. Finished and cancelled jobs ("COMPLETED_MARLIT",
// "COMPLETED_LOCAL", "CANCELLED") keep their status: their outcome already happened and stays on record.
void invalidate_waiting_mail_jobs(Json& ledger) {
  for (Json& job : collection(ledger, "queue")) {
    const Json& action = member(job, "action");
    const Json& status = member(job, "status");
    // The type test must come first, since get_ref to a string throws on a value of another type.
    if (!action.is_string() || !is_mail_action(action.get_ref<const std::string&>())) continue;
    if (is_text(status, "AWAITING_REVIEW") || is_text(status, "APPROVED_NEEDS_CONNECTOR")) {
      job["status"] = "INVALID_SCOPE";
    }
  }
}

// Positions by "id" of one collection, kept up to date as learning appends, so that 500 messages on a full
// ledger cost lookups instead of scans.
class IdIndex {
 public:
  // Stores positions rather than pointers because an append may move the array's elements. The
  // positions stay right only while entries are appended or replaced in place, so nothing may
  // remove or reorder entries while an index is in use.
  IdIndex(Json& ledger, std::string_view key) : ledger_(ledger), key_(key) {
    const Json& list = collection(ledger, key);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Json& id = member(list[i], "id");
      if (id.is_string()) positions_.emplace(id.get<std::string>(), i);  // the first of equal ids wins
    }
  }
  Json* find(const std::string& id) {
    auto it = positions_.find(id);
    return it == positions_.end() ? nullptr : &collection(ledger_, key_)[it->second];
  }
  // upsert_by_id with the index: replaces in place or appends ("LIMIT" at the 2001st).
  Status upsert(Json entry) {
    // Copied before the entry is moved from, as the id is needed afterwards as the index key.
    const std::string id = entry.at("id").get<std::string>();
    if (Json* found = find(id)) {
      *found = std::move(entry);
      return Status::Ok();
    }
    Json& list = collection(ledger_, key_);
    if (list.size() >= kMaxEntries) return error("LIMIT");
    list.push_back(std::move(entry));
    positions_.emplace(id, list.size() - 1);
    return Status::Ok();
  }

 private:
  Json& ledger_;
  std::string key_;
  std::unordered_map<std::string, std::size_t> positions_;
};

// Every field is checked before the first write, so a bad field leaves this message out of the
// ledger. Messages handled earlier in the same answer have already changed the loaded ledger by
// then; the error makes the caller return before it saves.
Status learn_message(Json& ledger, const std::string& scope, const Json& message, IdIndex& interests,
                     IdIndex& projects, IdIndex& memories) {
  auto id = require_id(member(message, "id"));
  if (!id) return id.status();
  auto source_account = require_id(member(message, "source_account"));
  if (!source_account) return source_account.status();
  auto recipient = check_email(member(message, "recipient"));
  if (!recipient) return recipient.status();
  auto sender = clean_line(member(message, "sender"), 254);
  if (!sender) return sender.status();
  auto preview = clean_text(member(message, "preview"), 512);
  if (!preview) return preview.status();

  // Covers the whole message as received, not just the fields stored below, so a change to
  // "list_unsubscribe" alone also changes the digest. refresh_observed_mail must build the same
  // four elements in the same order, or its comparison fails.
  const std::string digest =
      tarve_client::routing_wire::json_digest(Json::array({scope, *source_account, *id, message}));
  collection(ledger, "messages")
      .push_back(Json{{"id", *id},
                      {"source_account", *source_account},
                      {"recipient", *recipient},
                      {"sender", *sender},
                      {"preview", *preview},
                      {"digest", digest}});

  // Both texts passed the text checks, so they are well formed and the lower-casing cannot fail.
  const std::string text = norvi::text::to_lower_per_code_point(*sender + " " + *preview).value_or(std::string());
  // A true flag is enough without any marker in the text. A message that is no newsletter has
  // already been recorded above; it just teaches no interest.
  bool newsletter = member(message, "list_unsubscribe") == true;
  for (std::string_view marker : kNewsletterMarkers) newsletter = newsletter || contains(text, marker);
  if (!newsletter) return Status::Ok();

  const Json& suppressed = member(ledger, "suppressed_topics");
  const bool auto_memory = member(member(ledger, "policy"), "auto_memory") == true;
  for (const Topic& topic : kMailTopics) {
    bool matches = false;
    for (std::string_view keyword : topic.keywords) matches = matches || contains(text, keyword);
    // Skipping comes before any record is touched, so a suppressed topic gains no interest,
    // project, memory or further evidence. The loop goes on, so one message can teach several
    // topics.
    if (!matches || array_contains_str(suppressed, topic.id)) continue;
    // For scope "s" and topic "travel" the digested text is "s:travel", and the interest, project
    // and memory ids are that digest behind their own prefixes. Another scope therefore gives
    // other ids for the same topic.
    const std::string d = tarve_client::routing_wire::digest(scope + ":" + std::string(topic.id));
    const std::string interest_id = "interest-" + d;
    const Json item = {{"message_id", *id}, {"account_id", *source_account}, {"sender", *sender},
                       {"evidence", *preview}, {"scope", scope}};
    // A known interest only gains evidence; its status and label stay as they are. Its project is
    // not written again either, so one that has been removed does not come back while the interest
    // remains.
    if (Json* interest = interests.find(interest_id)) {
      Json& provenance = (*interest)["provenance"];  // an array: the store checked every interest's
      // A full list or a message already present is passed over without an error, so learning the
      // same answer twice does not repeat its evidence.
      if (provenance.size() < kMaxProvenance && !provenance_has_message(provenance, *id, *source_account)) {
        provenance.push_back(item);
      }
    } else {
      const std::string label(topic.label);
      Json interest_entry = {{"id", interest_id},    {"topic", topic.id},          {"label", label},
                             {"status", "INFERRED"}, {"provenance", Json::array({item})}};
      if (Status s = interests.upsert(std::move(interest_entry)); !s) return s;
      Json project = {{"id", "project-" + d},
                      {"title", "Explore " + label},
                      {"status", "IDEA"},
                      {"interest_ids", Json::array({interest_id})},
                      {"product_ids", Json::array()},
                      {"next_step", kMailProjectStep},
                      {"origin", "MAIL_INTEREST"},
                      {"scope", scope}};
      if (Status s = projects.upsert(std::move(project)); !s) return s;
    }
    // Stands outside the branch above, so known interests get their memory written too. The id is
    // per topic, so two travel messages leave one memory with the text of the second, while the
    // interest lists both.
    if (auto_memory) {
      Json memory = {{"id", "memory-" + d},
                     {"kind", "MAIL_INTEREST"},
                     {"interest_id", interest_id},
                     {"title", "Interest: " + std::string(topic.label)},
                     {"text", "Inferred from " + *sender + ": " + *preview},
                     {"provenance", item},
                     {"status", "INFERRED"}};
      if (Status s = memories.upsert(std::move(memory)); !s) return s;
    }
  }
  return Status::Ok();
}

// Everything the old scope produced goes: provenance, inferred records and the memories and projects of mail.
void forget_scope_records(Json& ledger) {
  strip_mail_provenance(ledger);
  drop_inferred_interests(ledger);
  drop_mail_memories(ledger);
  drop_mail_projects(ledger);
}

}  // namespace

// A value that is not an array contains nothing, so an absent "suppressed_topics" suppresses no
// topic.
bool array_contains_str(const Json& array, std::string_view text) {
  if (!array.is_array()) return false;
  for (const Json& element : array) {
    if (is_text(element, text)) return true;
  }
  return false;
}

// Both ids must match within one item: the same message id under another account counts as new
// evidence.
bool provenance_has_message(const Json& array, std::string_view message_id, std::string_view account_id) {
  if (!array.is_array()) return false;
  for (const Json& item : array) {
    if (is_text(member(item, "message_id"), message_id) && is_text(member(item, "account_id"), account_id)) {
      return true;
    }
  }
  return false;
}

bool has_observed_message(const Json& array, std::string_view id, std::string_view source_account,
                          std::string_view digest) {
  if (!array.is_array()) return false;
  for (const Json& record : array) {
    if (is_text(member(record, "id"), id) && is_text(member(record, "source_account"), source_account) &&
        is_text(member(record, "digest"), digest)) {
      return true;
    }
  }
  return false;
}

// Only USER interests are handled, because both callers here also drop the INFERRED ones whole.
// The interest itself stays, even when its provenance ends up empty.
void strip_mail_provenance(Json& ledger) {
  for (Json& interest : collection(ledger, "interests")) {
    if (!is_text(member(interest, "status"), "USER")) continue;
    auto provenance = interest.find("provenance");
    if (provenance == interest.end() || !provenance->is_array()) continue;
    Json kept = Json::array();
    for (Json& item : *provenance) {
      // Learned items carry all three keys, but any one of them marks an item as mail. Items that
      // are not objects are kept.
      const bool names_mail =
          item.is_object() && (item.contains("message_id") || item.contains("account_id") || item.contains("scope"));
      if (!names_mail) kept.push_back(std::move(item));
    }
    *provenance = std::move(kept);
  }
}

void drop_inferred_interests(Json& ledger) {
  drop_where(ledger, "interests", [](const Json& e) { return is_text(member(e, "status"), "INFERRED"); });
}

void drop_mail_memories(Json& ledger) {
  drop_where(ledger, "memories", [](const Json& e) { return is_text(member(e, "kind"), "MAIL_INTEREST"); });
}

// Goes by origin alone, so a mail project is dropped even if its status is no longer "IDEA".
void drop_mail_projects(Json& ledger) {
  drop_where(ledger, "projects", [](const Json& e) { return is_text(member(e, "origin"), "MAIL_INTEREST"); });
}

Result<Json> learn_mail_interests(std::string_view root, std::string_view owner, const Json& answer) {
  return learn_mail_interests(root, owner, answer, now_seconds());
}

Result<Json> learn_mail_interests(std::string_view root, std::string_view owner, const Json& answer,
                                  std::uint64_t now) {
  return run_transaction(root, owner, [&](Transaction& tx) -> Result<Json> {
    const std::optional<double> observed_at = number_of(member(answer, "observed_at"));
    // The finite and non-negative tests also protect the later cast to an unsigned integer, which
    // is undefined for NaN, infinity or values of -1 and below.
    if (!observed_at || !is_text(member(answer, "schema"), kOrbitSchema) ||
        !is_text(member(answer, "availability"), "READY") || !std::isfinite(*observed_at) || *observed_at < 0 ||
        !is_fresh(*observed_at, now)) {
      return error("MAIL_UNAVAILABLE");
    }
    auto scope = require_id(member(answer, "scope"));
    if (!scope) return scope.status();
    const Json& messages = member(answer, "messages");
    if (!messages.is_array()) return error("MAIL_UNAVAILABLE");
    if (messages.size() > kMaxOrbitMessages) return error("MAIL_LIMIT");

    Json& ledger = tx.ledger();
    const Json& old_scope = member(ledger, "mail_scope");
    // A null old scope has nothing to clear, and an equal one keeps its records so that evidence
    // adds up over several answers. The comparison has to come before the new scope is written.
    if (!old_scope.is_null() && !is_text(old_scope, *scope)) {
      forget_scope_records(ledger);
      invalidate_waiting_mail_jobs(ledger);
    }
    ledger["mail_scope"] = *scope;
    ledger["mail_observed_at"] = static_cast<std::uint64_t>(*observed_at);  // the fraction dropped
    ledger["messages"] = Json::array();

    // Built after the clearing above, which shifts positions, and shared by all messages, so an
    // interest created by the first message is found by the second.
    IdIndex interests(ledger, "interests");
    IdIndex projects(ledger, "projects");
    IdIndex memories(ledger, "memories");
    for (const Json& message : messages) {
      if (Status s = learn_message(ledger, *scope, message, interests, projects, memories); !s) return s;
    }
    return tx.save();
  });
}

Result<Json> invalidate_mail_scope(std::string_view root, std::string_view owner) {
  return run_transaction(root, owner, [&](Transaction& tx) -> Result<Json> {
    Json& ledger = tx.ledger();
    // Learning takes a null scope to mean that no mail records remain, so the steps below must
    // clear everything a scope change would.
    if (member(ledger, "mail_scope").is_null()) return tx.unchanged_reply();
    strip_mail_provenance(ledger);
    ledger["mail_scope"] = nullptr;
    ledger["mail_observed_at"] = nullptr;
    ledger["messages"] = Json::array();
    drop_inferred_interests(ledger);
    drop_mail_memories(ledger);
    drop_mail_projects(ledger);
    invalidate_waiting_mail_jobs(ledger);
    return tx.save();
  });
}

Status refresh_observed_mail(std::string_view root, std::string_view owner, const Json& answer) {
  return refresh_observed_mail(root, owner, answer, now_seconds());
}

Status refresh_observed_mail(std::string_view root, std::string_view owner, const Json& answer,
                             std::uint64_t now) {
  auto checked = run_transaction(root, owner, [&](Transaction& tx) -> Result<Json> {
    const Json& ledger = tx.ledger();
    // An absent or non-numeric time becomes 0, which the freshness test refuses for any
    // present-day clock.
    const double observed_at = number_of(member(answer, "observed_at")).value_or(0);
    if (!is_text(member(answer, "availability"), "READY") || !is_text(member(answer, "schema"), kOrbitSchema) ||
        !json_equal(member(answer, "scope"), member(ledger, "mail_scope")) || !is_fresh(observed_at, now)) {
      return error("MAIL_STALE");
    }
    const Json& messages = member(answer, "messages");
    if (!messages.is_array()) return error("MAIL_UNAVAILABLE");
    const Json& recorded = member(ledger, "messages");
    // Equal counts catch an added or removed message: three recorded against two answered fails
    // here. Three against three with one altered fails at the digest lookup below. The order of
    // the messages does not matter.
    if (messages.size() != recorded.size()) return error("MESSAGE_CHANGED");
    // The value as received can go into the digest because it was just found equal to the scope
    // stored by learning.
    const Json& scope = member(answer, "scope");
    for (const Json& message : messages) {
      auto id = require_id(member(message, "id"));
      if (!id) return id.status();
      auto source_account = require_id(member(message, "source_account"));
      if (!source_account) return source_account.status();
      const std::string digest =
          tarve_client::routing_wire::json_digest(Json::array({scope, *source_account, *id, message}));
      if (!has_observed_message(recorded, *id, *source_account, digest)) return error("MESSAGE_CHANGED");
    }
    // The empty value only signals success; nothing is saved, and the caller keeps just the
    // status.
    return Json();
  });
  return checked ? Status::Ok() : checked.status();
}

}  // namespace family
