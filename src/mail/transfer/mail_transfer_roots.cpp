/*
 * Ties a mail transfer to two app roots, free and lite, and refuses to go on unless saved owners,
 * owner files on disk and paths agree. `resolve_roots` runs the whole check once and returns a
 * `TransferRoots` holding the job id, both paths and both owner bindings. Later,
 * `check_destination_binding` compares the lite side against that record, and
 * `hold_transfer_owners` checks the lease and both owners again. Failures raised here carry the
 * transfer's code prefix, while those of the `twin_local` checks pass through unchanged.
 */
#include "mail/transfer/mail_transfer_roots.hpp"

#include "mail/transfer/mail_transfer_format.hpp"
#include "mail/toolkit/syntax.hpp"
#include "platform/crypto.hpp"
#include "platform/file_paths.hpp"
#include "platform/text.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_owner_guard.hpp"

namespace mail_transfer {

namespace fs = norvi::fs;
namespace journal = gmail_outgoing::journal;
using velko_norvi::channel_ids::kFreeAppId;
using velko_norvi::channel_ids::kLiteAppId;

namespace {

// The lite owner's check in the destination wording.
Status verify_lite(const SavedOwner& owner) { return twin_local::verify_destination_owner(owner); }

// Equal, or one lies inside the other, component by component.
bool nested(std::string_view a, std::string_view b) {
  return fs::inside_components(a, b) || fs::inside_components(b, a);
}

}  // namespace

Status transfer_error(std::string_view word) { return Status::Error(std::string(kCodePrefix) + std::string(word)); }

// Puts the prefix before another module's code and carries its room, entry and subject details
// over. Apply it once per failure, since a second pass would prefix the code again.
Status prefixed(const Status& status) {
  if (status.ok()) return status;
  Status out = transfer_error(status.code());
  if (status.no_room()) out = out.with_no_room(*status.no_room());
  if (status.entry()) out = out.with_entry(*status.entry());
  return out.about(status.about());
}

std::string typed_mail_job_id(const Json& typed_binding) {
  // The compact form with keys in ascending byte order; the binding holds no float.
  return sha256_hex("NORVI_TYPED_MAIL_JOB_V1|" + norvi::dump_compact(typed_binding));
}

std::string sha256_hex(std::string_view bytes) { return norvi::crypto::sha256_hex(bytes); }

// The path is judged as text before anything is opened. For app id "a.b", "/data/a.b" passes,
// while "/data/a.b/files", "data/a.b" and "/data/../a.b" give "FIXED_ROOT".
Result<PrivateRoot> open_fixed_root(std::string_view root, std::string_view app_id) {
  const Status fixed = transfer_error("FIXED_ROOT");
  if (root.empty() || root.front() != '/') return fixed;
  const auto parts = fs::path_components(root);
  if (parts.empty()) return fixed;
  for (std::string_view part : parts) {
    if (part == "..") return fixed;
  }
  const std::string_view last = parts.back();
  if (!norvi::text::valid_utf8(last) || last != app_id) return fixed;
  return prefixed(journal::open_private_root(root));
}

// Identifies the owner file by device and inode, not by content, so a replacement file with the
// same bytes but another inode is refused.
Status owner_root_record(const PrivateRoot& root, const Json& binding) {
  auto stamp = prefixed(journal::stat_transfer_file(root, twin_local::kOwnerFileName));
  if (!stamp) return stamp.status();
  // A failed lookup was returned above; an empty value here means the lookup worked but found no
  // owner file.
  if (!stamp->has_value()) return transfer_error("OWNER_MISSING");
  const Status mismatch = transfer_error("OWNER_ROOT_BINDING");
  if (!binding.is_object() || !binding.contains("generation")) return mismatch;
  const Json& generation = binding.at("generation");
  if (!generation.is_object() || !generation.contains("device") || !generation.contains("inode")) return mismatch;
  auto device = norvi::json_unsigned(generation.at("device"));
  auto inode = norvi::json_unsigned(generation.at("inode"));
  if (!device || !inode || *device != (*stamp)->device || *inode != (*stamp)->inode) return mismatch;
  return {};
}

Result<TransferRoots> resolve_roots(const std::string& free_root, const std::string& lite_root,
                                    std::string_view job_id, const SavedOwner& source_owner,
                                    const SavedOwner& destination_owner) {
  if (Status s = twin_local::verify_saved_owner(source_owner); !s.ok()) return s;
  if (Status s = verify_lite(destination_owner); !s.ok()) return s;
  if (!mail_transfer_format::is_hex64(job_id)) return transfer_error("JOB_ID");
  {
    auto free_opened = open_fixed_root(free_root, kFreeAppId);
    if (!free_opened) return free_opened.status();
    auto lite_opened = open_fixed_root(lite_root, kLiteAppId);
    if (!lite_opened) return lite_opened.status();
    if (Status s = owner_root_record(*free_opened, twin_local::source_owner_binding(source_owner)); !s.ok()) {
      return s;
    }
    if (Status s = owner_root_record(*lite_opened, twin_local::destination_owner_binding(destination_owner));
        !s.ok()) {
      return s;
    }
    // Canonical paths are compared because two different spellings can name one directory.
    // "/data/a" and "/data/a/b" collide, but "/data/a" and "/data/ab" do not, as whole components
    // are matched.
    auto free_canonical = fs::canonical_path(free_root);
    auto lite_canonical = fs::canonical_path(lite_root);
    if (!free_canonical || !lite_canonical) return transfer_error("ROOT");
    if (nested(*free_canonical, *lite_canonical)) return transfer_error("ROOT_ALIAS");
  }  // both roots are closed here
  // Both owners are verified again so that one that stopped being valid while the roots were
  // examined yields no result.
  if (Status s = twin_local::verify_saved_owner(source_owner); !s.ok()) return s;
  if (Status s = verify_lite(destination_owner); !s.ok()) return s;
  return TransferRoots{std::string(job_id), free_root, lite_root, twin_local::source_owner_binding(source_owner),
                       twin_local::destination_owner_binding(destination_owner)};
}

// The lease is checked first, so its failure is reported ahead of any owner's.
Status hold_transfer_owners(const TransferGuards& guards) {
  if (Status s = twin_local::verify_migration_lease(guards.lease); !s.ok()) return s;
  if (Status s = twin_local::verify_saved_owner(guards.source_owner); !s.ok()) return s;
  return verify_lite(guards.destination_owner);
}

Status check_destination_binding(const TransferRoots& roots, const SavedOwner& destination_owner) {
  if (Status s = verify_lite(destination_owner); !s.ok()) return s;
  // This catches a changed saved owner; the root check below catches a changed owner file under an
  // unchanged binding.
  if (!norvi::strict_equal(twin_local::destination_owner_binding(destination_owner), roots.destination_binding)) {
    return transfer_error("DESTINATION_OWNER_CHANGED");
  }
  auto lite = open_fixed_root(roots.lite_root, kLiteAppId);
  if (!lite) return lite.status();
  return owner_root_record(*lite, roots.destination_binding);
}

}  // namespace mail_transfer
