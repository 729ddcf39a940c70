/*
 * Runs the owner check carried by a request and packs it, alone or with a file check, into
 * callbacks for later use.
 */
#include "gmail/request_context.hpp"

namespace gmail_delivery {

using norvi::Status;

Status check_owner_authority(const TransmitRequestContext& context) {
  if (!context.owner_authority) return Status::Error("TRANSMIT_OWNER_WINDOW_CHANGED");
  return context.owner_authority();
}

Status owner_authority_reason(const TransmitRequestContext& context) {
  if (check_owner_authority(context).ok()) return Status::Ok();
  return Status::Error(kOwnerAuthorityWithdrawn);
}

std::function<Status()> owner_guard(TransmitRequestContext context) {
  // The guard owns its context, so it can outlive the request that made it.
  return [context = std::move(context)] { return check_owner_authority(context); };
}

std::function<Status()> owner_and_reading_guard(TransmitRequestContext context, gmail_oauth::SetupFileReading reading) {
  return [context = std::move(context), reading = std::move(reading)] {
    // The owner comes first; once that fails, the setup file is not looked at.
    if (Status s = check_owner_authority(context); !s.ok()) return s;
    return gmail_oauth::verify_setup_file_unchanged(reading);
  };
}

}  // namespace gmail_delivery
