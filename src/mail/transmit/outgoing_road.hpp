// The outgoing road of "norvi_transmit": the seam through which sending plugs its work into the Transmit command
// without the command knowing it. Sending builds the road (`gmail_delivery::outgoing_road`); start-up hands it to
// the mail commands.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gmail/request_context.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {
class GmailSetup;
}

namespace velko_norvi {

// The request's decoder (its failure text is the rejection) and the work, given the Gmail setup, the request
// context (window binding text and owner check), the channel word and the decoded request. Without a decoder every
// outgoing request is answered "TRANSMIT_OUTGOING_NATIVE_UNAVAILABLE".
struct OutgoingRoad {
  std::function<norvi::Result<norvi::Json>(const norvi::Json& request)> decode;
  std::function<norvi::Result<norvi::Json>(const std::shared_ptr<gmail_oauth::GmailSetup>& setup,
                                           const gmail_delivery::TransmitRequestContext& context,
                                           const std::string& channel, const norvi::Json& decoded)>
      work;
};

}  // namespace velko_norvi
