/*
 * Tells the move's progress on standard error, flushed line by line; both mail counters share one
 * filter that drops the calls between steps.
 */
#include <cstdio>
#include <string>

#include "migration/migration_run.hpp"

namespace twin_local {

void report_progress(std::string_view step) {
  std::string line = "Moving data from the Free edition: ";
  line.append(step);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

namespace {

void report_mail(const char* what, std::size_t done, std::size_t total) {
  // Of 130 items, 64, 128 and 130 are told; a total below 64 still gets its last line.
  if (done % 64 == 0 || done == total) {
    report_progress(std::string("mail ") + what + " " + std::to_string(done) + " of " + std::to_string(total));
  }
}

}  // namespace

void report_mail_export_progress(std::size_t done, std::size_t total) { report_mail("exported", done, total); }

void report_mail_import_progress(std::size_t done, std::size_t total) { report_mail("imported", done, total); }

}  // namespace twin_local
