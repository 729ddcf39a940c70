// What this start's migration run has to tell the owner, kept for the window's app state: the member
// "migration" of "app_state" (a move finished, a stop and its reason, or a run left to finish), or null when
// there is nothing to tell. Written once at start-up before any window exists; read by every app_state.
#pragma once

#include "platform/json.hpp"

namespace velko_norvi {

struct MigrationNote {
  norvi::Json value;
};

}  // namespace velko_norvi
