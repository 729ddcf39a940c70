// The hub journal's thread id, derived from the pinned hub identity, and the guard of the thread-scoped
// routing commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/tarve-client/src/desktop.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace journal_thread {

inline constexpr const char* kJournalIdUnavailable = "JOURNAL_ID_UNAVAILABLE";
inline constexpr const char* kThreadNotCurrent = "THREAD_NOT_CURRENT";

// "tarve-journal-" + json_digest(["velko.norvi.tarve-journal.v1", tarve_id, tarve_pubkey_b64]) when the pinned
// identity is usable: tarve_id present, not padded with white space and 1 to 256 characters; the key canonical
// padded base64 of 32 bytes. Otherwise fails with JOURNAL_ID_UNAVAILABLE.
norvi::Result<std::string> thread_id_for(const std::optional<std::string>& tarve_id,
                                         const std::optional<std::string>& tarve_pubkey_b64);

// Guards the four thread-scoped commands. A request without "thread_id" gets the current id (when there is
// one); one whose "thread_id" is not exactly the current id is refused. Gives nothing or a code; on a code the
// request is left unchanged.
std::optional<std::string> require_thread(std::string_view command, norvi::Json& request,
                                          const std::optional<std::string>& tarve_id,
                                          const std::optional<std::string>& tarve_pubkey_b64);

// The same over the device record's pins: the forms the command bodies call.
norvi::Result<std::string> bind_current_thread(const tarve_client::Store& record);
std::optional<std::string> require_current_thread(std::string_view command, norvi::Json& request,
                                                  const tarve_client::Store& record);

}  // namespace journal_thread
