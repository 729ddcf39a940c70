// The module body wrapper and the bodies of the module commands. The frame (window check, blocking pool, the
// module event and its timing) is the command table's: a transition sends "norvi-modules-changed" only when it
// resolved, a weather request whenever its body completed.
#include "modules/module_commands.hpp"

#include "app/told_refusal.hpp"
#include "modules/module_host.hpp"

namespace velko_norvi {
namespace {

constexpr char kLockFailed[] = "Module registry lock failed.";
constexpr char kNoRegistry[] = "Module registry request failed.";

// A body's failure as the page gets it: its text (a sentence of the host or a registry code word), or where it is
// about a file or folder of the registry, {"error": text} with the entry and what mends it.
Json refused(const norvi::Status& failed) {
  if (!failed.about()) return Json(failed.code());
  return rejection_of(norvi::Status::Error(failed.code()).about(failed.about()));
}

template <typename Operation>
BodyResult with_module_host(const CommandCall& call, Operation operation) {
  auto modules = call.app->states().state<Modules>();
  if (!modules.ok()) return BodyResult::reject(Json(modules.status().text()));
  auto guard = (*modules)->lock();
  if (guard.poisoned()) return BodyResult::reject(Json(kLockFailed));
  // A registry that did not open is opened again; a failure names the file or folder of the registry it is about,
  // with what mends it.
  auto opened = module_host::opened_host(*guard);
  if (!opened.ok()) return BodyResult::reject(refused(opened.status()));
  module_host::ModuleHost& host = **opened;
  // A host that only answers the bundle check (a core setup test's) has no registry to work on.
  if (!host.registry) return BodyResult::reject(Json(kNoRegistry));
  norvi::Result<Json> result = operation(host);
  if (!result.ok()) return BodyResult::reject(refused(result.status()));
  return BodyResult::resolve(std::move(*result));
}

std::string text_arg(const CommandCall& call, const char* key) {
  auto it = call.args.find(key);
  return it != call.args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void register_module_commands(CommandLayer& layer) {
  layer.set_body("norvi_modules_list", [](const CommandCall& call) {
    return with_module_host(call, [](module_host::ModuleHost& host) -> norvi::Result<Json> {
      return module_host::list_modules(host);
    });
  });
  layer.set_body("norvi_module_transition", [](const CommandCall& call) {
    const std::string module_id = text_arg(call, "moduleId");
    const std::string target = text_arg(call, "state");
    return with_module_host(call, [&](module_host::ModuleHost& host) {
      return module_host::transition_module(host, module_id, target);
    });
  });
  layer.set_body("norvi_weather", [](const CommandCall& call) {
    auto it = call.args.find("request");
    const Json request = it == call.args.end() ? Json(nullptr) : *it;
    return with_module_host(call, [&](module_host::ModuleHost& host) {
      return module_host::weather_request(host, request);
    });
  });
}

}  // namespace velko_norvi
