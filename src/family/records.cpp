/*
 * Turns a page request into a checked change of the ledger. dispatch opens the transaction, tests
 * the top-level keys, answers the reads at once, compares the generation and then calls the
 * handler that kOps lists for the op. The put handlers clean their values, build a new entry or
 * policy from them, place it in the ledger and save; an error returned on the way means that the
 * save is not reached. interest_remove reaches furthest, since memories and projects refer to
 * interests by id.
 */
#include "family/records.hpp"

#include <array>
#include <utility>

#include "family/capability_catalog.hpp"
#include "family/checks.hpp"
#include "family/exports.hpp"
#include "family/ledger.hpp"
#include "family/review_queue.hpp"
#include "family/store.hpp"

namespace family {

namespace {

using Op = Result<Json> (*)(Transaction&, const Json& request);

bool one_of(std::string_view value, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (value == w) return true;
  }
  return false;
}

Json texts(const std::vector<std::string>& list) { return Json(list); }

// ---- Lookups ----

bool address_taken(const Json& accounts, std::string_view address, std::string_view id) {
  // The account's own entry is skipped, so saving an account again with an unchanged address is
  // not taken for a duplicate.
  for (const Json& account : accounts) {
    if (!is_text(member(account, "id"), id) && is_text(member(account, "address"), address)) return true;
  }
  return false;
}

bool has_unlisted_interest(Json& ledger, const std::vector<std::string>& ids) {
  Json& interests = collection(ledger, "interests");
  for (const std::string& id : ids) {
    if (!find_by_id(interests, id)) return true;
  }
  return false;
}

bool list_holds_text(const Json& list, std::string_view text) {
  if (!list.is_array()) return false;
  for (const Json& element : list) {
    if (is_text(element, text)) return true;
  }
  return false;
}

// A product id is usable when the ledger holds a product of that id whose "product_id" is in the catalogue, or
// when the stored project being replaced already lists it.
bool has_unusable_product(Json& ledger, const std::vector<std::string>& ids, const Json& project) {
  Json& products = collection(ledger, "products");
  const Json& project_id = member(project, "id");
  const Json* stored = nullptr;
  // A project sent without an id must not be looked up: its id reads as null and would equal that
  // of a stored entry lacking one.
  if (!project_id.is_null()) {
    for (const Json& p : collection(ledger, "projects")) {
      if (json_equal(member(p, "id"), project_id)) {
        stored = &p;
        break;
      }
    }
  }
  for (const std::string& id : ids) {
    bool usable = false;
    for (const Json& product : products) {
      if (!is_text(member(product, "id"), id)) continue;
      const Json& catalogue_id = member(product, "product_id");
      if (catalogue_id.is_string() && catalog_has_entry(catalogue_id.get_ref<const std::string&>())) usable = true;
      // This lets an existing project be saved again after its product has left the catalogue; a
      // new project naming the same product gets UNKNOWN_PRODUCT. The product must still be in the
      // ledger, since an id that matches no product never gets this far.
      if (stored && list_holds_text(member(*stored, "product_ids"), id)) usable = true;
      if (usable) break;
    }
    if (!usable) return true;
  }
  return false;
}

bool plugin_exists(Json& plugins, std::string_view id) { return find_by_id(plugins, id) != nullptr; }

// Rebuilds the list without the entries of this id. An id that no entry has is no error: the list
// keeps its entries and the callers still save.
Status remove_by_id(Json& ledger, std::string_view key, const Json& id_value) {
  auto id = require_id(id_value);
  if (!id) return id.status();
  Json& list = collection(ledger, key);
  Json kept = Json::array();
  for (Json& entry : list) {
    if (!is_text(member(entry, "id"), *id)) kept.push_back(std::move(entry));
  }
  list = std::move(kept);
  return Status::Ok();
}

// ---- Ops ----

Result<Json> account_put(Transaction& tx, const Json& request) {
  const Json& account = member(request, "account");
  if (Status s = check_known_fields(account, {"id", "name", "provider", "address", "category"}); !s) return s;
  auto category = clean_line(member(account, "category"), 20);
  if (!category) return category.status();
  if (!one_of(*category, {"WORK", "PERSONAL", "PRIVATE", "OTHER"})) return error("CATEGORY");
  auto address = check_email(member(account, "address"));
  if (!address) return address.status();
  auto id = entry_id(account, "account");
  if (!id) return id.status();
  if (address_taken(collection(tx.ledger(), "accounts"), *address, *id)) return error("DUPLICATE_ACCOUNT");
  auto name = clean_line(member(account, "name"), 100);
  if (!name) return name.status();
  auto provider = clean_line(member(account, "provider"), 40);
  if (!provider) return provider.status();
  Json entry = {{"id", *id},           {"name", *name},         {"provider", *provider},
                {"address", *address}, {"category", *category}, {"status", "CONFIGURATION_ONLY"}};
  if (Status s = upsert_by_id(tx.ledger(), "accounts", std::move(entry)); !s) return s;
  return tx.save();
}

Result<Json> project_put(Transaction& tx, const Json& request) {
  const Json& project = member(request, "project");
  if (Status s = check_known_fields(project, {"id", "title", "interest_ids", "product_ids", "next_step", "status"});
      !s) {
    return s;
  }
  auto status = clean_line(member(project, "status"), 20);
  if (!status) return status.status();
  if (!one_of(*status, {"ACTIVE", "IDEA", "DONE"})) return error("PROJECT_STATUS");
  auto interest_ids = text_list(member(project, "interest_ids"), 100);
  if (!interest_ids) return interest_ids.status();
  // The interests must exist in the ledger when the project is saved; interest_remove later takes
  // the id of a removed interest out of the projects that stay.
  if (has_unlisted_interest(tx.ledger(), *interest_ids)) return error("UNKNOWN_INTEREST");
  auto product_ids = text_list(member(project, "product_ids"), 100);
  if (!product_ids) return product_ids.status();
  if (has_unusable_product(tx.ledger(), *product_ids, project)) return error("UNKNOWN_PRODUCT");
  auto id = entry_id(project, "project");
  if (!id) return id.status();
  auto title = clean_line(member(project, "title"), 200);
  if (!title) return title.status();
  auto next_step = clean_text(member(project, "next_step"), 4096);
  if (!next_step) return next_step.status();
  // No origin is written here, and interest_remove deletes only projects whose origin is
  // MAIL_INTEREST; from the others it takes just the interest's id.
  Json entry = {{"id", *id},
                {"title", *title},
                {"interest_ids", texts(*interest_ids)},
                {"product_ids", texts(*product_ids)},
                {"next_step", *next_step},
                {"status", *status}};
  if (Status s = upsert_by_id(tx.ledger(), "projects", std::move(entry)); !s) return s;
  return tx.save();
}

Result<Json> interest_put(Transaction& tx, const Json& request) {
  const Json& interest = member(request, "interest");
  if (Status s = check_known_fields(interest, {"id", "topic", "label"}); !s) return s;
  auto id = entry_id(interest, "interest");
  if (!id) return id.status();
  // Provenance is not a field the request may carry, so it is fetched from the stored interest;
  // without this step the new entry would lose it on a mere change of label. A new interest starts
  // with an empty list.
  Json provenance = Json::array();
  if (const Json* existing = find_by_id(collection(tx.ledger(), "interests"), *id)) {
    provenance = member(*existing, "provenance");
  }
  auto topic = clean_line(member(interest, "topic"), 80);
  if (!topic) return topic.status();
  auto label = clean_line(member(interest, "label"), 200);
  if (!label) return label.status();
  // Status USER is also written when the stored interest was INFERRED, which puts an edited
  // interest out of reach of drop_inferred_interests.
  Json entry = {{"id", *id}, {"topic", *topic}, {"label", *label}, {"status", "USER"}, {"provenance", provenance}};
  if (Status s = upsert_by_id(tx.ledger(), "interests", std::move(entry)); !s) return s;
  return tx.save();
}

Result<Json> product_record(Transaction& tx, const Json& request) {
  const Json& product = member(request, "product");
  if (Status s = check_known_fields(product, {"id", "product_id", "title", "notes", "information_url", "review_url",
                                              "youtube_url", "referral_url"});
      !s) {
    return s;
  }
  // Two ids are in play: product_id names the catalogue entry and decides which link hosts are
  // allowed, while id names the ledger's own record and is what a project's product_ids hold.
  auto product_id = require_id(member(product, "product_id"));
  if (!product_id) return product_id.status();
  const std::vector<std::string> hosts = catalog_allowed_hosts(*product_id);
  if (!catalog_has_entry(*product_id)) return error("PRODUCT_UNKNOWN");
  auto id = entry_id(product, "product");
  if (!id) return id.status();
  auto title = clean_line(member(product, "title"), 200);
  if (!title) return title.status();
  auto notes = clean_text(member(product, "notes"), 4096);
  if (!notes) return notes.status();
  Json entry = {{"id", *id}, {"product_id", *product_id}, {"title", *title}, {"notes", *notes},
                {"status", "USER_SAVED"}};
  // One refused link refuses the whole product; the entry goes into the ledger only after the
  // fourth link has passed.
  for (const char* key : {"information_url", "review_url", "youtube_url", "referral_url"}) {
    auto url = check_url(member(product, key), hosts);
    if (!url) return url.status();
    entry[key] = std::move(*url);
  }
  if (Status s = upsert_by_id(tx.ledger(), "products", std::move(entry)); !s) return s;
  return tx.save();
}

Result<Json> plugin_put(Transaction& tx, const Json& request) {
  const Json& plugin = member(request, "plugin");
  if (Status s = check_known_fields(plugin, {"id", "status"}); !s) return s;
  auto id = require_id(member(plugin, "id"));
  if (!id) return id.status();
  const Json& status = member(plugin, "status");
  if (!is_text(status, "SAVED") && !is_text(status, "DISABLED")) return error("PLUGIN_STATUS");
  // Saving needs a catalogue entry, disabling needs an entry in the ledger. So a plug-in that has
  // left the catalogue can still be disabled, while one the ledger does not list cannot.
  const bool known = is_text(status, "SAVED") ? catalog_has_entry(*id)
                                              : plugin_exists(collection(tx.ledger(), "plugins"), *id);
  if (!known) return error("PRODUCT_UNKNOWN");
  if (Status s = upsert_by_id(tx.ledger(), "plugins", Json{{"id", *id}, {"status", status}}); !s) return s;
  return tx.save();
}

Result<Json> policy_put(Transaction& tx, const Json& request) {
  const Json& policy = member(request, "policy");
  if (Status s = check_known_fields(policy, {"auto_reply", "auto_junk", "auto_memory", "calendar_sync",
                                             "mobile_sync", "reply_template", "blacklist"});
      !s) {
    return s;
  }
  // The policy is replaced as a whole, not merged. Each flag must be sent as a JSON boolean: one
  // left out reads as null and gives POLICY, as would the text "true".
  Json next = Json::object();
  for (const char* flag : {"auto_reply", "auto_junk", "auto_memory", "calendar_sync", "mobile_sync"}) {
    const Json& value = member(policy, flag);
    if (!value.is_boolean()) return error("POLICY");
    next[flag] = value;
  }
  auto blacklist = text_list(member(policy, "blacklist"), 1000);
  if (!blacklist) return blacklist.status();
  for (const std::string& address : *blacklist) {
    if (auto checked = check_email(Json(address)); !checked) return checked.status();
  }
  auto reply_template = clean_text(member(policy, "reply_template"), 16384);
  if (!reply_template) return reply_template.status();
  next["blacklist"] = texts(*blacklist);
  next["reply_template"] = std::move(*reply_template);
  // Waiting mail jobs hold the digest of the policy they were queued under, so a policy with other
  // content makes approve answer POLICY_CHANGED for them.
  tx.ledger()["policy"] = std::move(next);
  return tx.save();
}

Result<Json> account_remove(Transaction& tx, const Json& request) {
  if (Status s = remove_by_id(tx.ledger(), "accounts", member(request, "id")); !s) return s;
  return tx.save();
}

Result<Json> project_remove(Transaction& tx, const Json& request) {
  if (Status s = remove_by_id(tx.ledger(), "projects", member(request, "id")); !s) return s;
  return tx.save();
}

Result<Json> interest_remove(Transaction& tx, const Json& request) {
  auto id = require_id(member(request, "id"));
  if (!id) return id.status();
  Json& ledger = tx.ledger();
  // An unknown id suppresses no topic, yet the lists below are still swept and the ledger saved.
  // The topic is held as a copy because interest points into the ledger, which changes next.
  if (const Json* interest = find_by_id(collection(ledger, "interests"), *id)) {
    const Json topic = member(*interest, "topic");
    auto it = ledger.find("suppressed_topics");
    // A missing list, or a value that is not a list, is replaced by one holding just this topic.
    // An existing list gets the topic only if it lacks it, so two interests with the same topic
    // leave one entry.
    if (it == ledger.end() || !it->is_array()) {
      ledger["suppressed_topics"] = Json::array({topic});
    } else {
      bool present = false;
      for (const Json& t : *it) present = present || json_equal(t, topic);
      if (!present) it->push_back(topic);
    }
  }
  // Removes from the named list the entries for which drop is true. The test runs before the move,
  // because a moved-from entry has lost its fields.
  auto keep = [&](std::string_view key, auto&& drop) {
    Json& list = collection(ledger, key);
    Json kept = Json::array();
    for (Json& entry : list) {
      if (!drop(entry)) kept.push_back(std::move(entry));
    }
    list = std::move(kept);
  };
  keep("interests", [&](const Json& e) { return is_text(member(e, "id"), *id); });
  keep("memories", [&](const Json& e) { return is_text(member(e, "interest_id"), *id); });
  // This must run before the loop below strips the id from the projects: after that, no mail
  // project would be found to hold it. A mail project goes even if it lists other interests as
  // well.
  keep("projects", [&](const Json& e) {
    return is_text(member(e, "origin"), "MAIL_INTEREST") && list_holds_text(member(e, "interest_ids"), *id);
  });
  // The remaining projects stay and only lose the id: with "a" removed, ["a", "b"] becomes ["b"]
  // and ["a"] becomes an empty list.
  for (Json& project : collection(ledger, "projects")) {
    auto ids = project.is_object() ? project.find("interest_ids") : project.end();
    if (ids == project.end() || !ids->is_array()) continue;
    Json kept = Json::array();
    for (Json& element : *ids) {
      if (!is_text(element, *id)) kept.push_back(std::move(element));
    }
    *ids = std::move(kept);
  }
  return tx.save();
}

// The reads are left out because dispatch answers them before it compares generations. The count
// must match the rows: one row too many fails to compile, while a count set too high leaves a slot
// with an empty name and a null function, which an empty op would then call.
constexpr std::array<std::pair<std::string_view, Op>, 12> kOps = {{
    {"retry", retry},
    {"queue", queue},
    {"approve", approve},
    {"policy_put", policy_put},
    {"plugin_put", plugin_put},
    {"account_put", account_put},
    {"project_put", project_put},
    {"interest_put", interest_put},
    {"account_remove", account_remove},
    {"project_remove", project_remove},
    {"product_record", product_record},
    {"interest_remove", interest_remove},
}};

}  // namespace

Result<Json> dispatch(std::string_view root, std::string_view owner, Json request) {
  return run_transaction(root, owner, [&](Transaction& tx) -> Result<Json> {
    // This covers the outer keys only; the handlers in this file that take an object check its
    // fields themselves.
    if (Status s = check_known_fields(request, {"op", "expected_generation", "account", "interest", "project",
                                                "policy", "action", "account_id", "message_id", "payload", "id",
                                                "token", "product", "plugin"});
        !s) {
      return s;
    }
    const Json& op = member(request, "op");
    if (!op.is_string()) return error("OP");
    const std::string& name = op.get_ref<const std::string&>();
    if (name == "get") return tx.unchanged_reply();
    if (name == "mobile_export") return mobile_export(tx);
    if (name == "calendar_export") return calendar_export(tx);
    // An edit made on an outdated view is refused: with the ledger at generation 8, a request
    // saying 7, or "8" as text, gets STALE_GENERATION.
    if (!json_equal(member(request, "expected_generation"), member(tx.ledger(), "generation"))) {
      return error("STALE_GENERATION");
    }
    for (const auto& [op_name, run] : kOps) {
      if (op_name == name) return run(tx, request);
    }
    return error("OP");
  });
}

}  // namespace family
