// The source of an outgoing request: its Gmail account resolved against the current local Gmail configuration
// (`resolve_account`, which makes the request's `OutgoingSourceContext`), the reply context of a reply or forward
// read afresh from Gmail (`reply_context`), and the two request authorities the outgoing journal is handed: one
// over a resolved source (prepare, confirm: the live source guard, the account's address, the reply context), one
// over the owner alone (status, saved drafts, abandon: nothing of the Gmail configuration is needed there).
//
// The setup lock is held only while the configuration is read; never across a call to Google.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gmail/gmail_records.hpp"
#include "gmail/gmail_setup.hpp"
#include "mail/journal/outgoing_records.hpp"
#include "mail/sending/outgoing_requests.hpp"
#include "mail/journal/request_authority.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_delivery {

inline constexpr char kSourceChanged[] = "TRANSMIT_SOURCE_CHANGED";
inline constexpr char kAccountUnavailable[] = "TRANSMIT_ACCOUNT_UNAVAILABLE";
inline constexpr char kReplyUnavailable[] = "TRANSMIT_OUTGOING_REPLY_UNAVAILABLE";
inline constexpr char kOutgoingPrefix[] = "TRANSMIT_OUTGOING_";

// A journal's bare code as the page sees it: "TRANSMIT_OUTGOING_" + code.
norvi::Status journal_text(const norvi::Status& bare);

// The first saved account whose id equals the request's "account_id" byte for byte, or nothing.
std::optional<gmail_oauth::Account> find_request_account(std::vector<gmail_oauth::Account> accounts,
                                                         const norvi::Json& request);

// The request's source context: the owner's text, kSetupBusyText, the registration reader's and account store's
// texts, kRequestHeld (registration not JSON), kSourceChanged ("generation" not the scope digest),
// kAccountUnavailable, or the live source guard's text.
norvi::Result<std::shared_ptr<OutgoingSourceContext>> resolve_account(
    const std::shared_ptr<gmail_oauth::GmailSetup>& setup, const norvi::Json& request,
    const TransmitRequestContext& context);

// The source message re-read from Gmail under the live source guard, as a reply context: the guard's and the
// read's texts, kOutgoingSourceChanged (another revision), kReplyUnavailable (a reply to a message that takes
// none), kRequestHeld (a member of the wrong type), or "TRANSMIT_OUTGOING_" + the record's code.
norvi::Result<gmail_outgoing::types::ContextData> reply_context(const OutgoingSourceContext& context,
                                                                const gmail_outgoing::types::AccountData& account,
                                                                const std::string& provider_message_id,
                                                                const std::string& source_revision, bool reply);

// The journal's authority over a resolved source.
class SourceAuthority final : public RequestAuthority {
 public:
  explicit SourceAuthority(const OutgoingSourceContext& context) : context_(context) {}
  norvi::Status owner_authority() const override;
  norvi::Status live_source() const override;
  std::string account_address() const override;
  norvi::Result<gmail_outgoing::types::ContextData> reply_context(const gmail_outgoing::types::AccountData& account,
                                                                  const std::string& provider_id,
                                                                  const std::string& expected_revision,
                                                                  gmail_outgoing::types::Kind kind) const override;

 private:
  const OutgoingSourceContext& context_;
};

// The journal's authority over the owner alone: the live source check is the owner check; it has no account and
// no reply context to give (such a call fails closed).
class OwnerAuthority final : public RequestAuthority {
 public:
  explicit OwnerAuthority(TransmitRequestContext context) : context_(std::move(context)) {}
  norvi::Status owner_authority() const override;
  norvi::Status live_source() const override;
  std::string account_address() const override { return {}; }
  norvi::Result<gmail_outgoing::types::ContextData> reply_context(const gmail_outgoing::types::AccountData&,
                                                                  const std::string&, const std::string&,
                                                                  gmail_outgoing::types::Kind) const override;

 private:
  TransmitRequestContext context_;
};

}  // namespace gmail_delivery
