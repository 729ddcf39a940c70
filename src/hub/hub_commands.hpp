// The hub-side commands: the bodies that talk to the Tarve through the hub client (hello, pairing, status, the
// thread and its drafts, the brain lease, the workspace snapshot), the pairing device name, and their installation
// into the command layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/command_layer.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace velko_norvi {

// Gives every event of a page its "stream_seq" (from a non-negative integer "seq") and the thread id. A null
// event becomes an object holding the thread id; an event of another type (a number, a text, an array) has
// nowhere to carry the stamps and is passed on unchanged.
void stamp_stream_seq(std::vector<norvi::Json>& events, const std::string& thread_id);

struct Tarve;
struct MacTarveTransport;
struct CoreSetup;

// The name offered to the hub at pairing: HOSTNAME when set and valid UTF-8 (unchanged, even when empty), else
// "/etc/hostname" with white space trimmed, else "ubuntu-desktop".
std::string pairing_device_name();

// Hub-side command bodies. Each takes the hub client's lock for its whole run and answers one reply object (a
// broken lock answers LOCAL_STATE_POISONED and nothing is sent).
// `ask_tarve` and `pair` take the transport's steps inside the hub lock when a transport is given.
norvi::Json ask_tarve_body(Tarve& tarve, const std::string& url, MacTarveTransport* transport, const CoreSetup& core);
norvi::Json pair_body(Tarve& tarve, const std::string& shared_dir, const std::string& url,
                      const std::string& fingerprint, MacTarveTransport* transport, const CoreSetup& core);
norvi::Json poll_pairing_body(Tarve& tarve);
norvi::Json poll_body(Tarve& tarve, std::uint64_t since);
norvi::Json thread_page_body(Tarve& tarve, const std::string& thread_id, std::optional<std::uint64_t> before,
                             std::uint16_t limit);
norvi::Json tarve_brain_body(Tarve& tarve);
norvi::Json save_draft_body(Tarve& tarve, const std::string& text);
norvi::Json discard_draft_body(Tarve& tarve, const std::string& draft_id);
norvi::Json workspace_snapshot(Tarve& tarve);
// The owner stop: fails with the route's text on this platform.
norvi::Status velko_kill_body();

// Installs the hub-side command bodies.
void register_hub_commands(CommandLayer& layer);

}  // namespace velko_norvi
