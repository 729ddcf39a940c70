/*
 * Hashes the configuration a read was built from, proves that configuration still current, and
 * releases the read's results to a single taker. check_snapshot_request claims the flag, compares
 * the request and runs verify_binding_current before it copies anything. The scope digest is the
 * first part of the binding digest, and current_binding_digest builds that same kind of value from
 * the live files, so a recorded state and the present one can be compared as plain text.
 */
#include "gmail/local_gmail_binding.hpp"

#include "gmail/gmail_accounts.hpp"
#include "gmail/gmail_records.hpp"
#include "gmail/gmail_registration.hpp"

namespace gmail_oauth {

using norvi::Json;
using norvi::Result;
using norvi::Status;

namespace {

// A binding without a request context has no owner to ask and passes. One whose context holds an
// empty callback is refused by check_owner_authority.
Status owner_check(const LocalGmailBinding& binding) {
  if (!binding.owner_authority) return Status::Ok();
  return gmail_delivery::check_owner_authority(*binding.owner_authority);
}

}  // namespace

std::string scope_digest_of(std::string_view client_fingerprint, const std::optional<std::string>& accounts_digest,
                            std::uint64_t generation) {
  // With fingerprint ab, no accounts digest and generation 7, the prefix is followed by ab|None|7.
  std::string text = kScopeDigestPrefix;
  text += client_fingerprint;
  text += '|';
  // The debug rendering of an optional text, as every value made before was hashed.
  text += accounts_digest ? "Some(\"" + *accounts_digest + "\")" : std::string("None");
  text += '|';
  text += std::to_string(generation);
  return sha256_hex(text);
}

std::string scope_digest(const LocalGmailBinding& binding) {
  return scope_digest_of(binding.client_fingerprint, binding.accounts_digest, binding.generation);
}

std::string binding_digest_of(std::string_view scope_digest, const SetupFileReading& reading) {
  std::string text(scope_digest);
  text += '|';
  text += reading.sha256;
  text += '|';
  text += reading.file_stamp;
  text += '|';
  text += reading.folder_stamp;
  return sha256_hex(text);
}

Status verify_binding_current(const LocalGmailBinding& binding) {
  // Numbered below: the steps of the binding check.
  // 1-2. The owner, then the registration file as it was read (stamps and contents), without the lock.
  if (Status s = owner_check(binding); !s.ok()) return s;
  if (Status s = verify_setup_file_unchanged(binding.registration_reading); !s.ok()) return s;
  if (!binding.gmail_setup) return failure(kSourceChanged);
  // 3-6. The configuration under the setup lock.
  {
    // Loading both files again under the lock ties the fingerprint, the accounts digest and the
    // generation to one moment; the file check above ran without it.
    auto guard = lock_setup(*binding.gmail_setup);
    if (!guard) return guard.status();
    auto registration = load_registration(binding.gmail_setup->folder());
    if (!registration) return registration.status();
    auto accounts = load_accounts(binding.gmail_setup->folder(), *registration);
    if (!accounts) return accounts.status();
    if (client_fingerprint(*registration) != binding.client_fingerprint ||
        accounts->digest != binding.accounts_digest || (**guard).generation != binding.generation) {
      return failure(kSourceChanged);
    }
  }
  // 7. The owner once more.
  return owner_check(binding);
}

Result<std::string> current_binding_digest(GmailSetup& setup) {
  auto guard = lock_setup(setup);
  if (!guard) return guard.status();
  // The digest and stamps come from the same read as the bytes parsed below, so the result can't
  // mix two states of the file.
  auto contents = read_setup_file(setup.folder() + "/" + kRegistrationFileName, kRegistrationLimit);
  if (!contents) return contents.status();
  norvi::StrictOptions strict;
  strict.refuse_bom = true;
  auto value = norvi::parse_strict(contents->bytes.view(), strict);
  if (!value) return failure(kConfigHeld);
  auto registration = parse_registration(*value);
  // Scrubbed before the outcome is looked at, so a refused registration doesn't leave the parsed
  // values behind.
  scrub_json(*value);
  if (!registration) return registration.status();
  auto accounts = load_accounts(setup.folder(), *registration);
  if (!accounts) return accounts.status();
  const std::string scope = scope_digest_of(client_fingerprint(*registration), accounts->digest, (**guard).generation);
  return binding_digest_of(scope, contents->reading);
}

Result<SnapshotCopy> check_snapshot_request(LocalGmailBinding& binding, const Json& request) {
  // One swap decides the single taker; the flag stays set whatever follows.
  if (binding.used.exchange(true, std::memory_order_acq_rel)) return failure(kSnapshotUsed);
  if (!norvi::strict_equal(request, binding.request)) return failure(kRequestChanged);
  if (Status s = verify_binding_current(binding); !s.ok()) return s;
  SnapshotCopy copy;
  // Computed from the recorded values, which the check above has just found equal to the live
  // ones.
  copy.generation = scope_digest(binding);
  copy.inventory = binding.inventory;
  copy.messages = binding.messages;
  copy.folder_rows = binding.folder_rows;
  copy.pagination = binding.pagination;
  copy.created_at = binding.created_at;
  copy.attachment_result = binding.attachment_result;
  return copy;
}

}  // namespace gmail_oauth
