// The outgoing-journal commands of journal_driver: the message builder, the storage initialiser and the engine's
// operations and reads, each run once and answered in one JSON line.
#pragma once

#include <string>
#include <vector>

namespace journal_driver {

// Runs the command named by a[0] and answers the process's exit code, or -1 when it is not one of these commands.
int run_outgoing(const std::vector<std::string>& a);

}  // namespace journal_driver
