// The request authority of the Transmit outgoing requests (`gmail_delivery::RequestAuthority`): what the outgoing
// journal engine is handed with every call and passes, unchanged, to the authority checks that guard each step
// and to the guards of its journal writes. The engine never looks inside it: the Transmit sending code supplies
// the real one from the request (the local owner's authority callback, the scope digest and setup-file readings
// the request was made under, the sending account), tests supply fakes.
//
// Contract of every member: it may be called any number of times from the thread running the journal operation;
// it answers nothing (success) or one failure text; it does not throw (an exception inside a delivery attempt is
// answered as TRANSPORT_PANIC all the same). It must not take the journal lock.
#pragma once

#include <string>

#include "mail/journal/outgoing_records.hpp"
#include "platform/status.hpp"

namespace gmail_delivery {

class RequestAuthority {
 public:
  virtual ~RequestAuthority() = default;

  // The owner-authority callback the request carries: nothing while the local owner's authority is in force,
  // else its failure text.
  virtual norvi::Status owner_authority() const = 0;
  // The live-source check: the owner authority, then the Gmail configuration's scope digest still the one bound in
  // the request ("TRANSMIT_OUTGOING_SOURCE_CHANGED"), then (unless the request skips it) every recorded setup-file
  // reading unchanged ("TRANSMIT_OUTGOING_JOURNAL_CHANGED"), then the owner authority again.
  virtual norvi::Status live_source() const = 0;
  // The sending account's address (compared with the normalised Gmail profile address).
  virtual std::string account_address() const = 0;
  // A fresh reply context: the live-source check, the source message of `account` read again from Gmail by its
  // provider id, its revision equal to `expected_revision` ("TRANSMIT_OUTGOING_SOURCE_CHANGED"), reply-eligible for
  // a REPLY ("TRANSMIT_OUTGOING_REPLY_UNAVAILABLE"), built by types::new_reply_context (its codes pass through).
  virtual norvi::Result<gmail_outgoing::types::ContextData> reply_context(
      const gmail_outgoing::types::AccountData& account, const std::string& provider_id,
      const std::string& expected_revision, gmail_outgoing::types::Kind kind) const = 0;
};

inline constexpr char kLiveAuthorityWithdrawn[] = "LIVE_AUTHORITY_WITHDRAWN";

// The owner-authority callback's answer, unchanged.
norvi::Status check_owner_authority(const RequestAuthority& authority);
// Nothing, or "OWNER_AUTHORITY_WITHDRAWN" (the callback's text is dropped).
norvi::Status owner_authority_reason(const RequestAuthority& authority);
// The live-source check's answer, unchanged.
norvi::Status check_live_source(const RequestAuthority& authority);
// Nothing, or "LIVE_AUTHORITY_WITHDRAWN".
norvi::Status live_authority_reason(const RequestAuthority& authority);
// The fresh reply context (the live-source check's text, or the context's codes, on failure).
norvi::Result<gmail_outgoing::types::ContextData> reply_context(const RequestAuthority& authority,
                                                                const gmail_outgoing::types::AccountData& account,
                                                                const std::string& provider_id,
                                                                const std::string& expected_revision,
                                                                gmail_outgoing::types::Kind kind);

}  // namespace gmail_delivery
