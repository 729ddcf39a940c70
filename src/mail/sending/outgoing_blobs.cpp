#include "mail/sending/outgoing_blobs.hpp"

#include <optional>
#include <utility>

#include "gmail/gmail_access.hpp"
#include "gmail/gmail_tokens.hpp"
#include "mail/reading/gmail_message.hpp"
#include "mail/reading/local_message.hpp"
#include "mail/sending/outgoing_source.hpp"
#include "platform/crypto.hpp"

namespace gmail_delivery {

using norvi::Json;
using norvi::Result;
using norvi::Status;

namespace {

gmail_oauth::CallerCheck live_step(const OutgoingSourceContext& context) {
  return [&context] { return check_live_source(context); };
}

// The attachment handle under its id, copied out under the setup lock.
Result<gmail_oauth::AttachmentHandle> copy_handle(gmail_oauth::GmailSetup& setup, const std::string& id) {
  auto guard = gmail_oauth::lock_setup(setup);
  if (!guard) return guard.status();
  auto it = (**guard).attachment_handles.find(id);
  if (it == (**guard).attachment_handles.end()) return Status::Error(gmail_message::kAttachmentHeld);
  return it->second;
}

}  // namespace

long blob_age_seconds(gmail_oauth::GmailSetup& setup, std::chrono::steady_clock::time_point created) {
  const auto now = setup.monotonic_now();
  if (now <= created) return 0;
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - created).count());
}

Result<Json> upload_blob(const Json& request, const OutgoingSourceContext& context) {
  // Numbered below: the steps of an upload; the store's own follow in admit_blob.
  const std::string& data = request["data_base64"].get_ref<const std::string&>();
  // 1-3. Canonical standard base64 of at most 5 MiB.
  auto bytes = norvi::crypto::base64_decode(data);
  if (!bytes) return request_held();
  norvi::crypto::SecretBytes held(*bytes);
  norvi::crypto::zero(*bytes);
  if (held.size() > kMaxBlobBytes || norvi::crypto::base64_encode(held.view()) != data) return request_held();
  // 4. The account's credential and address proven before anything is held.
  auto access = gmail_oauth::with_account_access(context.setup(), context.account().id, live_step(context),
                                                 [](std::string_view) { return Status::Ok(); });
  if (!access) return access.status();
  // 5. The store.
  return admit_blob(std::string(held.view()), request["filename"].get_ref<const std::string&>(),
                    request["mime_type"].get_ref<const std::string&>(), request["action"], context);
}

Result<Json> import_attachment_blob(const Json& request, const OutgoingSourceContext& context) {
  // Numbered below: the steps of an attachment import; the store's own follow in admit_blob.
  const std::string& attachment_id = request["attachment_id"].get_ref<const std::string&>();
  const std::string& source_revision = request["source_revision"].get_ref<const std::string&>();
  const std::string& attachment_revision = request["attachment_revision"].get_ref<const std::string&>();
  // 1-2. The handle the window read, matching the request and this context.
  auto handle = copy_handle(context.setup(), attachment_id);
  if (!handle) return handle.status();
  const Status held = Status::Error(gmail_message::kAttachmentHeld);
  if (handle->account_id != context.account().id || handle->message_id != request["id"].get_ref<const std::string&>() ||
      handle->source_revision != source_revision || handle->attachment_revision != attachment_revision ||
      handle->binding_digest != context.binding_digest() || handle->size > kMaxBlobBytes ||
      handle->filename.empty() || handle->filename.size() > 180 ||
      !gmail_message::valid_attachment_name(handle->filename) || !valid_mime_type(handle->mime_type)) {
    return held;
  }
  // 3-5. The message read again from Gmail: still the revision the window showed.
  if (Status s = check_live_source(context); !s.ok()) return s;
  auto message = gmail_oauth::read_local_message(context.setup(), context.account().id, handle->provider_message_id,
                                                 live_step(context));
  if (!message) return message.status();
  auto revision = message->find("source_revision");
  if (revision == message->end() || !revision->is_string() ||
      revision->get_ref<const std::string&>() != source_revision) return Status::Error(kSourceChanged);
  // 6. The refreshed handle.
  handle = copy_handle(context.setup(), attachment_id);
  if (!handle) return handle.status();
  if (handle->attachment_revision != attachment_revision) return Status::Error(kSourceChanged);
  // 7. The bytes: fetched apart, or carried inline.
  std::optional<std::string> bytes;
  if (handle->attachment_id) {
    auto fetched = gmail_oauth::with_account_access_value<Json>(
        context.setup(), context.account().id, live_step(context), [&](std::string_view token) -> Result<Json> {
          return context.setup().transport()->fetch_attachment(token, handle->provider_message_id,
                                                               *handle->attachment_id, live_step(context));
        });
    if (!fetched) return fetched.status();
    const Json& answer = fetched->second;
    auto size = answer.is_object() ? answer.find("size") : answer.end();
    if (size == answer.end() || !size->is_number_integer() || size->get<std::int64_t>() < 0 ||
        size->get<std::uint64_t>() != handle->size) {
      return Status::Error(gmail_message::kAttachmentSizeChanged);
    }
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_string()) return held;
    auto decoded = gmail_message::check_attachment_size(data->get_ref<const std::string&>(), handle->size);
    if (!decoded) return decoded.status();
    bytes = std::move(*decoded);
  } else if (handle->data) {
    auto decoded = gmail_message::check_attachment_size(*handle->data, handle->size);
    if (!decoded) return decoded.status();
    bytes = std::move(*decoded);
  } else {
    return held;
  }
  // 8. The store.
  return admit_blob(std::move(*bytes), handle->filename, handle->mime_type, request["action"], context);
}

Result<Json> admit_blob(std::string bytes, const std::string& filename, const std::string& mime_type,
                        const Json& action, const OutgoingSourceContext& context) {
  // Numbered below: the steps of admitting a blob into the store.
  // 1-3. The source, the digest, a fresh id that carries nothing of the file.
  if (Status s = check_live_source(context); !s.ok()) return s;
  const std::string sha256 = norvi::crypto::sha256_hex(bytes);
  auto token = gmail_oauth::random_token();
  if (!token) return token.status();
  const std::string blob_id = "blob-" + norvi::crypto::sha256_hex(*token);
  const std::uint64_t size = bytes.size();
  // 4. The store's lock.
  gmail_oauth::GmailSetup& setup = context.setup();
  auto store = setup.outgoing_lock().lock();
  if (store.poisoned()) return Status::Error(kOutgoingBusy);
  auto& blobs = store->blobs;
  // 5-7. Old blobs leave; the count and the total bound the new one.
  for (auto it = blobs.begin(); it != blobs.end();) {
    it = blob_age_seconds(setup, it->second.created) > kBlobMaxAgeSeconds ? blobs.erase(it) : std::next(it);
  }
  if (blobs.size() >= kMaxBlobs) return Status::Error(kBlobLimit);
  std::size_t total = size;
  for (const auto& [id, blob] : blobs) {
    total = total > SIZE_MAX - blob.bytes.size() ? SIZE_MAX : total + blob.bytes.size();
  }
  if (total > kMaxBlobTotal) return Status::Error(kBlobLimit);
  // 8-10. Held only for a source that stayed live around the insertion.
  if (Status s = check_live_source(context); !s.ok()) return s;
  gmail_oauth::OutgoingBlob blob;
  blob.account_id = context.account().id;
  blob.binding_digest = context.binding_digest();
  blob.window = context.request().window;
  blob.filename = filename;
  blob.mime_type = mime_type;
  blob.bytes = std::move(bytes);
  blob.sha256 = sha256;
  blob.created = setup.monotonic_now();
  blobs.emplace(blob_id, std::move(blob));
  if (Status s = check_live_source(context); !s.ok()) {
    blobs.erase(blob_id);
    return s;
  }
  // 11. The reply.
  Json reply = outgoing_reply_base(action);
  reply["account_id"] = context.account().id;
  reply["generation"] = context.scope_digest();
  reply["blob"] = Json{{"blob_id", blob_id}, {"filename", filename}, {"mime_type", mime_type}, {"size", size},
                       {"sha256", sha256}};
  return reply;
}

}  // namespace gmail_delivery
