/*
 * Screens outgoing requests by form alone and re-checks that a request's source is still live.
 * decode_request looks the action up in a table of key sets, compares the keys, tests the fields
 * several actions share and then hands over to per_action, which can index required fields because
 * their presence is settled by then. The validators answer with a plain bool, and decode_request
 * turns a refusal into the one held code. Separately, OutgoingSourceContext carries what a request
 * was resolved to; check_live_source compares that with the present state, and includes the
 * journal files once their readings have been recorded.
 */
#include "mail/sending/outgoing_requests.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "gmail/local_gmail_binding.hpp"
#include "mail/reading/gmail_message.hpp"
#include "mail/journal/request_authority.hpp"
#include "platform/text.hpp"

namespace gmail_delivery {

using norvi::Json;
using norvi::Status;

namespace {

// The keys of one action besides "action" itself, which decode_request adds to the required ones.
// A key in neither list makes the request fail.
struct ActionKeys {
  std::vector<std::string> required;
  std::vector<std::string> optional;
};

// Built once, on the first call, and shared afterwards. An action absent here is refused, so a new
// action needs an entry, and a branch in per_action if it has fields that decode_request does not
// test itself.
const std::map<std::string, ActionKeys>& action_table() {
  static const std::map<std::string, ActionKeys> table = {
      {"outgoing_status", {{}, {"account_id", "operation_id"}}},
      {"outgoing_drafts", {{}, {"account_id"}}},
      {"outgoing_draft_read", {{"operation_id"}, {}}},
      {"outgoing_draft_export", {{"operation_id", "format"}, {}}},
      {"outgoing_abandon", {{"account_id", "operation_id"}, {}}},
      {"outgoing_prepare", {{"account_id", "generation", "draft"}, {"source", "resume_operation_id"}}},
      {"outgoing_confirm", {{"account_id", "generation", "operation_id", "preview_sha256", "confirm_token"}, {}}},
      {"outgoing_blob", {{"account_id", "generation", "filename", "mime_type", "data_base64"}, {}}},
      {"outgoing_blob_import",
       {{"account_id", "generation", "id", "source_revision", "attachment_id", "attachment_revision"}, {}}},
      {"outgoing_legacy_read", {{"draft_id"}, {}}},
      {"outgoing_legacy_drafts", {{}, {"account_id"}}},
      {"outgoing_legacy_export", {{"draft_id", "format"}, {}}},
      {"outgoing_legacy_recovery_prepare", {{}, {}}},
      {"outgoing_legacy_recovery_confirm", {{"handle", "sha256", "confirm_token"}, {}}},
  };
  return table;
}

bool hex64(const Json& value) { return is_prefixed_hex(value, "", 64); }

// The limit of 254 counts code points per entry, and an empty entry fails; an empty list passes.
bool text_list(const Json& value, std::size_t max) {
  if (!value.is_array() || value.size() > max) return false;
  return std::all_of(value.begin(), value.end(), [](const Json& v) { return valid_text_field(v, 254); });
}

// Compares whole strings with case, so "eml" does not match "EML".
bool one_of(const Json& value, std::initializer_list<const char*> words) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return text == w; });
}

bool mime_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass the
// comparison with 0x80.
bool ascii_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Tests the fields peculiar to one action. It indexes the object without looking for the keys, so
// has_exact_keys must have passed first; optional keys still need contains.
bool per_action(const std::string& action, const Json& r) {
  if (action == "outgoing_legacy_read") return is_prefixed_hex(r["draft_id"], "legacy-", 64);
  if (action == "outgoing_draft_export") return one_of(r["format"], {"EML", "TEXT"});
  if (action == "outgoing_legacy_export") {
    return is_prefixed_hex(r["draft_id"], "legacy-", 64) && one_of(r["format"], {"TEXT", "JSON"});
  }
  if (action == "outgoing_blob") {
    const Json& name = r["filename"];
    if (!name.is_string()) return false;
    const std::string& n = name.get_ref<const std::string&>();
    // The 180 counts bytes, not characters, so a name of 100 two-byte letters (200 bytes) is
    // refused.
    if (n.empty() || n.size() > 180 || !gmail_message::valid_attachment_name(n)) return false;
    const Json& mime = r["mime_type"];
    if (!mime.is_string() || !valid_mime_type(mime.get_ref<const std::string&>())) return false;
    const Json& data = r["data_base64"];
    if (!data.is_string()) return false;
    const std::string& d = data.get_ref<const std::string&>();
    // Bounds the size and the character range without decoding; text that is not valid base64 can
    // still pass here.
    return d.size() <= kMaxDataBase64 && ascii_only(d);
  }
  if (action == "outgoing_blob_import") {
    return is_prefixed_hex(r["id"], "mail-", 64) && is_prefixed_hex(r["attachment_id"], "attachment-", 64) &&
           hex64(r["source_revision"]) && hex64(r["attachment_revision"]);
  }
  if (action == "outgoing_prepare") {
    const Json& draft = r["draft"];
    // Must come before draft["kind"] is read below, since it proves that the draft is an object
    // holding that key.
    if (!parse_draft_input(draft)) return false;
    const bool has_source = r.contains("source");
    // A resumed operation brings its own recorded source, so naming one as well is refused,
    // whatever the draft's kind.
    if (r.contains("resume_operation_id")) return is_prefixed_hex(r["resume_operation_id"], "", 32) && !has_source;
    // Without a resumed operation, COMPOSE must have no source, while REPLY and FORWARD must name
    // one.
    if (draft["kind"] == "COMPOSE") return !has_source;
    return has_source && valid_reply_source(r["source"]);
  }
  if (action == "outgoing_confirm") return hex64(r["preview_sha256"]) && hex64(r["confirm_token"]);
  if (action == "outgoing_legacy_recovery_confirm") {
    return is_prefixed_hex(r["handle"], "legacy-import-", 64) && hex64(r["sha256"]) && hex64(r["confirm_token"]);
  }
  // The remaining actions have no further fields, or have just those decode_request tests itself,
  // such as the account_id and operation_id of outgoing_abandon.
  return true;
}

}  // namespace

bool is_lower_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_prefixed_hex(const Json& value, std::string_view prefix, std::size_t digits) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // The exact length is tested first, which keeps the substr below within the text. For "legacy-"
  // and 64 digits the string must have 7 + 64 = 71 characters; uppercase digits fail.
  return text.size() == prefix.size() + digits && text.compare(0, prefix.size(), prefix) == 0 &&
         is_lower_hex(std::string_view(text).substr(prefix.size()), digits);
}

bool valid_text_field(const Json& value, std::size_t max) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (!norvi::text::utf8_without_controls(text)) return false;
  // The length is in code points, so a two-byte letter counts once. No count at all is a refusal
  // too.
  auto count = norvi::text::code_point_count(text);
  return count && *count >= 1 && *count <= max;
}

bool valid_mime_type(std::string_view text) {
  if (text.size() > 100) return false;
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  // Splits at the first slash. As mime_char does not accept a slash, "a/b/c" fails on its subtype
  // "b/c"; "text/plain; charset=utf-8" fails on the semicolon.
  const std::string_view type = text.substr(0, slash), subtype = text.substr(slash + 1);
  return !type.empty() && !subtype.empty() && std::all_of(type.begin(), type.end(), mime_char) &&
         std::all_of(subtype.begin(), subtype.end(), mime_char);
}

// Unlike valid_text_field, this accepts an empty text.
bool valid_subject(std::string_view text) {
  if (!norvi::text::utf8_without_controls(text)) return false;
  auto count = norvi::text::code_point_count(text);
  return count && *count <= 512;
}

bool valid_body(std::string_view text) {
  auto count = norvi::text::code_point_count(text);
  if (!count || *count > 16384) return false;
  for (std::size_t i = 0; i < text.size();) {
    const norvi::text::CodePoint cp = norvi::text::decode_at(text, i);
    // A zero length marks a place that cannot be decoded; going on would leave i unchanged and
    // loop forever.
    if (cp.length == 0) return false;
    // Tab, line feed and carriage return are the control characters a body may hold: "a\r\nb"
    // passes.
    if (norvi::text::is_control(cp.value) && cp.value != U'\t' && cp.value != U'\n' && cp.value != U'\r') {
      return false;
    }
    i += cp.length;
  }
  // A body of nothing but white space is refused, so a message needs some visible text even when
  // it has attachments.
  return !norvi::text::trim_white_space(text).empty();
}

bool is_blob_id(const Json& values) {
  if (!values.is_array()) return false;
  return std::all_of(values.begin(), values.end(), [](const Json& v) { return is_prefixed_hex(v, "blob-", 64); });
}

bool has_exact_keys(const Json& value, const std::vector<std::string>& required,
                    const std::vector<std::string>& optional) {
  if (!value.is_object()) return false;
  for (const auto& key : required) {
    if (!value.contains(key)) return false;
  }
  // The second pass catches surplus keys. Together the two loops accept an object that has all
  // required keys and otherwise only optional ones.
  for (auto it = value.begin(); it != value.end(); ++it) {
    const bool known = std::find(required.begin(), required.end(), it.key()) != required.end() ||
                       std::find(optional.begin(), optional.end(), it.key()) != optional.end();
    if (!known) return false;
  }
  return true;
}

bool parse_draft_input(const Json& draft) {
  if (!has_exact_keys(draft, {"kind", "to", "cc", "bcc", "subject", "body", "blob_ids"}, {})) return false;
  if (!one_of(draft["kind"], {"COMPOSE", "REPLY", "FORWARD"})) return false;
  std::size_t total = 0;
  for (const char* key : {"to", "cc", "bcc"}) {
    if (!text_list(draft[key], 100)) return false;
    // The limit of 100 holds for the three lists together as well: 60 in "to" and 41 in "cc" pass
    // one by one but fail as 101. No recipient at all is not refused here.
    total += draft[key].size();
  }
  if (total > 100) return false;
  if (!draft["subject"].is_string() || !valid_subject(draft["subject"].get_ref<const std::string&>())) return false;
  if (!draft["body"].is_string() || !valid_body(draft["body"].get_ref<const std::string&>())) return false;
  const Json& blobs = draft["blob_ids"];
  return blobs.is_array() && blobs.size() <= 16 && is_blob_id(blobs);
}

bool valid_reply_source(const Json& source) {
  return has_exact_keys(source, {"id", "source_revision"}, {}) && is_prefixed_hex(source["id"], "mail-", 64) &&
         hex64(source["source_revision"]);
}

Status request_held(const Status&) { return Status::Error(kRequestHeld); }

// The order matters: the type of "action" is proven before its string is taken, the key set before
// per_action indexes any field. The shared fields are tested when present, which covers the
// actions where account_id or operation_id is optional.
Status decode_request(const Json& request) {
  if (!request.is_object()) return request_held();
  auto action = request.find("action");
  if (action == request.end() || !action->is_string()) return request_held();
  const auto& table = action_table();
  auto keys = table.find(action->get_ref<const std::string&>());
  if (keys == table.end()) return request_held();
  std::vector<std::string> required = keys->second.required;
  required.push_back("action");
  if (!has_exact_keys(request, required, keys->second.optional)) return request_held();
  if (request.contains("account_id") && !valid_text_field(request["account_id"], 128)) return request_held();
  if (request.contains("generation") && !hex64(request["generation"])) return request_held();
  if (request.contains("operation_id") && !is_prefixed_hex(request["operation_id"], "", 32)) return request_held();
  if (!per_action(keys->first, request)) return request_held();
  return Status::Ok();
}

Json outgoing_reply_base(const Json& action) {
  return Json{{"schema", kOutgoingSchema}, {"ok", true}, {"source", "LOCAL_GMAIL"}, {"action", action},
              {"delivery_available", true}};
}

// Starts from the ordinary base so that both replies keep the same schema, source and action, then
// overrides the delivery flag.
Json local_reply_base(const Json& action) {
  Json base = outgoing_reply_base(action);
  base["delivery_available"] = false;
  base["owner_local"] = true;
  base["historical_source"] = true;
  base["source_current_verified"] = false;
  base["owner_local_drafts_available"] = true;
  return base;
}

OutgoingSourceContext::OutgoingSourceContext(std::string binding_digest, std::string scope_digest,
                                             gmail_oauth::Account account,
                                             std::shared_ptr<gmail_oauth::GmailSetup> setup,
                                             TransmitRequestContext request)
    : binding_digest_(std::move(binding_digest)),
      scope_digest_(std::move(scope_digest)),
      account_(std::move(account)),
      setup_(std::move(setup)),
      request_(std::move(request)) {}

bool OutgoingSourceContext::record_readings(std::vector<gmail_oauth::SetupFileReading> readings) {
  // A second call leaves the first list alone. Readers hold a plain pointer into storage_, so
  // replacing the list would leave them with a dangling one.
  if (storage_) return false;
  storage_ = std::make_unique<std::vector<gmail_oauth::SetupFileReading>>(std::move(readings));
  const std::vector<gmail_oauth::SetupFileReading>* expected = nullptr;
  // Publishes the pointer after the vector is complete. The vector is not altered afterwards and
  // lives as long as the context.
  return readings_.compare_exchange_strong(expected, storage_.get(), std::memory_order_release,
                                           std::memory_order_relaxed);
}

// The owner is asked first and last, so authority lost while the digest and files were being read
// is noticed as well.
Status check_live_source(const OutgoingSourceContext& context) {
  if (Status s = check_owner_authority(context.request()); !s.ok()) return s;
  auto current = gmail_oauth::current_binding_digest(context.setup());
  if (!current) return current.status();
  if (*current != context.binding_digest()) return Status::Error(kOutgoingSourceChanged);
  // Null until open_send_context has recorded the files; before that the guard covers the owner
  // and the binding alone.
  if (const auto* readings = context.readings()) {
    for (const auto& reading : *readings) {
      // Any failure to verify a file, whatever its cause, becomes the one journal code.
      if (!gmail_oauth::verify_setup_file_unchanged(reading).ok()) return Status::Error(kJournalChanged);
    }
  }
  return check_owner_authority(context.request());
}

// Discards which of the checks failed, for callers that need one fixed reason.
Status live_authority_reason(const OutgoingSourceContext& context) {
  return check_live_source(context).ok() ? Status::Ok() : Status::Error(kLiveAuthorityWithdrawn);
}

}  // namespace gmail_delivery
