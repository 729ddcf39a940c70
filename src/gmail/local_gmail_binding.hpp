// The local Gmail binding: what one Transmit read was built from, and the read's results as a one-time snapshot.
//
// A `LocalGmailBinding` records the reading of "google-desktop-client.json" (path, stamps, content digest, limit),
// the client fingerprint, the saved-accounts digest, the setup generation and the request context of one read. It
// is made by the read under the setup lock and never changed afterwards but for its `used` flag; the read fills its
// result lists before handing it on. It is the Transmit read snapshot that the Transmit view takes exactly once
// (`check_snapshot_request`: one atomic swap decides the single taker, failed or not).
//
// Two digests summarise a configuration. The scope digest (client fingerprint, accounts digest, generation) is the
// "generation" the page sees; its hashed text never changes, the "Some(\"…\")"/"None" rendering included, because
// pages and outgoing records hold values made from it. The binding digest adds the registration file's content
// digest and the stamps of the file and its folder. `verify_binding_current` proves a binding still current; it
// takes the setup lock itself (call it without the lock) and writes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gmail/gmail_setup.hpp"
#include "gmail/gmail_setup_files.hpp"
#include "gmail/request_context.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {

inline constexpr char kScopeDigestPrefix[] = "VELKO.NORVI/LOCAL_GMAIL/scope/v1|";
inline constexpr char kSourceChanged[] = "TRANSMIT_LOCAL_GMAIL_SOURCE_CHANGED";
inline constexpr char kConfigHeld[] = "TRANSMIT_LOCAL_GMAIL_CONFIG_HELD";
inline constexpr char kSnapshotUsed[] = "TRANSMIT_LOCAL_GMAIL_SNAPSHOT_USED";
inline constexpr char kRequestChanged[] = "TRANSMIT_LOCAL_GMAIL_REQUEST_CHANGED";

struct LocalGmailBinding {
  // The registration file as this read found it (without its contents).
  SetupFileReading registration_reading;
  // Lowercase hex SHA-256 of the registration's client id.
  std::string client_fingerprint;
  // The window text and owner check that came with the request; run before and after every comparison.
  std::optional<gmail_delivery::TransmitRequestContext> owner_authority;
  // SHA-256 hex of "accounts.json" as loaded; none when there was no file.
  std::optional<std::string> accounts_digest;
  std::shared_ptr<GmailSetup> gmail_setup;
  // The setup generation when the binding was made.
  std::uint64_t generation = 0;

  // The read's results (filled by the read, then only copied).
  std::vector<norvi::Json> folder_rows;
  std::vector<norvi::Json> inventory;
  std::vector<norvi::Json> messages;
  // The store keys (id ":" source_revision) of reply drafts whose Gmail message is gone (a drafts read).
  std::vector<std::string> gone_drafts;
  std::optional<norvi::Json> pagination;
  // The reply of a request the read answered completely (an attachment read): the snapshot's finished reply.
  std::optional<norvi::Json> attachment_result;
  // The parsed request the read answered.
  norvi::Json request;
  // Unix seconds at which the read's results were complete: the snapshot's observed_at.
  std::uint64_t created_at = 0;
  // The native owner key of the Gmail setup: the legacy principal label of the draft store's owner binding.
  std::optional<std::string> principal_label;
  // Set once, by the first check_snapshot_request (acquire and release).
  std::atomic<bool> used{false};

  LocalGmailBinding() = default;
  LocalGmailBinding(const LocalGmailBinding&) = delete;
  LocalGmailBinding& operator=(const LocalGmailBinding&) = delete;

  std::uint64_t observed_at() const { return created_at; }
  const std::optional<norvi::Json>& finished_reply() const { return attachment_result; }
};

// The one-shot result of a Transmit read, as the Transmit view takes it over.
using TransmitReadSnapshot = LocalGmailBinding;

// What check_snapshot_request hands over: copies of the results and the scope digest of the read.
struct SnapshotCopy {
  std::string generation;  // the scope digest (64 lowercase hex digits)
  std::vector<norvi::Json> inventory;
  std::vector<norvi::Json> messages;
  std::vector<std::string> gone_drafts;
  std::vector<norvi::Json> folder_rows;
  std::optional<norvi::Json> pagination;
  std::uint64_t created_at = 0;
  std::optional<norvi::Json> attachment_result;
};

// SHA-256 hex of kScopeDigestPrefix + fingerprint + "|" + (Some("<digest>") or None) + "|" + generation.
std::string scope_digest_of(std::string_view client_fingerprint, const std::optional<std::string>& accounts_digest,
                            std::uint64_t generation);
std::string scope_digest(const LocalGmailBinding& binding);

// SHA-256 hex of scope digest "|" content digest "|" file stamp "|" folder stamp of a registration reading.
std::string binding_digest_of(std::string_view scope_digest, const SetupFileReading& registration_reading);

// Success, or: the owner check's text, the setup file reader's text, kReadingChangedText, kSetupBusyText, the
// registration or account store's text, kSourceChanged (fingerprint, accounts digest or generation moved).
norvi::Status verify_binding_current(const LocalGmailBinding& binding);

// The binding digest of the live configuration, all under the setup lock: the reader's text, kConfigHeld (not
// JSON), the registration or account store's text, kSetupBusyText.
norvi::Result<std::string> current_binding_digest(GmailSetup& setup);

// The snapshot, once: kSnapshotUsed (taken before, whatever that attempt answered), kRequestChanged (not the same
// JSON value: 1 and 1.0 differ, key order does not matter), or verify_binding_current's text.
norvi::Result<SnapshotCopy> check_snapshot_request(LocalGmailBinding& binding, const norvi::Json& request);

}  // namespace gmail_oauth
