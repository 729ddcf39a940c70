// The outgoing journal benches act for an owner whose authority and source always hold, on one fixed account.
#pragma once

#include <string>

#include "mail/journal/request_authority.hpp"

namespace bench {

class PassingAuthority final : public gmail_delivery::RequestAuthority {
 public:
  norvi::Status owner_authority() const override { return {}; }
  norvi::Status live_source() const override { return {}; }
  std::string account_address() const override { return "a@example.com"; }
  norvi::Result<gmail_outgoing::types::ContextData> reply_context(const gmail_outgoing::types::AccountData&,
                                                                  const std::string&, const std::string&,
                                                                  gmail_outgoing::types::Kind) const override {
    return norvi::Status::Error("UNUSED");
  }
};

inline const gmail_outgoing::types::AccountData kAccount{"acct-1", "a@example.com", 1700000000, std::string(64, '0')};

}  // namespace bench
