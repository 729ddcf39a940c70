// The read half of "norvi_transmit" for the local Gmail source: `handle_transmit_read` admits the caller, reads the
// Gmail configuration once, and lists folders, reads a page of previews, one full message, one attachment, or the
// source messages of the kept reply drafts. Its result is the read snapshot (`LocalGmailBinding`) that the
// Transmit view takes once; every later use re-checks the binding.
//
// It writes no file (the account access may keep a rotated refresh token). Its only state is the three caches in
// the locked `GmailSetupState`: the message index, the cursor table (at most 128 cursors, each valid for 300 s on
// the monotonic clock) and the attachment handles (written by `read_local_message`). The setup lock is held only
// for short sections, never across a call to Google; the binding is checked before and after every call to Google
// and once more at the end. Runs on a blocking thread, without the setup lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gmail/gmail_setup.hpp"
#include "gmail/local_gmail_binding.hpp"
#include "gmail/request_context.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {

inline constexpr std::size_t kPreviewPageLimit = 40;
inline constexpr std::chrono::seconds kCursorLifetime{300};

// The read snapshot of one request, or its one failure text (a bare code, or a sentence of a lower part).
norvi::Result<std::unique_ptr<LocalGmailBinding>> handle_transmit_read(
    std::shared_ptr<GmailSetup> setup, std::string_view window_label, const norvi::Json& request,
    bool setup_complete, const std::optional<gmail_delivery::TransmitRequestContext>& owner_authority);

// The folder id and display name of a Gmail system label that the Transmit window shows; nothing for others.
std::optional<std::pair<std::string, std::string>> system_label(std::string_view label_id);

// At most 128 bytes, no C0 control, DEL or C1 control character.
bool label_name_ok(std::string_view text);
// At most `max_count` Unicode scalar values of UTF-8, no control character (TAB, LF and CR allowed when
// `line_breaks`).
bool bounded_text_ok(std::string_view text, std::size_t max_count, bool line_breaks);

}  // namespace gmail_oauth
