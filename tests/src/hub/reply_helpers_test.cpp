/*
 * Checks three small helpers used around hub replies, each fed directly with values and no hub.
 * Stamping rewrites a list of events in place, the readiness check reads a child's first output
 * line from a pipe, and the mail test decides from an operation and two JSON objects. They share
 * no state, so each test can be read and changed alone.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "family/family_commands.hpp"
#include "hub/hub_commands.hpp"
#include "hub/ulvan_handoff.hpp"
#include "src/main.hpp"

namespace velko_norvi {
namespace {

using norvi::Json;

TEST(StampStreamSeq, StampsSequenceAndThread) {
  std::vector<Json> events = {
      Json::parse(R"({"seq":7})"),
      Json::parse(R"({"seq":3,"thread_id":"t1","stream_seq":99})"),
      Json::parse(R"({"seq":-1,"thread_id":5})"),
      Json::parse(R"({"seq":7.5,"thread_id":"other"})"),
      Json::parse(R"({"seq":"7"})"),
      Json(42),
  };
  // The thread id is overwritten whatever was there, but stream_seq is set only from a
  // non-negative integer seq: 3 replaces the old 99, while -1, 7.5 and "7" add nothing.
  stamp_stream_seq(events, "t1");
  EXPECT_EQ(norvi::dump_compact(Json(events)),
            R"([{"seq":7,"stream_seq":7,"thread_id":"t1"},{"seq":3,"stream_seq":3,"thread_id":"t1"},)"
            R"({"seq":-1,"thread_id":"t1"},{"seq":7.5,"thread_id":"t1"},{"seq":"7","thread_id":"t1"},42])");
  // Odd hub events never throw: null becomes an object with the thread id, other types pass unchanged.
  std::vector<Json> odd = {Json(nullptr), Json("text"), Json::array({1}), Json(true), Json::parse(R"({"seq":1.0})")};
  EXPECT_NO_THROW(stamp_stream_seq(odd, "t1"));
  EXPECT_EQ(norvi::dump_compact(Json(odd)), R"([{"thread_id":"t1"},"text",[1],true,{"seq":1.0,"thread_id":"t1"}])");
  std::vector<Json> empty;
  stamp_stream_seq(empty, "t1");
  EXPECT_TRUE(empty.empty());
}

// Writes `bytes` into a pipe, closes the write end unless `keep_open`, and answers await_ready on the read end.
bool ready_after(const std::string& bytes, bool keep_open = false) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Writing before reading on one thread works because these few bytes fit in the pipe's buffer.
  EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Closing the write end gives the reader its end of input; without it, "READY" with no line feed
  // could leave it waiting.
  if (!keep_open) close(fds[1]);
  bool r = ulvan_handoff::await_ready(fds[0]);
  if (keep_open) close(fds[1]);
  return r;
}

TEST(AwaitReady, OnlyTheExactFirstLine) {
  struct Case {
    std::string out;
    bool ready;
  } cases[] = {
      {"READY\n", true},
      {"READY\nmore lines\n", true},
      {"READY\r\n", false},
      {"READY", false},
      {"", false},
      {"READY \n", false},
      {" READY\n", false},
      {"NOT READY\n", false},
      {"ready\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ready_after(c.out), c.ready) << c.out;
  // A first line longer than the readiness line is refused without waiting for the rest of it.
  EXPECT_FALSE(ready_after("READYYYYYYYYYY", /*keep_open=*/true));
}

// A queue is judged by the request, a retry or an approval by the stored item, and a cancel is not
// mail whatever either holds. The match is case-sensitive, and a number as action gives false.
TEST(MailActionOp, DecidesByOperation) {
  const Json junk = Json::parse(R"({"action":"JUNK"})");
  const Json write = Json::parse(R"({"action":"WRITE_EMAIL"})");
  const Json lower = Json::parse(R"({"action":"junk"})");
  const Json none = Json::object();
  struct Case {
    const char* op;
    // The last row binds a temporary here. It lives as long as the array because Case is an
    // aggregate set with braces; a constructor would end that.
    const Json& request;
    const Json& item;
    bool mail;
  } cases[] = {
      {"queue", junk, none, true},      {"queue", lower, junk, false}, {"queue", none, junk, false},
      {"retry", write, none, false},    {"retry", none, write, true},  {"approve", none, junk, true},
      {"cancel", junk, junk, false},    {"queue", Json::parse(R"({"action":1})"), none, false},
  };
  for (const auto& c : cases) EXPECT_EQ(family_commands::is_mail_action_op(c.op, c.request, c.item), c.mail) << c.op;
}

}  // namespace
}  // namespace velko_norvi
