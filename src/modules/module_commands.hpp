// The command layers of the three module commands: `norvi_modules_list`, `norvi_module_transition` and
// `norvi_weather`. Each body takes the module host's lock for its whole run; a lock left broken by an earlier
// body answers "Module registry lock failed.", and a module host that failed to open answers its opening text.
#pragma once

#include "app/command_layer.hpp"

namespace velko_norvi {

void register_module_commands(CommandLayer& layer);

}  // namespace velko_norvi
