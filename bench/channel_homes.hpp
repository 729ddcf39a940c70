// The two data homes of a migration run under one base folder: the free channel and the lite channel, each with its
// device record, both owners captured, the migration lease held and the spool's parent folder made.
#pragma once

#include <optional>
#include <string>

#include "bench/bench_common.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace bench {

struct ChannelHomes {
  std::string free_root;
  std::string lite_root;
  std::string spool_parent;
  std::optional<twin_local::SavedOwner> free_owner;
  std::optional<twin_local::SavedOwner> lite_owner;
  std::optional<twin_local::MigrationLease> lease;

  bool make_homes(const std::string& base) {
    free_root = base + "/" + velko_norvi::channel_ids::kFreeAppId;
    lite_root = base + "/" + velko_norvi::channel_ids::kLiteAppId;
    spool_parent = lite_root + "/.channel-upgrade-v1";
    if (!make_private(free_root) || !make_private(lite_root) || !make_private(spool_parent) ||
        !write_device(free_root, "dev-free") || !write_device(lite_root, "dev-lite")) {
      return false;
    }
    auto f = twin_local::capture_saved_owner(free_root);
    auto l = twin_local::capture_saved_owner(lite_root);
    auto taken = twin_local::take_migration_lease(lite_root);
    if (!f || !f->has_value() || !l || !l->has_value() || !taken) return false;
    free_owner.emplace(std::move(**f));
    lite_owner.emplace(std::move(**l));
    lease.emplace(std::move(*taken));
    return true;
  }
};

}  // namespace bench
