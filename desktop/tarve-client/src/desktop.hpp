// The hub client handle: the desktop's one identity towards the owner's Tarve.
//
// `Desktop` is opened once on the device directory (the channel's data root) and then used behind the
// `velko_norvi::Tarve` mutex. It holds the device record (`Store`, "device.json"), the Ed25519 signing key made
// from the record's seed, the HTTP agent and the opened private directory; lock files are taken per operation,
// never held by the handle. Every operation on the device directory first re-checks custody (the directory
// chain, "device.json" and the seed in memory are still the ones opened) and refuses without repairing.
//
// Errors: every hub operation fails with a `TarveError`. As a Status its code is the variant's word and its
// message the display text the page is shown (`TarveError::from` turns it back).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/tarve-client/src/hub_calls.hpp"
#include "desktop/tarve-client/src/unix_private.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace tarve_client {

class TarveError {
 public:
  enum class Kind { Offline, FakeTarve, Revoked, RepairRequired, Refused, Protocol, Local };

  static TarveError offline(std::string detail) { return {Kind::Offline, std::move(detail)}; }
  static TarveError fake_tarve(std::string detail) { return {Kind::FakeTarve, std::move(detail)}; }
  static TarveError revoked() { return {Kind::Revoked, {}}; }
  static TarveError repair_required(std::string code) { return {Kind::RepairRequired, std::move(code)}; }
  static TarveError refused(std::string detail) { return {Kind::Refused, std::move(detail)}; }
  static TarveError protocol(std::string detail) { return {Kind::Protocol, std::move(detail)}; }
  static TarveError local(std::string detail) { return {Kind::Local, std::move(detail)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "TARVE_OFFLINE: …", "FAKE_TARVE: …", "REVOKED", "REPAIR_REQUIRED: …", "REFUSED: …", "PROTOCOL: …", "LOCAL: …".
  std::string text() const;
  // The variant's word: TARVE_OFFLINE, FAKE_TARVE, REVOKED, REPAIR_REQUIRED, REFUSED, PROTOCOL or LOCAL.
  const char* word() const;

  // The same error, about the owner's file or folder the local step refused (see norvi::RefusedPath).
  TarveError about(std::optional<norvi::RefusedPath> refused) const {
    TarveError e = *this;
    if (!e.about_) e.about_ = std::move(refused);
    return e;
  }

  // As a Status: code = word(), message = text(), and the file or folder it is about.
  norvi::Status status() const;
  operator norvi::Status() const { return status(); }
  // Back from a Status made by status(); anything else becomes Local with the Status text. The file or folder it
  // is about comes along.
  static TarveError from(const norvi::Status& status);

  bool operator==(const TarveError&) const = default;

 private:
  TarveError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::optional<norvi::RefusedPath> about_;
};

// The connection word shown to the page.
enum class TarveConnection { Unpaired, Pairing, Connected, Degraded, Offline, Revoked, RepairRequired, FakeTarve };
const char* connection_word(TarveConnection c);

// The device record, "device.json". Fields in file order.
struct Store {
  std::string device_id;
  std::string device_secret_b64;
  std::optional<std::string> tarve_url;
  std::optional<std::string> tarve_id;
  std::optional<std::string> tarve_pubkey_b64;
  norvi::Json credential;  // null when none
  std::optional<std::string> pairing_id;
  std::optional<std::string> approval_code;
  bool revoked = false;

  // Pretty-printed, two-space indentation, every key in file order, no newline after the closing brace.
  norvi::Result<std::string> serialize() const;
  // Strict reading: device_id, device_secret_b64 and revoked required, the others may be missing or null, a key
  // twice is refused, other keys ignored. Fails with the reader's description (code STORE_JSON).
  static norvi::Result<Store> parse(std::string_view text);
};

// Revoked; no credential: Pairing while a pairing is pending, else Unpaired; otherwise Connected.
TarveConnection connection_of(const Store& store);
// Offline, FakeTarve, Revoked and RepairRequired map to their words; Refused, Protocol and Local to Degraded.
TarveConnection connection_of(const TarveError& error);

inline constexpr const char* kDeviceRecord = "device.json";
inline constexpr const char* kDraftsRecord = "drafts.json";
inline constexpr const char* kRouteForeverRecord = "route_forever.json";
inline constexpr const char* kDeviceLock = ".device.lock";
inline constexpr const char* kDraftsLock = ".drafts.lock";

// A stored record with its decoded 32-byte seed.
struct LoadedStore {
  Store store;
  norvi::crypto::SecretBytes seed;
};

// Whether the caller keeps records made under the identity in "device.json" beside it; asked only where that record is
// missing or damaged (none: it keeps none).
using BoundBeside = std::function<bool()>;

// Reads "device.json": nullopt when absent (and nothing else is there to contradict minting), else the record
// and its seed. `bound_beside`: the caller keeps records in `dir` made under the identity there, which contradict
// minting as the hub client's own drafts do. A missing record that is not to be minted, or a damaged one, is refused
// about "device.json" (norvi::RefusedPath): bound, to come back; nothing bound to it, to be set aside.
norvi::Result<std::optional<LoadedStore>> load_store(const unix_private::PrivateDirectory& dir,
                                                     const BoundBeside& bound_beside = {});
// The same for bytes already read from `dir` (nullopt: no record).
norvi::Result<std::optional<LoadedStore>> load_store_from(const unix_private::PrivateDirectory& dir,
                                                          const std::optional<std::string>& bytes,
                                                          const BoundBeside& bound_beside = {});

// The error of a 401 answer's code.
TarveError credential_error(std::string_view code);
// A transport failure of the HTTP client (its description): Offline.
TarveError net_err(const norvi::Status& transport_failure);
// An answer whose status the caller does not accept: Refused with "<status> <body as text>".
TarveError net_err(long status, std::string_view body);
// Whole seconds since the Unix epoch.
std::uint64_t now();

// The caller's authority test of a guarded hub call: evaluated synchronously on the calling thread, with the hub
// client's lock held; true while the work is still wanted under the same conditions. It may answer differently from
// one evaluation to the next; each check uses the current answer.
using AuthorityTest = std::function<bool()>;

// Refusal codes of the guarded calls ("REFUSED: " + code as text).
inline constexpr const char* kStatusAuthorityChanged = "TARVE_STATUS_AUTHORITY_CHANGED";
inline constexpr const char* kMailAuthorityChanged = "MAIL_AUTHORITY_CHANGED";

// The hub client handle. Move-only; use it from one thread at a time.
class Desktop {
 public:
  // Opens (creating with mode 0700) the device directory, loads or mints the device identity under
  // ".device.lock", builds the HTTP agent and upgrades older draft records. `bound_beside`: the caller keeps records
  // in the directory made under the identity there, so that none is minted in its place (load_store).
  static norvi::Result<Desktop> open(const std::string& device_directory, const BoundBeside& bound_beside = {});

  Desktop(Desktop&&) noexcept = default;
  Desktop& operator=(Desktop&&) noexcept = default;

  // Writes the in-memory record to "device.json" under ".device.lock".
  norvi::Status save();
  // The device id after re-reading and re-checking the saved identity.
  norvi::Result<std::string> verified_local_device_id();
  norvi::Status check_custody();

  const std::string& directory_path() const { return path_; }
  const unix_private::PrivateDirectory& directory() const { return dir_; }
  const Store& store() const { return store_; }
  // Pairing and the signed sender change the hub fields and the revoked flag; the id and the key never change.
  Store& store_mut() { return store_; }
  norvi::http::Agent& agent() { return agent_; }
  const std::array<std::uint8_t, 32>& public_key() const { return key_.public_key; }
  // Ed25519 signature of `message` with the device key.
  std::array<std::uint8_t, 64> sign(std::string_view message) const;
  bool revoked() const { return store_.revoked; }
  TarveConnection connection() const { return connection_of(store_); }

  // ---- Hello and pairing (hub_calls.cpp) ----
  // The hub address rule: nothing, or Refused with ROUTE_CLOSED_INVALID_TARVE_URL or
  // ROUTE_CLOSED_INSECURE_TRANSPORT.
  static norvi::Status check_url(std::string_view address);
  // The request URL of a hub path from the stored tarve_url.
  norvi::Result<std::string> url(std::string_view path) const;
  // The hub proves its identity over a fresh challenge, and must present the pinned one when there is a pin.
  norvi::Result<HelloReply> hello(std::string_view address);
  // Hello, the owner's fingerprint check, the unsigned pairing request; records the pending pairing and the pins.
  // Gives the hub's whole pairing reply.
  norvi::Result<norvi::Json> begin_pairing(std::string_view address, std::string_view device_name,
                                           std::string_view confirmed_fingerprint);
  // Pairing while undecided, Connected once the credential is accepted; the owner's refusal is an error.
  norvi::Result<TarveConnection> poll_pairing();
  norvi::Status verify_credential(const norvi::Json& credential) const;
  // Standard base64 of the device's public key.
  std::string public_key_b64() const;

  // ---- Signed requests and hub calls (hub_calls.cpp) ----
  // The three headers for METHOD|/desktop/v1<path>|<now>|<sha256 of body>.
  SignedHeaders sign_request(std::string_view method, std::string_view path, std::string_view body) const;
  // One hello, then the signed request; the body is sent compact. A 401 "REVOKED" marks the record revoked.
  norvi::Result<norvi::Json> send_signed(std::string_view method, std::string_view path,
                                         const std::optional<norvi::Json>& body);
  norvi::Result<norvi::Json> status();
  norvi::Result<norvi::Json> brain_view();
  norvi::Result<norvi::Json> thread(std::uint64_t since);
  norvi::Status require_inline_decisions();
  // proposal: {"proposal_id", "payload", "tovu_note"}. An id that would change the request path is refused.
  norvi::Result<norvi::Json> decide(const norvi::Json& proposal, bool approve);
  norvi::Result<norvi::Json> decide_proposal(const norvi::Json& proposal, bool approve,
                                             const std::optional<std::string>& route_token);
  static std::string payload_digest(const norvi::Json& payload);

  // ---- Mail calls and guarded calls (mail_calls.cpp) ----
  // All four run on the caller's thread with the `velko_norvi::Tarve` lock held by the caller, never retry, and
  // fail with a `TarveError` as a Status (`TarveError::from` gives it back). A check failure of the mail records
  // is Refused with one MAIL_ code ("REFUSED: MAIL_…"); nothing is stored and nothing more is sent after it.
  //
  // mail_orbit: the checked mailbox snapshot. One signed GET "/mail/orbit?challenge=<32 fresh lowercase hex>"
  //   (after its hello); fails as `send_signed` does, with FakeTarve "Tarve pin required" when no hub key is
  //   pinned, or with the orbit check's code (mail_work::verify_orbit). Gives the answer as the hub sent it.
  norvi::Result<norvi::Json> mail_orbit();
  // mail_work: one unit of mail work. In order: the request check (mail_work::validate_request; nothing is sent
  //   on failure), a fresh `mail_orbit`, the orbit's "scope" must be a text (else Refused MAIL_UNAVAILABLE and
  //   no work request is sent), then one signed POST "/mail/work?challenge=<new challenge>" with the request as
  //   its compact body, checked with mail_work::verify_work against the orbit's scope and, for op "plan", with
  //   mail_work::verify_plan_source against the orbit. Gives the verified work answer. Two signed requests (each
  //   after a hello) when everything passes.
  norvi::Result<norvi::Json> mail_work(const norvi::Json& request);
  // status_guarded: `status` with the authority test run first, after the hello and immediately before the GET
  //   is sent. A false test ends the call at once with Refused TARVE_STATUS_AUTHORITY_CHANGED (the test comes
  //   before the revoked and unpaired refusals); nothing after that point is signed or sent. Otherwise the same
  //   requests, headers, signature and answer judgement as `status`. For the transport round.
  norvi::Result<norvi::Json> status_guarded(const AuthorityTest& authority);
  // mail_work_guarded: `mail_work` with the authority test run before anything else, after the orbit, after the
  //   work request's hello and immediately before the POST is sent. A false test ends the call at once with
  //   Refused MAIL_AUTHORITY_CHANGED; nothing after that point is signed or sent and nothing already received is
  //   acted upon. A test that turns false only after the POST went out changes nothing. Otherwise exactly the
  //   requests, headers, signatures and checks of `mail_work`. For the family commands.
  norvi::Result<norvi::Json> mail_work_guarded(const norvi::Json& request, const AuthorityTest& authority);

  // ---- Local drafts (drafts.cpp) ----
  norvi::Status save_draft(std::string_view text);
  // Whether a draft with that client_msg_id was removed.
  norvi::Result<bool> discard_draft(std::string_view client_msg_id);
  // The drafts in file order; an absent file is the empty list, an unreadable one an error.
  norvi::Result<std::vector<norvi::Json>> drafts();
  norvi::Result<std::vector<norvi::Json>> read_drafts();

 private:
  Desktop() = default;
  norvi::Status migrate_legacy_drafts();
  // Both records of the directory are published under their own locks with one temporary-file pattern, so what
  // a killed publication left is this store's to remove only while both locks are held. The caller holds one;
  // `other_lock` is tried once without waiting (busy: a writer is at work, and the leftovers wait for the next
  // write).
  void remove_publish_leftovers(const char* other_lock);
  // The one signed sender behind `send_signed` and the guarded calls. With `guard`, its test runs after the hello
  // and immediately before the request is sent, and a false test gives Refused `guard->code`.
  struct Guard {
    const AuthorityTest& test;
    const char* code;
  };
  norvi::Result<norvi::Json> send_signed_checked(std::string_view method, std::string_view path,
                                                 const std::optional<norvi::Json>& body, const Guard* guard);
  norvi::Result<norvi::Json> mail_work_checked(const norvi::Json& request, const Guard* guard);
  std::string_view seed() const { return key_.secret_key.view().substr(0, 32); }
  // check_custody's work, giving the record it read fresh and proved: the caller may go on with that record under
  // the same hub lock instead of reading it once more.
  norvi::Result<LoadedStore> read_custody();

  std::string path_;
  Store store_;
  norvi::http::Agent agent_;
  unix_private::PrivateDirectory dir_;
  norvi::crypto::Ed25519KeyPair key_;
  // The bytes of "device.json" last read and proved, with what they gave: the record is read fresh at every
  // check, and parsed and decoded again only when its bytes differ from these.
  norvi::crypto::SecretBytes proven_bytes_;
  std::optional<LoadedStore> proven_;
};

}  // namespace tarve_client
