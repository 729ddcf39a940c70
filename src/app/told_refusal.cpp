#include "app/told_refusal.hpp"

#include <optional>

#include "platform/text.hpp"

namespace velko_norvi {

void tell_mend(norvi::Json& refusal, const norvi::fs::PathMend& mend) {
  refusal["entry"] = norvi::text::escaped_name(mend.path);
  if (mend.command.empty()) return;
  refusal["mend"] = mend.command;
  if (mend.administrator) refusal["mend_admin"] = true;
}

void tell_refused(norvi::Json& refusal, const norvi::Status& status) {
  if (status.ok() || !status.about()) return;
  if (std::optional<norvi::fs::PathMend> mend = norvi::fs::mend_refused_path(*status.about())) {
    tell_mend(refusal, *mend);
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
