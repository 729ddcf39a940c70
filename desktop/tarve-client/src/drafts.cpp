// The owner's local drafts in "drafts.json" beside the device record.
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/tarve-client/src/desktop.hpp"
#include "platform/crypto.hpp"

namespace tarve_client {

namespace {

norvi::Status local_failure(std::string t) { return TarveError::local(std::move(t)).status(); }

// The whole list, pretty-printed with two-space indentation, members in key order, no final newline; an empty
// list is "[]". The list is moved, not copied: a drafts file may hold up to 64 MiB.
norvi::Result<std::string> drafts_text(std::vector<norvi::Json> drafts) {
  try {
    return norvi::Json(std::move(drafts)).dump(2);
  } catch (const norvi::Json::exception& e) {
    return local_failure(std::string("drafts.json could not be written: ") + e.what());
  }
}

// The fewest bytes `value` takes as JSON text: each string (member names too) as its bytes between two quotes,
// which escaping only lengthens. A list whose fewest bytes pass the limit is refused without being written out.
std::uint64_t least_text_bytes(const norvi::Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().size() + 2;
  std::uint64_t total = 0;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) total += key.size() + 2 + least_text_bytes(member);
  } else if (value.is_array()) {
    for (const norvi::Json& element : value) total += least_text_bytes(element);
  }
  return total;
}

}  // namespace

norvi::Result<std::vector<norvi::Json>> Desktop::read_drafts() {
  if (auto c = check_custody(); !c.ok()) return c;
  auto bytes = unix_private::read_record(dir_, kDraftsRecord);
  if (!bytes.ok()) return local_failure(bytes.status().text());
  if (!bytes->has_value()) return std::vector<norvi::Json>{};
  auto parsed = norvi::parse_strict(**bytes);
  if (!parsed.ok()) return local_failure("invalid drafts.json: " + parsed.status().text());
  if (!parsed->is_array()) return local_failure("invalid drafts.json: expected an array");
  return std::move(parsed->get_ref<norvi::Json::array_t&>());
}

norvi::Result<std::vector<norvi::Json>> Desktop::drafts() { return read_drafts(); }

norvi::Status Desktop::save_draft(std::string_view text) {
  if (auto c = check_custody(); !c.ok()) return c;
  auto lock = unix_private::acquire_lock(dir_, kDraftsLock, unix_private::kLockTimeout);
  if (!lock.ok()) return local_failure(lock.status().text());
  auto list = read_drafts();
  if (!list.ok()) return list.status();
  std::uint8_t id[8];
  if (auto st = norvi::crypto::random_bytes(id, sizeof id); !st.ok()) return local_failure(st.text());
  list->push_back(norvi::Json{
      {"client_msg_id", norvi::crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(id), sizeof id))},
      {"saved_at", now()},
      {"state", "LOCAL_DRAFT_NOT_SENT"},
      {"text", std::string(text)}});
  // The file must stay readable: a list its own reader would refuse is never written.
  const auto past_limit = [] { return local_failure("drafts.json would pass its 64 MiB limit; this draft was not saved"); };
  std::uint64_t least = 0;
  for (const norvi::Json& draft : *list) least += least_text_bytes(draft);
  if (least > unix_private::kReadLimit) return past_limit();
  auto out = drafts_text(std::move(*list));
  if (!out.ok()) return out.status();
  if (out->size() > unix_private::kReadLimit) return past_limit();
  if (auto st = unix_private::check_lock_binds(dir_, *lock); !st.ok()) return local_failure(st.text());
  remove_publish_leftovers(kDeviceLock);
  if (auto st = unix_private::publish_record(dir_, kDraftsRecord, *out); !st.ok()) return local_failure(st.text());
  return norvi::Status::Ok();
}

norvi::Result<bool> Desktop::discard_draft(std::string_view client_msg_id) {
  if (auto c = check_custody(); !c.ok()) return c;
  auto lock = unix_private::acquire_lock(dir_, kDraftsLock, unix_private::kLockTimeout);
  if (!lock.ok()) return local_failure(lock.status().text());
  if (auto c = check_custody(); !c.ok()) return c;
  if (auto st = unix_private::check_lock_binds(dir_, *lock); !st.ok()) return local_failure(st.text());
  auto list = read_drafts();
  if (!list.ok()) return list.status();
  auto it = list->begin();
  for (; it != list->end(); ++it) {
    if (it->is_object()) {
      auto id = it->find("client_msg_id");
      if (id != it->end() && id->is_string() && id->get_ref<const std::string&>() == client_msg_id) break;
    }
  }
  if (it == list->end()) return false;
  list->erase(it);
  auto out = drafts_text(std::move(*list));
  if (!out.ok()) return out.status();
  remove_publish_leftovers(kDeviceLock);
  if (auto st = unix_private::publish_record(dir_, kDraftsRecord, *out); !st.ok()) return local_failure(st.text());
  return true;
}

}  // namespace tarve_client
