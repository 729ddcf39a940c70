// The core setup phase machine behind the command norvi_core_request: each request applied to the record under
// the state lock (the only code that changes the record), the rules of each phase step, and the view the page
// receives.
#include "setup/core_setup.hpp"

#include "app/command_layer.hpp"
#include "modules/module_host.hpp"
#include "setup/machine_probe.hpp"

namespace core_setup {

using norvi::Result;
using norvi::Status;

namespace {

Status code(const char* c) { return Status::Error(c); }

bool same_list(const std::vector<Json>& a, const std::vector<Json>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!norvi::strict_equal(a[i], b[i])) return false;
  }
  return true;
}

struct Applied {
  std::optional<BundledPreview> preview;  // preview_additions, review_additions
  bool partial_rewrite = false;
};

Result<Applied> apply(Core& c, const Request& r, const std::optional<std::vector<Json>>& listing) {
  using A = Request::Action;
  Applied out;
  switch (r.action) {
    case A::Status:
      break;
    case A::CheckMachine:
      if (c.phase == Phase::Welcome) {
        c.machine = probe_machine();
        c.phase = Phase::DeviceChecked;
      }
      break;
    case A::RefreshMachine:
      if (c.phase == Phase::Welcome) return code("CORE_PHASE_REQUIRED");
      c.machine = probe_machine();
      break;
    case A::ConfigureArray:
      if (c.phase == Phase::Welcome) return code("CORE_PHASE_REQUIRED");
      if (!valid_array_plan(r.plan)) return code("CORE_ARRAY_INVALID");
      if (c.phase >= Phase::DisclosuresAccepted && !(r.plan == c.array)) return code("CORE_PHASE_LOCKED");
      c.array = r.plan;
      if (c.phase == Phase::DeviceChecked) c.phase = Phase::ArrayReviewed;
      break;
    case A::AcceptDisclosures:
      if (!r.acknowledged) return code("CORE_DISCLOSURES_REQUIRED");
      if (c.phase < Phase::ArrayReviewed) return code("CORE_PHASE_REQUIRED");
      if (c.bundled.empty()) return code("CORE_BUNDLE_VERIFICATION_REQUIRED");
      if (c.phase == Phase::ArrayReviewed) c.phase = Phase::DisclosuresAccepted;
      break;
    case A::Complete: {
      if (c.phase < Phase::DisclosuresAccepted) return code("CORE_PHASE_REQUIRED");
      if (!listing || listing->empty()) return code("CORE_BUNDLE_VERIFICATION_REQUIRED");
      Core copy = c;
      copy.bundled = *listing;
      if (!validate_state(copy).ok()) return code(kCorrupt);
      if (!same_list(*listing, c.bundled)) return code("CORE_BUNDLED_REVIEW_CHANGED");
      c.phase = Phase::Complete;
      break;
    }
    case A::PrepareBundled: {
      if (!listing || listing->empty()) return code("CORE_BUNDLE_VERIFICATION_REQUIRED");
      Core copy = c;
      copy.bundled = *listing;
      if (!validate_state(copy).ok()) return code(kCorrupt);
      if (c.phase >= Phase::DisclosuresAccepted && !same_list(*listing, c.bundled))
        return code("CORE_BUNDLED_REVIEW_LOCKED");
      c.bundled = *listing;
      break;
    }
    case A::PreviewAdditions: {
      if (c.phase != Phase::Complete) return code("CORE_PHASE_REQUIRED");
      auto preview = build_bundled_review(c, listing ? *listing : std::vector<Json>{});
      if (!preview.ok()) return preview.status();
      out.preview = std::move(*preview);
      break;
    }
    case A::ReviewAdditions: {
      if (c.phase != Phase::Complete) return code("CORE_PHASE_REQUIRED");
      auto preview = build_bundled_review(c, listing ? *listing : std::vector<Json>{});
      if (!preview.ok()) return preview.status();
      if (!r.acknowledged) return code("CORE_DISCLOSURES_REQUIRED");
      if (!same_list(r.reviewed, preview->additions)) return code("CORE_BUNDLED_PREVIEW_CHANGED");
      if (!preview->additions.empty()) {
        c.bundled = preview->listing;
        out.partial_rewrite = true;
      }
      BundledPreview empty;
      out.preview = std::move(empty);
      break;
    }
  }
  return out;
}

Json view_of(const Core& c, const Applied& applied) {
  Json view = encode_core(c);
  view["complete"] = c.phase == Phase::Complete;
  if (applied.preview) {
    view["additions"] = Json(applied.preview->additions);
    view["permission_changes"] = Json(applied.preview->permission_changes);
    if (view["additions"].is_null()) view["additions"] = Json::array();
    if (view["permission_changes"].is_null()) view["permission_changes"] = Json::array();
  }
  if (c.machine && c.machine->legacy) view["machine"]["gpu_observation_status"] = "LEGACY_UNVERIFIED_REFRESH_REQUIRED";
  // The page names the distribution ("Debian GNU/Linux 12"); the record itself keeps only the version.
  if (c.machine && view["machine"].is_object() && view["machine"].value("os", "") == "linux") {
    if (auto name = os_name_of_this_system()) view["machine"]["os_name"] = *name;
  }
  return view;
}

}  // namespace

Result<Json> dispatch(const velko_norvi::CoreSetup& state, const Json& request, velko_norvi::Modules* modules) {
  auto compact = norvi::dump_compact_checked(request);
  if (!compact.ok() || compact->size() > kMaxRequestBytes) return code("CORE_REQUEST_INVALID");
  auto decoded = decode_request(request);
  if (!decoded.ok()) return code("CORE_REQUEST_INVALID");
  const Request& r = *decoded;

  // Before the state lock: the listing of the built-in modules, under the module host's lock only.
  std::optional<std::vector<Json>> listing;
  using A = Request::Action;
  if (r.action == A::Complete) {
    auto loaded = load_state(state);
    if (!loaded.ok()) return loaded.status();
    if (!loaded->has_value() || (*loaded)->phase < Phase::DisclosuresAccepted) return code("CORE_PHASE_REQUIRED");
  }
  if (r.action == A::Complete || r.action == A::PrepareBundled || r.action == A::PreviewAdditions ||
      r.action == A::ReviewAdditions) {
    auto listed = list_bundled_modules(modules);
    if (!listed.ok()) return listed.status();
    listing = std::move(*listed);
  }

  auto lock = take_state_lock(state.core_dir);
  if (!lock.ok()) return lock.status();
  auto read = read_state(state);
  if (!read.ok()) return read.status();
  Core record;
  Json document;
  if (read->has_value()) {
    record = std::move((*read)->core);
    document = std::move((*read)->document);
  } else {
    record = new_state();
    document = encode_core(record);
  }
  const Core before = record;
  auto applied = apply(record, r, listing);
  if (!applied.ok()) return applied.status();
  if (!same_record(before, record)) {
    if (Status bound = lock->still_binds(); !bound.ok()) return bound;
    lock->remove_write_leftovers();
    Status written;
    if (applied->partial_rewrite) {
      Json rewritten = document;
      if (rewritten.is_array() && rewritten.size() == 5) rewritten[4] = Json(record.bundled);
      else rewritten["bundled"] = Json(record.bundled);
      written = write_state(state.core_dir, rewritten);
    } else {
      written = save_state(state.core_dir, record);
    }
    if (!written.ok()) return written;
  }
  return view_of(record, *applied);
}

Json handle_request(const velko_norvi::CoreSetup& state, const std::string& window, const Json& request,
                    velko_norvi::Modules* modules) {
  if (window != "main") return Json{{"error", "CORE_OWNER_WINDOW_REQUIRED"}, {"ok", false}};
  auto view = dispatch(state, request, modules);
  if (!view.ok()) {
    Json reply{{"error", view.status().code()}, {"ok", false}};
    // A state the owner mends by hand names its folder, and the file or folder refused with what mends it, so the
    // page can say exactly where and what to do.
    tell_state_refusal(reply, state, view.status());
    return reply;
  }
  return Json{{"core", std::move(*view)}, {"ok", true}};
}

}  // namespace core_setup

namespace velko_norvi {

void register_core_setup_commands(CommandLayer& layer) {
  layer.set_body("norvi_core_request", [](const CommandCall& call) -> BodyResult {
    auto core = call.app->states().state<CoreSetup>();
    if (!core.ok()) return BodyResult::reject(Json(core.status().text()));
    auto modules = call.app->states().state<Modules>();
    Modules* host = modules.ok() ? modules->get() : nullptr;
    auto request = call.args.find("request");
    const Json value = request == call.args.end() ? Json(nullptr) : *request;
    return BodyResult::resolve(core_setup::handle_request(**core, call.window, value, host));
  });
}

}  // namespace velko_norvi
