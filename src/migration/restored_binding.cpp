#include "migration/restored_binding.hpp"

#include "mail/recovered/recovered_mail_import.hpp"
#include "migration/typed_completion.hpp"
#include "migration/typed_mail_job.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_owner_guard.hpp"
#include "twin_local/twin_local_receipt.hpp"

namespace twin_local {

namespace {

namespace fs = norvi::fs;
using norvi::Json;
using norvi::member;
using norvi::Status;

// What is there now: the lite data root as the lease holds it, and the recovered-mail folder in it.
struct Pins {
  DestinationPin lite;
  std::optional<DestinationPin> store;
};

std::optional<DestinationPin> pair_of(const Json& object, const char* device, const char* inode) {
  const Json& d = member(object, device);
  const Json& i = member(object, inode);
  if (!d.is_number_integer() || !i.is_number_integer()) return std::nullopt;
  auto dv = norvi::json_unsigned(d);
  auto iv = norvi::json_unsigned(i);
  if (!dv || !iv) return std::nullopt;
  return DestinationPin{*dv, *iv};
}

const Json& terminal_of(const Json& doc) { return member(member(doc, "typed_mail"), "terminal_receipt"); }

// Whether the terminal receipt's own pins name something other than what is there now.
bool terminal_pins_moved(const Json& terminal, const Pins& now) {
  auto lite = pair_of(member(terminal, "destination_binding"), "lite_root_device", "lite_root_inode");
  if (lite && *lite != now.lite) return true;
  auto store = pair_of(member(terminal, "passive_store_binding"), "root_device", "root_inode");
  return store && now.store && *store != *now.store;
}

// Whether a pin the document records names something other than what is there now.
bool pins_moved(const Json& doc, const Pins& now) {
  if (!has_typed_state(doc)) return false;
  if (auto recorded = recorded_destination(doc); recorded && *recorded != now.lite) return true;
  return terminal_pins_moved(terminal_of(doc), now);
}

// Two terminal receipts equal in everything but the device and inode members of their two bindings.
bool same_but_pins(Json stored, Json proven) {
  static constexpr const char* kPins[][3] = {{"destination_binding", "lite_root_device", "lite_root_inode"},
                                              {"passive_store_binding", "root_device", "root_inode"}};
  for (const auto& pin : kPins) {
    for (Json* receipt : {&stored, &proven}) {
      if (!receipt->is_object()) return false;
      auto binding = receipt->find(pin[0]);
      if (binding == receipt->end() || !binding->is_object()) return false;
      binding->erase(pin[1]);
      binding->erase(pin[2]);
    }
  }
  return norvi::strict_equal(stored, proven);
}

// One document re-bound where its content proves; whether it changed.
bool rebind(Json& doc, const Pins& now, const std::string& device_id, const SavedOwner& owner,
            const std::optional<Json>& proven) {
  if (!typed_content_holds(doc, device_id, owner).ok()) return false;
  bool changed = false;
  if (recorded_destination(doc) != now.lite) {
    doc[kRestoredBindingKey] = Json{{"destination_device", now.lite.device}, {"destination_inode", now.lite.inode}};
    changed = true;
  }
  Json& terminal = doc["typed_mail"]["terminal_receipt"];
  if (proven && !norvi::strict_equal(terminal, *proven) && same_but_pins(terminal, *proven)) {
    terminal = *proven;
    changed = true;
  }
  return changed;
}

// The terminal receipt the recovered mail yields now, every data file read back and proven, the store followed only
// where `terminal` names it; nullopt when it does not prove (the completion check then refuses with the store's own
// code).
std::optional<Json> proven_terminal(const std::string& data_root, const SavedOwner& owner, const Json& terminal) {
  auto root = open_recovered_mail(data_root, owner, terminal);
  if (!root) return std::nullopt;
  auto result = recovered_mail::import_result(*root);
  if (!result) return std::nullopt;
  auto value = recovered_mail::import_result_json(*result);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The lite data root as the lease holds it, and the recovered-mail folder in it; nullopt when the root's status
// cannot be read.
std::optional<Pins> pins_now(const MigrationLease& lease) {
  auto lite = fs::identity_of(lease.root_descriptor.get());
  if (!lite) return std::nullopt;
  Pins now{DestinationPin{lite->device, lite->inode}, std::nullopt};
  if (auto store = fs::identity_at(lease.root_descriptor.get(), recovered_mail::kRootName);
      store.ok() && store->has_value() && (*store)->is_directory()) {
    now.store = DestinationPin{(*store)->device, (*store)->inode};
  }
  return now;
}

}  // namespace

bool rebind_terminal_pins(const MigrationLease& lease, const std::string& data_root, const SavedOwner& owner,
                          Json& receipt) {
  if (!mail_job_final(member(receipt, "typed_mail"))) return false;
  auto now = pins_now(lease);
  if (!now || !terminal_pins_moved(terminal_of(receipt), *now)) return false;
  Json& terminal = receipt["typed_mail"]["terminal_receipt"];
  const std::optional<Json> proven = proven_terminal(data_root, owner, terminal);
  if (!proven || norvi::strict_equal(terminal, *proven) || !same_but_pins(terminal, *proven)) return false;
  terminal = *proven;
  return true;
}

Status rebind_restored_pins(const MigrationLease& lease, const std::string& data_root, const std::string& device_id,
                            Json& receipt, std::optional<Json>& marker) {
  auto found = pins_now(lease);
  if (!found) return Status::Ok();  // the completion check refuses a root without status
  const Pins& now = *found;
  const bool receipt_moved = pins_moved(receipt, now);
  const bool marker_moved = marker && pins_moved(*marker, now);
  if (!receipt_moved && !marker_moved) return Status::Ok();

  if (Status s = verify_migration_lease(lease); !s.ok()) return s;
  // An owner that does not prove re-binds nothing: the completion check refuses it with its own code.
  auto owner = require_destination_owner(data_root, device_id);
  if (!owner || !verify_saved_owner(*owner).ok()) return Status::Ok();
  const Json& terminal = has_typed_state(receipt) || !marker ? terminal_of(receipt) : terminal_of(*marker);
  const std::optional<Json> proven = proven_terminal(data_root, *owner, terminal);
  const bool receipt_changed = receipt_moved && rebind(receipt, now, device_id, *owner, proven);
  const bool marker_changed = marker_moved && rebind(*marker, now, device_id, *owner, proven);
  if (!receipt_changed && !marker_changed) return Status::Ok();

  if (Status s = verify_destination_owner(*owner); !s.ok()) return s;
  if (Status s = verify_migration_lease(lease); !s.ok()) return s;
  if (marker_changed) {
    if (Status s = save_receipt(join_path(data_root, kMarkerName), *marker); !s.ok()) return s;
  }
  if (receipt_changed) return save_receipt(join_path(data_root, kReceiptName), receipt);
  return Status::Ok();
}

}  // namespace twin_local
