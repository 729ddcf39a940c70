/*
 * Copies the free channel's mail into a spool folder by scanning the same sources twice, and works
 * out the disk room the move takes. The first scan builds a plan in memory; the cut digest, the
 * recovery ids, the file names and the finished manifest bytes all come from it. The second scan
 * is held against that plan item by item while the payloads go to disk, and the manifest follows
 * once the sources have been proven again. Room is asked for between the two scans, before the
 * folder exists. The same first scan also serves a caller that wants just the room figure.
 */
#include <algorithm>
#include <limits>
#include <set>

#include "mail/toolkit/journal_commit.hpp"
#include "mail/toolkit/journal_transfer.hpp"
#include "mail/transfer/mail_transfer_spool.hpp"
#include "platform/file_paths.hpp"
#include "platform/file_space.hpp"
#include "platform/text.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_copy.hpp"
#include "twin_local/twin_local_owner_guard.hpp"

namespace mail_transfer {

namespace fs = norvi::fs;
namespace journal = gmail_outgoing::journal;
namespace format = mail_transfer_format;

// A fragment size of zero is refused here, so callers can divide by `fragment` without a test of
// their own. With 4096-byte fragments and 1000 of them available, `available` is 4096000.
Result<Room> room_of(const PrivateRoot& dir) {
  if (Status s = prefixed(journal::check_private_root(dir)); !s.ok()) return s;
  auto space = fs::file_system_space(dir.fd());
  if (!space || space->fragment_size == 0) return transfer_error("TRANSFER_SPACE_UNAVAILABLE");
  Room room{space->fragment_size, 0};
  if (__builtin_mul_overflow(space->fragment_size, space->available_fragments, &room.available)) {
    return transfer_error("TRANSFER_SPACE_OVERFLOW");
  }
  return room;
}

// The builtin stores the wrapped sum and reports the overflow, and the largest value is returned
// in its place. A total too large to hold therefore stays at the top through further sums instead
// of coming out small.
std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t whole_fragments(std::uint64_t bytes, std::uint64_t fragment) {
  // The division comes before the round-up, because adding `fragment - 1` to `bytes` first could
  // wrap near the top of the range. For 5000 bytes and 4096-byte fragments the count is 1 + 1 = 2,
  // giving 8192; 8192 bytes stay 8192, and 0 stays 0.
  const std::uint64_t count = bytes / fragment + (bytes % fragment != 0 ? 1 : 0);
  std::uint64_t rounded = 0;
  return __builtin_mul_overflow(count, fragment, &rounded) ? std::numeric_limits<std::uint64_t>::max() : rounded;
}

namespace {

// An extra length a caller outside the writer may ask room for: 2^62 - 1.
constexpr std::uint64_t kLargestExtra = 4611686018427387903ULL;

// The data object of one source object, validated, as its payload bytes.
Result<std::string> payload_of(std::string_view variant, const Json& object) {
  // Both passes make their bytes through this one path. That is what lets `write_item` compare a
  // digest and a length with the plan instead of keeping every payload in memory between the
  // passes.
  const Json data = format::build_recovered_mail_data(variant, object);
  if (Status s = format::validate_recovered_mail_data(data); !s.ok()) return s;
  return format::encode_value(data);
}

// A refusal of writing the spool's file `name` that the file itself met (its write, its read-back, its custody) is
// about that file of Norvi's own; a guard's refusal is about nothing of the spool.
Status spool_file_at(const Status& refused, const JournalLock& spool_lock, std::string_view name) {
  // `rfind` with position 0 matches only at the start of the code, so a code that merely contains
  // the word further on is passed back unchanged, without a path.
  if (refused.code().rfind(std::string(kCodePrefix) + "JOURNAL_", 0) != 0) return refused;
  return refused.about(fs::join_path(spool_lock.root().path(), name), norvi::RefusedPath::Form::kRecord);
}

// The spool writer's commit: the free owner verified before the first read and the rename, and in the commit.
journal::CommitGuard spool_guard(const SavedOwner& source_owner) {
  // The lambda holds a reference to the caller's owner, so the guard must not outlive it. Both
  // uses build the guard inside the `write_cas` call, while the owner is still held by the caller
  // of the write.
  auto verify = [&source_owner] { return twin_local::verify_saved_owner(source_owner); };
  return journal::source_owner_guard(verify, verify);
}

// Unlike the saturating helpers, this refuses on overflow, as its result is the figure a write is
// checked against. With 4096-byte fragments, sizes 5000 and 100 and an extra of 300, the items
// give 2 × 8192 + 2 × 4096 = 24576, the extra gives 1200, and the fixed part is 4096 × (8 × 2 +
// 16) = 131072: 156848 bytes in all.
Result<std::uint64_t> estimate_sizes(const PrivateRoot& dir, const std::vector<std::uint64_t>& sizes,
                                     std::uint64_t extra) {
  auto room = room_of(dir);
  if (!room) return room.status();
  const std::uint64_t f = room->fragment;
  const Status budget = transfer_error("BUDGET");
  std::uint64_t need = 0;
  const std::uint64_t n = sizes.size();
  for (std::uint64_t bytes : sizes) {
    std::uint64_t rounded = 0;
    std::uint64_t twice = 0;
    const std::uint64_t fragments = bytes / f + (bytes % f != 0 ? 1 : 0);
    if (__builtin_mul_overflow(fragments, f, &rounded) || __builtin_mul_overflow(rounded, 2, &twice) ||
        __builtin_add_overflow(need, twice, &need)) {
      return budget;
    }
  }
  std::uint64_t extra_need = 0;
  std::uint64_t slots = 0;
  std::uint64_t fixed = 0;
  // The chain runs left to right and stops at the first overflow, and each step uses what an
  // earlier one stored, so the order matters. With no items the result is still four times the
  // extra plus 16 fragments.
  if (__builtin_mul_overflow(extra, 4, &extra_need) || __builtin_add_overflow(need, extra_need, &need) ||
      __builtin_mul_overflow(n, 8, &slots) || __builtin_add_overflow(slots, 16, &slots) ||
      __builtin_mul_overflow(f, slots, &fixed) || __builtin_add_overflow(need, fixed, &need)) {
    return budget;
  }
  return need;
}

std::vector<std::uint64_t> sizes_of(const std::vector<Item>& items) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(items.size());
  for (const Item& item : items) sizes.push_back(item.bytes);
  return sizes;
}

// The pointers are followed without a test, so each must point to an item that lives through the
// call.
std::vector<std::uint64_t> sizes_of(const std::vector<const Item*>& items) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(items.size());
  for (const Item* item : items) sizes.push_back(item->bytes);
  return sizes;
}

// Every source folder missing when the sources were opened is still missing.
Status check_missing_folders(const PrivateRoot& free_root, const MailSources& sources) {
  // A folder that came into being after the sources were opened could hold mail that neither pass
  // has read, and the manifest would then vouch for an incomplete copy. A lookup that fails is a
  // refusal too; it doesn't count as absence.
  auto still_missing = [](const PrivateRoot& parent, std::string_view name) -> Status {
    auto opened = prefixed(journal::open_transfer_directory(parent, name));
    if (!opened) return opened.status();
    return opened->has_value() ? transfer_error("SOURCE_ABSENCE_CHANGED") : Status();
  };
  if (!sources.state) {
    if (Status s = still_missing(free_root, "state"); !s.ok()) return s;
  }
  // With no gmail folder there is no parent in which to look for the two folders below it, so its
  // own continued absence settles the matter.
  if (!sources.gmail) return still_missing(free_root, "gmail");
  if (!sources.native) {
    if (Status s = still_missing(*sources.gmail, "transmit-native-drafts"); !s.ok()) return s;
  }
  if (!sources.outgoing) return still_missing(*sources.gmail, "outgoing-v1");
  return {};
}

// The guards, the free owner, and the absence of a draft store held by a folder lock.
Status hold_all(const TransferGuards& guards, const SavedOwner& source_owner, const MailSources& sources) {
  // Run as the last check before the folder is created and again after the second pass, since a
  // scan lies between each of these points and the check before it.
  if (Status s = hold_transfer_owners(guards); !s.ok()) return s;
  if (Status s = twin_local::verify_saved_owner(source_owner); !s.ok()) return s;
  if (sources.tarve_absence) return prefixed(journal::check_source_absence(*sources.tarve_absence));
  return {};
}

void at_point(const SpoolHooks& hooks, std::string_view point) {
  // An empty `std::function` throws when called, and the default hooks are empty.
  if (hooks.at_point) hooks.at_point(point);
}

// What one source object holds as an item: its payload and origin key, or the refusal of what it holds.
struct ItemOf {
  std::string payload;
  std::string origin;
};
Result<ItemOf> item_of(std::string_view variant, const Json& object) {
  auto payload = payload_of(variant, object);
  if (!payload) return item_refusal(payload.status(), twin_local::kEntryDamaged);
  // The limit is the same one `read_spool` gives when it reads an item file back, so it is applied
  // before anything is planned or written.
  if (payload->size() > format::kItemLimit) {
    return item_refusal(transfer_error("ITEM_SIZE"), twin_local::kEntryTooLarge);
  }
  // The key is taken from the source object here, while `read_spool` takes it from the payload's
  // data object. The two must come out equal, or the finished spool is refused with the code for a
  // wrong item binding.
  auto origin = format::origin_key_of(variant, object);
  if (!origin) return item_refusal(origin.status(), twin_local::kEntryDamaged);
  return ItemOf{std::move(*payload), std::move(*origin)};
}

}  // namespace

Status plan_item(SpoolPlan& plan, std::string_view variant, const Json& object) {
  auto item = item_of(variant, object);
  if (!item) return item.status();
  // The count is tested before the item is added, so exactly `kMaxItems` items fit and the next
  // one is refused.
  if (plan.items.size() >= format::kMaxItems) return transfer_error("ITEM_IDENTITY");
  // A second object of the same origin is this file's fault: the one before it moves.
  if (!plan.seen.emplace(std::string(variant), item->origin).second) {
    return item_refusal(transfer_error("ITEM_IDENTITY"), twin_local::kEntryDamaged);
  }
  if (__builtin_add_overflow(plan.payload_bytes, item->payload.size(), &plan.payload_bytes)) {
    return transfer_error("BUDGET");
  }
  // The recovery id and the file name stay empty for now: both depend on the cut digest, which can
  // be worked out only when the whole scan is done. `first_pass` fills them in. The origin can be
  // moved out here because `seen` was given its own copy above.
  plan.items.push_back(Item{"", "", std::string(variant), std::move(item->origin), sha256_hex(item->payload),
                            item->payload.size(), format::source_state_of(variant, object)});
  return {};
}

// `w.next` is the position in the plan, so the second scan must deliver the items in the planned
// order; a swapped pair is refused even if both payloads are unchanged. The owners are checked
// anew for each item, as a long write gives them time to change.
Status write_item(SpoolWriting& w, std::string_view variant, const Json& object) {
  if (Status s = hold_transfer_owners(w.guards); !s.ok()) return s;
  auto made = item_of(variant, object);
  if (!made) return made.status();
  const std::string& payload = made->payload;
  const std::string& origin = made->origin;
  // Catches a source that has gained an item since the plan. One that has lost an item runs out
  // early instead, and `write_spool` finds that by comparing `next` with the planned count.
  if (w.next >= w.items.size()) return transfer_error("SOURCE_CHANGED");
  const Item& item = w.items[w.next];
  if (item.variant != variant || item.origin_key != origin || item.payload_sha256 != sha256_hex(payload) ||
      item.bytes != payload.size()) {
    return transfer_error("SOURCE_CHANGED");
  }
  if (Status s = prefixed(journal::write_cas(w.spool_lock, item.filename, std::nullopt, payload,
                                             spool_guard(w.source_owner)));
      !s.ok()) {
    return spool_file_at(s, w.spool_lock, item.filename);
  }
  // Moved on only after the write succeeded, so `next` is also the number of payloads written, and
  // the first progress report for three items is (1, 3).
  ++w.next;
  if (w.progress) w.progress(w.next, w.items.size());
  return {};
}

Result<SpoolParent> check_spool_path(const std::string& free_root, const std::string& spool_dir) {
  const Status bad = transfer_error("SPOOL_PATH");
  if (spool_dir.empty() || spool_dir.front() != '/') return bad;
  const auto parts = fs::path_components(spool_dir);
  if (parts.size() < 2) return bad;  // no name, or no parent below "/"
  for (std::string_view part : parts) {
    if (part == "..") return bad;
  }
  const std::string name(parts.back());
  if (!norvi::text::valid_utf8(name)) return bad;
  std::string parent_path;
  // The parent is put together again from all parts but the last: "/a/b/spool" gives the parent
  // "/a/b" and the name "spool".
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent_path += "/" + std::string(parts[i]);
  auto parent = prefixed(journal::open_private_root(parent_path));
  if (!parent) return parent.status();
  // Both paths are made canonical before they are compared, so a parent reached through a link
  // into the free root still counts as inside it. The spool's own name is joined on afterwards,
  // since it should not exist yet and so can't be resolved.
  auto free_canonical = fs::canonical_path(free_root);
  auto parent_canonical = fs::canonical_path(parent_path);
  if (!free_canonical || !parent_canonical) return bad;
  if (fs::inside_components(fs::join_path(*parent_canonical, name), *free_canonical)) {
    return transfer_error("SPOOL_IN_SOURCE");
  }
  // Looked up without following a final link: a link, even a dangling one, is something.
  auto existing = fs::identity_at(parent->fd(), name);
  if (existing && existing->has_value()) return transfer_error("SPOOL_EXISTS");
  // The parent is handed back open, so the caller creates the folder in the very directory that
  // was checked here and need not look the path up again.
  return SpoolParent{std::move(*parent), name};
}

Result<std::uint64_t> estimate_space(const PrivateRoot& dir, const std::vector<Item>& items, std::uint64_t extra) {
  return estimate_sizes(dir, sizes_of(items), extra);
}

Result<std::uint64_t> estimate_space(const PrivateRoot& dir, const VerifiedSpool& spool, std::uint64_t extra) {
  // At the cap, four times the extra is 2^64 - 4, which still fits in 64 bits; an extra of 2^62
  // would not. The sum with the items can still overflow and is refused in `estimate_sizes`.
  if (extra > kLargestExtra) return transfer_error("BUDGET");
  return estimate_sizes(dir, sizes_of(spool.manifest.items), extra);
}

Result<std::uint64_t> estimate_space(const PrivateRoot& dir, const std::vector<const Item*>& items,
                                     std::uint64_t extra) {
  if (extra > kLargestExtra) return transfer_error("BUDGET");
  return estimate_sizes(dir, sizes_of(items), extra);
}

namespace {

constexpr std::string_view kNeedsWord = "Needs ";
constexpr std::string_view kBytesFreeWords = " bytes of free space; available: ";

// The most the recovered-mail store's header holds beyond its manifest, and the most its first ledger holds.
constexpr std::uint64_t kStoreRecordSlack = 1024;

std::uint64_t store_allowance(std::uint64_t manifest_bytes, std::uint64_t fragment) {
  // For a manifest of 5000 bytes and 4096-byte fragments: 4096 for the folder, 8192 for the
  // header's 6024 bytes, 4096 for the ledger and 4 × 1024 for what the import counts again, 20480
  // in all.
  std::uint64_t allowance = fragment;  // the folder
  allowance = saturated_sum(allowance, whole_fragments(saturated_sum(manifest_bytes, kStoreRecordSlack), fragment));
  allowance = saturated_sum(allowance, whole_fragments(kStoreRecordSlack, fragment));
  return saturated_sum(allowance, 4 * kStoreRecordSlack);
}

// The room the whole mail move needs where a write needing `need` stands: that need, the spool it leaves (every
// payload and the manifest in whole fragments, and its folder) and the recovered-mail store made from it.
std::uint64_t rest_of_move(const PrivateRoot& dir, const std::vector<Item>& items, std::uint64_t manifest_bytes,
                           std::uint64_t need) {
  auto room = room_of(dir);
  // Without a fragment size nothing can be rounded, so the write's own need is returned and the
  // spool and the store are left out of the figure.
  if (!room) return need;
  const std::uint64_t f = room->fragment;
  // One item of 5000 bytes and a manifest of 5000 bytes on 4096-byte fragments make 4096 + 8192 +
  // 8192 = 20480 bytes for the spool. The item's share here comes on top of what `need` already
  // counts for it.
  std::uint64_t spool = saturated_sum(f, whole_fragments(manifest_bytes, f));
  for (const Item& item : items) spool = saturated_sum(spool, whole_fragments(item.bytes, f));
  return saturated_sum(saturated_sum(need, spool), store_allowance(manifest_bytes, f));
}

}  // namespace

Status check_free_space(const PrivateRoot& dir, std::uint64_t need) { return check_free_space(dir, need, need); }

Status check_free_space(const PrivateRoot& dir, std::uint64_t need, std::uint64_t told) {
  auto room = room_of(dir);
  if (!room) return room.status();
  // Exactly enough room passes. With a need of 100, a told figure of 300 and 200 bytes available
  // the check also passes; with 50 available it refuses and names 300.
  if (room->available >= need) return Status();
  const std::uint64_t needed = std::max(need, told);
  return Status::Error(transfer_error("INSUFFICIENT_SPACE").code(),
                       std::string(kNeedsWord) + std::to_string(needed) + std::string(kBytesFreeWords) +
                           std::to_string(room->available) + ".")
      .with_no_room(norvi::NoRoom{true, needed, room->available});
}

std::uint64_t recovery_store_allowance(const PrivateRoot& dir, std::uint64_t manifest_bytes) {
  auto room = room_of(dir);
  return room ? store_allowance(manifest_bytes, room->fragment) : 0;
}

namespace {

// Steps 1 to 3 of a write: the guards and the free owner, the free root and its owner binding the roots', the free
// root opened and its owner record proven.
Result<PrivateRoot> open_proven_free_root(const std::string& free_root, const SavedOwner& source_owner,
                                          const TransferRoots& roots, const TransferGuards& guards) {
  if (Status s = hold_transfer_owners(guards); !s.ok()) return s;
  if (Status s = twin_local::verify_saved_owner(source_owner); !s.ok()) return s;
  // The manifest takes its source binding from `roots`, while the scan works with `source_owner`.
  // If the two could differ, the spool would name one owner and hold another's mail.
  if (!fs::same_components(free_root, roots.free_root) ||
      !norvi::strict_equal(twin_local::source_owner_binding(source_owner), roots.source_binding)) {
    return transfer_error("SOURCE_JOB_BINDING");
  }
  auto free = open_fixed_root(free_root, velko_norvi::channel_ids::kFreeAppId);
  if (!free) return free.status();
  if (Status s = owner_root_record(*free, roots.source_binding); !s.ok()) return s;
  return free;
}

// The first pass over the opened sources: every item planned and named, every file read proven, the manifest.
struct FirstPass {
  SpoolPlan plan;
  std::vector<SourceProof> proofs;
  std::string cut;
  std::uint64_t source_bytes = 0;
  // Encoded once and kept: the room estimate, the final write and the digest in the summary all
  // use these same bytes.
  std::string manifest_bytes;
};

Result<FirstPass> first_pass(const MailSources& sources, const SavedOwner& source_owner, const TransferRoots& roots) {
  FirstPass pass;
  SpoolPlan& plan = pass.plan;
  auto proofs = scan_sources(sources, source_owner, [&plan](std::string_view variant, const Json& object) {
    return plan_item(plan, variant, object);
  });
  if (!proofs) return proofs.status();
  auto cut = format::source_cut_sha256(*proofs);
  if (!cut) return cut.status();
  // Starting the set with the manifest's name keeps a payload from ever taking it; two payloads
  // with the same name are refused by the same insert.
  std::set<std::string> names{format::kManifestName};
  for (Item& item : plan.items) {
    auto id = format::recovery_id_of(roots.job_id, *cut, item.variant, item.origin_key, item.payload_sha256);
    if (!id) return id.status();
    auto name = format::payload_file_name(*id);
    if (!name) return name.status();
    if (!names.insert(*name).second) return transfer_error("ITEM_COLLISION");
    item.recovery_id = std::move(*id);
    item.filename = std::move(*name);
  }
  auto source_bytes = source_budget(*proofs);
  if (!source_bytes) return source_bytes.status();
  // The fields are filled by position, so their order must follow `Manifest`. The proofs and the
  // items are copied, because the second pass still compares against them; the moves into `pass`
  // must stay below this line.
  Manifest manifest{format::kSpoolSchema, roots.job_id, roots.source_binding, roots.destination_binding, *cut,
                    *proofs, plan.items, *source_bytes, plan.payload_bytes};
  auto manifest_bytes = format::encode_manifest(manifest);
  if (!manifest_bytes) return manifest_bytes.status();
  if (manifest_bytes->size() > format::kManifestLimit) return transfer_error("MANIFEST_SIZE");
  pass.proofs = std::move(*proofs);
  pass.cut = std::move(*cut);
  pass.source_bytes = *source_bytes;
  pass.manifest_bytes = std::move(*manifest_bytes);
  return pass;
}

}  // namespace

// Goes through the same opening and the same first pass as `write_spool`, so it can meet the same
// source refusals, but it needs no spool path and measures on the lite root itself.
Result<std::uint64_t> room_for_spool(const std::string& free_root, const SavedOwner& source_owner,
                                     const TransferRoots& roots, const TransferGuards& guards) {
  auto free = open_proven_free_root(free_root, source_owner, roots, guards);
  if (!free) return free.status();
  auto sources = open_mail_sources(*free);
  if (!sources) return sources.status();
  auto pass = first_pass(*sources, source_owner, roots);
  if (!pass) return pass.status();
  auto lite = open_fixed_root(roots.lite_root, velko_norvi::channel_ids::kLiteAppId);
  if (!lite) return lite.status();
  auto need = estimate_space(*lite, pass->plan.items, pass->manifest_bytes.size());
  if (!need) return need.status();
  return rest_of_move(*lite, pass->plan.items, pass->manifest_bytes.size(), *need);
}

Result<SpoolSummary> write_spool(const std::string& free_root, const SavedOwner& source_owner,
                                 const TransferRoots& roots, const std::string& spool_dir,
                                 const TransferGuards& guards, const SpoolProgress& progress,
                                 const SpoolHooks& hooks) {
  auto free = open_proven_free_root(free_root, source_owner, roots, guards);
  if (!free) return free.status();
  auto spool_parent = check_spool_path(free_root, spool_dir);
  if (!spool_parent) return spool_parent.status();
  auto sources = open_mail_sources(*free);
  if (!sources) return sources.status();

  // First pass: plan every item and prove every file read.
  auto pass = first_pass(*sources, source_owner, roots);
  if (!pass) return pass.status();
  SpoolPlan& plan = pass->plan;
  const std::vector<SourceProof>& proofs = pass->proofs;
  const std::string& manifest_bytes = pass->manifest_bytes;

  // Room for everything on the spool's file system and on the lite data root's. A refusal tells the room the rest
  // of the move needs there: this write's, with the spool it leaves and the recovered-mail store made from it
  // before the import asks for as much again.
  auto need = estimate_space(spool_parent->parent, plan.items, manifest_bytes.size());
  if (!need) return need.status();
  const std::uint64_t told = rest_of_move(spool_parent->parent, plan.items, manifest_bytes.size(), *need);
  if (Status s = check_free_space(spool_parent->parent, *need, told); !s.ok()) return s;
  {
    // The lite root is asked for the figure worked out with the fragment size of the spool's file
    // system. The inner scope closes this root again before the write begins.
    auto lite = open_fixed_root(roots.lite_root, velko_norvi::channel_ids::kLiteAppId);
    if (!lite) return lite.status();
    if (Status s = check_free_space(*lite, *need, told); !s.ok()) return s;
  }
  if (Status s = hold_all(guards, source_owner, *sources); !s.ok()) return s;
  at_point(hooks, "planned");

  // From here on a refusal leaves the folder behind, so every check that can be made without it
  // stands above.
  auto spool = prefixed(journal::create_transfer_directory(spool_parent->parent, spool_parent->name));
  if (!spool) return spool.status().about(spool_dir, norvi::RefusedPath::Form::kFolder);
  auto spool_lock = prefixed(journal::lock_journal(*spool));
  if (!spool_lock) return spool_lock.status().about(spool_dir, norvi::RefusedPath::Form::kFolder);

  // Second pass: the same items in the same order, each payload written as it comes.
  SpoolWriting writing{guards, plan.items, *spool_lock, source_owner, progress};
  auto again = scan_sources(*sources, source_owner, [&writing](std::string_view variant, const Json& object) {
    return write_item(writing, variant, object);
  });
  if (!again) return again.status();
  // The two tests cover different things: the proofs show that the files read were the same, and
  // the count shows that every planned item was really written.
  if (!same_proofs(*again, proofs) || writing.next != plan.items.size()) return transfer_error("SOURCE_CHANGED");
  at_point(hooks, "written");

  if (Status s = hold_all(guards, source_owner, *sources); !s.ok()) return s;
  if (Status s = check_missing_folders(*free, *sources); !s.ok()) return s;
  if (Status s = verify_source_proofs(*sources, proofs); !s.ok()) return s;
  // The owner is verified once more because the proof check above goes back to the source files,
  // and time passes while it does.
  if (Status s = twin_local::verify_saved_owner(source_owner); !s.ok()) return s;
  if (Status s = prefixed(journal::write_cas(*spool_lock, format::kManifestName, std::nullopt, manifest_bytes,
                                             spool_guard(source_owner)));
      !s.ok()) {
    return spool_file_at(s, *spool_lock, format::kManifestName);
  }
  // The digest is the one `read_spool` must be given to accept this spool, so the caller has to
  // keep it.
  return SpoolSummary{sha256_hex(manifest_bytes), pass->cut, plan.items.size(), pass->source_bytes,
                     plan.payload_bytes};
}

}  // namespace mail_transfer
