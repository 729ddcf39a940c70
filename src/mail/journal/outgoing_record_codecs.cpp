// The record encoding of the outgoing records, their strict readers and their value-tree forms.
#include <initializer_list>

#include "mail/journal/outgoing_records.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace gmail_outgoing::types {

namespace {

using norvi::Json;

// ---- Writing ----

// Writes members in order; after the first failure nothing more is written and the caller cuts the output back.
class ObjectWriter {
 public:
  // The mark is the length of the output before the opening brace, so a failed record can be
  // removed whole while everything the caller wrote earlier stays.
  explicit ObjectWriter(std::string& out) : out_(out), mark_(out.size()) { out_.push_back('{'); }

  ObjectWriter& text(const char* key, std::string_view value) {
    // ok_ is assigned only when start() agreed to write, so a later member can never turn an
    // earlier failure back into success.
    if (start(key)) ok_ = norvi::text::append_json_string(out_, value);
    return *this;
  }
  // Standard base64 as a JSON string, written a block at a time (its letters never need an escape): the same text
  // as `text` of the whole encoding, without the encoding of a large blob held beside the record.
  ObjectWriter& base64(const char* key, std::string_view bytes) {
    if (!start(key)) return *this;
    // The block size must stay a multiple of 3, because base64 turns 3 bytes into 4 letters and
    // pads only an incomplete group. For 50000 bytes the first block of 49152 gives 65536 letters
    // without padding, and the remaining 848 give 1132 letters ending in one "=". Any other block
    // size would put "=" in the middle of the string.
    constexpr std::size_t kBlockBytes = 3 * 16384;
    out_.push_back('"');
    for (std::size_t from = 0; from < bytes.size(); from += kBlockBytes) {
      out_ += norvi::crypto::base64_encode(bytes.substr(from, kBlockBytes));
    }
    out_.push_back('"');
    return *this;
  }
  ObjectWriter& number(const char* key, std::uint64_t value) {
    if (start(key)) out_ += std::to_string(value);
    return *this;
  }
  ObjectWriter& list(const char* key, const std::vector<std::string>& value) {
    if (start(key)) ok_ = append_text_list(out_, value);
    return *this;
  }
  template <typename T>
  ObjectWriter& record(const char* key, const T& value) {
    // The overload of append_record is chosen by T. A nested record uses its own writer on the
    // same string and cuts back its own part on failure; ok_ then makes this writer's finish() cut
    // back the outer record too.
    if (start(key)) ok_ = append_record(out_, value);
    return *this;
  }
  template <typename T>
  ObjectWriter& records(const char* key, const std::vector<T>& values) {
    if (!start(key)) return *this;
    out_.push_back('[');
    // The loop stops at the first entry that fails. The bracket added after it does no harm then,
    // since finish() removes the whole record. An empty vector gives "[]".
    for (std::size_t i = 0; ok_ && i < values.size(); ++i) {
      if (i > 0) out_.push_back(',');
      ok_ = append_record(out_, values[i]);
    }
    out_.push_back(']');
    return *this;
  }
  // Must be the last call of every chain: only here is the closing brace written, and only here
  // does the caller learn of a failure. On failure the output has the same length and content as
  // before the constructor ran.
  bool finish() {
    if (!ok_) {
      out_.resize(mark_);
      return false;
    }
    out_.push_back('}');
    return true;
  }

 private:
  // Puts the comma before every member but the first, so no trailing comma has to be removed. The
  // key is written without escaping and must therefore be a literal that needs none. Calling
  // text("id", "x") and then number("size", 5) leaves {"id":"x","size":5 until finish() closes it.
  bool start(const char* key) {
    if (!ok_) return false;
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_ += key;
    out_ += "\":";
    return true;
  }

  // A reference to the caller's string, which must outlive the writer. Between the constructor and
  // finish() the string may only grow, because mark_ is a position in it.
  std::string& out_;
  std::size_t mark_;
  bool first_ = true;
  bool ok_ = true;
};

// ---- Reading ----

Status invalid(std::string what) { return Status::Error(std::move(what)); }

// An object with exactly the named keys (a strictly parsed value cannot repeat one).
Status expect_keys(const Json& value, const char* record, std::initializer_list<const char*> keys) {
  if (!value.is_object()) return invalid(std::string(record) + " is not an object");
  for (const char* key : keys) {
    if (!value.contains(key)) return invalid(std::string(record) + " lacks the key \"" + key + "\"");
  }
  // All named keys are known to be present here, so equal counts mean the two sets are equal. A
  // different count means at least one extra key, and the loop runs only to name it: an account
  // with its four keys and an additional "x" has size 5 and is refused with "x" in the message.
  if (value.size() != keys.size()) {
    for (const auto& [key, _] : value.items()) {
      bool known = false;
      for (const char* k : keys) known = known || key == k;
      if (!known) return invalid(std::string(record) + " has the unknown key \"" + key + "\"");
    }
  }
  return {};
}

// The key must exist already, which is why each reader runs expect_keys first. When the value is
// not a string, out is left as it was.
Status read_text(const Json& object, const char* key, std::string& out) {
  const Json& v = object.at(key);
  if (!v.is_string()) return invalid(std::string("\"") + key + "\" is not a string");
  out = v.get<std::string>();
  return {};
}

Status read_number(const Json& object, const char* key, std::uint64_t& out) {
  const std::optional<std::uint64_t> n = norvi::json_unsigned(object.at(key));
  if (!n) return invalid(std::string("\"") + key + "\" is not a non-negative integer");
  out = *n;
  return {};
}

// A failure part way leaves the entries before the bad one in out, so the callers drop the whole
// record instead of using it.
Status read_list(const Json& object, const char* key, std::vector<std::string>& out) {
  const Json& v = object.at(key);
  if (!v.is_array()) return invalid(std::string("\"") + key + "\" is not an array");
  out.clear();
  out.reserve(v.size());
  for (const Json& entry : v) {
    if (!entry.is_string()) return invalid(std::string("\"") + key + "\" holds a value that is not a string");
    out.push_back(entry.get<std::string>());
  }
  return {};
}

// Runs each step until one fails.
Status first_failure(std::initializer_list<Status> steps) {
  // The statuses in the braces are all computed, left to right, before this loop sees the first
  // one. The list therefore decides which error is reported, not which reads run: with "id" and
  // "address" both of the wrong type, the error names "id".
  for (const Status& s : steps) {
    if (!s.ok()) return s;
  }
  return {};
}

}  // namespace

// Cuts back its own output on failure, so it can also be called without an ObjectWriter around it.
// An empty list gives "[]".
bool append_text_list(std::string& out, const std::vector<std::string>& list) {
  const std::size_t mark = out.size();
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (!norvi::text::append_json_string(out, list[i])) {
      out.resize(mark);
      return false;
    }
  }
  out.push_back(']');
  return true;
}

// The order of the calls is the order of the keys in the text, so moving a line changes the bytes
// of every record written, though read_account accepts the keys in any order.
bool append_record(std::string& out, const AccountData& a) {
  return ObjectWriter(out)
      .text("id", a.id)
      .text("address", a.address)
      .number("connected_at", a.connected_at)
      .text("generation", a.generation)
      .finish();
}

bool append_record(std::string& out, const ContextData& c) {
  return ObjectWriter(out)
      .text("account_fingerprint", c.account_fingerprint)
      .text("provider_id", c.provider_id)
      .text("thread_id", c.thread_id)
      .text("source_revision", c.source_revision)
      .text("sender", c.sender)
      .text("reply_to", c.reply_to)
      .text("message_id", c.message_id)
      .list("references", c.references)
      .text("subject", c.subject)
      .text("body", c.body)
      .finish();
}

bool append_record(std::string& out, const DraftInput& d) {
  return ObjectWriter(out)
      .text("kind", kind_name(d.kind))
      .list("to", d.to)
      .list("cc", d.cc)
      .list("bcc", d.bcc)
      .text("subject", d.subject)
      .text("body", d.body)
      .list("blob_ids", d.blob_ids)
      .finish();
}

bool append_record(std::string& out, const BlobData& b) {
  return ObjectWriter(out)
      .text("account_fingerprint", b.account_fingerprint)
      .text("id", b.id)
      .text("filename", b.filename)
      .text("media_type", b.media_type)
      .base64("bytes", b.bytes)
      .text("sha256", b.sha256)
      .finish();
}

bool append_record(std::string& out, const AttachmentPreview& a) {
  return ObjectWriter(out)
      .text("id", a.id)
      .text("filename", a.filename)
      .text("media_type", a.media_type)
      .number("size", a.size)
      .text("sha256", a.sha256)
      .finish();
}

bool append_record(std::string& out, const Preview& p) {
  return ObjectWriter(out)
      .text("kind", kind_name(p.kind))
      .text("from", p.from)
      .list("to", p.to)
      .list("cc", p.cc)
      .list("bcc", p.bcc)
      .text("subject", p.subject)
      .text("body", p.body)
      .records("attachments", p.attachments)
      .finish();
}

// The match is exact, so "reply" in lower case is refused. A new Kind must be added to this list
// as well, or its written name could not be read back.
Result<Kind> read_kind(const Json& value) {
  if (value.is_string()) {
    const std::string& name = value.get_ref<const std::string&>();
    for (Kind k : {Kind::COMPOSE, Kind::REPLY, Kind::FORWARD}) {
      if (name == kind_name(k)) return k;
    }
  }
  return invalid("the kind is not COMPOSE, REPLY or FORWARD");
}

Result<AccountData> read_account(const Json& v) {
  AccountData a;
  // The key check has a call of its own because the reads in one list all run; put together, they
  // would look up keys not yet known to exist.
  Status s = first_failure({expect_keys(v, "the account", {"id", "address", "connected_at", "generation"})});
  if (s.ok()) {
    s = first_failure({read_text(v, "id", a.id), read_text(v, "address", a.address),
                       read_number(v, "connected_at", a.connected_at), read_text(v, "generation", a.generation)});
  }
  if (!s.ok()) return s;
  return a;
}

Result<ContextData> read_context(const Json& v) {
  // Every key is required even when it has nothing to say: an empty string or an empty list
  // passes, a missing key does not.
  if (Status s = expect_keys(v, "the reply context",
                             {"account_fingerprint", "provider_id", "thread_id", "source_revision", "sender",
                              "reply_to", "message_id", "references", "subject", "body"});
      !s.ok()) {
    return s;
  }
  ContextData c;
  Status s = first_failure(
      {read_text(v, "account_fingerprint", c.account_fingerprint), read_text(v, "provider_id", c.provider_id),
       read_text(v, "thread_id", c.thread_id), read_text(v, "source_revision", c.source_revision),
       read_text(v, "sender", c.sender), read_text(v, "reply_to", c.reply_to),
       read_text(v, "message_id", c.message_id), read_list(v, "references", c.references),
       read_text(v, "subject", c.subject), read_text(v, "body", c.body)});
  if (!s.ok()) return s;
  return c;
}

Result<DraftInput> read_draft(const Json& v) {
  if (Status s = expect_keys(v, "the draft", {"kind", "to", "cc", "bcc", "subject", "body", "blob_ids"}); !s.ok()) {
    return s;
  }
  DraftInput d;
  // Read apart from the other members because it returns a value and not a bare status. A bad kind
  // is thus reported before a bad member of any other sort.
  auto kind = read_kind(v.at("kind"));
  if (!kind) return kind.status();
  d.kind = *kind;
  Status s = first_failure({read_list(v, "to", d.to), read_list(v, "cc", d.cc), read_list(v, "bcc", d.bcc),
                            read_text(v, "subject", d.subject), read_text(v, "body", d.body),
                            read_list(v, "blob_ids", d.blob_ids)});
  if (!s.ok()) return s;
  return d;
}

Result<BlobData> read_blob(const Json& v) {
  if (Status s = expect_keys(v, "the blob", {"account_fingerprint", "id", "filename", "media_type", "bytes", "sha256"});
      !s.ok()) {
    return s;
  }
  BlobData b;
  Status s = first_failure({read_text(v, "account_fingerprint", b.account_fingerprint), read_text(v, "id", b.id),
                            read_text(v, "filename", b.filename), read_text(v, "media_type", b.media_type),
                            read_text(v, "sha256", b.sha256)});
  if (!s.ok()) return s;
  const Json& bytes = v.at("bytes");
  if (!bytes.is_string()) return invalid("\"bytes\" is not a string");
  // Held by reference, so the large encoded text is not copied before it is measured and decoded.
  const std::string& text = bytes.get_ref<const std::string&>();
  // Bounded before decoding, so an oversized attachment is never decoded.
  if (text.size() > kMaxBlobBase64) return invalid(kBlobSizeLimit);
  auto decoded = norvi::crypto::base64_decode(text);
  if (!decoded) return invalid(kBlobEncoding);
  b.bytes = std::move(*decoded);
  return b;
}

Result<AttachmentPreview> read_attachment_preview(const Json& v) {
  if (Status s = expect_keys(v, "the attachment", {"id", "filename", "media_type", "size", "sha256"}); !s.ok()) {
    return s;
  }
  AttachmentPreview a;
  Status s = first_failure({read_text(v, "id", a.id), read_text(v, "filename", a.filename),
                            read_text(v, "media_type", a.media_type), read_number(v, "size", a.size),
                            read_text(v, "sha256", a.sha256)});
  if (!s.ok()) return s;
  return a;
}

Result<Preview> read_preview(const Json& v) {
  if (Status s = expect_keys(v, "the preview", {"kind", "from", "to", "cc", "bcc", "subject", "body", "attachments"});
      !s.ok()) {
    return s;
  }
  Preview p;
  auto kind = read_kind(v.at("kind"));
  if (!kind) return kind.status();
  p.kind = *kind;
  Status s = first_failure({read_text(v, "from", p.from), read_list(v, "to", p.to), read_list(v, "cc", p.cc),
                            read_list(v, "bcc", p.bcc), read_text(v, "subject", p.subject),
                            read_text(v, "body", p.body)});
  if (!s.ok()) return s;
  const Json& attachments = v.at("attachments");
  if (!attachments.is_array()) return invalid("\"attachments\" is not an array");
  // Keeps the order of the array. The first bad entry ends the read with its own error, and an
  // empty array gives a preview without attachments.
  for (const Json& entry : attachments) {
    auto a = read_attachment_preview(entry);
    if (!a) return a.status();
    p.attachments.push_back(std::move(*a));
  }
  return p;
}

Json kind_value(Kind kind) { return Json(kind_name(kind)); }

Json serialize_attachment_preview(const AttachmentPreview& a) {
  return Json{{"id", a.id}, {"filename", a.filename}, {"media_type", a.media_type}, {"size", a.size},
              {"sha256", a.sha256}};
}

Json serialize_preview(const Preview& p) {
  // Starts as an array because a default value would be null, which read_preview refuses when
  // there are no attachments.
  Json attachments = Json::array();
  for (const AttachmentPreview& a : p.attachments) attachments.push_back(serialize_attachment_preview(a));
  return Json{{"kind", kind_value(p.kind)}, {"from", p.from},       {"to", p.to},     {"cc", p.cc},
              {"bcc", p.bcc},               {"subject", p.subject}, {"body", p.body}, {"attachments", attachments}};
}

// The keys must stay the seven that read_draft expects, since it refuses both a missing and an
// additional one.
Json serialize_draft_input(const DraftInput& d) {
  return Json{{"kind", kind_value(d.kind)}, {"to", d.to},     {"cc", d.cc},
              {"bcc", d.bcc},               {"subject", d.subject}, {"body", d.body},
              {"blob_ids", d.blob_ids}};
}

// Applies the same strict checks as read_preview, so a value made by serialize_preview is accepted
// only while both name the same keys.
Result<Preview> deserialize_preview(const Json& value) { return read_preview(value); }

Result<Kind> deserialize_kind(const Json& value) { return read_kind(value); }

}  // namespace gmail_outgoing::types
