/*
 * Keeps the device identity in a private directory and proves it again before it is used or
 * rewritten. Opening reads the record once without a lock and once under the device lock, and
 * mints a new identity only if the second reading finds none and nothing is bound to a lost one.
 * From then on the seed inside the key pair in memory is the reference: the custody check compares
 * the record on disk with it, and saving, the id check and the draft upgrade all start from that
 * check. Failures are turned into TarveError values, which travel as Status objects and can be
 * turned back.
 */
#include "desktop/tarve-client/src/desktop.hpp"

#include <chrono>
#include <utility>
#include <vector>

namespace tarve_client {

namespace up = unix_private;
namespace crypto = norvi::crypto;
constexpr auto kJson = norvi::RefusedPath::Form::kJsonRecord;
// The device record: this computer's identity, made anew once a damaged one is set aside while nothing is bound to
// it, and never beside the records bound to it (kBoundIdentity).
constexpr auto kIdentity = norvi::RefusedPath::Form::kKeyRecord;
constexpr auto kBoundIdentity = norvi::RefusedPath::Form::kBoundKeyRecord;

namespace {

// This code is not among the words of kWords, so TarveError::from turns a Status that carries it
// into Local, with the whole Status text as detail.
constexpr const char* kStoreJson = "STORE_JSON";

struct KindWord {
  TarveError::Kind kind;
  const char* word;
};
// The table is read in both directions, by word() from kind to word and by from() from word to
// kind, so each kind needs one row and the words must stay distinct.
constexpr KindWord kWords[] = {
    {TarveError::Kind::Offline, "TARVE_OFFLINE"},   {TarveError::Kind::FakeTarve, "FAKE_TARVE"},
    {TarveError::Kind::Revoked, "REVOKED"},         {TarveError::Kind::RepairRequired, "REPAIR_REQUIRED"},
    {TarveError::Kind::Refused, "REFUSED"},         {TarveError::Kind::Protocol, "PROTOCOL"},
    {TarveError::Kind::Local, "LOCAL"},
};

// The hub client's own files as a refusal about one of them names them, with the form each keeps: its identity
// record, a JSON record that nothing makes again once lost beside what is bound to it; its drafts, JSON.
std::optional<norvi::RefusedPath> own_files(std::optional<norvi::RefusedPath> about) {
  // Only the general form kRecord is narrowed, and only by the last path component. A refusal that
  // already has a more exact form, such as kBoundIdentity, passes through unchanged, and so does
  // one about any other file.
  if (!about) return about;
  const std::size_t slash = about->path.rfind('/');
  const std::string name = slash == std::string::npos ? about->path : about->path.substr(slash + 1);
  if (about->form == norvi::RefusedPath::Form::kRecord && name == kDeviceRecord) {
    about->form = kIdentity;
  } else if (about->form == norvi::RefusedPath::Form::kRecord && name == kDraftsRecord) {
    about->form = kJson;
  }
  return about;
}

// The Status text becomes the detail, so the code of the failed step stays readable behind "LOCAL:
// ".
TarveError as_local(const norvi::Status& s) { return TarveError::local(s.text()).about(own_files(s.about())); }

std::string hex_of(const std::uint8_t* bytes, std::size_t n) {
  return crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

// 8 fresh random bytes as 16 lowercase hex digits.
norvi::Result<std::string> random_hex16() {
  std::uint8_t raw[8];
  if (norvi::Status s = crypto::random_bytes(raw, sizeof raw); !s.ok()) return s;
  return hex_of(raw, sizeof raw);
}

// The JSON library checks UTF-8 only when it writes a string, so the text is dumped as a JSON
// string in strict mode, where a bad byte throws, and the output is dropped.
bool valid_utf8_text(std::string_view text) {
  try {
    (void)norvi::Json(std::string(text)).dump(-1, ' ', false, norvi::Json::error_handler_t::strict);
    return true;
  } catch (const norvi::Json::exception&) {
    return false;
  }
}

// With ensure_ascii off, text beyond ASCII is written as it is. Strict mode throws on bytes that
// are not UTF-8, and the catch turns that into a Status, so no exception leaves the store code.
// The ordered type keeps the keys in the order in which Store::serialize sets them.
norvi::Result<std::string> pretty(const norvi::OrderedJson& value) {
  try {
    return value.dump(2, ' ', false, norvi::OrderedJson::error_handler_t::strict);
  } catch (const norvi::OrderedJson::exception&) {
    return norvi::Status::Error(kStoreJson, "record holds text that is not UTF-8");
  }
}

norvi::Result<std::string> pretty(const norvi::Json& value) {
  try {
    return value.dump(2, ' ', false, norvi::Json::error_handler_t::strict);
  } catch (const norvi::Json::exception&) {
    return norvi::Status::Error(kStoreJson, "record holds text that is not UTF-8");
  }
}

norvi::Status store_error(const std::string& what) { return norvi::Status::Error(kStoreJson, what); }

// A required text member.
norvi::Result<std::string> required_text(const norvi::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return store_error(std::string("missing field `") + key + "`");
  if (!it->is_string()) return store_error(std::string("invalid type for `") + key + "`, expected a string");
  return it->get<std::string>();
}

// A text member that may be missing or null.
norvi::Result<std::optional<std::string>> optional_text(const norvi::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return store_error(std::string("invalid type for `") + key + "`, expected a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

norvi::OrderedJson text_or_null(const std::optional<std::string>& v) {
  return v ? norvi::OrderedJson(*v) : norvi::OrderedJson(nullptr);
}

// The normal components of a path, as the private directory splits it.
std::vector<std::string> components_of(std::string_view path) {
  // Empty pieces are skipped: "/a//b/" gives "a" and "b", the same as "a/b". Pieces such as "."
  // and ".." are kept as they stand. The loop runs while pos equals the size, as after a trailing
  // slash, and that last round adds nothing.
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (next > pos) out.emplace_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

}  // namespace

// ---- TarveError ----

const char* TarveError::word() const {
  for (const KindWord& w : kWords) {
    if (w.kind == kind_) return w.word;
  }
  return "LOCAL";
}

std::string TarveError::text() const {
  // Revoked carries no detail, so it is shown without the colon that the other kinds have.
  if (kind_ == Kind::Revoked) return "REVOKED";
  return std::string(word()) + ": " + detail_;
}

norvi::Status TarveError::status() const { return norvi::Status::Error(word(), text()).about(about_); }

// Undoes status(), whose message already starts with the word. For code REFUSED and message
// "REFUSED: 404 x" the detail becomes "404 x"; left in place, the prefix would appear twice in the
// next text(). A message without the prefix is taken whole.
TarveError TarveError::from(const norvi::Status& status) {
  for (const KindWord& w : kWords) {
    if (status.code() != w.word) continue;
    if (w.kind == Kind::Revoked) return revoked();
    const std::string prefix = std::string(w.word) + ": ";
    const std::string& m = status.message();
    std::string detail = m.rfind(prefix, 0) == 0 ? m.substr(prefix.size()) : m;
    return TarveError(w.kind, std::move(detail)).about(status.about());
  }
  return as_local(status);
}

const char* connection_word(TarveConnection c) {
  switch (c) {
    case TarveConnection::Unpaired: return "Unpaired";
    case TarveConnection::Pairing: return "Pairing";
    case TarveConnection::Connected: return "Connected";
    case TarveConnection::Degraded: return "Degraded";
    case TarveConnection::Offline: return "Offline";
    case TarveConnection::Revoked: return "Revoked";
    case TarveConnection::RepairRequired: return "RepairRequired";
    case TarveConnection::FakeTarve: return "FakeTarve";
  }
  return "Degraded";
}

TarveConnection connection_of(const Store& store) {
  // Tested first because a revoked record can still hold its credential, which would otherwise
  // read as Connected.
  if (store.revoked) return TarveConnection::Revoked;
  if (store.credential.is_null()) {
    return store.pairing_id ? TarveConnection::Pairing : TarveConnection::Unpaired;
  }
  return TarveConnection::Connected;
}

TarveConnection connection_of(const TarveError& error) {
  switch (error.kind()) {
    case TarveError::Kind::Offline: return TarveConnection::Offline;
    case TarveError::Kind::FakeTarve: return TarveConnection::FakeTarve;
    case TarveError::Kind::Revoked: return TarveConnection::Revoked;
    case TarveError::Kind::RepairRequired: return TarveConnection::RepairRequired;
    case TarveError::Kind::Refused:
    case TarveError::Kind::Protocol:
    case TarveError::Kind::Local: return TarveConnection::Degraded;
  }
  return TarveConnection::Degraded;
}

// ---- Store ----

norvi::Result<std::string> Store::serialize() const {
  // The result contains the device secret in base64, so whoever asks for it must wipe it after
  // use, as open() and save() do.
  norvi::OrderedJson doc = norvi::OrderedJson::object();
  doc["device_id"] = device_id;
  doc["device_secret_b64"] = device_secret_b64;
  doc["tarve_url"] = text_or_null(tarve_url);
  doc["tarve_id"] = text_or_null(tarve_id);
  doc["tarve_pubkey_b64"] = text_or_null(tarve_pubkey_b64);
  doc["credential"] = norvi::OrderedJson(credential);
  doc["pairing_id"] = text_or_null(pairing_id);
  doc["approval_code"] = text_or_null(approval_code);
  doc["revoked"] = revoked;
  return pretty(doc);
}

norvi::Result<Store> Store::parse(std::string_view text) {
  auto parsed = norvi::parse_strict(text);
  // The reader's own code is folded into the text, so every failure of this function has the code
  // STORE_JSON.
  if (!parsed.ok()) return store_error(parsed.status().text());
  const norvi::Json& doc = *parsed;
  if (!doc.is_object()) return store_error("expected a JSON object");
  Store s;
  auto id = required_text(doc, "device_id");
  if (!id.ok()) return id.status();
  s.device_id = *id;
  auto secret = required_text(doc, "device_secret_b64");
  if (!secret.ok()) return secret.status();
  s.device_secret_b64 = *secret;
  // Each key is paired with a pointer to its field in s. A missing key and an explicit null both
  // leave the field empty, while a number or an object ends the reading.
  for (auto [key, field] : {std::pair{"tarve_url", &s.tarve_url}, std::pair{"tarve_id", &s.tarve_id},
                            std::pair{"tarve_pubkey_b64", &s.tarve_pubkey_b64},
                            std::pair{"pairing_id", &s.pairing_id}, std::pair{"approval_code", &s.approval_code}}) {
    auto v = optional_text(doc, key);
    if (!v.ok()) return v.status();
    *field = *v;
  }
  // The credential is taken as any JSON value, without a check of its shape. When the key is
  // missing the field stays null, which connection_of reads as not paired.
  if (auto it = doc.find("credential"); it != doc.end()) s.credential = *it;
  auto revoked = doc.find("revoked");
  if (revoked == doc.end()) return store_error("missing field `revoked`");
  if (!revoked->is_boolean()) return store_error("invalid type for `revoked`, expected a boolean");
  s.revoked = revoked->get<bool>();
  return s;
}

// ---- Loading ----

norvi::Result<std::optional<LoadedStore>> load_store(const up::PrivateDirectory& dir, const BoundBeside& bound_beside) {
  auto bytes = up::read_record(dir, kDeviceRecord);
  if (!bytes.ok()) return as_local(bytes.status()).status();
  auto loaded = load_store_from(dir, *bytes, bound_beside);
  // The raw bytes hold the device secret. They are wiped whether or not the parsing succeeded,
  // after load_store_from has taken its own copies.
  if (bytes->has_value()) crypto::zero(**bytes);
  return loaded;
}

norvi::Result<std::optional<LoadedStore>> load_store_from(const up::PrivateDirectory& dir,
                                                          const std::optional<std::string>& bytes,
                                                          const BoundBeside& bound_beside) {
  // Why no identity is made anew here, where records beside it belonged to the one it held: its own (drafts, routing
  // consent), or the caller's; nullptr where nothing is bound to it.
  auto bound = [&]() -> norvi::Result<const char*> {
    // The presence of either file is enough to forbid minting. If a file's state can't be
    // determined, that error is returned instead of being taken for absence. The caller's test is
    // asked last, and an empty one counts as nothing bound.
    for (const char* other : {kDraftsRecord, kRouteForeverRecord}) {
      auto present = up::record_state(dir, other);
      if (!present.ok()) return as_local(present.status()).status();
      if (*present) return "identity missing beside existing private records; nothing was minted";
    }
    return bound_beside && bound_beside() ? "identity missing beside records made under it; nothing was minted"
                                          : nullptr;
  };
  if (!bytes.has_value()) {
    // Never mint beside records that belonged to an identity: the record is told missing, to come back.
    auto why = bound();
    if (!why.ok()) return why.status();
    // An empty optional is the one answer that lets open() mint an identity; a missing record with
    // something bound to it is an error instead.
    if (*why == nullptr) return std::optional<LoadedStore>();
    return TarveError::local(*why).about(own_files(up::record_path(dir, kDeviceRecord, kBoundIdentity))).status();
  }
  auto store = Store::parse(*bytes);
  if (!store.ok()) {
    auto why = bound();
    // Only a check that succeeded and found nothing bound gives the form under which the damaged
    // record may be set aside. A check that failed counts as bound, so doubt keeps the record in
    // its place.
    const auto form = why.ok() && *why == nullptr ? kIdentity : kBoundIdentity;
    return as_local(store.status()).about(own_files(up::record_path(dir, kDeviceRecord, form))).status();
  }
  if (store->device_id.empty()) {
    return TarveError::local("invalid saved device identity; nothing was minted").status();
  }
  auto seed = crypto::base64_decode(store->device_secret_b64);
  if (!seed.ok()) return as_local(seed.status()).status();
  // The seed moves into a SecretBytes and the plain decoded string is wiped at once, before the
  // length check can return. A valid seed is 32 bytes, which is 44 characters of padded base64.
  crypto::SecretBytes secret(*seed);
  crypto::zero(*seed);
  if (secret.size() != 32) return TarveError::local("bad device key").status();
  return std::optional<LoadedStore>(LoadedStore{std::move(*store), std::move(secret)});
}

// Chooses the error by what the owner has to do: the five listed codes become RepairRequired, so
// CREDENTIAL_EXPIRED reads "REPAIR_REQUIRED: CREDENTIAL_EXPIRED". An unknown code is only Refused,
// which connection_of shows as Degraded.
TarveError credential_error(std::string_view code) {
  if (code == "REVOKED") return TarveError::revoked();
  for (std::string_view repair :
       {"BAD_SCOPE", "UNKNOWN_DEVICE", "REPAIR_REQUIRED", "CREDENTIAL_EXPIRED", "CREDENTIAL_INVALID"}) {
    if (code == repair) return TarveError::repair_required(std::string(code));
  }
  return TarveError::refused(std::string(code));
}

TarveError net_err(const norvi::Status& transport_failure) { return TarveError::offline(transport_failure.text()); }

// An answer 502 with body "busy" gives the detail "502 busy". A body that is not UTF-8 is left
// out, because strict JSON writing would throw on an error text that contained it.
TarveError net_err(long status, std::string_view body) {
  return TarveError::refused(std::to_string(status) + " " + (valid_utf8_text(body) ? std::string(body) : ""));
}

std::uint64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);  // a clock before 1970 reads as the epoch
}

// ---- Desktop ----

norvi::Result<Desktop> Desktop::open(const std::string& device_directory, const BoundBeside& bound_beside) {
  auto dir = up::open_directory(device_directory, true);
  if (!dir.ok()) return as_local(dir.status()).status();
  // Only a failure to determine a record's state matters here; whether the record exists is
  // decided later, by load_store.
  for (const char* name : {kDeviceRecord, kDraftsRecord, kRouteForeverRecord}) {
    auto present = up::record_state(*dir, name);
    if (!present.ok()) return as_local(present.status()).status();
  }
  // A damaged record, or a missing one with others bound to it, is refused here before the lock is
  // even requested. The value read is dropped, since another process may still change the file.
  if (auto pre = load_store(*dir, bound_beside); !pre.ok()) return pre.status();

  auto lock = up::acquire_lock(*dir, kDeviceLock, up::kLockTimeout);
  if (!lock.ok()) return as_local(lock.status()).status();
  if (norvi::Status s = up::check_lock_binds(*dir, *lock); !s.ok()) return as_local(s).status();

  // This reading, made under the lock, is the one that counts. Two processes starting together may
  // both have seen no record above; the second now finds the identity the first one published,
  // where it would otherwise mint another over it.
  auto loaded = load_store(*dir, bound_beside);
  if (!loaded.ok()) return loaded.status();
  Desktop desktop;
  desktop.path_ = device_directory;
  desktop.dir_ = *dir;
  crypto::SecretBytes seed;
  if (loaded->has_value()) {
    desktop.store_ = std::move((*loaded)->store);
    seed = std::move((*loaded)->seed);
  } else {
    // A new identity: a 32-byte Ed25519 seed and 8 bytes of id, both from the OS random source.
    seed = crypto::SecretBytes(32);
    if (norvi::Status s = crypto::random_bytes(seed.data(), seed.size()); !s.ok()) return as_local(s).status();
    auto id = random_hex16();
    if (!id.ok()) return as_local(id.status()).status();
    Store fresh;
    // The id is "dev-" and 16 hex digits, 20 characters in all.
    fresh.device_id = "dev-" + *id;
    fresh.device_secret_b64 = crypto::base64_encode(seed.view());
    auto text = fresh.serialize();
    if (!text.ok()) return as_local(text.status()).status();
    // The record is published before any handle exists, so a new identity is never used without
    // being stored. The text is wiped before the result is tested, which covers the failing path
    // too.
    norvi::Status published = up::publish_record(*dir, kDeviceRecord, *text);
    crypto::zero(*text);
    if (!published.ok()) return as_local(published).status();
    desktop.store_ = std::move(fresh);
  }
  desktop.agent_ = norvi::http::Agent(norvi::http::AgentOptions{
      .connect_timeout_ms = 3000, .total_timeout_ms = 10000, .close_loopback_connections = true});
  // From here on the seed lives in the first 32 bytes of key_.secret_key, where seed() finds it,
  // and the local copy is cleared. The custody checks compare against it, so the key must be set
  // before migrate_legacy_drafts, which begins with such a check.
  desktop.key_ = crypto::ed25519_from_seed(seed.data());
  seed.clear();

  if (norvi::Status s = desktop.migrate_legacy_drafts(); !s.ok()) return s;
  // Must follow the migration, which has released the drafts lock on return. The device lock is
  // still held here, so both locks are in hand while leftovers are removed.
  desktop.remove_publish_leftovers(kDraftsLock);
  if (norvi::Status s = desktop.check_custody(); !s.ok()) return s;
  if (norvi::Status s = up::check_lock_binds(*dir, *lock); !s.ok()) return as_local(s).status();
  return desktop;  // ".device.lock" is released here
}

norvi::Status Desktop::check_custody() {
  auto proved = read_custody();
  return proved.ok() ? norvi::Status::Ok() : proved.status();
}

// Proves in turn the path, the opened directory and the record, then compares the saved seed with
// the one in memory. The last comparison also runs when the cached record is used. The device id
// is not compared here; verified_local_device_id does that.
norvi::Result<LoadedStore> Desktop::read_custody() {
  if (components_of(path_) != dir_.components() || components_of(dir_.path()) != dir_.components()) {
    return TarveError::local("Desktop directory changed; original private custody is held").status();
  }
  if (norvi::Status s = up::check_generation(dir_); !s.ok()) return as_local(s).status();
  // The record is read fresh every time; only bytes other than those last proved are parsed and decoded again.
  auto bytes = up::read_record(dir_, kDeviceRecord);
  if (!bytes.ok()) return as_local(bytes.status()).status();
  std::optional<LoadedStore> loaded;
  // Equal bytes must give the same record, so the earlier result is reused. The bytes contain the
  // secret, hence the comparison in constant time.
  if (proven_ && bytes->has_value() && crypto::equal_constant_time(**bytes, proven_bytes_.view())) {
    loaded = *proven_;
  } else {
    // The old proof is dropped before the new bytes are parsed, so a reading that fails leaves
    // nothing cached that could pass for proved.
    proven_.reset();
    proven_bytes_.clear();
    // The caller's bound_beside test is not passed on here. That can't lead to minting, because
    // this function mints nothing: an empty result is refused below as a disappeared identity.
    auto fresh = load_store_from(dir_, *bytes);
    if (!fresh.ok()) {
      if (bytes->has_value()) crypto::zero(**bytes);
      return fresh.status();
    }
    loaded = std::move(*fresh);
    if (loaded) {
      // Both copies are taken before the raw bytes are wiped below.
      proven_bytes_ = crypto::SecretBytes(**bytes);
      proven_ = *loaded;
    }
  }
  if (bytes->has_value()) crypto::zero(**bytes);
  if (!loaded) return TarveError::local("saved device identity disappeared; nothing was recreated").status();
  if (!crypto::equal_constant_time(loaded->seed.view(), seed())) {
    return TarveError::local("saved device key changed; original identity remains held").status();
  }
  return std::move(*loaded);
}

norvi::Status Desktop::save() {
  // The first check refuses without waiting for the lock. It is repeated once the lock is held,
  // because the record may have been replaced during the wait.
  if (norvi::Status s = check_custody(); !s.ok()) return s;
  auto lock = up::acquire_lock(dir_, kDeviceLock, up::kLockTimeout);
  if (!lock.ok()) return as_local(lock.status());
  if (norvi::Status s = check_custody(); !s.ok()) return s;
  if (norvi::Status s = up::check_lock_binds(dir_, *lock); !s.ok()) return as_local(s);
  // store_mut() lets callers change every field of the record, the secret included. The secret
  // about to be written is therefore decoded and compared with the key in use; otherwise a changed
  // field would overwrite the only saved copy of the seed.
  auto decoded = crypto::base64_decode(store_.device_secret_b64);
  bool same_key = decoded.ok() && decoded->size() == 32 && crypto::equal_constant_time(*decoded, seed());
  if (decoded.ok()) crypto::zero(*decoded);
  if (!same_key || store_.device_id.empty()) return TarveError::local("refusing a partial or different device key");
  auto text = store_.serialize();
  if (!text.ok()) return as_local(text.status());
  remove_publish_leftovers(kDraftsLock);
  // The cached proof is not updated here. If the new text differs from proven_bytes_, the next
  // custody check notices and parses the record again.
  norvi::Status published = up::publish_record(dir_, kDeviceRecord, *text);
  crypto::zero(*text);
  if (!published.ok()) return as_local(published);
  return norvi::Status::Ok();
}

void Desktop::remove_publish_leftovers(const char* other_lock) {
  // A timeout of zero means one try without waiting, so a caller that already holds its own lock
  // can't be stuck behind a writer holding the other. The lock stays held until the function
  // returns, after the removal. Failing to get it is no error, only a cleanup put off.
  auto other = up::acquire_lock(dir_, other_lock, std::chrono::nanoseconds(0));
  if (!other.ok() || !up::check_lock_binds(dir_, *other).ok()) return;
  up::remove_leftover_temporaries(dir_);
}

norvi::Result<std::string> Desktop::verified_local_device_id() {
  // The custody check reads the record fresh and proves it; the identity is checked on that same reading, made
  // under the hub lock the caller holds, rather than on a second read of the same file moments later.
  auto proved = read_custody();
  if (!proved.ok()) return proved.status();
  const LoadedStore& saved = *proved;
  // The id needs its own comparison: a record with the right seed but another device_id passes
  // read_custody.
  if (saved.store.device_id != store_.device_id || !crypto::equal_constant_time(saved.seed.view(), seed())) {
    return TarveError::local("saved native identity changed").status();
  }
  if (norvi::Status s = up::check_generation(dir_); !s.ok()) return as_local(s).status();
  return saved.store.device_id;
}

std::array<std::uint8_t, 64> Desktop::sign(std::string_view message) const {
  return crypto::ed25519_sign(key_.secret_key, message);
}

// Older versions wrote drafts without an id; each gets one, marked as of unknown delivery.
norvi::Status Desktop::migrate_legacy_drafts() {
  if (norvi::Status s = check_custody(); !s.ok()) return s;
  auto lock = up::acquire_lock(dir_, kDraftsLock, up::kLockTimeout);
  if (!lock.ok()) return as_local(lock.status());
  auto bytes = up::read_record(dir_, kDraftsRecord);
  if (!bytes.ok()) return as_local(bytes.status());
  // No drafts file means nothing to upgrade, and none is created.
  if (!bytes->has_value()) return norvi::Status::Ok();
  auto parsed = norvi::parse_strict(**bytes);
  if (!parsed.ok()) {
    return TarveError::local("invalid drafts.json: " + parsed.status().text())
        .about(up::record_path(dir_, kDraftsRecord, kJson));
  }
  norvi::Json& drafts = *parsed;
  if (!drafts.is_array()) {
    return TarveError::local("invalid drafts.json: expected a JSON array")
        .about(up::record_path(dir_, kDraftsRecord, kJson));
  }
  bool changed = false;
  // The upgrade is made in memory and published only after the whole list has passed. One draft
  // without text ends the call with the file untouched, even if earlier drafts have already been
  // given ids.
  for (norvi::Json& draft : drafts) {
    if (!draft.is_object()) return TarveError::local("legacy draft missing text");
    auto text = draft.find("text");
    if (text == draft.end() || !text->is_string()) return TarveError::local("legacy draft missing text");
    auto id = draft.find("client_msg_id");
    // An id that is text is kept, and one of another type is replaced. So {"text":"hi"} gains a
    // client_msg_id of 16 hex digits and the state, while a draft that already has its id is not
    // marked.
    if (id != draft.end() && id->is_string()) continue;
    auto fresh = random_hex16();
    if (!fresh.ok()) return as_local(fresh.status());
    draft["client_msg_id"] = *fresh;
    draft["state"] = "LEGACY_DELIVERY_UNKNOWN";
    changed = true;
  }
  // Once every draft has an id, later openings stop here and don't rewrite the file.
  if (!changed) return norvi::Status::Ok();
  // Checked again right before publishing, since the file may only be replaced while this lock
  // still belongs to the directory.
  if (norvi::Status s = up::check_lock_binds(dir_, *lock); !s.ok()) return as_local(s);
  auto text = pretty(drafts);
  if (!text.ok()) return as_local(text.status());
  if (norvi::Status s = up::publish_record(dir_, kDraftsRecord, *text); !s.ok()) return as_local(s);
  return norvi::Status::Ok();
}

}  // namespace tarve_client
