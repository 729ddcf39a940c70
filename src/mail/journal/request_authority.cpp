/*
 * Free functions in front of the authority object a request carries: the checks and the reply
 * context hand back its answer untouched, while the two reason functions ask the same questions
 * and turn a failure into one fixed code. Nothing is kept between calls, so each one asks the
 * object anew.
 */
#include "mail/journal/request_authority.hpp"

#include "gmail/request_context.hpp"

namespace gmail_delivery {

norvi::Status check_owner_authority(const RequestAuthority& authority) { return authority.owner_authority(); }

norvi::Status owner_authority_reason(const RequestAuthority& authority) {
  return authority.owner_authority().ok() ? norvi::Status() : norvi::Status::Error(kOwnerAuthorityWithdrawn);
}

norvi::Status check_live_source(const RequestAuthority& authority) { return authority.live_source(); }

norvi::Status live_authority_reason(const RequestAuthority& authority) {
  // A changed source and a changed setup file both come out as this one code; a caller that must
  // tell them apart uses check_live_source.
  return authority.live_source().ok() ? norvi::Status() : norvi::Status::Error(kLiveAuthorityWithdrawn);
}

norvi::Result<gmail_outgoing::types::ContextData> reply_context(const RequestAuthority& authority,
                                                                const gmail_outgoing::types::AccountData& account,
                                                                const std::string& provider_id,
                                                                const std::string& expected_revision,
                                                                gmail_outgoing::types::Kind kind) {
  return authority.reply_context(account, provider_id, expected_revision, kind);
}

}  // namespace gmail_delivery
