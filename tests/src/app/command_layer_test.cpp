/*
 * Checks the command table, the decoding of a command's JSON arguments, the main window's size and
 * the texts for failed tasks, all by calling plain functions with no window open. Arguments take
 * two steps: find_command turns a name into its CommandSpec, then decode_arguments holds the JSON
 * against that spec and answers with the decoded object or a status. The transmit test draws on
 * the same table, since its failure text comes from a callback stored in the spec.
 */
#include "app/command_layer.hpp"

#include <gtest/gtest.h>

#include "src/main.hpp"

namespace velko_norvi {
namespace {

TEST(CommandTable, HoldsExactlyTheFortyCommands) {
  // Compared as a vector, so order and repeats count too: a new command has to be entered here at
  // its place in the table.
  const std::vector<std::string> expected = {
      "pair", "poll", "app_state", "ask_tarve", "velko_kill", "velko_kill_ready", "save_draft", "discard_draft",
      "tarve_brain", "thread_page", "poll_pairing", "approval_state", "approval_decide", "open_ulvan_approval",
      "open_marlit_approval", "workspace_snapshot", "norvi_recent_commits", "norvi_project_explorer",
      "norvi_owner_display_name", "norvi_local_records_catalog", "norvi_local_records_list",
      "norvi_local_records_read", "norvi_office", "norvi_core_request", "norvi_onboarding", "norvi_local_profile",
      "norvi_turn_send", "norvi_turn_status_get", "norvi_routing_state_get", "norvi_routing_consent_set",
      "norvi_routing_consent_revoke", "norvi_session_end", "norvi_brain_rotate", "norvi_gmail", "norvi_transmit",
      "norvi_family", "norvi_modules_list", "norvi_module_transition", "norvi_weather", "norvi_recovered_mail"};
  std::vector<std::string> names;
  for (const auto& c : command_table()) names.push_back(c.name);
  EXPECT_EQ(names, expected);
  // Lookup is exact, with no case folding and no trimming of the trailing space.
  EXPECT_EQ(find_command("App_state"), nullptr);
  EXPECT_EQ(find_command("app_state "), nullptr);
}

// The rows sit on the edges of each type. `since` takes 0 to 2^64-1 and refuses 1e3, which is
// whole in value but parses as a floating-point number; `limit` ends at 65535, the 16-bit maximum.
// Null and absent differ for `proposal`: null decodes, a missing key fails. Unknown keys such as
// `extra` do no harm.
TEST(CommandArguments, DecodingRules) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* failing_key;  // nullptr: decodes
  } cases[] = {
      {"poll", R"({"since":0})", nullptr},
      {"poll", R"({"since":18446744073709551615})", nullptr},
      {"poll", R"({"since":-1})", "since"},
      {"poll", R"({"since":1.5})", "since"},
      {"poll", R"({"since":1e3})", "since"},
      {"poll", R"({"since":"1"})", "since"},
      {"poll", R"({})", "since"},
      {"thread_page", R"({"threadId":"t","limit":65535})", nullptr},
      {"thread_page", R"({"threadId":"t","limit":65536})", "limit"},
      {"thread_page", R"({"threadId":"t","before":null,"limit":1})", nullptr},
      {"thread_page", R"({"threadId":"t","before":"x","limit":1})", "before"},
      {"pair", R"({"url":"x"})", "fingerprint"},
      {"pair", R"({"url":"x","fingerprint":"y","extra":[1]})", nullptr},
      {"approval_decide", R"({"proposal":null,"approve":false,"tovuNote":null})", nullptr},
      {"approval_decide", R"({"approve":false})", "proposal"},
      {"approval_decide", R"({"proposal":{},"approve":"no"})", "approve"},
      {"norvi_turn_send", R"({})", nullptr},
      {"norvi_local_records_read", R"({"conversationId":"c","offset":0})", "limit"},
  };
  for (const auto& c : cases) {
    const CommandSpec* command = find_command(c.cmd);
    // Fatal, because the pointer is dereferenced on the next line.
    ASSERT_NE(command, nullptr) << c.cmd;
    auto r = decode_arguments(*command, norvi::Json::parse(c.args));
    if (!c.failing_key) {
      EXPECT_TRUE(r.ok()) << c.cmd << " " << c.args << ": " << r.status().text();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.cmd << " " << c.args;
    const std::string text = r.status().text();
    // The spaces around the key make it match as a whole word, so an error about a longer name
    // that merely starts with it would not pass.
    EXPECT_NE(text.find(std::string("argument ") + c.failing_key + " "), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("command ") + c.cmd), std::string::npos) << text;
  }
  // Absent optional arguments decode as null.
  auto page = decode_arguments(*find_command("thread_page"), norvi::Json::parse(R"({"threadId":"t","limit":5})"));
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE((*page)["before"].is_null());
}

// The expected sizes follow from one sum: monitor size over scale, less 64 each way, capped at
// 1280x820 and never under 1. So 2880x1800 at scale 2 counts as 1440x900 and reaches the cap,
// 800x600 gives 736x536, and 50x50 gives 1x1. The minimum is 960x640, or the inner size where that
// is smaller. With no monitor, or an implausible one, the result is 1216x756, which is 1280x820
// less 64.
TEST(MainWindow, FitsTheMonitor) {
  using norvi::MonitorInfo;
  const double inf = std::numeric_limits<double>::infinity();
  // NaN compares false with everything, so a check written only as `scale <= 0` would let it
  // through; infinity passes that check as well.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<MonitorInfo> monitor;
    Size inner, minimum;
  } cases[] = {
      {MonitorInfo{1440, 900, 1}, {1280, 820}, {960, 640}},
      {MonitorInfo{2880, 1800, 2}, {1280, 820}, {960, 640}},
      {MonitorInfo{800, 600, 1}, {736, 536}, {736, 536}},
      {MonitorInfo{50, 50, 1}, {1, 1}, {1, 1}},
      {MonitorInfo{1344, 884, 1}, {1280, 820}, {960, 640}},
      {MonitorInfo{1440, 900, 0}, {1216, 756}, {960, 640}},
      {MonitorInfo{1440, 900, -1}, {1216, 756}, {960, 640}},
      {MonitorInfo{1440, 900, nan}, {1216, 756}, {960, 640}},
      {MonitorInfo{1440, 900, inf}, {1216, 756}, {960, 640}},
      {MonitorInfo{0, 900, 1}, {1216, 756}, {960, 640}},  // a zero width is implausible
      {std::nullopt, {1216, 756}, {960, 640}},
  };
  for (const auto& c : cases) {
    const MainWindowFit fit = fit_main_window(c.monitor);
    EXPECT_EQ(fit.inner, c.inner);
    EXPECT_EQ(fit.minimum, c.minimum);
  }
}

// The value is neither writable nor configurable, so later scripts in the page cannot reassign or
// redefine it.
TEST(MainWindow, ChannelScriptIsExact) {
  EXPECT_EQ(channel_init_script("lite"),
            "Object.defineProperty(window,'__norviNativeChannel',{value:'lite',writable:false,configurable:false});");
}

// An empty message drops the whole `with message` part instead of leaving empty quotes.
TEST(CommandLayer, JoinFailureTextNamesTheTask) {
  EXPECT_EQ(join_failure_text(7, "boom"), "task 7 panicked with message \"boom\"");
  EXPECT_EQ(join_failure_text(7, ""), "task 7 panicked");
}

TEST(CommandLayer, TransmitRoadsHaveTheirOwnJoinText) {
  const CommandSpec* transmit = find_command("norvi_transmit");
  // Both the spec and its callback must exist, as the loop below calls through them.
  ASSERT_TRUE(transmit && transmit->join_text_of);
  struct Case {
    Json request;
    bool outgoing;
  };
  // The road is chosen by the prefix `outgoing_`, underscore included: the bare prefix counts,
  // `outgoing` does not. A numeric action, a missing one and a request that is a string instead of
  // an object must all give false without throwing.
  const std::vector<Case> cases = {
      {{{"action", "outgoing_status"}}, true}, {{{"action", "outgoing_"}}, true},
      {{{"action", "outgoing"}}, false},       {{{"action", "outgoing-status"}}, false},
      {{{"action", 7}}, false},                {Json::object(), false},
      {Json("outgoing_send"), false},          {{{"action", "inbox"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transmit_outgoing_road(c.request), c.outgoing) << c.request.dump();
    // The callback receives the full argument object with the request nested in it, whereas
    // transmit_outgoing_road takes the request alone.
    EXPECT_EQ(transmit->join_text_of(Json{{"request", c.request}}),
              c.outgoing ? "TRANSMIT_OUTGOING_NATIVE_UNAVAILABLE" : "TRANSMIT_LOCAL_GMAIL_UNAVAILABLE")
        << c.request.dump();
  }
}

}  // namespace
}  // namespace velko_norvi
