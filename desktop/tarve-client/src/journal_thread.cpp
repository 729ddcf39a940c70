/*
 * Turns the pinned hub identity into a thread id and holds the scoped routing commands to it.
 * Nothing is stored here: each call derives the id again from the id and key text it is given, so
 * a changed pin changes the thread at once. The guard asks for that id, then lets the request
 * through, writes the id into it, or gives a refusal code. The two Store forms only pass the
 * record's pins on to the forms that take plain values.
 */
#include "desktop/tarve-client/src/journal_thread.hpp"

#include <array>
#include <cstdint>

#include "desktop/tarve-client/src/routing_schemas.hpp"
#include "desktop/tarve-client/src/routing_wire.hpp"
#include "platform/crypto.hpp"

namespace journal_thread {

namespace {

constexpr std::array<std::string_view, 4> kScoped = {"norvi_turn_send", "norvi_routing_state_get",
                                                     "norvi_routing_consent_set", "norvi_routing_consent_revoke"};

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point that starts at byte i of valid UTF-8 text.
std::uint32_t code_point_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return c;
  // The lead byte gives the length and the first bits, and each continuation byte adds six more.
  // U+3000 is E3 80 80: n is 3, cp starts at 3, becomes 0xC0, then 0x3000.
  std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  std::uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool padded_with_white_space(std::string_view s) {
  if (s.empty()) return false;
  if (is_white_space(code_point_at(s, 0))) return true;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character, since a
  // wide space such as U+3000 cannot be told from its final byte.
  std::size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
  return is_white_space(code_point_at(s, last));
}

}  // namespace

norvi::Result<std::string> thread_id_for(const std::optional<std::string>& tarve_id,
                                         const std::optional<std::string>& tarve_pubkey_b64) {
  const auto unavailable = norvi::Status::Error(kJournalIdUnavailable);
  if (!tarve_id || padded_with_white_space(*tarve_id)) return unavailable;
  if (tarve_client::routing_wire::validate_definition("id", norvi::Json(*tarve_id))) return unavailable;
  if (!tarve_pubkey_b64) return unavailable;
  auto key = norvi::crypto::base64_decode(*tarve_pubkey_b64);
  // The key text itself goes into the digest, so a second spelling of the same 32 bytes would give
  // a second thread. Encoding the decoded bytes again and comparing leaves one accepted spelling.
  if (!key.ok() || key->size() != 32 || norvi::crypto::base64_encode(*key) != *tarve_pubkey_b64) return unavailable;
  const norvi::Json triple = norvi::Json::array({"velko.norvi.tarve-journal.v1", *tarve_id, *tarve_pubkey_b64});
  return "tarve-journal-" + tarve_client::routing_wire::json_digest(triple);
}

std::optional<std::string> require_thread(std::string_view command, norvi::Json& request,
                                          const std::optional<std::string>& tarve_id,
                                          const std::optional<std::string>& tarve_pubkey_b64) {
  bool scoped = false;
  for (auto name : kScoped) scoped = scoped || name == command;
  if (!scoped) return std::nullopt;
  const bool named = request.is_object() && request.contains("thread_id");
  auto current = thread_id_for(tarve_id, tarve_pubkey_b64);
  // Without a usable identity no named thread can be confirmed, so it is refused, while a request
  // that names none passes on unbound.
  if (!current.ok()) {
    if (named) return std::string(kJournalIdUnavailable);
    return std::nullopt;
  }
  if (named) {
    const auto& given = request["thread_id"];
    if (given.is_string() && given.get_ref<const std::string&>() == *current) return std::nullopt;
    return std::string(kThreadNotCurrent);
  }
  // Only an object can carry the bound thread; the routing input check refuses anything else later.
  if (request.is_object()) request["thread_id"] = *current;
  return std::nullopt;
}

norvi::Result<std::string> bind_current_thread(const tarve_client::Store& record) {
  return thread_id_for(record.tarve_id, record.tarve_pubkey_b64);
}

std::optional<std::string> require_current_thread(std::string_view command, norvi::Json& request,
                                                  const tarve_client::Store& record) {
  return require_thread(command, request, record.tarve_id, record.tarve_pubkey_b64);
}

}  // namespace journal_thread
