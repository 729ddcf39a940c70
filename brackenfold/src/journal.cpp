#include "brackenfold/src/journal.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <atomic>
#include <set>
#include <thread>

#include "brackenfold/src/values.hpp"
#include "platform/crypto.hpp"
#include "platform/thread.hpp"

namespace norvi_brackenfold {
namespace {

Error invalid() { return error("JOURNAL_INVALID"); }

bool get_text(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool get_unsigned(const Json& object, const char* key, std::uint64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

bool is_health_word(std::string_view w) {
  static const char* const kWords[] = {"VERIFIED", "AWAITING_PERMISSIONS", "BOUND", "RUNNING", "STOPPED", "HOLD"};
  return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* k) { return w == k; });
}

bool only_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A receipt line read straight from its bytes, in one pass and without a tree: the line must be the receipt's
// canonical form, which for its 14 keys of fixed types leaves exactly one shape: the keys in byte order, no white
// space, integers as plain decimals without leading zeros, texts with only the short escapes and lower-case
// "\u00xx" for the other control characters, everything else as UTF-8. Any other line (other keys, another type,
// another spelling of the same value) is not canonical or not a receipt, and is refused.
class ReceiptLine {
 public:
  explicit ReceiptLine(std::string_view line)
      : begin_(line.data()), p_(line.data()), end_(line.data() + line.size()) {}

  // Where the member `,"receipt_sha256":...` starts, once `decode` succeeded.
  std::size_t digest_member() const { return digest_member_; }

  bool decode(Receipt& r) {
    return take("{\"event\":") && text(r.event) && take(",\"health\":") && text(r.health) &&
           take(",\"instance\":") && number(r.instance) && take(",\"module_id\":") && text(r.module_id) &&
           take(",\"module_sha256\":") && text(r.module_sha256) && take(",\"module_version\":") &&
           text(r.module_version) && take(",\"permissions\":") && texts(r.permissions) &&
           take(",\"previous_sha256\":") && text(r.previous_sha256) && mark() && take(",\"receipt_sha256\":") &&
           text(r.receipt_sha256) && take(",\"removed\":") && boolean(r.removed) && take(",\"schema\":") &&
           text(r.schema) && take(",\"sequence\":") && number(r.sequence) && take(",\"state\":") && text(r.state) &&
           take(",\"timestamp_ns\":") && text(r.timestamp_ns) && take("}") && p_ == end_;
  }

 private:
  bool take(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  // A text in its canonical spelling. Printable ASCII is the common case and is copied as one run.
  bool text(std::string& out) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    bool plain = true;
    while (p_ < end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20) return false;
      if (c == '\\' || c > 0x7E) {
        plain = false;
        break;
      }
      ++p_;
    }
    if (plain) {
      if (p_ == end_) return false;
      out.assign(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    out.assign(start, static_cast<std::size_t>(p_ - start));
    return escaped_rest(out);
  }
  // The rest of a text that holds an escape or a byte above ASCII.
  bool escaped_rest(std::string& out) {
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return valid_utf8(out);
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case 'b': out.push_back('\b'); break;
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'f': out.push_back('\f'); break;
        case 'r': out.push_back('\r'); break;
        case 'u': {
          // Only a control character without a short escape is written this way, in lower case.
          if (end_ - p_ < 4 || p_[0] != '0' || p_[1] != '0') return false;
          const int high = hex_digit(p_[2]);
          const int low = hex_digit(p_[3]);
          if (high < 0 || high > 1 || low < 0) return false;
          const int value = high * 16 + low;
          if (value == 0x08 || value == 0x09 || value == 0x0A || value == 0x0C || value == 0x0D) return false;
          out.push_back(static_cast<char>(value));
          p_ += 4;
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  bool texts(std::vector<std::string>& out) {
    out.clear();
    if (!take("[")) return false;
    if (take("]")) return true;
    for (;;) {
      out.emplace_back();
      if (!text(out.back())) return false;
      if (take("]")) return true;
      if (!take(",")) return false;
    }
  }
  bool number(std::uint64_t& out) {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == start || (*start == '0' && p_ - start > 1)) return false;
    auto r = std::from_chars(start, p_, out);
    return r.ec == std::errc() && r.ptr == p_;
  }
  bool boolean(bool& out) {
    if (take("true")) {
      out = true;
      return true;
    }
    out = false;
    return take("false");
  }

  bool mark() {
    digest_member_ = static_cast<std::size_t>(p_ - begin_);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t digest_member_ = 0;
};

// The member `,"receipt_sha256":"<64 hex>"` of a canonical receipt line.
constexpr std::size_t kDigestMember = std::string_view(",\"receipt_sha256\":\"").size() + 64 + 1;

// The 32 bytes against a digest text, without building the text.
bool same_digest(const norvi::crypto::Sha256& digest, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (text[2 * i] != kHex[digest[i] >> 4] || text[2 * i + 1] != kHex[digest[i] & 0xF]) return false;
  }
  return true;
}

}  // namespace

Result<Json> receipt_value(const Receipt& r) {
  Json v = Json::object();
  v["schema"] = r.schema;
  v["sequence"] = r.sequence;
  v["previous_sha256"] = r.previous_sha256;
  v["receipt_sha256"] = r.receipt_sha256;
  v["timestamp_ns"] = r.timestamp_ns;
  v["module_id"] = r.module_id;
  v["module_version"] = r.module_version;
  v["module_sha256"] = r.module_sha256;
  v["instance"] = r.instance;
  v["event"] = r.event;
  v["state"] = r.state;
  v["permissions"] = r.permissions;
  v["health"] = r.health;
  v["removed"] = r.removed;
  return v;
}

Result<Receipt> decode_receipt(const Json& v) {
  if (!v.is_object() || v.size() != 14) return invalid();
  Receipt r;
  auto perms = v.find("permissions");
  auto removed = v.find("removed");
  if (!get_text(v, "schema", r.schema) || !get_unsigned(v, "sequence", r.sequence) ||
      !get_text(v, "previous_sha256", r.previous_sha256) || !get_text(v, "receipt_sha256", r.receipt_sha256) ||
      !get_text(v, "timestamp_ns", r.timestamp_ns) || !get_text(v, "module_id", r.module_id) ||
      !get_text(v, "module_version", r.module_version) || !get_text(v, "module_sha256", r.module_sha256) ||
      !get_unsigned(v, "instance", r.instance) || !get_text(v, "event", r.event) || !get_text(v, "state", r.state) ||
      !get_text(v, "health", r.health) || perms == v.end() || !perms->is_array() || removed == v.end() ||
      !removed->is_boolean()) {
    return invalid();
  }
  for (const auto& p : *perms) {
    if (!p.is_string()) return invalid();
    r.permissions.push_back(p.get<std::string>());
  }
  r.removed = removed->get<bool>();
  return r;
}

Result<std::string> receipt_digest(const Receipt& receipt) {
  auto value = receipt_value(receipt);
  if (!value) return value.status();
  value->erase("receipt_sha256");
  auto bytes = canonical_json(*value);
  if (!bytes) return bytes.status();
  return norvi::crypto::sha256_hex(*bytes);
}

bool transition_allowed(std::string_view from, std::string_view to) {
  static const std::pair<const char*, const char*> kTable[] = {
      {"AVAILABLE", "VERIFIED"}, {"VERIFIED", "PERMISSIONS"}, {"PERMISSIONS", "BOUND"}, {"BOUND", "READY"},
      {"READY", "ACTIVE"},       {"ACTIVE", "QUIET"},         {"QUIET", "DISCONNECTED"}};
  return std::any_of(std::begin(kTable), std::end(kTable),
                     [&](const auto& p) { return from == p.first && to == p.second; });
}

namespace {

// The rules every receipt meets on its own.
bool receipt_fields_valid(const Receipt& r) {
  return valid_module_id(r.module_id) && check_module_version(r.module_version) && is_digest_text(r.module_sha256) &&
         r.instance != 0 && only_digits(r.timestamp_ns) && is_health_word(r.health) &&
         !has_forbidden_permission(r.permissions) && check_text_list(r.permissions).ok();
}

// The event rules against the module's previous receipt (or none).
bool receipt_follows(const Receipt* previous, const Receipt& r) {
  const bool same_seal = previous != nullptr && previous->module_version == r.module_version &&
                         previous->module_sha256 == r.module_sha256;
  const bool same_instance = previous != nullptr && previous->instance == r.instance;
  const bool same_permissions = previous != nullptr && previous->permissions == r.permissions;
  const bool live = previous != nullptr && !previous->removed;
  if (r.event == "INSTALL") {
    return r.state == "VERIFIED" && r.health == "VERIFIED" && r.permissions.empty() && !r.removed &&
           (previous == nullptr ? r.instance == 1 : previous->removed && r.instance == previous->instance + 1);
  }
  if (!same_seal) return false;
  if (r.event == "AWAIT_PERMISSIONS") {
    return previous->state == "VERIFIED" && same_instance && r.state == "PERMISSIONS" && r.permissions.empty() &&
           r.health == "AWAITING_PERMISSIONS" && !r.removed;
  }
  if (r.event == "BIND") {
    return previous->state == "PERMISSIONS" && r.state == "BOUND" && same_instance && !r.removed && r.health == "BOUND";
  }
  if (r.event == "TRANSITION") {
    return live && same_instance && transition_allowed(previous->state, r.state) && same_permissions && !r.removed;
  }
  if (r.event == "HEALTH_HOLD") {
    return live && same_instance && r.state == previous->state && same_permissions && r.health == "HOLD" && !r.removed;
  }
  if (r.event == "RECOVER") {
    return live && (previous->state == "ACTIVE" || previous->state == "READY" || previous->state == "QUIET") &&
           same_instance && r.state == "READY" && r.health == "RUNNING" && same_permissions && !r.removed;
  }
  if (r.event == "RECOVER_LOCAL") {
    return live && previous->state == "QUIET" && r.state == "QUIET" && same_instance && same_permissions &&
           r.health == "RUNNING" && !r.removed;
  }
  if (r.event == "REMOVE") {
    return live && same_instance && r.state == "DISCONNECTED" && r.health == "STOPPED" && r.removed && same_permissions;
  }
  return false;
}

}  // namespace

Error check_receipt(const Receipt* previous, const Receipt& r) {
  return receipt_fields_valid(r) && receipt_follows(previous, r) ? Error::Ok() : invalid();
}

Json head_value(const Head& h) {
  Json v = Json::object();
  v["schema"] = h.schema;
  v["catalogue_sha256"] = h.catalogue_sha256;
  v["sequence"] = h.sequence;
  v["receipt_sha256"] = h.receipt_sha256;
  return v;
}

Result<Head> parse_head(std::string_view bytes) {
  auto value = parse_strict_json(bytes);
  if (!value) return invalid();
  auto canonical = canonical_json(*value);
  if (!canonical || *canonical != bytes) return invalid();
  Head h;
  if (!value->is_object() || value->size() != 4 || !get_text(*value, "schema", h.schema) ||
      !get_text(*value, "catalogue_sha256", h.catalogue_sha256) || !get_unsigned(*value, "sequence", h.sequence) ||
      !get_text(*value, "receipt_sha256", h.receipt_sha256)) {
    return invalid();
  }
  return h;
}

Error check_head(const Head& head, const std::string& identity_catalogue_sha256, const std::vector<Receipt>& receipts) {
  if (head.schema != kHeadSchema || head.catalogue_sha256 != identity_catalogue_sha256 ||
      !is_digest_text(head.receipt_sha256) || head.sequence > receipts.size()) {
    return invalid();
  }
  const std::string& expected = head.sequence == 0 ? zero_digest() : receipts[head.sequence - 1].receipt_sha256;
  return head.receipt_sha256 == expected ? Error::Ok() : invalid();
}

namespace {

// One journal line read on its own: decoded straight from its bytes (which must be its canonical form), with its
// own field rules and its digest checked. `hash` is the reading thread's context, restarted for each line.
bool read_line(std::string_view line, norvi::crypto::Sha256Stream& hash, Receipt& r) {
  ReceiptLine reader(line);
  if (line.empty() || !reader.decode(r)) return false;
  if (r.schema != kReceiptSchema || !is_digest_text(r.receipt_sha256) || !receipt_fields_valid(r)) return false;
  // The line is canonical, so the digested form is the line without its "receipt_sha256" member (64 hex digits).
  const std::size_t member = reader.digest_member();
  hash.restart();
  hash.update(line.substr(0, member));
  hash.update(line.substr(member + kDigestMember));
  return same_digest(hash.finish(), r.receipt_sha256);
}

// Lines [first, last) of `bytes` (line i from starts[i] to the line feed before starts[i + 1]) into out[first..].
bool read_lines(std::string_view bytes, const std::vector<std::size_t>& starts, Receipt* out, std::size_t first,
                std::size_t last) {
  norvi::crypto::Sha256Stream hash;
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t end = starts[i + 1] - 1;  // the line feed
    if (!read_line(bytes.substr(starts[i], end - starts[i]), hash, out[i])) return false;
  }
  return true;
}

// Each line is read and digested on its own, so a large batch is read on a few threads at once; what links the
// lines (sequence, hash chain, event rules) is checked afterwards in journal order.
bool read_all_lines(std::string_view bytes, const std::vector<std::size_t>& starts, Receipt* out) {
  constexpr std::size_t kParallelFrom = 1 << 20;
  const std::size_t lines = starts.size() - 1;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = bytes.size() < kParallelFrom ? 1 : std::min<std::size_t>(4, cores);
  if (workers == 1 || lines < workers) return read_lines(bytes, starts, out, 0, lines);
  const std::size_t per = (lines + workers - 1) / workers;
  std::atomic<bool> ok{true};
  std::vector<norvi::NamedThread> threads;
  std::size_t left_over = lines;  // lines no thread took are read on this thread
  for (std::size_t w = 1; w < workers; ++w) {
    const std::size_t first = w * per;
    const std::size_t last = std::min(lines, first + per);
    if (first >= last) break;
    auto t = norvi::NamedThread::start("norvi-journal-reader", 256 * 1024, [&, first, last] {
      if (!read_lines(bytes, starts, out, first, last)) ok = false;
    });
    if (!t) {
      left_over = first;
      break;
    }
    threads.push_back(std::move(*t));
  }
  if (!read_lines(bytes, starts, out, 0, std::min(per, lines))) ok = false;
  if (left_over < lines && !read_lines(bytes, starts, out, left_over, lines)) ok = false;
  for (auto& t : threads) t.join();
  return ok;
}

// No receipt line is shorter: its keys, three digests of 64 digits and the schema alone take more.
constexpr std::uint64_t kShortestReceiptLine = 256;

}  // namespace

JournalVerifier::JournalVerifier(std::uint64_t expected_bytes) {
  out_.receipts.reserve(static_cast<std::size_t>(expected_bytes / kShortestReceiptLine) + 1);
}

bool JournalVerifier::add_lines(std::string_view lines) {
  if (!ok_ || lines.empty()) return ok_;
  std::vector<std::size_t> starts{0};
  for (std::size_t at = 0; at < lines.size();) {
    at = lines.find('\n', at) + 1;
    starts.push_back(at);
  }
  const std::size_t first = out_.receipts.size();
  out_.receipts.resize(first + starts.size() - 1);
  ok_ = read_all_lines(lines, starts, out_.receipts.data() + first);
  out_.complete_bytes += lines.size();
  return ok_;
}

Result<JournalContents> JournalVerifier::finish(std::uint64_t torn_tail_bytes) {
  if (!ok_) return invalid();
  ok_ = false;
  JournalContents out = std::move(out_);
  out.torn_tail_bytes = torn_tail_bytes;
  std::map<std::string, std::size_t> latest;
  const std::string* previous = &zero_digest();
  for (std::size_t i = 0; i < out.receipts.size(); ++i) {
    const Receipt& r = out.receipts[i];
    if (r.sequence != i + 1 || r.previous_sha256 != *previous) return invalid();
    auto found = latest.find(r.module_id);
    if (!receipt_follows(found == latest.end() ? nullptr : &out.receipts[found->second], r)) return invalid();
    previous = &r.receipt_sha256;
    if (found == latest.end()) {
      latest.emplace(r.module_id, i);
    } else {
      found->second = i;
    }
  }
  for (const auto& [id, index] : latest) out.latest.emplace(id, out.receipts[index]);
  return out;
}

Result<JournalContents> verify_journal_bytes(std::string_view bytes) {
  const std::size_t last_lf = bytes.rfind('\n');
  const std::size_t complete = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  JournalVerifier verifier(complete);
  verifier.add_lines(bytes.substr(0, complete));
  return verifier.finish(bytes.size() - complete);
}

}  // namespace norvi_brackenfold
