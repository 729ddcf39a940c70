// The mail command layer of "norvi_gmail": what the command does around the Gmail settings body. It resets the
// Transmit session before a connect, cancel or disconnect, binds the request to the current main window and
// Transmit session (the window binding text "main-w<epoch>-s<generation>"), and hands the body the Transmit owner
// check, which a connect's listener thread keeps calling for as long as its flow runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/command_layer.hpp"
#include "platform/app_host.hpp"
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

// Installs the "norvi_gmail" body.
void register_mail_commands(CommandLayer& layer);

}  // namespace velko_norvi
