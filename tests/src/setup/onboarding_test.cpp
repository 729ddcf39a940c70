/*
 * Tests the onboarding record from its single rules up to whole requests. The first tests call the
 * validators directly, each on a changed copy of the initial record. The request tests go through
 * handle_op with a temporary folder and a settable clock, so they also cover the store, the
 * merging of partial saves and the generation number that each change must name and then raises by
 * one. The last test moves an encoded document from one device's binding to another's.
 */
#include "setup/onboarding.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace onboarding {
namespace {

using test_support::TempDir;
using Clock = std::chrono::system_clock;

std::string onboarding_code(const Status& s) { return s.ok() ? "ok" : s.code(); }
template <typename T>
std::string onboarding_code(const Result<T>& r) { return onboarding_code(r.status()); }

// Starts from the initial preferences each time, so a case differs from a valid record by its own
// change alone.
Json preferences_with(const std::function<void(Json&)>& change) {
  Json p = initial_state()["preferences"];
  change(p);
  return p;
}
Json source(const std::string& id) { return Json{{"id", id}, {"provider", "Local"}, {"label", "Home box"}}; }
// The address is taken as Json so that a case can pass a number where text belongs.
Json mail(const std::string& id, const Json& address) { return Json{{"id", id}, {"address", address}, {"kind", "WORK"}}; }

// One preference, or one whole list entry, with the code it must give.
struct Case {
  // Printed when a case fails; it takes no part in the check.
  const char* what;
  // Edits the value in place. For the preferences it gets the preferences object, and in the
  // record test further down it gets the whole record.
  std::function<void(Json&)> change;
  const char* want;
};

// Where a value breaks two rules, the expected code fixes which is tested first. Three active ids
// that name no listed source give the collection limit and not the binding error, and nine empty
// worker objects give the limit and not a missing field, so a list's size is checked before its
// entries.
TEST(OnboardingPreferences, EachRuleGivesItsCode) {
  // Each letter takes three bytes in UTF-8, so the finished label is 240 bytes long and 80
  // characters. It has to pass while one more "x" fails, which shows that the limit counts
  // characters.
  std::string label80;
  for (int i = 0; i < 80; ++i) label80 += "\u6f22";
  // The credential cases turn on what stands before the prefix. After a letter, a digit or an
  // underscore it is part of a word, so "task-list" and "a_sk-b" pass, and this holds for Japanese
  // letters and Arabic digits too. After a space or "(" it is refused, in capitals as well. Number
  // cases test both sides of a bound: age 120 passes and 121 fails, a budget of 100000 passes and
  // 100000.5 fails. An age of 30.0 is refused because a float is no integer, whatever its value.
  const Case cases[] = {
      {"initial", [](Json&) {}, "ok"},
      {"pronouns they", [](Json& p) { p["pronouns"] = "they"; }, "ONBOARDING_INVALID_CHOICE"},
      {"pronouns HE", [](Json& p) { p["pronouns"] = "HE"; }, "ok"},
      {"user_age 120", [](Json& p) { p["user_age"] = 120; }, "ok"},
      {"user_age 121", [](Json& p) { p["user_age"] = 121; }, "ONBOARDING_INVALID_INTEGER"},
      {"user_age -1", [](Json& p) { p["user_age"] = -1; }, "ONBOARDING_INVALID_INTEGER"},
      {"user_age 30.0", [](Json& p) { p["user_age"] = 30.0; }, "ONBOARDING_INVALID_INTEGER"},
      {"budget 100000", [](Json& p) { p["limits"]["daily_budget"] = 100000; }, "ok"},
      {"budget 0.5", [](Json& p) { p["limits"]["daily_budget"] = 0.5; }, "ok"},
      {"budget -0.0", [](Json& p) { p["limits"]["daily_budget"] = -0.0; }, "ok"},
      {"budget 100000.5", [](Json& p) { p["limits"]["daily_budget"] = 100000.5; }, "ONBOARDING_INVALID_BUDGET"},
      {"budget -1", [](Json& p) { p["limits"]["daily_budget"] = -1; }, "ONBOARDING_INVALID_BUDGET"},
      {"budget text", [](Json& p) { p["limits"]["daily_budget"] = "5"; }, "ONBOARDING_INVALID_BUDGET"},
      {"limits workers 0", [](Json& p) { p["limits"]["workers"] = 0; }, "ONBOARDING_INVALID_INTEGER"},
      {"timeout 121", [](Json& p) { p["limits"]["timeout_seconds"] = 121; }, "ONBOARDING_INVALID_INTEGER"},
      {"limits extra", [](Json& p) { p["limits"]["x"] = 1; }, "ONBOARDING_UNKNOWN_OR_MISSING_FIELD"},
      {"empty names", [](Json& p) { p["norvi_name"] = ""; p["user_name"] = ""; p["location"] = ""; }, "ok"},
      {"name of 25", [](Json& p) { p["norvi_name"] = std::string(25, 'n'); }, "ONBOARDING_INVALID_TEXT"},
      {"line feed", [](Json& p) { p["user_name"] = "Iris\nX"; }, "ONBOARDING_INVALID_TEXT"},
      {"tab", [](Json& p) { p["location"] = "a\tb"; }, "ONBOARDING_INVALID_TEXT"},
      {"next line", [](Json& p) { p["location"] = "a\u0085b"; }, "ONBOARDING_INVALID_TEXT"},
      {"delete", [](Json& p) { p["location"] = "a\x7f"; }, "ONBOARDING_INVALID_TEXT"},
      {"not text", [](Json& p) { p["location"] = 5; }, "ONBOARDING_STRING_REQUIRED"},
      {"bearer", [](Json& p) { p["user_name"] = "Bearer abc"; }, "ONBOARDING_CREDENTIAL_NOT_ALLOWED"},
      {"bearer in a word", [](Json& p) { p["user_name"] = "Notbearer abc"; }, "ok"},
      {"key after space", [](Json& p) { p["user_name"] = "my sk-abc"; }, "ONBOARDING_CREDENTIAL_NOT_ALLOWED"},
      {"key in a word", [](Json& p) { p["user_name"] = "task-list"; }, "ok"},
      {"key after underscore", [](Json& p) { p["user_name"] = "a_sk-b"; }, "ok"},
      {"key after punctuation", [](Json& p) { p["user_name"] = "(GHP_x"; }, "ONBOARDING_CREDENTIAL_NOT_ALLOWED"},
      {"key after leading space", [](Json& p) { p["user_name"] = " \u3000Xoxb-1"; }, "ONBOARDING_CREDENTIAL_NOT_ALLOWED"},
      {"key after a letter of another script", [](Json& p) { p["user_name"] = "\u65e5sk-1"; }, "ok"},
      {"key after an Arabic digit", [](Json& p) { p["user_name"] = "\u0661gsk_1"; }, "ok"},
      {"key after an accented space", [](Json& p) { p["user_name"] = "\u00e9 gho_1"; }, "ONBOARDING_CREDENTIAL_NOT_ALLOWED"},
      {"armour", [](Json& p) { p["location"] = "-----BEGIN KEY"; }, "ONBOARDING_CREDENTIAL_NOT_ALLOWED"},
      {"slack user token", [](Json& p) { p["user_identity"] = "x xoxp-"; }, "ONBOARDING_CREDENTIAL_NOT_ALLOWED"},
      {"label of 80 three-byte letters",
       [&](Json& p) { p["sources"] = Json::array({Json{{"id", "s1"}, {"provider", "Custom"}, {"label", label80}}}); },
       "ok"},
      {"label of 81",
       [&](Json& p) { p["sources"] = Json::array({Json{{"id", "s1"}, {"provider", "Custom"}, {"label", label80 + "x"}}}); },
       "ONBOARDING_INVALID_TEXT"},
      {"provider", [](Json& p) { p["sources"] = Json::array({Json{{"id", "s"}, {"provider", "openai"}, {"label", ""}}}); },
       "ONBOARDING_INVALID_CHOICE"},
      {"duplicate source", [](Json& p) { p["sources"] = Json::array({source("a"), source("a")}); }, "ONBOARDING_DUPLICATE_SOURCE"},
      {"id rules pass", [](Json& p) { p["sources"] = Json::array({source("Ab.c_1-d")}); }, "ok"},
      {"id with dot first", [](Json& p) { p["sources"] = Json::array({source(".a")}); }, "ONBOARDING_INVALID_ID"},
      {"id with two dots", [](Json& p) { p["sources"] = Json::array({source("a..b")}); }, "ONBOARDING_INVALID_ID"},
      {"id with space", [](Json& p) { p["sources"] = Json::array({source("a b")}); }, "ONBOARDING_INVALID_ID"},
      {"empty id", [](Json& p) { p["sources"] = Json::array({source("")}); }, "ONBOARDING_INVALID_ID"},
      {"active ids",
       [](Json& p) { p["sources"] = Json::array({source("a"), source("b")}); p["active_source_ids"] = {"b", "a"}; }, "ok"},
      {"active id twice",
       [](Json& p) { p["sources"] = Json::array({source("a")}); p["active_source_ids"] = {"a", "a"}; },
       "ONBOARDING_ACTIVE_SOURCE_BINDING"},
      {"active id unlisted", [](Json& p) { p["active_source_ids"] = {"a"}; }, "ONBOARDING_ACTIVE_SOURCE_BINDING"},
      {"three active ids", [](Json& p) { p["active_source_ids"] = {"a", "b", "c"}; }, "ONBOARDING_COLLECTION_LIMIT"},
      {"worker", [](Json& p) { p["sources"] = {source("a")}; p["workers"] = {{{"role", "Mail"}, {"source_id", "a"}}}; }, "ok"},
      {"worker role of spaces",
       [](Json& p) { p["sources"] = {source("a")}; p["workers"] = {{{"role", "   "}, {"source_id", "a"}}}; },
       "ONBOARDING_WORKER_SOURCE_BINDING"},
      {"worker of an unlisted source", [](Json& p) { p["workers"] = {{{"role", "Mail"}, {"source_id", "a"}}}; },
       "ONBOARDING_WORKER_SOURCE_BINDING"},
      {"nine workers", [](Json& p) { p["workers"] = Json(std::vector<Json>(9, Json::object())); }, "ONBOARDING_COLLECTION_LIMIT"},
      {"address", [](Json& p) { p["mail"] = {mail("m", "a@b.co")}; }, "ok"},
      {"one-letter last label", [](Json& p) { p["mail"] = {mail("m", "a@b.c")}; }, "ONBOARDING_INVALID_EMAIL"},
      {"dot first", [](Json& p) { p["mail"] = {mail("m", ".a@b.co")}; }, "ONBOARDING_INVALID_EMAIL"},
      {"dot last", [](Json& p) { p["mail"] = {mail("m", "a.@b.co")}; }, "ONBOARDING_INVALID_EMAIL"},
      {"two dots", [](Json& p) { p["mail"] = {mail("m", "a..b@b.co")}; }, "ONBOARDING_INVALID_EMAIL"},
      {"hyphen first", [](Json& p) { p["mail"] = {mail("m", "a@-b.co")}; }, "ONBOARDING_INVALID_EMAIL"},
      {"empty label", [](Json& p) { p["mail"] = {mail("m", "a@b..co")}; }, "ONBOARDING_INVALID_EMAIL"},
      {"one label", [](Json& p) { p["mail"] = {mail("m", "a@localhost")}; }, "ONBOARDING_INVALID_EMAIL"},
      {"two at signs", [](Json& p) { p["mail"] = {mail("m", "a@b@c.co")}; }, "ONBOARDING_INVALID_EMAIL"},
      {"non-ASCII", [](Json& p) { p["mail"] = {mail("m", "\u00e4@b.co")}; }, "ONBOARDING_INVALID_EMAIL"},
      {"local part 64", [](Json& p) { p["mail"] = {mail("m", std::string(64, 'a') + "@b.co")}; }, "ok"},
      {"local part 65", [](Json& p) { p["mail"] = {mail("m", std::string(65, 'a') + "@b.co")}; }, "ONBOARDING_INVALID_EMAIL"},
      {"local part specials", [](Json& p) { p["mail"] = {mail("m", "`x!#$%&'*+-/=?^_{|}~@b-c.co")}; }, "ok"},
      {"address not text", [](Json& p) { p["mail"] = {mail("m", 5)}; }, "ONBOARDING_STRING_REQUIRED"},
      {"duplicate mail", [](Json& p) { p["mail"] = {mail("m", "a@b.co"), mail("m", "c@b.co")}; }, "ONBOARDING_DUPLICATE_MAIL"},
      {"mail kind", [](Json& p) { p["mail"] = {{{"id", "m"}, {"address", "a@b.co"}, {"kind", "work"}}}; }, "ONBOARDING_INVALID_CHOICE"},
      {"family", [](Json& p) { p["family"] = {{{"name", "Ana"}, {"relation", ""}}}; }, "ok"},
      {"family blank name", [](Json& p) { p["family"] = {{{"name", " \u00a0"}, {"relation", "sister"}}}; },
       "ONBOARDING_FAMILY_NAME_REQUIRED"},
      {"blank interest", [](Json& p) { p["interests"] = {"chess", "  "}; }, "ONBOARDING_INTEREST_REQUIRED"},
      {"nine interests", [](Json& p) { p["interests"] = Json(std::vector<Json>(9, "x")); }, "ONBOARDING_COLLECTION_LIMIT"},
      {"teasers", [](Json& p) { p["plearn_teasers"] = "yes"; }, "ONBOARDING_BOOLEAN_REQUIRED"},
      {"sources not a list", [](Json& p) { p["sources"] = Json::object(); }, "ONBOARDING_ARRAY_REQUIRED"},
      {"thinking", [](Json& p) { p["thinking"] = "BOTH"; }, "ok"},
      {"tech comfort", [](Json& p) { p["tech_comfort"] = "GURU"; }, "ONBOARDING_INVALID_CHOICE"},
      {"missing key", [](Json& p) { p.erase("interests"); }, "ONBOARDING_UNKNOWN_OR_MISSING_FIELD"},
      {"extra key", [](Json& p) { p["name"] = "x"; }, "ONBOARDING_UNKNOWN_OR_MISSING_FIELD"},
      {"not an object", [](Json& p) { p = Json::array(); }, "ONBOARDING_OBJECT_REQUIRED"},
  };
  // Each case builds its own preferences, so no change carries over into the next one.
  for (const Case& c : cases) EXPECT_EQ(onboarding_code(validate_preferences(preferences_with(c.change))), c.want) << c.what;
}

TEST(OnboardingPreferences, ListsOfMillionsOfEntriesAreCheckedForDuplicatesInLinearTime) {
  Json p = initial_state()["preferences"];
  Json& list = p["mail"];
  // The entries share one address and differ in id, and the list still passes: a duplicate mail
  // entry is one with a repeated id.
  for (int i = 0; i < 200000; ++i) list.push_back(mail("m" + std::to_string(i), "a@b.co"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(onboarding_code(validate_preferences(p)), "ok");
  // The repeated id was first used near the front of the list, so comparing neighbours would not
  // find it.
  list.push_back(mail("m7", "a@b.co"));
  EXPECT_EQ(onboarding_code(validate_preferences(p)), "ONBOARDING_DUPLICATE_MAIL");
  // The limit covers both validations. Comparing each pair of 200000 entries would take about 20
  // billion steps a run, while a set of seen ids stays far below ten seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(OnboardingRecord, ScreensCompletionAndWelcomeHome) {
  EXPECT_EQ(onboarding_code(check_phase_screen("intelligence", "I-07A")), "ok");
  // The older screen name is not accepted here; upgrade_state has to replace it first.
  EXPECT_EQ(onboarding_code(check_phase_screen("intelligence", "I-07")), "ONBOARDING_INVALID_PHASE_SCREEN");
  // Phase names are matched by case, so "You" is not "you".
  EXPECT_EQ(onboarding_code(check_phase_screen("You", "main")), "ONBOARDING_INVALID_PHASE_SCREEN");
  // A phase or screen that is not text gets a code of its own, apart from the one for a text pair
  // that does not fit together.
  EXPECT_EQ(onboarding_code(check_phase_screen(1, "main")), "ONBOARDING_PHASE_REQUIRED");
  EXPECT_EQ(onboarding_code(check_phase_screen("you", nullptr)), "ONBOARDING_SCREEN_REQUIRED");

  // A completed record needs the review screen of the welcome phase and a time above zero, and an
  // open record must have no time at all. Breaking either half gives the completion code, whereas
  // a "completed" that is not a boolean makes the whole record invalid. The generation bound is
  // inclusive: the largest value passes and one more fails.
  const Case cases[] = {
      {"initial", [](Json&) {}, "ok"},
      {"completed at review", [](Json& s) { s["completed"] = true; s["completed_at_ms"] = 5; s["phase"] = "welcome"; s["sub"] = "review"; }, "ok"},
      {"completed at trust", [](Json& s) { s["completed"] = true; s["completed_at_ms"] = 5; s["phase"] = "trust"; s["sub"] = "main"; },
       "ONBOARDING_COMPLETION_INVALID"},
      {"completed at zero", [](Json& s) { s["completed"] = true; s["completed_at_ms"] = 0; s["phase"] = "welcome"; s["sub"] = "review"; },
       "ONBOARDING_COMPLETION_INVALID"},
      {"open with a time", [](Json& s) { s["completed_at_ms"] = 5; }, "ONBOARDING_COMPLETION_INVALID"},
      {"completed as text", [](Json& s) { s["completed"] = "no"; }, "ONBOARDING_STATE_INVALID"},
      {"schema", [](Json& s) { s["schema"] = "velko.norvi.onboarding.v2"; }, "ONBOARDING_STATE_INVALID"},
      {"generation 2^53-1", [](Json& s) { s["generation"] = kLargestGeneration; }, "ok"},
      {"generation 2^53", [](Json& s) { s["generation"] = kLargestGeneration + 1; }, "ONBOARDING_INVALID_INTEGER"},
      {"missing generation", [](Json& s) { s.erase("generation"); }, "ONBOARDING_UNKNOWN_OR_MISSING_FIELD"},
      {"extra key", [](Json& s) { s["seen"] = 1; }, "ONBOARDING_UNKNOWN_OR_MISSING_FIELD"},
      {"screen I-07", [](Json& s) { s["phase"] = "intelligence"; s["sub"] = "I-07"; }, "ONBOARDING_INVALID_PHASE_SCREEN"},
      {"welcome home of 1000",
       [](Json& s) {
         for (int i = 0; i < 1000; ++i) {
           // Digests of "0" to "999" give a thousand different keys in the form the record
           // accepts, so no entry overwrites another and the count is exact.
           std::string key = tarve_client::routing_wire::digest(std::to_string(i));
           s["welcome_home_seen"][key] = 1700000000000ull;
         }
       },
       "ok"},
      {"welcome home of 1001",
       [](Json& s) {
         // The entries are valid in themselves, with 1 as a time above zero, so the count of 1001
         // is the one thing wrong.
         for (int i = 0; i < 1001; ++i) s["welcome_home_seen"][tarve_client::routing_wire::digest(std::to_string(i))] = 1;
       },
       "ONBOARDING_COLLECTION_LIMIT"},
      {"welcome home key in capitals", [](Json& s) { s["welcome_home_seen"][std::string(64, 'A')] = 1; }, "ONBOARDING_STATE_INVALID"},
      {"welcome home time zero", [](Json& s) { s["welcome_home_seen"][std::string(64, 'a')] = 0; }, "ONBOARDING_STATE_INVALID"},
      {"welcome home not an object", [](Json& s) { s["welcome_home_seen"] = Json::array(); }, "ONBOARDING_STATE_INVALID"},
  };
  for (const Case& c : cases) {
    // Changes are made in place, so each case needs its own initial record.
    Json state = initial_state();
    c.change(state);
    EXPECT_EQ(onboarding_code(decode_state(state)), c.want) << c.what;
  }
}

TEST(OnboardingRecord, OlderRecordsAreBroughtUpToDate) {
  Json state = initial_state();
  state["phase"] = "intelligence";
  // An older record can hold this screen, which decode_state on its own refuses.
  state["sub"] = "I-07";
  // An older record may lack these six preferences. The full check wants an exact set of keys and
  // would refuse such a record without the upgrade.
  for (const char* key : {"interests", "human_intro", "profile_permission", "user_identity", "user_age", "tech_comfort"}) {
    state["preferences"].erase(key);
  }
  state["preferences"]["norvi_name"] = "Kept";
  // The upgrade works on the record it is given, so the checks below read the same variable.
  ASSERT_EQ(onboarding_code(upgrade_state(state)), "ok");
  EXPECT_EQ(state["sub"], "I-07A");
  Json expected = initial_state()["preferences"];
  expected["norvi_name"] = "Kept";
  // The missing keys come back with their initial values, and "Kept" shows that a value already
  // there is not reset.
  EXPECT_EQ(state["preferences"], expected);
  // An upgraded record has to stand up to the same full check as a new one.
  EXPECT_EQ(onboarding_code(decode_state(state)), "ok");

  Json no_preferences = initial_state();
  // Single missing preferences are filled in, but a record without the preferences object is
  // refused and not given a default one.
  no_preferences.erase("preferences");
  EXPECT_EQ(onboarding_code(upgrade_state(no_preferences)), "ONBOARDING_STATE_INVALID");
  // The record inside the list is a valid one; it is the list around it that is refused.
  Json list = Json::array({initial_state()});
  EXPECT_EQ(onboarding_code(upgrade_state(list)), "ONBOARDING_STATE_INVALID");
  Json odd = initial_state();
  odd["preferences"] = "x";
  EXPECT_EQ(onboarding_code(upgrade_state(odd)), "ONBOARDING_STATE_INVALID");
}

TEST(OnboardingRecord, IntroductionFieldsNeedTheOwnersPermission) {
  // The stored record already holds an identity and interests while the introduction is put off,
  // so that a case can remove or replace what is there.
  const Json old = preferences_with([](Json& p) {
    p["human_intro"] = "NOT_NOW";
    p["user_identity"] = "teacher";
    p["interests"] = {"chess", "tea"};
  });
  // Compares the stored preferences with a changed copy, as a save would, and gives the code.
  auto changed = [&](const std::function<void(Json&)>& change) {
    Json now = old;
    change(now);
    return onboarding_code(check_human_introduction(old, now));
  };
  // Clearing a field or dropping a list entry adds nothing about the person, so it needs no
  // permission.
  EXPECT_EQ(changed([](Json& p) { p["user_identity"] = ""; p["interests"] = {"tea"}; }), "ok");
  EXPECT_EQ(changed([](Json& p) { p["tech_comfort"] = nullptr; }), "ok");
  EXPECT_EQ(changed([](Json& p) { p["user_age"] = 30; }), "ONBOARDING_HUMAN_INTRODUCTION_PERMISSION_REQUIRED");
  EXPECT_EQ(changed([](Json& p) { p["user_identity"] = "nurse"; }), "ONBOARDING_HUMAN_INTRODUCTION_PERMISSION_REQUIRED");
  // The list still has two entries, so comparing lengths would miss the new one: "golf" was not
  // there before.
  EXPECT_EQ(changed([](Json& p) { p["interests"] = {"chess", "golf"}; }), "ONBOARDING_HUMAN_INTRODUCTION_PERMISSION_REQUIRED");
  // The permission is read from the new preferences, so a single save can give it and fill in a
  // field together.
  EXPECT_EQ(changed([](Json& p) { p["user_age"] = 30; p["human_intro"] = "YES"; }), "ok");
  EXPECT_EQ(changed([](Json& p) { p["interests"] = "chess"; }), "ONBOARDING_ARRAY_REQUIRED");
  Json unreadable = old;
  unreadable["interests"] = 1;
  // The same kind of damage gets another code here because it lies in the stored side: that is a
  // broken record, while the line above the copy was a faulty change.
  EXPECT_EQ(onboarding_code(check_human_introduction(unreadable, old)), "ONBOARDING_STATE_INVALID");
}

TEST(OnboardingRecord, TheClockReadsAsUnixMilliseconds) {
  // Builds a clock that stands still at the given nanoseconds. The cast is needed because the tick
  // of system_clock differs between platforms.
  auto at = [](std::int64_t ns) { return [ns] { return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns))); }; };
  // The last six digits, 456789, lie below a millisecond and are not in the result.
  EXPECT_EQ(*now_ms(at(1700000000123456789)), 1700000000123u);
  // The start of 1970 itself is still a usable time; one millisecond earlier is not.
  EXPECT_EQ(*now_ms(at(0)), 0u);
  EXPECT_EQ(onboarding_code(now_ms(at(-1000000))), "ONBOARDING_CLOCK_UNAVAILABLE");
}

// ---- Requests ----------------------------------------------------------------------------------------------------

constexpr const char kOnboardingDevice[] = "dev-0123456789abcdef";

// Fixture for whole requests, with one folder and one device. Each request goes through handle_op
// anew, so what a later request sees of an earlier one has come from the file.
class OnboardingRequests : public ::testing::Test {
 protected:
  TempDir tmp;
  Clock::time_point now = Clock::time_point(std::chrono::milliseconds(1750000000000));
  Options options() {
    Options o;
    // The clock captures the fixture and reads the member when it is called, so a test that
    // changes "now" changes the time for the requests that follow.
    o.clock = [this] { return now; };
    return o;
  }
  Result<Json> op(const Json& request) { return handle_op(tmp.path(), kOnboardingDevice, request, options()); }
  Json ok(const Json& request) {
    auto r = op(request);
    EXPECT_TRUE(r.ok()) << onboarding_code(r) << " for " << request.dump();
    // After a failure the test gets a null value and goes on, where dereferencing the failed
    // result would not be allowed.
    return r.ok() ? *r : Json();
  }
  // The preferences may be just the keys to change. The generation is the one the caller believes
  // to be stored.
  static Json save(std::uint64_t generation, const char* phase, const char* sub, Json preferences) {
    return Json{{"op", "save"}, {"expected_generation", generation}, {"phase", phase}, {"sub", sub},
                {"preferences", std::move(preferences)}};
  }
  // The generation is a Json value here, so the helper can also carry one that is not a number.
  static Json complete(Json generation, const char* acknowledgement = "LOCAL_PREFERENCES_ONLY") {
    return Json{{"op", "complete"}, {"expected_generation", std::move(generation)}, {"acknowledgement", acknowledgement}};
  }
  std::string doc() const { return tmp / "onboarding-v1/preferences.json"; }
};

TEST_F(OnboardingRequests, GetAnswersTheInitialRecordBoundToTheDevice) {
  const Json reply = ok({{"op", "get"}});
  // Comparing the whole reply catches an added field as well as a changed one. The machine id is a
  // fixed value derived from the device id, so a change to the derivation, which would cut devices
  // off from their stored documents, fails here.
  EXPECT_EQ(reply, (Json{{"authority", "NOT_GRANTED"}, {"completion_scope", "LOCAL_PREFERENCES_ONLY"},
                         {"connection_status", "NOT_CONNECTED"}, {"data", initial_state()},
                         {"machine_id", "6654073fd817a449f5a25a7a53616780abe133713b04ced46e0e681362af71bf"},
                         {"ok", true}, {"protection", "UNVERIFIED"}, {"protection_gate", "HOLD"}}));
  // A get opens the store, which makes the folder and the lock file, but it writes no document.
  EXPECT_FALSE(test_support::exists(doc()));
  EXPECT_EQ(test_support::mode_of(tmp / "onboarding-v1/.onboarding.lock"), 0600u);
}

TEST_F(OnboardingRequests, SavesCompletesAndTheirRefusals) {
  // The first save names generation 0, that of the initial record, and gets 1 back.
  Json reply = ok(save(0, "you", "main", {{"norvi_name", "Iris"}}));
  EXPECT_EQ(reply["data"]["generation"], 1);
  Json expected = initial_state()["preferences"];
  expected["norvi_name"] = "Iris";
  // One key was sent and the full set comes back: the save is merged into the stored preferences
  // and does not replace them.
  EXPECT_EQ(reply["data"]["preferences"], expected);
  const std::string saved = test_support::slurp(doc());
  // The stored checksum is the storage id over the derived binding and the record, so it ties the
  // data to this device.
  EXPECT_EQ(Json::parse(saved)["checksum"], storage_id(device_binding(kOnboardingDevice), reply["data"]));

  // The stored record is at generation 1 and on the "you" screen for the whole table. An expected
  // generation given as text, as 1.0 or as -1 is stale, not a type error. The two complete
  // requests show an order: a wrong acknowledgement is reported first, and with the right one the
  // missing review is.
  const struct {
    Json request;
    const char* want;
  } refusals[] = {
      {{{"op", "get"}, {"expected_generation", 1}}, "ONBOARDING_UNKNOWN_OR_MISSING_FIELD"},
      {{{"op", "save"}, {"expected_generation", 1}, {"phase", "you"}, {"preferences", Json::object()}},
       "ONBOARDING_UNKNOWN_OR_MISSING_FIELD"},
      {{{"op", "Get"}}, "ONBOARDING_OP_INVALID"},
      {{{"op", 1}}, "ONBOARDING_OP_REQUIRED"},
      {Json::array({"get"}), "ONBOARDING_OP_REQUIRED"},
      {Json::object(), "ONBOARDING_OP_REQUIRED"},
      {save(0, "you", "main", Json::object()), "ONBOARDING_STALE_GENERATION"},
      {{{"op", "save"}, {"expected_generation", "1"}, {"phase", "you"}, {"sub", "main"}, {"preferences", Json::object()}},
       "ONBOARDING_STALE_GENERATION"},
      {{{"op", "save"}, {"expected_generation", 1.0}, {"phase", "you"}, {"sub", "main"}, {"preferences", Json::object()}},
       "ONBOARDING_STALE_GENERATION"},
      {{{"op", "save"}, {"expected_generation", -1}, {"phase", "you"}, {"sub", "main"}, {"preferences", Json::object()}},
       "ONBOARDING_STALE_GENERATION"},
      {save(1, "you", "main", {{"name", "Iris"}}), "ONBOARDING_UNKNOWN_OR_MISSING_FIELD"},
      {save(1, "you", "main", Json::array()), "ONBOARDING_OBJECT_REQUIRED"},
      {save(1, "intelligence", "I-07", Json::object()), "ONBOARDING_INVALID_PHASE_SCREEN"},
      {save(1, "you", "main", {{"pronouns", "they"}}), "ONBOARDING_INVALID_CHOICE"},
      {save(1, "you", "main", {{"human_intro", "NOT_NOW"}, {"user_age", 30}}),
       "ONBOARDING_HUMAN_INTRODUCTION_PERMISSION_REQUIRED"},
      {complete(1, "local_preferences_only"), "ONBOARDING_ACKNOWLEDGEMENT_REQUIRED"},
      {complete(1), "ONBOARDING_REVIEW_REQUIRED"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(onboarding_code(op(r.request)), r.want) << r.request.dump();
    // Checked after each refusal, so the failure message names the request that touched the file.
    EXPECT_EQ(test_support::slurp(doc()), saved) << r.request.dump();
  }

  ok(save(1, "trust", "main", {{"trust", "HAND_OFF"}}));
  // Generation 2 is the right one and the acknowledgement is the default, so the screen is the
  // only thing that stops this request.
  EXPECT_EQ(onboarding_code(op(complete(2))), "ONBOARDING_REVIEW_REQUIRED");
  // Empty preferences change no setting; this save serves to reach the review screen.
  ok(save(2, "welcome", "review", Json::object()));
  reply = ok(complete(3));
  // Completing counts as a change, so the generation goes from 3 to 4.
  EXPECT_EQ(reply["data"]["generation"], 4);
  EXPECT_EQ(reply["data"]["completed"], true);
  EXPECT_EQ(reply["data"]["completed_at_ms"], 1750000000000u);
  // Kept before the second complete, which has to leave these bytes as they are.
  const std::string completed = test_support::slurp(doc());
  // A second complete answers the same record and writes nothing.
  EXPECT_EQ(ok(complete(4))["data"], reply["data"]);
  EXPECT_EQ(test_support::slurp(doc()), completed);
  // A save after completion opens the record again: the flag falls back to false, the time to
  // null, and the generation goes from 4 to 5. The second complete did not use up a number,
  // otherwise 4 would be stale here.
  reply = ok(save(4, "welcome", "review", {{"user_name", "Iris"}}));
  EXPECT_EQ(reply["data"]["completed"], false);
  EXPECT_EQ(reply["data"]["completed_at_ms"], nullptr);
  EXPECT_EQ(reply["data"]["generation"], 5);
  // The choice was saved three generations earlier, and the later saves that did not mention it
  // have kept it.
  EXPECT_EQ(reply["data"]["preferences"]["trust"], "HAND_OFF");
}

TEST_F(OnboardingRequests, ASaveOfOneListIsCheckedAgainstTheListsItLeavesAlone) {
  // Stores sources a and b at generation 1, the lists that the partial saves below are checked
  // against.
  ok(save(0, "intelligence", "I-01", {{"sources", {source("a"), source("b")}}, {"mail", {mail("m", "a@b.co")}}}));
  // The sources stay as stored; what names them is checked against them.
  EXPECT_EQ(onboarding_code(op(save(1, "intelligence", "I-02", {{"active_source_ids", {"c"}}}))), "ONBOARDING_ACTIVE_SOURCE_BINDING");
  EXPECT_EQ(onboarding_code(op(save(1, "intelligence", "I-02", {{"workers", {{{"role", "Mail"}, {"source_id", "c"}}}}}))),
            "ONBOARDING_WORKER_SOURCE_BINDING");
  // Still generation 1, because the two refused saves raised nothing. Source b is now active and a
  // has a worker, so neither can be removed alone.
  ok(save(1, "intelligence", "I-02", {{"active_source_ids", {"b"}}, {"workers", {{{"role", "Mail"}, {"source_id", "a"}}}}}));
  // Removing a source that is still named fails, however little else changes.
  EXPECT_EQ(onboarding_code(op(save(2, "intelligence", "I-03", {{"sources", {source("a")}}}))), "ONBOARDING_ACTIVE_SOURCE_BINDING");
  EXPECT_EQ(onboarding_code(op(save(2, "mail", "main", {{"mail", {mail("m", "a@b.co"), mail("m", "c@d.co")}}}))),
            "ONBOARDING_DUPLICATE_MAIL");
  // The doubled mail list was refused as a whole, so the one stored entry is still there after a
  // save that leaves the list out.
  EXPECT_EQ(ok(save(2, "mail", "main", {{"norvi_name", "Iris"}}))["data"]["preferences"]["mail"].size(), 1u);
}

TEST_F(OnboardingRequests, TheOwnerIsNotLockedOutWhenTheClockIsSetBack) {
  ok(save(0, "welcome", "review", {{"human_intro", "YES"}}));
  const Json done = ok(complete(1));
  EXPECT_EQ(done["data"]["completed_at_ms"], 1750000000000u);
  // The clock goes back a day: the stored completion time now lies in the future.
  now -= std::chrono::hours(24);
  EXPECT_EQ(ok({{"op", "get"}})["data"], done["data"]);
  // A record that is already complete is answered as it stands, so the earlier clock does not
  // replace its time.
  EXPECT_EQ(ok(complete(2))["data"], done["data"]);
  const Json saved = ok(save(2, "welcome", "review", {{"user_name", "Iris"}}));
  EXPECT_EQ(saved["data"]["completed"], false);
  // One day is 86400000 ms, and 1750000000000 - 86400000 = 1749913600000.
  EXPECT_EQ(ok(complete(3))["data"]["completed_at_ms"], 1749913600000u) << "complete still stamps now";

  // Welcome-home times in the future read as well; a clock before 1970 is still unusable.
  Json record = initial_state();
  // With the clock set back, this time lies a day ahead.
  record["welcome_home_seen"][std::string(64, 'b')] = 1750000000000ull;
  EXPECT_EQ(onboarding_code(decode_state(record, [this] { return now; })), "ok");
  auto before_1970 = [] { return Clock::time_point(std::chrono::seconds(-5)); };
  // The same record passed with a later clock, so it is the unusable time that fails it here.
  EXPECT_EQ(onboarding_code(decode_state(record, before_1970)), "ONBOARDING_STATE_INVALID");
  // With a completed record the clock failure shows up under the completion code.
  EXPECT_EQ(onboarding_code(decode_state(done["data"], before_1970)), "ONBOARDING_COMPLETION_INVALID");
}

TEST_F(OnboardingRequests, RequestSizeDeviceIdAndGenerationLimits) {
  // These are an empty id, one of 257 characters, and two that end in a control character: a line
  // feed, and U+0085 as its two UTF-8 bytes.
  for (const std::string& id : {std::string(), std::string(257, 'd'), std::string("dev-1\n"), std::string("dev-\xc2\x85")}) {
    EXPECT_EQ(onboarding_code(handle_op(tmp.path(), id, Json{{"op", "get"}}, options())), "ONBOARDING_IDENTITY_INVALID");
  }
  // A bad id is refused before the store is opened, so not even the folder is made.
  EXPECT_FALSE(test_support::exists(tmp / "onboarding-v1"));
  // 256 characters is the longest id accepted. This call also makes the folder that the document
  // is written into further down, and as a get it binds nothing to the long id.
  EXPECT_EQ(onboarding_code(handle_op(tmp.path(), std::string(256, 'd'), Json{{"op", "get"}}, options())), "ok");

  Json big = save(0, "you", "main", {{"location", ""}});
  // The size with an empty location. Each "x" adds one byte to the encoding, so a location of N -
  // base letters makes the request exactly N bytes long.
  const std::size_t base = big.dump().size();
  big["preferences"]["location"] = std::string(2097153 - base, 'x');
  // One byte above 2 * 1024 * 1024 = 2097152.
  ASSERT_EQ(big.dump().size(), 2097153u);
  EXPECT_EQ(onboarding_code(op(big)), "ONBOARDING_REQUEST_LIMIT");
  big["preferences"]["location"] = std::string(2097152 - base, 'x');
  // At exactly the limit the request gets past the size check and fails on the much shorter text
  // limit, which shows that the limit is inclusive.
  EXPECT_EQ(onboarding_code(op(big)), "ONBOARDING_INVALID_TEXT");

  // A record at the largest generation takes no further change.
  Json record = initial_state();
  record["generation"] = kLargestGeneration;
  // The record is encoded and written directly, since no test could make that many saves to reach
  // this generation.
  auto bytes = velko_norvi::encode_envelope(velko_norvi::onboarding_store_instance(), device_binding(kOnboardingDevice), record);
  ASSERT_TRUE(bytes.ok());
  test_support::write_file(doc(), *bytes);
  // The expected generation matches the stored one, so the request is not stale; it fails because
  // there is no next number to give.
  EXPECT_EQ(onboarding_code(op(save(kLargestGeneration, "you", "main", Json::object()))), "ONBOARDING_GENERATION_LIMIT");
  EXPECT_EQ(test_support::slurp(doc()), *bytes);
  // Another device's document does not read here.
  EXPECT_EQ(onboarding_code(handle_op(tmp.path(), "dev-fedcba9876543210", Json{{"op", "get"}}, options())),
            "ONBOARDING_STORE_BINDING_INVALID");
}

// The source document is in the older form on purpose: the move has to check it against the source
// device, bring it up to date and then encode it for the destination.
TEST(OnboardingRebind, ADocumentMovesToTheDestinationDevice) {
  const std::string from = "dev-1111111111111111", to = "dev-2222222222222222";
  const auto& instance = velko_norvi::onboarding_store_instance();
  Json record = initial_state();
  record["phase"] = "intelligence";
  record["sub"] = "I-07";
  // Together with the older screen name, this makes a record that the full check would refuse as
  // it stands.
  record["preferences"].erase("interests");
  auto source_bytes = velko_norvi::encode_envelope(instance, device_binding(from), record);
  ASSERT_TRUE(source_bytes.ok());
  auto moved = rebind_document(*source_bytes, from, to);
  ASSERT_TRUE(moved.ok()) << onboarding_code(moved);
  const Json doc = Json::parse(*moved);
  // The document holds the derived binding and not the device id itself.
  EXPECT_EQ(doc["machine_id"], device_binding(to));
  // The upgrade is part of the move, so the destination gets a record in the current form.
  EXPECT_EQ(doc["data"]["sub"], "I-07A");
  EXPECT_EQ(doc["data"]["preferences"]["interests"], Json::array());
  // The checksum covers the upgraded data under the new binding; the one from the source could
  // match neither.
  EXPECT_EQ(doc["checksum"], tarve_client::routing_wire::json_digest(
                                 Json::array({"velko.norvi.onboarding.storage.v1", device_binding(to), doc["data"]})));
  // Parsing and dumping again gives the same bytes, so there is no white space and no other key
  // order.
  EXPECT_EQ(doc.dump(), *moved) << "compact, keys sorted";

  // A checksum made under the destination binding, the wrong source, and malformed bytes.
  Json forged = Json::parse(*source_bytes);
  // The checksum fits the destination while the machine id still names the source, so the two
  // bindings inside one document disagree.
  forged["checksum"] = storage_id(device_binding(to), forged["data"]);
  EXPECT_EQ(onboarding_code(rebind_document(forged.dump(), from, to)), "ONBOARDING_STORE_BINDING_INVALID");
  // With the devices swapped, the document does not belong to the one named as its source.
  EXPECT_EQ(onboarding_code(rebind_document(*source_bytes, to, from)), "ONBOARDING_STORE_BINDING_INVALID");
  // Spaces alone would not parse, so the limit code shows that the size is checked before parsing.
  EXPECT_EQ(onboarding_code(rebind_document(std::string(2097153, ' '), from, to)), "ONBOARDING_STORE_LIMIT");
  EXPECT_EQ(onboarding_code(rebind_document("{", from, to)), "ONBOARDING_STORE_CORRUPT");
  EXPECT_EQ(onboarding_code(rebind_document("{\"schema\":1}", from, to)), "ONBOARDING_UNKNOWN_OR_MISSING_FIELD");
  Json bad = Json::parse(*source_bytes);
  bad["data"]["preferences"]["pronouns"] = "they";
  // The checksum is made anew after the edit. Otherwise the binding check would stop the document
  // first and the invalid choice would not be reached.
  bad["checksum"] = storage_id(device_binding(from), bad["data"]);
  EXPECT_EQ(onboarding_code(rebind_document(bad.dump(), from, to)), "ONBOARDING_INVALID_CHOICE");
}

}  // namespace
}  // namespace onboarding
