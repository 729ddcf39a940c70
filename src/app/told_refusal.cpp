#include "app/told_refusal.hpp"

#include <optional>

#include "platform/text.hpp"

namespace velko_norvi {

namespace {

// What the page says of the entry besides what mends it, by the kind of entry the store named ("entry_kind"): written
// under another identity of Norvi's, which the command sets aside as it is and Norvi makes anew, empty; something
// Norvi never keeps there, which only the owner moves out.
void tell_kind(norvi::Json& refusal, const norvi::Status& status) {
  if (!status.entry()) return;
  if (status.entry()->kind == norvi::kEntryOtherIdentity) refusal["entry_kind"] = "another_identity";
  if (status.entry()->kind == norvi::kEntryStray) refusal["entry_kind"] = "stray";
}

}  // namespace

void tell_mend(norvi::Json& refusal, const norvi::fs::PathMend& mend) {
  refusal["entry"] = norvi::text::escaped_name(mend.path);
  if (mend.command.empty()) return;
  refusal["mend"] = mend.command;
  if (mend.administrator) refusal["mend_admin"] = true;
}

void tell_refused(norvi::Json& refusal, const norvi::Status& status) {
  if (status.ok() || !status.about()) return;
  if (std::optional<norvi::fs::PathMend> mend = norvi::fs::mend_refused_store_path(*status.about())) {
    tell_mend(refusal, *mend);
    // What the command sets aside is the entry the store named, as the page then says.
    if (mend->path == status.about()->path) tell_kind(refusal, status);
    return;
  }
  // A file whose bytes are not what its store keeps there (the store read it and said so), or what it keeps there
  // written under another identity of Norvi's, nothing else wrong with it: set aside as it is, so the store makes its
  // own anew and the owner keeps what it held. Not the identity record, which nothing makes again.
  const bool remade = status.about()->form != norvi::RefusedPath::Form::kKeyRecord &&
                      status.about()->form != norvi::RefusedPath::Form::kBoundKeyRecord;
  const auto& entry = status.entry();
  if (remade && entry && (entry->kind == norvi::kEntryDamaged || entry->kind == norvi::kEntryOtherIdentity)) {
    tell_mend(refusal, norvi::fs::aside_mend(status.about()->path, entry->kind == norvi::kEntryDamaged
                                                                       ? "does not hold what Norvi keeps there"
                                                                       : "was written under another identity of "
                                                                         "Norvi's on this computer"));
    tell_kind(refusal, status);
    return;
  }
  // Something of the owner's in a folder of Norvi's: named alone, for the owner to move out.
  refusal["entry"] = norvi::text::escaped_name(status.about()->path);
  tell_kind(refusal, status);
}

norvi::Json rejection_of(const norvi::Status& status) {
  if (status.ok() || !status.about()) return norvi::Json(status.text());
  norvi::Json refusal{{"error", status.text()}};
  tell_refused(refusal, status);
  return refusal;
}

}  // namespace velko_norvi
