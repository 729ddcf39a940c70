/*
 * Turns the transfer's manifest and source proofs into single JSON lines and back, and checks that
 * a manifest is consistent in itself. Reading goes through one strict parse and then through field
 * tables that give each member's name and kind. Writing goes through JsonLine, which places the
 * commas and remembers a failure until finish. The source cut, recovery ids and payload file names
 * are hashes of such written lines, line feed included, so a change to key order or number form
 * changes them. Validation recomputes these values from the manifest's own members and compares.
 */
#include "mail/transfer/mail_transfer_format.hpp"

#include <limits>
#include <set>

#include "mail/toolkit/syntax.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace mail_transfer {

norvi::Result<norvi::Json> strict_json_gate(std::string_view bytes) {
  auto value = mail_transfer_format::parse_strict_value(bytes);
  // Whatever stopped the parser, the caller gets this one code; the reader's own status is
  // dropped.
  if (!value) return norvi::Status::Error("MAIL_TRANSFER_STRICT_JSON");
  return value;
}

}  // namespace mail_transfer

namespace mail_transfer_format {

namespace {

Status code(const char* c) { return Status::Error(c); }
Status shape() { return code("MAIL_TRANSFER_SHAPE"); }

// Decides whether a JSON value may be read as the given kind. Once it has accepted a member, the
// string and number readers can be used on that member without another test.
bool fits(const Json& v, FieldKind kind) {
  switch (kind) {
    case FieldKind::kText:
      return v.is_string();
    case FieldKind::kU64:
      return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    case FieldKind::kU32:
      // The range test calls u64_of, which is correct only for a non-negative integer, so the kU64
      // test has to stand before it.
      return fits(v, FieldKind::kU64) && u64_of(v) <= std::numeric_limits<std::uint32_t>::max();
    case FieldKind::kI64:
      // An unsigned value above the signed maximum is refused, for example 9223372036854775808,
      // because i64_of would turn it into a negative number.
      return v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()
                                    : v.is_number_integer();
    case FieldKind::kList:
      return v.is_array();
    case FieldKind::kAny:
      return true;
  }
  return false;
}

// The order matters: read_stamp picks the members by position, and a stamp given as an array is
// matched by position as well. The names are those that JsonLine::stamp writes.
constexpr FieldSpec kStampFields[] = {
    {"dev", FieldKind::kU64},   {"ino", FieldKind::kU64},   {"uid", FieldKind::kU32}, {"mode", FieldKind::kU32},
    {"links", FieldKind::kU64}, {"bytes", FieldKind::kU64}, {"mt", FieldKind::kI64},  {"mtn", FieldKind::kI64},
    {"ct", FieldKind::kI64},    {"ctn", FieldKind::kI64},
};
// The generation is of any kind here because read_stamp tests it afterwards with its own table.
constexpr FieldSpec kFileProofFields[] = {
    {"name", FieldKind::kText}, {"sha256", FieldKind::kText}, {"generation", FieldKind::kAny}};
constexpr FieldSpec kSourceProofFields[] = {
    {"kind", FieldKind::kText}, {"status", FieldKind::kText}, {"files", FieldKind::kList}};
constexpr FieldSpec kItemFields[] = {
    {"recovery_id", FieldKind::kText},    {"filename", FieldKind::kText},       {"variant", FieldKind::kText},
    {"origin_key", FieldKind::kText},     {"payload_sha256", FieldKind::kText}, {"bytes", FieldKind::kU64},
    {"source_state", FieldKind::kText}};
// The two bindings are taken as any JSON and kept as they are; their content is not examined in
// these functions.
constexpr FieldSpec kManifestFields[] = {
    {"schema", FieldKind::kText},          {"job_id", FieldKind::kText},
    {"source_binding", FieldKind::kAny},   {"destination_binding", FieldKind::kAny},
    {"source_cut_sha256", FieldKind::kText}, {"proofs", FieldKind::kList},
    {"items", FieldKind::kList},           {"source_bytes", FieldKind::kU64},
    {"payload_bytes", FieldKind::kU64}};

// Needs a non-null pointer to a string, which read_fields gives for a required kText field.
const std::string& str(const Json* v) { return v->get_ref<const std::string&>(); }

Result<FileProof> read_file_proof(const Json& value) {
  auto f = read_fields(value, kFileProofFields);
  if (!f) return f.status();
  auto stamp = read_stamp(*(*f)[2]);
  if (!stamp) return stamp.status();
  return FileProof{str((*f)[0]), str((*f)[1]), *stamp};
}

Result<SourceProof> read_source_proof(const Json& value) {
  auto f = read_fields(value, kSourceProofFields);
  if (!f) return f.status();
  SourceProof proof{str((*f)[0]), str((*f)[1]), {}};
  for (const Json& file : *(*f)[2]) {
    auto read = read_file_proof(file);
    if (!read) return read.status();
    proof.files.push_back(std::move(*read));
  }
  return proof;
}

Result<Item> read_item(const Json& value) {
  auto f = read_fields(value, kItemFields);
  if (!f) return f.status();
  const auto& v = *f;
  return Item{str(v[0]), str(v[1]), str(v[2]), str(v[3]), str(v[4]), u64_of(*v[5]), str(v[6])};
}

// The strict reader's options for the transfer: one text with nothing before it, 127 levels, every number kept
// in a kind that writes back exactly or is refused by an integer field.
norvi::StrictOptions gate_options() {
  norvi::StrictOptions options;
  options.max_depth = 127;
  options.refuse_bom = true;
  options.minus_zero_as_float = true;
  // A float passes no number kind in fits and makes JsonLine::value fail, so a number the reader
  // turns into one is refused as a number field and cannot be written again.
  options.wide_integers_as_floats = true;
  return options;
}

void write_file_proof(JsonLine& line, const FileProof& f) {
  line.begin_object().key("name").text(f.name).key("sha256").text(f.sha256).key("generation").stamp(f.generation);
  line.end_object();
}

// Serves both the manifest and the input of the source cut, so the two hold the proofs in the same
// written form.
void write_proofs(JsonLine& line, const std::vector<SourceProof>& proofs) {
  line.begin_array();
  for (const SourceProof& p : proofs) {
    line.begin_object().key("kind").text(p.kind).key("status").text(p.status).key("files").begin_array();
    for (const FileProof& f : p.files) write_file_proof(line, f);
    line.end_array().end_object();
  }
  line.end_array();
}

void write_item(JsonLine& line, const Item& i) {
  line.begin_object()
      .key("recovery_id").text(i.recovery_id)
      .key("filename").text(i.filename)
      .key("variant").text(i.variant)
      .key("origin_key").text(i.origin_key)
      .key("payload_sha256").text(i.payload_sha256)
      .key("bytes").u64(i.bytes)
      .key("source_state").text(i.source_state)
      .end_object();
}

bool is_record_file_name(std::string_view name) {
  // 32 hex digits and the 5 characters of ".json" make 37, the form payload_file_name produces.
  // The size test also keeps both substr calls within range.
  return name.size() == 37 && name.substr(32) == ".json" &&
         gmail_outgoing::types::is_lower_hex(name.substr(0, 32), 32);
}

// The name set a VERIFIED proof must have at its position.
bool proof_names_fit(std::size_t position, const std::vector<FileProof>& files) {
  // The position is the index in kVariants. The first two sources must name exactly the files
  // listed here.
  std::set<std::string> names;
  for (const FileProof& f : files) names.insert(f.name);
  if (position == 0) return names == std::set<std::string>{"transmit-drafts-v1.json"};
  if (position == 1) return names == std::set<std::string>{"transmit-drafts-v1.json", ".legacy-principal-v1"};
  // The limit counts the owner and session files too, so at most 1024 record files remain.
  if (!names.count(".outgoing-owner-v1") || !names.count(".outgoing-session-v1") || names.size() > 1026) return false;
  for (const std::string& n : names) {
    if (!is_outgoing_proof_name(n)) return false;
  }
  return true;
}

Status check_proofs(const Manifest& m) {
  const Status bad = code("MAIL_TRANSFER_SOURCE_PROOF");
  // Indexes three proofs without a size test; validate_manifest has already made sure there are
  // three. They must stand in the order of kVariants.
  for (std::size_t i = 0; i < 3; ++i) {
    const SourceProof& p = m.proofs[i];
    if (p.kind != kVariants[i]) return bad;
    // An absent source is accepted only with an empty file list; any status besides the two is
    // refused.
    if (p.status != kVerified && !(p.status == kAbsent && p.files.empty())) return bad;
    std::set<std::string> names;
    for (const FileProof& f : p.files) {
      // Each proven file must be a file with one link and mode 0600. The mask drops the file type
      // bits: 0100600 gives 0600 and passes, 0100644 gives 0644 and fails.
      if (!names.insert(f.name).second || !is_hex64(f.sha256) || f.generation.bytes > kItemLimit ||
          f.generation.links != 1 || (f.generation.mode & 07777) != 0600) {
        return bad;
      }
    }
    if (p.status == kVerified && !proof_names_fit(i, p.files)) return bad;
  }
  return {};
}

std::size_t variant_index(std::string_view variant) {
  for (std::size_t i = 0; i < kVariants.size(); ++i) {
    if (variant == kVariants[i]) return i;
  }
  // The size of the table serves as "not found", which callers must test before using the result
  // as an index.
  return kVariants.size();
}

// Checks each item by itself, against the items before it and against values recomputed from the
// manifest, then the counts and the byte total. It relies on the manifest having three proofs.
Status check_items(const Manifest& m) {
  // Indexed by variant: the number of members that origin_key_of writes for each.
  static constexpr std::size_t kOriginLength[] = {3, 2, 1};
  static constexpr std::size_t kCap[] = {kMaxDraftItems, kMaxDraftItems, kMaxOutgoingItems};
  std::size_t counts[3] = {0, 0, 0};
  std::set<std::string> ids;
  // Starts with the manifest's own name, so an item file cannot claim it.
  std::set<std::string> files{kManifestName};
  std::set<std::pair<std::string, std::string>> origins;
  std::uint64_t total = 0;
  for (const Item& item : m.items) {
    const std::size_t v = variant_index(item.variant);
    if (v == kVariants.size()) return code("MAIL_TRANSFER_ITEM_VARIANT");
    ++counts[v];
    // An item needs a verified source of its variant. The three insertions double as duplicate
    // tests, since insert reports false for a value already there. Origins are unique per variant,
    // so two variants may hold the same origin key.
    const bool shaped = m.proofs[v].status == kVerified && is_hex64(item.recovery_id) &&
                        is_hex64(item.payload_sha256) && item.bytes >= 1 && item.bytes <= kItemLimit &&
                        is_record_file_name(item.filename) && ids.insert(item.recovery_id).second &&
                        files.insert(item.filename).second &&
                        origins.emplace(item.variant, item.origin_key).second;
    if (!shaped) return code("MAIL_TRANSFER_ITEM_SHAPE");
    auto origin = parse_origin_key(item.origin_key);
    if (!origin) return origin.status();
    if (origin->size() != kOriginLength[v]) return code("MAIL_TRANSFER_ITEM_ORIGIN");
    for (const Json& member : *origin) {
      if (!member.is_string()) return code("MAIL_TRANSFER_ITEM_ORIGIN");
    }
    // The id is rebuilt from the job, the source cut and the item's own values, and the file name
    // from the id. An item whose digest or origin was altered, or that was copied from another
    // job, no longer matches its recovery id.
    auto id = recovery_id_of(m.job_id, m.source_cut_sha256, item.variant, item.origin_key, item.payload_sha256);
    if (!id) return id.status();
    if (*id != item.recovery_id) return code("MAIL_TRANSFER_ITEM_BINDING");
    auto name = payload_file_name(item.recovery_id);
    if (!name) return name.status();
    if (*name != item.filename) return code("MAIL_TRANSFER_ITEM_BINDING");
    // The first two variants are drafts, whose state is always "UNSENT".
    const bool draft = v < 2;
    const std::string& s = item.source_state;
    const bool state_ok = draft ? s == "UNSENT"
                                : (s == "SENT" || s == "SENDING" || s == "UNKNOWN" || s == "PREPARED" ||
                                   s == "ABANDONED");
    if (!state_ok) return code("MAIL_TRANSFER_ITEM_STATE");
    // Tested before adding, because an unsigned sum would wrap around silently and could then
    // match payload_bytes by chance.
    if (total > std::numeric_limits<std::uint64_t>::max() - item.bytes) return code("MAIL_TRANSFER_BUDGET");
    total += item.bytes;
  }
  // The caps are applied after the loop, so a malformed item reports its own code before an excess
  // of items does.
  for (std::size_t v = 0; v < 3; ++v) {
    if (counts[v] > kCap[v]) return code("MAIL_TRANSFER_ITEM_LIMIT");
  }
  if (total != m.payload_bytes) return code("MAIL_TRANSFER_ITEM_LIMIT");
  return {};
}

}  // namespace

// ---- Reading ----

Result<Json> parse_strict_value(std::string_view bytes) { return norvi::parse_strict(bytes, gate_options()); }

// Accepts a record as an array matched by position or as an object matched by name, and returns
// the members in table order. The pointers refer into the given value, which must therefore
// outlive them and stay unchanged.
Result<std::vector<const Json*>> read_fields(const Json& value, std::span<const FieldSpec> fields) {
  std::vector<const Json*> out(fields.size(), nullptr);
  if (value.is_array()) {
    // The array form has no way to leave out a member: even an optional field needs its place.
    if (value.size() != fields.size()) return shape();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!fits(value[i], fields[i].kind)) return shape();
      out[i] = &value[i];
    }
    return out;
  }
  if (!value.is_object()) return shape();
  std::size_t found = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = value.find(fields[i].name);
    if (it == value.end()) {
      if (!fields[i].optional) return shape();
      // The entry of an absent optional field stays null, and the caller has to test for that.
      continue;
    }
    if (!fits(*it, fields[i].kind)) return shape();
    out[i] = &*it;
    ++found;
  }
  if (found != value.size()) return shape();  // a key that is not a field
  return out;
}

// The value must be a non-negative integer, as fits ensures for kU64 and kU32; a -1 would come out
// as 18446744073709551615.
std::uint64_t u64_of(const Json& value) {
  return value.is_number_unsigned() ? value.get<std::uint64_t>()
                                    : static_cast<std::uint64_t>(value.get<std::int64_t>());
}

std::int64_t i64_of(const Json& value) {
  return value.is_number_unsigned() ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                                    : value.get<std::int64_t>();
}

Result<SourceStamp> read_stamp(const Json& value) {
  auto f = read_fields(value, kStampFields);
  if (!f) return f.status();
  const auto& v = *f;
  SourceStamp s;
  s.device = u64_of(*v[0]);
  s.inode = u64_of(*v[1]);
  // The narrowing loses nothing, because the table reads owner and mode as kU32.
  s.owner_uid = static_cast<std::uint32_t>(u64_of(*v[2]));
  s.mode = static_cast<std::uint32_t>(u64_of(*v[3]));
  s.links = u64_of(*v[4]);
  s.bytes = u64_of(*v[5]);
  s.modified = i64_of(*v[6]);
  s.modified_ns = i64_of(*v[7]);
  s.changed = i64_of(*v[8]);
  s.changed_ns = i64_of(*v[9]);
  return s;
}

// Tests only the shape: the right members of the right kinds. Whether the digests, names and
// totals agree is left to validate_manifest.
Result<Manifest> read_manifest(const Json& value) {
  auto f = read_fields(value, kManifestFields);
  if (!f) return f.status();
  const auto& v = *f;
  Manifest m;
  m.schema = str(v[0]);
  m.job_id = str(v[1]);
  // Copied out of the parsed value, since the field pointers are valid only as long as that value
  // lives.
  m.source_binding = *v[2];
  m.destination_binding = *v[3];
  m.source_cut_sha256 = str(v[4]);
  for (const Json& p : *v[5]) {
    auto proof = read_source_proof(p);
    if (!proof) return proof.status();
    m.proofs.push_back(std::move(*proof));
  }
  for (const Json& i : *v[6]) {
    auto item = read_item(i);
    if (!item) return item.status();
    m.items.push_back(std::move(*item));
  }
  m.source_bytes = u64_of(*v[7]);
  m.payload_bytes = u64_of(*v[8]);
  return m;
}

Result<Manifest> parse_manifest(std::string_view bytes) {
  auto value = mail_transfer::strict_json_gate(bytes);
  if (!value) return value.status();
  return read_manifest(*value);
}

// Only the outer array is required here; check_items tests how many members it has and that they
// are strings.
Result<Json::array_t> parse_origin_key(std::string_view bytes) {
  auto value = mail_transfer::strict_json_gate(bytes);
  if (!value) return value.status();
  if (!value->is_array()) return shape();
  return value->get<Json::array_t>();
}

// ---- Writing ----

void JsonLine::separate() {
  // Runs before each key, value and opening bracket to decide on a comma. A value right after its
  // key gets none. Otherwise the innermost open container's flag decides: in [1,2] the flag starts
  // true, so 1 goes without a comma and clears it, and 2 gets one.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // Outside any container there is nothing to separate.
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

JsonLine& JsonLine::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

// Must close a container that begin_object opened: removing a flag from an empty list is
// undefined, and the kind of bracket is not compared.
JsonLine& JsonLine::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

JsonLine& JsonLine::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonLine& JsonLine::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonLine& JsonLine::key(std::string_view name) {
  separate();
  // A name that cannot be written only sets the flag. The chain of calls goes on, and finish turns
  // the flag into an error, so callers test once at the end.
  if (!norvi::text::append_json_string(out_, name)) failed_ = true;
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonLine& JsonLine::text(std::string_view value) {
  separate();
  if (!norvi::text::append_json_string(out_, value)) failed_ = true;
  return *this;
}

JsonLine& JsonLine::u64(std::uint64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::i64(std::int64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

// Writes a parsed JSON value by its type and calls itself for members. The separators come from
// the same calls as in hand-built lines, so a whole value can be placed after a key or inside an
// array.
JsonLine& JsonLine::value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      separate();
      out_ += "null";
      break;
    case Json::value_t::boolean:
      separate();
      out_ += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_unsigned:
      u64(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_integer:
      i64(v.get<std::int64_t>());
      break;
    case Json::value_t::string:
      text(v.get_ref<const std::string&>());
      break;
    case Json::value_t::array:
      begin_array();
      for (const Json& member : v) value(member);
      end_array();
      break;
    case Json::value_t::object:
      // The object keeps its keys in ascending byte order.
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      break;
    default:
      // A float (the transfer writes none: no valid record holds one) and anything else has no written form.
      separate();
      failed_ = true;
  }
  return *this;
}

JsonLine& JsonLine::stamp(const SourceStamp& s) {
  begin_object();
  key("dev").u64(s.device).key("ino").u64(s.inode).key("uid").u64(s.owner_uid).key("mode").u64(s.mode);
  key("links").u64(s.links).key("bytes").u64(s.bytes).key("mt").i64(s.modified).key("mtn").i64(s.modified_ns);
  key("ct").i64(s.changed).key("ctn").i64(s.changed_ns);
  return end_object();
}

// Callable only on an expiring line, because the text is moved out. A bracket left open counts as
// a failure, just as a refused text does. The line feed added here is part of the bytes that the
// hashes cover.
Result<std::string> JsonLine::finish() && {
  if (failed_ || !first_.empty()) return code("MAIL_TRANSFER_JSON");
  out_.push_back('\n');
  return std::move(out_);
}

Result<std::string> encode_value(const Json& value) {
  JsonLine line;
  line.value(value);
  return std::move(line).finish();
}

Result<std::string> encode_payload_name_input(std::string_view tag, std::string_view text) {
  JsonLine line;
  line.begin_array().text(tag).text(text).end_array();
  return std::move(line).finish();
}

// Writes the tag and the five texts as one flat array. Each text is quoted, so "ab","c" and
// "a","bc" give different bytes, which plain joining would not.
Result<std::string> encode_recovery_id_input(std::string_view tag, const std::array<std::string_view, 5>& texts) {
  JsonLine line;
  line.begin_array().text(tag);
  for (std::string_view t : texts) line.text(t);
  line.end_array();
  return std::move(line).finish();
}

Result<std::string> encode_proofs(const std::vector<SourceProof>& proofs) {
  JsonLine line;
  write_proofs(line, proofs);
  return std::move(line).finish();
}

void write_manifest(JsonLine& line, const Manifest& m) {
  line.begin_object().key("schema").text(m.schema).key("job_id").text(m.job_id);
  line.key("source_binding").value(m.source_binding).key("destination_binding").value(m.destination_binding);
  // The key "proofs" is left waiting for its value, which write_proofs supplies as an array.
  line.key("source_cut_sha256").text(m.source_cut_sha256).key("proofs");
  write_proofs(line, m.proofs);
  line.key("items").begin_array();
  for (const Item& i : m.items) write_item(line, i);
  line.end_array();
  line.key("source_bytes").u64(m.source_bytes).key("payload_bytes").u64(m.payload_bytes).end_object();
}

Result<std::string> encode_manifest(const Manifest& m) {
  JsonLine line;
  write_manifest(line, m);
  return std::move(line).finish();
}

Result<std::string> encode_view_revision_input(std::string_view tag, const SourceStamp& first,
                                               const SourceStamp& second, std::string_view text,
                                               const std::vector<std::pair<std::string, SourceStamp>>& entries) {
  JsonLine line;
  // The form is [tag, first, second, text, [[name, stamp], ...]]. The entries are written in the
  // order given, so the same entries in another order give other bytes.
  line.begin_array().text(tag).stamp(first).stamp(second).text(text).begin_array();
  for (const auto& [name, stamp] : entries) line.begin_array().text(name).stamp(stamp).end_array();
  line.end_array().end_array();
  return std::move(line).finish();
}

// ---- Derived values ----

bool is_hex64(std::string_view text) { return gmail_outgoing::types::is_lower_hex(text, 64); }

// The hash covers each file's name, digest and full stamp as well as the kinds and statuses. A
// change in a file's change time alone therefore gives another cut, and with it other recovery
// ids.
Result<std::string> source_cut_sha256(const std::vector<SourceProof>& proofs) {
  auto bytes = encode_proofs(proofs);
  if (!bytes) return bytes.status();
  return norvi::crypto::sha256_hex(*bytes);
}

Result<std::string> recovery_id_of(std::string_view job_id, std::string_view source_cut, std::string_view variant,
                                   std::string_view origin_key, std::string_view payload_sha256) {
  // The order of the five texts is fixed, since it is part of the hashed bytes.
  auto bytes = encode_recovery_id_input("NORVI_RECOVERED_MAIL_ID_V1",
                                        {job_id, source_cut, variant, origin_key, payload_sha256});
  if (!bytes) return bytes.status();
  return norvi::crypto::sha256_hex(*bytes);
}

Result<std::string> payload_file_name(std::string_view recovery_id) {
  auto bytes = encode_payload_name_input("NORVI_RECOVERED_MAIL_PAYLOAD_V1", recovery_id);
  if (!bytes) return bytes.status();
  // Keeps the first 32 of the 64 hex digits, which with ".json" gives the 37 characters that
  // is_record_file_name demands.
  return norvi::crypto::sha256_hex(*bytes).substr(0, 32) + ".json";
}

Result<std::uint64_t> source_byte_total(const std::vector<SourceProof>& proofs) {
  std::uint64_t total = 0;
  for (const SourceProof& p : proofs) {
    for (const FileProof& f : p.files) {
      // Counts the drafts file under every proof that lists it, and the .json records of the
      // outgoing source. Other files add nothing: a drafts file of 100 bytes beside a
      // ".legacy-principal-v1" of 20 bytes counts as 100.
      const bool counted = f.name == "transmit-drafts-v1.json" ||
                           (p.kind == kOutgoingAuthored && f.name.size() > 5 &&
                            f.name.compare(f.name.size() - 5, 5, ".json") == 0);
      if (!counted) continue;
      if (total > std::numeric_limits<std::uint64_t>::max() - f.generation.bytes) {
        return code("MAIL_TRANSFER_BUDGET");
      }
      total += f.generation.bytes;
    }
  }
  // The budget is tested on the sum over all proofs, after the loop; the test before each addition
  // only guards against wrapping.
  if (total > kSourceBudget) return code("MAIL_TRANSFER_BUDGET");
  return total;
}

bool is_outgoing_proof_name(std::string_view name) {
  return name == ".outgoing-owner-v1" || name == ".outgoing-session-v1" || is_record_file_name(name);
}

// The order of the steps matters: the proof count is fixed at three before the later checks index
// the proofs, and the source cut is confirmed before check_items derives recovery ids from it.
Status validate_manifest(const Manifest& m) {
  const Status binding = code("MAIL_TRANSFER_MANIFEST_BINDING");
  if (m.schema != kSpoolSchema || !is_hex64(m.job_id)) return binding;
  if (m.items.size() > kMaxItems || m.source_bytes > kSourceBudget || m.proofs.size() != 3 ||
      !is_hex64(m.source_cut_sha256)) {
    return binding;
  }
  // Recomputed from the proofs as read, so a proof edited without its cut is refused here.
  auto cut = source_cut_sha256(m.proofs);
  if (!cut) return cut.status();
  if (*cut != m.source_cut_sha256) return binding;
  if (Status s = check_proofs(m); !s.ok()) return s;
  return check_items(m);
}

}  // namespace mail_transfer_format
