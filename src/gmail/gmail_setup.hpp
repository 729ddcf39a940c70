// The shared state of every Gmail feature: `GmailSetup`, one per process, made at start-up after the setup folder
// was taken into custody and the client registration provisioned, and never replaced.
//
// It holds the setup folder's path, the native owner key start-up derived (none without a verified local device),
// the connect lifetime (300 s), the shared transport, the outgoing journal's cell, the outgoing lock, and the
// setup lock over `GmailSetupState` (the pending connect, the Transmit read caches, the setup generation and the
// accounts proven in this run). Nothing of it is written to disk; everything starts empty at every launch.
//
// The setup lock is fair and remembers a holder that left by an exception: from then on `lock_setup` answers
// "Gmail setup is busy. Try again." for the rest of the process. Lock order: the setup lock, then the keyring lock
// file; the outgoing lock is never held together with the setup lock; no lock is held across a call to Google.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "gmail/gmail_setup_files.hpp"
#include "gmail/gmail_transport.hpp"
#include "platform/json.hpp"
#include "platform/poisonable.hpp"
#include "platform/private_files.hpp"
#include "platform/status.hpp"

namespace gmail_outgoing {
class OutgoingJournal;  // the open outgoing journal (outgoing mail)
}

namespace gmail_oauth {

inline constexpr std::chrono::seconds GMAIL_SETUP_TIMEOUT{300};
inline constexpr char kSetupBusyText[] = "Gmail setup is busy. Try again.";
inline constexpr char kNativeOwnerPrefix[] = "VELKO.NORVI/LOCAL_GMAIL/outgoing-owner/v1|lite|";

enum class SetupFlowStatus { WAITING, CONNECTING, CONNECTED, DENIED, EXPIRED, FAILED, CANCELLED };
const char* setup_flow_status_word(SetupFlowStatus status);
// WAITING and CONNECTING; the others are final.
bool is_active(SetupFlowStatus status);

// The one pending connect (its transitions belong to the connect flow).
struct SetupFlow {
  std::string flow_id;                   // a random token; names the flow towards the page and the keyring probe
  std::string address;                   // the requested address, normalized
  std::optional<std::string> message;    // the sentence shown with the status
  std::chrono::steady_clock::time_point deadline;  // start + GMAIL_SETUP_TIMEOUT
  SetupFlowStatus status = SetupFlowStatus::WAITING;
  // Set once the flow must stop: written with release ordering, read with acquire ordering (the listener thread).
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

  void request_cancel() const { cancel->store(true, std::memory_order_release); }
  bool cancelled() const { return cancel->load(std::memory_order_acquire); }
};

// One message the Transmit reads have shown: where it came from and the revisions the page may name it by.
struct MessageRef {
  std::string account_id;
  std::string provider_message_id;
  std::string source_revision;
  std::string message_revision;
  std::uint64_t generation = 0;  // the setup generation it was registered under
};

// Where the next page of one paged read starts.
struct PageState {
  std::string binding_digest;                       // of the configuration the page was read under
  std::chrono::steady_clock::time_point created;    // on the monotonic clock
  norvi::Json request_key;                          // [action, account id or null, q, folder]
  std::map<std::string, std::string> page_tokens;   // account id -> next provider page token ("" : first page)
  std::uint64_t page_index = 0;
};

// One attachment of a message read in full: what a later request must name to read its bytes.
struct AttachmentHandle {
  std::string account_id;
  std::string message_id;           // "mail-" + 64 hex digits
  std::string provider_message_id;
  std::string source_revision;      // the message's
  std::string attachment_revision;
  std::string binding_digest;       // the binding digest taken at the start of the read that stored it
  std::string part_path;
  std::string filename;
  std::string mime_type;
  std::optional<std::string> attachment_id;  // Gmail's, when the bytes are served apart
  std::optional<std::string> data;           // inline base64url text as received
  std::uint64_t size = 0;
  std::uint64_t generation = 0;
};

inline constexpr std::size_t kMaxAttachmentHandles = 256;
inline constexpr std::size_t kMaxCursors = 128;

// The data behind the setup lock.
struct GmailSetupState {
  std::optional<SetupFlow> pending_flow;
  // The Transmit read caches and the held attachments of read messages (filled by the mailbox reads); emptied on
  // every change of generation.
  std::map<std::string, MessageRef> message_index;    // local message id -> where it came from
  std::map<std::string, PageState> cursor_table;      // cursor id -> next page, at most kMaxCursors
  std::map<std::string, AttachmentHandle> attachment_handles;  // attachment id -> handle, at most 256
  // Advanced by one after every successful write of "accounts.json" by a connect completion or a disconnect
  // (including a write whose folder flush could not be confirmed).
  std::uint64_t generation = 0;
  std::set<std::string> proven_accounts;  // account ids that proved access during this run
  // Whether this run has settled the keyring against the saved accounts (at its first Gmail request): removed the
  // credentials that no saved account names and read every saved account's credential.
  bool credentials_checked = false;
  // Saved accounts whose keyring item the credential store refused for its binding in this run (an item written
  // from the Gmail folder before it was restored or copied); dropped by a connect or disconnect of the account.
  std::set<std::string> held_credentials;

  // One locked step: the generation grows by one and every cache made under the older one is dropped.
  void advance_generation();
  // Stores a handle under its id (replacing one of that id); a full table first loses its smallest ids.
  void put_attachment_handle(const std::string& id, AttachmentHandle handle);
};

// One file the Transmit window staged for sending: an upload of the page or an attachment of a message it read.
// Kept in memory only, for one account and one window binding, at most 300 s.
struct OutgoingBlob {
  std::string account_id;
  std::string binding_digest;  // of the request that admitted it
  std::string window;          // the admitting request's window text
  std::string filename;
  std::string mime_type;
  std::string bytes;
  std::string sha256;
  std::chrono::steady_clock::time_point created;
};

// The one pending approval of an unbound draft store, until the next confirm takes it out.
struct PendingLegacyRecovery {
  std::string handle;         // "legacy-import-" + 64 hex digits
  std::string sha256;         // of "transmit-drafts-v1.json" as read
  std::string confirm_token;  // 64 hex digits
  std::string window;         // the preparing request's window text
  std::chrono::steady_clock::time_point created;
  SetupFileReading reading;   // of "transmit-drafts-v1.json"
};

// What the outgoing lock guards: the outgoing blob store (by blob id) and a pending legacy-store recovery.
struct OutgoingState {
  std::map<std::string, OutgoingBlob> blobs;
  std::optional<PendingLegacyRecovery> legacy_recovery;
};

// A value computed on first use and kept for the life of the process, unless the computation answers an outcome
// that `keep` says must not be kept (the outgoing journal found only busy, for one): the cell then stays empty and
// the next caller computes again. A kept value that `stands` says no longer holds (what it was about is gone) is
// dropped and computed again. Callers wait in arrival order while one of them computes; each gets a copy.
template <typename T>
class SettlingCell {
 public:
  template <typename Init, typename Keep>
  T get_or_init(Init&& init, Keep&& keep) {
    return get_or_init(std::forward<Init>(init), std::forward<Keep>(keep), [](const T&) { return true; });
  }
  template <typename Init, typename Keep, typename Stands>
  T get_or_init(Init&& init, Keep&& keep, Stands&& stands) {
    auto held = cell_.lock();
    if (held->has_value() && stands(**held)) return **held;
    held->reset();
    T value = init();
    if (keep(value)) *held = value;
    return value;
  }

 private:
  norvi::Poisonable<std::optional<T>> cell_;
};

// What the Gmail setup is built with besides its folder: the program passes these defaults; a test harness
// registers its own ahead of start-up (its Google peer, a shorter connect lifetime, shorter keyring waits).
struct GmailSetupOptions {
  GoogleEndpoints endpoints = google_endpoints();
  std::chrono::milliseconds setup_timeout = GMAIL_SETUP_TIMEOUT;
  mac_gmail::KeychainOptions keychain;
  // Starts the account-return listener of a connect on a thread of its own (a failure text when it cannot); the
  // default is a named thread that is never joined.
  std::function<norvi::Status(std::function<void()>)> start_listener;
  // The clocks of the Transmit reads and the connect flow: Unix seconds (a read's observed_at) and the monotonic
  // clock (cursor ages, a connect's deadline and what is left of it). Empty: the system's.
  std::function<std::uint64_t()> unix_clock;
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock;
};

// The outgoing journal as first opened, or the text of that opening's failure.
using OutgoingJournalOpening = norvi::Result<std::shared_ptr<gmail_outgoing::OutgoingJournal>>;
// What the journal cell keeps: the opening, and with a refusal kept for the run, the folder it refused (its device
// and inode, as it stood at the journal's path), for the refusal holds only that folder.
struct KeptJournalOpening {
  OutgoingJournalOpening opening;
  std::optional<norvi::fs::DevIno> refused_folder;
};

class GmailSetup {
 public:
  // `GmailSetup::new`: the live transport over the folder, no pending flow, generation 0, everything empty.
  static std::shared_ptr<GmailSetup> create(std::string folder, std::optional<std::string> native_owner_key,
                                            GmailSetupOptions options = {});
  // The same over another transport (tests, fakes).
  static std::shared_ptr<GmailSetup> create(std::string folder, std::optional<std::string> native_owner_key,
                                            std::shared_ptr<GmailTransport> transport,
                                            GmailSetupOptions options = {});

  const std::string& folder() const { return folder_; }
  const std::optional<std::string>& native_owner_key() const { return native_owner_key_; }
  // The lifetime of a connect flow (GMAIL_SETUP_TIMEOUT unless a harness shortened it).
  std::chrono::milliseconds setup_timeout() const { return options_.setup_timeout; }
  // Starts a listener thread through the options' starter (a named thread by default).
  norvi::Status start_listener(std::function<void()> run) const;
  // Unix seconds and the monotonic instant, through the options' clocks when a harness set them.
  std::uint64_t unix_now() const;
  std::chrono::steady_clock::time_point monotonic_now() const;
  const std::shared_ptr<GmailTransport>& transport() const { return transport_; }
  // Filled by the outgoing mail side's storage initialiser (the journal type is known only there).
  SettlingCell<KeptJournalOpening>& outgoing_journal() { return outgoing_journal_; }
  norvi::Poisonable<OutgoingState>& outgoing_lock() { return outgoing_lock_; }
  // Take it through `lock_setup`.
  norvi::Poisonable<GmailSetupState>& setup_lock() { return setup_lock_; }

  GmailSetup(std::string folder, std::optional<std::string> native_owner_key,
             std::shared_ptr<GmailTransport> transport, GmailSetupOptions options = {});

 private:
  GmailSetupOptions options_;
  std::string folder_;
  std::optional<std::string> native_owner_key_;
  std::shared_ptr<GmailTransport> transport_;
  SettlingCell<KeptJournalOpening> outgoing_journal_;
  norvi::Poisonable<OutgoingState> outgoing_lock_;
  norvi::Poisonable<GmailSetupState> setup_lock_;
};

using SetupGuard = norvi::Poisonable<GmailSetupState>::Guard;

// Waits for the setup lock; a poisoned lock is released at once and answers kSetupBusyText, for good.
norvi::Result<SetupGuard> lock_setup(GmailSetup& setup);

// Whether a connect flow is WAITING or CONNECTING now (false when the setup lock is poisoned).
bool flow_pending(GmailSetup& setup);

// What start-up registers: the Gmail setup, or the folder custody's refusal (the Gmail commands report it, about
// the folder). A folder refused at start-up is opened again at the next ask, for the owner may have mended it by the
// command the refusal told.
struct GmailSetupSlot {
  std::shared_ptr<GmailSetup> setup;
  norvi::Status folder_failure;
  // Opens the folder again and makes the setup; empty: the refusal stands.
  std::function<norvi::Result<std::shared_ptr<GmailSetup>>()> reopen;
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  // The setup, or the custody refusal.
  norvi::Result<std::shared_ptr<GmailSetup>> get();
};

// The outgoing owner key: kNativeOwnerPrefix + the verified local device id; none without one.
std::optional<std::string> native_owner_key(const std::optional<std::string>& verified_device_id);

// The Gmail step of start-up: custody of `data_root`/gmail; on success provisioning from `registration_source`
// (a failure text and a newline go to `log`; start-up goes on) and the new `GmailSetup`. Never stops start-up.
GmailSetupSlot start_gmail_setup(const std::string& data_root, const std::string& registration_source,
                                 const std::optional<std::string>& verified_device_id, std::FILE* log,
                                 GmailSetupOptions options = {});

}  // namespace gmail_oauth
