#include "app/told_refusal.hpp"

#include <optional>

#include "platform/text.hpp"

namespace velko_norvi {

namespace {

// The kind of entry a store names where it read bytes that are not what it keeps there.
constexpr const char* kDamaged = "damaged";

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
    return;
  }
  // A file whose bytes are not what its store keeps there (the store read it and said so), nothing else wrong with
  // it: set aside as it is, so the store makes its own anew and the owner keeps what it held.
  // Not the identity record, which nothing makes again.
  const bool remade = status.about()->form != norvi::RefusedPath::Form::kKeyRecord;
  if (remade && status.entry() && status.entry()->kind == kDamaged) {
    tell_mend(refusal, norvi::fs::aside_mend(status.about()->path, "does not hold what Norvi keeps there"));
    return;
  }
  refusal["entry"] = norvi::text::escaped_name(status.about()->path);
}

norvi::Json rejection_of(const norvi::Status& status) {
  if (status.ok() || !status.about()) return norvi::Json(status.text());
  norvi::Json refusal{{"error", status.text()}};
  tell_refused(refusal, status);
  return refusal;
}

}  // namespace velko_norvi
