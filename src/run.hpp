// The program's process entry: the window shell on GTK and WebKitGTK around the application's start.
#pragma once

#include <functional>

#include "platform/context.hpp"

namespace velko_norvi {

// What the process entry builds with. The program passes the defaults; test programs replace a part (a context
// builder that faults, to see how the start ends).
struct RunOptions {
  std::function<norvi::ApplicationContext()> build_context;  // empty: the generated context
};

// Process entry: builds the context on its own thread, builds the application and runs its event loop.
int run(const RunOptions& options = {});

}  // namespace velko_norvi
