/*
 * Turns one outgoing request into a call of the handler that answers it. Control runs down through
 * checks that return at the first refusal, so a later step may rely on what the earlier ones
 * proved. The journal and legacy actions branch off before resolve_account, and what is left goes
 * on with the resolved source. outgoing_road wraps the same entry for the transmit layer, so a
 * request taken by that way passes decode_request twice.
 */
#include "mail/sending/outgoing_dispatch.hpp"

#include "mail/sending/outgoing_blobs.hpp"
#include "mail/sending/outgoing_operations.hpp"
#include "mail/sending/outgoing_requests.hpp"
#include "mail/sending/outgoing_send.hpp"
#include "mail/sending/outgoing_source.hpp"
#include "platform/text.hpp"

namespace gmail_delivery {

using norvi::Json;
using norvi::Result;
using norvi::Status;

namespace {

// Matches whole names. An action missing from this list goes on to resolve_account and, unless it
// is one of the two blob actions, ends in handle_send_request.
bool is_operation_action(const std::string& action) {
  for (const char* name : {"outgoing_status", "outgoing_drafts", "outgoing_abandon", "outgoing_draft_read",
                           "outgoing_draft_export", "outgoing_legacy_read", "outgoing_legacy_drafts",
                           "outgoing_legacy_export", "outgoing_legacy_recovery_prepare",
                           "outgoing_legacy_recovery_confirm"}) {
    if (action == name) return true;
  }
  return false;
}

// The limit counts bytes, not characters: 100 two-byte letters make 200 bytes, which pass a limit
// of 512 but not one of 128.
bool bounded_without_controls(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && norvi::text::utf8_without_controls(text);
}

}  // namespace

bool valid_native_owner(std::string_view text) { return bounded_without_controls(text, 512); }

Result<Json> handle_request(const std::shared_ptr<gmail_oauth::GmailSetup>& setup, const Json& request,
                            const TransmitRequestContext& context) {
  // Numbered below: the steps of an outgoing request, from its shape to its operation.
  // 1-4. The request, the window text, the owner, the native owner key.
  if (Status s = decode_request(request); !s.ok()) return s;
  if (!bounded_without_controls(context.window, 128)) return Status::Error(kWindowHeld);
  if (Status s = check_owner_authority(context); !s.ok()) return s;
  // The order matters: the pointer is tested before it is followed, and the key's presence before
  // its text. handle_operation_request dereferences setup relying on this test.
  if (!setup || !setup->native_owner_key() || !valid_native_owner(*setup->native_owner_key())) {
    return Status::Error(kNativeOwnerRequired);
  }
  // 5. The journal reads and the legacy store: no account.
  const std::string& action = request["action"].get_ref<const std::string&>();
  if (is_operation_action(action)) return handle_operation_request(setup, request, context);
  // 6-7. The account, then the attachment actions or prepare and confirm.
  auto source = resolve_account(setup, request, context);
  if (!source) return source.status();
  if (action == "outgoing_blob") return upload_blob(request, **source);
  if (action == "outgoing_blob_import") return import_attachment_blob(request, **source);
  return handle_send_request(request, **source);
}

velko_norvi::OutgoingRoad outgoing_road() {
  velko_norvi::OutgoingRoad road;
  road.decode = [](const Json& request) -> Result<Json> {
    if (Status s = decode_request(request); !s.ok()) return s;
    return request;
  };
  road.work = [](const std::shared_ptr<gmail_oauth::GmailSetup>& setup, const TransmitRequestContext& context,
                 const std::string&, const Json& decoded) { return handle_request(setup, decoded, context); };
  return road;
}

}  // namespace gmail_delivery
