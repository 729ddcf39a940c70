/*
 * Keeps Gmail secrets in the keyring, each wrapped in an envelope that ties it to one folder
 * identity and one account name. An operation first gets the verified root from KeychainAccess,
 * then takes the lock file, and only then opens a keyring session; Operation carries all three to
 * its end. Store, read and remove go through begin, which also computes the binding, while listing
 * needs no account name and starts from begin_locked. Keyring results are looked at only after the
 * lock has been checked again, so a lost lock or a swapped folder outranks whatever the keyring
 * answered.
 */
#include "gmail/mac_gmail.hpp"

#include <fcntl.h>

#include <cstring>
#include <optional>

#include "gmail/gmail_setup_files.hpp"
#include "platform/text.hpp"

namespace mac_gmail {

namespace fs = norvi::fs;
namespace store = norvi::secret_store;
using norvi::Result;
using norvi::Status;
using norvi::crypto::SecretBytes;
using norvi::crypto::Sha256;

namespace {

constexpr char kConnectionPrefix[] = "gmail-oauth-v1-gmail-";
constexpr char kProbePrefix[] = "gmail-oauth-probe-";
constexpr std::size_t kMarkerBytes = 28;  // the marker and its zero byte
// The envelope is laid out as 27 marker characters and a zero byte (0 to 27), the 32-byte binding
// (28 to 59), the 4-byte length (60 to 63), then the payload from 64. These offsets must move
// together with kEnvelopeHeader.
constexpr std::size_t kBindingOffset = 28;
constexpr std::size_t kLengthOffset = 60;

Status text(const char* t) { return Status::Error(t); }

// The held lock of one operation with its root, the binding of the account name and the keyring session.
struct Operation {
  std::shared_ptr<KeychainRoot> root;
  // Members are destroyed in reverse order, so the session closes while the lock is still held,
  // and the lock goes before the root whose directory it was opened in.
  fs::HeldLock lock;
  Sha256 binding{};
  std::optional<store::Session> session;
};

Status store_failure_text(const store::StoreFailure& f) {
  return f.unavailable ? text(kUnavailableText) : Status::Error(held_text(f.status));
}

// The owner must match both the recorded one and the user this process runs as now. The mask
// refuses every group and other bit: 0700 passes, 0750 leaves 050 and fails.
bool recorded_private_directory(const fs::FileIdentity& id, const KeychainRoot& root) {
  return id.is_directory() && id.device == root.device && id.inode == root.inode && id.owner_uid == root.owner_uid &&
         id.owner_uid == fs::effective_uid() && (id.mode & 077) == 0;
}

Result<std::shared_ptr<KeychainRoot>> open_keychain_root(const std::string& path) {
  if (Status s = gmail_oauth::check_setup_folder(path); !s.ok()) return s;
  auto opened = fs::open_dir_chain(path);
  if (!opened) return text(kRootOrLockText);
  // The identity is taken from the open descriptor, not from the path, so it describes the
  // directory actually held. The verification below then compares the path with it, which catches
  // a folder exchanged in between.
  auto id = fs::identity_of(opened->fd.get());
  if (!id) return text(kRootOrLockText);
  auto root = std::make_shared<KeychainRoot>();
  root->path = path;
  root->device = id->device;
  root->inode = id->inode;
  root->owner_uid = id->owner_uid;
  root->fd = std::move(opened->fd);
  if (Status s = verify_keychain_root(*root); !s.ok()) return s;
  return root;
}

// Both the held lock file and the name in the root: one private regular file of ours with one link, the one
// opened; the root verified before and after.
Status verify_keychain_lock(const Operation& op) {
  // The descriptor alone would not show that the lock's name now leads to another file, and the
  // name alone would not show a change to the file held, so both are checked. A differing ctime is
  // tolerated.
  if (Status s = verify_keychain_root(*op.root); !s.ok()) return s;
  auto held = fs::identity_of(op.lock.fd());
  if (!held || !fs::check_private_record(*held, fs::RecordRule::kNoGroupOther).ok() ||
      !held->same_except_ctime(op.lock.identity()) ||
      !op.lock.still_binds(op.root->fd.get(), fs::RecordRule::kNoGroupOther).ok()) {
    return text(kRootOrLockText);
  }
  return verify_keychain_root(*op.root);
}

Result<fs::HeldLock> keychain_lock(const KeychainRoot& root, const KeychainOptions& options) {
  if (Status s = verify_keychain_root(root); !s.ok()) return s;
  Status root_check;
  fs::LockWait wait;
  wait.timeout = options.lock_timeout;
  wait.pause = options.lock_pause;
  // The root is checked again before each attempt, since the folder can change during the wait.
  // The callback can only report a generic file failure, so the precise status is kept in
  // root_check, which must outlive the acquire call.
  wait.before_attempt = [&]() -> fs::FsStatus {
    root_check = verify_keychain_root(root);
    if (!root_check.ok()) return fs::FsFailure{fs::FsError::kChanged, 0, -1};
    return {};
  };
  auto lock = fs::acquire_lock_file(root.fd.get(), kLockFileName, fs::RecordRule::kNoGroupOther, wait);
  if (!lock) {
    // Looked at first, so the caller gets the root's own text and not a complaint about the lock
    // file.
    if (!root_check.ok()) return root_check;
    if (lock.kind() == fs::FsError::kBusy) return text(kBusyText);
    // The lock file is never written: whatever stands at its name is told by its path with what mends it.
    return text(kRootOrLockText).about(root.path + "/" + kLockFileName, norvi::RefusedPath::Form::kEmptyRecord);
  }
  return std::move(*lock);
}

// The verified root and the held lock, checked once taken.
Result<Operation> begin_locked(KeychainAccess& access) {
  Operation op;
  auto root = access.shared_root();
  if (!root) return root.status();
  op.root = *root;
  auto lock = keychain_lock(*op.root, access.options());
  if (!lock) return lock.status();
  op.lock = std::move(*lock);
  if (Status s = verify_keychain_lock(op); !s.ok()) return s;
  return op;
}

Result<Operation> begin(KeychainAccess& access, const std::string& account) {
  auto op = begin_locked(access);
  if (!op) return op.status();
  // A name of any other form stops here, before a session is opened. Returning drops the operation
  // and with it the lock.
  if (!check_keychain_account(account)) return text(kRootOrLockText);
  op->binding = keychain_binding(*op->root, account);
  if (Status s = verify_keychain_root(*op->root); !s.ok()) return s;
  auto session = store::Session::open(access.options().store);
  if (!session) return text(kUnavailableText);
  op->session.emplace(std::move(*session));
  return op;
}

store::ItemKey key_of(const std::string& account) { return store::ItemKey{kService, account}; }

// One keyring lookup between two lock checks; a failed check after it drops what was read.
Result<std::optional<store::Found>> lookup(Operation& op, const std::string& account,
                                           const std::optional<std::string>& group) {
  if (Status s = verify_keychain_lock(op); !s.ok()) return s;
  auto found = op.session->lookup(key_of(account), group, kMaxEnvelope);
  // Checked before the lookup's own failure is reported, so a broken lock is never mistaken for a
  // keyring error.
  if (Status s = verify_keychain_lock(op); !s.ok()) return s;
  if (!found) return store_failure_text(found.failure());
  return std::move(*found);
}

}  // namespace

std::string keychain_item_label(const std::string& account) { return std::string(kService) + " " + account; }

std::string held_text(int status) {
  return "Mac Gmail Keychain access held (status " + std::to_string(status) + "). Existing connections are preserved.";
}

KeychainAccess::KeychainAccess(std::string folder, KeychainOptions options)
    : folder_(std::move(folder)), options_(options) {}

Result<std::shared_ptr<KeychainRoot>> KeychainAccess::shared_root() {
  // Held until the function returns, so two first callers can't each record a root of their own.
  auto cached = cache_.lock();
  if (cached.poisoned()) return text(kUnavailableText);
  if (!*cached) {
    auto opened = open_keychain_root(folder_);
    // A failed open leaves the cache empty, and the next call tries again. Once a root is stored,
    // later failures are reported but don't replace it.
    if (!opened) return opened.status();
    *cached = *opened;
  }
  std::shared_ptr<KeychainRoot> root = *cached;
  if (Status s = verify_keychain_root(*root); !s.ok()) return s;
  return root;
}

Status verify_keychain_root(const KeychainRoot& root) {
  if (Status s = gmail_oauth::check_setup_folder(root.path); !s.ok()) return s;
  // The descriptor shows changes to the directory itself, such as a new mode; the path shows that
  // the name still leads there. A lookup error, a missing name and a different directory all get
  // the same text.
  auto held = fs::identity_of(root.fd.get());
  auto by_path = fs::identity_at(AT_FDCWD, root.path);
  if (!held || !by_path || !by_path->has_value() || !recorded_private_directory(*held, root) ||
      !recorded_private_directory(**by_path, root)) {
    return text(kRootOrLockText);
  }
  return Status::Ok();
}

bool check_keychain_account(std::string_view name) {
  const std::string_view connection(kConnectionPrefix), probe(kProbePrefix);
  // The exact length is compared first: 21 + 64 = 85 characters here, 18 + 43 = 61 for the probe
  // form. Uppercase hex digits are refused, so one digest has one spelling.
  if (name.size() == connection.size() + 64 && name.substr(0, connection.size()) == connection) {
    for (char c : name.substr(connection.size())) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  }
  if (name.size() == probe.size() + 43 && name.substr(0, probe.size()) == probe) {
    for (char c : name.substr(probe.size())) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
      if (!ok) return false;
    }
    return true;
  }
  return false;
}

// Device 5, inode 9 and uid 1000 give the root text NORVI_GMAIL_MAC_ROOT_V1:5:9:1000. Root and
// account are hashed to fixed-length hex first, so the joined text can't be split in two ways. The
// folder's path is not part of it. Changing any of these texts would make every stored item fail
// its binding check.
Sha256 keychain_binding(const KeychainRoot& root, std::string_view account) {
  const std::string r = norvi::crypto::sha256_hex("NORVI_GMAIL_MAC_ROOT_V1:" + std::to_string(root.device) + ":" +
                                                  std::to_string(root.inode) + ":" + std::to_string(root.owner_uid));
  const std::string k = norvi::crypto::sha256_hex(account);
  return norvi::crypto::sha256(std::string(kService) + "|root:" + r + "/key:" + k);
}

// Doesn't check the size itself: the caller must already have limited the payload to 1 to
// kMaxPayload bytes, or check_keychain_envelope will refuse the result.
SecretBytes make_envelope(const Sha256& binding, std::string_view payload) {
  SecretBytes out(kEnvelopeHeader + payload.size());
  std::uint8_t* p = out.data();
  std::memcpy(p, kEnvelopeMarker, kMarkerBytes - 1);
  p[kMarkerBytes - 1] = 0;
  std::memcpy(p + kBindingOffset, binding.data(), binding.size());
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Lowest byte first, whatever the machine's own order: a length of 300 is written as 2C 01 00
  // 00.
  for (int i = 0; i < 4; ++i) p[kLengthOffset + i] = static_cast<std::uint8_t>(n >> (8 * i));
  if (!payload.empty()) std::memcpy(p + kEnvelopeHeader, payload.data(), payload.size());
  return out;
}

// The returned view points into the given envelope, so the envelope must outlive it. The size test
// comes first because the comparisons after it read the whole fixed header.
Result<std::string_view> check_keychain_envelope(std::string_view envelope, const Sha256& binding) {
  const Status refused = text(kBindingText);
  if (envelope.size() < kEnvelopeHeader || envelope.size() > kMaxEnvelope) return refused;
  if (std::memcmp(envelope.data(), kEnvelopeMarker, kMarkerBytes - 1) != 0 || envelope[kMarkerBytes - 1] != '\0') {
    return refused;
  }
  if (std::memcmp(envelope.data() + kBindingOffset, binding.data(), binding.size()) != 0) return refused;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and set all
    // the higher bits of the length.
    n |= static_cast<std::uint32_t>(static_cast<unsigned char>(envelope[kLengthOffset + i])) << (8 * i);
  }
  // The length must account for every byte, so a cut-off value and one with trailing bytes are
  // both refused, as is an empty payload.
  if (n < 1 || n > kMaxPayload || envelope.size() != kEnvelopeHeader + n) return refused;
  return envelope.substr(kEnvelopeHeader);
}

Status keychain_store(KeychainAccess& access, const std::string& account, std::string_view value) {
  auto op = begin(access, account);
  if (!op) return op.status();
  if (value.empty() || value.size() > kMaxPayload) return text(kBindingText);
  const SecretBytes envelope = make_envelope(op->binding, value);

  // An existing item must be ours, for this folder and this name; otherwise it is left as it is.
  auto existing = lookup(*op, account, std::nullopt);
  if (!existing) return existing.status();
  if (existing->has_value()) {
    if (auto ok = check_keychain_envelope((*existing)->value.view(), op->binding); !ok) return ok.status();
  }
  if (Status s = verify_keychain_lock(*op); !s.ok()) return s;
  if (!existing->has_value()) {
    auto added = op->session->add(key_of(account), keychain_item_label(account), envelope.view());
    if (Status s = verify_keychain_lock(*op); !s.ok()) return s;
    if (!added) return store_failure_text(added.failure());
  } else {
    // Updates the very item whose envelope was checked above, not whatever a new search might
    // find.
    auto updated = op->session->update(**existing, envelope.view());
    if (Status s = verify_keychain_lock(*op); !s.ok()) return s;
    if (!updated) return store_failure_text(updated.failure());
  }

  // Read back: after an add anywhere, after an update in the item's own collection.
  std::optional<std::string> group;
  if (existing->has_value()) group = (*existing)->group;
  auto back = lookup(*op, account, group);
  if (!back) return back.status();
  if (!back->has_value()) return text(kUnavailableText);
  auto payload = check_keychain_envelope((*back)->value.view(), op->binding);
  if (!payload) return payload.status();
  // A write the keyring reported as done counts only once the same bytes have come back.
  if (!norvi::crypto::equal_constant_time(*payload, value)) return text(kUnavailableText);
  return verify_keychain_lock(*op);
}

Result<SecretBytes> keychain_read(KeychainAccess& access, const std::string& account) {
  auto op = begin(access, account);
  if (!op) return op.status();
  auto found = lookup(*op, account, std::nullopt);
  if (!found) return found.status();
  if (!found->has_value()) return text(kUnavailableText);
  auto payload = check_keychain_envelope((*found)->value.view(), op->binding);
  if (!payload) return payload.status();
  if (!norvi::text::valid_utf8(*payload)) return text(kUnavailableText);
  if (Status s = verify_keychain_lock(*op); !s.ok()) return s;
  // Copies the payload out, because the view points into the looked-up item, which ends with this
  // function.
  return SecretBytes(*payload);
}

Result<std::vector<std::string>> keychain_accounts(KeychainAccess& access) {
  auto op = begin_locked(access);
  if (!op) return op.status();
  auto session = store::Session::open(access.options().store);
  if (!session) return text(kUnavailableText);
  op->session.emplace(std::move(*session));
  if (Status s = verify_keychain_lock(*op); !s.ok()) return s;
  auto listed = op->session->accounts(kService);
  if (Status s = verify_keychain_lock(*op); !s.ok()) return s;
  if (!listed) return store_failure_text(listed.failure());
  std::vector<std::string> names;
  // Other names under the same service are left out silently; they are not an error.
  for (std::string& name : *listed) {
    if (check_keychain_account(name)) names.push_back(std::move(name));
  }
  return names;
}

Status keychain_remove(KeychainAccess& access, const std::string& account) {
  auto op = begin(access, account);
  if (!op) return op.status();
  auto found = lookup(*op, account, std::nullopt);
  if (!found) return found.status();
  if (found->has_value()) {
    const store::Found& item = **found;
    if (auto ok = check_keychain_envelope(item.value.view(), op->binding); !ok) return ok.status();
    if (Status s = verify_keychain_lock(*op); !s.ok()) return s;
    // The status is held back until a second lookup shows whether the item is really gone. An item
    // still present is reported first, and a status of not found counts as success.
    const int status = op->session->remove(item);
    if (Status s = verify_keychain_lock(*op); !s.ok()) return s;
    auto again = lookup(*op, account, item.group);
    if (!again) return again.status();
    if (again->has_value()) return text(kUnavailableText);
    if (status != 0 && status != store::kStatusItemNotFound) return Status::Error(held_text(status));
  }
  // The lookup above covered only the item's own collection. This one searches without a group, so
  // a second item of the same name elsewhere turns the removal into a failure. When nothing was
  // found at first, it confirms the absence.
  auto last = lookup(*op, account, std::nullopt);
  if (!last) return last.status();
  if (last->has_value()) return text(kUnavailableText);
  return verify_keychain_lock(*op);
}

}  // namespace mac_gmail
