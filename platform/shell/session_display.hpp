// The session's display as the window shell's GDK has it, for the machine inventory.
#pragma once

#include "platform/machine_info.hpp"

namespace norvi::shell {

// Asked on the main thread, after GTK has started.
machine::SessionDisplay gdk_session_display();

}  // namespace norvi::shell
