/*
 * Maps a frozen record, field by field, to one JSON object. Bytes go through
 * export_authored_record, which parses them, verifies the record against its owner and file name,
 * and only then calls authored_record_of to build the object. A caller that already holds a
 * verified record can call authored_record_of directly. Nothing here opens a file or takes a lock.
 */
#include "mail/journal/journal_export.hpp"

#include "platform/crypto.hpp"

namespace gmail_outgoing::core {

namespace {

using norvi::Json;

// An absent identifier is written as null rather than left out, so the object has the same keys
// whether or not Gmail ever answered.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// Makes no checks of its own and cannot fail with a code, so the record must have passed
// verify_record first.
Json authored_record_of(const Record& record) {
  const FrozenData& f = record.frozen;
  Json source = nullptr;
  if (f.context) {
    const types::ContextData& c = *f.context;
    source = Json{{"provider_id", c.provider_id}, {"thread_id", c.thread_id},   {"source_revision", c.source_revision},
                  {"sender", c.sender},           {"reply_to", c.reply_to},     {"message_id", c.message_id},
                  {"references", c.references},   {"subject", c.subject},       {"body", c.body}};
  }
  // Starts as an array so that a message without blobs exports [] and not null.
  Json attachments = Json::array();
  for (const types::BlobData& b : f.blobs) {
    // The digest is the one stored in the record, not computed again here. Base64 turns every 3
    // bytes into 4 characters, so attachments grow by about a third.
    attachments.push_back(Json{{"origin_blob_id", b.id},
                               {"filename", b.filename},
                               {"media_type", b.media_type},
                               {"data_base64", norvi::crypto::base64_encode(b.bytes)},
                               {"sha256", b.sha256}});
  }
  return Json{{"origin_operation_id", f.operation_id},
              {"kind", types::kind_value(f.draft.kind)},
              {"to", f.draft.to},
              {"cc", f.draft.cc},
              {"bcc", f.draft.bcc},
              {"subject", f.draft.subject},
              {"text", f.draft.body},
              {"origin_blob_ids", f.draft.blob_ids},
              {"account_history", Json{{"id", f.account.id},
                                       {"address", f.account.address},
                                       {"connected_at", f.account.connected_at},
                                       {"generation", f.account.generation}}},
              {"source_history", source},
              {"attachments", attachments},
              {"saved_preview", types::serialize_preview(f.preview)},
              {"eml", f.mime},
              {"created_at", f.created_at},
              {"source_delivery_state", delivery_state_json(record.state)},
              {"source_reason", delivery_reason_json(record.reason)},
              {"source_provider_message_id", optional_text(record.provider_message_id)},
              {"source_provider_thread_id", optional_text(record.provider_thread_id)}};
}

Result<Json> export_authored_record(std::string_view record_bytes, std::string_view owner_binding,
                                    std::string_view file_name) {
  // Whatever the parser objects to, the caller sees one code; the codes of verify_record stay
  // distinct.
  auto record = parse_record(record_bytes);
  if (!record) return Status::Error("JOURNAL_RECORD_INVALID");
  if (Status s = verify_record(*record, owner_binding, file_name); !s.ok()) return s;
  return authored_record_of(*record);
}

}  // namespace gmail_outgoing::core
