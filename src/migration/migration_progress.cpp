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

void report_mail_progress(std::size_t done, std::size_t total) {
  if (done % 64 == 0 || done == total) report_progress("mail " + std::to_string(done) + " of " + std::to_string(total));
}

}  // namespace twin_local
