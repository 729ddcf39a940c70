#include "twin_local/twin_local_owner.hpp"

#include <algorithm>

#include "platform/fd_io.hpp"
#include "platform/text.hpp"
#include "twin_local/twin_local_owner_guard.hpp"

namespace twin_local {

namespace {

namespace fs = norvi::fs;
using namespace std::string_view_literals;

norvi::Status owner_code(const char* c) { return norvi::Status::Error(c); }

bool owner_file_rules(const FileIdentity& id) {
  return fs::check_private_record(id, fs::RecordRule::kExact0600).ok() && id.bytes >= 1 &&
         id.bytes <= kOwnerFileMaxBytes;
}

std::string key_of(std::string_view prefix, const SavedOwner& owner) {
  std::string text(prefix);
  text += owner.device_id;
  return norvi::crypto::sha256_hex(text);
}

}  // namespace

norvi::Result<std::size_t> HashingReader::read(char* buffer, std::size_t size) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
  if (want == 0) return std::size_t{0};
  auto got = norvi::read_some(fd_, buffer, want);  // repeated on EINTR
  if (!got.ok()) return got.status();
  hash_.update(std::string_view(buffer, *got));
  count_ += *got;
  remaining_ -= *got;
  return *got;
}

std::string HashingReader::finish_hex() {
  const norvi::crypto::Sha256 digest = hash_.finish();
  return norvi::crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

norvi::Result<std::optional<OwnerReading>> read_owner_identity(int root_fd) {
  auto opened = fs::open_file_at(root_fd, kOwnerFileName, fs::OpenAccess::kRead);  // O_NONBLOCK: a FIFO never waits
  if (!opened) {
    if (opened.kind() == fs::FsError::kNotFound) return std::optional<OwnerReading>();
    // Refused for a reason of the system's, not the record's: no descriptor or memory left, a failing disk, or a
    // refusal of a record that is the owner's alone as it must be.
    auto there = fs::identity_at(root_fd, kOwnerFileName);
    const bool as_it_must_be = there && there->has_value() && owner_file_rules(**there);
    // A socket refuses every open: it is no record, whatever the system answers.
    const bool no_file = there && there->has_value() && !(*there)->is_regular();
    if ((opened.kind() == fs::FsError::kIo && !no_file) || (opened.kind() == fs::FsError::kDenied && as_it_must_be)) {
      return owner_code(kSourceOwnerUnreadable);
    }
    return owner_code(kSourceOwnerUnsafe);
  }
  fs::UniqueFd fd = std::move(*opened);
  auto first = fs::identity_of(fd.get());
  if (!first || !owner_file_rules(*first)) return owner_code(kSourceOwnerUnsafe);

  // The whole input passes through the hashing reader; the strict reader then takes exactly one JSON text with
  // nothing but white space after it.
  HashingReader reader(fd.get(), kOwnerReadAllowance);
  std::string text;
  text.reserve(static_cast<std::size_t>(first->bytes));
  char buffer[16384];
  for (;;) {
    auto got = reader.read(buffer, sizeof buffer);
    // A read the disk failed says nothing of the record's bytes.
    if (!got.ok()) return owner_code(kSourceOwnerUnreadable);
    if (*got == 0) break;
    text.append(buffer, *got);
  }
  norvi::StrictOptions strict;
  strict.refuse_bom = true;
  auto doc = norvi::parse_strict(text, strict);
  if (!doc.ok() || !doc->is_object()) return owner_code(kSourceOwnerInvalid);
  auto member = doc->find("device_id");
  if (member == doc->end() || !member->is_string()) return owner_code(kSourceOwnerInvalid);
  std::string device_id = member->get<std::string>();
  if (reader.count() != first->bytes) return owner_code(kSourceOwnerInvalid);
  // The JSON reader has checked the UTF-8.
  if (device_id.empty() || device_id.size() > kDeviceIdMaxBytes || norvi::text::has_control(device_id)) {
    return owner_code(kSourceOwnerInvalid);
  }
  std::string digest = reader.finish_hex();
  auto secret = doc->find("device_secret_b64");
  std::string keys = identity_keys_sha256(device_id, secret == doc->end() ? norvi::Json(nullptr) : *secret);

  auto second = fs::identity_of(fd.get());
  if (!second) return owner_code(kSourceOwnerUnsafe);
  if (!(*second == *first)) return owner_code(kSourceOwnerChanged);
  return std::optional<OwnerReading>(
      OwnerReading{std::move(digest), *first, std::move(fd), std::move(device_id), std::move(text), std::move(keys)});
}

norvi::Result<std::optional<SavedOwner>> capture_saved_owner(const std::string& data_root) {
  auto root = open_path_chain(data_root);
  if (!root) return owner_code(kSourceOwnerUnsafe);
  auto reading = read_owner_identity(root->fd.get());
  if (!reading) return reading.status();
  if (!reading->has_value()) {
    // No owner, but only in the very directory that was looked at.
    auto again = open_path_chain(data_root);
    if (!again || again->chain != root->chain) return owner_code(kSourceOwnerChanged);
    return std::optional<SavedOwner>();
  }
  OwnerReading& r = **reading;
  SavedOwner owner{data_root,       std::move(root->chain), std::move(r.sha256),     std::move(r.device_id),
                   r.identity,      std::move(root->fd),    std::move(r.descriptor), std::move(r.bytes),
                   nullptr,         std::move(r.keys_sha256)};
  owner.held_chain = HeldChain::hold(data_root, owner.chain);
  if (norvi::Status s = verify_saved_owner(owner); !s.ok()) return s;
  return std::optional<SavedOwner>(std::move(owner));
}

bool owner_file_as_proven(const SavedOwner& owner) {
  auto opened = fs::open_file_at(owner.root_descriptor.get(), kOwnerFileName, fs::OpenAccess::kRead);
  if (!opened) return false;
  auto first = fs::identity_of(opened->get());
  // The status the capture tested the file rules on, so they hold as they did then.
  if (!first || !(*first == owner.identity) || owner.identity_file_bytes.size() != owner.identity.bytes) return false;
  // One read asking for a byte more than the recorded size: exactly the size comes back only when that is all
  // the file holds (a grown file gives more, and the status after the read must not have moved).
  std::string text(owner.identity_file_bytes.size() + 1, '\0');
  auto got = norvi::read_some(opened->get(), text.data(), text.size());
  if (!got.ok() || *got != owner.identity_file_bytes.size()) return false;
  text.resize(*got);
  if (text != owner.identity_file_bytes) return false;
  auto second = fs::identity_of(opened->get());
  return second && *second == *first;
}

norvi::Json identity_json(const FileIdentity& id) {
  norvi::Json doc = norvi::Json::object();
  doc["device"] = id.device;
  doc["inode"] = id.inode;
  doc["owner_uid"] = id.owner_uid;
  doc["mode"] = static_cast<std::uint32_t>(id.mode & 07777);
  doc["links"] = id.links;
  doc["bytes"] = id.bytes;
  doc["modified"] = id.modified;
  doc["modified_ns"] = id.modified_ns;
  doc["changed"] = id.changed;
  doc["changed_ns"] = id.changed_ns;
  return doc;
}

std::string identity_keys_sha256(const std::string& device_id, const norvi::Json& device_secret) {
  norvi::Json keys = norvi::Json::array({device_id, device_secret});
  return norvi::crypto::sha256_hex("NORVI_OWNER_IDENTITY_KEYS_V1|" + norvi::dump_compact(keys));
}

std::string transmit_owner_key(const SavedOwner& owner) {
  return key_of("VELKO.NORVI/transmit/v1\0"sv, owner);
}

std::string outgoing_owner_key(const SavedOwner& owner) {
  return key_of("NORVI_OUTGOING_OWNER_V1|VELKO.NORVI/LOCAL_GMAIL/outgoing-owner/v1|free|", owner);
}

std::string legacy_principal_key(const SavedOwner& owner) {
  return key_of("NORVI_LEGACY_PRINCIPAL_V1\0VELKO.NORVI/LOCAL_GMAIL/outgoing-owner/v1|free|"sv,
                owner);
}

std::string recovered_mail_owner_key(const SavedOwner& owner) {
  return key_of("NORVI_RECOVERED_MAIL_OWNER_V1|lite|", owner);
}

norvi::Json source_owner_binding(const SavedOwner& owner) {
  norvi::Json doc = norvi::Json::object();
  doc["type"] = "NORVI_SAVED_SOURCE_PUBLIC_OWNER_BINDING_V1";
  doc["generation"] = identity_json(owner.identity);
  doc["identity_file_sha256"] = owner.identity_file_sha256;
  doc["tarve_owner_sha256"] = transmit_owner_key(owner);
  doc["outgoing_owner_sha256"] = outgoing_owner_key(owner);
  doc["legacy_principal_sha256"] = legacy_principal_key(owner);
  return doc;
}

norvi::Json destination_owner_binding(const SavedOwner& owner) {
  norvi::Json doc = norvi::Json::object();
  doc["type"] = "NORVI_SAVED_DESTINATION_PUBLIC_OWNER_BINDING_V1";
  doc["generation"] = identity_json(owner.identity);
  doc["identity_file_sha256"] = owner.identity_file_sha256;
  doc["recovered_mail_owner_sha256"] = recovered_mail_owner_key(owner);
  return doc;
}

bool same_owner_record(const norvi::Json& a, const norvi::Json& b) {
  if (!a.is_object() || !b.is_object() || !a.contains("generation") || !b.contains("generation")) {
    return norvi::strict_equal(a, b);
  }
  norvi::Json first = a;
  norvi::Json second = b;
  first.erase("generation");
  second.erase("generation");
  return norvi::strict_equal(first, second);
}

bool same_owner_device(const norvi::Json& a, const norvi::Json& b) {
  if (!a.is_object() || !b.is_object() || !a.contains("generation") || !b.contains("generation") ||
      !a.contains("identity_file_sha256") || !b.contains("identity_file_sha256")) {
    return norvi::strict_equal(a, b);
  }
  norvi::Json first = a;
  norvi::Json second = b;
  for (norvi::Json* half : {&first, &second}) {
    half->erase("generation");
    half->erase("identity_file_sha256");
  }
  return norvi::strict_equal(first, second);
}

}  // namespace twin_local
