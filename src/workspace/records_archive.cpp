/*
 * Answers questions about a stored set of conversations by running a Python script as a child
 * process and parsing its output as JSON. The catalog, list and read operations check whatever
 * arguments they take, turn them into an argument list and meet in one runner. That runner
 * verifies files, spawns the child, watches for its exit, collects the output and reaps it, in an
 * order that keeps the child killable until its output is complete. Failures come back as statuses
 * whose text is shown to the page, except a failed thread start, which is recognised by its code.
 */
#include "workspace/records_archive.hpp"

#include <algorithm>
#include <chrono>

#include "platform/environment.hpp"
#include "platform/file_paths.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"

namespace records_archive {

namespace fs = norvi::fs;
namespace proc = norvi::process;
using norvi::Json;
using norvi::Result;
using norvi::Status;
using velko_norvi::BodyResult;
using velko_norvi::CommandCall;
using Clock = std::chrono::steady_clock;

namespace {

// One budget for the whole wait: if the child takes 9 s to exit, about 1 s is left for the rest of
// its output.
constexpr std::chrono::seconds kDeadline{10};
constexpr std::chrono::milliseconds kPollPause{10};

Status text_error(const char* text) { return Status::Error("RECORDS", text); }

// Symbolic links are followed, so a link to a regular file passes; a directory or a missing path
// does not.
bool is_regular_following(const std::string& path) {
  auto id = fs::identity_following(path);
  return id.ok() && id->is_regular();
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", "/" gives itself, and a name without
// a slash gives an empty string.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::string store_path(std::string_view lite_records_root) {
  // A relative value is passed over as if unset; the reader runs with "/" as its working directory
  // and would resolve it from there.
  if (auto value = norvi::env_value("NORVI_LOCAL_RECORDS_STORE"); value && !value->empty() && value->front() == '/') {
    return *value;
  }
  return std::string(lite_records_root);
}

// The environment is consulted here, once per archive built, so a later change of the variable
// does not move an existing archive.
RecordsArchive make_archive(std::string_view resource_dir, std::string_view lite_records_root) {
  return RecordsArchive{fs::join_path(resource_dir, typed_upgrade::kReaderScript), store_path(lite_records_root)};
}

bool is_conversation_id(std::string_view id) {
  // The length is tested first: 6 prefix bytes plus 64 digits make 70, so both substr calls stay
  // in range. Uppercase hex is refused below.
  if (id.size() != 70 || id.substr(0, 6) != "recc1-") return false;
  for (char c : id.substr(6)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> check_bounded_read(std::string_view id, std::uint64_t offset, std::uint64_t limit) {
  // All bounds are inclusive: a limit of 4 or 262144 passes and 3 does not. A valid id starts with
  // "recc1-", so the script cannot mistake it for an option.
  if (!is_conversation_id(id) || offset > kMaxOffset || limit < kMinSlice || limit > kMaxSlice) {
    return std::string(kBoundedReadInvalid);
  }
  return std::nullopt;
}

Result<Json> catalog(const RecordsArchive& archive) { return run_reader(archive, {"catalog"}); }

Result<Json> list_page(const RecordsArchive& archive, std::uint64_t limit, const std::optional<std::string>& after) {
  if (limit < 1 || limit > kMaxPage) return text_error(kPageLimitInvalid);
  std::vector<std::string> args{"list", "--limit", std::to_string(limit)};
  // Without a cursor the option is left out altogether; a malformed one is refused before any
  // process starts.
  if (after) {
    if (!is_conversation_id(*after)) return text_error(kBoundedReadInvalid);
    args.push_back("--after");
    args.push_back(*after);
  }
  return run_reader(archive, args);
}

Result<Json> read_conversation(const RecordsArchive& archive, std::string_view id, std::uint64_t offset,
                               std::uint64_t limit) {
  // Repeats the check made by the command's front, so a direct caller is held to the same bounds.
  if (auto refused = check_bounded_read(id, offset, limit)) return Status::Error("RECORDS", *refused);
  return run_reader(archive, {"read", "--conversation-id", std::string(id), "--offset", std::to_string(offset),
                              "--limit", std::to_string(limit)});
}

Result<Json> run_reader(const RecordsArchive& archive, const std::vector<std::string>& arguments) {
  // Numbered below: the steps of a run of the records reader.
  // 1-2. The script, the store and the resource root.
  if (!is_regular_following(archive.script) || !is_regular_following(archive.store + "/records.sqlite3")) {
    return text_error(kUnavailable);
  }
  // Two steps up from the script: "/r/local-records/records_store.py" gives "/r/local-records",
  // then "/r" as the root to verify.
  const std::string component = parent_of(archive.script);
  const std::string resource_root = parent_of(component);
  // A script directly under "/" needs the last test: its folder is "/", whose parent is again "/",
  // so neither string would be empty.
  if (component.empty() || resource_root.empty() || component == "/") return Status::Error(kResourcePathInvalid);
  // 3-4. The resource tree and the interpreter; their texts are passed on unchanged.
  if (Status s = typed_upgrade::verify_resources(resource_root, archive.manifest); !s.ok()) return s;
  auto interpreter = typed_upgrade::python_interpreter(resource_root);
  if (!interpreter.ok()) return interpreter.status();

  // 5. The reader.
  proc::SpawnSpec launch;
  launch.program = proc::Program::at(*interpreter);
  // -I makes Python ignore PYTHON* variables and the user's site folder, so -B is what keeps it
  // from writing bytecode files into the tree just verified. Each argument is its own vector
  // element, with no shell to split or expand it.
  launch.argv = {*interpreter, "-I", "-B", archive.script, "--store", archive.store};
  launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
  launch.environment = proc::Environment{"PATH=/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE=1"};
  launch.cwd = "/";
  launch.own_process_group = true;
  launch.std_in = proc::Stdio::kNull;
  launch.std_out = proc::Stdio::kPipe;
  // Error output is discarded, so a failing script shows only through its exit status.
  launch.std_err = proc::Stdio::kNull;
  auto spawned = proc::spawn(launch);
  if (!spawned.ok()) return text_error(kReaderUnavailable);
  proc::Child child = std::move(*spawned);
  fs::UniqueFd out = child.take_stdout();
  if (!out.valid()) {
    (void)proc::kill_and_reap(child);
    return text_error(kNoOutputStream);
  }
  // 6. The output, read to its end on a thread of its own, one byte past the limit at most.
  auto started = proc::CappedReader::start(std::move(out), kMaxOutput, proc::AfterCap::kStop);
  if (!started.ok()) {
    (void)proc::kill_and_reap(child);
    return Status::Error(kThreadStartFailed, started.status().text());
  }
  // The thread drains the pipe while the loop below waits. Reading only after the exit would let a
  // child that fills the pipe block on its write and never exit.
  proc::CappedReader reader = std::move(*started);

  // 7. Poll for the exit, at once and then after each pause of 10 ms (which the child's end cuts short); the
  //    exited child stays unreaped.
  const auto deadline = Clock::now() + kDeadline;
  // The first pause ends at the present moment, so the first look does not wait. Later pauses are
  // clamped to the deadline: with 4 ms left, the pause is 4 ms, not 10.
  for (auto pause_end = Clock::now();; pause_end = std::min(Clock::now() + kPollPause, deadline)) {
    auto peek = child.peek_exit_until(pause_end);
    if (!peek.ok()) {
      (void)proc::kill_and_reap(child);
      return text_error(kTimedOut);
    }
    // Tested before the deadline, so an exit noticed by the last look still counts.
    if (peek->has_value()) break;
    if (Clock::now() >= deadline) {
      (void)proc::kill_and_reap(child);
      return text_error(kTimedOut);
    }
  }
  // 8. The output, for the time left. A grandchild that still holds the pipe dies with the group.
  if (!reader.wait_until(deadline)) {
    (void)proc::kill_and_reap(child);
    return text_error(kOutputTimedOut);
  }
  proc::Capture output = reader.finish();
  if (output.read_failed) {
    (void)proc::kill_and_reap(child);
    return text_error(kOutputTimedOut);
  }
  // Until this point the exited child still holds its process id, which keeps the group id from
  // being reused. No group kill may follow this wait.
  auto reaped = child.wait();
  if (!reaped.ok()) return text_error(kOutputTimedOut);
  // 9-11. Size before status, then the JSON (strict, depth-bounded).
  if (output.overflow) return text_error(kTooLarge);
  // An oversized run has already returned, so its exit status, whatever it was, does not hide the
  // size error.
  if (!reaped->success()) return text_error(kCheckHeld);
  // Empty output is not JSON either, so a reader that succeeds silently still ends in
  // kInvalidResult.
  auto parsed = norvi::parse_strict(output.bytes);
  if (!parsed.ok()) return text_error(kInvalidResult);
  return std::move(*parsed);
}

namespace {

// The pointer is borrowed from the application's shared state and must not be deleted or kept
// beyond it. Null means no archive is registered, and each body tests for that.
const RecordsArchive* archive_of(const CommandCall& call) {
  auto state = call.app->states().state<RecordsArchive>();
  return state.ok() ? state->get() : nullptr;
}

BodyResult answer(const Result<Json>& result, const char* task_failure) {
  if (result.ok()) return BodyResult::resolve(*result);
  // Only this code is swapped for the command's own text; the status text here describes the
  // thread failure and stays internal.
  if (result.status().code() == kThreadStartFailed) return BodyResult::reject(Json(task_failure));
  return BodyResult::reject(Json(result.status().text()));
}

}  // namespace

void register_records_archive_commands(velko_norvi::CommandLayer& layer) {
  layer.set_body("norvi_local_records_catalog", [](const CommandCall& call) {
    const RecordsArchive* archive = archive_of(call);
    if (!archive) return BodyResult::reject(Json(kRecordReadFailed));
    return answer(catalog(*archive), kRecordReadFailed);
  });
  layer.set_body("norvi_local_records_list", [](const CommandCall& call) {
    const RecordsArchive* archive = archive_of(call);
    if (!archive) return BodyResult::reject(Json(kIndexReadFailed));
    std::optional<std::string> after;
    // Anything but a string, such as null, means no cursor, and the index is read from its start.
    if (call.args["after"].is_string()) after = call.args["after"].get<std::string>();
    return answer(list_page(*archive, call.args["limit"].get<std::uint64_t>(), after), kIndexReadFailed);
  });
  // The bounds are checked on the runtime already, so a refused read never reaches the blocking pool.
  layer.set_front("norvi_local_records_read", [](CommandCall& call) -> std::optional<BodyResult> {
    if (auto refused = check_bounded_read(call.args["conversationId"].get_ref<const std::string&>(),
                                          call.args["offset"].get<std::uint64_t>(),
                                          call.args["limit"].get<std::uint64_t>())) {
      return BodyResult::reject(Json(*refused));
    }
    // Nothing here lets the call go on to the body below.
    return std::nullopt;
  });
  layer.set_body("norvi_local_records_read", [](const CommandCall& call) {
    const RecordsArchive* archive = archive_of(call);
    if (!archive) return BodyResult::reject(Json(kRecordReadFailed));
    return answer(read_conversation(*archive, call.args["conversationId"].get_ref<const std::string&>(),
                                    call.args["offset"].get<std::uint64_t>(), call.args["limit"].get<std::uint64_t>()),
                  kRecordReadFailed);
  });
}

}  // namespace records_archive
