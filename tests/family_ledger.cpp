// The family ledger's test program: family_ledger ROOT OWNER runs one request a line from standard input on the
// ledger in ROOT bound to OWNER and writes one line for each: {"resolved": reply} or {"rejected": "FAMILY_…"}.
//
// A line that is an object with "op" (or anything else without "call") goes to family::dispatch as it is. The
// ledger operations beside it take a line {"call": name, …}:
//   {"call": "queue_intent", "id": job id, "intent": hub intent}
//   {"call": "cancel_job", "request": cancel request, "hub": {} | {"error": text} | "throw"}
//       the hub cancel callback succeeds, fails with the text, or throws (an internal failure)
//   {"call": "apply_execution_result", "id": job id, "result": dispatch result}
//   {"call": "verify_execution_receipt", "intent": hub intent, "plan": review plan}
//   {"call": "rebind_ledger", "bytes": text, "source": identity, "destination": identity}
//   {"call": "learn_mail_interests", "answer": orbit, "now": Unix seconds (optional: the clock)}
//   {"call": "invalidate_mail_scope"}
//   {"call": "refresh_observed_mail", "answer": orbit, "now": Unix seconds (optional)}, answered {} when current
// The program is single-threaded, so the crash tests can count its system calls.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "family/ledger.hpp"
#include "family/mail_interests.hpp"
#include "family/queue_jobs.hpp"
#include "family/records.hpp"
#include "family/store.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace {

using norvi::Json;

const Json& member(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

norvi::Result<Json> call(const std::string& root, const std::string& owner, const Json& line) {
  const std::string name = member(line, "call").is_string() ? member(line, "call").get<std::string>() : "";
  if (name == "queue_intent") return family::queue_intent(root, owner, member(line, "id"), member(line, "intent"));
  if (name == "cancel_job") {
    const Json hub = member(line, "hub");
    return family::cancel_job(root, owner, member(line, "request"), [&](const Json&) -> norvi::Status {
      if (hub == "throw") throw std::runtime_error("hub cancel failed abnormally");
      if (member(hub, "error").is_string()) return norvi::Status::Error(member(hub, "error").get<std::string>());
      return norvi::Status::Ok();
    });
  }
  if (name == "apply_execution_result") {
    return family::apply_execution_result(root, owner, member(line, "id"), member(line, "result"));
  }
  if (name == "verify_execution_receipt") {
    return family::verify_execution_receipt(member(line, "intent"), member(line, "plan"));
  }
  if (name == "rebind_ledger") {
    const Json& bytes = member(line, "bytes");
    auto rebound = family::rebind_ledger(bytes.is_string() ? bytes.get<std::string>() : "",
                                         member(line, "source").get<std::string>(),
                                         member(line, "destination").get<std::string>());
    if (!rebound) return rebound.status();
    return Json(*rebound);
  }
  const Json& now = member(line, "now");
  const std::uint64_t clock = now.is_number_unsigned() ? now.get<std::uint64_t>() : family::now_seconds();
  if (name == "learn_mail_interests") return family::learn_mail_interests(root, owner, member(line, "answer"), clock);
  if (name == "invalidate_mail_scope") return family::invalidate_mail_scope(root, owner);
  if (name == "refresh_observed_mail") {
    norvi::Status current = family::refresh_observed_mail(root, owner, member(line, "answer"), clock);
    if (!current) return current;
    return Json::object();
  }
  return norvi::Status::Error("TEST_UNKNOWN_CALL");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !norvi::crypto::init()) {
    std::fputs("usage: family_ledger ROOT OWNER\n", stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string root = argv[1];
  const std::string owner = argv[2];
  std::string text;
  while (std::getline(std::cin, text)) {
    auto line = norvi::parse_strict(text);
    norvi::Result<Json> reply = norvi::Status::Error("TEST_LINE_NOT_JSON");
    if (line) {
      reply = line->is_object() && line->contains("call") ? call(root, owner, *line)
                                                          : family::dispatch(root, owner, std::move(*line));
    }
    const std::string out = reply ? norvi::dump_compact(Json{{"resolved", *reply}})
                                  : norvi::dump_compact(Json{{"rejected", reply.status().code()}});
    std::fputs((out + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  return 0;
}
