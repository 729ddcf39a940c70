// Start-up's ground and its channel migration: the channel layout with its private directories, the hub client on
// the data root with its verified device id, `velko_norvi::RecoveredMailLocal` registered, the resource directory,
// and the channel migration run to its end, with what it has to tell the owner registered as `MigrationNote` (for a
// finished move, with the way to record that it was told: move_told.hpp). The program's start-up runs it between
// finding its data root and registering the core setup state; a test program runs it alone, without a window. The
// first failure is returned as it is and stops start-up; a finished migration whose recovered mail no longer proves
// itself marks that mail held (a line on standard error) and lets the start go on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/tarve-client/src/desktop.hpp"
#include "mail/recovered/recovered_mail_ui.hpp"
#include "platform/state_registry.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local.hpp"

namespace velko_norvi {

// What the later steps of start-up build on.
struct StartupGround {
  twin_local::TwinLayout layout;
  tarve_client::Desktop desktop;
  std::optional<std::string> verified_device_id;
  std::shared_ptr<RecoveredMailLocal> recovered_local;
  std::string resources;
};

// Steps 2 to 8 of start-up on `data_root`; `states` receives `RecoveredMailLocal`, and `resource_dir` is asked
// for the resource directory after that registration, as the shell's host answers it.
norvi::Result<StartupGround> migrate_at_startup(const std::string& data_root, norvi::StateRegistry& states,
                                                const std::function<norvi::Result<std::string>()>& resource_dir);

}  // namespace velko_norvi
