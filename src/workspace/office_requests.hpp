// The office request of the page (show the office state, make LibreOffice the default, open a LibreOffice
// component or an office web page) and the owner's display name, read from "norvi/owner-profile.json" in the
// user's data folder, which this system only reads.
//
// The office body asks core setup whether it is complete on every request: "state" answers regardless,
// "defaults" and "open" only once setup is complete. The display name never fails: any file or member that is
// missing, unsafe, oversized or unacceptable reads as no name.
#pragma once

#include <optional>
#include <string>

#include "app/command_layer.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"
#include "workspace/office_macos.hpp"

namespace velko_norvi {

// What an office request asks for.
struct OfficeRequest {
  enum class Action { kState, kDefaults, kOpen } action = Action::kState;
  office_macos::OfficeSuite suite = office_macos::OfficeSuite::kWriter;
};
// Decodes the request object or array; nothing when it is not one of the accepted forms.
std::optional<OfficeRequest> decode_office_request(const norvi::Json& request);

// The office body: a value, or the sentence (or code) the invocation rejects with. `core_setup`: nothing when core
// setup is complete, else what a request other than "state" is refused with.
norvi::Result<norvi::Json> handle_office_request(office_macos::Office& office, const std::string& window,
                                                 const norvi::Json& request, const norvi::Status& core_setup);

// The owner's display name, or nothing.
std::optional<std::string> owner_display_name();

// Installs the bodies of norvi_office and norvi_owner_display_name.
void register_office_commands(CommandLayer& layer);

}  // namespace velko_norvi
