// The Gmail state summary the settings panel shows ("NORVI_GMAIL_LOCAL_V1"): whether the client registration is
// usable, the saved accounts with whether each proved access in this run (and, for one whose keyring item this run
// may not use, that item's label), and the pending connect. Built under the setup lock from two small files and
// the setup state; it calls neither Google nor the keyring and changes nothing. Also the compact text of one inbox preview row, which the Transmit reads hash.
#pragma once

#include <chrono>
#include <string>

#include "gmail/gmail_setup.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {

inline constexpr char kLocalSummarySchema[] = "NORVI_GMAIL_LOCAL_V1";

// The summary, or kSetupBusyText (poisoned setup lock) or the account store's text. Takes the setup lock itself:
// call it without holding it. Keys are written in byte order.
norvi::Result<norvi::Json> setup_state(GmailSetup& setup);
// The summary built from state the caller already holds the lock for, at monotonic time `now`.
norvi::Result<norvi::Json> summarize_setup(const GmailSetup& setup, const GmailSetupState& state,
                                           std::chrono::steady_clock::time_point now);

// {"id":…,"subject":…,"from":…,"date":…,"snippet":…} without white space; only the quotation mark, the
// backslash and U+0000 to U+001F are escaped (\b \t \n \f \r, else \u00xx in lowercase hex). Never fails.
std::string serialize_inbox_preview(const InboxPreview& preview);

}  // namespace gmail_oauth
