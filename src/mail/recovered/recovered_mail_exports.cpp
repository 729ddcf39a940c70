// The authored export object and the export files.
#include "mail/recovered/recovered_mail_exports.hpp"

#include "mail/recovered/recovered_mail_import.hpp"
#include "mail/toolkit/syntax.hpp"
#include "platform/crypto.hpp"
#include "platform/file_paths.hpp"
#include "twin_local/twin_local_owner_guard.hpp"

namespace recovered_mail {

namespace fs = norvi::fs;
namespace journal = gmail_outgoing::journal;
namespace format = mail_transfer_format;
using mail_transfer::prefixed;
using mail_transfer::transfer_error;

namespace {

using norvi::member;
// "recovered-mail-" + 32 lower-case hex + "." + txt, eml, bin or json.
bool is_export_name(std::string_view name) {
  constexpr std::string_view prefix = "recovered-mail-";
  // The prefix holds no dot, so once both tests below pass the dot lies at or after index 15 and
  // the length of `digits` cannot wrap. A full name has its dot at index 47: 15 bytes of prefix,
  // then 47 - 15 = 32 digits. An earlier second dot would land in `digits` and fail the hex test.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.substr(0, prefix.size()) != prefix) return false;
  const std::string_view digits = name.substr(prefix.size(), dot - prefix.size());
  const std::string_view ext = name.substr(dot + 1);
  return digits.size() == 32 && gmail_outgoing::types::is_lower_hex(digits, 32) &&
         (ext == "txt" || ext == "eml" || ext == "bin" || ext == "json");
}

bool is_variant(const Json& value, const char* variant) { return value.is_string() && value == variant; }

// The bytes of one attachment of an authored item; nothing when its entry does not decode.
std::optional<std::string> attachment_bytes(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  // A missing key, a value that is not text and text that does not decode all end as nothing; each
  // caller turns that into its own code, ATTACHMENTS in `authored_export` and EXPORT_FORMAT in
  // `write_export`.
  auto text = entry.find("data_base64");
  if (text == entry.end() || !text->is_string()) return std::nullopt;
  auto bytes = norvi::crypto::base64_decode(text->get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

Result<Json> authored_export(const Json& object) {
  // Validation comes before the object is taken apart. `v` below is a reference into `object`, not
  // a copy.
  if (Status s = format::validate_recovered_mail_data(object); !s.ok()) return s;
  const Json& variant = object.at("variant");
  if (!variant.is_string()) return transfer_error("VARIANT");
  const std::string& v = variant.get_ref<const std::string&>();
  const Json& data = object.at("data");
  Json out = Json::object();
  out["schema"] = kAuthoredExportSchema;
  out["variant"] = v;
  out["source_state"] = format::source_state_of(v, data);
  out["subject"] = member(data, "subject");
  out["authored_text"] = member(data, "text");
  Json attachments = Json::array();
  if (v == format::kOutgoingAuthored) {
    const Json preview = member(data, "saved_preview");
    out["saved_preview_text"] = member(preview, "body");
    out["historical_from"] = member(preview, "from");
    out["historical_to"] = member(data, "to");
    out["historical_cc"] = member(data, "cc");
    out["historical_bcc"] = member(data, "bcc");
    const Json list = member(data, "attachments");
    if (!list.is_array()) return transfer_error("ATTACHMENTS");
    for (const Json& entry : list) {
      // The bytes are decoded for their count and then dropped: the export describes an attachment
      // without carrying its data. The sha256 is copied from the entry, not computed here. One
      // entry that does not decode refuses the whole export.
      auto bytes = attachment_bytes(entry);
      if (!bytes) return transfer_error("ATTACHMENTS");
      attachments.push_back(Json{{"filename", member(entry, "filename")},
                                 {"media_type", member(entry, "media_type")},
                                 {"bytes", bytes->size()},
                                 {"sha256", member(entry, "sha256")}});
    }
  } else {
    // Both branches set the same keys, so a reader of the export need not branch on the variant.
    // Here the single recipient becomes a list of one, and the attachment list stays empty.
    out["saved_preview_text"] = nullptr;
    out["historical_from"] = member(data, v == format::kNativeGmailReply ? "account_address" : "sender");
    out["historical_to"] = Json::array({member(data, "recipient")});
    out["historical_cc"] = Json::array();
    out["historical_bcc"] = Json::array();
  }
  out["attachments"] = std::move(attachments);
  // These flags are constants: nothing in the item can change them.
  out["passive"] = true;
  out["source_current_verified"] = false;
  out["requires_fresh_review"] = true;
  out["delivery_available"] = false;
  out["retry_available"] = false;
  out["active_conversion_available"] = false;
  return out;
}

Result<RecoveredExportTarget> prepare_export_target(const std::string& lite_root, const SavedOwner& lite_owner,
                                                   std::string_view name) {
  // The root is opened under its owner before the name is looked at, so a bad root is reported
  // ahead of a bad name.
  auto parent = open_owned_lite_root(lite_root, lite_owner);
  if (!parent) return parent.status();
  if (!is_export_name(name)) return transfer_error("EXPORT_NAME");
  std::string exports_path;
  {
    // Three outcomes: an error, no folder yet, or an open folder. Just the path leaves this block;
    // `check_export_name_free` opens the folder again from it.
    auto existing = prefixed(journal::open_transfer_directory(*parent, kExportsName));
    if (!existing) return existing.status();
    if (existing->has_value()) {
      exports_path = (*existing)->path();
    } else {
      // The owner is verified again right before the one step here that creates something, so no
      // folder is made for an owner that has stopped matching.
      if (Status s = twin_local::verify_destination_owner(lite_owner); !s.ok()) return s;
      auto made = prefixed(journal::create_transfer_directory(*parent, kExportsName));
      if (!made) return made.status();
      exports_path = made->path();
    }
  }
  // Owner and parent are checked again on both paths, whether the folder was found or just made.
  if (Status s = twin_local::verify_destination_owner(lite_owner); !s.ok()) return s;
  if (Status s = prefixed(journal::check_private_root(*parent)); !s.ok()) return s;
  auto target = check_export_name_free(exports_path, name);
  if (!target) return target.status();
  if (Status s = twin_local::verify_destination_owner(lite_owner); !s.ok()) return s;
  return target;
}

Result<RecoveredExportTarget> check_export_name_free(const std::string& exports_path, std::string_view name) {
  // Wider than `is_export_name`: any single path component passes, so "notes.txt" is accepted here
  // but refused by `prepare_export_target`.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos) {
    return transfer_error("EXPORT_NAME");
  }
  auto exports = prefixed(journal::open_private_root(exports_path));
  if (!exports) return exports.status();
  // An export cut short with its process left its temporary file: no lock spans processes here, so only one that
  // has stood untouched for a while goes, and another process's export in progress keeps its own.
  auto removed = fs::remove_leftover_temporaries(exports->fd(), fs::names_between(".recovered-mail-export-", ".tmp"),
                                                 fs::UnlockedLeftovers{}, fs::RecordRule::kExact0600);
  // Clean-up is best effort: a failed removal or sync does not stop the name check. The folder is
  // synced when something was removed.
  if (removed && *removed > 0) (void)fs::sync_fd(exports->fd());
  auto names = prefixed(journal::list_transfer_entries(*exports));
  if (!names) return names.status();
  for (const std::string& entry : *names) {
    // An exact byte comparison against the listing taken after the clean-up. Nothing is created to
    // reserve the name.
    if (entry == name) return transfer_error("EXPORT_EXISTS");
  }
  return RecoveredExportTarget{std::move(*exports), std::string(name)};
}

Result<ExportResult> write_export(const RecoveryRoot& root, std::string_view recovery_id, ExportPart part,
                                  std::size_t attachment, const RecoveredExportTarget& target,
                                  const RecoveredCustody& custody) {
  if (Status s = custody_gate(custody); !s.ok()) return s;
  if (Status s = check_recovery_root(root); !s.ok()) return s;
  auto exports_path = fs::canonical_path(target.exports.path());
  auto root_path = fs::canonical_path(root.folder.path());
  if (!exports_path || !root_path) return transfer_error("EXPORT_PARENT");
  if (fs::inside_components(*exports_path, *root_path)) return transfer_error("EXPORT_IN_RECOVERY");
  const auto root_parts = fs::path_components(*root_path);
  if (root_parts.size() < 2) return transfer_error("EXPORT_PARENT");
  // The exports folder must be the sibling of the recovery root: for a root /a/b/r the last
  // component is dropped and `kExportsName` appended, giving /a/b/ plus that name. With fewer than
  // two components there would be no parent to keep. The views point into `root_path`, which must
  // outlive them.
  std::vector<std::string_view> expected(root_parts.begin(), root_parts.end() - 1);
  expected.push_back(kExportsName);
  if (fs::path_components(*exports_path) != expected) return transfer_error("EXPORT_FIXED_PARENT");

  auto object = read_recovered_item(root, recovery_id);
  if (!object) return object.status();
  const Status format_error = transfer_error("EXPORT_FORMAT");
  const Json& data = object->at("data");
  // The EML and attachment parts exist for this variant alone; text and JSON are open to the
  // others too.
  const bool authored = is_variant(object->at("variant"), format::kOutgoingAuthored);
  std::string content;
  switch (part) {
    case ExportPart::kText: {
      const Json text = member(data, "text");
      if (!text.is_string()) return format_error;
      content = text.get<std::string>();
      break;
    }
    case ExportPart::kAuthoredJson: {
      auto value = authored_export(*object);
      if (!value) return value.status();
      auto line = format::encode_value(*value);
      if (!line) return line.status();
      content = std::move(*line);
      break;
    }
    case ExportPart::kEml: {
      const Json eml = member(data, "eml");
      if (!authored || !eml.is_string()) return format_error;
      content = eml.get<std::string>();
      break;
    }
    case ExportPart::kAttachment: {
      const Json list = member(data, "attachments");
      // The index counts from zero and is tested before `list[attachment]`: with three attachments
      // 2 passes and 3 is refused.
      if (!authored || !list.is_array() || attachment >= list.size()) return format_error;
      auto bytes = attachment_bytes(list[attachment]);
      if (!bytes) return format_error;
      content = std::move(*bytes);
      break;
    }
    default:
      return format_error;
  }

  // The content is complete in memory by now. Root and target are checked again because reading
  // the item took time since the first checks.
  if (Status s = check_recovery_root(root); !s.ok()) return s;
  if (Status s = prefixed(journal::check_private_root(target.exports)); !s.ok()) return s;
  const SavedOwner& owner = custody.destination_owner;
  // The guards capture by reference, so `custody` must stay alive and in place until the write
  // returns.
  const journal::ExportGuards guards{
      [&owner] { return twin_local::verify_saved_owner(owner); },
      [&custody] { return custody_gate(custody); },
      [&owner, &custody] { return native_export_guard(owner, custody); },
  };
  if (Status s = prefixed(journal::write_transfer_export(target.exports, target.name, content, guards)); !s.ok()) {
    return s;
  }
  // These run after the write has succeeded, so a caller can get an error although the export was
  // written.
  if (Status s = check_recovery_root(root); !s.ok()) return s;
  if (Status s = custody_gate(custody); !s.ok()) return s;
  // Digest and size come from the content in memory, not from reading the file back.
  return ExportResult{mail_transfer::sha256_hex(content), content.size()};
}

}  // namespace recovered_mail
