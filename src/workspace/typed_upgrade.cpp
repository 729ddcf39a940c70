// The run of the records component and the readers of its three result documents.
#include "workspace/typed_upgrade.hpp"

#include <algorithm>

#include "platform/file_paths.hpp"
#include "platform/process.hpp"

namespace typed_upgrade {

namespace fs = norvi::fs;
namespace proc = norvi::process;
using norvi::Json;
using norvi::Result;
using norvi::Status;
using Clock = std::chrono::steady_clock;

namespace {

Status fail(const char* code) { return Status::Error(code); }

bool is_unsigned(const Json& v) { return norvi::json_unsigned(v).has_value(); }

// Exactly these members, each once (the strict reader has refused repeats).
bool has_exactly(const Json& v, std::initializer_list<const char*> keys) {
  // The size test does half the work: the keys given in each call are distinct, so an equal count
  // with every key present leaves no room for an unknown member.
  if (!v.is_object() || v.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](const char* k) { return v.contains(k); });
}

// Step 8 of a records component run: the outcome of a child that has exited with its output received.
Result<Json> judge(const proc::ExitStatus& exit, const std::string& output) {
  auto parsed = norvi::parse_strict(output);  // white space after the value is allowed; depth bounded
  if (exit.success()) {
    // With an exit of 0 only the syntax is checked here; preflight, export_records and
    // import_records each check the members of what comes back.
    if (!parsed.ok()) return fail(kMetadataInvalid);
    return std::move(*parsed);
  }
  // A failing child may name its own reason, but only a document of this exact shape with a code
  // from kRefusalCodes gets through. Other output ends as kComponentRefused, so no free text of
  // the child reaches a status. With exit status 1, the code "ARGUMENTS_INVALID" becomes
  // "TWIN_TYPED_ARGUMENTS_INVALID", while "OTHER" becomes kComponentRefused.
  if (parsed.ok() && has_exactly(*parsed, {"type", "ok", "code"})) {
    const Json& doc = *parsed;
    if (doc["type"] == kStatusType && doc["ok"].is_boolean() && !doc["ok"].get<bool>() && doc["code"].is_string()) {
      const std::string& code = doc["code"].get_ref<const std::string&>();
      for (const char* known : kRefusalCodes) {
        if (code == known) return Status::Error("TWIN_TYPED_" + code);
      }
    }
  }
  return fail(kComponentRefused);
}

// Steps 5 to 9 of a records component run: the child from its start to its end.
Result<Json> run_child(const std::string& interpreter, std::vector<std::string> argv,
                       std::chrono::milliseconds deadline_after) {
  proc::SpawnSpec launch;
  launch.program = proc::Program::at(interpreter);
  launch.argv = std::move(argv);
  launch.environment = proc::Environment{"PATH=/usr/bin:/bin"};
  launch.cwd = "/";
  launch.own_process_group = true;
  // Its own group keeps it out of the terminal's signals; it must still never outlive the program that started it
  // (an application killed mid-call would leave it writing the records store while the next start imports again).
  launch.die_with_parent = true;
  launch.std_in = proc::Stdio::kNull;
  launch.std_out = proc::Stdio::kPipe;
  launch.std_err = proc::Stdio::kNull;
  auto spawned = proc::spawn(launch);
  if (!spawned.ok()) return fail(kPythonUnavailable);
  proc::Child child = std::move(*spawned);
  fs::UniqueFd out = child.take_stdout();
  // The child is running by now, so a return from here on has to kill and reap it first.
  if (!out.valid()) {
    (void)proc::kill_and_reap(child);
    return fail(kProcessFailed);
  }
  auto started = proc::CappedReader::start(std::move(out), kMaxResultBytes, proc::AfterCap::kStop);
  if (!started.ok()) {
    (void)proc::kill_and_reap(child);
    return fail(kProcessFailed);
  }
  proc::CappedReader reader = std::move(*started);

  // The time allowance begins after the spawn and the reader's start, and it runs on the steady
  // clock, so a change of the system time neither shortens nor stretches it.
  const auto deadline = Clock::now() + deadline_after;
  // The end of the output and the child's exit can come in either order. Each is kept once seen,
  // and judge runs when both are there, because an exit alone does not prove that the last bytes
  // have been read.
  std::optional<proc::Capture> received;
  std::optional<proc::ExitStatus> exited;
  Result<Json> outcome = fail(kTimeout);
  for (;;) {
    if (!received) {
      if (reader.overflowed()) {
        outcome = fail(kMetadataLimit);
        break;
      }
      if (reader.wait_until(Clock::now())) {
        received = reader.finish();
        // A failed read shares the code of an overflow: in both cases the bytes held are not the
        // whole result.
        if (received->overflow || received->read_failed) {
          outcome = fail(kMetadataLimit);
          break;
        }
      }
    }
    if (!exited) {
      // Peeking leaves the child unreaped, so its process id cannot pass to another process before
      // the kill or the wait after the loop.
      auto peek = child.peek_exit();
      if (!peek.ok()) {
        outcome = fail(kProcessFailed);
        break;
      }
      exited = *peek;
    }
    // This stands before the deadline test, so a run found complete on the turn in which time runs
    // out still counts.
    if (exited && received) {
      outcome = judge(*exited, received->bytes);
      break;
    }
    if (Clock::now() >= deadline) {
      outcome = fail(kTimeout);
      break;
    }
    // A pause of 10 ms at most, cut short by what is awaited: the end of the output, or the child's end.
    const auto pause_end = std::min(Clock::now() + std::chrono::milliseconds(10), deadline);
    // Output is awaited first, even when the child has already exited. While a descendant still
    // holds the write end of the pipe, the end of the output does not come, and the run closes
    // with kTimeout.
    if (!received) {
      (void)reader.wait_until(pause_end);
    } else {
      (void)child.peek_exit_until(pause_end);
    }
  }
  // A refusal is a failed outcome too, so it takes the kill although the child has exited; that
  // also reaches processes it left behind in its group.
  if (outcome.ok()) {
    (void)child.wait();  // exited already: the reap
  } else {
    (void)proc::kill_and_reap(child);
  }
  // Runs that broke off before the capture still have a reader to close down. This comes after the
  // kill, when the child no longer writes into the pipe.
  if (!received) (void)reader.finish();
  return outcome;
}

}  // namespace

Result<Json> run_component(std::string_view resource_root, std::string_view action, std::string_view free_root,
                           std::string_view lite_root, const std::optional<std::string>& manifest_sha256,
                           const ComponentOptions& options) {
  if (Status s = check_channel_root(free_root, lite_root); !s.ok()) return s;
  if (Status s = verify_resources(resource_root, options.manifest); !s.ok()) return s;
  auto interpreter = python_interpreter(resource_root);
  if (!interpreter.ok()) return interpreter.status();
  // Only the chains outlive the block below; the directory descriptors close at its end, before
  // the child starts.
  DirectoryChain free_chain, lite_chain;
  {
    auto free_dir = open_directory_chain(free_root);
    if (!free_dir.ok()) return free_dir.status();
    free_chain = std::move(free_dir->chain);
    auto lite_dir = open_directory_chain(lite_root);
    if (!lite_dir.ok()) return lite_dir.status();
    lite_chain = std::move(lite_dir->chain);
  }

  const std::string script = fs::join_path(resource_root, kUpgradeScript);
  // -I makes Python ignore PYTHON* variables and the user's site folder. -B stops it writing
  // bytecode: a new, unlisted __pycache__ folder in the resource tree would fail the second
  // verify_resources with kExtraEntry. -X utf8 fixes the text encoding whatever the locale.
  std::vector<std::string> argv{*interpreter, "-I", "-B", "-X", "utf8", script,
                                "--action", std::string(action), "--free-app", std::string(free_root),
                                "--lite-app", std::string(lite_root)};
  if (manifest_sha256) {
    argv.push_back("--manifest-sha256");
    argv.push_back(*manifest_sha256);
  }
  // Held back rather than returned, because a failed check below replaces it, even when it is a
  // success.
  Result<Json> outcome = run_child(*interpreter, std::move(argv), options.deadline);

  // Whatever the run gave, the roots and the resources must be those it started with.
  for (const auto& [root, chain] : {std::pair{free_root, &free_chain}, std::pair{lite_root, &lite_chain}}) {
    auto again = open_directory_chain(root);
    if (!again.ok()) return again.status();
    // A root swapped for another directory of the same name differs in its inode, and a swapped
    // ancestor shows as well, since the chain covers each directory below "/".
    if (again->chain != *chain) return fail(kChannelRootChanged);
  }
  if (Status s = verify_resources(resource_root, options.manifest); !s.ok()) return s;
  return outcome;
}

Status preflight(std::string_view resource_root, std::string_view free_root, std::string_view lite_root,
                 const ComponentOptions& options) {
  auto result = run_component(resource_root, "preflight", free_root, lite_root, std::nullopt, options);
  if (!result.ok()) return result.status();
  const Json& doc = *result;
  if (!has_exactly(doc, {"type", "ok", "code"}) || doc["type"] != kStatusType || doc["ok"] != true ||
      doc["code"] != "READY") {
    return fail(kMetadataInvalid);
  }
  return Status::Ok();
}

Result<RecordsExportResult> export_records(std::string_view resource_root, std::string_view free_root,
                                           std::string_view lite_root, const ComponentOptions& options) {
  auto result = run_component(resource_root, "export", free_root, lite_root, std::nullopt, options);
  if (!result.ok()) return result.status();
  const Json& doc = *result;
  if (!has_exactly(doc, {"type", "manifest_sha256", "snapshot_sha256", "records", "payload_bytes"}) ||
      doc["type"] != kExportType) {
    return fail(kMetadataInvalid);
  }
  const Json& records = doc["records"];
  const Json& payload = doc["payload_bytes"];
  // Both bounds are inclusive: 10000 records pass and 10001 fail, and 67108864 payload bytes pass
  // while one more fails.
  if (!is_unsigned(records) || records.get<std::uint64_t>() > kMaxExportRecords) return fail(kMetadataInvalid);
  if (!is_unsigned(payload) || payload.get<std::uint64_t>() > kMaxExportPayloadBytes) return fail(kMetadataInvalid);
  for (const char* key : {"manifest_sha256", "snapshot_sha256"}) {
    if (!doc[key].is_string() || !is_digest_text(doc[key].get_ref<const std::string&>())) {
      return fail(kMetadataInvalid);
    }
  }
  return RecordsExportResult{doc["manifest_sha256"].get<std::string>(), doc["snapshot_sha256"].get<std::string>(),
                             records.get<std::uint64_t>(), payload.get<std::uint64_t>()};
}

Result<RecordsImportResult> import_records(std::string_view resource_root, std::string_view free_root,
                                           std::string_view lite_root, std::string_view manifest_sha256,
                                           const ComponentOptions& options) {
  // Checked before the component is run, so a malformed digest costs no process and does not land
  // on a command line.
  if (!is_digest_text(manifest_sha256)) return fail(kMetadataInvalid);
  auto result =
      run_component(resource_root, "import", free_root, lite_root, std::string(manifest_sha256), options);
  if (!result.ok()) return result.status();
  const Json& doc = *result;
  if (!has_exactly(doc, {"type", "snapshot_sha256", "imported", "existing", "source_authority_imported"}) ||
      doc["type"] != kImportType || doc["source_authority_imported"] != false ||
      !doc["source_authority_imported"].is_boolean()) {
    return fail(kMetadataInvalid);
  }
  const Json& imported = doc["imported"];
  const Json& existing = doc["existing"];
  if (!is_unsigned(imported) || !is_unsigned(existing)) return fail(kMetadataInvalid);
  const std::uint64_t a = imported.get<std::uint64_t>(), b = existing.get<std::uint64_t>();
  // The sum may not pass 10000, and subtracting avoids an addition that could wrap. The first test
  // keeps the subtraction from going below zero: with a = 6000, b = 4000 passes and 4001 fails.
  if (a > kMaxExportRecords || b > kMaxExportRecords - a) return fail(kMetadataInvalid);
  if (!doc["snapshot_sha256"].is_string() || !is_digest_text(doc["snapshot_sha256"].get_ref<const std::string&>())) {
    return fail(kMetadataInvalid);
  }
  return RecordsImportResult{doc["snapshot_sha256"].get<std::string>(), a, b};
}

}  // namespace typed_upgrade
