// The recovery root's records: the header, the ledger with its intents, and the item file names.
#include <array>

#include "mail/recovered/recovered_mail_root.hpp"

namespace recovered_mail {

namespace format = mail_transfer_format;
using format::FieldKind;
using format::FieldSpec;
using format::JsonLine;

namespace {

Status shape() { return mail_transfer::transfer_error("SHAPE"); }

// `get_ref` throws on anything but a string, so this is for fields declared as kText in the tables
// below.
const std::string& str(const Json* v) { return v->get_ref<const std::string&>(); }

// The position in the table is the index the parser uses: `v[4]` is the manifest and `v[5]` its
// digest. A field inserted in the middle shifts those indexes in `parse_header`; the same holds
// for the two tables below.
constexpr std::array<FieldSpec, 6> kHeaderFields = {{{"schema", FieldKind::kText},
                                                     {"owner", FieldKind::kText},
                                                     {"device", FieldKind::kU64},
                                                     {"inode", FieldKind::kU64},
                                                     {"manifest", FieldKind::kAny},
                                                     {"manifest_sha256", FieldKind::kText}}};

constexpr std::array<FieldSpec, 4> kLedgerFields = {{{"schema", FieldKind::kText},
                                                     {"job_id", FieldKind::kText},
                                                     {"source_cut_sha256", FieldKind::kText},
                                                     {"entries", FieldKind::kAny}}};

constexpr std::array<FieldSpec, 5> kIntentFields = {{{"state", FieldKind::kText},
                                                     {"stage", FieldKind::kText},
                                                     {"target", FieldKind::kText},
                                                     {"payload_sha256", FieldKind::kText},
                                                     {"stamp", FieldKind::kAny}}};

Result<Intent> read_intent(const Json& value) {
  auto f = format::read_fields(value, kIntentFields);
  if (!f) return f.status();
  const auto& v = *f;
  auto stamp = format::read_stamp(*v[4]);
  if (!stamp) return stamp.status();
  return Intent{str(v[0]), str(v[1]), str(v[2]), str(v[3]), *stamp};
}

// One member of the ledger's "entries": the intent under its recovery id.
void add_intent(JsonLine& line, const std::string& id, const Intent& intent) {
  // Both `encode_ledger` and `LedgerText::set` write their members through this function, which
  // keeps an entry's text the same on either path.
  line.key(id).begin_object().key("state").text(intent.state).key("stage").text(intent.stage);
  line.key("target").text(intent.target).key("payload_sha256").text(intent.payload_sha256);
  line.key("stamp").stamp(intent.stamp).end_object();
}

}  // namespace

// Uses the first 31 characters of the id, so with the leading letter each name has 32 before
// ".json". Ids that differ only after the 31st character get the same names. A shorter id is used
// whole.
ItemNames item_file_names(std::string_view recovery_id) {
  const std::string part(recovery_id.substr(0, 31));
  return ItemNames{"a" + part + ".json", "b" + part + ".json"};
}

Result<std::string> encode_header(const Header& h) {
  JsonLine line;
  line.begin_object().key("schema").text(h.schema).key("owner").text(h.owner);
  line.key("device").u64(h.device).key("inode").u64(h.inode).key("manifest");
  format::write_manifest(line, h.manifest);
  line.key("manifest_sha256").text(h.manifest_sha256).end_object();
  return std::move(line).finish();
}

// The owner, the folder numbers and the digest are returned as written; nothing here compares the
// digest with the manifest.
Result<Header> parse_header(std::string_view bytes) {
  auto value = mail_transfer::strict_json_gate(bytes);
  if (!value) return value.status();
  auto f = format::read_fields(*value, kHeaderFields);
  if (!f) return f.status();
  const auto& v = *f;
  auto manifest = format::read_manifest(*v[4]);
  if (!manifest) return manifest.status();
  return Header{str(v[0]), str(v[1]), format::u64_of(*v[2]), format::u64_of(*v[3]), std::move(*manifest),
                str(v[5])};
}

Result<std::string> encode_ledger(const Ledger& l) {
  JsonLine line;
  line.begin_object().key("schema").text(l.schema).key("job_id").text(l.job_id);
  line.key("source_cut_sha256").text(l.source_cut_sha256).key("entries").begin_object();
  for (const auto& [id, intent] : l.entries) add_intent(line, id, intent);
  line.end_object().end_object();
  return std::move(line).finish();
}

LedgerText::LedgerText(const Ledger& ledger) {
  Ledger bare{ledger.schema, ledger.job_id, ledger.source_cut_sha256, {}};
  auto empty = encode_ledger(bare);
  // The empty record ends in "{}}" and a line feed: everything before the entries' closing brace is the head.
  if (!empty || empty->size() < 4) {
    failed_ = true;
    return;
  }
  // The empty record ends in "entries":{}} and a line feed. Cutting three characters leaves the
  // text open right after the entries' opening brace, where the members go.
  head_ = empty->substr(0, empty->size() - 3);
  for (const auto& [id, intent] : ledger.entries) set(id, intent);
}

void LedgerText::set(const std::string& id, const Intent& intent) {
  JsonLine line;
  line.begin_object();
  add_intent(line, id, intent);
  line.end_object();
  auto text = std::move(line).finish();
  // A wrapped text of 50 characters gives 47, starting at index 1: one brace off the front, a
  // brace and the line feed off the end. A failure sets `failed_`, which is not cleared here by a
  // later success.
  if (!text || text->size() < 3) {
    failed_ = true;
    return;
  }
  // The member alone: without the wrapping braces and the line feed.
  members_[id] = text->substr(1, text->size() - 3);
}

Result<std::string> LedgerText::bytes() const {
  // One member that could not be encoded blocks the whole text, so a ledger lacking an intent is
  // not written out.
  if (failed_) return mail_transfer::transfer_error("JSON");
  // Three characters for the ending and one comma per member, which is one more than needed when
  // there are members. Without members the result is the empty record again.
  std::size_t size = head_.size() + 3 + members_.size();
  for (const auto& [id, member] : members_) size += member.size();
  std::string out;
  out.reserve(size);
  out += head_;
  bool first = true;
  for (const auto& [id, member] : members_) {
    if (!first) out += ',';
    first = false;
    out += member;
  }
  out += "}}\n";
  return out;
}

Result<Ledger> parse_ledger(std::string_view bytes) {
  auto value = mail_transfer::strict_json_gate(bytes);
  if (!value) return value.status();
  auto f = format::read_fields(*value, kLedgerFields);
  if (!f) return f.status();
  const auto& v = *f;
  // The table lets "entries" be any value, so its type has to be tested before the loop.
  if (!v[3]->is_object()) return shape();
  Ledger ledger{str(v[0]), str(v[1]), str(v[2]), {}};
  for (const auto& [id, entry] : v[3]->items()) {
    auto intent = read_intent(entry);
    if (!intent) return intent.status();
    ledger.entries.emplace(id, std::move(*intent));
  }
  return ledger;
}

Ledger new_ledger(const Manifest& manifest) {
  return Ledger{kLedgerSchema, manifest.job_id, manifest.source_cut_sha256, {}};
}

// Keeps the last header that passed, looked up by its exact bytes, so repeated opens of an
// unchanged header skip parsing and validation. Callers share a const record, which stays alive
// for them after another header takes its place.
Result<std::shared_ptr<const RememberedHeader>> read_header_record(std::string_view bytes) {
  static std::mutex mutex;
  static std::shared_ptr<const RememberedHeader> last;
  {
    // The mutex is not held while parsing. Two threads may therefore work through the same bytes
    // at once; each gets a valid record, and the later one stays remembered.
    std::lock_guard<std::mutex> hold(mutex);
    if (last && last->bytes == bytes) return last;
  }
  auto header = parse_header(bytes);
  if (!header) return header.status();
  // The item bound first: a manifest past it is this store's refusal, whatever the manifest check says.
  if (header->manifest.items.size() > format::kMaxItems) return mail_transfer::transfer_error("RECOVERY_HEADER");
  if (Status s = format::validate_manifest(header->manifest); !s.ok()) return s;
  // The digest is taken over the manifest encoded afresh, not over its piece of the header's text,
  // and is kept beside the one the header claims.
  auto manifest_bytes = format::encode_manifest(header->manifest);
  if (!manifest_bytes) return manifest_bytes.status();
  auto made = std::make_shared<RememberedHeader>();
  // A copy, since the view's bytes belong to the caller and the record outlives the call.
  made->bytes = std::string(bytes);
  made->manifest_sha256 = mail_transfer::sha256_hex(*manifest_bytes);
  made->header = std::move(*header);
  std::shared_ptr<const RememberedHeader> kept = std::move(made);
  std::lock_guard<std::mutex> hold(mutex);
  last = kept;
  return kept;
}

bool same_header(const Header& a, const Header& b) {
  if (a.schema != b.schema || a.owner != b.owner || a.device != b.device || a.inode != b.inode ||
      a.manifest_sha256 != b.manifest_sha256) {
    return false;
  }
  // The manifests are encoded only when the cheaper fields agree. If either cannot be encoded, the
  // headers count as different.
  auto first = format::encode_manifest(a.manifest);
  auto second = format::encode_manifest(b.manifest);
  return first.ok() && second.ok() && *first == *second;
}

}  // namespace recovered_mail
