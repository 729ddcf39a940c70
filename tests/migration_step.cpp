// Start-up's migration step alone: the data root of the application's identifier (from HOME or XDG_DATA_HOME), then
// the layout, the hub client, RecoveredMailLocal and the channel migration run to its end, exactly as the
// program's start-up runs them, on the main thread, with the build tree's resources. No window and no page: the
// crash matrix kills this at every durable call of the migration and starts it again.
//
//   migration_step            exit status 0 when start-up may go on, 1 with the stopping text on standard error
#include <signal.h>

#include <cstdio>

#include "app/generated_context.hpp"
#include "migration/startup_migration.hpp"
#include "platform/app_host.hpp"
#include "platform/crypto.hpp"
#include "platform/state_registry.hpp"

int main() {
  signal(SIGPIPE, SIG_IGN);
  if (!norvi::crypto::init()) return 2;
  auto data_root = norvi::default_data_root(velko_norvi::generate_context().identifier);
  if (!data_root.ok()) {
    std::fprintf(stderr, "data dir: %s\n", data_root.status().text().c_str());
    return 1;
  }
  norvi::StateRegistry states;
  auto ground = velko_norvi::migrate_at_startup(*data_root, states,
                                                [] { return norvi::Result<std::string>(std::string(NORVI_RESOURCE_DIR)); });
  if (!ground.ok()) {
    std::fprintf(stderr, "VELKO.NORVI failed to start: %s\n", ground.status().text().c_str());
    return 1;
  }
  return 0;
}
