/*
 * Builds the exact text of an outgoing message from the account, the draft, its context and its
 * blobs, and later tells whether a stored message still follows from those inputs. build_preview
 * checks the inputs, fills the preview, writes the text from that preview and seals both with a
 * digest. rebuilds_to repeats the same steps through the same helpers, but into a comparing sink.
 * The text holds nothing random or local, only constants and values from the arguments, so equal
 * inputs give equal bytes. Changing a byte these helpers write therefore makes records stored
 * earlier fail their rebuild.
 */
#include "mail/journal/message_builder.hpp"

#include <set>

#include "mail/toolkit/same_bytes.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace gmail_outgoing::mime {

namespace {

using norvi::text::CodePoint;
using norvi::text::decode_at;

Status refuse_message(const char* code) { return Status::Error(code); }

constexpr char kCrlf[] = "\r\n";
// A Subject chunk is closed before a character that would bring it above this many bytes: an encoded word is then
// at most 68 characters, so no header line passes 78.
constexpr std::size_t kSubjectChunkBytes = 42;
constexpr std::size_t kFoldColumn = 78;

// Standard base64 in lines of 76 characters, each ended by CR LF, appended to `out` a block of whole lines at a
// time: the encoding of a whole message never sits in memory beside the message.
template <typename Sink>
void append_base64_lines(Sink& out, std::string_view bytes) {
  constexpr std::size_t kLineBytes = 57;  // 76 characters
  // A multiple of 57, so also of 3: no block but the last ends in padding or a short line. A full
  // block is 14592 bytes, 19456 characters, 256 lines. Empty input writes nothing.
  constexpr std::size_t kBlockBytes = kLineBytes * 256;
  for (std::size_t from = 0; from < bytes.size(); from += kBlockBytes) {
    const std::string encoded = norvi::crypto::base64_encode(bytes.substr(from, kBlockBytes));
    for (std::size_t i = 0; i < encoded.size(); i += 76) {
      out += std::string_view(encoded).substr(i, 76);
      out += kCrlf;
    }
  }
}

std::string two_digits(unsigned v) {
  return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

// An empty text is blank. A malformed sequence ends the loop as not blank, and authored_content_ok
// still refuses it through has_disallowed_control.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = decode_at(text, i);
    if (c.length == 0 || !norvi::text::is_white_space(c.value)) return false;
    i += c.length;
  }
  return true;
}

// The recipient limit counts To, Cc and Bcc together, and at least one must be there. `characters`
// is tested before it is dereferenced, as a body may have no count.
bool authored_content_ok(const DraftInput& d) {
  const std::size_t recipients = d.to.size() + d.cc.size() + d.bcc.size();
  if (recipients < 1 || recipients > kMaxRecipients) return false;
  if (!types::is_bounded_text(d.subject, kMaxSubjectCharacters)) return false;
  const std::optional<std::size_t> characters = norvi::text::code_point_count(d.body);
  return characters && *characters <= kMaxBodyCharacters && !is_blank(d.body) && !has_disallowed_control(d.body);
}

bool recipients_ok(const DraftInput& d) {
  // One set serves all three lists, so the same address in To and Bcc, or in two letter cases, is
  // refused as a repeat. Only A to Z is folded, whatever the locale.
  std::set<std::string> seen;
  for (const auto* list : {&d.to, &d.cc, &d.bcc}) {
    for (const std::string& address : *list) {
      if (!types::is_valid_address(address)) return false;
      std::string folded = address;
      for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (!seen.insert(std::move(folded)).second) return false;
    }
  }
  return true;
}

Status context_ok(const AccountData& account, const std::optional<ContextData>& context, const DraftInput& d) {
  // True in both wrong cases: COMPOSE with a context, and another kind without one. Past it, a
  // missing context means COMPOSE.
  if ((d.kind == types::Kind::COMPOSE) == context.has_value()) return refuse_message("CONTEXT_REQUIRED_OR_UNEXPECTED");
  if (!context) return {};
  if (Status s = types::check_context(*context); !s.ok()) return s;
  if (context->account_fingerprint != types::account_fingerprint(account)) return refuse_message("SOURCE_ACCOUNT_MISMATCH");
  if (d.kind == types::Kind::REPLY) {
    // A REPLY goes to the source's reply_to alone, compared byte for byte. The message id is
    // checked because write_message copies it into In-Reply-To and References.
    const bool target = types::is_valid_address(context->reply_to) && types::is_message_id(context->message_id) &&
                        d.to.size() == 1 && d.to[0] == context->reply_to && d.cc.empty() && d.bcc.empty();
    if (!target) return refuse_message("REPLY_TARGET_MISMATCH");
  }
  return {};
}

// Finds the named blobs in blob_ids order with their preview lines, checking each as it is found; `picked` gets
// their places in the supplied list.
Status find_attachments(const AccountData& account, const DraftInput& d, const std::vector<BlobData>& supplied,
                        const AttachmentBudget& budget, std::vector<std::size_t>& picked,
                        std::vector<types::AttachmentPreview>& lines) {
  if (supplied.size() > kMaxSuppliedBlobs || d.blob_ids.size() > budget.max_count) return refuse_message("ATTACHMENT_LIMIT");
  const std::string fingerprint = types::account_fingerprint(account);
  std::set<std::string> named;
  std::uint64_t total = 0;
  for (const std::string& id : d.blob_ids) {
    if (!types::is_identifier(id) || !named.insert(id).second) return refuse_message("INVALID_BLOB_REFERENCE");
    std::size_t found = supplied.size();
    std::size_t carriers = 0;
    // The scan does not stop at the first match, so two supplied blobs with one id are refused
    // instead of the choice depending on their order.
    for (std::size_t i = 0; i < supplied.size(); ++i) {
      if (supplied[i].id == id) {
        ++carriers;
        found = i;
      }
    }
    if (carriers == 0) return refuse_message("MISSING_NATIVE_BLOB");
    if (carriers > 1) return refuse_message("AMBIGUOUS_NATIVE_BLOB");
    const BlobData& blob = supplied[found];
    if (Status s = types::check_blob(blob); !s.ok()) return s;
    const std::uint64_t size = blob.bytes.size();
    // An unsigned sum smaller than one of its parts has wrapped; without this a wrapped total
    // could pass the limit below.
    if (total + size < total) return refuse_message("ATTACHMENT_LIMIT");
    total += size;
    if (blob.account_fingerprint != fingerprint || size > budget.max_each || total > budget.max_total) {
      return refuse_message("ATTACHMENT_LIMIT_OR_SCOPE");
    }
    lines.push_back(types::AttachmentPreview{blob.id, blob.filename, blob.media_type, size, blob.sha256});
    picked.push_back(found);
  }
  return {};
}

std::string preview_body(const DraftInput& d, const std::optional<ContextData>& context) {
  // A REPLY does not quote its source. A FORWARD dereferences `context`, which context_ok has
  // required by now. The character limit was applied to the authored text alone, before the source
  // is appended.
  if (d.kind != types::Kind::FORWARD) return d.body;
  std::string body = d.body;
  body += "\r\n\r\n---------- Forwarded message ----------\r\nFrom: ";
  body += context->sender;
  body += "\r\nSubject: ";
  body += context->subject;
  body += "\r\n\r\n";
  body += context->body;
  return body;
}

// A subject is encoded even when it is plain ASCII. 42 bytes become 56 base64 characters and 12 of
// wrapping, so the first line has 9 + 68 = 77. A 100-byte ASCII subject gives chunks of 42, 42 and
// 16.
std::string subject_field(std::string_view subject) {
  std::string field = "Subject: ";
  std::size_t chunk_start = 0;
  bool first = true;
  auto close_chunk = [&](std::size_t end) {
    if (!first) field += "\r\n ";
    first = false;
    field += "=?UTF-8?B?";
    field += norvi::crypto::base64_encode(subject.substr(chunk_start, end - chunk_start));
    field += "?=";
    chunk_start = end;
  };
  for (std::size_t i = 0; i < subject.size();) {
    std::size_t length = norvi::text::utf8_sequence(subject, i);
    if (length == 0) length = 1;  // validated earlier; never splits a byte run
    // Closes before the character that would not fit: after 41 ASCII bytes a two-byte character
    // makes 43, so the chunk ends at 41 and the character opens the next. Each word then decodes
    // on its own.
    if (i + length - chunk_start > kSubjectChunkBytes && i > chunk_start) close_chunk(i);
    i += length;
  }
  if (chunk_start < subject.size()) close_chunk(subject.size());
  field += kCrlf;
  return field;
}

bool all_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The seven-element preview object whose digest a confirmation binds to.
std::optional<std::string> preview_object(const FrozenData& f, const std::optional<std::string>& context_fp,
                                          const std::string& mime_sha256) {
  std::string out = "[\"";
  out += kPreviewTag;
  out += "\",";
  if (!norvi::text::append_json_string(out, f.operation_id)) return std::nullopt;
  out += ',';
  out += std::to_string(f.created_at);
  out += ',';
  if (!types::append_record(out, f.account)) return std::nullopt;
  out += ',';
  if (context_fp) {
    if (!norvi::text::append_json_string(out, *context_fp)) return std::nullopt;
  } else {
    out += "null";
  }
  out += ',';
  if (!types::append_record(out, f.preview)) return std::nullopt;
  out += ",\"";
  out += mime_sha256;
  out += "\"]";
  return out;
}

}  // namespace

bool has_disallowed_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Tests code points, not bytes: U+00C0 is stored as C3 80, and its second byte alone would
    // look like a control. Length 0 has to return, since the loop could not advance.
    const CodePoint c = decode_at(text, i);
    if (c.length == 0) return true;
    if (c.value <= 0x1F && c.value != 0x09 && c.value != 0x0A && c.value != 0x0D) return true;
    if (c.value >= 0x7F && c.value <= 0x9F) return true;
    i += c.length;
  }
  return false;
}

std::string date_field(std::uint64_t created_at) {
  // Starts at Thu because day 0 of the Unix epoch was a Thursday. Fixed English names keep the
  // text independent of the locale.
  static constexpr const char* kWeekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::uint64_t days = created_at / 86400;
  const std::uint64_t seconds = created_at % 86400;
  // The proleptic Gregorian date of a day count (eras of 400 years starting on 1 March).
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Days from 1 March, which puts a leap day at the very end of the year, where it moves no other
  // month.
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::string out = kWeekdays[days % 7];
  out += ", ";
  out += two_digits(static_cast<unsigned>(day));
  out += ' ';
  out += kMonths[month - 1];
  out += ' ';
  out += two_digits(static_cast<unsigned>(year / 100));
  out += two_digits(static_cast<unsigned>(year % 100));
  out += ' ';
  out += two_digits(static_cast<unsigned>(seconds / 3600));
  out += ':';
  out += two_digits(static_cast<unsigned>(seconds / 60 % 60));
  out += ':';
  out += two_digits(static_cast<unsigned>(seconds % 60));
  out += " +0000";
  return out;
}

std::string fold_address_header(std::string_view name, const std::vector<std::string>& items,
                                std::string_view separator) {
  // No items means no header at all, which is how an unused Cc or Bcc disappears from the message.
  if (items.empty()) return {};
  std::string_view bare = separator;
  while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\t')) bare.remove_suffix(1);
  std::string out(name);
  out += ": ";
  out += items[0];
  std::size_t column = out.size();
  for (std::size_t i = 1; i < items.size(); ++i) {
    column += separator.size();
    // With "To: " and two 40-character items, the first ends at column 44; 44 + 2 + 40 = 86 passes
    // 78, so the second goes on a new line and ends at column 41. An item is not split, however
    // long.
    if (column + items[i].size() <= kFoldColumn) {
      out += separator;
      column += items[i].size();
    } else {
      // The separator's trailing blank is dropped at a fold, because the new line's leading space
      // takes its place: ", " leaves a comma and " " leaves nothing.
      out += bare;
      out += "\r\n ";
      column = 1 + items[i].size();
    }
    out += items[i];
  }
  out += kCrlf;
  return out;
}

std::string base64_lines(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4 + (bytes.size() / 57 + 1) * 2);
  append_base64_lines(out, bytes);
  return out;
}

// Works on bytes, so a two-byte character gives two escapes: U+00E9 becomes %C3%A9. The unsigned
// cast keeps the index into kHex from going negative.
std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

namespace {

// The message text into `m`, a string or a comparison; the attachments are those `at` gives for 0 .. count-1.
template <typename Sink, typename BlobAt>
void write_message(Sink& m, const Preview& preview, const std::optional<ContextData>& context, std::size_t count,
                   BlobAt at, const std::string& operation_id, std::uint64_t created_at) {
  m += "From: " + preview.from + kCrlf;
  m += fold_address_header("To", preview.to, ", ");
  m += fold_address_header("Cc", preview.cc, ", ");
  // deliver_frozen hands the transport only the access token, this text and a thread, so the Bcc
  // recipients travel in this header.
  m += fold_address_header("Bcc", preview.bcc, ", ");
  m += "Date: " + date_field(created_at) + kCrlf;
  m += "Message-ID: <" + operation_id + "@" + kMessageIdDomain + ">" + kCrlf;
  m += preview.subject.empty() ? std::string("Subject: \r\n") : subject_field(preview.subject);
  if (preview.kind == types::Kind::REPLY && context) {
    m += "In-Reply-To: " + context->message_id + kCrlf;
    std::vector<std::string> references = context->references;
    // The source's own id must close the list: a, b with id c gives a, b, c, while a, c stays as
    // it is.
    if (references.empty() || references.back() != context->message_id) references.push_back(context->message_id);
    m += fold_address_header("References", references, " ");
  }
  m += "MIME-Version: 1.0\r\n";
  const std::string text_part = "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  if (count == 0) {
    m += text_part;
    append_base64_lines(m, preview.body);
    return;
  }
  // Base64 uses neither "-" nor "_", so no encoded line can be mistaken for a delimiter. Each
  // encoded line ends in CR LF, so a delimiter starts a line of its own.
  const std::string boundary = "norvi_" + operation_id;
  m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  m += "--" + boundary + kCrlf;
  m += text_part;
  append_base64_lines(m, preview.body);
  for (std::size_t i = 0; i < count; ++i) {
    const BlobData& blob = at(i);
    m += "--" + boundary + kCrlf;
    m += "Content-Type: " + blob.media_type + kCrlf;
    m += "Content-Disposition: attachment; ";
    m += all_ascii(blob.filename) ? "filename=\"" + blob.filename + "\""
                                  : "filename*=UTF-8''" + percent_encode(blob.filename);
    m += kCrlf;
    m += "Content-Transfer-Encoding: base64\r\n\r\n";
    append_base64_lines(m, blob.bytes);
  }
  m += "--" + boundary + "--" + kCrlf;
}

}  // namespace

std::string build_message(const Preview& preview, const std::optional<ContextData>& context,
                          const std::vector<BlobData>& attachments, const std::string& operation_id,
                          std::uint64_t created_at) {
  std::string m;
  write_message(m, preview, context, attachments.size(), [&](std::size_t i) -> const BlobData& {
    return attachments[i];
  }, operation_id, created_at);
  return m;
}

namespace {

// Every check of the builder, in its order, and the preview they give: the parts of a build that come before the
// message text. `picked` names the attachments' places among the supplied blobs, in blob_ids order.
Status check_and_preview(const AccountData& account, const std::optional<ContextData>& context,
                         const DraftInput& draft, const std::vector<BlobData>& blobs, const AttachmentBudget& budget,
                         const std::string& operation_id, std::uint64_t created_at, Preview& preview,
                         std::vector<std::size_t>& picked) {
  // The order decides which code is reported when several things are wrong. It also protects later
  // steps: preview_body needs the context that context_ok requires. After a failure `preview` may
  // hold attachment lines, so callers drop it.
  if (!types::is_valid_account(account)) return refuse_message(types::kInvalidNativeAccount);
  if (!types::is_lower_hex(operation_id, 32) || created_at >= kFirstInvalidTime) return refuse_message("INVALID_OPERATION");
  if (!authored_content_ok(draft)) return refuse_message("INVALID_AUTHORED_CONTENT");
  if (!recipients_ok(draft)) return refuse_message("INVALID_RECIPIENT");
  if (Status s = context_ok(account, context, draft); !s.ok()) return s;
  if (Status s = find_attachments(account, draft, blobs, budget, picked, preview.attachments); !s.ok()) return s;
  preview.kind = draft.kind;
  preview.from = account.address;
  preview.to = draft.to;
  preview.cc = draft.cc;
  preview.bcc = draft.bcc;
  preview.subject = draft.subject;
  preview.body = preview_body(draft, context);
  return {};
}

// Reads only the account, context, operation id, time and preview of `f`, so rebuilds_to can pass
// a record without draft, blobs or message text.
std::optional<std::string> preview_digest(const FrozenData& f, const std::string& mime_sha256) {
  std::optional<std::string> context_fp;
  if (f.context) context_fp = types::context_fingerprint(*f.context);
  const auto object = preview_object(f, context_fp, mime_sha256);
  if (!object) return std::nullopt;
  return journal::sha256_hex_of(*object);
}

}  // namespace

Result<FrozenData> build_preview(const AccountData& account, const std::optional<ContextData>& context,
                                 DraftInput draft, std::vector<BlobData> blobs, const AttachmentBudget& budget,
                                 const std::string& operation_id, std::uint64_t created_at) {
  FrozenData f;
  std::vector<std::size_t> picked;
  if (Status s = check_and_preview(account, context, draft, blobs, budget, operation_id, created_at, f.preview, picked);
      !s.ok()) {
    return s;
  }
  // The blobs move only after the checks have passed. find_attachments refuses a repeated id, so
  // no place is picked twice and no blob is moved from twice. Supplied blobs the draft does not
  // name are left out.
  for (std::size_t place : picked) f.blobs.push_back(std::move(blobs[place]));
  f.account = account;
  f.context = context;
  f.operation_id = operation_id;
  f.created_at = created_at;
  f.draft = std::move(draft);
  f.mime = build_message(f.preview, f.context, f.blobs, operation_id, created_at);
  auto digest = preview_digest(f, journal::sha256_hex_of(f.mime));
  if (!digest) return refuse_message("SERIALIZE");
  f.preview_sha256 = std::move(*digest);
  return f;
}

Result<bool> rebuilds_to(const FrozenData& frozen, const AttachmentBudget& budget) {
  // The build of build_preview from the frozen inputs, step by step, with the frozen blobs read where they are
  // and the message text compared as it is written instead of being held.
  Preview preview;
  std::vector<std::size_t> picked;
  if (Status s = check_and_preview(frozen.account, frozen.context, frozen.draft, frozen.blobs, budget,
                                   frozen.operation_id, frozen.created_at, preview, picked);
      !s.ok()) {
    return s;
  }
  journal::SameBytes mime(frozen.mime, true);
  write_message(mime, preview, frozen.context, picked.size(), [&](std::size_t i) -> const BlobData& {
    return frozen.blobs[picked[i]];
  }, frozen.operation_id, frozen.created_at);
  // The preview object of the build: its preview and message text stand in for the frozen ones only when they
  // are the same, and otherwise the records differ whatever the digest.
  const bool same_text = mime.same();
  // After a mismatch the answer is false whatever is hashed, but preview_digest still runs so that
  // a preview that cannot be written as JSON is reported as SERIALIZE.
  const std::string mime_sha256 = same_text ? mime.sha256_hex() : std::string(64, '0');
  FrozenData sealed_view;
  sealed_view.account = frozen.account;
  sealed_view.context = frozen.context;
  sealed_view.operation_id = frozen.operation_id;
  sealed_view.created_at = frozen.created_at;
  sealed_view.preview = std::move(preview);
  auto digest = preview_digest(sealed_view, mime_sha256);
  if (!digest) return refuse_message("SERIALIZE");
  // The count catches stored blobs that the draft does not name, which build_preview would not
  // have kept.
  if (!same_text || sealed_view.preview != frozen.preview || *digest != frozen.preview_sha256 ||
      picked.size() != frozen.blobs.size()) {
    return false;
  }
  // build_preview stores blobs in blob_ids order, so for three blobs `picked` is 0, 1, 2. A 1, 0
  // means a different stored order and passes only if the blobs at both places are equal.
  for (std::size_t i = 0; i < picked.size(); ++i) {
    if (picked[i] != i && !(frozen.blobs[picked[i]] == frozen.blobs[i])) return false;
  }
  return true;
}

bool append_frozen(std::string& out, const FrozenData& f) {
  // On failure `out` is cut back to this length, so the caller's earlier text stays intact.
  const std::size_t mark = out.size();
  auto fail = [&] {
    out.resize(mark);
    return false;
  };
  out += "{\"account\":";
  if (!types::append_record(out, f.account)) return fail();
  out += ",\"context\":";
  if (f.context) {
    if (!types::append_record(out, *f.context)) return fail();
  } else {
    out += "null";
  }
  out += ",\"draft\":";
  if (!types::append_record(out, f.draft)) return fail();
  out += ",\"blobs\":[";
  for (std::size_t i = 0; i < f.blobs.size(); ++i) {
    if (i > 0) out += ',';
    if (!types::append_record(out, f.blobs[i])) return fail();
  }
  out += "],\"operation_id\":";
  if (!norvi::text::append_json_string(out, f.operation_id)) return fail();
  out += ",\"created_at\":";
  out += std::to_string(f.created_at);
  out += ",\"preview\":";
  if (!types::append_record(out, f.preview)) return fail();
  out += ",\"mime\":";
  if (!norvi::text::append_json_string(out, f.mime)) return fail();
  out += ",\"preview_sha256\":";
  if (!norvi::text::append_json_string(out, f.preview_sha256)) return fail();
  out += '}';
  return true;
}

Result<std::string> serialize_frozen(const FrozenData& frozen) {
  std::string out;
  if (!append_frozen(out, frozen)) return refuse_message("SERIALIZE");
  return out;
}

}  // namespace gmail_outgoing::mime
