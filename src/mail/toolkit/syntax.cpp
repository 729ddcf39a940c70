/*
 * Pure yes-or-no syntax tests for outgoing mail, plus two thin wrappers over the platform's hex
 * and SHA-256 functions. The tests build on one another: a message id is an address in angle
 * brackets, a references list is a list of message ids, and a list from JSON is turned into plain
 * strings before the same rule decides. They keep no state and can be called in any order.
 */
#include "mail/toolkit/syntax.hpp"

#include <cstring>

#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace gmail_outgoing::types {
namespace {

bool is_ascii_letter_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_local_part_char(char c) {
  // strchr also finds the terminating zero of its string, so without the '\0' test a zero byte
  // would count as an allowed character.
  return is_ascii_letter_or_digit(c) || (c != '\0' && std::strchr(".!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

bool is_domain_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!is_ascii_letter_or_digit(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

bool is_valid_address(std::string_view text) {
  if (text.size() > 254) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (local.empty() || local.size() > 64) return false;
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  for (char c : local) {
    if (!is_local_part_char(c)) return false;
  }
  if (domain.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                                       : dot - start);
    // An empty label fails here, which refuses a domain with a leading, trailing or doubled dot,
    // such as "b.org.".
    if (!is_domain_label(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_message_id(std::string_view text) {
  if (text.empty() || text.size() > 900) return false;
  if (text.front() != '<' || text.back() != '>' || text.size() < 2) return false;
  // The address rule inside limits a passing id to 254 + 2 = 256 bytes, well below the 900 tested
  // above.
  return is_valid_address(text.substr(1, text.size() - 2));
}

bool check_reference_texts(const std::vector<std::string>& list) {
  if (list.size() > 50) return false;
  std::size_t total = 0;
  for (const std::string& id : list) {
    if (!is_message_id(id)) return false;
    // With at most 50 ids of at most 256 bytes the sum cannot overflow; 16 ids of 256 bytes make
    // exactly 4096 and pass.
    total += id.size();
  }
  return total <= 4096;
}

bool check_references(const norvi::Json::array_t& list) {
  // Tested before the copy, so an overlong list is refused without copying its texts.
  if (list.size() > 50) return false;
  std::vector<std::string> texts;
  texts.reserve(list.size());
  for (const norvi::Json& entry : list) {
    if (!entry.is_string()) return false;
    texts.push_back(entry.get<std::string>());
  }
  return check_reference_texts(texts);
}

bool is_mail_id(std::string_view text) {
  return text.size() == 69 && text.substr(0, 5) == "mail-" && is_lower_hex(text.substr(5), 64);
}

bool is_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    if (!is_ascii_letter_or_digit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool is_lower_hex(std::string_view text, std::size_t n) {
  if (text.size() != n) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_bounded_text(std::string_view text, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const norvi::text::CodePoint c = norvi::text::decode_at(text, i);
    // max counts characters, not bytes: a two-byte "é" counts once. A length of 0 is refused,
    // which also keeps the loop from standing still.
    if (c.length == 0 || ++count > max || c.value <= 0x1F || (c.value >= 0x7F && c.value <= 0x9F)) return false;
    i += c.length;
  }
  return true;
}

}  // namespace gmail_outgoing::types

namespace gmail_outgoing::journal {

std::string hex_lower(std::string_view bytes) { return norvi::crypto::hex_encode(bytes); }

std::string sha256_hex_of(std::string_view bytes) { return norvi::crypto::sha256_hex(bytes); }

}  // namespace gmail_outgoing::journal
