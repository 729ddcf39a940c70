// Start-up's migration step alone: the data root of the application's identifier (from HOME or XDG_DATA_HOME), then
// the layout, the hub client, RecoveredMailLocal and the channel migration run to its end, exactly as the
// program's start-up runs them, on the main thread, with the build tree's resources. Then what the page's first
// app_state would get: the "migration" member written to standard output as one line of compact JSON ("null" when
// there is none), and after it, as the page's word that its note was in view has it done, the record that a
// finished move was told (here on the main thread). No window and no page: the crash matrix kills this at every durable call of the migration
// and of that record and starts it again: its calls that meet the disk go through tests/kill_point.c, which counts
// them and kills the step at the armed one; the error matrix fails the armed one with an errno instead, a call of
// the records component the step starts among them ("records:read").
//
//   migration_step [--kill-at CALL:N | --fail-at CALL:N:ERRNO] [--files | --on PLACE] [--counts FILE]
//                  [--places FILE]
//   migration_step --errors
//
// Exit status 0 when start-up may go on, 1 with the stopping line on standard error (in words, as the program
// tells it), 2 for a bad argument.
// --kill-at CALL:N   SIGKILL on entry to the N-th CALL (fsync, rename, ...) of the start-up thread
// --fail-at CALL:N:ERRNO  the N-th CALL of the start-up thread (or of the records component's main threads, for
//                    "records:CALL") fails with ERRNO ("EIO"), once
// --files            N counts the CALLs but the opens of folders, which are never the armed call (kill_point.h): how
//                    many folders a start walks through again depends on the machine
// --on PLACE         the armed call is the first CALL whose place is PLACE, as --places writes it, once the start
//                    (or the records component) has made N calls of any kind but the opens of folders (an open of a
//                    folder: the walks that came before it do not move it to another folder)
// --counts FILE      at the end, each call's count, as one JSON object
// --places FILE      each counted call as it is made, one line "CALL N PLACE", the call the armed point met
//                    with a "!" before it (kill_point.h)
// --errors           writes the errors each call can be failed with, as one JSON object, and ends
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/generated_context.hpp"
#include "app/migration_note.hpp"
#include "migration/startup_migration.hpp"
#include "platform/app_host.hpp"
#include "platform/crypto.hpp"
#include "platform/state_registry.hpp"
#include "src/main.hpp"
#include "tests/kill_point.h"

int main(int argc, char** argv) {
  const char* counts_file = nullptr;
  std::string fail_point;
  bool fail_at_none = false;
  bool on_place = false;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--kill-at") == 0 && has_value) {
      // CALL:N, the call's own name may hold a colon ("records:read").
      const std::string point = argv[++i];
      const auto colon = point.rfind(':');
      char* end = nullptr;
      const long n = colon == std::string::npos ? 0 : std::strtol(point.c_str() + colon + 1, &end, 10);
      if (n < 1 || *end != '\0' || kill_point_arm(point.substr(0, colon).c_str(), n) != 0) {
        std::fprintf(stderr, "bad kill point: %s\n", point.c_str());
        return 2;
      }
    } else if (std::strcmp(argv[i], "--fail-at") == 0 && has_value) {
      const std::string point = argv[++i];
      const auto last = point.rfind(':');
      const auto middle = last == std::string::npos || last == 0 ? std::string::npos : point.rfind(':', last - 1);
      char* end = nullptr;
      const long n = middle == std::string::npos ? 0 : std::strtol(point.c_str() + middle + 1, &end, 10);
      // With --on, N counts the calls made before the place is met, and none (0) is a count.
      if (n < 0 || end != point.c_str() + last ||
          kill_point_fail(point.substr(0, middle).c_str(), n, point.substr(last + 1).c_str()) != 0) {
        std::fprintf(stderr, "bad failure point: %s\n", point.c_str());
        return 2;
      }
      fail_point = point;
      fail_at_none = n == 0;
    } else if (std::strcmp(argv[i], "--files") == 0) {
      kill_point_files_only();
    } else if (std::strcmp(argv[i], "--on") == 0 && has_value) {
      on_place = true;
      if (kill_point_on_place(argv[++i]) != 0) {
        std::fprintf(stderr, "bad place: %s\n", argv[i]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--places") == 0 && has_value) {
      if (kill_point_write_places(argv[++i]) != 0) {
        std::fprintf(stderr, "places: cannot write %s\n", argv[i]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "--errors") == 0) {
      return kill_point_write_errors(stdout) == 0 ? 0 : 2;
    } else if (std::strcmp(argv[i], "--counts") == 0 && has_value) {
      counts_file = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: migration_step [--kill-at CALL:N | --fail-at CALL:N:ERRNO] [--files | --on PLACE]"
                   " [--counts FILE] [--places FILE] | --errors\n");
      return 2;
    }
  }
  if (fail_at_none && !on_place) {
    std::fprintf(stderr, "bad failure point: %s\n", fail_point.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!norvi::crypto::init()) return 2;
  auto data_root = norvi::default_data_root(velko_norvi::generate_context().identifier);
  if (!data_root.ok()) {
    // Told as the program tells it (main.cpp), its step named for whoever helps.
    const norvi::Status& failed = data_root.status();
    std::fprintf(stderr, "%s: %s\n", velko_norvi::kFailedToStart,
                 velko_norvi::startup_failure_text(norvi::Status::Error(failed.code(), "data dir: " + failed.message()))
                     .c_str());
    return 1;
  }
  norvi::StateRegistry states;
  auto ground = velko_norvi::migrate_at_startup(*data_root, states,
                                                [] { return norvi::Result<std::string>(std::string(NORVI_RESOURCE_DIR)); });
  if (ground.ok()) {
    auto note = states.state<velko_norvi::MigrationNote>();
    if (!note.ok()) return 2;
    std::printf("%s\n", norvi::dump_compact((*note)->value).c_str());
    std::fflush(stdout);
    if ((*note)->take_record((*note)->value)) (*note)->record_told();
  }
  if (counts_file != nullptr && kill_point_write_counts(counts_file) != 0) {
    std::fprintf(stderr, "counts: cannot write %s\n", counts_file);
    return 2;
  }
  if (!ground.ok()) {
    std::fprintf(stderr, "%s: %s\n", velko_norvi::kFailedToStart,
                 velko_norvi::startup_failure_text(ground.status()).c_str());
    return 1;
  }
  return 0;
}
