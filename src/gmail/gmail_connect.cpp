/*
 * Carries a Gmail connect from the owner's request to a saved account with its refresh credential,
 * and also cancels flows and removes accounts. start_connect prepares the registration, socket and
 * consent URL under the setup lock, records a WAITING flow and hands a shared RedirectListener to
 * a thread. That thread waits for the browser's return, moves the flow to CONNECTING and completes
 * it, storing the credential before the account list. Requests and thread meet in pending_flow,
 * guarded by the setup lock, and in an atomic cancel flag read without it. Slow steps are
 * surrounded by fresh flow checks, since owner, files or deadline may change meanwhile.
 */
#include "gmail/gmail_connect.hpp"

#include <set>
#include <thread>

#include "gmail/gmail_accounts.hpp"
#include "gmail/gmail_authorization.hpp"
#include "gmail/gmail_held_credentials.hpp"
#include "gmail/gmail_redirect.hpp"
#include "gmail/gmail_refresh_record.hpp"
#include "gmail/gmail_state.hpp"
#include "gmail/gmail_tokens.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/text.hpp"

namespace gmail_oauth {

using gmail_delivery::TransmitRequestContext;
using norvi::Json;
using norvi::Result;
using norvi::Status;
using norvi::crypto::SecretBytes;
using Clock = std::chrono::steady_clock;

namespace {

// The pause between two looks at a socket with nobody waiting; it bounds how long a cancel goes
// unnoticed there.
constexpr std::chrono::milliseconds kAcceptPoll{20};
// The longest wait of one read, short so that the loop returns to the clock and the cancel flag.
constexpr std::chrono::milliseconds kReadTimeout{100};
constexpr std::chrono::milliseconds kWriteTimeout{250};
// The time for a whole request. Connections are served one after another, so a slow peer would
// otherwise hold up the real return.
constexpr std::chrono::seconds kRequestTime{1};
constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kMaxRequestBytes = 8192;
// Connections from other than loopback peers count too. If the request on the 64th or a later
// connection is refused, the flow fails.
constexpr unsigned kMaxConnections = 64;
constexpr std::size_t kMaxConnectNameBytes = 100;
// Followed by the flow id, this names the keyring item of the probe; remove_orphan_credentials
// builds the same name to spare the item of an active flow.
const std::string kProbeNamePrefix = "gmail-oauth-probe-";
// Has to agree with the categories validate_account accepts: a word added only here would pass
// start_connect and then be refused when the accounts are next loaded.
constexpr const char* kConnectCategories[] = {"WORK", "PERSONAL", "PRIVATE", "OTHER"};
// The refusals passed on by name; check_owner_window turns any other into
// TRANSMIT_OWNER_WINDOW_CHANGED.
constexpr const char* kOwnerCodes[] = {"TRANSMIT_WINDOW_HIDDEN",        "TRANSMIT_SETUP_REQUIRED",
                                       "TRANSMIT_OWNER_WINDOW_CHANGED", "TRANSMIT_MAIN_WINDOW_REQUIRED",
                                       "TRANSMIT_NATIVE_PROFILE_CHANGED", "TRANSMIT_NATIVE_PROFILE_UNAVAILABLE"};

// An empty text passes, so the callers test for emptiness themselves.
bool control_free(std::string_view text) {
  if (!norvi::text::valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = norvi::text::decode_at(text, i);
    if (cp.value <= 0x1F || (cp.value >= 0x7F && cp.value <= 0x9F)) return false;
    i += cp.length;
  }
  return true;
}

// What the listener thread owns for the life of one connect.
struct RedirectListener {
  // Shared ownership keeps the setup alive for a thread that nobody joins.
  std::shared_ptr<GmailSetup> setup;
  norvi::net::LoopbackListener socket;
  // Part of the redirect address, which has to be the same in the consent URL and in the code
  // exchange.
  std::uint16_t port = 0;
  // Ties this thread to its own flow: changes to pending_flow are made only while the ids match.
  std::string flow_id;
  // The random value sent in the consent URL, against which the browser's return is checked.
  SecretBytes state;
  // The PKCE secret. Only its hash goes into the consent URL; the verifier itself is first sent
  // with the code exchange.
  SecretBytes verifier;
  std::string address;
  std::string name;
  std::string category;
  // Taken from the same read that gave the registration, so the flow checks compare the file with
  // exactly what was parsed.
  SetupFileReading reading;
  ClientRegistration registration;
  // The same flag as in the recorded SetupFlow, so a cancel reaches this thread without waiting
  // for a lock.
  std::shared_ptr<std::atomic<bool>> cancel;
  // Compared with the setup's monotonic_now, not with Clock::now directly.
  Clock::time_point deadline;
  TransmitRequestContext context;

  // The acquire load pairs with the release store in request_cancel.
  bool cancelled() const { return cancel->load(std::memory_order_acquire); }
  void request_cancel() const { cancel->store(true, std::memory_order_release); }
  // The deadline on the setup's monotonic clock.
  bool expired() const { return setup->monotonic_now() >= deadline; }
  Status flow_check() const {
    return check_flow_current(*setup, context, reading, registration, deadline, *cancel);
  }
  void finish(SetupFlowStatus status, const std::string& message) const {
    finish_flow(*setup, flow_id, status, message);
  }
};

// Reads one request: the bytes up to the blank line after the headers, within 1 s, or a failure.
Result<SecretBytes> read_request(const RedirectListener& l, norvi::net::Connection& connection) {
  // One code for every cause: the listener answers each of them with the same refusal page.
  const Status failed = Status::Error("REDIRECT_READ");
  if (!l.flow_check().ok() || !connection.set_read_timeout(kReadTimeout).ok()) return failed;
  // A read starts with at most 8192 bytes held and adds at most 1024, so the buffer of 9216 always
  // has room for a full chunk before the limit is tested.
  SecretBytes buffer(kMaxRequestBytes + kReadChunk);
  std::size_t size = 0;
  const auto first = Clock::now();
  while (true) {
    const auto now = Clock::now();
    if (now - first >= kRequestTime || l.expired() || l.cancelled()) return failed;
    if (!l.flow_check().ok()) return failed;
    auto n = connection.read_some(buffer.data() + size, kReadChunk);
    if (!n) return failed;  // end of stream or a read error
    // Checked again because the read may have waited, and the owner or the files may have changed
    // in that time.
    if (!l.flow_check().ok()) return failed;
    if (!*n) continue;      // nothing yet: try again
    size += **n;
    if (size > kMaxRequestBytes) return failed;
    const std::string_view held(reinterpret_cast<const char*>(buffer.data()), size);
    // Searches all bytes held so far, since the blank line may be split between two reads. The
    // copy returned ends at the bytes received, without the unused rest of the buffer.
    if (held.find("\r\n\r\n") != std::string_view::npos) return SecretBytes(buffer.data(), size);
  }
}

// Write errors are ignored: the page only informs the person at the browser, and the flow's
// outcome does not depend on it.
void reply(norvi::net::Connection& connection, int status, std::string_view body) {
  (void)connection.set_write_timeout(kWriteTimeout);
  (void)connection.write_all(redirect_reply(status, body));
}

// Undoes the credential store of a failed completion; the revert's code when it fails, else `why`.
Status reverted(GmailTransport& transport, const std::string& name, const SecretBytes& record,
                const std::optional<SecretBytes>& previous, Status why) {
  // Stays empty when no earlier item was read, which the revert has to tell apart from an earlier
  // item with content.
  std::optional<std::string_view> before;
  if (previous) before = previous->view();
  if (Status undo = revert_refresh_credential(transport, name, record.view(), before); !undo.ok()) return undo;
  return why;
}

// Does the network work first, without the lock, then re-examines everything under it. The
// credential is stored before the account list is written: a process killed in between leaves an
// item that no account names, which remove_orphan_credentials deletes later, rather than a new
// account without its credential.
Status complete_connect(RedirectListener& l, const SecretBytes& code) {
  // Numbered below: the steps of completing a connect, continued from those of starting it.
  GmailSetup& setup = *l.setup;
  GmailTransport& transport = *setup.transport();
  // 1-7. Tokens and the signed-in address, without the lock.
  if (l.cancelled()) return failure(kFlowCancelledText);
  if (Status s = l.flow_check(); !s.ok()) return s;
  // The verifier has to be the one whose challenge was in the consent URL, and the redirect
  // address the one sent there, or the token endpoint refuses the code.
  auto tokens = transport.exchange_code(l.registration, code.view(), l.verifier.view(), redirect_uri_for(l.port));
  if (!tokens) return tokens.status();
  if (Status s = l.flow_check(); !s.ok()) return s;
  auto profile = transport.fetch_profile_address(tokens->access_token.view());
  // Needed for the profile request alone, so it is cleared before that request's result is looked
  // at, on success and failure alike.
  tokens->access_token.clear();
  if (!profile) return profile.status();
  if (Status s = l.flow_check(); !s.ok()) return s;
  auto signed_in = normalize_email_address(*profile);
  if (!signed_in) return signed_in.status();
  if (*signed_in != l.address) return failure(kDifferentAccountText);

  // 8-25. Under the setup lock to the end.
  auto guard = lock_setup(setup);
  // Held until the return. finish_flow takes the same lock, so failures are returned from here and
  // recorded by handle_outcome once the lock is free.
  if (!guard) return guard.status();
  GmailSetupState& state = **guard;
  const auto& pending = state.pending_flow;
  // The network steps ran unlocked, so the flow may meanwhile have been cancelled, ended or
  // replaced by another.
  if (l.cancelled() || l.expired() || !pending || pending->flow_id != l.flow_id ||
      pending->status != SetupFlowStatus::CONNECTING) {
    return failure(kCompletionLapsedText);
  }
  auto registration = load_registration(setup.folder());
  if (!registration) return registration.status();
  // The tokens belong to the client registration the flow started with and must not be saved under
  // a different one.
  if (client_fingerprint(*registration) != client_fingerprint(l.registration)) {
    return failure(kRegistrationChangedConnectText);
  }
  auto loaded = load_accounts(setup.folder(), l.registration);
  if (!loaded) return loaded.status();
  Account account;
  account.id = account_id_for(l.registration, l.address);
  account.address = l.address;
  account.name = l.name;
  account.category = l.category;
  account.connected_at = unix_now_secs();
  // An access token alone expires; without a refresh token there is nothing lasting to store.
  if (!tokens->refresh_token) return failure(kNoPersistentText);
  auto record = encode_refresh_record(l.registration.client_id, account, tokens->refresh_token->view());
  // Dropped before the record's status is looked at, so the failure path does not keep the token
  // either.
  tokens->refresh_token.reset();
  if (!record) return record.status();
  std::vector<Account>& accounts = loaded->document.accounts;
  // The id comes from the client id and the address, so connecting a known address again replaces
  // its entry. With 20 accounts saved such a reconnect goes through, while a new address is
  // refused.
  const bool saved_before = accounts_contain_id(accounts, account.id);
  if (!saved_before && accounts.size() >= MAX_GMAIL_ACCOUNTS) return failure(kTooManyText);
  if (Status s = l.flow_check(); !s.ok()) return s;
  const std::string name = credential_name_for(account);
  // Kept so that a later failure can put the earlier credential back. A failed read stops the
  // connect only for an account already saved, whose credential would otherwise be overwritten
  // without a copy; for a new account this stays empty.
  std::optional<SecretBytes> previous;
  if (auto current = transport.read_credential(name)) {
    previous = std::move(*current);
  } else if (saved_before) {
    // An item bound to the folder from before a restore stays as it is; the summary names it for the owner.
    if (is_held_credential(current.status())) state.held_credentials.insert(account.id);
    return current.status();
  }
  if (Status s = l.flow_check(); !s.ok()) return s;
  // A store that reports failure is reverted too, so the result does not hinge on how far the
  // store got.
  if (Status stored = transport.store_credential(name, record->view()); !stored.ok()) {
    return reverted(transport, name, *record, previous, stored);
  }
  if (Status s = l.flow_check(); !s.ok()) return reverted(transport, name, *record, previous, s);
  // A known account is replaced in its place, which keeps the order of the list while name,
  // category and connection time are renewed.
  if (Account* same = find_account_by_id(accounts, account.id)) {
    *same = account;
  } else {
    accounts.push_back(account);
  }
  // The digest ties the write to the list loaded above, and the flow check runs again inside the
  // save, up to the moment before the rename.
  const Status saved = save_accounts(setup.folder(), loaded->document, loaded->digest, [&] { return l.flow_check(); });
  // An unconfirmed write is not reverted: the new list is in place, and taking the credential away
  // would leave its account unusable.
  if (!saved.ok() && !accounts_written_unconfirmed(saved)) {
    return reverted(transport, name, *record, previous, saved);
  }
  // "accounts.json" now holds the account with its credential: it is connected, whatever the last check says.
  const Status after = saved.ok() ? l.flow_check() : saved;
  state.advance_generation();
  state.proven_accounts.insert(account.id);
  state.held_credentials.erase(account.id);
  // The account stays saved on this path; the caller closes the flow with the text returned here.
  if (!after.ok()) return after;
  // Still this thread's flow: it was matched by id above and the lock has been held since.
  state.pending_flow->status = SetupFlowStatus::CONNECTED;
  state.pending_flow->message = kFlowConnectedText;
  return Status::Ok();
}

// Handles a valid account return; always the listener's last step.
void handle_outcome(RedirectListener& l, norvi::net::Connection& connection, RedirectOutcome& outcome) {
  // A denial stores nothing, so it ends the flow without a flow check.
  if (outcome.denied) {
    reply(connection, 200, kRedirectCanceledText);
    l.finish(SetupFlowStatus::DENIED, kFlowDeniedText);
    return;
  }
  // A flow past its deadline ends EXPIRED whichever check sees the deadline first: the flow check's own look at
  // the clock fails it as well.
  if (!l.flow_check().ok()) {
    l.finish(l.expired() ? SetupFlowStatus::EXPIRED : SetupFlowStatus::FAILED,
             l.expired() ? kFlowExpiredLateText : kFlowAuthorityText);
    return;
  }
  // No status is set here: cancel_flow and disconnect_account write CANCELLED themselves.
  if (l.cancelled()) return;
  if (l.expired()) {
    l.finish(SetupFlowStatus::EXPIRED, kFlowExpiredLateText);
    return;
  }
  {
    // The lock is released at the end of this block, before the reply, so a slow browser cannot
    // hold up other setup requests.
    auto guard = lock_setup(*l.setup);
    // A poisoned lock does not stop the listener: the completion then fails with the busy text.
    if (guard) {
      auto& pending = (**guard).pending_flow;
      // A flow that is gone, replaced or no longer WAITING already has its outcome from elsewhere,
      // so the return is dropped.
      if (!pending || pending->flow_id != l.flow_id || pending->status != SetupFlowStatus::WAITING) return;
      pending->status = SetupFlowStatus::CONNECTING;
      pending->message = kFlowConnectingText;
    }
  }
  // Answered before the exchange, so the browser need not wait for it; the page can therefore say
  // only that the return was received. Closing the socket then ends the listening, since a flow
  // uses one return.
  reply(connection, 200, kRedirectReceivedText);
  connection.close();
  l.socket.close();
  const Status completed = complete_connect(l, outcome.code);
  // Cleared whether or not the completion succeeded.
  outcome.code.clear();
  if (completed.ok()) return;
  // A completion that fails after the deadline counts as expired, whatever text it returned.
  if (l.expired()) {
    l.finish(SetupFlowStatus::EXPIRED, kFlowExpiredText);
  } else {
    l.finish(SetupFlowStatus::FAILED, completed.text());
  }
}

// Each turn looks at the deadline and the flow check before it accepts a connection. The loop ends
// with a valid return, the deadline, a failed check, a closed socket, too many refused requests or
// a cancel.
void run_redirect_listener(RedirectListener& l) {
  unsigned accepted = 0;
  if (l.cancelled()) return;
  while (true) {
    if (l.expired()) {
      l.finish(SetupFlowStatus::EXPIRED, kFlowExpiredText);
      return;
    }
    if (!l.flow_check().ok()) {
      // The deadline may have passed since the look above: the flow check sees it too.
      if (l.expired()) {
        l.finish(SetupFlowStatus::EXPIRED, kFlowExpiredText);
        return;
      }
      l.finish(SetupFlowStatus::FAILED, kFlowAuthorityText);
      // Raises the shared flag as well, so anything else that looks at this flow's flag sees it as
      // stopped.
      l.request_cancel();
      return;
    }
    auto next = l.socket.accept();
    if (!next) {
      l.finish(SetupFlowStatus::FAILED, kFlowReturnClosedText);
      return;
    }
    // An empty result means that nobody is connecting yet, unlike the error above, which ends the
    // flow.
    if (!*next) {
      std::this_thread::sleep_for(kAcceptPoll);
      if (l.cancelled()) return;
      continue;
    }
    norvi::net::Connection connection = std::move(**next);
    ++accepted;
    // A peer that is not on the loopback interface gets no answer, only the close below.
    if (connection.loopback_peer()) {
      auto request = read_request(l, connection);
      Result<RedirectOutcome> outcome = request ? check_redirect_request(request->view(), l.port, l.state.view())
                                                : Result<RedirectOutcome>(request.status());
      if (outcome) {
        handle_outcome(l, connection, *outcome);
        return;
      }
      // A refused request does not end the wait, because the genuine return may still come.
      reply(connection, 400, kRedirectRefusedText);
      if (accepted >= kMaxConnections) {
        l.finish(SetupFlowStatus::FAILED, kFlowRejectedText);
        return;
      }
    }
    connection.close();
    if (l.cancelled()) return;
  }
}

// The last resort for a listener that stopped without recording an outcome. finish_flow leaves an
// ended flow alone, so an outcome already set is not overwritten here.
void setup_thread_main(RedirectListener& l) {
  run_redirect_listener(l);
  // A flow still active here has no outcome; past its deadline it has expired all the same.
  if (l.expired()) {
    l.finish(SetupFlowStatus::EXPIRED, kFlowExpiredText);
  } else {
    l.finish(SetupFlowStatus::FAILED, kFlowClosedText);
  }
}

bool known_connect_category(std::string_view category) {
  for (const char* c : kConnectCategories) {
    if (category == c) return true;
  }
  return false;
}

}  // namespace

// Returns codes rather than sentences; cancel_flow compares them by text. The window name must be
// 1 to 128 bytes without control characters before the authority is asked at all.
Status check_owner_window(const TransmitRequestContext& context) {
  const Status changed = failure("TRANSMIT_OWNER_WINDOW_CHANGED");
  if (context.window.empty() || context.window.size() > 128 || !control_free(context.window)) return changed;
  const Status owner = gmail_delivery::check_owner_authority(context);
  if (owner.ok()) return owner;
  for (const char* code : kOwnerCodes) {
    // Built from the constant in the list, so only texts known here reach the caller.
    if (owner.text() == code) return failure(code);
  }
  return changed;
}

// Looks at everything afresh, rereading the registration and the accounts from disk on each call.
// It takes no setup lock itself, so it is called both under the lock and from the unlocked
// listener steps. The owner is checked first and last, because the file reads in between take
// time.
Status check_flow_current(const GmailSetup& setup, const TransmitRequestContext& context,
                          const SetupFileReading& reading, const ClientRegistration& registration,
                          Clock::time_point deadline, const std::atomic<bool>& cancel) {
  if (Status s = check_owner_window(context); !s.ok()) return s;
  if (cancel.load(std::memory_order_acquire) || setup.monotonic_now() >= deadline) {
    return failure(kCanceledOrExpiredText);
  }
  // Asks whether the file is the one read at the start; the fingerprint comparison below asks
  // whether the registration loaded now is still the same client.
  if (Status s = verify_setup_file_unchanged(reading); !s.ok()) return s;
  auto current = load_registration(setup.folder());
  if (!current) return current.status();
  if (client_fingerprint(*current) != client_fingerprint(registration)) return failure(kRegistrationChangedText);
  // Only whether the saved accounts still load matters here; their content is not used.
  if (auto accounts = load_accounts(setup.folder(), registration); !accounts) return accounts.status();
  return check_owner_window(context);
}

// From the test for an active flow to the recording of the new one, the setup lock is held without
// a break, so two requests cannot both start a flow. A return before the flow is recorded leaves
// pending_flow as it was.
Result<Json> start_connect(const std::shared_ptr<GmailSetup>& setup, std::string_view address_text,
                           std::string_view name_text, std::string_view category,
                           const TransmitRequestContext& context) {
  // Numbered below: the steps of a connect, from the owner to the listener thread.
  // 1-3. Owner, address, name and category.
  if (Status s = check_owner_window(context); !s.ok()) return s;
  auto address = normalize_email_address(address_text);
  if (!address) return address.status();
  const std::string_view name = norvi::text::trim_white_space(name_text);
  if (name.empty() || name.size() > kMaxConnectNameBytes || !control_free(name) || !known_connect_category(category)) {
    return failure(kChooseNameText);
  }

  // Shared because the thread's closure has to keep it alive after this function returns.
  auto listener = std::make_shared<RedirectListener>();
  RedirectListener& l = *listener;
  l.setup = setup;
  l.address = *address;
  l.name = std::string(name);
  l.category = std::string(category);
  l.context = context;
  {
    // 4-19 under the setup lock.
    auto guard = lock_setup(*setup);
    if (!guard) return guard.status();
    GmailSetupState& state = **guard;
    // One flow at a time. An ended flow stays visible until the new one replaces it below.
    if (state.pending_flow && is_active(state.pending_flow->status)) return failure(kFinishCurrentText);
    auto file = read_setup_file(setup->folder() + "/" + kRegistrationFileName, kRegistrationLimit);
    if (!file) return file.status();
    l.reading = file->reading;
    {
      auto value = norvi::parse_strict(file->bytes.view());
      if (!value) return failure(kRegistrationReviewText);
      auto registration = parse_registration(*value);
      // Scrubbed before the parse result is looked at, so a refused registration is covered as
      // well.
      scrub_json(*value);
      if (!registration) return registration.status();
      l.registration = std::move(*registration);
    }
    auto accounts = load_accounts(setup->folder(), l.registration);
    if (!accounts) return accounts.status();
    // No flow is active here: every credential item that no saved account names was left by a killed connect.
    remove_orphan_credentials(*setup, state, l.registration, accounts->document.accounts);
    // At the limit an address already saved may still connect, because it replaces its own entry.
    if (accounts->document.accounts.size() >= MAX_GMAIL_ACCOUNTS &&
        !accounts_contain_address(accounts->document.accounts, l.address)) {
      return failure(kAccountLimitText);
    }
    auto flow_id = random_token();
    if (!flow_id) return flow_id.status();
    l.flow_id = *flow_id;
    l.cancel = std::make_shared<std::atomic<bool>>(false);
    // Set before the keyring probe and the browser launch, so the time they take counts against
    // the flow.
    l.deadline = setup->monotonic_now() + setup->setup_timeout();
    if (Status s = l.flow_check(); !s.ok()) return s;
    // Tries the keyring before the browser opens, so an owner whose credentials could not be kept
    // is not sent through the consent page first.
    if (Status s = setup->transport()->probe_keyring_guarded(kProbeNamePrefix + l.flow_id,
                                                             [&] { return l.flow_check(); });
        !s.ok()) {
      return s;
    }
    if (Status s = l.flow_check(); !s.ok()) return s;
    // Opened ahead of the URL because the redirect address contains the port, and ahead of the
    // browser because the return comes to this socket.
    auto socket = norvi::net::LoopbackListener::open();
    if (!socket) return failure(kReturnPathText);
    l.socket = std::move(*socket);
    auto port = l.socket.port();
    if (!port) return failure(kPrepareSetupText);
    l.port = *port;
    auto oauth_state = random_token();
    if (!oauth_state) return oauth_state.status();
    auto verifier = random_token();
    if (!verifier) return verifier.status();
    // The secrets move into SecretBytes and the plain strings are then zeroed, so no readable copy
    // stays behind in them.
    l.state = SecretBytes(*oauth_state);
    l.verifier = SecretBytes(*verifier);
    norvi::crypto::zero(*oauth_state);
    norvi::crypto::zero(*verifier);
    auto url = build_authorization_url(l.registration.client_id, l.port, l.state.view(), l.verifier.view(), l.address);
    if (!url) return url.status();
    if (Status s = l.flow_check(); !s.ok()) return s;
    if (Status s = setup->transport()->open_authorization_url(*url); !s.ok()) return s;
    // A check that fails after the launch still prevents the flow: the browser may show the page,
    // but no listener will take its return.
    if (Status s = l.flow_check(); !s.ok()) return s;
    SetupFlow flow;
    flow.flow_id = l.flow_id;
    flow.address = l.address;
    flow.message = kFlowWaitingText;
    flow.deadline = l.deadline;
    flow.status = SetupFlowStatus::WAITING;
    // Shared with the listener, which is how a cancel of the recorded flow reaches the thread.
    flow.cancel = l.cancel;
    state.pending_flow = std::move(flow);
  }
  // 20. The listener thread, never joined. One that cannot start ends the flow at once and closes the socket.
  const std::string flow_id = l.flow_id;
  // Started outside the locked block, because the thread itself needs the setup lock to change the
  // flow.
  const Status started = setup->start_listener([listener] { setup_thread_main(*listener); });
  if (!started.ok()) {
    // Reached only when no thread runs, so nothing else is using the socket.
    listener->socket.close();
    finish_flow(*setup, flow_id, SetupFlowStatus::FAILED, kFlowClosedText);
  }
  listener.reset();
  return setup_state(*setup);
}

void finish_flow(GmailSetup& setup, const std::string& flow_id, SetupFlowStatus status, const std::string& message) {
  auto guard = setup.setup_lock().lock();  // poisoning is ignored here
  auto& pending = (*guard).pending_flow;
  // The id keeps a late thread from touching a newer flow, and the activity test lets the first
  // outcome stand.
  if (!pending || pending->flow_id != flow_id || !is_active(pending->status)) return;
  pending->status = status;
  pending->message = message;
}

// The owner check comes after the cancel and cannot prevent it: even a withdrawn owner can stop a
// flow, and the reply only reports the owner's state.
Result<Json> cancel_flow(GmailSetup& setup, std::string_view flow_id, const TransmitRequestContext& context) {
  {
    auto guard = lock_setup(setup);
    if (!guard) return guard.status();
    auto& pending = (**guard).pending_flow;
    // FAILED and EXPIRED are accepted since the flow may have ended just before the request
    // arrived. A CONNECTED, DENIED or already CANCELLED flow is refused.
    const bool cancellable =
        pending && pending->flow_id == flow_id &&
        (pending->status == SetupFlowStatus::WAITING || pending->status == SetupFlowStatus::CONNECTING ||
         pending->status == SetupFlowStatus::FAILED || pending->status == SetupFlowStatus::EXPIRED);
    if (!cancellable) return failure(kNotWaitingText);
    // The flag and the status change under one lock. The listener may see the flag at once, but
    // its finish_flow has to wait for the lock and then finds the flow already ended.
    pending->request_cancel();
    pending->status = SetupFlowStatus::CANCELLED;
    pending->message = kFlowCancelledText;
  }
  const Status owner = check_owner_window(context);
  // A hidden window is told apart from the other refusals, which all read WITHDRAWN.
  const char* owner_state = owner.ok() ? "CURRENT" : owner.text() == "TRANSMIT_WINDOW_HIDDEN" ? "HIDDEN" : "WITHDRAWN";
  return Json{{"ok", true}, {"owner_state", owner_state}, {"schema", kCancelSchema}};
}

// Deletes each listed credential that neither a saved account nor an active flow owns. It relies
// on the caller holding the setup lock and on `saved` being the complete list just loaded: an
// account missing from it would lose its credential.
void remove_orphan_credentials(GmailSetup& setup, const GmailSetupState& state, const ClientRegistration& registration,
                               const std::vector<Account>& saved) {
  GmailTransport& transport = *setup.transport();
  auto names = transport.list_credentials();
  if (!names) return;
  std::set<std::string> owned;
  for (const Account& account : saved) owned.insert(credential_name_for(account));
  if (const auto& flow = state.pending_flow; flow && is_active(flow->status)) {
    owned.insert(kProbeNamePrefix + flow->flow_id);
    // Only the id is filled in, so the name has to depend on nothing else to match the item that
    // complete_connect stores for this address.
    Account pending;
    pending.id = account_id_for(registration, flow->address);
    owned.insert(credential_name_for(pending));
  }
  for (const std::string& name : *names) {
    // A failed delete is ignored; the item is listed again at the next connect and tried again.
    if (!owned.count(name)) (void)transport.delete_credential(name);
  }
}

// Runs its work at most once for a setup state. The flag is set before anything can fail, so a
// failure is not retried here; start_connect removes orphans on its own.
void settle_credentials_once(GmailSetup& setup) {
  auto guard = lock_setup(setup);
  if (!guard) return;
  GmailSetupState& state = **guard;
  if (state.credentials_checked) return;
  state.credentials_checked = true;
  auto registration = load_registration(setup.folder());
  if (!registration) return;
  auto loaded = load_accounts(setup.folder(), *registration);
  // Without a loaded list every credential would look like an orphan, so nothing is deleted.
  if (!loaded) return;
  remove_orphan_credentials(setup, state, *registration, loaded->document.accounts);
  hold_refused_credentials(setup, state, loaded->document.accounts);
}

// Removes the credential first and the list entry second. If the process stops in between, the
// account is still listed and can be disconnected again, whereas the other order could leave a
// credential that no account names.
Result<Json> disconnect_account(GmailSetup& setup, std::string_view account_id, const TransmitRequestContext& context) {
  if (Status s = check_owner_window(context); !s.ok()) return s;
  {
    auto guard = lock_setup(setup);
    if (!guard) return guard.status();
    GmailSetupState& state = **guard;
    auto registration = load_registration(setup.folder());
    if (!registration) return registration.status();
    auto loaded = load_accounts(setup.folder(), *registration);
    if (!loaded) return loaded.status();
    std::vector<Account>& accounts = loaded->document.accounts;
    const Account* found = find_account_by_id(accounts, account_id);
    if (!found) return failure(kNotSavedText);
    // A copy, because `found` points into the vector and the erase below shifts or ends what it
    // points to, while the id and address are needed afterwards.
    const Account removed = *found;
    if (Status s = check_owner_window(context); !s.ok()) return s;
    if (Status s = setup.transport()->delete_credential(credential_name_for(removed)); !s.ok()) return s;
    if (Status s = check_owner_window(context); !s.ok()) return s;
    // Turns the pointer into an index: for the third account the difference is 2.
    accounts.erase(accounts.begin() + (found - accounts.data()));
    const Status saved =
        save_accounts(setup.folder(), loaded->document, loaded->digest, [&] { return check_owner_window(context); });
    // A failed write keeps the account saved (without its credential): a retry completes. A write that replaced
    // the file but could not be confirmed has removed it: the generation moves as for a confirmed one.
    if (!saved.ok() && !accounts_written_unconfirmed(saved)) return saved;
    // The sets are adjusted once the file no longer holds the account, whether or not the write
    // was confirmed.
    state.advance_generation();
    state.proven_accounts.erase(removed.id);
    state.held_credentials.erase(removed.id);
    // The flow of that address ends CANCELLED. Besides an active one this takes one that ended FAILED or EXPIRED
    // (the statuses a cancel takes): the new Transmit session of this very request may have ended it a moment
    // before this step.
    const auto& flow = state.pending_flow;
    if (flow && flow->address == removed.address &&
        (is_active(flow->status) || flow->status == SetupFlowStatus::FAILED ||
         flow->status == SetupFlowStatus::EXPIRED)) {
      // Stops a listener still working for this address, which could otherwise finish its connect
      // and add the account again.
      state.pending_flow->request_cancel();
      state.pending_flow->status = SetupFlowStatus::CANCELLED;
      state.pending_flow->message = kFlowCancelledText;
    }
    // An unconfirmed write is reported only now, after the generation, the sets and the flow match
    // the new file.
    if (!saved.ok()) return saved;
  }
  return setup_state(setup);
}

}  // namespace gmail_oauth
