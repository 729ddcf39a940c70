#include "setup/local_profile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "tests/support/fs_fixtures.hpp"
#include "tests/support/profile_tree.hpp"
#include "tests/support/rig.hpp"

namespace local_profile {
namespace {

using test_support::TempDir;
using test_support::write_file;

constexpr const char kDevice[] = "dev-0123456789abcdef";
constexpr const char kAck[] = "READ_SELECTED_LOCAL_PROFILE_SOURCES";

std::string code(const Status& s) { return s.ok() ? "ok" : s.code(); }
template <typename T>
std::string code(const Result<T>& r) { return code(r.status()); }

// A collector whose clock stands still unless the test moves it.
ProfileCollector collector() {
  return new_collector([] { return std::chrono::steady_clock::time_point{}; },
                       [] { return std::chrono::system_clock::time_point{std::chrono::seconds(1760000000)}; });
}

std::string hex(char c) { return std::string(64, c); }

// ---- Facts ----

struct FactCase {
  const char* what;
  const char* field;
  Json candidate;
  Json want;  // null: refused
};

TEST(LocalProfileFacts, EachFieldKeepsWhatItsRulesAllowAndNormalisesIt) {
  const Json nul = nullptr;
  const FactCase cases[] = {
      {"name trimmed", "name", " Ada Lovelace ", "Ada Lovelace"},
      {"name of 81", "name", std::string(81, 'a'), nul},
      {"name with a control character", "name", "Ada\tL", nul},
      {"name with a marker after a space", "name", "my bearer token", nul},
      {"marker letters inside a word", "name", "Globearer x", "Globearer x"},
      {"interest Grace Notes holds race", "interests", "Grace Notes", nul},
      {"interest Choir", "interests", "Choir", Json{{"label", "Choir"}, {"topic", "Choir"}}},
      {"interest object", "interests", Json{{"topic", "Tea"}, {"label", "Green tea"}}, Json{{"label", "Green tea"}, {"topic", "Tea"}}},
      {"interest HEALTH", "interests", Json{{"topic", "HEALTH club"}}, nul},
      {"place all empty", "place", Json{{"country", ""}, {"postal", ""}, {"label", ""}}, nul},
      {"place DE", "place", Json{{"country", "DE"}},
       Json{{"country", "DE"}, {"label", ""}, {"latitude", nullptr}, {"longitude", nullptr}, {"postal", ""}}},
      {"place de", "place", Json{{"country", "de"}}, nul},
      {"place location", "place", Json{{"location", "Leeds"}, {"postal", "LS1 4"}},
       Json{{"country", ""}, {"label", "Leeds"}, {"latitude", nullptr}, {"longitude", nullptr}, {"postal", "LS1 4"}}},
      {"place postal with a dot", "place", Json{{"postal", "1.2"}}, nul},
      {"family", "family", Json{{"name", "Ana"}}, Json{{"name", "Ana"}, {"relation", ""}}},
      {"family without name", "family", Json{{"relation", "sister"}}, nul},
      {"payment 12.5 number", "payments", Json{{"title", "Rent"}, {"due_date", "2024-02-29"}, {"amount", 12.5}},
       Json{{"amount", "12.5"}, {"currency", nullptr}, {"due_date", "2024-02-29"}, {"status", "RECORDED"}, {"title", "Rent"}}},
      {"payment 12.345", "payments", Json{{"title", "Rent"}, {"due_date", "2024-02-29"}, {"amount", 12.345}}, nul},
      {"payment -3", "payments", Json{{"title", "Rent"}, {"due_date", "2024-02-29"}, {"amount", -3}}, nul},
      {"payment amount null, described", "payments", Json{{"description", "Gas"}, {"due_date", "2024-03-01"}, {"amount", nullptr}, {"currency", "EUR"}, {"status", "PAID"}},
       Json{{"amount", nullptr}, {"currency", "EUR"}, {"due_date", "2024-03-01"}, {"status", "PAID"}, {"title", "Gas"}}},
      {"payment status paid", "payments", Json{{"title", "Rent"}, {"due_date", "2024-02-29"}, {"status", "paid"}}, nul},
      {"payment 2025-02-29", "payments", Json{{"title", "Rent"}, {"due_date", "2025-02-29"}}, nul},
      {"payment 2000-02-29", "payments", Json{{"title", "Rent"}, {"due_date", "2000-02-29"}},
       Json{{"amount", nullptr}, {"currency", nullptr}, {"due_date", "2000-02-29"}, {"status", "RECORDED"}, {"title", "Rent"}}},
      {"payment 1900-02-29", "payments", Json{{"title", "Rent"}, {"due_date", "1900-02-29"}}, nul},
      {"payment currency eur", "payments", Json{{"title", "Rent"}, {"due_date", "2024-02-29"}, {"currency", "eur"}}, nul},
      {"event end before start", "events", Json{{"title", "Trip"}, {"start", "2025-05-02"}, {"end", "2025-05-01"}}, nul},
      {"event end equals start", "events", Json{{"title", "Trip"}, {"start", "2025-05-02"}, {"end", "2025-05-02"}},
       Json{{"end", "2025-05-02"}, {"start", "2025-05-02"}, {"timezone", nullptr}, {"title", "Trip"}}},
      {"event time", "events", Json{{"title", "Call"}, {"start", "2025-05-02T09:30:00Z"}, {"timezone", "UTC"}},
       Json{{"end", nullptr}, {"start", "2025-05-02T09:30:00Z"}, {"timezone", "UTC"}, {"title", "Call"}}},
      {"event hour 24", "events", Json{{"title", "Call"}, {"start", "2025-05-02T24:00:00Z"}}, nul},
      {"project", "projects", Json{{"title", "Shed"}}, Json{{"next_step", ""}, {"status", "IDEA"}, {"title", "Shed"}}},
      {"project status done", "projects", Json{{"title", "Shed"}, {"status", "done"}}, nul},
      {"zone Europe/Berlin", "timezones", Json{{"zone", "Europe/Berlin"}},
       Json{{"country", ""}, {"label", ""}, {"zone", "Europe/Berlin"}}},
      {"zone UTC", "timezones", Json{{"zone", "UTC"}, {"country", "GB"}}, Json{{"country", "GB"}, {"label", ""}, {"zone", "UTC"}}},
      {"zone Berlin", "timezones", Json{{"zone", "Berlin"}}, nul},
      {"zone ../etc/passwd", "timezones", Json{{"zone", "../etc/passwd"}}, nul},
      {"zone /etc/passwd", "timezones", Json{{"zone", "/etc/passwd"}}, nul},
      {"zone that is a folder", "timezones", Json{{"zone", "Europe/"}}, nul},
      {"unknown field", "hobbies", Json{{"topic", "x"}}, nul},
  };
  for (const FactCase& c : cases) {
    auto got = build_facts(c.field, c.candidate);
    if (c.want.is_null()) {
      EXPECT_FALSE(got.has_value()) << c.what << ": " << (got ? got->dump() : "");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
    auto again = build_facts(c.field, *got);
    ASSERT_TRUE(again.has_value()) << c.what;
    EXPECT_TRUE(norvi::strict_equal(*again, *got)) << c.what << ": a normalised value comes back unchanged";
  }
}

TEST(LocalProfileFacts, TheFactLimitDropsEveryLaterCandidateAndIsRecordedOnce) {
  ProfileCollector c = collector();
  for (int i = 0; i < 2003; ++i) {
    add_fact(c, "interests", "Topic " + std::to_string(i), hex('a'), hex('b'), "notes.md#line/" + std::to_string(i + 1),
             "labeled-text-v1");
  }
  EXPECT_EQ(c.records_read, 2000u);
  EXPECT_EQ(c.lists[1].facts.size(), 2000u);
  EXPECT_EQ(c.limits, std::vector<std::string>{"FACT_LIMIT"});
  // The same candidate at the same place is one fact; at another line it is another.
  ProfileCollector d = collector();
  add_fact(d, "family", Json{{"name", "Ana"}, {"relation", "sister"}}, hex('a'), hex('b'), "f.md#line/1", "labeled-text-v1");
  add_fact(d, "family", Json{{"name", "Ana"}, {"relation", "sister"}}, hex('a'), hex('b'), "f.md#line/1", "labeled-text-v1");
  add_fact(d, "family", Json{{"name", "Ana"}, {"relation", "sister"}}, hex('a'), hex('b'), "f.md#line/2", "labeled-text-v1");
  EXPECT_EQ(d.lists[0].facts.size(), 2u);
  EXPECT_EQ(d.records_read, 2u);
  const Json& fact = d.lists[0].facts[0];
  EXPECT_EQ(fact["id"], tarve_client::routing_wire::json_digest(Json::array(
                            {"velko.norvi.local-profile.v1", hex('a'), hex('b'), "f.md#line/1", "labeled-text-v1",
                             Json{{"name", "Ana"}, {"relation", "sister"}}})));
  EXPECT_EQ(fact["provenance"], Json::array({Json{{"observed_at", 1760000000}, {"parser", "labeled-text-v1"},
                                                  {"record_ref", "f.md#line/1"}, {"source_id", hex('a')},
                                                  {"source_sha256", hex('b')}}}));
}

// ---- Importers ----

struct Imported {
  std::optional<std::string> parser;
  Json facts;
  std::uint64_t skipped = 0;
};
Imported import(std::string_view text, std::string_view format, const std::string& ref = "R") {
  ProfileCollector c = collector();
  Imported out;
  out.parser = import_records(c, text, format, hex('a'), hex('b'), ref);
  out.facts = c.facts();
  out.skipped = c.skipped;
  return out;
}
std::vector<std::string> refs(const Json& list) {
  std::vector<std::string> out;
  for (const Json& f : list) out.push_back(f["provenance"][0]["record_ref"].get<std::string>());
  return out;
}

TEST(LocalProfileImporters, LabeledTextReadsItsKeysLineByLine) {
  const std::string text =
      "Notes\r\n\n# Owner Name: Ada Lovelace\ninterest: Grace Notes\ninterest: Choir\n"
      "payment: Rent | 2025-02-29\npayment: Rent | 2024-02-29 | 12.5\nfamily: Ana | sister | extra\n"
      "family: Ana | sister\nevent: Trip | 2025-05-02 | 2025-05-04\nproject: Shed\ntimezone: Europe/Berlin | DE\n"
      "Location: Leeds\ncountry: GB\nplace: York\nmy name: Second Name\n";
  auto r = import(text, "md", "notes.md");
  ASSERT_EQ(r.parser, "labeled-text-v1");
  EXPECT_EQ(r.facts["name"]["value"], "Ada Lovelace");
  EXPECT_EQ(r.facts["name"]["provenance"][0]["record_ref"], "notes.md#line/3");
  EXPECT_EQ(r.facts["interests"].size(), 1u);
  EXPECT_EQ(r.facts["interests"][0]["value"], (Json{{"label", "Choir"}, {"topic", "Choir"}}));
  ASSERT_EQ(r.facts["payments"].size(), 1u);
  EXPECT_EQ(r.facts["payments"][0]["value"],
            (Json{{"amount", "12.5"}, {"currency", nullptr}, {"due_date", "2024-02-29"}, {"status", "RECORDED"}, {"title", "Rent"}}));
  EXPECT_EQ(refs(r.facts["family"]), std::vector<std::string>{"notes.md#line/9"});
  EXPECT_EQ(r.facts["events"][0]["value"]["end"], "2025-05-04");
  EXPECT_EQ(r.facts["projects"][0]["value"]["status"], "IDEA");
  EXPECT_EQ(r.facts["timezones"][0]["value"], (Json{{"country", "DE"}, {"label", ""}, {"zone", "Europe/Berlin"}}));
  // The later place line replaces the earlier one; the place is offered once, after the last line.
  EXPECT_EQ(r.facts["place"]["value"]["label"], "York");
  EXPECT_EQ(r.facts["place"]["value"]["country"], "GB");
  EXPECT_EQ(r.facts["place"]["provenance"][0]["record_ref"], "notes.md#place");

  // A credential key as a key, or a marker anywhere, refuses the whole file.
  EXPECT_FALSE(import("Password: x\nowner name: Ada\n", "txt").parser);
  EXPECT_FALSE(import("owner name: Ada\nnote: ghp_abc\n", "txt").parser);
  EXPECT_EQ(import("no facts here\n", "txt").parser, "labeled-text-v1");
  EXPECT_FALSE(import("x", "pdf").parser);
}

TEST(LocalProfileImporters, ICalendarTakesCompletedEventsWithPlainStartLines) {
  const std::string text =
      "BEGIN:VCALENDAR\nBEGIN:VEVENT\nSUMMARY:Dentist\\, check-up\\; early\nDTSTART:20250502T093000Z\n"
      "DTEND:20250502T100000Z\nEND:VEVENT\nBEGIN:VEVENT\nSUMMARY:Local time\nDTSTART:20250502T093000\nEND:VEVENT\n"
      "BEGIN:VEVENT\nSUMMARY:Zoned\nDTSTART;TZID=Europe/Berlin:20250502T093000Z\nEND:VEVENT\n"
      "BEGIN:VEVENT\nSUMMARY:All day\r\nDTSTART:20250610\r\nEND:VEVENT\nBEGIN:VEVENT\nSUMMARY:Never closed\n"
      "DTSTART:20250611\nBEGIN:VEVENT\nSUMMARY:After the open one\nDTSTART:20250612\nEND:VEVENT\nEND:VCALENDAR\n";
  auto r = import(text, "ics", "cal.ics");
  ASSERT_EQ(r.parser, "ical-v1");
  ASSERT_EQ(r.facts["events"].size(), 3u);
  EXPECT_EQ(r.facts["events"][0]["value"],
            (Json{{"end", "2025-05-02T10:00:00Z"}, {"start", "2025-05-02T09:30:00Z"}, {"timezone", nullptr},
                  {"title", "Dentist, check-up; early"}}));
  EXPECT_EQ(r.facts["events"][1]["value"]["title"], "All day");
  EXPECT_EQ(r.facts["events"][1]["value"]["start"], "2025-06-10");
  EXPECT_EQ(refs(r.facts["events"]), (std::vector<std::string>{"cal.ics#event/1", "cal.ics#event/4", "cal.ics#event/5"}));
}

TEST(LocalProfileImporters, CsvRowsAreRecordsUnderTheirHeader) {
  auto r = import("Title,due_date,amount\r\nRent,2024-02-29,12.5\nGas,2024-03-01\n\"Water, cold\",\"2024-04-01\"  ,\"3\"\n", "csv", "pay.csv");
  ASSERT_EQ(r.parser, "csv-v1");
  EXPECT_EQ(refs(r.facts["payments"]), (std::vector<std::string>{"pay.csv#row/2", "pay.csv#row/4"}));
  EXPECT_EQ(r.facts["payments"][1]["value"]["title"], "Water, cold");
  EXPECT_EQ(r.skipped, 1u) << "the row of two cells under three columns";
  EXPECT_EQ(import("kind,title,start\nevent,Trip,2025-05-02\n", "csv").facts["events"].size(), 1u);
  EXPECT_EQ(import("name,relation\nAna,sister", "csv").facts["family"].size(), 1u) << "a last row without a line feed";

  const char* refused[] = {"title,due_date\na\"b,2024-02-29\n", "title\n\"open\n", "title\n\"a\"x\n",
                           "title,token\nx,y\n", "title\nsk-proj\n"};
  for (const char* text : refused) EXPECT_FALSE(import(text, "csv").parser) << text;
  EXPECT_FALSE(import("t\n" + std::string(4097, 'x') + "\n", "csv").parser) << "a field beyond 4096 bytes";
  EXPECT_TRUE(import("t\n" + std::string(4096, 'x') + "\n", "csv").parser);
  EXPECT_FALSE(import(std::string(65, ',') + "\n", "csv").parser) << "65 commas";
  EXPECT_TRUE(import(std::string(64, ',') + "\n", "csv").parser);
  std::string rows = "t\n";
  for (int i = 0; i < 1999; ++i) rows += "x\n";
  EXPECT_TRUE(import(rows, "csv").parser) << "2000 rows";
  EXPECT_FALSE(import(rows + "x\n", "csv").parser) << "2001 rows";
  EXPECT_TRUE(import(rows + "x", "csv").parser) << "a last row without a line feed is not counted";
}

TEST(LocalProfileImporters, JsonIsReadStrictlyAndRoutedByKind) {
  auto r = import(R"([{"kind":"event","title":"Trip","start":"2025-05-02"},3,{"kind":"interest","topic":"Tea"}])", "json", "f.json");
  ASSERT_EQ(r.parser, "json-v1");
  EXPECT_EQ(refs(r.facts["events"]), std::vector<std::string>{"f.json#/0"});
  EXPECT_EQ(refs(r.facts["interests"]), std::vector<std::string>{"f.json#/2"});
  auto o = import(R"({"profile":{"owner_name":"Ada","zip":"LS1","location":"Leeds"},"family":[{"name":"Ana"}],"interests":["Chess"]})",
                  "json", "f.json");
  EXPECT_EQ(o.facts["name"]["provenance"][0]["record_ref"], "f.json#/profile/name");
  EXPECT_EQ(o.facts["place"]["value"]["postal"], "LS1");
  EXPECT_EQ(o.facts["place"]["provenance"][0]["record_ref"], "f.json#/profile/place");
  EXPECT_EQ(refs(o.facts["family"]), std::vector<std::string>{"f.json#/family/0"});
  EXPECT_EQ(refs(o.facts["interests"]), std::vector<std::string>{"f.json#/interests/0"});
  EXPECT_EQ(refs(import(R"({"kind":"project","title":"Shed"})", "json", "f.json").facts["projects"]),
            std::vector<std::string>{"f.json#/"});
  EXPECT_EQ(import("\"just text\"", "json").parser, "json-v1");

  // Refused like text that is not JSON: a credential key at any depth, a repeated key, nesting past the reader's
  // bound (never a crash).
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[";
  const std::string refused[] = {R"({"family":[{"name":"Ana","extra":{"Token":"x"}}]})", R"({"a":1,"a":2})", deep,
                                 std::string(129, '[') + std::string(129, ']'), "{", "[1] 2"};
  for (const std::string& text : refused) EXPECT_FALSE(import(text, "json").parser) << text.substr(0, 60);
  EXPECT_TRUE(import(std::string(128, '[') + std::string(128, ']'), "json").parser);
}

// ---- The record ----

// A profile under ALLOW with one source, one observation and one fact of each kind given.
Json allowed_profile() {
  Json p = new_profile();
  p["permission"] = "ALLOW";
  p["generation"] = 4;
  Json source = {{"id", hex('a')}, {"path", "/home/o/notes"}, {"label", "notes"}, {"kind", "directory"},
                 {"enabled", true}, {"binding", {{"dev", 2049}, {"ino", 77}, {"uid", 1000}}},
                 {"observations", Json::array({Json{{"sha256", hex('b')}, {"record_ref", "n#1.md"},
                                                    {"parser", "labeled-text-v1"}, {"observed_at", 0}}})}};
  p["sources"] = Json::array({source});
  ProfileCollector c = collector();
  c.observed_at = 0;
  add_fact(c, "name", "Ada", hex('a'), hex('b'), "n#1.md#line/3", "labeled-text-v1");
  add_fact(c, "place", Json{{"country", "GB"}}, hex('a'), hex('b'), "n#1.md#place", "labeled-text-v1");
  add_fact(c, "family", Json{{"name", "Ana"}}, hex('a'), hex('b'), "n#1.md#line/4", "labeled-text-v1");
  p["profile"] = c.facts();
  p["last_refresh"] = Json{{"status", "READY"}, {"observed_at", 0}, {"files_read", 1}, {"bytes_read", 10},
                           {"records_read", 3}, {"skipped", 0}, {"limits", Json::array()}};
  return p;
}

TEST(LocalProfileRecord, TheValidatorTakesWhatIsStoredAndRefusesEveryFault) {
  EXPECT_EQ(code(decode_profile(new_profile())), "ok");
  EXPECT_EQ(code(decode_profile(allowed_profile())), "ok");
  struct Change {
    const char* what;
    std::function<void(Json&)> change;
    const char* want;
  };
  const Change cases[] = {
      {"generation 2^53 - 1", [](Json& p) { p["generation"] = 9007199254740991ull; }, "ok"},
      {"generation 2^53", [](Json& p) { p["generation"] = 9007199254740992ull; }, "LOCAL_PROFILE_STATE_INVALID"},
      {"generation 1.0", [](Json& p) { p["generation"] = 1.0; }, "LOCAL_PROFILE_STATE_INVALID"},
      {"DENY with a fact", [](Json& p) { p["permission"] = "DENY"; }, "LOCAL_PROFILE_REVOKED_FACTS"},
      {"UNSET with a fact", [](Json& p) { p["permission"] = "UNSET"; }, "LOCAL_PROFILE_REVOKED_FACTS"},
      {"DENY without facts", [](Json& p) { p["permission"] = "DENY"; clear_facts(p); }, "ok"},
      {"record_ref without #", [](Json& p) { p["profile"]["family"][0]["provenance"][0]["record_ref"] = "n#1.md"; },
       "LOCAL_PROFILE_STATE_INVALID"},
      {"record_ref of another file", [](Json& p) { p["profile"]["family"][0]["provenance"][0]["record_ref"] = "n#2.md#line/4"; },
       "LOCAL_PROFILE_STATE_INVALID"},
      {"record_ref R#", [](Json& p) { p["profile"]["family"][0]["provenance"][0]["record_ref"] = "n#1.md#"; }, "ok"},
      {"another parser", [](Json& p) { p["profile"]["family"][0]["provenance"][0]["parser"] = "csv-v1"; },
       "LOCAL_PROFILE_STATE_INVALID"},
      {"another time", [](Json& p) { p["profile"]["family"][0]["provenance"][0]["observed_at"] = 1; },
       "LOCAL_PROFILE_STATE_INVALID"},
      {"a disabled source still matches", [](Json& p) { p["sources"][0]["enabled"] = false; }, "ok"},
      {"lower-case country", [](Json& p) { p["profile"]["place"]["value"]["country"] = "gb"; }, "LOCAL_PROFILE_STATE_INVALID"},
      {"a trailing space", [](Json& p) { p["profile"]["name"]["value"] = "Ada "; }, "LOCAL_PROFILE_STATE_INVALID"},
      {"two sources of one id", [](Json& p) { p["sources"].push_back(p["sources"][0]); }, "LOCAL_PROFILE_STATE_INVALID"},
      {"status INFERRED", [](Json& p) { p["profile"]["name"]["status"] = "INFERRED"; }, "LOCAL_PROFILE_STATE_INVALID"},
      {"no provenance", [](Json& p) { p["profile"]["name"]["provenance"] = Json::array(); }, "LOCAL_PROFILE_STATE_INVALID"},
      {"files_read 257", [](Json& p) { p["last_refresh"]["files_read"] = 257; }, "LOCAL_PROFILE_STATE_INVALID"},
      {"unknown limit", [](Json& p) { p["last_refresh"]["limits"] = Json::array({"SIZE_LIMIT"}); }, "LOCAL_PROFILE_STATE_INVALID"},
      {"extra top key", [](Json& p) { p["x"] = 1; }, "LOCAL_PROFILE_UNKNOWN_OR_MISSING_FIELD"},
      {"extra source key", [](Json& p) { p["sources"][0]["x"] = 1; }, "LOCAL_PROFILE_UNKNOWN_OR_MISSING_FIELD"},
      {"extra binding key", [](Json& p) { p["sources"][0]["binding"]["x"] = 1; }, "LOCAL_PROFILE_UNKNOWN_OR_MISSING_FIELD"},
      {"extra observation key", [](Json& p) { p["sources"][0]["observations"][0]["x"] = 1; }, "LOCAL_PROFILE_UNKNOWN_OR_MISSING_FIELD"},
      {"extra facts key", [](Json& p) { p["profile"]["x"] = Json::array(); }, "LOCAL_PROFILE_UNKNOWN_OR_MISSING_FIELD"},
      {"extra fact key", [](Json& p) { p["profile"]["name"]["x"] = 1; }, "LOCAL_PROFILE_UNKNOWN_OR_MISSING_FIELD"},
      {"extra value key", [](Json& p) { p["profile"]["family"][0]["value"]["x"] = 1; }, "LOCAL_PROFILE_UNKNOWN_OR_MISSING_FIELD"},
      {"extra provenance key", [](Json& p) { p["profile"]["name"]["provenance"][0]["x"] = 1; }, "LOCAL_PROFILE_UNKNOWN_OR_MISSING_FIELD"},
      {"extra last_refresh key", [](Json& p) { p["last_refresh"]["x"] = 1; }, "LOCAL_PROFILE_UNKNOWN_OR_MISSING_FIELD"},
      {"missing key", [](Json& p) { p.erase("last_refresh"); }, "LOCAL_PROFILE_UNKNOWN_OR_MISSING_FIELD"},
      {"profile not an object", [](Json& p) { p["profile"] = Json::array(); }, "LOCAL_PROFILE_OBJECT_REQUIRED"},
  };
  for (const Change& c : cases) {
    Json p = allowed_profile();
    c.change(p);
    EXPECT_EQ(code(decode_profile(p)), c.want) << c.what;
  }
  EXPECT_EQ(code(decode_profile(Json::array())), "LOCAL_PROFILE_OBJECT_REQUIRED");
}

TEST(LocalProfileRecord, ADocumentIsReboundOnlyFromItsOwnBinding) {
  const Json data = allowed_profile();
  const std::string from = owner_binding("dev-1111111111111111");
  EXPECT_EQ(owner_binding("dev-1"), tarve_client::routing_wire::json_digest(
                                        Json::array({"velko.norvi.local-profile.owner.v1", "dev-1"})));
  auto doc = velko_norvi::encode_envelope(velko_norvi::local_profile_store_instance(), from, data);
  ASSERT_TRUE(doc.ok());
  auto moved = rebind_document(*doc, "dev-1111111111111111", "dev-2222222222222222");
  ASSERT_TRUE(moved.ok()) << code(moved);
  const Json out = Json::parse(*moved);
  EXPECT_EQ(out["machine_id"], owner_binding("dev-2222222222222222"));
  EXPECT_EQ(out["checksum"], tarve_client::routing_wire::json_digest(Json::array(
                                 {"velko.norvi.local-profile.storage.v1", owner_binding("dev-2222222222222222"), data})));
  EXPECT_EQ(out["data"], data);
  EXPECT_EQ(code(rebind_document(*doc, "dev-3333333333333333", "dev-2222222222222222")), "LOCAL_PROFILE_STORE_BINDING_INVALID");
  Json hand = Json::parse(*doc);
  hand["data"]["generation"] = 5;
  EXPECT_EQ(code(rebind_document(hand.dump(), "dev-1111111111111111", "dev-2")), "LOCAL_PROFILE_STORE_BINDING_INVALID");
  EXPECT_EQ(code(rebind_document("{", "a", "b")), "LOCAL_PROFILE_STORE_CORRUPT");
  EXPECT_EQ(code(rebind_document(std::string(4194305, ' '), "a", "b")), "LOCAL_PROFILE_STORE_LIMIT");
  Json extra = Json::parse(*doc);
  extra["x"] = 1;
  EXPECT_EQ(code(rebind_document(extra.dump(), "dev-1111111111111111", "b")), "LOCAL_PROFILE_UNKNOWN_OR_MISSING_FIELD");
}

// ---- Custody and the walk ----

class LocalProfileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((tmp / "data").c_str(), 0700);
    ::mkdir((tmp / "src").c_str(), 0700);
  }
  std::string data() const { return tmp / "data"; }
  std::string src(const std::string& rest = "") const { return tmp / ("src" + (rest.empty() ? "" : "/" + rest)); }
  Result<Json> ask(const Json& request, const Options& options = {}) { return handle_op(data(), kDevice, request, options); }
  Json ok(const Json& request, const Options& options = {}) {
    auto r = ask(request, options);
    EXPECT_TRUE(r.ok()) << request.dump() << " " << code(r);
    return r.ok() ? *r : Json();
  }
  std::uint64_t generation() { return ok(Json{{"op", "get"}})["data"]["generation"].get<std::uint64_t>(); }
  Json op(const char* name, Json extra = Json::object()) {
    extra["op"] = name;
    extra["expected_generation"] = generation();
    return extra;
  }
  Json allow() { return op("allow", {{"acknowledgement", kAck}}); }
  Json select(const std::string& path) { return op("select_source", {{"path", path}}); }
  TempDir tmp;
};

TEST_F(LocalProfileFiles, PickingRefusesUnsafeAndPrivatePathsBeforeOpeningThem) {
  write_file(src("notes.md"), "owner name: Ada\n");
  write_file(src("x.pdf"), "%PDF");
  write_file(src("big.md"), std::string(2097153, 'a'));
  write_file(src("max.md"), std::string(2097152, 'a'));
  write_file(src("twice.md"), "x");
  ASSERT_EQ(::link(src("twice.md").c_str(), src("twice-again.md").c_str()), 0);
  ASSERT_EQ(::symlink(src("notes.md").c_str(), src("link.md").c_str()), 0);
  ASSERT_EQ(::symlink(src("absent.md").c_str(), src("dangling.md").c_str()), 0);
  ASSERT_EQ(::symlink(src().c_str(), src("linked").c_str()), 0);
  ::mkdir(src(".config").c_str(), 0700);
  write_file(src(".config/plain.md"), "x");
  ::mkdir(src("Secrets").c_str(), 0700);
  write_file(src("Secrets/plain.md"), "x");
  write_file(src("x.DB"), "x");
  write_file(src("sk-notes.md"), "x");
  ASSERT_EQ(::mkfifo(src("fifo.md").c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* want;
  } cases[] = {
      {"notes.md", "LOCAL_PROFILE_PATH_INVALID"},
      {src("../src/notes.md"), "LOCAL_PROFILE_PATH_INVALID"},
      {"/" + std::string(4096, 'a'), "LOCAL_PROFILE_PATH_INVALID"},
      {src(".config/plain.md"), "LOCAL_PROFILE_PRIVATE_SOURCE_REFUSED"},
      {src("Secrets/plain.md"), "LOCAL_PROFILE_PRIVATE_SOURCE_REFUSED"},
      {src("x.DB"), "LOCAL_PROFILE_PRIVATE_SOURCE_REFUSED"},
      {src("sk-notes.md"), "LOCAL_PROFILE_PRIVATE_SOURCE_REFUSED"},
      // Out of reach: nothing there, a folder on the way that is not there, a file where the way needs a folder.
      {src("absent.md"), "LOCAL_PROFILE_SOURCE_UNAVAILABLE"},
      {src("absent/notes.md"), "LOCAL_PROFILE_SOURCE_UNAVAILABLE"},
      {src("notes.md/x.md"), "LOCAL_PROFILE_SOURCE_UNAVAILABLE"},
      {src("link.md"), "LOCAL_PROFILE_UNSAFE_SOURCE"},
      {src("dangling.md"), "LOCAL_PROFILE_UNSAFE_SOURCE"},
      {src("linked/notes.md"), "LOCAL_PROFILE_UNSAFE_SOURCE"},
      {src("twice.md"), "LOCAL_PROFILE_UNSAFE_SOURCE"},
      {src("big.md"), "LOCAL_PROFILE_UNSAFE_SOURCE"},
      {src("fifo.md"), "LOCAL_PROFILE_UNSAFE_SOURCE"},
      {src("x.pdf"), "LOCAL_PROFILE_FORMAT_UNSUPPORTED"},
      {src("max.md"), "ok"},
      {src("./notes.md"), "ok"},
      {src(), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(read_source(c.path)), c.want) << c.path;
  // Through the request, a credential marker in the path is refused by the text rule before custody.
  ok(allow());
  EXPECT_EQ(code(ask(select(src("sk-notes.md")))), "LOCAL_PROFILE_PATH_INVALID");
  EXPECT_EQ(code(ask(select(src(".config/plain.md")))), "LOCAL_PROFILE_PRIVATE_SOURCE_REFUSED");

  auto source = read_source(src("notes.md"));
  ASSERT_TRUE(source.ok());
  struct stat st;
  ASSERT_EQ(::stat(src("notes.md").c_str(), &st), 0);
  const Json binding = {{"dev", static_cast<std::uint64_t>(st.st_dev)}, {"ino", st.st_ino}, {"uid", st.st_uid}};
  EXPECT_EQ(*source, (Json{{"binding", binding}, {"enabled", true},
                           {"id", tarve_client::routing_wire::json_digest(Json::array({"velko.norvi.local-profile.v1", src("notes.md"), binding}))},
                           {"kind", "file"}, {"label", "notes.md"}, {"observations", Json::array()}, {"path", src("notes.md")}}));
  // The same path after the file was replaced is another source.
  ASSERT_EQ(::rename(src("notes.md").c_str(), src("notes-old.txt").c_str()), 0);
  write_file(src("notes.md"), "owner name: Ada\n");
  auto replaced = read_source(src("notes.md"));
  ASSERT_TRUE(replaced.ok());
  EXPECT_NE((*replaced)["id"], (*source)["id"]);
  EXPECT_EQ(read_source(src())->at("kind"), "directory");
}

TEST_F(LocalProfileFiles, ALabelKeepsItsFirst160Characters) {
  std::string name;
  for (int i = 0; i < 90; ++i) name += "\xc3\xa9";  // é
  name += std::string(75, 'a');                     // 165 characters in 255 bytes
  ASSERT_EQ(::mkdir(src(name).c_str(), 0700), 0);
  auto source = read_source(src(name));
  ASSERT_TRUE(source.ok()) << code(source);
  EXPECT_EQ((*source)["label"], name.substr(0, 180 + 70));
}

TEST_F(LocalProfileFiles, ARefreshReadsThePickedFolderInByteOrderAndAgainTheSame) {
  ::mkdir(src("sub").c_str(), 0700);
  write_file(src("notes.md"), "x\ny\n# Owner Name: Ada Lovelace\n");
  write_file(src("sub/b.txt"), "interest: Chess\n");
  write_file(src("A.txt"), "interest: Tea\n");
  write_file(src("skip.pdf"), "x");
  write_file(src("latin1.txt"), "interest: Caf\xe9\n");
  write_file(src("secrets.md"), "interest: hidden\n");
  write_file(src("tab\tname.md"), "interest: Tab\n");
  ASSERT_EQ(::mkfifo(src("pipe.md").c_str(), 0600), 0);
  ok(allow());
  const std::string id = ok(select(src()))["data"]["sources"][0]["id"];
  // Both refreshes read the clock the test holds still, so that what they read is all that may differ between
  // them: on the system clock the two could fall in different seconds.
  Options still;
  still.wall = [] { return std::chrono::system_clock::time_point{std::chrono::seconds(1760000000)}; };
  const Json first = ok(op("refresh"), still)["data"];
  const Json& obs = first["sources"][0]["observations"];
  std::vector<std::string> read;
  for (const Json& o : obs) read.push_back(o["record_ref"]);
  EXPECT_EQ(read, (std::vector<std::string>{"A.txt", "notes.md", "sub/b.txt"}));
  EXPECT_EQ(first["profile"]["name"]["value"], "Ada Lovelace");
  EXPECT_EQ(first["profile"]["name"]["provenance"][0]["record_ref"], "notes.md#line/3");
  EXPECT_EQ(first["profile"]["name"]["provenance"][0]["source_id"], id);
  const Json& last = first["last_refresh"];
  // latin1.txt is read, then passed over as not UTF-8; the name with a tab is read, then passed over since its
  // reference cannot be stored.
  EXPECT_EQ(last["files_read"], 5);
  // skip.pdf, latin1.txt, secrets.md, the name with a tab and the FIFO.
  EXPECT_EQ(last["skipped"], 5);
  EXPECT_EQ(last["status"], "PARTIAL");
  EXPECT_EQ(last["limits"], Json::array());
  EXPECT_EQ(last["observed_at"], 1760000000);
  const Json second = ok(op("refresh"), still)["data"];
  EXPECT_EQ(second["profile"], first["profile"]);
  EXPECT_EQ(second["sources"], first["sources"]);
}

TEST_F(LocalProfileFiles, ANameThatIsNotUtf8IsPassedOverAsANameWithATabIs) {
  // A file named in Latin-1, and a file inside a folder so named: each reference would not name its file.
  ::mkdir(src("caf\xe9").c_str(), 0700);
  write_file(src("caf\xe9/inside.md"), "interest: Inside\n");
  write_file(src("r\xe9sum\xe9.md"), "interest: Resume\n");
  write_file(src("plain.md"), "interest: Plain\n");
  ok(allow());
  ok(select(src()));
  const Json data = ok(op("refresh"))["data"];
  std::vector<std::string> refs;
  for (const Json& o : data["sources"][0]["observations"]) refs.push_back(o["record_ref"]);
  EXPECT_EQ(refs, std::vector<std::string>{"plain.md"});
  EXPECT_EQ(data["last_refresh"]["files_read"], 3);
  EXPECT_EQ(data["last_refresh"]["skipped"], 2);
  EXPECT_EQ(data.dump().find("\xef\xbf\xbd"), std::string::npos);  // no U+FFFD anywhere
}

TEST_F(LocalProfileFiles, LimitsStopTheWalkWithoutFailingIt) {
  // 5,000 unsupported files: the listing keeps 4,096 names and the walk stops at 4,096 entries.
  ::mkdir(src("many").c_str(), 0700);
  for (int i = 0; i < 5000; ++i) write_file(src("many/f" + std::to_string(i) + ".bin"), "");
  // Nine folders deep.
  std::string deep = src("deep");
  ::mkdir(deep.c_str(), 0700);
  for (int i = 1; i <= 9; ++i) {
    deep += "/d" + std::to_string(i);
    ::mkdir(deep.c_str(), 0700);
    write_file(deep + "/n.md", "interest: Level " + std::to_string(i) + "\n");
  }
  // 257 small files.
  ::mkdir(src("files").c_str(), 0700);
  for (int i = 0; i < 257; ++i) write_file(src("files/f" + std::to_string(1000 + i) + ".txt"), "x\n");
  ok(allow());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"many", "ENTRY_LIMIT"}, {"deep", "DEPTH_LIMIT"}, {"files", "FILE_LIMIT"}};
  for (const auto& [folder, limit] : cases) {
    ok(op("forget"));
    ok(allow());
    ok(select(src(folder)));
    const Json last = ok(op("refresh"))["data"]["last_refresh"];
    EXPECT_EQ(last["limits"], Json::array({limit})) << folder;
    EXPECT_EQ(last["status"], "PARTIAL") << folder;
    if (folder == "deep") {
      EXPECT_EQ(last["files_read"], 7) << "the note of d8 lies at depth 9, which is not visited";
    }
    if (folder == "files") {
      EXPECT_EQ(last["files_read"], 256);
    }
  }
  // The time budget, on an injected clock that jumps ten seconds at the twentieth entry.
  ok(op("forget"));
  ok(allow());
  ok(select(src("files")));
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  Options options;
  options.monotonic = [now] { return *now; };
  int seen = 0;
  options.entry_visited = [&](const std::string&) {
    if (++seen == 20) *now += std::chrono::seconds(10);
  };
  const Json last = ok(op("refresh"), options)["data"]["last_refresh"];
  EXPECT_EQ(last["limits"], Json::array({"TIME_LIMIT"}));
  EXPECT_EQ(last["files_read"], 18);
}

TEST_F(LocalProfileFiles, AChangedSourceFailsTheRefreshAndStoresNothing) {
  write_file(src("notes.md"), "owner name: Ada\n");
  ok(allow());
  ok(select(src("notes.md")));
  ok(select(src()));
  // A file appended while it is read.
  Options options;
  options.file_read = [&](const std::string&) {
    int fd = ::open(src("notes.md").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "more\n", 5), 5);
    ::close(fd);
  };
  const std::uint64_t before = generation();
  EXPECT_EQ(code(ask(op("refresh"), options)), "LOCAL_PROFILE_SOURCE_CHANGED");
  EXPECT_EQ(generation(), before);
  EXPECT_TRUE(ask(op("refresh")).ok());
  // The picked file replaced under the same name.
  ASSERT_EQ(::rename(src("notes.md").c_str(), src("old.txt").c_str()), 0);
  write_file(src("notes.md"), "owner name: Ada\n");
  EXPECT_EQ(code(ask(op("refresh"))), "LOCAL_PROFILE_SOURCE_CHANGED");
  EXPECT_EQ(generation(), before + 1);
}

TEST_F(LocalProfileFiles, RequestsCheckConsentGenerationAndIdentity) {
  EXPECT_EQ(code(ask(Json{{"op", "get"}, {"expected_generation", 0}})), "LOCAL_PROFILE_UNKNOWN_OR_MISSING_FIELD");
  EXPECT_EQ(code(ask(Json{{"op", "Get"}})), "LOCAL_PROFILE_OP_INVALID");
  EXPECT_EQ(code(ask(Json::array({"get"}))), "LOCAL_PROFILE_OP_REQUIRED");
  EXPECT_EQ(code(ask(select(src()))), "LOCAL_PROFILE_PERMISSION_REQUIRED");
  EXPECT_EQ(code(ask(op("refresh"))), "LOCAL_PROFILE_PERMISSION_REQUIRED");
  EXPECT_EQ(code(ask(op("allow", {{"acknowledgement", "read_selected_local_profile_sources"}}))),
            "LOCAL_PROFILE_ACKNOWLEDGEMENT_REQUIRED");
  for (const Json& stale : {Json("0"), Json(0.5), Json(0.0), Json(-1), Json(1)}) {
    Json r = allow();
    r["expected_generation"] = stale;
    EXPECT_EQ(code(ask(r)), "LOCAL_PROFILE_STALE_GENERATION") << stale.dump();
  }
  ok(allow());
  EXPECT_EQ(code(ask(op("select_source", {{"path", "  "}}))), "LOCAL_PROFILE_PATH_INVALID");
  EXPECT_EQ(code(ask(op("select_source", {{"path", 7}}))), "LOCAL_PROFILE_PATH_INVALID");
  EXPECT_EQ(code(ask(op("select_source", {{"path", std::string(70000, 'a')}}))), "LOCAL_PROFILE_REQUEST_LIMIT");
  EXPECT_EQ(code(ask(op("remove_source", {{"id", hex('c')}}))), "LOCAL_PROFILE_SOURCE_REQUIRED");
  EXPECT_EQ(code(ask(op("remove_source", {{"id", 5}}))), "LOCAL_PROFILE_SOURCE_REQUIRED");
  // Selecting one path twice lists it once and advances the generation twice.
  const std::uint64_t g = generation();
  ok(select(src()));
  ok(select(src()));
  EXPECT_EQ(generation(), g + 2);
  EXPECT_EQ(ok(Json{{"op", "get"}})["data"]["sources"].size(), 1u);
  // An identity that cannot bind a store is refused before any folder exists.
  TempDir other;
  for (const std::string& id : {std::string(257, 'd'), std::string("dev-1\n"), std::string(), std::string("dev-\xff")}) {
    EXPECT_EQ(code(handle_op(other.path(), id, Json{{"op", "get"}})), "LOCAL_PROFILE_IDENTITY_INVALID");
  }
  EXPECT_TRUE(test_support::names_in(other.path()).empty());
  EXPECT_TRUE(handle_op(other.path(), std::string(256, 'd'), Json{{"op", "get"}}).ok());
}

// A deny that arrives while a refresh reads the tree at the limits: the deny advances the revocation counter at
// once and then waits for the store's lock, which the refresh holds, until it gives up busy; the refresh sees the
// change at its commit and stores nothing; the deny repeated stores DENY with no facts.
TEST_F(LocalProfileFiles, ADenyDuringARefreshRevokesItAndIsRepeatedWhenBusy) {
  ASSERT_TRUE(test_support::make_profile_tree(src()));
  ok(allow());
  ok(select(src()));
  const Json before = ok(Json{{"op", "get"}})["data"];
  const std::uint64_t g = before["generation"];
  std::string deny_answer;
  std::atomic<int> entries{0};
  Options refresh_options;
  refresh_options.entry_visited = [&](const std::string&) {
    if (++entries != 1000) return;
    std::promise<void> noted;
    Options deny_options;
    deny_options.epoch_noted = [&] { noted.set_value(); };
    std::thread deny([&] {
      deny_answer = code(handle_op(data(), kDevice, Json{{"op", "deny"}, {"expected_generation", g}}, deny_options));
    });
    noted.get_future().wait();
    deny.join();  // busy after the store's deadline: the refresh holds the lock
  };
  const auto refreshed = handle_op(data(), kDevice, Json{{"op", "refresh"}, {"expected_generation", g}}, refresh_options);
  EXPECT_EQ(deny_answer, "LOCAL_PROFILE_STORE_BUSY");
  EXPECT_EQ(code(refreshed), "LOCAL_PROFILE_PERMISSION_REVOKED");
  EXPECT_GT(entries.load(), 1000);
  EXPECT_EQ(ok(Json{{"op", "get"}})["data"], before) << "nothing was stored";
  const Json denied = ok(Json{{"op", "deny"}, {"expected_generation", g}})["data"];
  EXPECT_EQ(denied["permission"], "DENY");
  EXPECT_EQ(denied["profile"], empty_facts());
  EXPECT_EQ(denied["last_refresh"], nullptr);
  EXPECT_EQ(denied["sources"][0]["enabled"], false);
  EXPECT_EQ(denied["generation"], g + 1);
  const Json forgotten = ok(op("forget"))["data"];
  EXPECT_EQ(forgotten["permission"], "DENY");
  EXPECT_EQ(forgotten["sources"], Json::array());
}

// A refresh of the whole tree at the limits reads every file and finds every fact.
TEST_F(LocalProfileFiles, TheTreeAtTheLimitsIsReadWhole) {
  ASSERT_TRUE(test_support::make_profile_tree(src()));
  ok(allow());
  ok(select(src()));
  const Json data = ok(op("refresh"))["data"];
  const Json& last = data["last_refresh"];
  EXPECT_EQ(last["files_read"], 256);
  EXPECT_EQ(last["bytes_read"], 16777216);
  EXPECT_EQ(last["records_read"], 1792);
  EXPECT_EQ(last["skipped"], 3823);
  EXPECT_EQ(last["limits"], Json::array());
  EXPECT_EQ(data["profile"]["projects"].size(), 512u);
}

// Permission cases: they need an unprivileged user, since root reads what the owner cannot.
class LocalProfilePerms : public LocalProfileFiles {
 protected:
  void SetUp() override {
    NORVI_NEEDS_ORDINARY_USER("root bypasses permission bits");
    LocalProfileFiles::SetUp();
  }
};

TEST_F(LocalProfilePerms, EntriesTheOwnerCannotOpenAreSkippedAndAnUnreadablePickIsOutOfReach) {
  write_file(src("a.md"), "interest: Chess\n");
  write_file(src("locked.md"), "interest: Tea\n", 0000);
  ::mkdir(src("shut").c_str(), 0700);
  write_file(src("shut/in.md"), "interest: Hidden\n");
  ::chmod(src("shut").c_str(), 0300);
  ok(allow());
  ok(select(src()));
  const Json data = ok(op("refresh"))["data"];
  EXPECT_EQ(data["last_refresh"]["files_read"], 1);
  EXPECT_EQ(data["last_refresh"]["skipped"], 2);
  EXPECT_EQ(data["profile"]["interests"].size(), 1u);
  // The owner's own file and folder that cannot be opened, and a file under a folder the owner may not enter, are
  // out of reach: neither links nor another's files.
  ::mkdir(src("closed").c_str(), 0700);
  write_file(src("closed/in.md"), "interest: Closed\n");
  ::chmod(src("closed").c_str(), 0000);
  EXPECT_EQ(code(ask(select(src("locked.md")))), "LOCAL_PROFILE_SOURCE_UNAVAILABLE");
  EXPECT_EQ(code(ask(select(src("shut")))), "LOCAL_PROFILE_SOURCE_UNAVAILABLE");
  EXPECT_EQ(code(ask(select(src("closed/in.md")))), "LOCAL_PROFILE_SOURCE_UNAVAILABLE");
  ::chmod(src("closed").c_str(), 0700);
  // A file of another owner (root's), picked by its path, readable or not: not the owner's.
  EXPECT_EQ(code(read_source("/etc/hostname")), "LOCAL_PROFILE_UNSAFE_SOURCE");
  EXPECT_EQ(code(read_source("/etc/shadow")), "LOCAL_PROFILE_UNSAFE_SOURCE");
  EXPECT_EQ(code(read_source("/usr/share/zoneinfo")), "LOCAL_PROFILE_UNSAFE_SOURCE");
}

}  // namespace
}  // namespace local_profile
