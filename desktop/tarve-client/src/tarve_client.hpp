// The hub client library's handle, for code outside the library. The module registry library has a "lib.hpp"
// of its own; including this header always reaches the hub client's one (a quoted include looks beside the
// including file first).
#pragma once

#include "desktop/tarve-client/src/lib.hpp"
