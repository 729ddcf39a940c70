/*
 * Judges whether the typed part of a migration receipt proves a finished run, reading the receipt
 * and never changing it. Small form tests on the JSON feed two entry points. One judges by content
 * alone; the other runs the same tests between checks of the lease, the owner and the identity of
 * the leased folder, and ends with the recovered mail's proof. The first test that fails decides
 * the code returned, so the order of the tests is part of the result. The binding's form must be
 * proven before its fields are read.
 */
#include "migration/typed_completion.hpp"

#include "migration/typed_mail_job.hpp"
#include "twin_local/canonical_records_roots.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local.hpp"
#include "twin_local/twin_local_owner_guard.hpp"
#include "twin_local/twin_local_receipt.hpp"

namespace twin_local {

namespace {

using norvi::member;
using norvi::Json;
using norvi::Status;

// The type test has to come first, because get_ref may only be used on a value that really holds a
// string.
bool is_text(const Json& value, std::string_view want) {
  return value.is_string() && value.get_ref<const std::string&>() == want;
}

// An unsigned JSON integer (never a float).
std::optional<std::uint64_t> whole(const Json& value) {
  // Callers use the empty result as a failed form test, so text or a fraction in a number's place
  // refuses the receipt.
  if (!value.is_number_integer()) return std::nullopt;
  return norvi::json_unsigned(value);
}

// The default kind suits every refusal except the recovered mail's, which passes its own.
CompletionCheck refused(Status s, CompletionFailure failure = CompletionFailure::kProof) {
  return CompletionCheck{std::move(s), failure};
}

CompletionCheck refused(const char* c) { return refused(Status::Error(c)); }

}  // namespace

// Four elements with each name found exactly once leave no room for a duplicate or unknown name,
// while the order stays free. For example, bound, records, state, state has the right size but
// fails when "state" is counted twice.
bool completion_phases_valid(const Json& phases) {
  if (!phases.is_array() || phases.size() != 4) return false;
  for (const char* name : {"bound", "records", "state", "archive"}) {
    int count = 0;
    for (const Json& element : phases) {
      if (is_text(element, name)) ++count;
    }
    if (count != 1) return false;
  }
  return true;
}

// The size test rules out any extra key beside the three stores. An outcome other than these three
// words is not final and fails.
bool completion_rebind_valid(const Json& rebind) {
  if (!rebind.is_object() || rebind.size() != 3) return false;
  for (const char* key : {"family", "onboarding", "profile"}) {
    const Json& v = member(rebind, key);
    if (!(is_text(v, "absent") || is_text(v, "imported") || is_text(v, "present"))) return false;
  }
  return true;
}

// An absent job may carry nothing but its state. An imported one has exactly seven keys: the
// state, two digests and the four counts read below.
bool records_job_final(const Json& job) {
  if (!job.is_object()) return false;
  const Json& state = member(job, "state");
  if (is_text(state, "ABSENT")) return job.size() == 1;
  if (!is_text(state, "IMPORTED") || job.size() != 7) return false;
  if (!canonical_records_roots::is_sha256_hex(member(job, "manifest_sha256")) ||
      !canonical_records_roots::is_sha256_hex(member(job, "snapshot_sha256"))) {
    return false;
  }
  auto records = whole(member(job, "records"));
  auto payload = whole(member(job, "payload_bytes"));
  auto imported = whole(member(job, "imported"));
  auto existing = whole(member(job, "existing"));
  // The limits are inclusive: 10000 records and 67108864 payload bytes still pass.
  if (!records || *records > 10000 || !payload || *payload > 67108864 || !imported || !existing) return false;
  // The unsigned sum can wrap, so it is also compared with one of its parts. With 5 records, 3
  // imported and 2 existing pass; an imported count of 2^64-1 with 6 existing also wraps to 5, but
  // 5 is less than the imported count and is refused.
  const std::uint64_t sum = *imported + *existing;
  return sum >= *imported && sum == *records;
}

// The state must repeat the outcome inside the terminal receipt, so IMPORTED beside an outcome of
// ABSENT is refused. Both keys are known to exist before at() reads them.
bool mail_job_final(const Json& job) {
  if (!job.is_object() || job.size() != 2 || !job.contains("state") || !job.contains("terminal_receipt")) {
    return false;
  }
  const Json& state = job.at("state");
  if (!is_text(state, "IMPORTED") && !is_text(state, "ABSENT")) return false;
  const Json& terminal = job.at("terminal_receipt");
  return terminal.is_object() && terminal.contains("outcome") && norvi::strict_equal(terminal.at("outcome"), state);
}

namespace {

// Step 6: the binding's form, and the restored pair's when a restore re-bound the lite data root.
bool binding_form_holds(const Json& receipt) {
  // The binding's own device and inode are not tested here; recorded_destination does that, so a
  // bad pair there is reported as a changed binding, not an invalid one.
  const Json& binding = member(receipt, "typed_binding");
  if (!binding.is_object() || !is_text(member(binding, "type"), "NORVI_TYPED_CHANNEL_UPGRADE_BINDING_V1") ||
      !member(binding, "destination_owner").is_object() ||
      !is_text(member(member(binding, "destination_owner"), "type"),
               "NORVI_SAVED_DESTINATION_PUBLIC_OWNER_BINDING_V1")) {
    return false;
  }
  // A receipt without a restored pair is complete as it is. Where the key exists, it must hold the
  // two integers and nothing else.
  if (!receipt.contains(kRestoredBindingKey)) return true;
  const Json& restored = receipt.at(kRestoredBindingKey);
  return restored.is_object() && restored.size() == 2 && whole(member(restored, "destination_device")) &&
         whole(member(restored, "destination_inode"));
}

// Steps 7.3 and 7.4: the destination device id's digest and the destination owner's key.
bool binding_names_owner(const Json& binding, const std::string& device_id, const SavedOwner& owner) {
  // Both values are computed anew from the device id and owner passed in, so a receipt written for
  // another device or owner does not match.
  return is_text(member(binding, "destination_identity_sha256"), sha256_hex(device_id)) &&
         is_text(member(member(binding, "destination_owner"), "recovered_mail_owner_sha256"),
                 recovered_mail_owner_key(owner));
}

// Step 8.
bool results_form_holds(const Json& receipt) {
  // The file count only has to be an unsigned integer: the optional is tested, not its value, so 0
  // passes.
  return is_text(member(receipt, "schema"), kReceiptSchema) &&
         is_text(member(receipt, "from"), velko_norvi::channel_ids::kFreeAppId) &&
         is_text(member(receipt, "to"), velko_norvi::channel_ids::kLiteAppId) && whole(member(receipt, "files")) &&
         completion_phases_valid(member(receipt, "phases")) && completion_rebind_valid(member(receipt, "rebind"));
}

// Step 9.
Status records_domain_holds(const Json& binding) {
  // The domain is optional in a binding; its absence is no failure.
  if (!binding.contains("records_domain")) return Status::Ok();
  return canonical_records_roots::check_recorded_binding(binding.at("records_domain"));
}

}  // namespace

std::optional<DestinationPin> recorded_destination(const Json& receipt) {
  // Once the restored key exists it replaces the binding's own pair entirely. A malformed restored
  // pair gives nullopt and does not fall back to the older one.
  const Json& pair =
      receipt.contains(kRestoredBindingKey) ? receipt.at(kRestoredBindingKey) : member(receipt, "typed_binding");
  auto device = whole(member(pair, "destination_device"));
  auto inode = whole(member(pair, "destination_inode"));
  if (!device || !inode) return std::nullopt;
  return DestinationPin{*device, *inode};
}

// The pair only has to be readable here, as no folder is at hand to compare it with. The tests
// keep the order of the full check, so the same fault in the content gives the same code.
Status typed_content_holds(const Json& receipt, const std::string& device_id, const SavedOwner& owner) {
  if (!binding_form_holds(receipt)) return Status::Error(kCompletionBindingInvalid);
  // at() relies on binding_form_holds having found an object under this key.
  const Json& binding = receipt.at("typed_binding");
  if (!recorded_destination(receipt) || !binding_names_owner(binding, device_id, owner)) {
    return Status::Error(kCompletionBindingChanged);
  }
  if (!results_form_holds(receipt)) return Status::Error(kCompletionResultsInvalid);
  if (Status s = records_domain_holds(binding); !s.ok()) return s;
  if (!records_job_final(member(receipt, "typed_records")) || !mail_job_final(member(receipt, "typed_mail"))) {
    return Status::Error(kCompletionResultsInvalid);
  }
  return Status::Ok();
}

// Lease and owner are verified at the start, again just before the mail proof and once more after
// it, so a change during the work is noticed before success is returned.
CompletionCheck check_typed_completion_detail(const MigrationLease& lease, const std::string& data_root,
                                              const std::string& device_id, const Json& receipt,
                                              RecoveredMailHold* hold) {
  // A receipt without typed state has nothing to prove, and returns before lease or owner is
  // looked at.
  if (!has_typed_state(receipt)) return {};
  if (Status s = verify_migration_lease(lease); !s.ok()) return refused(s);
  auto owner = require_destination_owner(data_root, device_id);
  if (!owner) return refused(owner.status());
  if (Status s = verify_saved_owner(*owner); !s.ok()) return refused(Status::Error(destination_owner_error(s.code())));
  // The identity comes from the descriptor the lease holds open, so the comparison is with that
  // very folder, not with whatever the path may name by now.
  auto handle = norvi::fs::identity_of(lease.root_descriptor.get());
  if (!handle) return refused(kCompletionBindingChanged);

  if (!binding_form_holds(receipt)) return refused(kCompletionBindingInvalid);
  const Json& binding = receipt.at("typed_binding");
  // The lite data root as the binding recorded it, or as a restore re-bound it since.
  auto pin = recorded_destination(receipt);
  if (!pin || pin->device != handle->device || pin->inode != handle->inode ||
      !binding_names_owner(binding, device_id, *owner)) {
    return refused(kCompletionBindingChanged);
  }

  if (!results_form_holds(receipt)) return refused(kCompletionResultsInvalid);
  if (Status s = records_domain_holds(binding); !s.ok()) return refused(s);
  if (!records_job_final(member(receipt, "typed_records"))) return refused(kCompletionResultsInvalid);
  if (Status s = verify_destination_owner(*owner); !s.ok()) return refused(s);
  if (Status s = verify_migration_lease(lease); !s.ok()) return refused(s);
  const Json& mail = member(receipt, "typed_mail");
  if (!mail_job_final(mail)) return refused(kCompletionResultsInvalid);
  // Safe to read with at(), since mail_job_final has just found this key.
  const Json& terminal = mail.at("terminal_receipt");
  // With a hold, an earlier proof may be reused; without one, the store is opened and proven for
  // this call alone. This is the only refusal marked as the recovered mail's.
  if (Status s = hold != nullptr ? hold->verify(data_root, *owner, terminal)
                                 : verify_recovered_mail(data_root, *owner, terminal);
      !s.ok()) {
    return refused(s, CompletionFailure::kRecoveredMail);
  }
  if (Status s = verify_destination_owner(*owner); !s.ok()) return refused(s);
  if (Status s = verify_migration_lease(lease); !s.ok()) return refused(s);
  return {};
}

// For callers that need only the status and not which part refused.
Status check_typed_completion(const MigrationLease& lease, const std::string& data_root, const std::string& device_id,
                              const Json& receipt, RecoveredMailHold* hold) {
  return check_typed_completion_detail(lease, data_root, device_id, receipt, hold).status;
}

}  // namespace twin_local
