// Opening the journal, the steps every operation shares, and prepare, confirm and abandon. The send is in
// journal_send.cpp, the archive of settled records in journal_archive.cpp.
#include "mail/journal/journal_engine.hpp"

#include <array>
#include <functional>

#include "mail/toolkit/same_bytes.hpp"
#include "platform/file_paths.hpp"
#include "platform/text.hpp"

namespace gmail_outgoing {

// Called by open_journal before the journal is locked or its owner checked, so an object built
// here is not yet fit for use. The session id and the key belong to this one opening, and both
// feed the confirmation token.
OutgoingJournal::OutgoingJournal(journal::PrivateRoot root, std::string owner_binding, std::string session_id,
                                 norvi::crypto::SecretBytes confirmation_key)
    : root_(std::move(root)),
      owner_binding_(std::move(owner_binding)),
      session_id_(std::move(session_id)),
      confirmation_key_(std::move(confirmation_key)) {}

// The key stays inside the object. compute_confirmation passes in the whole message and gets back
// only the 32-byte MAC.
norvi::crypto::Sha256 OutgoingJournal::confirmation_mac(std::string_view message) const {
  return norvi::crypto::hmac_sha256(confirmation_key_.view(), message);
}

// Returns a copy, because remember may overwrite the entry as soon as the mutex is released.
std::optional<core::OperationSummary> OutgoingJournal::remembered(const std::string& operation_id) const {
  std::lock_guard<std::mutex> held(outcomes_mutex_);
  auto it = outcomes_.find(operation_id);
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

// A later summary for the same operation id replaces the earlier one, and operation_summary
// prefers it to the record's own fields.
void OutgoingJournal::remember(const core::OperationSummary& summary) const {
  std::lock_guard<std::mutex> held(outcomes_mutex_);
  outcomes_[summary.operation_id] = summary;
}

// There is a single slot: emplace destroys whatever an earlier prepare left in it.
void OutgoingJournal::keep_written(Written written) const {
  std::lock_guard<std::mutex> held(written_mutex_);
  written_.emplace(std::move(written));
}

// The swap empties the slot under the mutex, so one kept record is handed out at most once, even
// to two threads asking together.
std::optional<OutgoingJournal::Written> OutgoingJournal::take_written() const {
  std::optional<Written> kept;
  std::lock_guard<std::mutex> held(written_mutex_);
  kept.swap(written_);
  return kept;
}

}  // namespace gmail_outgoing

namespace gmail_outgoing::core {

namespace {

using norvi::Json;

Status refuse_engine(const char* code) { return Status::Error(code); }

// The id becomes part of a file name through record_file_name, so callers test it before they
// build that name.
bool is_operation_id(std::string_view id) { return types::is_lower_hex(id, 32); }

// 32 lower-case hex digits from 16 fresh random bytes.
Result<std::string> random_hex32() {
  // Two digits come from each byte, so the 32 digits satisfy is_operation_id and the session
  // format that open_journal demands.
  std::array<std::uint8_t, 16> raw{};
  if (!norvi::crypto::random_bytes(raw.data(), raw.size()).ok()) return refuse_engine("RANDOM_UNAVAILABLE");
  return journal::hex_lower(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// Owner text: 1 to 512 characters, no control character.
bool is_owner_text(std::string_view text) {
  return !text.empty() && types::is_bounded_text(text, kMaxOwnerCharacters);
}

// Picks the authority test that goes with the commit. The lambdas keep the bare pointer, so the
// authority must outlive the write, and it must not be null for the three guarded members;
// record_bytes refuses that case beforehand.
journal::CommitGuard guard_of(WriteMember member, const RequestAuthority* authority) {
  if (member == WriteMember::kCreate || member == WriteMember::kToSending) {
    return journal::live_authority_guard([authority] { return gmail_delivery::check_live_source(*authority); },
                                         [authority] { return gmail_delivery::live_authority_reason(*authority); });
  }
  // Abandoning asks for the owner's authority instead of a live source, the same authority
  // abandon_operation tests on entry.
  if (member == WriteMember::kAbandon) {
    return journal::owner_authority_guard(
        [authority] { return gmail_delivery::check_owner_authority(*authority); },
        [authority] { return gmail_delivery::owner_authority_reason(*authority); });
  }
  // The unguarded members include kRecommit and kInterrupted, which open_journal writes when there
  // is no request whose authority could be asked.
  return journal::no_guard();
}

// The checks every read of one prepared operation makes once its record is read.
Status check_own_prepared(const Record& record, const types::AccountData& account) {
  // The account is validated and compared before the state is looked at, so a caller with another
  // account gets ACCOUNT_IDENTITY_CHANGED whatever the state of the record.
  if (!types::is_valid_account(account)) return refuse_engine(types::kInvalidNativeAccount);
  const types::AccountData& stored = record.frozen.account;
  // All three fields must match. The same id and address with a different connected_at is refused
  // too, so a draft prepared under one connection does not carry over to another.
  if (stored.id != account.id || stored.address != account.address || stored.connected_at != account.connected_at) {
    return refuse_engine("ACCOUNT_IDENTITY_CHANGED");
  }
  if (record.state != DeliveryState::PREPARED) return refuse_engine("OPERATION_NOT_PREPARED");
  return {};
}

// The read of a record this run has just written, when it is the one kept: the file is read with every check of
// the full read and compared with the bytes written as it is read, without holding its bytes (hashed on the way
// only for a caller that wants their digest); when they are those bytes, that proved record is the answer, as
// parsing and verifying them again would give it. Nothing when no record is kept under this name or the file holds
// other bytes, which the full read then reads again, parses and verifies. Any read drops what is kept.
Result<std::optional<StoredRecord>> read_kept(const OutgoingJournal& journal, const JournalLock& lock,
                                              std::string_view name, bool with_digest) {
  auto kept = journal.take_written();
  if (!kept || kept->name != name) return std::optional<StoredRecord>();
  journal::ReadBuffer buffer;
  journal::SameBytes content(kept->bytes, with_digest);
  // Passed by reference so that what the scan feeds in ends up in `content` itself, which is asked
  // for same() and the digest afterwards.
  auto present = journal::scan_journal_file(lock, name, buffer, std::ref(content));
  if (!present) return present.status();
  // An absent file is an error here and not a reason to fall back: the full read would find
  // nothing either.
  if (!*present) return refuse_engine("OPERATION_NOT_FOUND");
  if (!content.same()) return std::optional<StoredRecord>();
  // The digest is left empty when it was not asked for. Such a result must not serve as the
  // expectation of a later write, which is why read_record_only drops it.
  std::string digest = with_digest ? content.sha256_hex() : std::string();
  return std::optional<StoredRecord>(StoredRecord{std::move(kept->record), std::move(digest)});
}

// Reads, parses and verifies from the file alone. The digest belongs to the very bytes that were
// parsed, so passing it to write_record ties the next write to the version seen here.
Result<StoredRecord> read_full(const OutgoingJournal& journal, const JournalLock& lock, std::string_view name) {
  auto file = journal::read_journal_file(lock, name);
  if (!file) return file.status();
  if (!file->has_value()) return refuse_engine("OPERATION_NOT_FOUND");
  auto record = parse_record((*file)->bytes);
  // Whatever made parsing fail is reported under this one code, while a refusal by verify_record
  // below keeps its own.
  if (!record) return refuse_engine("JOURNAL_RECORD_INVALID");
  if (Status s = verify_record(*record, journal.owner_binding(), name); !s.ok()) return s;
  return StoredRecord{std::move(*record), std::move((*file)->digest)};
}

// read_record for a caller that writes nothing after it: the record alone, its bytes not hashed when they are the
// ones this run has just written.
Result<Record> read_record_only(const OutgoingJournal& journal, const JournalLock& lock, std::string_view name) {
  // Asking without a digest spares the hash over the whole record, attachments included. A caller
  // that goes on to write needs read_record instead.
  auto kept = read_kept(journal, lock, name, false);
  if (!kept) return kept.status();
  if (*kept) return std::move((*kept)->record);
  auto full = read_full(journal, lock, name);
  if (!full) return full.status();
  return std::move(full->record);
}

// The checks and the bytes of one record write, before its commit.
struct RecordBytes {
  // Derived from the operation id inside the record, so a caller cannot put a record under another
  // operation's name.
  std::string name;
  std::string bytes;
};
// Shared by write_record and create_record. The record goes through the same verify_record call
// that read_full makes after parsing, with the same owner binding and file name, before a byte is
// serialized.
Result<RecordBytes> record_bytes(const OutgoingJournal& journal, const Record& record, WriteMember member,
                                 const RequestAuthority* authority) {
  if (!is_operation_id(record.frozen.operation_id)) return refuse_engine("INVALID_OPERATION_ID");
  std::string name = record_file_name(record.frozen.operation_id);
  if (Status s = verify_record(record, journal.owner_binding(), name); !s.ok()) return s;
  auto bytes = serialize_record(record);
  if (!bytes) return bytes.status();
  // This list has to match the branches of guard_of that dereference the authority. A member
  // guarded there but missing here would let a null pointer through to the commit.
  const bool guarded = member == WriteMember::kCreate || member == WriteMember::kToSending ||
                       member == WriteMember::kAbandon;
  if (guarded && authority == nullptr) return refuse_engine(gmail_delivery::kLiveAuthorityWithdrawn);
  return RecordBytes{std::move(name), std::move(*bytes)};
}

// check_live_source, lock_operations, the operation id, read_record and check_own_prepared, in that order; the
// lock is held by the caller's `lock` for the rest of its operation.
Result<Record> read_own_prepared(const OutgoingJournal& journal, const std::string& operation_id,
                                 const types::AccountData& account, const RequestAuthority& authority,
                                 std::optional<JournalLock>& lock) {
  // Tested before the lock is taken, so a request whose authority is gone neither waits for the
  // journal nor reads from it.
  if (!gmail_delivery::check_live_source(authority).ok()) return refuse_engine(gmail_delivery::kLiveAuthorityWithdrawn);
  auto locked = lock_operations(journal);
  if (!locked) return locked.status();
  // The lock moves into the caller's variable and so outlives this function. The caller's closing
  // authority check therefore still runs while no other holder of the lock can change the record.
  lock.emplace(std::move(*locked));
  if (!is_operation_id(operation_id)) return refuse_engine("INVALID_OPERATION_ID");
  auto stored = read_record(journal, *lock, record_file_name(operation_id));
  if (!stored) return stored.status();
  if (Status s = check_own_prepared(stored->record, account); !s.ok()) return s;
  return std::move(stored->record);
}

}  // namespace

// Missing provider ids are written as null, so the keys are the same for every state. The account,
// draft kind, creation time, recipients and subject that a summary also carries are not put into
// this JSON.
Json summary_json(const OperationSummary& s) {
  return Json{{"operation_id", s.operation_id},
              {"state", delivery_state_json(s.state)},
              {"provider_message_id", s.provider_message_id ? Json(*s.provider_message_id) : Json(nullptr)},
              {"provider_thread_id", s.provider_thread_id ? Json(*s.provider_thread_id) : Json(nullptr)},
              {"reason", delivery_reason_json(s.reason)},
              {"durable", s.durable}};
}

// The owner text "alice" is hashed as "NORVI_OUTGOING_OWNER_V1|alice". The result is stored in the
// owner file and in every record, so changing the prefix would make existing journals fail with
// JOURNAL_OWNER_CHANGED.
std::string owner_binding_of(std::string_view owner_text) {
  return journal::sha256_hex_of("NORVI_OUTGOING_OWNER_V1|" + std::string(owner_text));
}

// The order matters: the owner is settled before any record is read, the records are brought up to
// date next, and the session file is replaced last. The lock is held from the clean-up of
// leftovers to the return, and a failure at any step yields no journal object.
Result<OpenJournal> open_journal(const std::string& path, const std::string& owner_text) {
  auto root = journal::open_private_root(path);
  if (!root) return root.status();
  if (!is_owner_text(owner_text)) return refuse_engine("INVALID_NATIVE_OWNER");
  const std::string binding = owner_binding_of(owner_text);
  // A new session id for each opening is what ends the tokens of earlier runs, since
  // check_confirmation compares the record's session with the current one.
  auto session = random_hex32();
  if (!session) return session.status();
  std::array<std::uint8_t, 32> draw{};
  if (!norvi::crypto::random_bytes(draw.data(), draw.size()).ok()) return refuse_engine("RANDOM_UNAVAILABLE");
  norvi::crypto::SecretBytes key(draw.data(), draw.size());
  // Wipes the stack copy of the key. It has to come after `key` is built, which takes its bytes
  // from this buffer.
  norvi::crypto::zero(draw.data(), draw.size());
  auto opened = std::make_shared<OutgoingJournal>(std::move(*root), binding, *session, std::move(key));

  // Taken directly and not through lock_operations, whose session check would fail here: the
  // session file does not hold this object's id until the end of this function.
  auto lock = journal::lock_journal(opened->root());
  if (!lock) return lock.status();
  // A commit cut short by the end of its process left its temporary behind: none is live under the lock.
  if (auto removed = journal::remove_commit_leftovers(*lock); !removed) return removed.status();
  auto owner = journal::read_journal_file(*lock, kOwnerFile);
  if (!owner) return owner.status();
  if (!owner->has_value()) {
    // The first opening claims the folder. An expectation of nullopt means the file must still be
    // absent when the write commits.
    if (Status s = journal::write_cas(*lock, kOwnerFile, std::nullopt, binding, journal::no_guard()); !s.ok()) return s;
  } else if ((*owner)->bytes != binding) {
    // Refused before the record loop, so records under another owner's binding are neither read
    // nor rewritten.
    return refuse_engine("JOURNAL_OWNER_CHANGED");
  }

  auto names = journal::list_journal_entries(*lock);
  if (!names) return names.status();
  // One record that cannot be read or verified stops the opening, and the session file is then
  // left as it was.
  for (const std::string& name : *names) {
    auto stored = read_record(*opened, *lock, name);
    if (!stored) return stored.status();
    Record& r = stored->record;
    if (r.state == DeliveryState::PREPARED) continue;  // its token died with the run that made it
    // Any state other than PREPARED and SENDING is written again with its fields unchanged, under
    // the digest just read.
    WriteMember member = WriteMember::kRecommit;
    if (r.state == DeliveryState::SENDING) {
      // No outcome was recorded, so whether the message left cannot be told. UNKNOWN keeps it from
      // being confirmed again, as check_confirmation accepts only PREPARED, and also from being
      // archived, which takes only SENT and ABANDONED.
      r.state = DeliveryState::UNKNOWN;
      r.reason = DeliveryReason::INTERRUPTED;
      member = WriteMember::kInterrupted;
    }
    // A null authority is accepted because neither kRecommit nor kInterrupted is a guarded member.
    auto written = write_record(*opened, *lock, r, stored->digest, member, nullptr);
    if (!written) return written.status();
  }

  auto previous = journal::read_journal_file(*lock, kSessionFile);
  if (!previous) return previous.status();
  // Stays empty when there is no session file yet, which makes the write below a creation.
  journal::ExpectedDigest expected;
  if (previous->has_value()) {
    // The old session's value is not compared with anything, only its form: 32 lower-case hex
    // digits, as random_hex32 makes them.
    if (!types::is_lower_hex((*previous)->bytes, 32)) {
      // Bytes that are no session of Norvi's came from elsewhere: told by the file, which is set aside as it is.
      return refuse_engine("JOURNAL_SESSION_CUSTODY")
          .about(norvi::fs::join_path(opened->root().path(), kSessionFile), norvi::RefusedPath::Form::kRecord)
          .with_entry(norvi::EntryAtFault{kSessionFile, "damaged"});
    }
    expected = (*previous)->digest;
  }
  // From this write on, an engine opened earlier on the same folder is shut out: its next
  // lock_operations finds a foreign session id and returns ENGINE_SESSION_REPLACED.
  if (Status s = journal::write_cas(*lock, kSessionFile, expected, opened->session_id(), journal::no_guard());
      !s.ok()) {
    return s;
  }
  return opened;
}

// The session is checked after the lock is taken, because a check made before it could be outdated
// by another opening in between. If the check fails, the lock goes with the local variable.
Result<JournalLock> lock_operations(const OutgoingJournal& journal) {
  auto lock = journal::lock_journal(journal.root());
  if (!lock) return lock.status();
  if (Status s = check_engine_session(journal, *lock); !s.ok()) return s;
  return std::move(*lock);
}

// Compares the owner and session files with the values held in memory. It reads both files afresh
// at every call, as another process may have opened the journal since the last operation.
Status check_engine_session(const OutgoingJournal& journal, const JournalLock& lock) {
  if (Status s = journal::check_journal_lock(lock); !s.ok()) return s;
  for (const auto& [name, expected] : {std::pair<const char*, const std::string*>{kOwnerFile, &journal.owner_binding()},
                                       {kSessionFile, &journal.session_id()}}) {
    auto file = journal::read_journal_file(lock, name);
    if (!file) return file.status();
    // A missing file counts as replaced, just like one with other bytes, whereas a failed read
    // returns its own status.
    if (!file->has_value() || (*file)->bytes != *expected) return refuse_engine("ENGINE_SESSION_REPLACED");
  }
  return {};
}

// The digest is filled on both paths, so the result can be handed on to write_record as the
// expected version.
Result<StoredRecord> read_record(const OutgoingJournal& journal, const JournalLock& lock, std::string_view name) {
  auto kept = read_kept(journal, lock, name, true);
  if (!kept) return kept.status();
  if (*kept) return std::move(**kept);
  return read_full(journal, lock, name);
}

Result<std::string> write_record(const OutgoingJournal& journal, const JournalLock& lock, const Record& record,
                                 const journal::ExpectedDigest& expected, WriteMember member,
                                 const RequestAuthority* authority) {
  auto write = record_bytes(journal, record, member, authority);
  if (!write) return write.status();
  // A creation ignores the caller's digest and demands an absent file, so it cannot overwrite an
  // existing record.
  const journal::ExpectedDigest expectation = member == WriteMember::kCreate ? std::nullopt : expected;
  return journal::write_cas_digest(lock, write->name, expectation, write->bytes, guard_of(member, authority));
}

// Returns the bytes it wrote, because prepare_operation keeps them for the comparison in
// read_kept.
Result<std::string> create_record(const OutgoingJournal& journal, const JournalLock& lock, const Record& record,
                                  const RequestAuthority& authority) {
  auto write = record_bytes(journal, record, WriteMember::kCreate, &authority);
  if (!write) return write.status();
  if (Status s = journal::write_cas(lock, write->name, std::nullopt, write->bytes,
                                    guard_of(WriteMember::kCreate, &authority));
      !s.ok()) {
    return s;
  }
  return std::move(write->bytes);
}

// The token is the HMAC of a JSON array: the tag, owner, session, nonce, window, expiry, operation
// id and preview digest, in that order. Quoting keeps the fields apart, so a comma or quote inside
// the window cannot shift text into its neighbour. The state is not covered, which is why
// check_confirmation tests it separately.
Result<std::string> compute_confirmation(const OutgoingJournal& journal, const Record& r) {
  std::string input = "[\"NORVI_OUTGOING_CONFIRM_V1\"";
  bool ok = true;
  for (const std::string* text : {&r.owner, &r.session, &r.nonce, &r.window}) {
    input += ',';
    // After the first failure the && skips the remaining appends. The half-built input is
    // harmless, since the function returns SERIALIZE before any MAC is computed.
    ok = ok && norvi::text::append_json_string(input, *text);
  }
  // The expiry goes in as a bare decimal number, for example ,1600, between the window and the
  // operation id.
  input += ',' + std::to_string(r.expires_at) + ',';
  ok = ok && norvi::text::append_json_string(input, r.frozen.operation_id);
  input += ',';
  ok = ok && norvi::text::append_json_string(input, r.frozen.preview_sha256);
  input += ']';
  if (!ok) return refuse_engine("SERIALIZE");
  const norvi::crypto::Sha256 mac = journal.confirmation_mac(input);
  // 32 bytes become 64 hex digits, the length confirm_operation requires of a token.
  return journal::hex_lower(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// Compares a stored record with what the caller presents and with the caller's present account,
// context and scope. It does not look at confirmation.operation_id, so callers must have read `r`
// under that id. It writes nothing.
Status check_confirmation(const OutgoingJournal& journal, const Record& r, const Confirmation& confirmation,
                          const ConfirmationBinding& binding, std::uint64_t now) {
  if (r.state != DeliveryState::PREPARED) return refuse_engine("OPERATION_NOT_PREPARED");
  if (!types::is_valid_account(binding.account)) return refuse_engine(types::kInvalidNativeAccount);
  std::optional<std::string> binding_fingerprint;
  if (binding.context) {
    if (Status s = types::check_context(*binding.context); !s.ok()) return s;
    binding_fingerprint = types::context_fingerprint(*binding.context);
    // An empty fingerprint means it could not be computed. Stopping here keeps two failures from
    // comparing as equal contexts.
    if (binding_fingerprint->empty()) return refuse_engine("SERIALIZE");
  }
  const FrozenData& f = r.frozen;
  // Both sides must lack a context, or both must have one with the same fingerprint. The first
  // test also guards the second: binding_fingerprint is dereferenced only when the binding has a
  // context.
  const bool contexts_agree =
      f.context.has_value() == binding.context.has_value() &&
      (!f.context || types::context_fingerprint(*f.context) == *binding_fingerprint);
  // The time window is half open. With created_at 1000 and expires_at 1600, a confirmation passes
  // from 1000 to 1599 and is refused at 1600, and also at 999 if the clock was set back. Every
  // mismatch here gives the same code, so the caller is not told which part differed.
  const bool bound = r.session == journal.session_id() && r.window == binding.scope && f.account == binding.account &&
                     contexts_agree && f.preview_sha256 == confirmation.preview_sha256 && f.created_at <= now &&
                     now < r.expires_at;
  if (!bound) return refuse_engine("CONFIRMATION_BINDING_OR_EXPIRY");
  auto token = compute_confirmation(journal, r);
  if (!token) return token.status();
  // The expected token is recomputed from the record and not read from it. The comparison takes
  // constant time so that its duration does not show how many leading digits were right.
  if (!norvi::crypto::equal_constant_time(*token, confirmation.confirm_token)) {
    return refuse_engine("INVALID_CONFIRMATION_TOKEN");
  }
  return {};
}

// An outcome remembered in this run takes precedence. Otherwise the summary is built from `r` and
// marked durable, so `r` must be a record read from the journal or successfully written to it.
OperationSummary operation_summary(const OutgoingJournal& journal, const Record& r) {
  if (auto remembered = journal.remembered(r.frozen.operation_id)) return *remembered;
  return OperationSummary{r.frozen.operation_id, r.state,        r.provider_message_id,  r.provider_thread_id,
                          r.reason,              true,           r.frozen.account,       r.frozen.draft.kind,
                          r.frozen.created_at,   r.frozen.preview.to, r.frozen.preview.subject};
}

// Checks the input, draws the random values and builds the whole preview before taking the lock,
// so the journal is locked only for listing, archiving and creating. The token goes back to the
// caller and is not stored in the record.
Result<PreparedSend> prepare_operation(const OutgoingJournal& journal, const types::AccountData& account,
                                       const std::optional<types::ContextData>& context, types::DraftInput draft,
                                       std::vector<types::BlobData> blobs, const mime::AttachmentBudget& budget,
                                       const std::string& scope, std::uint64_t now, std::uint64_t expiry_seconds,
                                       const RequestAuthority& authority) {
  if (!gmail_delivery::check_live_source(authority).ok()) return refuse_engine(gmail_delivery::kLiveAuthorityWithdrawn);
  // The scope is stored as the record's window and must equal the scope given at confirmation.
  if (!types::is_identifier(scope) || expiry_seconds < 1 || expiry_seconds > kMaxExpirySeconds) {
    return refuse_engine("INVALID_CONFIRMATION_SCOPE");
  }
  // Unsigned addition wraps around: 10 below the 64-bit limit plus 60 seconds gives 50, which is
  // less than `now` and is refused.
  if (now + expiry_seconds < now) return refuse_engine("INVALID_EXPIRY");
  const std::uint64_t expires_at = now + expiry_seconds;
  // Drawn before the preview is built, because the id is frozen together with it.
  auto operation_id = random_hex32();
  if (!operation_id) return operation_id.status();
  auto frozen = mime::build_preview(account, context, std::move(draft), std::move(blobs), budget, *operation_id, now);
  if (!frozen) return frozen.status();
  auto nonce = random_hex32();
  if (!nonce) return nonce.status();
  Record r;
  r.owner = journal.owner_binding();
  r.frozen = std::move(*frozen);
  r.session = journal.session_id();
  r.nonce = *nonce;
  r.window = scope;
  r.expires_at = expires_at;
  r.state = DeliveryState::PREPARED;

  auto lock = lock_operations(journal);
  if (!lock) return lock.status();
  auto names = journal::list_journal_entries(*lock);
  if (!names) return names.status();
  // At the limit, settled records are archived first and the count is taken again from the names
  // that come back. If nothing was settled the same names return, and the second test refuses the
  // operation.
  if (names->size() >= kRecordLimit) {
    names = archive_settled_records(journal, *lock, std::move(*names));
    if (!names) return names.status();
    if (names->size() >= kRecordLimit) return refuse_engine("JOURNAL_OPERATION_LIMIT");
  }
  auto written = create_record(journal, *lock, r, authority);
  if (!written) return written.status();
  // The record stays PREPARED and expires unused when the authority went away meanwhile.
  if (Status s = gmail_delivery::live_authority_reason(authority); !s.ok()) return s;
  auto token = compute_confirmation(journal, r);
  if (!token) return token.status();
  // Must be filled before keep_written below, which moves `r` away.
  PreparedSend prepared{r.frozen.operation_id, r.frozen.preview_sha256, r.frozen.preview, *token, r.expires_at};
  // The caller reads the record back at once (verify_prepared): the bytes just proved are not verified twice.
  std::string name = record_file_name(r.frozen.operation_id);
  // Reached only once the record is committed, the authority still stands and the token exists.
  // The lock is still held at this point.
  journal.keep_written(OutgoingJournal::Written{std::move(name), std::move(*written), std::move(r)});
  return prepared;
}

// Reads the record back from the journal and puts the new token through the same
// check_confirmation that confirm_operation uses, so the token is returned only if it would be
// accepted now.
Result<std::string> verify_prepared(const OutgoingJournal& journal, const PreparedSend& prepared,
                                    const ConfirmationBinding& binding, std::uint64_t now,
                                    const RequestAuthority& authority) {
  if (!gmail_delivery::check_live_source(authority).ok()) return refuse_engine(gmail_delivery::kLiveAuthorityWithdrawn);
  auto lock = lock_operations(journal);
  if (!lock) return lock.status();
  if (!is_operation_id(prepared.operation_id)) return refuse_engine("INVALID_OPERATION_ID");
  // Normally this finds the record kept by prepare_operation and compares the file with its bytes.
  // A second call has nothing kept and does the full read.
  auto stored = read_record_only(journal, *lock, record_file_name(prepared.operation_id));
  if (!stored) return stored.status();
  const Confirmation confirmation{prepared.operation_id, prepared.preview_sha256, prepared.confirm_token};
  if (Status s = check_confirmation(journal, *stored, confirmation, binding, now); !s.ok()) return s;
  // Asked again at the end, because the authority may have been withdrawn while the lock was
  // awaited or the file read.
  if (Status s = gmail_delivery::live_authority_reason(authority); !s.ok()) return s;
  return prepared.confirm_token;
}

// The source stays empty when the draft was prepared without a context. The frozen attachments are
// left out; resume_prepared_operation returns those.
PreparedOperation prepared_operation_of(const Record& r) {
  const FrozenData& f = r.frozen;
  std::optional<PreparedSource> source;
  if (f.context) {
    source = PreparedSource{f.context->provider_id, f.context->thread_id, f.context->source_revision,
                            f.context->sender,      f.context->reply_to,  f.context->subject};
  }
  return PreparedOperation{f.operation_id, f.account, f.draft, f.preview, source, f.preview_sha256, r.expires_at,
                           true};
}

// The result carries no token, so reading an operation back does not make it confirmable. `lock`
// is declared here to hold the journal until the function returns.
Result<PreparedOperation> read_prepared_operation(const OutgoingJournal& journal, const std::string& operation_id,
                                                  const types::AccountData& account,
                                                  const RequestAuthority& authority) {
  std::optional<JournalLock> lock;
  auto record = read_own_prepared(journal, operation_id, account, authority, lock);
  if (!record) return record.status();
  if (Status s = gmail_delivery::live_authority_reason(authority); !s.ok()) return s;
  return prepared_operation_of(*record);
}

// Gives the attachments of a saved draft back as new blobs of the account. The record itself stays
// PREPARED and unchanged, and the first blob that is refused ends the call without a partial list.
Result<std::vector<types::BlobData>> resume_prepared_operation(const OutgoingJournal& journal,
                                                               const std::string& operation_id,
                                                               const types::AccountData& account,
                                                               const RequestAuthority& authority) {
  std::optional<JournalLock> lock;
  auto record = read_own_prepared(journal, operation_id, account, authority, lock);
  if (!record) return record.status();
  std::vector<types::BlobData> blobs;
  // The loop variable is not const because the contents are moved out of this local record, whose
  // blobs must not be used after the loop.
  for (types::BlobData& stored : record->frozen.blobs) {
    auto blob = gmail_outgoing::new_blob_data(account, std::move(stored.id), std::move(stored.filename),
                                              std::move(stored.media_type), std::move(stored.bytes),
                                              std::move(stored.sha256));
    if (!blob) return blob.status();
    blobs.push_back(std::move(*blob));
  }
  if (Status s = gmail_delivery::live_authority_reason(authority); !s.ok()) return s;
  return blobs;
}

// Only checks: the record stays PREPARED and nothing is written. The returned Confirmation repeats
// the caller's values once they have passed.
Result<Confirmation> confirm_operation(const OutgoingJournal& journal, const std::string& operation_id,
                                       const std::string& preview_sha256, const std::string& confirm_token,
                                       const ConfirmationBinding& binding, std::uint64_t now,
                                       const RequestAuthority& authority) {
  // Malformed digests are turned away before the authority check and the lock, so they cost no
  // access to the journal.
  if (!types::is_lower_hex(preview_sha256, 64) || !types::is_lower_hex(confirm_token, 64)) {
    return refuse_engine("INVALID_CONFIRMATION_FORMAT");
  }
  if (!gmail_delivery::check_live_source(authority).ok()) return refuse_engine(gmail_delivery::kLiveAuthorityWithdrawn);
  auto lock = lock_operations(journal);
  if (!lock) return lock.status();
  if (!is_operation_id(operation_id)) return refuse_engine("INVALID_OPERATION_ID");
  auto stored = read_record(journal, *lock, record_file_name(operation_id));
  if (!stored) return stored.status();
  Confirmation confirmation{operation_id, preview_sha256, confirm_token};
  if (Status s = check_confirmation(journal, stored->record, confirmation, binding, now); !s.ok()) return s;
  if (Status s = gmail_delivery::live_authority_reason(authority); !s.ok()) return s;
  return confirmation;
}

// Expiry is not tested, so an expired draft can be abandoned as well, and this is what makes it
// eligible for the archive.
Result<OperationSummary> abandon_operation(const OutgoingJournal& journal, const std::string& operation_id,
                                           const types::AccountData& account, const RequestAuthority& authority) {
  if (!gmail_delivery::check_owner_authority(authority).ok()) return refuse_engine(gmail_delivery::kOwnerAuthorityWithdrawn);
  auto lock = lock_operations(journal);
  if (!lock) return lock.status();
  if (!is_operation_id(operation_id)) return refuse_engine("INVALID_OPERATION_ID");
  auto stored = read_record(journal, *lock, record_file_name(operation_id));
  if (!stored) return stored.status();
  if (Status s = check_own_prepared(stored->record, account); !s.ok()) return s;
  Record r = std::move(stored->record);
  r.state = DeliveryState::ABANDONED;
  // Moving the record out of `stored` leaves its digest intact, and that digest ties the write to
  // the version just read. The authority goes into the commit's guard, so no separate check
  // follows as in the read operations.
  auto written = write_record(journal, *lock, r, stored->digest, WriteMember::kAbandon, &authority);
  if (!written) return written.status();
  return operation_summary(journal, r);
}

}  // namespace gmail_outgoing::core
