/*
 * Checks a window request against a table of shapes, gathers preview ids, derives store owner ids
 * and resets the session. A request first finds its shape by action; then its keys must be listed
 * there with valid values, and last come the required keys and the paging rule. Each refusal gives
 * the same error, so the caller cannot tell which check failed. Preview ids pass through a set the
 * caller owns, so a duplicate is caught across several calls too. The state carries an atomic
 * counter that new_transmit_state creates and reset_session writes through, so that pointer must
 * be set before a reset.
 */
#include "mail/transmit.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "mail/syntax.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace transmit {

using norvi::Json;
using norvi::Status;

namespace {

// An offset must be a multiple of this: 0, 40 and 80 pass, 50 is refused. The upper limit is
// itself a multiple (2500 * 40), so 100000 is still accepted.
constexpr std::uint64_t kPageSize = 40;
constexpr std::uint64_t kMaxOffset = 100000;

// The keys each action allows besides "action", and which of them it requires.
struct Shape {
  const char* action;
  std::vector<const char*> allowed;
  std::vector<const char*> required;
};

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

// The length is compared first, so a text of another size fails before its characters are looked
// at. Both letter cases pass and nothing is normalised.
bool hex_digits(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}
bool prefixed_hex64(const Json& v, std::string_view prefix) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  // The size test comes first and keeps substr within the text. For "cursor-" the whole value is 7
  // + 64 = 71 bytes.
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
    // A zero length marks text that does not decode; going on would also leave `i` where it is and
    // loop forever.
    if (cp.length == 0) return false;
    const bool line_break = cp.value == U'\t' || cp.value == U'\n' || cp.value == U'\r';
    if (norvi::text::is_control(cp.value) && !(breaks && line_break)) return false;
    // Counts code points, not bytes: with a `max` of 128, 128 two-byte characters (256 bytes)
    // still fit.
    if (++count > max) return false;
    i += cp.length;
  }
  return true;
}
bool has_non_space(const Json& v) {
  return !norvi::text::trim_white_space(v.get_ref<const std::string&>()).empty();
}

// A key without a rule here is refused, so a key added to a shape also needs a branch in this
// function.
bool field_valid(const std::string& key, const Json& v) {
  if (key == "account_id") return bounded_text(v, 128, false) && !v.get_ref<const std::string&>().empty();
  if (key == "offset") {
    const auto n = norvi::json_unsigned(v);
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
    // A cursor and its generation come together or not at all, and a cursor excludes an offset. So
    // {offset} or {cursor, generation} passes, while {cursor} alone or {cursor, generation,
    // offset} is held.
    const bool cursor = request.contains("cursor");
    if (cursor != request.contains("generation")) return held;
    if (cursor && request.contains("offset")) return held;
  }
  return Status::Ok();
}

norvi::Result<std::vector<std::string>> unique_preview_ids(const std::vector<Json>& previews, std::set<std::string>& seen) {
  std::vector<std::string> ids;
  ids.reserve(previews.size());
  for (const Json& preview : previews) {
    if (!preview.is_object()) return Status::Error(kPreviewHeld);
    auto id = preview.find("id");
    if (id == preview.end() || !id->is_string()) return Status::Error(kPreviewHeld);
    const std::string& text = id->get_ref<const std::string&>();
    // The identifier test runs before the insert, so a malformed id never enters `seen`. The
    // insert is both the duplicate test and the record.
    if (!gmail_outgoing::types::is_identifier(text) || !seen.insert(text).second) return Status::Error(kPreviewHeld);
    ids.push_back(text);
  }
  return ids;
}

norvi::Result<std::vector<std::string>> unique_preview_ids(const Json& previews, std::set<std::string>& seen) {
  if (!previews.is_array()) return Status::Error(kPreviewHeld);
  return unique_preview_ids(previews.get_ref<const Json::array_t&>(), seen);
}

StoreBinding store_owner_binding(std::string folder, std::string_view label) {
  std::string input = "VELKO.NORVI/transmit/v1";
  // The NUL is pushed separately because a C string literal would end at it when converted. It
  // marks where the fixed text stops and the label starts.
  input.push_back('\0');
  input.append(label);
  return StoreBinding{std::move(folder), norvi::crypto::sha256_hex(input)};
}

TransmitStateValue new_transmit_state(std::string state_dir, std::string device_id) {
  TransmitStateValue s;
  s.state_dir = std::move(state_dir);
  s.device_id = std::move(device_id);
  // Starts at 0 like the session's own generation, so the two agree before the first reset.
  s.shared_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  return s;
}

// The plain generation is raised first and then published, so holders of the shared counter can
// notice the reset without access to the state itself.
void reset_session(TransmitStateValue& state) {
  state.session.generation += 1;
  state.shared_generation->store(state.session.generation, std::memory_order_release);
  state.session.items.clear();
  state.session.pending_send.reset();
  state.session.pending_confirm.reset();
}

}  // namespace transmit
