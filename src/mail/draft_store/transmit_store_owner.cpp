/*
 * Ties the drafts document to a principal, an id hashed from a label, through a second private
 * file that lists the digests of the document contents it approves. load_store reports whether the
 * current content is approved, approve_legacy_store records approval of existing content, and
 * bind_store_owner replaces the document together with its record. Both writers pass through
 * write_owned_file, which compares the two files with what was remembered before and after
 * publishing. verify_store_for_transfer applies the same rules to bytes in memory, without folder
 * or lock.
 */
#include "mail/draft_store/transmit_store_owner.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace transmit_store {

namespace fs = norvi::fs;

namespace {

Status owner_code(const char* c) { return Status::Error(c); }
Status owner_custody() { return owner_code("TRANSMIT_STORAGE_CUSTODY"); }
Status changed() { return owner_code("TRANSMIT_STORAGE_CHANGED"); }
Status owner_held() { return owner_code("TRANSMIT_LEGACY_OWNER_HELD"); }

bool is_hex64_view(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_hex64_text(const Json& v) { return v.is_string() && is_hex64_view(v.get_ref<const std::string&>()); }

// The type is tested first because taking a string reference from another JSON type throws.
bool text_equals(const Json& v, std::string_view expected) {
  return v.is_string() && v.get_ref<const std::string&>() == expected;
}

// An object with exactly the four keys of a principal record.
bool has_record_shape(const Json& record) {
  if (!record.is_object() || record.size() != 4) return false;
  for (const char* key : {"schema", "principal", "store_owner", "approved_sha256"}) {
    if (!record.contains(key)) return false;
  }
  return true;
}

// Two entries are the most a replacement needs: the content being replaced and the new one. An
// empty list is refused, since it would approve nothing.
bool approved_list_form(const Json& list) {
  if (!list.is_array() || list.empty() || list.size() > 2) return false;
  return std::all_of(list.begin(), list.end(), [](const Json& d) { return is_hex64_text(d); });
}

bool lists_digest(const Json& list, std::string_view digest) {
  return std::any_of(list.begin(), list.end(), [&](const Json& d) { return text_equals(d, digest); });
}

// 1 to 512 bytes of well-formed UTF-8 without control characters.
bool label_form(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  // Moves by whole code points, because single bytes would mislead: U+00C9 is stored as C3 89, and
  // 0x89 alone would look like a control character. A length of 0 marks ill-formed input and must
  // refuse, or the loop would never advance.
  for (std::size_t i = 0; i < label.size();) {
    const norvi::text::CodePoint c = norvi::text::decode_at(label, i);
    if (c.length == 0 || c.value <= 0x1F || (c.value >= 0x7F && c.value <= 0x9F)) return false;
    i += c.length;
  }
  return true;
}

// `failure` is the code for a record that cannot be written as JSON: approval reports it as
// custody, the owner binding as a held owner.
Result<std::string> principal_record(std::string_view principal_id, std::string_view store_owner,
                                     const Json::array_t& approved, const char* failure) {
  Json record = Json::object();
  record["schema"] = kPrincipalSchema;
  record["principal"] = std::string(principal_id);
  record["store_owner"] = std::string(store_owner);
  record["approved_sha256"] = approved;
  auto bytes = norvi::dump_compact_checked(record);
  if (!bytes) return owner_code(failure);
  return std::move(*bytes);
}

// An empty guard counts as consent; calling an empty std::function would throw.
Status run(const Guard& guard) { return guard ? guard() : Status(); }

// Fresh stamps of both files.
Status stamp_both(const StoreLock& lock, Remembered& r) {
  auto document = stamp_entry(lock.folder_fd(), kDocumentName);
  if (!document) return document.status();
  auto principal = stamp_entry(lock.folder_fd(), kPrincipalName);
  if (!principal) return principal.status();
  // Both stamps are stored only after both reads succeeded, so a failure leaves `r` as it was.
  r.document_stamp = *document;
  r.principal_stamp = *principal;
  return {};
}

}  // namespace

std::string legacy_principal_id(std::string_view label) {
  std::string input = kPrincipalSchema;
  // The zero byte marks where the schema ends and the label begins, so no other split of the same
  // characters gives the same input.
  input.push_back('\0');
  input.append(label);
  return sha256_hex(input);
}

// Has three outcomes. An error means that the record is malformed or belongs to another principal
// or owner; false means that there is no record or it does not list this digest; true means
// approved. With a record listing A and B, a document of digest C gives false, not an error.
Result<bool> check_legacy_principal(const std::optional<std::string>& record_bytes, std::string_view principal_id,
                                    const std::optional<std::string>& store_owner,
                                    const std::optional<std::string>& document_digest) {
  if (!record_bytes) return false;
  auto parsed = norvi::parse_strict(*record_bytes);
  if (!parsed) return owner_custody();
  const Json& record = *parsed;
  // The shape comes first because the lookups below need all four keys to exist.
  if (!has_record_shape(record)) return owner_held();
  if (!text_equals(record["schema"], kPrincipalSchema)) return owner_held();
  if (!text_equals(record["principal"], principal_id)) return owner_held();
  // Without a known owner this comparison is skipped and the next line still demands a well-formed
  // one.
  if (store_owner && !text_equals(record["store_owner"], *store_owner)) return owner_held();
  if (!is_hex64_text(record["store_owner"])) return owner_held();
  if (!approved_list_form(record["approved_sha256"])) return owner_held();
  // With no digest to look for, true says only that the record is well formed and belongs to the
  // principal.
  if (!document_digest) return true;
  return lists_digest(record["approved_sha256"], *document_digest);
}

Result<bool> read_legacy_principal(const StoreLock& lock, std::string_view label,
                                   const std::optional<std::string>& store_owner,
                                   const std::optional<std::string>& document_digest) {
  auto record = read_stable(lock, kPrincipalName);
  if (!record) return record.status();
  return check_legacy_principal(*record, legacy_principal_id(label), store_owner, document_digest);
}

// Compares bytes as well as stamps: bytes show what changed since they were remembered, while
// stamps also catch a file rewritten with identical content. The bindings are checked at both
// ends, so the reads between them belong to the folder and lock still in force.
Status check_stable(const StoreLock& lock, const Remembered& r) {
  if (Status s = check_directory_binding(lock); !s.ok()) return s;
  if (Status s = check_lock_binding(lock); !s.ok()) return s;
  auto document = read_stable(lock, kDocumentName);
  if (!document) return document.status();
  auto principal = read_stable(lock, kPrincipalName);
  if (!principal) return principal.status();
  if (*document != r.document || *principal != r.principal) return changed();
  auto document_stamp = stamp_entry(lock.folder_fd(), kDocumentName);
  if (!document_stamp) return document_stamp.status();
  auto principal_stamp = stamp_entry(lock.folder_fd(), kPrincipalName);
  if (!principal_stamp) return principal_stamp.status();
  if (*document_stamp != r.document_stamp || *principal_stamp != r.principal_stamp) return changed();
  if (Status s = check_directory_binding(lock); !s.ok()) return s;
  return check_lock_binding(lock);
}

Result<Snapshot> load_store(std::string_view folder, std::string_view label, const Guard& guard) {
  // Runs before the lock, so a refused caller does not touch the folder.
  if (Status s = run(guard); !s.ok()) return s;
  auto lock = lock_store(folder);
  if (!lock) return lock.status();
  Remembered r;
  Snapshot snapshot;
  auto document = read_stable(*lock, kDocumentName);
  if (!document) return document.status();
  r.document = *document;
  std::optional<std::string> owner;
  // Without a document `owner` stays empty, so the record is not compared with any particular
  // owner.
  if (r.document) {
    auto parsed = check_store_document(*r.document);
    if (!parsed) return parsed.status();
    snapshot.digest = sha256_hex(*r.document);
    // The owner is taken from the document itself; the record must then name the same one or the
    // load fails.
    owner = (*parsed)["owner"].get<std::string>();
    snapshot.document = std::move(*parsed);
  }
  auto approved = read_legacy_principal(*lock, label, owner, snapshot.digest);
  if (!approved) return approved.status();
  snapshot.approved = *approved;
  // read_legacy_principal returns only its verdict, so the record's bytes are read here for
  // check_stable to compare.
  auto principal = read_stable(*lock, kPrincipalName);
  if (!principal) return principal.status();
  r.principal = *principal;
  if (Status s = stamp_both(*lock, r); !s.ok()) return s;
  // The guard may take time. check_stable follows it so that a change to either file in the
  // meantime still refuses the snapshot.
  if (Status s = run(guard); !s.ok()) return s;
  if (Status s = check_stable(*lock, r); !s.ok()) return s;
  return snapshot;
}

// The caller must hold `lock` and pass the bytes of both files as it read them under that lock,
// nullopt for an absent one. The name decides which half of `r` is renewed: anything but the
// document name counts as the record.
Status write_owned_file(const StoreLock& lock, std::string_view name_view, std::string_view bytes,
                        const std::optional<std::string>& remembered_document,
                        const std::optional<std::string>& remembered_principal, const Guard& guard) {
  const std::string name(name_view);
  Remembered r{remembered_document, remembered_principal, std::nullopt, std::nullopt};
  // The stamps are taken now, after the caller's reads. The check that follows compares the bytes
  // with the remembered ones, so these stamps belong to the content the caller decided on.
  if (Status s = stamp_both(lock, r); !s.ok()) return s;
  if (Status s = check_stable(lock, r); !s.ok()) return s;
  const int dir = lock.folder_fd();
  auto temp = create_temp_file(dir, ".transmit-owned-");
  if (!temp) return temp.status();

  auto publish = [&]() -> Status {
    if (!fs::write_all(temp->fd.get(), bytes).ok() || !fs::sync_fd(temp->fd.get()).ok()) return owner_custody();
    if (Status s = check_directory_binding(lock); !s.ok()) return s;
    if (Status s = check_lock_binding(lock); !s.ok()) return s;
    // The temporary name must show the file written here, by name as by descriptor.
    auto temp_stamp = stamp_entry(dir, temp->name);
    if (!temp_stamp) return temp_stamp.status();
    auto held = fs::identity_of(temp->fd.get());
    if (!temp_stamp->has_value() || !held || !is_private_store_file(*held) || (*temp_stamp)->dev != held->device ||
        (*temp_stamp)->ino != held->inode) {
      return owner_custody();
    }
    if (Status s = check_stable(lock, r); !s.ok()) return s;
    if (Status s = run(guard); !s.ok()) return s;
    // Repeated because the guard just ran, and the files may have changed while it did.
    if (Status s = check_stable(lock, r); !s.ok()) return s;
    auto held_again = fs::identity_of(temp->fd.get());
    if (!held_again || !is_private_store_file(*held_again)) return owner_custody();
    auto temp_again = stamp_entry(dir, temp->name);
    if (!temp_again) return temp_again.status();
    // Equal stamps show that the temporary file was neither replaced nor written to since it was
    // first compared with the descriptor.
    if (*temp_again != *temp_stamp) return owner_custody();
    auto temp_bytes = read_stable(lock, temp->name);
    if (!temp_bytes) return temp_bytes.status();
    // The content is read back by name and compared before it goes live, so a wrong temporary file
    // stops here and the published file stays untouched.
    if (!temp_bytes->has_value() || **temp_bytes != bytes) return owner_custody();
    if (!fs::rename_at(dir, temp->name, dir, name, fs::Replace::kOverwrite).ok()) return owner_custody();
    if (!fs::sync_fd(dir).ok()) return owner_custody();
    if (Status s = check_directory_binding(lock); !s.ok()) return s;
    if (Status s = check_lock_binding(lock); !s.ok()) return s;
    auto published = read_stable(lock, name);
    if (!published) return published.status();
    // After the rename a mismatch is reported as a change, since the name no longer shows what was
    // just put there.
    if (!published->has_value() || **published != bytes) return changed();
    auto fresh = stamp_entry(dir, name);
    if (!fresh) return fresh.status();
    // The file just published becomes the expected state, while the other must still match its old
    // one; otherwise the last check_stable would refuse this very write. The stamp is taken anew
    // because a rename can alter the change time.
    if (name == kDocumentName) {
      r.document = std::string(bytes);
      r.document_stamp = *fresh;
    } else {
      r.principal = std::string(bytes);
      r.principal_stamp = *fresh;
    }
    // A refusal here, or in the check after it, comes when the file is already in place; nothing
    // is rolled back.
    if (Status s = run(guard); !s.ok()) return s;
    return check_stable(lock, r);
  };
  Status result = publish();
  if (!result.ok() && check_directory_binding(lock).ok()) {
    auto held = fs::identity_of(temp->fd.get());
    auto by_name = stamp_entry(dir, temp->name);
    // Removes the name only while it still leads to the file written here. If the failure came
    // after the rename, the temporary name is normally gone and there is nothing to remove.
    if (held && by_name && by_name->has_value() && (*by_name)->dev == held->device && (*by_name)->ino == held->inode) {
      fs::unlink_at(dir, temp->name);
    }
  }
  return result;
}

Status approve_legacy_store(std::string_view folder, std::string_view label,
                            const std::optional<std::string>& expected, const Guard& guard) {
  if (Status s = run(guard); !s.ok()) return s;
  auto lock = lock_store(folder);
  if (!lock) return lock.status();
  auto document = read_stable(*lock, kDocumentName);
  if (!document) return document.status();
  // With nothing to approve, the code tells the cases apart: a caller that expected a document
  // learns it has changed, one that expected none gets the owner refusal.
  if (!document->has_value()) return expected ? changed() : owner_held();
  const std::string digest = sha256_hex(**document);
  // Approval needs the digest of the exact content the caller saw, so an existing document without
  // an expected digest is refused as changed.
  if (!expected || digest != *expected) return changed();
  auto parsed = check_store_document(**document);
  if (!parsed) return parsed.status();
  const std::string owner = (*parsed)["owner"].get<std::string>();
  auto approved = read_legacy_principal(*lock, label, owner, digest);
  if (!approved) return approved.status();
  if (*approved) {
    // Already approved: nothing is written, but the store must still be as read.
    Remembered r{*document, std::nullopt, std::nullopt, std::nullopt};
    // Only the verdict is known so far, so the record's bytes are fetched before the closing
    // comparison.
    auto principal = read_stable(*lock, kPrincipalName);
    if (!principal) return principal.status();
    r.principal = *principal;
    if (Status s = stamp_both(*lock, r); !s.ok()) return s;
    if (Status s = run(guard); !s.ok()) return s;
    return check_stable(*lock, r);
  }
  if (!is_hex64_view(digest)) return owner_custody();
  // This point is reached with no record, or with one of the same principal and owner that does
  // not list the digest; a record of anyone else has already returned an error. The new list holds
  // this digest alone, so earlier entries are dropped.
  auto record = principal_record(legacy_principal_id(label), owner, Json::array_t{digest},
                                 "TRANSMIT_STORAGE_CUSTODY");
  if (!record) return record.status();
  auto principal = read_stable(*lock, kPrincipalName);
  if (!principal) return principal.status();
  if (Status s = write_owned_file(*lock, kPrincipalName, *record, *document, *principal, guard); !s.ok()) return s;
  // Success is reported from a fresh read of the record, not from the write alone.
  auto now = read_legacy_principal(*lock, label, owner, digest);
  if (!now) return now.status();
  return *now ? Status() : changed();
}

Result<Json> verify_store_for_transfer(std::string_view document, std::string_view expected_owner,
                                       const std::optional<std::string>& expected_principal,
                                       const std::optional<std::string>& principal_record_bytes) {
  // Each refusal names the file it comes from: the document where its own checks refuse it or no record approves
  // it, the record where its own form refuses it. Where both are whole and disagree (the record's store owner or
  // approved contents are not this document's), neither file alone is named: kDisagreement.
  const auto of_document = [](const Status& s) { return s.with_entry(norvi::EntryAtFault{kDocumentName, {}}); };
  const auto of_record = [](const Status& s) { return s.with_entry(norvi::EntryAtFault{kPrincipalName, {}}); };
  const auto of_both = [](const Status& s) { return s.with_entry(norvi::EntryAtFault{{}, kDisagreement}); };
  // Without a principal the looser bound check against `expected_owner` is enough. With one, the
  // owner is taken from the document and must match the record, and `expected_owner` plays no
  // part.
  if (!expected_principal) {
    auto bound = check_bound_document(document, expected_owner);
    if (!bound) return of_document(bound.status());
    return bound;
  }
  auto parsed = check_store_document(document);
  if (!parsed) return of_document(parsed.status());
  if (!principal_record_bytes) return of_document(owner_code("TRANSMIT_LEGACY_IMPORT_REQUIRED"));
  // Called without owner and digest, this judges the record by itself, so an error is the record's
  // own. The second call adds both; since the form has already passed, an error there can only be
  // a different store owner, and false only an unlisted digest.
  auto formed = check_legacy_principal(principal_record_bytes, *expected_principal, std::nullopt, std::nullopt);
  if (!formed) return of_record(formed.status());
  const std::string owner = (*parsed)["owner"].get<std::string>();
  auto approved = check_legacy_principal(principal_record_bytes, *expected_principal, owner, sha256_hex(document));
  if (!approved) return of_both(approved.status());
  if (!*approved) return of_both(owner_code("TRANSMIT_LEGACY_IMPORT_REQUIRED"));
  return std::move(*parsed);
}

}  // namespace transmit_store

namespace transmit_store_owner {

using namespace transmit_store;

// Reads and judges both files completely before the first write, so a refusal up to that point
// leaves document and record as they were. The guard runs here and again inside each of the two
// writes.
norvi::Status bind_store_owner(std::string_view folder, std::string_view owner_id, const norvi::Json& document,
                               const std::optional<std::string>& expected, std::string_view label,
                               const Guard& guard) {
  if (Status s = run(guard); !s.ok()) return s;
  auto lock = lock_store(folder);
  if (!lock) return lock.status();
  auto current = read_stable(*lock, kDocumentName);
  if (!current) return current.status();
  auto record_bytes = read_stable(*lock, kPrincipalName);
  if (!record_bytes) return record_bytes.status();
  if (!label_form(label)) return owner_held();

  std::optional<std::string> current_digest;
  std::optional<Json> current_document;
  if (!current->has_value()) {
    if (expected) return changed();
  } else {
    current_digest = sha256_hex(**current);
    // The digest is compared before the content is judged, so a caller with an outdated copy is
    // told of the change rather than of a fault in a document it never saw.
    if (!expected || *current_digest != *expected) return changed();
    auto parsed = check_store_document_strict(**current);
    if (!parsed) return parsed.status();
    if (!text_equals((*parsed)["owner"], owner_id)) return owner_code("TRANSMIT_STORAGE_BINDING");
    current_document = std::move(*parsed);
  }
  const std::string principal_id = legacy_principal_id(label);

  std::optional<Json> record;
  if (record_bytes->has_value()) {
    auto parsed = norvi::parse_strict(**record_bytes);
    // A record that does not parse counts as held here, whereas check_legacy_principal reports
    // custody for it. An existing record that is refused stops the save and is not overwritten.
    if (!parsed || !has_record_shape(*parsed)) return owner_held();
    const Json& r = *parsed;
    if (!text_equals(r["schema"], kPrincipalSchema) || !text_equals(r["principal"], principal_id) ||
        !text_equals(r["store_owner"], owner_id) || !is_hex64_text(r["principal"]) ||
        !is_hex64_text(r["store_owner"]) || !approved_list_form(r["approved_sha256"])) {
      return owner_held();
    }
    record = std::move(*parsed);
  }

  // Existing drafts are replaced only when the record approves exactly this content. A document
  // with three drafts and no record needs the import first; one with an empty list has nothing to
  // lose and passes. The first test must stay first, as the others read the current document and
  // its digest.
  const bool may_save = !current_document || (record && lists_digest((*record)["approved_sha256"], *current_digest)) ||
                        (*current_document)["drafts"].empty();
  if (!may_save) return owner_code("TRANSMIT_LEGACY_IMPORT_REQUIRED");

  auto bound = bind_document(document, owner_id);
  if (!bound) return bound.status();
  auto bytes = norvi::dump_compact_checked(*bound);
  if (!bytes) return owner_code("TRANSMIT_STORAGE_CORRUPT");
  if (bytes->size() > kStoreLimit) return owner_custody();
  // The new document must pass the strict check that the next call applies to it as the current
  // one; otherwise a save could block the saves after it.
  if (auto strict = check_store_document_strict(*bytes); !strict) return strict.status();
  const std::string new_digest = sha256_hex(*bytes);

  Json::array_t approved;
  if (current_digest) approved.push_back(*current_digest);
  // Replacing A by B lists A and B, saving identical content lists A once, and a first save lists
  // B alone. The list therefore stays within the one or two entries that approved_list_form
  // accepts.
  if (!current_digest || *current_digest != new_digest) approved.push_back(new_digest);
  auto new_record = principal_record(principal_id, owner_id, approved, "TRANSMIT_LEGACY_OWNER_HELD");
  if (!new_record) return new_record.status();

  // The record first, naming both contents; then the document it already approves.
  if (Status s = write_owned_file(*lock, kPrincipalName, *new_record, *current, *record_bytes, guard); !s.ok()) {
    return s;
  }
  // The record on disk is now the new one, so it is the remembered principal here, while the
  // document is still the old one. If this write stops before its rename, content A is still
  // listed and a later save can go on; with the document written first, B could be left with a
  // record that knows only A.
  return write_owned_file(*lock, kDocumentName, *bytes, *current, *new_record, guard);
}

}  // namespace transmit_store_owner
