/*
 * Decodes a loosely shaped JSON request into one of three office actions, runs it, and separately
 * looks up the owner's display name in a small profile file. A request passes the window check,
 * then decoding, then the setup gate, and only after that reaches the office functions; the state
 * query leaves just before the gate. The registered bodies supply the shared office state and a
 * setup status worked out on each call. Office failures travel as a status that becomes the
 * rejection, while the name lookup folds its failures into an empty optional that the page
 * receives as null.
 */
#include "workspace/office_requests.hpp"

#include "app/core_setup_state.hpp"
#include "platform/environment.hpp"
#include "platform/file_paths.hpp"
#include "platform/text.hpp"

namespace velko_norvi {

namespace {

using norvi::Json;
namespace fs = norvi::fs;
namespace text = norvi::text;

constexpr const char kWindowRefusal[] = "Office is available only in the main Norvi window.";
constexpr const char kNotUnderstood[] = "Office request not understood.";
constexpr const char kSetupFirst[] = "Finish your local Norvi setup before opening Office.";
constexpr const char kRequestFailed[] = "Office request failed.";
constexpr std::size_t kProfileLimit = 4096;
// Counted in code points, not bytes: 64 four-byte characters take 256 bytes and are still
// accepted.
constexpr std::size_t kNameChars = 64;

std::optional<OfficeRequest::Action> action_of(const Json& word) {
  if (!word.is_string()) return std::nullopt;
  const auto& w = word.get_ref<const std::string&>();
  if (w == "state") return OfficeRequest::Action::kState;
  if (w == "defaults") return OfficeRequest::Action::kDefaults;
  if (w == "open") return OfficeRequest::Action::kOpen;
  return std::nullopt;
}

// A suite word, or an object whose only key is the word and whose value is null or an empty object.
std::optional<office_macos::OfficeSuite> suite_of(const Json& value) {
  if (value.is_string()) return office_macos::suite_from_word(value.get<std::string>());
  // The size test comes first so that begin() points at a real member. {"w": {}} hands "w" on as
  // the word, while {"w": 1} yields nothing.
  if (value.is_object() && value.size() == 1) {
    auto only = value.begin();
    const Json& inner = only.value();
    if (inner.is_null() || (inner.is_object() && inner.empty())) return office_macos::suite_from_word(only.key());
  }
  return std::nullopt;
}

}  // namespace

// Both spellings, {"action": "open", "suite": S} and ["open", S], are matched by exact size, so an
// extra member refuses the request instead of being ignored.
std::optional<OfficeRequest> decode_office_request(const Json& request) {
  OfficeRequest out;
  if (request.is_object()) {
    auto action = request.find("action");
    if (action == request.end()) return std::nullopt;
    auto kind = action_of(*action);
    if (!kind) return std::nullopt;
    out.action = *kind;
    // The suite keeps its default value for these actions, so callers may rely on it only when the
    // action is kOpen.
    if (*kind != OfficeRequest::Action::kOpen) {
      if (request.size() != 1) return std::nullopt;
      return out;
    }
    auto suite = request.find("suite");
    // Two members with both keys found leaves no room for an unknown third key.
    if (request.size() != 2 || suite == request.end()) return std::nullopt;
    auto word = suite_of(*suite);
    if (!word) return std::nullopt;
    out.suite = *word;
    return out;
  }
  if (request.is_array() && !request.empty()) {
    auto kind = action_of(request[0]);
    if (!kind) return std::nullopt;
    out.action = *kind;
    if (*kind != OfficeRequest::Action::kOpen) {
      if (request.size() != 1) return std::nullopt;
      return out;
    }
    if (request.size() != 2) return std::nullopt;
    auto word = suite_of(request[1]);
    if (!word) return std::nullopt;
    out.suite = *word;
    return out;
  }
  // Null also ends here, which is how a call without a "request" argument comes to be answered as
  // not understood.
  return std::nullopt;
}

norvi::Result<Json> handle_office_request(office_macos::Office& office, const std::string& window,
                                          const Json& request, const norvi::Status& core_setup) {
  auto sentence = [](const char* s) { return norvi::Status::Error("OFFICE", s); };
  if (window != "main") return sentence(kWindowRefusal);
  const auto decoded = decode_office_request(request);
  if (!decoded) return sentence(kNotUnderstood);
  // Must stay ahead of the setup test, so that the state can be shown while setup is unfinished.
  if (decoded->action == OfficeRequest::Action::kState) return office_macos::office_state(office.env);
  if (!core_setup.ok()) return core_setup;
  if (decoded->action == OfficeRequest::Action::kDefaults) return office_macos::apply_office_defaults(office);
  // The status is returned whole because the registered body compares its code with
  // kWaiterUnavailable.
  if (norvi::Status s = office_macos::open_suite(office.env, decoded->suite); !s.ok()) return s;
  return Json{{"document_or_license_sent", false}, {"opened_by_owner_request", true}, {"requested", true}};
}

std::optional<std::string> owner_display_name() {
  std::string data_home;
  // An empty or relative XDG_DATA_HOME counts as unset and HOME is tried under the same rule.
  if (auto xdg = norvi::env_value("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    data_home = *xdg;
  } else if (auto home = norvi::env_value("HOME"); home && !home->empty() && home->front() == '/') {
    data_home = fs::join_path(*home, ".local/share");
  } else {
    return std::nullopt;
  }
  auto file = fs::read_following(fs::join_path(data_home, "norvi/owner-profile.json"), kProfileLimit);
  // Mode bits 022 are write permission for group and others: 0644 passes, 0664 leaves 020 and is
  // refused. A file of 4097 bytes is refused by its size, whatever the read returned.
  if (!file || file->identity.bytes > kProfileLimit || (file->identity.mode & 022) != 0) return std::nullopt;
  if (!text::valid_utf8(file->bytes)) return std::nullopt;
  auto parsed = norvi::parse_strict(file->bytes);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  auto member = parsed->find("display_name");
  if (member == parsed->end() || !member->is_string()) return std::nullopt;
  const std::string name = member->get<std::string>();
  const auto count = text::code_point_count(name);
  // A name with outer white space is refused, not trimmed, so what is returned is exactly what the
  // file holds.
  if (!count || *count < 1 || *count > kNameChars || text::trim_white_space(name) != name) return std::nullopt;
  for (std::size_t i = 0; i < name.size();) {
    const auto cp = text::decode_at(name, i);
    // Refuses control characters (below 0x20, and 0x7F to 0x9F) and angle brackets; the step below
    // advances by the whole encoded character, so continuation bytes are not tested on their own.
    if (cp.value < 0x20 || (cp.value >= 0x7F && cp.value <= 0x9F) || cp.value == '<' || cp.value == '>') {
      return std::nullopt;
    }
    i += cp.length;
  }
  return name;
}

void register_office_commands(CommandLayer& layer) {
  layer.set_body("norvi_office", [](const CommandCall& call) -> BodyResult {
    auto office = call.app->states().state<office_macos::Office>();
    if (!office.ok()) return BodyResult::reject(Json(kRequestFailed));
    // Core setup: unfinished reads as its sentence; a state that cannot be read keeps its own code, which finishing
    // setup cannot mend.
    norvi::Status setup = norvi::Status::Error("OFFICE", kSetupFirst);
    // Starts from the refusal and is lifted only by a positive answer: a missing CoreSetup state
    // or an answer of false keeps the sentence, and an error replaces it.
    if (auto core = call.app->states().state<CoreSetup>(); core.ok()) {
      auto answer = core_setup::is_complete(**core);
      if (!answer.ok()) setup = answer.status();
      else if (*answer) setup = norvi::Status::Ok();
    }
    auto request = call.args.find("request");
    const Json value = request == call.args.end() ? Json(nullptr) : *request;
    auto reply = handle_office_request(**office, "main", value, setup);
    if (reply.ok()) return BodyResult::resolve(std::move(*reply));
    // A launched component whose waiter could not start fails the request as a failed body would.
    if (reply.status().code() == office_macos::kWaiterUnavailable) return BodyResult::reject(Json(kRequestFailed));
    return BodyResult::reject(Json(reply.status().text()));
  });
  layer.set_body("norvi_owner_display_name", [](const CommandCall&) {
    auto name = owner_display_name();
    return BodyResult::resolve(Json{{"display_name", name ? Json(*name) : Json(nullptr)}});
  });
}

}  // namespace velko_norvi
