#include "migration/startup_migration.hpp"

#include <cstdio>

#include "app/migration_note.hpp"
#include "migration/channel_migration.hpp"
#include "migration/move_told.hpp"
#include "migration/typed_mail_job.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_owner_guard.hpp"
#include "twin_local/twin_local_receipt.hpp"

namespace velko_norvi {

namespace {

// Whether the data root holds a move from the Free edition made under the identity there: a receipt that reads, and
// holds what the move bound to that identity. One that cannot be read is the move's own to tell.
bool move_bound_to_identity(const std::string& data_root) {
  auto bytes = twin_local::read_journal_unleased(data_root, twin_local::kReceiptName);
  if (!bytes.ok() || !bytes->has_value()) return false;
  const std::optional<norvi::Json> receipt = twin_local::parse_receipt(**bytes);
  return receipt.has_value() && twin_local::has_typed_state(*receipt);
}

}  // namespace

norvi::Result<StartupGround> migrate_at_startup(const std::string& data_root, norvi::StateRegistry& states,
                                                const std::function<norvi::Result<std::string>()>& resource_dir) {
  // Numbered below: steps 2 to 8 of the start-up sequence (setup in main.cpp numbers the others).
  // 2-3. Channel layout and its private directories.
  auto layout = twin_local::resolve_layout(data_root);
  if (!layout.ok()) return layout.status();
  if (norvi::Status s = twin_local::create_layout_directories(*layout); !s.ok()) return s;
  // 4-5. Hub client on the data root and its verified device id; an id that cannot be verified is absent. Where a move
  //      was made under the identity there, none is made in its place: the move's records would not know it (asked
  //      only where the identity record is missing or damaged).
  auto desktop = tarve_client::Desktop::open(data_root, [&data_root] { return move_bound_to_identity(data_root); });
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
