// The weather command's body: the weather card's requests decoded and checked, the weather module brought to a
// state in which its service answers, the request handed to the service, and the module moved to ACTIVE once the
// owner set a place or to QUIET once weather was turned off.
//
// The service's reply goes back to the page as the service wrote it; the page shows its texts as text only. The
// only request sent with scope "network" is a refresh, for the one provider host of the module's manifest.
#include <cmath>
#include <optional>

#include "modules/module_host.hpp"
#include "platform/text.hpp"

#include "app/core_setup_state.hpp"
#include "brackenfold/src/registry.hpp"
#include "brackenfold/src/weather_provider.h"

namespace module_host {

using norvi::Status;

namespace {

constexpr char kWeather[] = "norvi.weather";
constexpr char kNotUnderstood[] = "Weather request not understood.";
constexpr char kInvalidPlace[] = "Weather needs a valid place and explicit owner consent.";
constexpr char kUnavailable[] = "Weather module is unavailable.";
constexpr char kMissingAction[] = "Missing Weather action";
constexpr std::size_t kLabelCharacters = 40;

enum class Action { State, Refresh, Set, Off, Forget };

struct Place {
  std::optional<std::string> label;
  double latitude = 0;
  double longitude = 0;
  std::string units;
  bool consent = false;
};

struct WeatherRequest {
  Action action = Action::State;
  Place place;  // "set" only
};

std::optional<Action> action_of(const std::string& word) {
  if (word == "state") return Action::State;
  if (word == "refresh") return Action::Refresh;
  if (word == "set") return Action::Set;
  if (word == "off") return Action::Off;
  if (word == "forget") return Action::Forget;
  return std::nullopt;
}

// Every request is an object naming its action; a "set" carries exactly its five members besides the action.
std::optional<WeatherRequest> decode(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto action = value.find("action");
  if (action == value.end() || !action->is_string()) return std::nullopt;
  auto word = action_of(action->get<std::string>());
  if (!word) return std::nullopt;
  WeatherRequest r;
  r.action = *word;
  if (r.action != Action::Set) return r;
  bool latitude = false, longitude = false, units = false, consent = false;
  for (const auto& [key, member] : value.items()) {
    if (key == "action") continue;
    if (key == "label" && (member.is_string() || member.is_null())) {
      if (member.is_string()) r.place.label = member.get<std::string>();
    } else if (key == "latitude" && member.is_number()) {
      r.place.latitude = member.get<double>();
      latitude = true;
    } else if (key == "longitude" && member.is_number()) {
      r.place.longitude = member.get<double>();
      longitude = true;
    } else if (key == "units" && member.is_string()) {
      r.place.units = member.get<std::string>();
      units = true;
    } else if (key == "consent" && member.is_boolean()) {
      r.place.consent = member.get<bool>();
      consent = true;
    } else {
      return std::nullopt;
    }
  }
  if (!latitude || !longitude || !units || !consent) return std::nullopt;
  return r;
}

bool place_checks(const Place& p) {
  return std::isfinite(p.latitude) && p.latitude >= -90 && p.latitude <= 90 && std::isfinite(p.longitude) &&
         p.longitude >= -180 && p.longitude <= 180 && p.consent && (p.units == "celsius" || p.units == "fahrenheit") &&
         (!p.label || valid_weather_label(*p.label));
}

// Only a stored COMPLETE counts; an unreadable core setup state counts as not complete. Nothing when complete,
// else "" while setup is unfinished, or the code with which its state could not be read.
std::optional<std::string> weather_hold(const ModuleHost& host) {
  auto complete = core_setup::is_complete(velko_norvi::CoreSetup{host.core_path});
  if (!complete.ok()) return complete.status().code();
  if (!*complete) return std::string();
  return std::nullopt;
}

// The weather module's row names a service pid (a non-negative integer).
bool service_running(ModuleHost& host) {
  const Json document = host.registry->list();
  auto modules = document.is_object() ? document.find("modules") : document.end();
  if (modules == document.end()) return false;
  const Json* row = find_module_row(*modules, kWeather);
  if (!row) return false;
  auto pid = row->find("service_pid");
  if (pid == row->end() || !pid->is_number_integer()) return false;
  return pid->is_number_unsigned() || pid->get<std::int64_t>() >= 0;
}

norvi::Result<Json> send(ModuleHost& host, const std::string& operation, const Json& payload, bool network) {
  Json request = {{"operation", operation}, {"scope", network ? "network" : "local"}, {"payload", payload}};
  if (network) request["host"] = NORVI_WEATHER_PROVIDER_HOST;
  auto reply = host.registry->request(kWeather, request);
  if (!reply) return failure(error_text(reply.status()));
  return reply;
}

Status recover(ModuleHost& host) {
  auto r = host.registry->recover(kWeather);
  return r ? Status::Ok() : failure(error_text(r.status()));
}

Status ensure_active(ModuleHost& host) {
  if (module_state(host, kWeather) == "ACTIVE") return Status::Ok();
  auto moved = host.registry->transition(kWeather, "ACTIVE");
  return moved ? Status::Ok() : failure(error_text(moved.status()));
}

Json body_reply(bool core_setup_required, bool profile_retained) {
  Json reply = {{"enabled", false}, {"unavailable", true}};
  if (profile_retained) {
    reply["profile_retained"] = true;
  } else {
    reply["module_running"] = false;
  }
  if (core_setup_required) reply["core_setup_required"] = true;
  return reply;
}
// The reply while core setup holds weather: a state that cannot be read names its code ("hold_reason", as the
// module list does), since finishing setup cannot mend it.
Json held_reply(const std::string& hold, bool profile_retained) {
  Json reply = body_reply(true, profile_retained);
  if (!hold.empty()) reply["hold_reason"] = hold;
  return reply;
}

bool reply_enabled(const Json& reply) {
  if (!reply.is_object()) return false;
  auto enabled = reply.find("enabled");
  return enabled != reply.end() && enabled->is_boolean() && enabled->get<bool>();
}

}  // namespace

bool valid_weather_label(std::string_view label) {
  auto count = norvi::text::code_point_count(label);
  if (!count || *count > kLabelCharacters) return false;
  if (norvi::text::trim_white_space(label).size() != label.size()) return false;
  for (std::size_t i = 0; i < label.size();) {
    const auto c = norvi::text::decode_at(label, i);
    if (c.length == 0) return false;
    if (c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F) || c.value == '<' || c.value == '>') return false;
    i += c.length;
  }
  return true;
}

norvi::Result<Json> weather_request(ModuleHost& host, const Json& request) {
  // Numbered below: the steps of the weather request, from its decoding to the service's answer.
  // 1-2. Decoding, the checks of a place, and the gate.
  auto decoded = decode(request);
  if (!decoded) return failure(kNotUnderstood);
  const Action action = decoded->action;
  switch (action) {
    case Action::State:
      if (auto hold = weather_hold(host)) return held_reply(*hold, false);
      if (Status gate = activation_gate(host, kWeather); !gate.ok()) return gate;
      break;
    case Action::Refresh:
      if (Status gate = activation_gate(host, kWeather); !gate.ok()) return gate;
      break;
    case Action::Set:
      if (!place_checks(decoded->place)) return failure(kInvalidPlace);
      if (Status gate = activation_gate(host, kWeather); !gate.ok()) return gate;
      break;
    case Action::Off:
    case Action::Forget:
      if (auto hold = weather_hold(host)) {
        // 3. Before core setup is COMPLETE weather is turned off by removing the module; the service is asked
        // first, so its files follow the owner's choice when it still runs.
        Json service_request = {{"operation", request["action"]}, {"scope", "local"}, {"payload", request}};
        auto outcome = host.registry->request(kWeather, service_request);
        auto removed = disconnect_module(host, kWeather);
        if (!removed) return removed.status();
        host.owner_enabled.erase(kWeather);
        if (outcome) return std::move(*outcome);
        return held_reply(*hold, true);
      }
      break;
  }

  // 4. The common path.
  const std::string state = module_state(host, kWeather);
  if (state == "DISCONNECTED") return failure(kUnavailable);
  const bool running = service_running(host);
  switch (action) {
    case Action::State:
    case Action::Refresh:
      if (state != "ACTIVE" && !running) {
        if (action == Action::State) return body_reply(false, false);
        return failure(kUnavailable);
      }
      if (state == "ACTIVE" && !running) {
        host.owner_enabled.insert(kWeather);
        if (Status s = recover(host); !s.ok()) return s;
      }
      break;
    case Action::Set:
      if (state == "AVAILABLE") {
        auto installed = host.registry->install(kWeather);
        if (!installed) return failure(error_text(installed.status()));
        if (Status s = enable_module(host, kWeather); !s.ok()) return s;
      } else if (state == "PERMISSIONS" || state == "BOUND") {
        if (Status s = enable_module(host, kWeather); !s.ok()) return s;
      } else if (((state == "READY" || state == "ACTIVE") && !running) || state == "QUIET") {
        if (Status s = recover(host); !s.ok()) return s;
      }
      break;
    case Action::Off:
    case Action::Forget:
      break;
  }

  const Json& operation = request["action"];
  if (!operation.is_string()) return failure(kMissingAction);
  auto reply = send(host, operation.get<std::string>(), request, action == Action::Refresh);
  if (!reply) return reply.status();
  if (reply->is_object()) {
    auto error = reply->find("error");
    if (error != reply->end() && error->is_string()) return failure(error->get<std::string>());
  }

  switch (action) {
    case Action::Set:
      if (Status s = ensure_active(host); !s.ok()) return s;
      break;
    case Action::State:
      if (host.owner_enabled.erase(kWeather) != 0 && reply_enabled(*reply)) {
        if (Status s = ensure_active(host); !s.ok()) return s;
      }
      break;
    case Action::Refresh:
      break;
    case Action::Off:
    case Action::Forget:
      if (module_state(host, kWeather) == "ACTIVE") {
        auto quiet = host.registry->transition(kWeather, "QUIET");
        if (!quiet) return failure(error_text(quiet.status()));
      }
      break;
  }
  return reply;
}

}  // namespace module_host
