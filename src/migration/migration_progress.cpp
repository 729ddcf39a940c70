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

}  // namespace twin_local
