// The mail command layers of "norvi_gmail", "norvi_transmit" and "norvi_recovered_mail": what the commands do around
// their work. "norvi_recovered_mail" tests no window itself: it reads the main-window epoch at once and hands the
// recovered-mail work (`recovered_mail_ui::handle_request`) the calling window, that epoch value and copies of
// `RecoveredMailLocal` and `CoreSetup`; the work answers every refusal inside its JSON value.
// Both bind a request to the current main window and Transmit session (the window binding text
// "main-w<epoch>-s<generation>") and hand the work the Transmit owner check, which the work may call any number of
// times (a connect's listener thread for as long as its flow runs).
//
// "norvi_gmail" resets the Transmit session before a connect, cancel or disconnect. "norvi_transmit" has two roads
// (`transmit_outgoing_road`): the outgoing requests go to the outgoing work; every other request is a mailbox read
// on this blocking thread, without the session's lock, after which the owner check runs again, a failed read
// resets the session it began in, and the answer is built under the session's lock (`transmit::handle_request`).
// No lock is held across the read, and the session's lock never together with the hub client's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/command_layer.hpp"
#include "gmail/request_context.hpp"
#include "mail/transmit/outgoing_road.hpp"
#include "platform/app_host.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {
class GmailSetup;
}
struct TransmitState;

namespace velko_norvi {

struct CoreSetup;
struct MailWindowEpoch;
struct Tarve;

inline constexpr char kChannelWord[] = "lite";
inline constexpr char kSessionUnavailable[] = "TRANSMIT_SESSION_UNAVAILABLE";
inline constexpr char kTransmitSetupRequired[] = "TRANSMIT_SETUP_REQUIRED";
inline constexpr char kClockUnavailable[] = "TRANSMIT_CLOCK_UNAVAILABLE";
inline constexpr char kOutgoingUnavailable[] = "TRANSMIT_OUTGOING_NATIVE_UNAVAILABLE";

// What the Transmit owner check of one command holds: the calling window, the window epoch and the session
// generation the command started with (and the counters they are compared with), core setup, the hub client and
// the Gmail setup that recorded the owner key at start-up.
struct TransmitOwnerCheck {
  norvi::AppHost* app = nullptr;
  std::string window;
  std::shared_ptr<MailWindowEpoch> epoch;
  std::uint64_t epoch_value = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> session_counter;
  std::uint64_t session_generation = 0;
  std::shared_ptr<CoreSetup> core;
  std::shared_ptr<Tarve> tarve;
  std::string channel = kChannelWord;
  std::shared_ptr<gmail_oauth::GmailSetup> gmail;
};

// Nothing when the owner still holds the main window, else one code: TRANSMIT_OWNER_WINDOW_CHANGED (another
// window, a new window epoch, core setup no longer complete, a new session, the window's state unknown),
// TRANSMIT_WINDOW_HIDDEN, TRANSMIT_NATIVE_PROFILE_UNAVAILABLE (the hub client's lock is broken) or
// TRANSMIT_NATIVE_PROFILE_CHANGED (no verified device id, or an owner key other than the one of start-up).
// Callable from any thread, any number of times.
norvi::Status transmit_owner_check(const TransmitOwnerCheck& check);

// "main-w<epoch>-s<session generation>".
std::string window_binding_text(std::uint64_t epoch, std::uint64_t session_generation);

// Installs the "norvi_gmail", "norvi_transmit" and "norvi_recovered_mail" bodies.
void register_mail_commands(CommandLayer& layer, OutgoingRoad outgoing = {});

}  // namespace velko_norvi
