// What every Gmail settings or Transmit request carries besides its request object: the text naming the calling
// window (its window lifetime and Transmit session) and the owner-authority check of the command layer, and the
// guards that the Gmail and Transmit bodies run before and during their steps.
//
// The check is a shared callback of no arguments: success, or one failure text (an owner code such as
// "TRANSMIT_WINDOW_HIDDEN"). It may be called any number of times, from any thread, for as long as the request
// or a connect flow it started runs. The guards change nothing.
#pragma once

#include <functional>
#include <string>

#include "gmail/gmail_setup_files.hpp"
#include "platform/status.hpp"

namespace gmail_delivery {

inline constexpr char kOwnerAuthorityWithdrawn[] = "OWNER_AUTHORITY_WITHDRAWN";

using OwnerAuthorityCheck = std::function<norvi::Status()>;

struct TransmitRequestContext {
  // "main-w<epoch>-s<session generation>"; the bodies check only its form.
  std::string window;
  OwnerAuthorityCheck owner_authority;
};

// Calls the context's check once; its result unchanged (a context without a check fails closed).
norvi::Status check_owner_authority(const TransmitRequestContext& context);
// Nothing when the check passes, else kOwnerAuthorityWithdrawn (the check's own text is dropped).
norvi::Status owner_authority_reason(const TransmitRequestContext& context);
// A guard of no arguments over the context: check_owner_authority.
std::function<norvi::Status()> owner_guard(TransmitRequestContext context);
// A guard over the context and a reading of a setup file: the owner check, then the reading still unchanged.
std::function<norvi::Status()> owner_and_reading_guard(TransmitRequestContext context,
                                                       gmail_oauth::SetupFileReading reading);

}  // namespace gmail_delivery
