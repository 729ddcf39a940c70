/*
 * Turns a Gmail message held as JSON into a local record of headers and plain text, and lists the
 * attachments it carries. import_message checks the ids, reads the headers through header_value,
 * then has collect_body walk the MIME tree, where HTML parts go through html_to_text.
 * list_attachments walks the same tree on its own through collect_attachments; import_message
 * needs it only when no body text was found. Each walk shares one part counter across its whole
 * recursion, which the caller must start at zero. Nothing is kept between calls, and a message
 * that breaks a rule ends in an error code instead of a partial record.
 */
#include "mail/reading/gmail_message.hpp"

#include <algorithm>
#include <array>

#include "gmail/gmail_accounts.hpp"
#include "mail/draft_store/stored_draft.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace gmail_message {

using norvi::Json;
using norvi::Result;
using norvi::Status;

namespace {

using norvi::find_member;
Status code(const char* c) { return Status::Error(c); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The pointer refers into `object`, so it is good only while that JSON value lives unchanged. Null
// stands both for a missing member and for one that is not a string.
const std::string* text_member(const Json& object, const char* name) {
  const Json* m = find_member(object, name);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// A part's header list; a part without one has no headers.
const Json& headers_of(const Json& part) {
  // Static because the function returns a reference, which must outlive the call.
  static const Json kNone = Json::array();
  const Json* h = find_member(part, "headers");
  return h && h->is_array() ? *h : kNone;
}

// Whether a Content-Disposition value marks an attachment (the text before its first ";", trimmed).
bool marks_attachment(std::string_view disposition) {
  const std::string_view first = norvi::text::trim_white_space(disposition.substr(0, disposition.find(';')));
  return norvi::text::ascii_iequal(first, "attachment");
}

std::size_t total_bytes(const BodyTexts& texts) {
  std::size_t n = 0;
  for (const auto& t : texts.plain) n += t.size();
  for (const auto& t : texts.html) n += t.size();
  return n;
}

// Compares exactly, so `type` must already be lowercased, as collect_body does.
bool is_encrypted_or_nested(std::string_view type) {
  return type == "multipart/encrypted" || type == "application/pkcs7-mime" || type == "application/x-pkcs7-mime" ||
         type == "application/pgp-encrypted" || starts_with(type, "message/");
}

// The character set of a Content-Type value (lowercased, quotes removed), or nothing when it names none.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t start = 0;
  // The bound includes size() so that an empty last item is still a valid substr; after the last
  // item start becomes size() + 1 and the loop ends.
  while (start <= content_type.size()) {
    std::size_t end = content_type.find(';', start);
    if (end == std::string_view::npos) end = content_type.size();
    const std::string_view item = norvi::text::trim_white_space(content_type.substr(start, end - start));
    // The length test comes first because item[7] is read: "charset" fills positions 0 to 6 and
    // the "=" must follow at once.
    if (item.size() > 7 && norvi::text::ascii_iequal(item.substr(0, 7), "charset") && item[7] == '=') {
      std::string_view value = norvi::text::trim_white_space(item.substr(8));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      // The first charset item decides. One with an empty value gives an empty string, not
      // nothing, and collect_body then refuses it as an unknown set.
      return lowered(value);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The code point of a numeric entity name ("#65", "#x41", "#+65"), or nothing.
std::optional<char32_t> numeric_entity(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  name.remove_prefix(1);
  unsigned base = 10;
  if (name[0] == 'x' || name[0] == 'X') {
    base = 16;
    name.remove_prefix(1);
  }
  if (!name.empty() && name[0] == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    // Tested after each digit, so the next step stays far below 64 bits: at most 0xFFFFFFFF * 16 +
    // 15. However long the name, the value cannot wrap round into the valid range.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  // Surrogates and values past the last Unicode code point have no UTF-8 form. Control characters
  // do pass here; import_message tests the joined text for them later.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// The decoded text of a named or numeric entity, or nothing for a name this converter does not know.
std::optional<std::string> entity_text(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNamed = {{
      {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}, {"amp", "&"}, {"#39", "'"},
  }};
  // Names match with their case, so "LT" is not known here and html_to_text leaves "&LT;" as it
  // stands.
  for (const auto& [n, t] : kNamed) {
    if (name == n) return std::string(t);
  }
  auto cp = numeric_entity(name);
  if (!cp) return std::nullopt;
  std::string out;
  norvi::text::append_utf8(out, *cp);
  return out;
}

bool is_raw_element(std::string_view name) {
  return name == "head" || name == "template" || name == "style" || name == "script";
}

bool is_block_element(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kBlocks = {"p",  "br", "li", "tr",  "h1",
                                                               "h2", "h3", "div", "pre", "blockquote"};
  return std::find(kBlocks.begin(), kBlocks.end(), name) != kBlocks.end();
}

// The name of a tag text (trimmed, lowercased): after its leading "/" up to the first white space or "/".
std::string_view tag_name(std::string_view tag) {
  // The result is a view into `tag`, which must outlive it. "/p" gives "p", "br/" gives "br" and
  // "div class=x" gives "div".
  std::size_t i = 0;
  while (i < tag.size() && tag[i] == '/') ++i;
  const std::size_t start = i;
  while (i < tag.size() && tag[i] != '/') {
    const auto cp = norvi::text::decode_at(tag, i);
    // A byte that does not decode counts as one byte of the name; without the step of one the loop
    // would never move past it.
    if (cp.length == 0) {
      ++i;
      continue;
    }
    if (norvi::text::is_white_space(cp.value)) break;
    i += cp.length;
  }
  return tag.substr(start, i - start);
}

}  // namespace

// Length `max` itself is allowed, and an empty id is refused.
bool is_gmail_id(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Accepts both base64url forms by trying the unpadded one first. When both fail, the error is that
// of the padded attempt.
Result<std::string> decode_base64url_any(std::string_view text) {
  auto unpadded = norvi::crypto::base64url_decode(text);
  if (unpadded) return unpadded;
  return norvi::crypto::base64url_decode_padded(text);
}

// Delegates to the draft store's digest, so a message gets the same digest here as there; a digest
// computed separately here could drift from it.
std::string message_digest(std::string_view account_id, std::string_view provider_message_id) {
  return transmit::stored_draft_message_digest(account_id, provider_message_id);
}

std::string local_message_id(std::string_view account_id, std::string_view provider_message_id) {
  return "mail-" + message_digest(account_id, provider_message_id);
}

// Returns pointers to the entries inside `headers`, in their order, with names compared regardless
// of ASCII case. They are good only while `headers` lives unchanged.
std::vector<const Json*> matching_headers(const Json& headers, std::string_view name) {
  std::vector<const Json*> out;
  if (!headers.is_array()) return out;
  for (const Json& entry : headers) {
    const std::string* n = text_member(entry, "name");
    if (n && norvi::text::ascii_iequal(*n, name)) out.push_back(&entry);
  }
  return out;
}

// A missing header gives an empty string, which callers cannot tell from one that is present but
// empty. A header that occurs twice is refused, since choosing either would be a guess. Any value
// returned is valid UTF-8 without control characters and at most kMaxHeaderBytes long, which
// import_message relies on.
Result<std::string> header_value(const Json& headers, std::string_view name) {
  const auto found = matching_headers(headers, name);
  if (found.empty()) return std::string();
  if (found.size() > 1) return code(kBodyUnsupported);
  const std::string* value = text_member(*found[0], "value");
  if (!value || value->size() > kMaxHeaderBytes || !norvi::text::utf8_without_controls(*value)) {
    return code(kBodyUnsupported);
  }
  return *value;
}

// Reply-To is used whenever it is not blank, and From only otherwise. The candidate is either the
// whole text or what stands between one pair of angle brackets, which must end the text;
// normalize_email_address then has the last word.
std::optional<std::string> header_address(std::string_view from, std::string_view reply_to) {
  std::string_view source = norvi::text::trim_white_space(reply_to);
  if (source.empty()) source = norvi::text::trim_white_space(from);
  // These characters separate several addresses or lines, and only a single address is accepted.
  // The test covers the whole text, so a comma inside a quoted display name gives nothing as well.
  if (source.find_first_of("\n\r,;") != std::string_view::npos) return std::nullopt;
  std::string_view candidate = source;
  if (const std::size_t open = source.find('<'); open != std::string_view::npos) {
    if (source.substr(0, open).find('>') != std::string_view::npos) return std::nullopt;
    if (open + 1 == source.size() || source.back() != '>') return std::nullopt;
    // Drops both brackets: for "X <abc>" the size is 7 and open is 2, so 3 bytes from position 3
    // give "abc".
    candidate = source.substr(open + 1, source.size() - open - 2);
    if (candidate.find_first_of("<>") != std::string_view::npos) return std::nullopt;
  } else if (source.find('>') != std::string_view::npos) {
    return std::nullopt;
  }
  auto normalized = gmail_oauth::normalize_email_address(candidate);
  if (!normalized) return std::nullopt;
  return *normalized;
}

// Requires one bracketed run of printable ASCII without spaces or inner brackets and with an "@"
// in it, such as "<a@b>". import_message marks a message as open to reply only if this holds.
bool message_id_well_formed(std::string_view value) {
  if (value.empty() || value.size() > kMaxMessageIdBytes || value.front() != '<' || value.back() != '>') return false;
  if (value.size() < 2) return false;
  const std::string_view inner = value.substr(1, value.size() - 2);
  for (char c : inner) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E || c == '<' || c == '>') return false;
  }
  return inner.find('@') != std::string_view::npos;
}

bool is_mime_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
  });
}

// An empty text passes. Tab, line feed and carriage return are the control characters let through,
// and a byte sequence that does not decode fails the whole text.
bool is_clean_body_text(std::string_view text) {
  if (text.size() > kMaxBodyBytes) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = norvi::text::decode_at(text, i);
    if (cp.length == 0) return false;
    if (norvi::text::is_control(cp.value) && cp.value != '\t' && cp.value != '\n' && cp.value != '\r') return false;
    i += cp.length;
  }
  return true;
}

// Works in one pass: tags and comments are cut, block elements become line breaks, entities are
// decoded and other bytes are copied. The length is tested after each addition, so the output
// never grows far past kMaxBodyBytes. Markup left open at the end, whether a comment, a tag or a
// dropped element, is refused because the text after it cannot be told apart from it.
Result<std::string> html_to_text(std::string_view html) {
  std::string out;
  std::optional<std::string> raw;  // the element whose content is dropped
  auto overflow = [&] { return out.size() > kMaxBodyBytes; };
  std::size_t i = 0;
  const std::size_t n = html.size();
  while (i < n) {
    const char c = html[i];
    if (c == '<') {
      // Comes before the tag scan because a comment may hold ">" or lone quotes. It also applies
      // inside a dropped element, so a closing tag within a comment does not end that element.
      if (html.compare(i, 4, "<!--") == 0) {
        const std::size_t close = html.find("-->", i + 4);
        if (close == std::string_view::npos) return code(kBodyUnsupported);
        i = close + 3;
        continue;
      }
      // The tag's end: a ">" outside a quoted run.
      std::size_t j = i + 1;
      // Holds the open quote character, or 0 outside quotes. In <a title="1>0"> the first ">" is
      // therefore part of the value and the second ends the tag.
      char quote = 0;
      for (; j < n; ++j) {
        const char d = html[j];
        if (quote) {
          if (d == quote) quote = 0;
        } else if (d == '"' || d == '\'') {
          quote = d;
        } else if (d == '>') {
          break;
        }
      }
      if (j >= n) return code(kBodyUnsupported);
      const std::string tag = lowered(norvi::text::trim_white_space(html.substr(i + 1, j - i - 1)));
      const bool closing = !tag.empty() && tag[0] == '/';
      const std::string_view name = tag_name(tag);
      if (raw) {
        // Only the closing tag of the same name ends the dropped run: inside "head", a "</style>"
        // changes nothing.
        if (closing && name == *raw) raw.reset();
      } else if (!closing && is_raw_element(name)) {
        // Copied, because `name` views the local `tag`, which is gone after this round of the
        // loop.
        raw = std::string(name);
      } else if (is_block_element(name)) {
        // Opening and closing tags both come here, but a break is never doubled by them.
        // "<p>a</p><p>b</p>" builds "\na\nb\n", and the final trim leaves "a\nb".
        if (out.empty() || out.back() != '\n') out.push_back('\n');
        if (overflow()) return code(kBodyTooLarge);
      }
      i = j + 1;
      continue;
    }
    if (raw) {
      ++i;  // dropped
      continue;
    }
    if (c == '&') {
      // The ";" must lie within 17 bytes after the "&", so a name has at most 16 bytes. Without a
      // match the "&" is copied as plain text.
      const std::size_t reach = std::min(n, i + 18);
      const std::size_t semi = html.substr(0, reach).find(';', i + 1);
      if (semi != std::string_view::npos) {
        if (auto decoded = entity_text(html.substr(i + 1, semi - i - 1))) {
          out += *decoded;
          if (overflow()) return code(kBodyTooLarge);
          // Continues after the ";", so decoded text is not read again: "&amp;lt;" becomes "&lt;"
          // and not "<".
          i = semi + 1;
          continue;
        }
      }
    }
    out.push_back(c);
    if (overflow()) return code(kBodyTooLarge);
    ++i;
  }
  if (raw) return code(kBodyUnsupported);
  return std::string(norvi::text::trim_white_space(out));
}

// Returns the texts of one part and everything below it, with HTML already converted. Attachments
// and other non-text parts give empty lists, which is not an error; a text that cannot be read
// faithfully fails the whole walk. `counter` counts parts over the entire tree, while `depth` is
// that of this part, with the root at 0.
Result<BodyTexts> collect_body(const Json& part, int depth, int& counter) {
  ++counter;
  if (depth > kMaxDepth || counter > kMaxParts) return code(kBodyUnsupported);
  const std::string* mime = text_member(part, "mimeType");
  if (!mime) return code(kBodyUnsupported);
  const std::string type = lowered(*mime);
  const std::string* filename = text_member(part, "filename");
  const bool named = filename && !filename->empty();
  auto disposition = header_value(headers_of(part), "Content-Disposition");
  if (!disposition) return disposition.status();
  if (marks_attachment(*disposition)) return BodyTexts{};
  // The order of these three tests matters. An encrypted part marked as an attachment has already
  // been skipped, but one that merely has a file name is still refused.
  if (is_encrypted_or_nested(type)) return code(kBodyUnsupported);
  if (named) return BodyTexts{};

  if (starts_with(type, "multipart/")) {
    const Json* parts = find_member(part, "parts");
    if (!parts || !parts->is_array()) return code(kBodyUnsupported);
    BodyTexts texts;
    const bool alternative = type == "multipart/alternative";
    for (const Json& child : *parts) {
      auto got = collect_body(child, depth + 1, counter);
      if (!got) return got.status();
      if (alternative) {
        for (auto& t : got->plain) texts.plain.push_back(std::move(t));
        for (auto& t : got->html) texts.html.push_back(std::move(t));
      } else {
        // Outside an alternative the children follow one another, so each gives its plain text or,
        // lacking that, its converted HTML. Both go into `plain` to keep their order: an
        // alternative with plain A, followed by an HTML part B, gives A, B.
        auto& chosen = got->plain.empty() ? got->html : got->plain;
        for (auto& t : chosen) texts.plain.push_back(std::move(t));
      }
    }
    // Alternatives are versions of the same content, so HTML stays only where no plain version
    // exists. A plain part with empty text still counts as one.
    if (alternative && !texts.plain.empty()) texts.html.clear();
    if (total_bytes(texts) > kMaxBodyBytes) return code(kBodyTooLarge);
    return texts;
  }

  if (type == "text/plain" || type == "text/html") {
    auto content_type = header_value(headers_of(part), "Content-Type");
    if (!content_type) return content_type.status();
    // A part that names no character set is accepted here; the UTF-8 test on the decoded bytes
    // below still applies to it.
    if (auto charset = charset_of(*content_type)) {
      if (*charset != "utf-8" && *charset != "utf8" && *charset != "us-ascii" && *charset != "ascii") {
        return code(kBodyUnsupported);
      }
    }
    const Json* body = find_member(part, "body");
    const std::string* data = body ? text_member(*body, "data") : nullptr;
    if (!data) return code(kBodyUnsupported);
    // Bounds the encoded text before decoding it, so that an oversized body costs no decoding.
    if (data->size() > kMaxEncodedBody) return code(kBodyTooLarge);
    auto decoded = decode_base64url_any(*data);
    if (!decoded) return code(kBodyUnsupported);
    if (decoded->size() > kMaxBodyBytes) return code(kBodyTooLarge);
    const Json* size_member = find_member(*body, "size");
    const auto size = size_member ? norvi::json_unsigned(*size_member) : std::nullopt;
    // The stated size must equal the decoded byte count: "aGk" decodes to "hi" and needs size 2. A
    // missing size is refused as well.
    if (!size || *size != decoded->size()) return code(kBodyUnsupported);
    if (!norvi::text::valid_utf8(*decoded) || !is_clean_body_text(*decoded)) return code(kBodyUnsupported);
    BodyTexts texts;
    if (type == "text/plain") {
      texts.plain.push_back(std::move(*decoded));
    } else {
      auto converted = html_to_text(*decoded);
      if (!converted) return converted.status();
      texts.html.push_back(std::move(*converted));
    }
    return texts;
  }
  // Other text types are refused because their content would silently be lost; a non-text part
  // such as an image just adds no text.
  if (starts_with(type, "text/")) return code(kBodyUnsupported);
  return BodyTexts{};
}

// An empty name passes, and collect_attachments puts kUnnamedAttachment in its place. The other
// rules keep a name usable as a single file name, on Windows too.
bool valid_attachment_name(std::string_view name) {
  using norvi::text::decode_at;
  if (name.size() > kMaxNameBytes) return false;
  if (!norvi::text::utf8_without_controls(name)) return false;
  // The count is dereferenced without a test, which relies on the UTF-8 check just above.
  if (*norvi::text::code_point_count(name) > kMaxNameChars) return false;
  if (name.find_first_of("/\\*:?\"<>|") != std::string_view::npos) return false;
  if (name == "." || name == "..") return false;
  if (norvi::text::trim_white_space(name).size() != name.size()) return false;
  if (!name.empty() && name.back() == '.') return false;
  for (std::size_t i = 0; i < name.size();) {
    const auto cp = decode_at(name, i);
    const char32_t v = cp.value;
    // These are invisible or text-direction characters, which can make a name look different from
    // what it is, its extension included.
    if (v == 0x00AD || v == 0x061C || v == 0x180E || v == 0x200B || v == 0x200E || v == 0x200F ||
        (v >= 0x202A && v <= 0x202E) || (v >= 0x2060 && v <= 0x206F) || v == 0xFEFF) {
      return false;
    }
    i += cp.length;
  }
  // The stem: before the first ".", trailing white space removed (the name has none leading), ASCII-uppercased.
  std::string upper(norvi::text::trim_white_space(name.substr(0, name.find('.'))));
  for (char& c : upper) c = ascii_upper(c);
  // Windows reserves these device names even with an extension, so "nul.tar.gz" is refused through
  // its stem "NUL". The superscript digits need entries of their own: each takes two bytes in
  // UTF-8, so such a stem has five bytes and misses the four-byte test below.
  static const std::array<std::string_view, 13> kFixed = {"CON",    "PRN",     "AUX",    "NUL",   "CONIN$",
                                                          "CONOUT$", "CLOCK$", "COM\u00B9", "COM\u00B2",
                                                          "COM\u00B3", "LPT\u00B9", "LPT\u00B2", "LPT\u00B3"};
  if (std::find(kFixed.begin(), kFixed.end(), upper) != kFixed.end()) return false;
  if (upper.size() == 4 && (starts_with(upper, "COM") || starts_with(upper, "LPT")) && upper[3] >= '1' &&
      upper[3] <= '9') {
    return false;
  }
  return true;
}

// Tests both the encoded length and the stated size before decoding. On success the caller owns
// the decoded bytes; collect_attachments wipes them after use.
Result<std::string> check_attachment_size(std::string_view data, std::uint64_t size) {
  if (data.size() > kMaxInlineData || size > kMaxAttachmentBytes) return code(kAttachmentTooLarge);
  auto bytes = decode_base64url_any(data);
  if (!bytes) return code(kAttachmentHeld);
  if (bytes->size() != size) return code(kAttachmentSizeChanged);
  return bytes;
}

// Appends the attachments at or below `part` to `out` in document order. The path records child
// positions from zero, so "0.1.2" is the third child of the root's second child. After an error
// `out` may hold the entries found before it.
Status collect_attachments(const Json& part, const std::string& part_path, int depth, int& counter,
                           std::vector<AttachmentPart>& out) {
  ++counter;
  if (depth > kMaxDepth || counter > kMaxParts || out.size() > kMaxAttachments) return code(kBodyUnsupported);
  const std::string* mime = text_member(part, "mimeType");
  if (!mime) return code(kBodyUnsupported);
  const std::string type = lowered(*mime);
  const std::string* name_member = text_member(part, "filename");
  const std::string filename = name_member ? *name_member : std::string();
  auto disposition = header_value(headers_of(part), "Content-Disposition");
  if (!disposition) return disposition.status();
  // Parts of these types count as attachments only when named or marked as such; any other type is
  // one even without a name. A multipart taken as an attachment is listed whole and its children
  // are not visited.
  const bool container =
      starts_with(type, "multipart/") || starts_with(type, "text/") || starts_with(type, "message/");
  const bool attachment = !container || !filename.empty() || marks_attachment(*disposition);

  if (!attachment) {
    const Json* parts = find_member(part, "parts");
    if (!parts || !parts->is_array()) return Status::Ok();
    for (std::size_t i = 0; i < parts->size(); ++i) {
      if (Status s = collect_attachments((*parts)[i], part_path + "." + std::to_string(i), depth + 1, counter, out);
          !s.ok()) {
        return s;
      }
    }
    return Status::Ok();
  }

  if (!valid_attachment_name(filename)) return code(kAttachmentNameHeld);
  // Splits at the first slash. Since "/" is no token character, a type with a second one, such as
  // "a/b/c", fails on its right half.
  const std::size_t slash = type.find('/');
  if (type.size() > kMaxMimeBytes || slash == std::string::npos || !is_mime_token(std::string_view(type).substr(0, slash)) ||
      !is_mime_token(std::string_view(type).substr(slash + 1))) {
    return code(kAttachmentMimeHeld);
  }
  const Json* body = find_member(part, "body");
  const Json* size_member = body ? find_member(*body, "size") : nullptr;
  const auto size = size_member ? norvi::json_unsigned(*size_member) : std::nullopt;
  // This wider limit is for the listing; kMaxAttachmentBytes applies only to data carried inline,
  // through check_attachment_size.
  if (!size || *size > kMaxListedSize) return code(kAttachmentSizeChanged);
  std::optional<std::string> attachment_id;
  if (const Json* id = body ? find_member(*body, "attachmentId") : nullptr) {
    if (!id->is_string() || !is_gmail_id(id->get_ref<const std::string&>(), 1024)) return code(kAttachmentHeld);
    attachment_id = id->get<std::string>();
  }
  std::optional<std::string> data;
  const std::string* data_text = body ? text_member(*body, "data") : nullptr;
  // Content comes either by id or inline. With an id, a data member may be present only if empty;
  // without one, the data must decode to the stated size; with neither, the part is refused.
  if (data_text && attachment_id) {
    if (!data_text->empty()) return code(kAttachmentHeld);
    data = std::string();
  } else if (data_text) {
    auto bytes = check_attachment_size(*data_text, *size);
    if (!bytes) return bytes.status();
    // The decoding served only to check the size. The record keeps the encoded text, so the plain
    // bytes are wiped at once.
    norvi::crypto::zero(*bytes);
    data = *data_text;
  } else if (!attachment_id) {
    return code(kAttachmentHeld);
  }
  out.push_back(AttachmentPart{part_path, filename.empty() ? std::string(kUnnamedAttachment) : filename, type,
                               std::move(attachment_id), std::move(data), *size});
  return Status::Ok();
}

Result<std::vector<AttachmentPart>> list_attachments(const Json& message) {
  std::vector<AttachmentPart> out;
  int counter = 0;
  const Json* payload = find_member(message, "payload");
  if (!payload) return code(kBodyUnsupported);
  if (Status s = collect_attachments(*payload, "0", 0, counter, out); !s.ok()) return s;
  // The walk tests the count on entering a part, so an attachment added by the last part is
  // counted only here.
  if (out.size() > kMaxAttachments) return code(kBodyUnsupported);
  return out;
}

// Either a complete record or an error comes back. Faults in From, Subject, Date or the body fail
// the import, while faults in the reply headers only leave their fields empty.
Result<Json> import_message(const Json& message, std::string_view requested_id) {
  // Numbered below: the steps of converting a Gmail message into a local message record.
  // 1-3. The ids and the header list.
  const std::string* id = text_member(message, "id");
  if (!id || *id != requested_id) return code(kBodyUnsupported);
  const std::string* thread = text_member(message, "threadId");
  if (!thread || !is_gmail_id(*thread, 128)) return code(kBodyUnsupported);
  const Json* payload = find_member(message, "payload");
  const Json* headers = payload ? find_member(*payload, "headers") : nullptr;
  if (!headers || !headers->is_array()) return code(kBodyUnsupported);

  // 4-8. The headers that matter.
  auto from = header_value(*headers, "From");
  if (!from) return from.status();
  auto subject = header_value(*headers, "Subject");
  if (!subject) return subject.status();
  auto date = header_value(*headers, "Date");
  if (!date) return date.status();
  // The subject is limited in code points, the other two in bytes. Dereferencing the count relies
  // on header_value having returned valid UTF-8.
  if (from->size() > kMaxFromBytes || *norvi::text::code_point_count(*subject) > kMaxSubjectChars ||
      date->size() > kMaxDateBytes) {
    return code(kBodyUnsupported);
  }
  std::string recipient;
  // A Reply-To that header_value refuses leaves the recipient empty; it does not fall back to
  // From, since the sender asked for replies elsewhere.
  if (auto reply_to = header_value(*headers, "Reply-To")) {
    recipient = header_address(*from, *reply_to).value_or("");
  }
  auto message_id = header_value(*headers, "Message-ID");
  auto references = header_value(*headers, "References");
  const std::string message_id_text = message_id ? *message_id : std::string();
  const std::string references_text = references ? *references : std::string();

  // 9-12. The body text.
  int counter = 0;
  auto texts = collect_body(*payload, 0, counter);
  if (!texts) return texts.status();
  const auto& chosen = texts->plain.empty() ? texts->html : texts->plain;
  std::string text;
  // A message without any text part is accepted only if it has at least one attachment; its record
  // then carries an empty text.
  if (chosen.empty()) {
    auto attachments = list_attachments(message);
    if (!attachments) return attachments.status();
    if (attachments->empty()) return code(kBodyUnsupported);
  }
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += chosen[i];
    if (text.size() > kMaxBodyBytes) return code(kBodyTooLarge);
  }
  // Needed although each part was tested: entities are decoded after that test, so "&#1;" in HTML
  // can still bring in a control character.
  if (!is_clean_body_text(text)) return code(kBodyUnsupported);

  // 13. The record.
  Json local = Json::object();
  local["provider_message_id"] = *id;
  local["thread_id"] = *thread;
  local["sender"] = *from;
  local["subject"] = *subject;
  local["received_at"] = *date;
  local["text"] = std::move(text);
  // Must come before the next line, which moves `recipient` away.
  local["reply_eligible"] = !recipient.empty() && message_id_well_formed(message_id_text);
  local["recipient"] = std::move(recipient);
  local["message_id_header"] = message_id_text;
  local["references"] = references_text;
  local["content_kind"] = kContentKind;
  local["body_available"] = true;
  return local;
}

}  // namespace gmail_message
