/*
 * Carries a window request from its shape check to an answer built on one snapshot of the mail
 * source. handle_request checks the shape and the session number, takes the snapshot, tests its
 * age and configuration, and then either returns a reply the read already finished or replaces the
 * held previews and passes on to the draft or mailbox work. LocalGmailSnapshot puts the Gmail
 * binding's operations behind the ReadSnapshot interface, so that flow does not depend on Gmail
 * calls. The session number in the state and its atomic copy move together in reset_session, which
 * is how a late read is recognised.
 */
#include "mail/transmit/transmit.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "gmail/local_gmail_binding.hpp"
#include "mail/transmit/native_drafts.hpp"
#include "mail/toolkit/syntax.hpp"
#include "mail/transmit/transmit_view.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace transmit {

using norvi::Json;
using norvi::Status;

namespace {

constexpr std::uint64_t kMaxOffset = 100000;
// How far the time of a read may lie before and after the time its answer is built.
constexpr double kReadAgeLimit = 60;
// Both limits are inclusive and in the unit of `now`: with now = 1000, an observed time from 940
// to 1030 is accepted.
constexpr double kReadLeadLimit = 30;

// The keys each action allows besides "action", and which of them it requires.
struct Shape {
  const char* action;
  std::vector<const char*> allowed;
  std::vector<const char*> required;
};

// Built on the first call and kept until the program ends, so pointers into the table stay valid.
// A required key must also be listed as allowed, since the allowed list is checked first.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> table = {
      {"inbox", {"account_id", "offset", "folder", "cursor", "generation"}, {}},
      {"search", {"account_id", "q", "offset", "folder", "cursor", "generation"}, {"q"}},
      {"folders", {"account_id"}, {}},
      {"drafts", {}, {}},
      {"message", {"account_id", "id", "generation", "source_revision"},
       {"account_id", "id", "generation", "source_revision"}},
      {"attachment", {"account_id", "id", "generation", "source_revision", "attachment_id", "attachment_revision"},
       {"account_id", "id", "generation", "source_revision", "attachment_id", "attachment_revision"}},
      {"draft_save", {"id", "generation", "source_revision", "subject", "text"},
       {"id", "generation", "source_revision", "subject", "text"}},
      {"draft_discard", {"id"}, {"id"}},
  };
  return table;
}

// Refuses a wrong length before reading characters; upper and lower case digits are equally valid.
bool hex_digits(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}
bool prefixed_hex64(const Json& v, std::string_view prefix) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  // The size is settled before the prefix and digits are examined, so substr stays in range. An
  // "id" is "mail-" plus 64 digits, 69 bytes in all.
  return s.size() == prefix.size() + 64 && s.compare(0, prefix.size(), prefix) == 0 &&
         hex_digits(std::string_view(s).substr(prefix.size()), 64);
}

// Well-formed text of at most `max` characters without a control character; with `breaks`, TAB, LF and CR pass.
bool bounded_text(const Json& v, std::size_t max, bool breaks) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    const norvi::text::CodePoint cp = norvi::text::decode_at(s, i);
    if (cp.length == 0) return false;
    const bool line_break = cp.value == U'\t' || cp.value == U'\n' || cp.value == U'\r';
    if (norvi::text::is_control(cp.value) && !(breaks && line_break)) return false;
    // The limit is on decoded characters, so a subject of 512 three-byte characters passes
    // although it takes 1536 bytes.
    if (++count > max) return false;
    i += cp.length;
  }
  return true;
}
// Expects a string. Both callers run bounded_text first, and its failure skips this call.
bool has_non_space(const Json& v) {
  return !norvi::text::trim_white_space(v.get_ref<const std::string&>()).empty();
}

bool field_valid(const std::string& key, const Json& v) {
  if (key == "account_id") return bounded_text(v, 128, false) && !v.get_ref<const std::string&>().empty();
  if (key == "offset") {
    const auto n = norvi::json_unsigned(v);
    // A value that json_unsigned does not accept ends the test before it is dereferenced. The
    // limit itself is allowed if it falls on a page boundary.
    return n && *n <= kMaxOffset && *n % kPageSize == 0;
  }
  if (key == "folder") {
    static const char* const kFolders[] = {"INBOX", "SENT",      "SPAM", "TRASH",          "ARCHIVE",
                                           "STARRED", "IMPORTANT", "ALL",  "PROVIDER_DRAFTS"};
    return v.is_string() && std::any_of(std::begin(kFolders), std::end(kFolders),
                                        [&](const char* f) { return v.get_ref<const std::string&>() == f; });
  }
  if (key == "cursor") return prefixed_hex64(v, "cursor-");
  if (key == "generation" || key == "source_revision" || key == "attachment_revision") return prefixed_hex64(v, "");
  if (key == "q") return bounded_text(v, 2048, false) && has_non_space(v);
  if (key == "id") return prefixed_hex64(v, "mail-");
  if (key == "attachment_id") return prefixed_hex64(v, "attachment-");
  if (key == "subject") return bounded_text(v, 512, false);
  if (key == "text") return bounded_text(v, 16384, true) && has_non_space(v);
  // Unknown keys end here as invalid, so extending a shape also means adding a rule above.
  return false;
}

}  // namespace

Status parse_request(const Json& request) {
  const Status held = Status::Error(kRequestHeld);
  if (!request.is_object()) return held;
  auto action = request.find("action");
  if (action == request.end() || !action->is_string()) return held;
  const std::string& name = action->get_ref<const std::string&>();
  const Shape* shape = nullptr;
  for (const Shape& s : shapes()) {
    // Action names in the table are distinct, so going on after a match cannot replace it.
    if (name == s.action) shape = &s;
  }
  if (!shape) return held;
  for (const auto& [key, value] : request.items()) {
    if (key == "action") continue;
    if (std::none_of(shape->allowed.begin(), shape->allowed.end(), [&](const char* k) { return key == k; })) return held;
    if (!field_valid(key, value)) return held;
  }
  for (const char* key : shape->required) {
    if (!request.contains(key)) return held;
  }
  if (name == "inbox" || name == "search") {
    const bool cursor = request.contains("cursor");
    // Refuses a request that has just one of the two: a cursor needs its generation, and a
    // generation without a cursor is held as well.
    if (cursor != request.contains("generation")) return held;
    if (cursor && request.contains("offset")) return held;
  }
  return Status::Ok();
}

// `seen` belongs to the caller and is not cleared here, so passing the same set for several pages
// makes ids unique over all of them. An empty list gives an empty result.
norvi::Result<std::vector<std::string>> unique_preview_ids(const std::vector<Json>& previews, std::set<std::string>& seen) {
  std::vector<std::string> ids;
  ids.reserve(previews.size());
  for (const Json& preview : previews) {
    if (!preview.is_object()) return Status::Error(kPreviewHeld);
    auto id = preview.find("id");
    if (id == preview.end() || !id->is_string()) return Status::Error(kPreviewHeld);
    const std::string& text = id->get_ref<const std::string&>();
    if (!gmail_outgoing::types::is_identifier(text) || !seen.insert(text).second) return Status::Error(kPreviewHeld);
    ids.push_back(text);
  }
  return ids;
}

// Only the array test is done here; the checks on each preview are left to the vector overload, so
// the two cannot drift apart.
norvi::Result<std::vector<std::string>> unique_preview_ids(const Json& previews, std::set<std::string>& seen) {
  if (!previews.is_array()) return Status::Error(kPreviewHeld);
  return unique_preview_ids(previews.get_ref<const Json::array_t&>(), seen);
}

StoreBinding store_owner_binding(std::string folder, std::string_view label) {
  std::string input = "VELKO.NORVI/transmit/v1";
  // Written as a separate character because the literal above would be cut at a NUL. Changing any
  // byte of this input changes the owner id of each store.
  input.push_back('\0');
  input.append(label);
  return StoreBinding{std::move(folder), norvi::crypto::sha256_hex(input)};
}

TransmitState new_transmit_state(std::string drafts_folder, std::string_view owner_label) {
  TransmitState s;
  s.store_binding = store_owner_binding(std::move(drafts_folder), owner_label);
  // Must not be null, since reset_session stores through it. It starts at 0, the value the first
  // reset raises.
  s.session_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  return s;
}

// Ends the current session: reads that carry the old number no longer match. The view generation
// is emptied with the held rows, so they cannot be taken for part of a later view.
void reset_session(TransmitState& state) {
  state.session_generation += 1;
  state.session_counter->store(state.session_generation, std::memory_order_seq_cst);
  state.view_generation.clear();
  state.held_previews.clear();
  state.held_drafts.clear();
}

namespace {

// The local Gmail read's snapshot, through the Gmail side's operations on its binding.
class LocalGmailSnapshot final : public ReadSnapshot {
 public:
  explicit LocalGmailSnapshot(std::unique_ptr<gmail_oauth::LocalGmailBinding> binding) : binding_(std::move(binding)) {}

  // Moves the parts out of the checked copy, which is local to this call. A refused request
  // returns the Gmail side's own status.
  norvi::Result<Contents> take(const Json& request) override {
    auto copy = gmail_oauth::check_snapshot_request(*binding_, request);
    if (!copy.ok()) return copy.status();
    Contents c;
    c.generation = std::move(copy->generation);
    c.observed_at = copy->created_at;
    c.folders = std::move(copy->folder_rows);
    c.inventory = std::move(copy->inventory);
    c.previews = std::move(copy->messages);
    c.pagination = std::move(copy->pagination);
    c.finished_reply = std::move(copy->attachment_result);
    return c;
  }
  Status verify_current() override { return gmail_oauth::verify_binding_current(*binding_); }
  norvi::Result<Drafts> load_drafts() override {
    auto loaded = gmail_oauth::load_native_drafts(*binding_);
    if (!loaded.ok()) return loaded.status();
    return Drafts{std::move(loaded->document), std::move(loaded->digest)};
  }
  Status save_drafts(const Json& document, const std::optional<std::string>& expected_digest) override {
    return gmail_oauth::save_native_draft(*binding_, document, expected_digest);
  }
  std::optional<std::string> principal_label() const override { return binding_->principal_label; }

 private:
  std::unique_ptr<gmail_oauth::LocalGmailBinding> binding_;
};

}  // namespace

// Takes over the binding; it lives exactly as long as the returned snapshot.
std::unique_ptr<ReadSnapshot> local_gmail_snapshot(std::unique_ptr<gmail_oauth::LocalGmailBinding> binding) {
  return std::make_unique<LocalGmailSnapshot>(std::move(binding));
}

// What a failure leaves behind depends on the step: a bad shape or an outdated session number
// changes nothing, while a failed or badly timed read resets the session. The caller gives up the
// snapshot in each case.
norvi::Result<Json> handle_request(TransmitState& state, const Json& request, std::unique_ptr<ReadSnapshot> snapshot,
                                   std::uint64_t expected_generation, double now) {
  // Numbered below: the steps of a Transmit request.
  // 1. The request's own shape; nothing changes.
  if (Status s = parse_request(request); !s.ok()) return s;
  // 2. The session moved on while the read ran: its reset stands, nothing more changes.
  if (expected_generation != state.session_generation) return Status::Error(kStaleRead);
  // 3. The snapshot, once, for this very request.
  auto taken = snapshot->take(request);
  if (!taken.ok()) {
    reset_session(state);
    return taken.status();
  }
  ReadSnapshot::Contents& contents = *taken;
  // 4. A read from another time than now (or no usable clock) is not shown.
  const double observed = static_cast<double>(contents.observed_at);
  // The finite test is needed because comparisons with NaN are false, so a NaN clock would pass
  // both limits.
  if (!std::isfinite(now) || observed < now - kReadAgeLimit || observed > now + kReadLeadLimit) {
    reset_session(state);
    return Status::Error(kStaleRead);
  }
  // 5. Another configuration: what was held belongs to the older one.
  if (contents.generation != state.view_generation) {
    // Held rows and drafts go together with the generation they were read under, before the new
    // value is recorded.
    state.held_previews.clear();
    state.held_drafts.clear();
    state.view_generation = contents.generation;
  }
  // 6. A reply the read finished itself goes back unchanged while its configuration holds.
  if (contents.finished_reply) {
    // Returns before step 7, so the held previews are not replaced by this read. A failed check
    // passes its own error on without a reset.
    if (Status s = snapshot->verify_current(); !s.ok()) return s;
    return std::move(*contents.finished_reply);
  }
  // 7. The read's previews become the view's (of two rows with one id the later one stays). A row without a text
  //    id cannot be keyed, so the read is not shown at all.
  std::map<std::string, Json> previews;
  // Collected in a local map first: if a later row turns out bad, held_previews has not been
  // filled with half a read.
  for (Json& row : contents.previews) {
    auto id = row.is_object() ? row.find("id") : row.end();
    if (!row.is_object() || id == row.end() || !id->is_string()) return Status::Error(kPreviewHeld);
    // The key is copied out before the row is moved, because `id` points into that row.
    std::string key = id->get<std::string>();
    previews.insert_or_assign(std::move(key), std::move(row));
  }
  // Drafts are dropped even when the generation is unchanged, so the work below starts without any
  // held from an earlier request.
  state.held_drafts.clear();
  state.held_previews = std::move(previews);
  // 8. The draft operations, or the view.
  const std::string& action = request["action"].get_ref<const std::string&>();
  if (action == "drafts" || action == "draft_save" || action == "draft_discard") {
    return draft_request(state, request, *snapshot);
  }
  // The rows in contents.previews were moved from in step 7; their content is now in
  // state.held_previews.
  return mailbox_view(state, request, contents, snapshot->principal_label());
  // 9. The snapshot is released on every way out.
}

}  // namespace transmit
