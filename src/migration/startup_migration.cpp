#include "migration/startup_migration.hpp"

#include <cstdio>

#include "app/migration_note.hpp"
#include "migration/channel_migration.hpp"
#include "migration/identity_bound.hpp"
#include "migration/move_told.hpp"
#include "migration/own_links_set_aside.hpp"
#include "migration/typed_mail_job.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_owner_guard.hpp"
#include "twin_local/twin_local_receipt.hpp"

namespace velko_norvi {

norvi::Result<StartupGround> migrate_at_startup(const std::string& data_root, norvi::StateRegistry& states,
                                                const std::function<norvi::Result<std::string>()>& resource_dir) {
  // Numbered below: steps 2 to 8 of the start-up sequence (setup in main.cpp numbers the others).
  // 2-3. Channel layout and its private directories.
  auto layout = twin_local::resolve_layout(data_root);
  if (!layout.ok()) return layout.status();
  //      Nothing is made afresh where a link set aside in its place leads to Norvi's own (own_links_set_aside.hpp).
  if (norvi::Status s = twin_local::check_own_links_set_aside(*layout); !s.ok()) return s;
  if (norvi::Status s = twin_local::create_layout_directories(*layout); !s.ok()) return s;
  // 4-5. Hub client on the data root and its verified device id; an id that cannot be verified is absent. Where
  //      anything Norvi keeps is bound to the identity there (identity_bound.hpp), none is made in its place: what is
  //      bound to it would be locked away under a new one (asked only where the identity record is missing or
  //      damaged).
  auto desktop = tarve_client::Desktop::open(
      data_root, [&data_root, &layout] { return !bound_to_identity(data_root, *layout).empty(); });
  if (!desktop.ok()) {
    return norvi::Status::Error("TARVE", tarve_client::TarveError::from(desktop.status()).text())
        .about(desktop.status().about());
  }
  std::optional<std::string> verified_device_id;
  if (auto id = desktop->verified_local_device_id(); id.ok()) verified_device_id = *id;
  // 6.   velko_norvi::RecoveredMailLocal: the data root and its verified device id.
  auto recovered_local = std::make_shared<RecoveredMailLocal>(
      RecoveredMailLocal{data_root, verified_device_id, nullptr, norvi::Json()});
  states.manage(recovered_local);
  // 7.   The resource directory; without one start-up stops.
  auto resources = resource_dir();
  if (!resources.ok()) return resources.status();
  // 8.   The channel migration, run to its end; a code stops start-up. A finished migration whose recovered
  //      mail no longer proves itself holds that mail and lets the start go on.
  twin_local::MigrationOutcome migration;
  if (norvi::Status s = twin_local::migrate_channel(true, data_root, *layout, desktop->store().device_id,
                                                    *resources, &migration);
      !s.ok()) {
    return s;
  }
  auto note = std::make_shared<MigrationNote>();
  note->value = migration.report;
  if (twin_local::is_move_report(note->value)) {
    note->record_told = [data_root, report = note->value] { (void)twin_local::record_move_told(data_root, report); };
  }
  states.manage(note);
  recovered_local->terminal_receipt = migration.recovered_terminal;
  if (migration.recovered_mail_held) {
    std::fprintf(stderr, "Recovered mail is held: %s\n", migration.recovered_mail_held->code().c_str());
    std::fflush(stderr);
    // Proved again as the finished move's completion proves it, at the page's next request.
    recovered_local->held = std::make_shared<RecoveredMailHeld>(
        *migration.recovered_mail_held,
        [data_root, device_id = desktop->store().device_id,
         terminal = migration.recovered_terminal]() -> norvi::Status {
          auto owner = twin_local::require_destination_owner(data_root, device_id);
          if (!owner) return owner.status();
          if (norvi::Status s = twin_local::verify_saved_owner(*owner); !s.ok()) {
            return norvi::Status::Error(twin_local::destination_owner_error(s.code()));
          }
          return twin_local::verify_recovered_mail(data_root, *owner, terminal);
        });
  }
  return StartupGround{std::move(*layout), std::move(*desktop), std::move(verified_device_id),
                       std::move(recovered_local), std::move(*resources)};
}

}  // namespace velko_norvi
