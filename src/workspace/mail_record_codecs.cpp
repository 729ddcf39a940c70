/*
 * Turns JSON into the mail subsystem's records and back. Text entering through a decode function
 * is parsed strictly once, then handed to the matching reader for JSON values, which an enclosing
 * record can also call directly. Each record reader first lines its fields up in the order of a
 * name list, then converts them one by one by index. The first refusal ends the reading, so a
 * caller gets a whole record or a status, never a half-filled one.
 */
#include "workspace/mail_record_codecs.hpp"

#include "app/record_reader.hpp"
#include "platform/text.hpp"

namespace mail_record_codecs {

namespace rr = record_reader;
using norvi::Status;

namespace {

// The order in these lists is part of the decoding: the readers below pick values by position, so
// f[4] of an account is "connected_at". Moving or inserting a name means changing the matching
// indices too.
const std::vector<const char*> kBundleFields{"installed"};
const std::vector<const char*> kInstalledFields{"client_id", "project_id", "auth_uri", "token_uri",
                                                "auth_provider_x509_cert_url", "client_secret", "redirect_uris"};
const std::vector<const char*> kAccountFields{"id", "address", "name", "category", "connected_at"};
const std::vector<const char*> kPreviewFields{"id", "filename", "media_type", "size", "sha256"};
const std::vector<const char*> kBlobFields{"account_fingerprint", "id", "filename", "media_type", "bytes", "sha256"};

// Fields of a record whose every field is required.
Result<std::vector<const Json*>> all_fields(const Json& v, const std::vector<const char*>& names) {
  // Holds pointers, not copies, so the JSON value must outlive the list.
  std::vector<const Json*> f;
  RECORD_TRY_ASSIGN(f, rr::fields_of(v, names, names.size(), names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With several fields missing, the first in list order is named: an account without "name" and
    // "category" gives "missing field name".
    if (!f[i]) return rr::refuse(std::string("missing field ") + names[i]);
  }
  // From here on no entry is null, which lets callers dereference one directly, as bundle_of does
  // with f[0].
  return f;
}

template <typename T>
Result<T> from_text(std::string_view text, Result<T> (*decode)(const Json&)) {
  // The parsed value lives until this function returns; the decoders copy what they need into
  // their own record before that.
  auto parsed = norvi::parse_strict(text);
  if (!parsed.ok()) return parsed.status();
  return decode(*parsed);
}

}  // namespace

// ---- Records ----

Result<Installed> installed_of(const Json& v) {
  std::vector<const Json*> f;
  RECORD_TRY_ASSIGN(f, rr::fields_of(v, kInstalledFields, 1, kInstalledFields.size()));
  // Index 0 is "client_id", the one field a registration cannot do without; the other six may be
  // missing.
  if (Status s = rr::require_fields(f, kInstalledFields, {0}); !s.ok()) return s;
  Installed out;
  RECORD_TRY_ASSIGN(out.client_id, rr::text_of(f[0]));
  RECORD_TRY_ASSIGN(out.project_id, rr::opt_text_of(f[1]));
  RECORD_TRY_ASSIGN(out.auth_uri, rr::opt_text_of(f[2]));
  RECORD_TRY_ASSIGN(out.token_uri, rr::opt_text_of(f[3]));
  RECORD_TRY_ASSIGN(out.auth_provider_x509_cert_url, rr::opt_text_of(f[4]));
  {
    std::optional<std::string> secret;
    RECORD_TRY_ASSIGN(secret, rr::opt_text_of(f[5]));
    if (secret) {
      out.client_secret.emplace(*secret);
      // Wiped only after the value has been handed on; the other order would store zero bytes as
      // the secret.
      norvi::crypto::zero(secret->data(), secret->size());
    }
  }
  // A null list counts as a missing one and leaves redirect_uris unset.
  if (!rr::is_null_or_absent(f[6])) {
    std::vector<std::string> uris;
    RECORD_TRY_ASSIGN(uris, rr::texts_of(f[6]));
    out.redirect_uris = std::move(uris);
  }
  return out;
}

Result<Bundle> bundle_of(const Json& v) {
  std::vector<const Json*> f;
  RECORD_TRY_ASSIGN(f, all_fields(v, kBundleFields));
  Bundle out;
  RECORD_TRY_ASSIGN(out.installed, installed_of(*f[0]));
  return out;
}

Result<Account> account_of(const Json& v) {
  std::vector<const Json*> f;
  RECORD_TRY_ASSIGN(f, all_fields(v, kAccountFields));
  Account out;
  RECORD_TRY_ASSIGN(out.id, rr::text_of(f[0]));
  RECORD_TRY_ASSIGN(out.address, rr::text_of(f[1]));
  RECORD_TRY_ASSIGN(out.name, rr::text_of(f[2]));
  RECORD_TRY_ASSIGN(out.category, rr::text_of(f[3]));
  RECORD_TRY_ASSIGN(out.connected_at, rr::u64_of(f[4]));
  return out;
}

Result<AttachmentPreview> attachment_preview_of(const Json& v) {
  std::vector<const Json*> f;
  RECORD_TRY_ASSIGN(f, all_fields(v, kPreviewFields));
  AttachmentPreview out;
  RECORD_TRY_ASSIGN(out.id, rr::text_of(f[0]));
  RECORD_TRY_ASSIGN(out.filename, rr::text_of(f[1]));
  RECORD_TRY_ASSIGN(out.media_type, rr::text_of(f[2]));
  RECORD_TRY_ASSIGN(out.size, rr::u64_of(f[3]));
  RECORD_TRY_ASSIGN(out.sha256, rr::text_of(f[4]));
  return out;
}

Result<BlobData> blob_data_of(const Json& v) {
  std::vector<const Json*> f;
  RECORD_TRY_ASSIGN(f, all_fields(v, kBlobFields));
  BlobData out;
  RECORD_TRY_ASSIGN(out.account_fingerprint, rr::text_of(f[0]));
  RECORD_TRY_ASSIGN(out.id, rr::text_of(f[1]));
  RECORD_TRY_ASSIGN(out.filename, rr::text_of(f[2]));
  RECORD_TRY_ASSIGN(out.media_type, rr::text_of(f[3]));
  // The blob's size and encoding refusals pass through unchanged. The digest read next is kept as
  // text and not compared with these bytes here.
  RECORD_TRY_ASSIGN(out.bytes, native_blob_of(*f[4]));
  RECORD_TRY_ASSIGN(out.sha256, rr::text_of(f[5]));
  return out;
}

Result<Bundle> decode_bundle(std::string_view text) { return from_text<Bundle>(text, bundle_of); }
Result<Installed> decode_installed(std::string_view text) { return from_text<Installed>(text, installed_of); }
Result<Account> decode_account(std::string_view text) { return from_text<Account>(text, account_of); }
Result<AttachmentPreview> decode_attachment_preview(std::string_view text) {
  return from_text<AttachmentPreview>(text, attachment_preview_of);
}
Result<BlobData> decode_blob_data(std::string_view text) { return from_text<BlobData>(text, blob_data_of); }

// ---- Lists ----

Result<std::vector<AttachmentPreview>> attachment_previews_of(const Json& v) {
  return rr::list_of<AttachmentPreview>(&v, attachment_preview_of);
}

Result<std::vector<BlobData>> blobs_of(const Json& v) { return rr::list_of<BlobData>(&v, blob_data_of); }

Result<std::vector<std::string>> texts_of(const Json& v) { return rr::texts_of(&v); }

// ---- Native blob ----

Result<std::string> native_blob_of(const Json& v) {
  // The type test has to precede get_ref, which needs a value that really is a string.
  if (!v.is_string()) return rr::refuse("expected text");
  const std::string& text = v.get_ref<const std::string&>();
  // The size test comes before any decoding.
  if (text.size() > kMaxNativeBlobText) return rr::refuse(kBlobSizeLimit);
  // Whatever the decoder reports, the caller sees one fixed message.
  auto bytes = norvi::crypto::base64_decode(text);
  if (!bytes.ok()) return rr::refuse(kBlobEncoding);
  return std::move(*bytes);
}

// Applies no size limit of its own, though native_blob_of refuses a text above its limit. Three
// bytes become four characters, so "abc" gives "YWJj".
std::string native_blob_text(std::string_view bytes) { return norvi::crypto::base64_encode(bytes); }

// ---- Encoding ----

// The Gmail records' own writer: the absent optional fields left out, keys in byte order.
Json encode_installed(const Installed& in) { return gmail_oauth::encode_bundle(Bundle{in})["installed"]; }

Json encode_bundle(const Bundle& bundle) { return gmail_oauth::encode_bundle(bundle); }

Json encode_proof(const routing::Proof& proof) { return routing::to_json(proof); }

// ---- Folder label ids ----

Result<std::vector<std::string>> check_label_ids(const Json& label_ids) {
  // Every refusal gives the same code, so a caller cannot tell which entry or rule caused it.
  const auto held = [] { return Status::Error(kFoldersHeld); };
  if (!label_ids.is_array()) return held();
  std::vector<std::string> out;
  out.reserve(label_ids.size());
  for (const Json& entry : label_ids) {
    if (!entry.is_string()) return held();
    const std::string& text = entry.get_ref<const std::string&>();
    // The limit counts bytes, not characters: 64 two-byte characters fit in 128, while 65 take 130
    // and are held. One bad entry refuses the whole list.
    if (text.size() > kMaxLabelIdBytes || !norvi::text::utf8_without_controls(text)) return held();
    out.push_back(text);
  }
  // An empty array succeeds with an empty list, and repeated ids are kept as they came.
  return out;
}

}  // namespace mail_record_codecs
