// The small syntax checks and hex functions the outgoing mail code shares: e-mail addresses, message ids, the
// References list rule, identifiers, lower-case hex, bounded single-line text, and bytes or digests as lower-case
// hex. Every check answers true or false and reports no code of its own (the caller reports its own); none fails.
// The same checks serve the outgoing records, the message builder, the journal, the mailbox commands and the
// recovered-mail checks, so one syntax holds everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace gmail_outgoing::types {

// An address of at most 254 ASCII bytes: a dot-atom local part of 1 to 64 bytes, "@", and a domain of at least two
// labels of 1 to 63 letters, digits and hyphens (no hyphen at either end). No quoting, comments or spaces.
bool is_valid_address(std::string_view text);
// "<" + address + ">", 1 to 900 bytes in all.
bool is_message_id(std::string_view text);
// A References list: at most 50 message ids whose byte lengths add up to at most 4096.
bool check_reference_texts(const std::vector<std::string>& list);
// The same rule for a list read from a JSON document: every entry must be a JSON string.
bool check_references(const norvi::Json::array_t& list);
// "mail-" followed by 64 lower-case hex digits.
bool is_mail_id(std::string_view text);
// 1 to 128 bytes of A-Z, a-z, 0-9, "_" and "-".
bool is_identifier(std::string_view text);
// Exactly n bytes of 0-9 and a-f.
bool is_lower_hex(std::string_view text, std::size_t n);
// Well-formed UTF-8 of at most max characters (Unicode scalar values) without a control character
// (U+0000..U+001F, U+007F..U+009F; TAB included). The empty text passes.
bool is_bounded_text(std::string_view text, std::size_t max);

}  // namespace gmail_outgoing::types

namespace gmail_outgoing::journal {

// Two lower-case hex digits per byte, in byte order.
std::string hex_lower(std::string_view bytes);
// The SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex_of(std::string_view bytes);

}  // namespace gmail_outgoing::journal
