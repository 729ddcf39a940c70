#include "family/exports.hpp"

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "family/checks.hpp"
#include "family/ledger.hpp"
#include "platform/text.hpp"

namespace family {

namespace {

// The domain of every UID: one label under ".local".
constexpr std::string_view kUidDomain = "norvi-family.local";

std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A value written into a calendar line without escaping (UID, DTSTART, DTEND): every control character goes, so
// the value stays on its own line whatever the ledger holds.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = norvi::text::decode_at(text, i);
    if (n == 0) {  // never kept: the strict reader lets no broken sequence in, but a value may come from elsewhere
      ++i;
      continue;
    }
    if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string ics_time(const Json& value) {
  std::string out;
  for (char c : without_controls(text_or_empty(value))) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

}  // namespace

std::string ics_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      case '\r': break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string ics_fold_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + line.size() / 70 * 3 + 2);
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t n = norvi::text::utf8_sequence(line, i);
    if (n == 0) n = 1;
    if (count + n > 75) {
      out += "\r\n ";
      count = 1;
    }
    out.append(line.substr(i, n));
    count += n;
    i += n;
  }
  out += "\r\n";
  return out;
}

std::string calendar_ics(const Json& ledger) {
  std::string out =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//VelkoArray//Norvi Local Calendar//EN\r\nCALSCALE:GREGORIAN\r\n";
  for (const Json& event : member(ledger, "events")) {
    out += "BEGIN:VEVENT\r\n";
    out += ics_fold_line("UID:" + without_controls(text_or_empty(member(event, "id"))) + "@" +
                         std::string(kUidDomain));
    out += ics_fold_line("DTSTART:" + ics_time(member(event, "start")));
    out += ics_fold_line("DTEND:" + ics_time(member(event, "end")));
    out += ics_fold_line("SUMMARY:" + ics_escape(text_or_empty(member(event, "title"))));
    out += ics_fold_line("DESCRIPTION:" + ics_escape(text_or_empty(member(event, "notes"))));
    out += "END:VEVENT\r\n";
  }
  out += "END:VCALENDAR\r\n";
  return out;
}

Result<Json> calendar_export(Transaction& tx) {
  Json reply = tx.unchanged_reply();
  reply["calendar"] = Json{{"filename", "norvi-calendar.ics"},
                           {"content", calendar_ics(tx.ledger())},
                           {"status", "LOCAL_EXPORT"}};
  return reply;
}

Result<Json> mobile_export(Transaction& tx) {
  const Json& ledger = tx.ledger();
  Json interests = Json::array();
  for (const Json& interest : member(ledger, "interests")) {
    interests.push_back(Json{{"label", member(interest, "label")}, {"status", member(interest, "status")}});
  }
  Json memories = Json::array();
  for (const Json& memory : member(ledger, "memories")) {
    memories.push_back(Json{{"text", member(memory, "text")}, {"title", member(memory, "title")}});
  }
  Json handoff = {{"authority", "NONE"},
                  {"created_at", now_seconds()},
                  {"delivery", "MANUAL_PRIVATE_HANDOFF"},
                  {"events", member(ledger, "events")},
                  {"generation", member(ledger, "generation")},
                  {"interests", std::move(interests)},
                  {"memories", std::move(memories)},
                  {"note", member(ledger, "mobile")},
                  {"projects", member(ledger, "projects")},
                  {"schema", "velko.norvi.care-handoff.v1"}};
  auto content = norvi::dump_compact_checked(handoff);  // keys of every object in ascending byte order
  if (!content) return error("ENCODE");
  Json reply = tx.unchanged_reply();
  const std::string integrity = tarve_client::routing_wire::digest(*content);
  reply["mobile"] = Json{{"filename", "norvi-care-handoff.json"},
                         {"content", std::move(*content)},
                         {"integrity_sha256", integrity},
                         {"status", "LOCAL_EXPORT"}};
  return reply;
}

}  // namespace family
