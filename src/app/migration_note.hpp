// What this start's migration run has to tell the owner, kept for the window's app state: the member
// "migration" of "app_state" (a move finished, a stop and its reason, or a run left to finish), or null when
// there is nothing to tell. Written once at start-up before any window exists; read by every app_state.
#pragma once

#include <atomic>
#include <functional>

#include "platform/json.hpp"

namespace velko_norvi {

struct MigrationNote {
  norvi::Json value;
  // For a finished move: records that the page showed the owner `value`, so that later starts no longer tell it.
  // Empty when nothing is to be recorded. Writes a file: run it once, off the window's thread.
  std::function<void()> record_told;
  std::atomic<bool> recorded{false};

  // Whether this is the call that is to run `record_told` (once per start): the page has shown the owner the
  // account `seen`, and it is this start's finished move.
  bool take_record(const norvi::Json& seen) { return record_told && seen == value && !recorded.exchange(true); }
  // Whether the account is still to be told: not yet shown to the owner at this start.
  bool to_tell() const { return !value.is_null() && !recorded.load(); }
};

}  // namespace velko_norvi
