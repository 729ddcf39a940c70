// The typed completion check: a receipt that says the migration is done must also be true. Its typed phases
// ended in a final state with consistent results, the binding still names the lite data root (or the root a
// restore re-bound it to), device and owner that run now, a recorded records domain still holds, and the
// recovered mail still yields exactly the stored terminal receipt. It changes nothing in the receipt; the
// recovered mail's proof follows what a restore moved in that store where the bytes still prove.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace twin_local {

inline constexpr const char* kCompletionBindingInvalid = "TWIN_TYPED_COMPLETION_BINDING_INVALID";
inline constexpr const char* kCompletionBindingChanged = "TWIN_TYPED_COMPLETION_BINDING_CHANGED";
inline constexpr const char* kCompletionResultsInvalid = "TWIN_TYPED_COMPLETION_RESULTS_INVALID";

// Which part of the check refused.
enum class CompletionFailure { kNone, kProof, kRecoveredMail };

struct CompletionCheck {
  norvi::Status status;
  // kRecoveredMail when only the recovered mail's own proof (opening its root or re-proving the terminal
  // receipt) refused; every other refusal is kProof.
  CompletionFailure failure = CompletionFailure::kNone;
};

class RecoveredMailHold;

// Nothing when the receipt has no typed key, or when every check passes. With `hold`, the recovered mail is proven
// through it (see `RecoveredMailHold`), so that the checks of one run share one hold of the store.
CompletionCheck check_typed_completion_detail(const MigrationLease& lease, const std::string& data_root,
                                              const std::string& device_id, const norvi::Json& receipt,
                                              RecoveredMailHold* hold = nullptr);
norvi::Status check_typed_completion(const MigrationLease& lease, const std::string& data_root,
                                     const std::string& device_id, const norvi::Json& receipt,
                                     RecoveredMailHold* hold = nullptr);

// The lite data root's device and inode as the receipt holds them: the pair a restore re-bound
// ("typed_binding_restored") when there is one, else the typed binding's own; nullopt when they are not unsigned
// integers.
struct DestinationPin {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DestinationPin&) const = default;
};
std::optional<DestinationPin> recorded_destination(const norvi::Json& receipt);

// What the check proves of a receipt by content alone, with its codes: the binding's form, the destination device
// id's digest and owner key, the receipt's results, a recorded records domain, both jobs' final forms. Neither the
// lite data root's device and inode nor the recovered mail are looked at.
norvi::Status typed_content_holds(const norvi::Json& receipt, const std::string& device_id, const SavedOwner& owner);

// The receipt-form tests of the check, for its callers' own use.
bool completion_phases_valid(const norvi::Json& phases);
bool completion_rebind_valid(const norvi::Json& rebind);
bool records_job_final(const norvi::Json& job);
bool mail_job_final(const norvi::Json& job);

}  // namespace twin_local
