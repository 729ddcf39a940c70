// The Gmail credential store: one secret per connection in the system keyring, anchored to the Gmail setup folder.
//
// Every operation (store, read, remove) runs under ".gmail-keychain.lock" in the setup folder (an exclusive flock
// tried every 25 ms for at most 5 s, held for the whole operation), checks the folder against the root recorded
// when it was first opened (same device, inode and owner, private, reached by a link-free path), and checks the
// lock file before and after every keyring call. Each stored value is a `KeychainEnvelope` carrying a binding to
// the folder's identity and to the item's account name, so a value written for another folder or another name is
// refused, never used, overwritten or removed. Only account names of the two accepted forms reach the keyring.
//
// The keyring underneath is the Secret Service (platform/secret_store): one never-prompting session with an
// encrypted transport per operation. The texts are the Keychain texts of the interface this replaces, kept
// byte for byte: "Mac Gmail ...", with the Secret Service's failures mapped to Keychain status numbers.
//
// Cannot be reproduced here: per-application isolation. Any process of the same user can read these items over
// the session bus; the binding proves where a value came from, not who may read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/poisonable.hpp"
#include "platform/private_files.hpp"
#include "platform/secret_store.hpp"
#include "platform/status.hpp"

namespace mac_gmail {

inline constexpr char kService[] = "VELKO.NORVI.Gmail.v1";
inline constexpr char kLockFileName[] = ".gmail-keychain.lock";
inline constexpr char kEnvelopeMarker[] = "NORVI_GMAIL_MAC_KEYCHAIN_V1";  // followed by one zero byte
inline constexpr std::size_t kEnvelopeHeader = 64;
inline constexpr std::size_t kMaxPayload = 16384;
inline constexpr std::size_t kMaxEnvelope = kEnvelopeHeader + kMaxPayload;

inline constexpr char kRootOrLockText[] = "Mac Gmail private root or lock needs review.";
inline constexpr char kBusyText[] = "Mac Gmail storage is busy. Try again.";
inline constexpr char kBindingText[] = "Mac Gmail credential role or binding needs review.";
inline constexpr char kUnavailableText[] =
    "Mac Gmail Keychain access is unavailable or needs review. Existing connections are preserved.";
// "Mac Gmail Keychain access held (status {}). Existing connections are preserved."
std::string held_text(int status);

struct KeychainOptions {
  std::chrono::milliseconds lock_timeout{5000};
  std::chrono::milliseconds lock_pause{25};
  norvi::secret_store::Options store;
};

// The setup folder as first opened: its path, identity and open directory. Shared by the operations.
struct KeychainRoot {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t owner_uid = 0;
  norvi::fs::UniqueFd fd;
};

// The keyring side of a transport: the setup folder's path and the root cache (empty until the first operation,
// then never replaced while the process runs, so a folder swapped underneath keeps failing).
class KeychainAccess {
 public:
  explicit KeychainAccess(std::string folder, KeychainOptions options = {});
  const std::string& folder() const { return folder_; }
  const KeychainOptions& options() const { return options_; }
  // The cached root (opened on first use), verified: the folder check's text, kRootOrLockText, or
  // kUnavailableText when an earlier holder of the cache failed while holding it.
  norvi::Result<std::shared_ptr<KeychainRoot>> shared_root();

 private:
  std::string folder_;
  KeychainOptions options_;
  norvi::Poisonable<std::shared_ptr<KeychainRoot>> cache_;
};

// The setup folder check's text, or kRootOrLockText when the folder is no longer the recorded private directory.
norvi::Status verify_keychain_root(const KeychainRoot& root);

// "gmail-oauth-v1-gmail-" + 64 lowercase hex digits, or "gmail-oauth-probe-" + 43 of A-Z a-z 0-9 "-" "_".
bool check_keychain_account(std::string_view name);
// SHA-256 of "VELKO.NORVI.Gmail.v1|root:" + R + "/key:" + K (R over the root's device, inode and uid, K over
// the account name).
norvi::crypto::Sha256 keychain_binding(const KeychainRoot& root, std::string_view account);
// marker, zero byte, binding, little-endian length, payload.
norvi::crypto::SecretBytes make_envelope(const norvi::crypto::Sha256& binding, std::string_view payload);
// The payload of a well-formed envelope bound to `binding`, or kBindingText.
norvi::Result<std::string_view> check_keychain_envelope(std::string_view envelope,
                                                        const norvi::crypto::Sha256& binding);

// The label an item is created with, as the desktop's keyring manager lists it: the service, a space, the account
// name.
std::string keychain_item_label(const std::string& account);
// Creates the item or replaces its value (1 to 16384 bytes).
norvi::Status keychain_store(KeychainAccess& access, const std::string& account, std::string_view value);
// The item's payload (UTF-8); a missing item is kUnavailableText.
norvi::Result<norvi::crypto::SecretBytes> keychain_read(KeychainAccess& access, const std::string& account);
// The account names of this service's items in the keyring that have one of the two accepted forms (sorted); the
// values are not read, so the list says nothing of whose binding an item carries.
norvi::Result<std::vector<std::string>> keychain_accounts(KeychainAccess& access);
// Removes the item; a missing item is success.
norvi::Status keychain_remove(KeychainAccess& access, const std::string& account);

}  // namespace mac_gmail
