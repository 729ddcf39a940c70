#include "mail/reading/local_message.hpp"

#include <utility>
#include <vector>

#include "gmail/gmail_access.hpp"
#include "gmail/gmail_records.hpp"
#include "gmail/gmail_setup_files.hpp"
#include "gmail/gmail_transport.hpp"
#include "gmail/local_gmail_binding.hpp"
#include "mail/reading/gmail_message.hpp"

namespace gmail_oauth {

using norvi::Json;
using norvi::Result;
using norvi::Status;

namespace {

// SHA-256 hex of the compact text of a value, or nothing when a text in it is not UTF-8.
std::optional<std::string> compact_digest(const Json& value) {
  auto text = norvi::dump_compact_checked(value);
  if (!text) return std::nullopt;
  return sha256_hex(*text);
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Result<Json> read_local_message(GmailSetup& setup, std::string_view account_id, std::string_view gmail_message_id,
                                const CallerCheck& guard) {
  // Numbered below: the steps of reading one local message.
  // 1. The id, before anything is read.
  if (!gmail_message::is_gmail_id(gmail_message_id, 128)) return failure(kMessageHeld);
  const std::string provider_id(gmail_message_id);

  // 2. The configuration as the read starts.
  auto starting = current_binding_digest(setup);
  if (!starting) return starting.status();

  // 3. The message, through the account access.
  auto fetched = with_account_access_value<Json>(
      setup, account_id, guard, [&](std::string_view token) { return setup.transport()->fetch_message(token, provider_id); });
  if (!fetched) return fetched.status();
  const Account account = std::move(fetched->first);
  Json raw = std::move(fetched->second);

  // 4. The conversion, and 6. the attachments (listed before the message is released).
  auto converted = gmail_message::import_message(raw, provider_id);
  auto parts = converted ? gmail_message::list_attachments(raw) : Result<std::vector<gmail_message::AttachmentPart>>(
                                                                      converted.status());
  scrub_json(raw);
  if (!converted) return converted.status();
  if (!parts) return parts.status();
  Json message = std::move(*converted);

  // 5. The account-bound identifiers.
  const std::string digest = gmail_message::message_digest(account.id, provider_id);
  const std::string local_id = "mail-" + digest;
  message["id"] = local_id;
  message["projection_sha256"] = digest;
  message["account_id"] = account.id;
  message["account_address"] = account.address;
  message["connected_at"] = account.connected_at;
  message["source_ref"] = kLocalMessagePrefix + account.id + ":" + provider_id;
  message["body_sha256"] = sha256_hex(message["text"].get_ref<const std::string&>());

  // 6-7. One attachment object per part, in walk order.
  Json attachments = Json::array();
  std::vector<std::pair<std::string, const gmail_message::AttachmentPart*>> pending;
  for (const auto& part : *parts) {
    const Json identity = Json::array({account.id, provider_id, part.part_path, optional_text(part.attachment_id),
                                       part.data ? Json(sha256_hex(*part.data)) : Json(nullptr), part.filename,
                                       part.mime_type, part.size});
    auto identity_digest = compact_digest(identity);
    if (!identity_digest) return failure(kAttachmentHeld);
    const std::string id = kAttachmentIdPrefix + *identity_digest;
    attachments.push_back(Json{{"id", id},
                               {"filename", part.filename},
                               {"mime_type", part.mime_type},
                               {"size", part.size},
                               {"read_available", part.size <= gmail_message::kMaxAttachmentBytes}});
    pending.emplace_back(id, &part);
  }
  const std::size_t attachment_count = attachments.size();
  message["attachments"] = std::move(attachments);
  message["attachments_available"] = true;
  message["body_omitted_attachment_count"] = attachment_count;

  // 8. The revision of everything above.
  auto revision = compact_digest(message);
  if (!revision) return failure(kMessageHeld);
  message["source_revision"] = *revision;
  message["message_revision"] = *revision;

  // 9-10. Still the configuration the read started from.
  if (guard) {
    if (Status s = guard(); !s.ok()) return s;
  }
  auto ending = current_binding_digest(setup);
  if (!ending) return ending.status();
  if (*ending != *starting) return failure(kSourceChanged);

  // Each attachment's revision over the message's (computed first, so a failure leaves the table untouched).
  Json& objects = message["attachments"];
  std::vector<std::string> attachment_revisions;
  for (Json& object : objects) {
    auto attachment_revision = compact_digest(Json::array({*revision, object}));
    if (!attachment_revision) return failure(kAttachmentHeld);
    attachment_revisions.push_back(*attachment_revision);
  }

  // 11. The message's handles replaced in one hold of the lock.
  auto state = lock_setup(setup);
  if (!state) return state.status();
  auto& handles = (**state).attachment_handles;
  for (auto it = handles.begin(); it != handles.end();) {
    it = it->second.message_id == local_id ? handles.erase(it) : std::next(it);
  }
  const std::uint64_t generation = (**state).generation;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    objects[i]["source_revision"] = attachment_revisions[i];
    const gmail_message::AttachmentPart& part = *pending[i].second;
    AttachmentHandle handle;
    handle.account_id = account.id;
    handle.message_id = local_id;
    handle.provider_message_id = provider_id;
    handle.source_revision = *revision;
    handle.attachment_revision = attachment_revisions[i];
    // The binding digest the read started from: what every later attachment step compares with.
    handle.binding_digest = *starting;
    handle.part_path = part.part_path;
    handle.filename = part.filename;
    handle.mime_type = part.mime_type;
    handle.attachment_id = part.attachment_id;
    handle.data = part.data;
    handle.size = part.size;
    handle.generation = generation;
    (**state).put_attachment_handle(pending[i].first, std::move(handle));
  }
  return message;
}

}  // namespace gmail_oauth
