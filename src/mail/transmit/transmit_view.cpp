#include "mail/transmit/transmit_view.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "mail/draft_store/stored_draft.hpp"
#include "platform/text.hpp"

namespace transmit {

using norvi::Json;
using norvi::Status;

namespace {

using norvi::find_member;
constexpr std::size_t kMaxPrincipalLabel = 512;

// The members a stored draft and the held preview of its message must agree on.
constexpr std::array<const char*, 15> kBoundMembers = {
    "account_id",   "account_address", "connected_at", "recipient",         "source_ref",
    "body_sha256",  "projection_sha256", "provider_message_id", "thread_id", "message_id_header",
    "references",   "sender",          "received_at",  "content_kind",      "body_available"};
// The members of a preview that a draft made from it leaves out.
constexpr std::array<const char*, 5> kPreviewOnly = {"reply_eligible", "message_revision", "attachments",
                                                     "attachments_available", "body_omitted_attachment_count"};

bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }
// The lower-cased text of a member, or empty when it is missing, not a text or not well formed.
std::string lowered(const Json& preview, const char* key) {
  const Json* v = find_member(preview, key);
  if (!v || !v->is_string()) return {};
  return norvi::text::to_lower_per_code_point(v->get_ref<const std::string&>()).value_or(std::string());
}

// The outgoing road's owner label: 1 to 512 bytes of text without a control character.
bool usable_principal_label(const std::optional<std::string>& label) {
  return label && !label->empty() && label->size() <= kMaxPrincipalLabel && norvi::text::utf8_without_controls(*label);
}

std::string draft_key(const std::string& id, const Json& draft) {
  const Json* revision = find_member(draft, "source_revision");
  return id + ":" + (revision && revision->is_string() ? revision->get_ref<const std::string&>() : std::string());
}

Json drafts_array(const std::map<std::string, Json>& drafts) {
  Json out = Json::array();
  for (const auto& [key, draft] : drafts) out.push_back(draft);
  return out;
}

}  // namespace

bool matches_query(bool snapshot_paginated, std::string_view lowered_query, const Json& preview) {
  if (snapshot_paginated || lowered_query.empty()) return true;
  for (const char* key : {"sender", "subject", "text"}) {
    if (lowered(preview, key).find(lowered_query) != std::string::npos) return true;
  }
  return false;
}

Json mailbox_view(const TransmitState& state, const Json& request, const ReadSnapshot::Contents& contents,
                  const std::optional<std::string>& principal_label) {
  // Numbered below: the steps of building the mailbox view.
  // 1. The query, lower-cased character by character (the request's q passed the parse, so it is well formed).
  std::string query;
  if (const Json* q = find_member(request, "q"); q && q->is_string()) {
    query = norvi::text::to_lower_per_code_point(q->get_ref<const std::string&>()).value_or(std::string());
  }
  const Json* account = find_member(request, "account_id");
  const bool paginated = contents.pagination.has_value();
  // 2. The held previews of the account that match, in id order.
  std::vector<const Json*> rows;
  for (const auto& [id, preview] : state.held_previews) {
    if (account) {
      const Json* own = find_member(preview, "account_id");
      if (!own || !own->is_string() || *own != *account) continue;
    }
    if (matches_query(paginated, query, preview)) rows.push_back(&preview);
  }
  // 3. One page from the offset on.
  std::uint64_t offset = 0;
  if (const Json* o = find_member(request, "offset")) offset = norvi::json_unsigned(*o).value_or(0);
  Json messages = Json::array();
  for (std::uint64_t i = offset; i < rows.size() && i < offset + kPageSize; ++i) messages.push_back(*rows[i]);
  // 4. The view.
  Json pagination;
  if (paginated) {
    pagination = *contents.pagination;
  } else {
    const std::uint64_t next = offset + kPageSize;
    pagination = Json{{"account_id", account ? *account : Json()},
                      {"offset", offset},
                      {"limit", kPageSize},
                      {"next_offset", next < rows.size() ? Json(next) : Json()},
                      {"total_cached", rows.size()}};
  }
  Json view = Json::object();
  view["schema"] = kViewSchema;
  view["ok"] = true;
  view["status"] = "PARTIAL";
  view["authority"] = "READ_ONLY";
  view["send_default"] = "OWNER_REVIEW_REQUIRED";
  view["source"] = "LOCAL_GMAIL";
  view["tarve_admitted"] = false;
  view["delivery_available"] = false;
  view["drafts_available"] = true;
  view["full_messages_available"] = true;
  view["provider_paging_available"] = true;
  view["provider_search_available"] = true;
  view["provider_folders_available"] = true;
  view["outgoing_available"] = usable_principal_label(principal_label);
  view["folders"] = Json(contents.folders);
  view["generation"] = state.view_generation;
  view["observed_at"] = contents.observed_at;
  view["inventory"] = Json(contents.inventory);
  view["messages"] = std::move(messages);
  view["pagination"] = std::move(pagination);
  view["coverage"] = Json{{"complete", false}, {"reason", "BOUNDED_GMAIL_PREVIEWS_ONLY"}};
  return view;
}

norvi::Result<Json> draft_request(TransmitState& state, const Json& request, ReadSnapshot& snapshot) {
  // Numbered below: the steps of a draft request.
  const std::string& action = request["action"].get_ref<const std::string&>();
  const Json* id_member = find_member(request, "id");
  const std::string id = id_member && id_member->is_string() ? id_member->get<std::string>() : std::string();
  // 1. The store as it is now, and the compare value of the next save.
  auto loaded = snapshot.load_drafts();
  if (!loaded.ok()) return loaded.status();
  // 2. The stored drafts by key (id ":" source_revision); each must be a valid stored draft, each key once.
  std::map<std::string, Json> stored;
  if (loaded->document) {
    const Json* drafts = find_member(*loaded->document, "drafts");
    if (!drafts || !drafts->is_array()) return Status::Error(kStoredDraftHeld);
    for (const Json& draft : *drafts) {
      if (Status s = validate_stored_draft(draft); !s.ok()) return s;
      const std::string key = draft_key(draft["id"].get_ref<const std::string&>(), draft);
      if (!stored.emplace(key, draft).second) return Status::Error(kStoredDraftHeld);
    }
  }
  // 3. The stored drafts of held, reply-eligible messages of the same revision must still be drafts of those very
  //    messages; the others stay in the store unseen.
  for (const auto& [key, draft] : stored) {
    const std::string& draft_id = draft["id"].get_ref<const std::string&>();
    auto held = state.held_previews.find(draft_id);
    if (held == state.held_previews.end()) continue;
    const Json& preview = held->second;
    const Json* revision = find_member(preview, "source_revision");
    if (!revision || !norvi::strict_equal(*revision, draft["source_revision"]) ||
        !is_true(find_member(preview, "reply_eligible"))) {
      continue;
    }
    for (const char* name : kBoundMembers) {
      const Json* a = find_member(draft, name);
      const Json* b = find_member(preview, name);
      if ((a == nullptr) != (b == nullptr) || (a && !norvi::strict_equal(*a, *b))) {
        return Status::Error(kStoredDraftBinding);
      }
    }
    Json shown = draft;
    shown["generation"] = state.view_generation;
    state.held_drafts.insert_or_assign(draft_id, std::move(shown));
  }

  // 4. The list.
  if (action == "drafts") {
    if (Status s = snapshot.verify_current(); !s.ok()) return s;
    return Json{{"ok", true},
                {"drafts", drafts_array(state.held_drafts)},
                {"delivery_available", false},
                {"drafts_available", true},
                {"generation", state.view_generation},
                {"source", "LOCAL_GMAIL"}};
  }

  auto save = [&]() {
    Json document = Json::object();
    document["drafts"] = drafts_array(stored);
    document["generation"] = state.view_generation;
    return snapshot.save_drafts(document, loaded->digest);
  };

  // 5. A reply draft of a held message, as the owner wrote it.
  if (action == "draft_save") {
    if (request["generation"] != Json(state.view_generation)) return Status::Error(kSourceChanged);
    auto held = state.held_previews.find(id);
    if (held == state.held_previews.end()) return Status::Error(kRequestHeld);
    const Json& preview = held->second;
    const Json* revision = find_member(preview, "source_revision");
    if (!revision || !norvi::strict_equal(*revision, request["source_revision"]) ||
        !is_true(find_member(preview, "reply_eligible")) || !is_true(find_member(preview, "body_available"))) {
      return Status::Error(kSourceChanged);
    }
    Json draft = preview;
    for (const char* name : kPreviewOnly) draft.erase(name);
    draft["generation"] = state.view_generation;
    draft["subject"] = request["subject"];
    draft["text"] = request["text"];
    draft["state"] = "UNSENT";
    draft["delivery_available"] = false;
    draft["send_default"] = "OWNER_REVIEW_REQUIRED";
    // What is written must read back as a stored draft, or every later load of the store would be held.
    if (Status s = validate_stored_draft(draft); !s.ok()) return s;
    const std::string key = draft_key(id, draft);
    if (stored.size() >= kMaxStoredDrafts && stored.count(key) == 0) return Status::Error(kRequestHeld);
    stored.insert_or_assign(key, draft);
    if (Status s = save(); !s.ok()) return s;
    state.held_drafts.insert_or_assign(id, draft);
    return Json{{"ok", true}, {"draft", std::move(draft)}, {"delivery_available", false}, {"drafts_available", true}};
  }

  // 6. A held draft, taken out of the store.
  auto held = state.held_drafts.find(id);
  if (held == state.held_drafts.end()) return Status::Error(kRequestHeld);
  stored.erase(draft_key(id, held->second));
  if (Status s = save(); !s.ok()) return s;
  state.held_drafts.erase(id);
  return Json{{"ok", true}, {"delivery_available", false}, {"drafts_available", true}};
}

}  // namespace transmit
