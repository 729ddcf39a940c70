/*
 * Carries out the Gmail transport's operations over HTTP and the keychain. Ids that go into a path
 * are checked first; then one shared call function sends the request on a fresh handle, reads the
 * answer under a byte cap and gives back parsed JSON. Operations that pick values out of an answer
 * check their shape before use, and a failed request or shape check ends the whole operation, so a
 * half-read list is not returned. Caller checks run around network and keychain steps, and the
 * credential operations go straight to the keychain functions.
 */
#include <algorithm>
#include <set>

#include "gmail/gmail_authorization.hpp"
#include "gmail/gmail_google.hpp"
#include "gmail/gmail_transport.hpp"
#include "platform/text.hpp"

namespace gmail_oauth {

using norvi::Json;
using norvi::Result;
using norvi::Status;
using norvi::crypto::SecretBytes;

namespace {

// Answer caps.
constexpr std::size_t kProfileCap = 16384;
constexpr std::size_t kTokenCap = 32768;
constexpr std::size_t kSendCap = 32768;
constexpr std::size_t kListCap = 65536;
// Counts for one message's metadata answer, not for a whole page: a page of 20 rows reads up to 20
// answers, each under this cap.
constexpr std::size_t kMetadataCap = 65536;
constexpr std::size_t kLabelsCap = 1048576;
constexpr std::size_t kMessageCap = 1048576;
constexpr std::size_t kAttachmentCap = 7056042;
// Measured on the message before encoding. Base64url makes 4 characters from 3 bytes, so the
// largest accepted message, 33554432 bytes, becomes a text of about 44.7 million characters.
constexpr std::size_t kMaxRawMessage = 33554432;
// The list requests spell the same number out as maxResults "20". Change them together: a larger
// request alone would make full pages fail the size check.
constexpr std::size_t kPageSize = 20;
constexpr std::size_t kMaxLabels = 1000;
constexpr std::size_t kMaxLabelBytes = 128;
constexpr std::size_t kMaxPageToken = 4096;

// Leaves out "/", "?", "%" and ".", so an id that passes can be joined to a URL path, or put
// between JSON quotes, without escaping.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool id_of(std::string_view id, std::size_t max) {
  return !id.empty() && id.size() <= max && std::all_of(id.begin(), id.end(), is_id_char);
}

// Covers C0, DEL and C1, so tabs and line breaks count as control characters too.
bool control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Drops every control character and keeps at most the first `max` characters that remain.
std::string clean_text(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t kept = 0;
  // The limit counts decoded characters, not bytes, and dropped ones cost nothing: "a", tab, "b"
  // with a limit of 2 gives "ab". A character of several bytes is copied whole, so the result can
  // be longer than the limit in bytes but is not cut inside a character.
  for (std::size_t i = 0; i < text.size() && kept < max;) {
    const auto cp = norvi::text::decode_at(text, i);
    if (cp.length == 0) {
      ++i;  // not reachable for parsed JSON text; skipped rather than copied
      continue;
    }
    if (!control_char(cp.value)) {
      out.append(text.substr(i, cp.length));
      ++kept;
    }
    i += cp.length;
  }
  return out;
}

// A missing member and one that is not a string both give "", so callers that need the value must
// refuse the empty text. The argument must be an object.
std::string string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first header whose name equals `name` ignoring ASCII case: its value, or "" (no such header, not a text).
std::string header_value(const Json& headers, std::string_view name) {
  for (const Json& h : headers) {
    if (!h.is_object()) continue;
    auto n = h.find("name");
    if (n == h.end() || !n->is_string() || !norvi::text::ascii_iequal(n->get_ref<const std::string&>(), name)) {
      continue;
    }
    auto v = h.find("value");
    // The first matching name settles the result: if its value is not a string, a later header of
    // the same name is not tried.
    return v != h.end() && v->is_string() ? v->get<std::string>() : std::string();
  }
  return {};
}

// The pointer leads into the message itself, so it is valid only while that message lives
// unchanged. Null means the shape is wrong; an empty header array is accepted and later gives
// empty row fields.
const Json* payload_headers(const Json& message) {
  auto payload = message.find("payload");
  if (payload == message.end() || !payload->is_object()) return nullptr;
  auto headers = payload->find("headers");
  if (headers == payload->end() || !headers->is_array()) return nullptr;
  return &*headers;
}

// Missing headers leave empty fields and do not fail the row. Only the subject limit differs by
// caller: 256 characters for the inbox list, 512 for a folder page.
InboxPreview preview_row(const std::string& id, const Json& message, const Json& headers, std::size_t subject_max) {
  InboxPreview row;
  row.id = id;
  row.subject = clean_text(header_value(headers, "subject"), subject_max);
  row.from = clean_text(header_value(headers, "from"), 254);
  row.date = clean_text(header_value(headers, "date"), 128);
  row.snippet = clean_text(string_member(message, "snippet"), 1024);
  return row;
}

// An empty check counts as passed, which is how the unguarded probe shares the guarded code.
Status run_check(const CallerCheck& check) { return check ? check() : Status::Ok(); }

// Pairs are written in the given order and a key may repeat, which a map would not allow. The
// metadata query becomes
// "?format=metadata&metadataHeaders=From&metadataHeaders=Subject&metadataHeaders=Date". An empty
// query leaves the URL as it was.
std::string with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& query) {
  char sep = '?';
  for (const auto& [key, value] : query) {
    url.push_back(sep);
    sep = '&';
    append_form_component(url, key);
    url.push_back('=');
    append_form_component(url, value);
  }
  return url;
}

}  // namespace

// The folder is handed to the keychain member and not stored a second time; folder() reads it back
// from there.
LiveGmailTransport::LiveGmailTransport(std::string folder, GoogleEndpoints endpoints,
                                       mac_gmail::KeychainOptions keychain)
    : endpoints_(std::move(endpoints)), keychain_(std::move(folder), keychain) {}

namespace {

// One request on a fresh handle, read under its cap.
Result<Json> google_call(const GoogleEndpoints& endpoints, const std::string& method, const std::string& url,
                         std::optional<std::string_view> bearer, std::optional<std::string_view> body,
                         const char* content_type, std::size_t cap, bool not_found_is_gone = false) {
  norvi::http::OnceRequest request;
  request.method = method;
  request.url = url;
  if (content_type) request.headers.emplace_back("Content-Type", content_type);
  std::string bearer_text;
  if (bearer) {
    // Room for "Bearer " (7 characters) plus the token is taken up front, so appending does not
    // move the string and leave a copy of the token in freed memory.
    bearer_text.reserve(7 + bearer->size());
    bearer_text = "Bearer ";
    bearer_text.append(*bearer);
    // The request holds only a view of this text, so the string must stay alive and unchanged
    // until perform_once returns. It is zeroed right after that, before any of the returns below.
    request.secret_header = std::make_pair(std::string("Authorization"), std::string_view(bearer_text));
  }
  request.body = body;
  norvi::http::OnceOptions options;
  options.cap = cap;
  options.ca_file = endpoints.ca_file;
  auto outcome = norvi::http::perform_once(request, options);
  norvi::crypto::zero(bearer_text);
  if (!outcome) return failure(kGoogleConnectionText);
  // Must come before the general answer check, so that a missing message gets its own text. Only
  // callers that set the flag get this reading of 404.
  if (not_found_is_gone && outcome->status == 404) return failure(kMessageGone);
  return read_google_response(*outcome, cap);
}

Result<Json> gmail_get(const GoogleEndpoints& endpoints, std::string_view token, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& query, std::size_t cap,
                       bool not_found_is_gone = false) {
  const std::string url = with_query(endpoints.gmail_origin + kGmailApiPrefix + path, query);
  return google_call(endpoints, "GET", url, token, std::nullopt, nullptr, cap, not_found_is_gone);
}

// The form stays in its secret buffer and is passed on as a view. The temporary that callers pass
// in lives until this call has returned, which covers the whole request.
Result<TokenResponse> token_call(const GoogleEndpoints& endpoints, const SecretBytes& form, bool refresh_required) {
  auto answer = google_call(endpoints, "POST", endpoints.token_url, std::nullopt, form.view(),
                            "application/x-www-form-urlencoded", kTokenCap);
  if (!answer) return answer.status();
  return parse_token_response(*answer, refresh_required);
}

// Names exactly the headers that preview_row reads. A row field taken from another header needs
// that header added here, or it may come back empty.
std::vector<std::pair<std::string, std::string>> metadata_query() {
  return {{"format", "metadata"}, {"metadataHeaders", "From"}, {"metadataHeaders", "Subject"},
          {"metadataHeaders", "Date"}};
}

}  // namespace

Status LiveGmailTransport::probe_keyring(const std::string& probe_name) { return probe_keyring_guarded(probe_name, {}); }

Status LiveGmailTransport::probe_keyring_guarded(const std::string& probe_name, const CallerCheck& check) {
  // A check that fails here ends the probe before anything is written, so there is nothing to
  // remove.
  if (Status s = run_check(check); !s.ok()) return s;
  if (Status s = mac_gmail::keychain_store(keychain_, probe_name, kProbeValue); !s.ok()) return s;
  // From here the probe item is removed whatever happens; the first failure wins.
  Status first = run_check(check);
  // A failed check skips the read but not the removal below. The check runs again after a matching
  // read, so a caller who withdraws during the read is noticed.
  if (first.ok()) {
    auto read = mac_gmail::keychain_read(keychain_, probe_name);
    if (!read) {
      first = read.status();
    } else if (!norvi::crypto::equal_constant_time(read->view(), kProbeValue)) {
      first = failure(kProbeMismatchText);
    }
    if (first.ok()) first = run_check(check);
  }
  const Status removed = mac_gmail::keychain_remove(keychain_, probe_name);
  // An earlier failure hides a failed removal: after a value mismatch the caller gets the mismatch
  // text even if the removal failed too. A removal failure is reported only when all before it
  // went well.
  if (!first.ok()) return first;
  if (!removed.ok()) return removed;
  return run_check(check);
}

// No earlier storage of connections exists on this platform.
Result<LegacyConnections> LiveGmailTransport::list_legacy_connections() { return failure(kLegacyUnavailableText); }
Result<SecretBytes> LiveGmailTransport::read_legacy_refresh_token(const std::string&) {
  return failure(kLegacyUnavailableText);
}

Status LiveGmailTransport::open_authorization_url(const std::string& url) {
  return mac_gmail::open_authorization_url(url);
}

Result<TokenResponse> LiveGmailTransport::exchange_code(const ClientRegistration& registration, std::string_view code,
                                                        std::string_view verifier, const std::string& redirect_uri) {
  // The pairs are views into the arguments and the registration, so they are encoded before this
  // function returns. The verifier is the PKCE proof that belongs to the authorization request
  // which produced the code.
  std::vector<std::pair<std::string_view, std::string_view>> pairs = {
      {"grant_type", "authorization_code"}, {"client_id", registration.client_id}, {"code", code},
      {"code_verifier", verifier},          {"redirect_uri", redirect_uri}};
  if (registration.client_secret) pairs.emplace_back("client_secret", registration.client_secret->view());
  // True makes a missing refresh token a failure, since the connection could not be renewed later
  // without one.
  return token_call(endpoints_, encode_form(pairs), true);
}

Result<TokenResponse> LiveGmailTransport::refresh_access_token(const ClientRegistration& registration,
                                                               std::string_view refresh_token) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs = {
      {"grant_type", "refresh_token"}, {"client_id", registration.client_id}, {"refresh_token", refresh_token}};
  if (registration.client_secret) pairs.emplace_back("client_secret", registration.client_secret->view());
  // False, because Google may answer a refresh with an access token alone; the caller then goes on
  // using the refresh token it has.
  return token_call(endpoints_, encode_form(pairs), false);
}

Result<std::string> LiveGmailTransport::fetch_profile_address(std::string_view access_token) {
  auto answer = gmail_get(endpoints_, access_token, "/profile", {}, kProfileCap);
  if (!answer) return answer.status();
  auto it = answer->find("emailAddress");
  if (!answer->is_object() || it == answer->end() || !it->is_string()) return failure(kProfileUnidentifiedText);
  // The address is normalized before it is returned, and a failure of that step becomes this
  // operation's result.
  return normalize_email_address(it->get_ref<const std::string&>());
}

Result<std::vector<InboxPreview>> LiveGmailTransport::list_inbox_previews(std::string_view access_token) {
  auto list = gmail_get(endpoints_, access_token, "/messages", {{"maxResults", "20"}, {"labelIds", "INBOX"}}, kListCap);
  if (!list) return list.status();
  std::vector<InboxPreview> rows;
  if (!list->is_object()) return failure(kInboxUnsupportedText);
  auto messages = list->find("messages");
  // An empty inbox has no "messages" member at all, so its absence is a valid result of no rows.
  if (messages == list->end()) return rows;
  if (!messages->is_array() || messages->size() > kPageSize) return failure(kInboxUnsupportedText);
  for (const Json& entry : *messages) {
    const std::string id = entry.is_object() ? string_member(entry, "id") : std::string();
    // An entry that is not an object was turned into "" above and is refused here. Only hex digits
    // pass, which is narrower than id_of, and the id then goes into the path as it is.
    if (id.empty() || id.size() > 64 || !std::all_of(id.begin(), id.end(), hex_char)) return failure(kInboxIdText);
    // One request per row: a full list of 20 costs 21 requests, one after another, and any failure
    // among them drops the rows already read.
    auto message = gmail_get(endpoints_, access_token, "/messages/" + id, metadata_query(), kMetadataCap);
    if (!message) return message.status();
    auto got = message->is_object() ? message->find("id") : message->end();
    // The answer must carry the id that was asked for, so that one message's subject and sender
    // are not shown under another's id.
    if (!message->is_object() || got == message->end() || !got->is_string() ||
        got->get_ref<const std::string&>() != id) {
      return failure(kInboxOtherMessageText);
    }
    const Json* headers = payload_headers(*message);
    if (!headers) return failure(kInboxDetailsText);
    rows.push_back(preview_row(id, *message, *headers, 256));
  }
  return rows;
}

Result<Json> LiveGmailTransport::fetch_message(std::string_view access_token, const std::string& message_id) {
  // Checked before any request, because the id becomes part of the path.
  if (!id_of(message_id, 128)) return failure(kMessageHeld);
  return gmail_get(endpoints_, access_token, "/messages/" + message_id, {{"format", "full"}}, kMessageCap, true);
}

Result<FolderPage> LiveGmailTransport::list_folder_page(std::string_view access_token, const std::string& search,
                                                        const std::string& folder_id,
                                                        const std::optional<std::string>& page_token,
                                                        const CallerCheck& check) {
  // Numbered below: the steps of reading one page of a folder.
  // 1. The folder's label and search.
  std::optional<std::string> label;
  std::string q = search;
  static const std::set<std::string> kOwnLabel = {"INBOX", "SENT", "SPAM", "TRASH", "STARRED", "IMPORTANT"};
  // "ALL" sets no label and adds nothing to the search; the label filter further down still drops
  // spam and trash.
  if (folder_id == "ALL") {
  } else if (kOwnLabel.count(folder_id)) {
    label = folder_id;
  } else if (folder_id == "PROVIDER_DRAFTS") {
    label = "DRAFT";
  } else if (folder_id == "ARCHIVE") {
    // The brackets keep an OR inside the caller's search: "a OR b" becomes "(a OR b) -in:inbox
    // -in:spam -in:trash", so the exclusions apply to both sides.
    q = search.empty() ? "-in:inbox -in:spam -in:trash" : "(" + search + ") -in:inbox -in:spam -in:trash";
  } else {
    return failure(kFoldersHeld);
  }
  // 2. The list, between two checks.
  std::vector<std::pair<std::string, std::string>> query = {{"maxResults", "20"}};
  if (label) query.emplace_back("labelIds", *label);
  if (!q.empty()) query.emplace_back("q", q);
  // Gmail leaves spam and trash out of message lists unless asked, so these two folders must ask
  // for them.
  if (folder_id == "SPAM" || folder_id == "TRASH") query.emplace_back("includeSpamTrash", "true");
  if (page_token) query.emplace_back("pageToken", *page_token);
  if (Status s = run_check(check); !s.ok()) return s;
  auto list = gmail_get(endpoints_, access_token, "/messages", query, kListCap);
  if (!list) return list.status();
  if (Status s = run_check(check); !s.ok()) return s;
  // 3. The ids, each once.
  if (!list->is_object()) return failure(kPreviewHeld);
  std::vector<std::string> ids;
  if (auto messages = list->find("messages"); messages != list->end()) {
    if (!messages->is_array() || messages->size() > kPageSize) return failure(kPreviewHeld);
    std::set<std::string> seen;
    for (const Json& entry : *messages) {
      auto id = entry.is_object() ? entry.find("id") : entry.end();
      // A repeated id fails the page and is not skipped, because insert reports false for a value
      // already seen.
      if (!entry.is_object() || id == entry.end() || !id->is_string() || !id_of(id->get_ref<const std::string&>(), 128) ||
          !seen.insert(id->get<std::string>()).second) {
        return failure(kPreviewHeld);
      }
      ids.push_back(id->get<std::string>());
    }
  }
  // 4. The next page token: a text of its own, never the one sent.
  FolderPage page;
  if (auto next = list->find("nextPageToken"); next != list->end()) {
    if (!next->is_string()) return failure(kCursorHeld);
    const std::string& token = next->get_ref<const std::string&>();
    // A token equal to the one just sent would make a caller that follows the pages read the same
    // page forever.
    if (token.empty() || token.size() > kMaxPageToken || norvi::text::has_control(token) ||
        (page_token && token == *page_token)) {
      return failure(kCursorHeld);
    }
    page.next_page_token = token;
  }
  // 5-7. Each message's metadata; one that left the folder meanwhile is left out.
  for (const std::string& id : ids) {
    // Checks run before and after each request: a full page makes 21 requests and up to 42 checks,
    // so a caller can stop it between any two of them.
    if (Status s = run_check(check); !s.ok()) return s;
    auto message = gmail_get(endpoints_, access_token, "/messages/" + id, metadata_query(), kMetadataCap);
    if (!message) return message.status();
    if (Status s = run_check(check); !s.ok()) return s;
    auto got = message->is_object() ? message->find("id") : message->end();
    if (!message->is_object() || got == message->end() || !got->is_string() ||
        got->get_ref<const std::string&>() != id) {
      return failure(kPreviewHeld);
    }
    // A message without "labelIds" has an empty set: folders with a label drop it, while "ARCHIVE"
    // and "ALL" keep it.
    std::set<std::string> labels;
    if (auto ids_member = message->find("labelIds"); ids_member != message->end()) {
      if (!ids_member->is_array() || ids_member->size() > kMaxLabels) return failure(kFoldersHeld);
      for (const Json& l : *ids_member) {
        if (!l.is_string() || l.get_ref<const std::string&>().size() > kMaxLabelBytes ||
            norvi::text::has_control(l.get_ref<const std::string&>())) {
          return failure(kFoldersHeld);
        }
        labels.insert(l.get<std::string>());
      }
    }
    // The labels are newer than the list, so membership is decided again here. A message listed
    // under INBOX whose labels now hold only TRASH is dropped. A page can thus have fewer rows
    // than ids, even none, and still carry a next page token.
    bool keep = true;
    if (label) {
      keep = labels.count(*label) > 0;
    } else if (folder_id == "ARCHIVE") {
      keep = !labels.count("SPAM") && !labels.count("INBOX") && !labels.count("TRASH");
    } else {
      keep = !labels.count("TRASH") && !labels.count("SPAM");
    }
    if (!keep) continue;
    const Json* headers = payload_headers(*message);
    if (!headers) return failure(kPreviewHeld);
    page.rows.push_back(preview_row(id, *message, *headers, 512));
  }
  return page;
}

Result<Json> LiveGmailTransport::list_labels(std::string_view access_token, const CallerCheck& check) {
  if (Status s = run_check(check); !s.ok()) return s;
  auto labels = gmail_get(endpoints_, access_token, "/labels", {}, kLabelsCap);
  if (!labels) return labels.status();
  if (Status s = run_check(check); !s.ok()) return s;
  // The answer goes back as parsed JSON; the shape of the single labels is left to the caller.
  return labels;
}

Result<Json> LiveGmailTransport::fetch_attachment(std::string_view access_token, const std::string& message_id,
                                                  const std::string& attachment_id, const CallerCheck& check) {
  // Both ids become path segments. Attachment ids may be much longer than message ids, hence 1024
  // against 128.
  if (!id_of(message_id, 128) || !id_of(attachment_id, 1024)) return failure(kAttachmentHeld);
  if (Status s = run_check(check); !s.ok()) return s;
  auto answer = gmail_get(endpoints_, access_token, "/messages/" + message_id + "/attachments/" + attachment_id, {},
                          kAttachmentCap);
  if (!answer) return answer.status();
  if (Status s = run_check(check); !s.ok()) {
    // The attachment has already arrived when this check fails, so its content is scrubbed before
    // the answer is dropped.
    scrub_json(*answer);
    return s;
  }
  return answer;
}

Result<Json> LiveGmailTransport::send_raw_message(std::string_view access_token, std::string_view raw_message,
                                                  const std::optional<std::string>& thread_id) {
  // The size is tested before encoding, so an oversized message costs no further memory and no
  // request.
  if (raw_message.empty() || raw_message.size() > kMaxRawMessage) return failure(kSendPayloadHeld);
  if (thread_id && !id_of(*thread_id, 128)) return failure(kSendPayloadHeld);
  // {"raw":"<base64url>","threadId":"<id>"}: both texts need no escaping.
  std::string raw = norvi::crypto::base64url_encode(raw_message);
  std::string body;
  // The fixed parts take 24 characters at most: 8 to open, 1 closing quote, 13 for the thread key,
  // 1 quote and 1 brace. With 32 spare the body does not move while it grows, so no stray copy of
  // the message is left behind.
  body.reserve(raw.size() + (thread_id ? thread_id->size() : 0) + 32);
  body = "{\"raw\":\"";
  body += raw;
  body += '"';
  if (thread_id) {
    body += ",\"threadId\":\"";
    body += *thread_id;
    body += '"';
  }
  body += '}';
  // Zeroed before sending, since the body now holds the same text; the body itself must last until
  // the call returns.
  norvi::crypto::zero(raw);
  auto answer = google_call(endpoints_, "POST", endpoints_.gmail_origin + kGmailApiPrefix + "/messages/send",
                            access_token, body, "application/json", kSendCap);
  norvi::crypto::zero(body);
  return answer;
}

// This and the three operations below add no checks of names or values, and hand the keychain's
// own result or failure to the caller.
Status LiveGmailTransport::store_credential(const std::string& name, std::string_view value) {
  return mac_gmail::keychain_store(keychain_, name, value);
}
Result<SecretBytes> LiveGmailTransport::read_credential(const std::string& name) {
  return mac_gmail::keychain_read(keychain_, name);
}
Status LiveGmailTransport::delete_credential(const std::string& name) {
  return mac_gmail::keychain_remove(keychain_, name);
}

Result<std::vector<std::string>> LiveGmailTransport::list_credentials() {
  return mac_gmail::keychain_accounts(keychain_);
}

}  // namespace gmail_oauth
