// The one body of every outgoing request of the Transmit window: the request checked again, the window text's
// form, the owner's authority and the native owner key, then the journal reads and the legacy store, the two
// attachment actions, or prepare and confirm (the last four after the request's account was resolved). A refusal
// before the hand-over changes nothing and calls nothing else.
#pragma once

#include <memory>
#include <string_view>

#include "gmail/gmail_setup.hpp"
#include "gmail/request_context.hpp"
#include "mail/transmit/outgoing_road.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_delivery {

inline constexpr char kWindowHeld[] = "TRANSMIT_OUTGOING_WINDOW_HELD";

// 1 to 512 bytes without a control character.
bool valid_native_owner(std::string_view text);

norvi::Result<norvi::Json> handle_request(const std::shared_ptr<gmail_oauth::GmailSetup>& setup,
                                          const norvi::Json& request, const TransmitRequestContext& context);

// The outgoing road of "norvi_transmit": decode_request on arrival, handle_request as the work.
velko_norvi::OutgoingRoad outgoing_road();

}  // namespace gmail_delivery
