// Onboarding preferences: the one record of the owner's onboarding choices, its validators, and the requests that
// read and change it in the machine-bound store of the device directory.
//
// The record (`OnboardingState`) holds the screen the owner reached, whether onboarding was completed, and the 21
// preferences. Every validator succeeds or fails with one text, "ONBOARDING_" and a code; the first failed check
// answers. The requests get, save and complete run under the store's lock with a generation check, and every
// record is checked before it is stored and after it is read. Nothing here reads the clock but `now_ms`, and the
// clock is a parameter, so tests can set it back.
//
// Rules live in onboarding_rules.cpp; the requests, the reply and the re-binding in onboarding.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_layer.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"
#include "setup/machine_bound_store.hpp"

namespace onboarding {

using norvi::Json;
using norvi::Result;
using norvi::Status;

// The wall clock the rules read; production passes the system clock.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
WallClock system_wall_clock();

constexpr std::uint64_t kLargestGeneration = 9007199254740991ull;  // 2^53 - 1
constexpr std::size_t kRequestLimit = 2097152;

// The 21 preference keys in declaration order.
const std::vector<std::string>& preference_keys();

// ---- Rule functions (onboarding_rules.cpp) ----

// An object whose keys all stand in `keys` (and, when `all_required`, holds every one of them): OBJECT_REQUIRED,
// UNKNOWN_OR_MISSING_FIELD.
Status check_keys(const Json& value, const std::vector<std::string>& keys, bool all_required);
// A string of at most `cap` characters, without control characters or a credential marker at the start of a word:
// STRING_REQUIRED, INVALID_TEXT, CREDENTIAL_NOT_ALLOWED.
Status check_text(const Json& value, std::size_t cap);
// Whether the trimmed, ASCII-lowered text holds a credential marker at its start or after a character that is
// not a letter, a digit or "_" of any script.
bool has_credential_marker(std::string_view text);
// Text of at most 80 characters of ASCII letters, digits, "-", "." and "_", not beginning with "." nor holding
// "..": INVALID_ID.
Status check_id(const Json& value);
// An ASCII address of at most 254 bytes with one at sign, a local part and a domain of at least two labels:
// INVALID_EMAIL.
Status check_email(const Json& value);
// A JSON unsigned integer (no fraction, no exponent) from low to high: INVALID_INTEGER.
Status check_integer(const Json& value, std::uint64_t low, std::uint64_t high);
// A string equal to one of the words: INVALID_CHOICE.
Status check_choice(const Json& value, const std::vector<std::string>& words);
// An array (ARRAY_REQUIRED) of at most `cap` elements (COLLECTION_LIMIT).
Status check_list(const Json& value, std::size_t cap);

// ---- The record (onboarding_rules.cpp) ----

// Every rule of the 21 preferences, in order.
Status validate_preferences(const Json& preferences);
// The same answer, when the keys in `unchanged` hold values that already passed these rules together with the
// other preferences: the element checks of those lists are not repeated.
Status validate_preferences(const Json& preferences, const std::set<std::string>* unchanged);
// A pair of the screen table: PHASE_REQUIRED, SCREEN_REQUIRED, INVALID_PHASE_SCREEN.
Status check_phase_screen(const Json& phase, const Json& sub);
// A whole record, preferences and completion included. A stored time later than the clock is accepted (a clock
// set back must not lock the owner out of the record); the clock must still be readable where a time is stored.
Status decode_state(const Json& state, const WallClock& clock = system_wall_clock());
// The same, where the preferences were already validated as they stand (kChecked): they are not checked again.
enum class PreferenceCheck { kAll, kChecked };
Status decode_state(const Json& state, const WallClock& clock, PreferenceCheck preferences);
// Brings a record written by an older version up to date in place (the screen I-07, the later preferences).
Status upgrade_state(Json& state);
// The record of a device that has stored nothing yet.
Json initial_state();
// While the owner has not agreed to introduce themselves, the introduction fields may only be kept or cleared,
// and interests only removed: HUMAN_INTRODUCTION_PERMISSION_REQUIRED.
Status check_human_introduction(const Json& old_preferences, const Json& new_preferences);
// The clock as Unix milliseconds: CLOCK_UNAVAILABLE before the epoch.
Result<std::uint64_t> now_ms(const WallClock& clock = system_wall_clock());

// ---- Requests (onboarding.cpp) ----

// What the requests are run with; production passes the defaults.
struct Options {
  WallClock clock = system_wall_clock();
  const velko_norvi::StoreFaults* faults = nullptr;
};

// The device binding (machine_id) of a device id.
std::string device_binding(std::string_view device_id);
// The document checksum: json_digest of ["velko.norvi.onboarding.storage.v1", binding, data].
std::string storage_id(std::string_view binding, const Json& data);
// The reply of every successful request.
Json view(Json record, std::string_view binding);
// The store's hooks for the onboarding instance.
velko_norvi::StoreHooks store_hooks(const WallClock& clock);
// One request ({"op": "get" | "save" | "complete", …}) against the store in `device_directory`.
Result<Json> handle_op(const std::string& device_directory, const std::string& device_id, const Json& request,
                       const Options& options = {});
// A document written under the source device id, re-bound to the destination device id (nothing is written).
Result<std::string> rebind_document(std::string_view bytes, std::string_view source_device_id,
                                    std::string_view destination_device_id,
                                    const WallClock& clock = system_wall_clock());

}  // namespace onboarding

namespace velko_norvi {

struct Tarve;

// The body of "norvi_onboarding": holds the hub lock for its whole run; a broken lock rejects with the held-state
// sentence, a failure with its text.
BodyResult onboarding_body(Tarve& tarve, const norvi::Json& request, const onboarding::Options& options = {});
void register_onboarding_commands(CommandLayer& layer);

}  // namespace velko_norvi
