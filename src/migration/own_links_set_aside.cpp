#include "migration/own_links_set_aside.hpp"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "app/core_setup_state.hpp"
#include "migration/identity_bound.hpp"
#include "platform/file_paths.hpp"
#include "platform/private_files.hpp"
#include "platform/text.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_journal.hpp"

namespace twin_local {

namespace {

namespace fs = norvi::fs;
using norvi::text::shell_word;

constexpr const char* kCoreName = "core";
constexpr const char* kCoreRecord = "state.json";
constexpr const char* kStateParent = "velko-norvi";
constexpr const char* kStateName = "lite";

// Which of Norvi's folders a place is, by its name as the layout names it.
enum class Place { kDataFolder, kCore, kStateFolder };

std::optional<Place> place_of(const std::string& path) {
  const auto split = split_path(path);
  if (!split) return std::nullopt;
  if (split->name == velko_norvi::channel_ids::kLiteAppId) return Place::kDataFolder;
  if (split->name == kCoreName) return Place::kCore;
  const auto above = split_path(split->parent);
  if (split->name == kStateName && above && above->name == kStateParent) return Place::kStateFolder;
  return std::nullopt;
}

// Whether `path` is a file that reads as a JSON object whose `member` is a string (`text`, where one is given): what
// Norvi writes there, as its identity record or its core setup's record is.
bool record_reads(const std::string& path, const char* member, const char* text = nullptr) {
  constexpr std::size_t kLimit = 1u << 20;
  auto id = fs::identity_no_follow(path);
  if (!id.ok() || !id->has_value() || !(*id)->is_regular()) return false;
  auto read = fs::read_following(path, kLimit);
  return read.ok() && velko_norvi::holds_string_member(read->bytes, member, text);
}

bool same_file(const std::string& a, const std::string& b) {
  auto x = fs::identity_following(a);
  auto y = fs::identity_following(b);
  return x.ok() && y.ok() && x->same_file(*y);
}

// What the folder `folder` (reached with its links followed) holds of Norvi's own as `place` keeps it, in words;
// nullopt where it holds none. `place_path` is where the folder stood for Norvi.
std::optional<std::string> own_held(const std::string& folder, Place place, const std::string& place_path) {
  auto id = fs::identity_following(folder);
  if (!id.ok() || !id->is_directory()) return std::nullopt;
  switch (place) {
    case Place::kDataFolder: {
      // The Free edition's own data folder is the Free edition's, whatever it holds.
      const auto split = split_path(place_path);
      if (split && same_file(folder, join_path(split->parent, velko_norvi::channel_ids::kFreeAppId))) {
        return std::nullopt;
      }
      if (record_reads(join_path(folder, "device.json"), "device_id")) {
        return std::string("Norvi's identity on this computer, and what Norvi keeps under it");
      }
      if (record_reads(join_path(join_path(folder, kCoreName), kCoreRecord), "schema", core_setup::kSchema)) {
        return std::string("Norvi's core setup");
      }
      if (!velko_norvi::bound_in_data_root(folder).empty()) return std::string("what Norvi keeps for you");
      return std::nullopt;
    }
    case Place::kCore:
      if (record_reads(join_path(folder, kCoreRecord), "schema", core_setup::kSchema)) {
        return std::string("Norvi's core setup");
      }
      return std::nullopt;
    case Place::kStateFolder:
      if (!velko_norvi::bound_in_state_folder(folder).empty()) {
        return std::string("your routing choices for your Tarve");
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// The links beside `place`, in its folder, under a name a told command gives what it sets aside there, by name.
std::vector<std::string> links_set_aside(const std::string& place) {
  std::vector<std::string> out;
  const auto split = split_path(place);
  if (!split) return out;
  auto dir = fs::open_dir_at(AT_FDCWD, split->parent);
  if (!dir) return out;
  auto names = fs::list_names(dir->get(), static_cast<std::size_t>(-1));
  if (!names) return out;
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (fs::mend_leftover_base(name) != std::optional<std::string_view>(split->name)) continue;
    auto id = fs::identity_at(dir->get(), name);
    if (id.ok() && id->has_value() && (*id)->is_symlink()) out.push_back(join_path(split->parent, name));
  }
  return out;
}

}  // namespace

std::optional<LinkSetAsideWords> link_set_aside_words(const std::string& link) {
  const auto split = split_path(link);
  if (!split) return std::nullopt;
  const std::optional<std::string_view> base = fs::mend_leftover_base(split->name);
  if (!base) return std::nullopt;
  const std::string place = join_path(split->parent, std::string(*base));
  const std::optional<Place> kind = place_of(place);
  auto led = fs::canonical_path(link);
  if (!kind || !led.ok()) return std::nullopt;
  const std::optional<std::string> held = own_held(*led, *kind, place);
  if (!held) return std::nullopt;
  LinkSetAsideWords words;
  words.finding = shell_word(link) + " is the symbolic link that stood at " + shell_word(place) +
                  ", set aside, and it leads to " + shell_word(*led) + ", which holds " + *held;
  // The variable that reaches the folder where it is with no link, where its own name is the one Norvi's has, and
  // where Norvi finds there too all it reads beside its folder (the Free edition's beside it, say).
  std::string variable;
  const auto at = split_path(*led);
  const auto own_home = split_path(split->parent);
  if (at && *kind == Place::kDataFolder && at->name == velko_norvi::channel_ids::kLiteAppId &&
      fs::home_moves_whole(split->parent, at->parent, place)) {
    variable = "XDG_DATA_HOME to " + shell_word(at->parent);
  } else if (at && own_home && *kind == Place::kStateFolder && at->name == kStateName) {
    const auto home = split_path(at->parent);
    if (home && home->name == kStateParent && fs::home_moves_whole(own_home->parent, home->parent, place)) {
      variable = "XDG_STATE_HOME to " + shell_word(home->parent);
    }
  }
  if (!variable.empty()) {
    words.todo = "to keep it where it is, set " + variable + ", where Norvi reaches it with no link, then start Norvi "
                 "again; or put it back yourself: ";
  } else {
    words.todo = "put it back yourself: ";
  }
  words.todo += "move " + shell_word(*led) + " to " + shell_word(place) + ", then start Norvi again. If it is not "
                "Norvi's, move the link " + shell_word(link) + " out of " + shell_word(split->parent) +
                " (what it leads to stays where it is), and Norvi starts afresh at its next start";
  return words;
}

norvi::Status check_own_links_set_aside(const TwinLayout& layout) {
  for (const std::string& place : {layout.data_root, join_path(layout.data_root, kCoreName), layout.state_dir}) {
    auto there = fs::identity_no_follow(place);
    if (!there.ok() || there->has_value()) continue;
    for (const std::string& link : links_set_aside(place)) {
      if (link_set_aside_words(link)) {
        return norvi::Status::Error(kOwnFolderLinkSetAside).with_entry(norvi::EntryAtFault{link, kEntryLinkSetAside});
      }
    }
  }
  return norvi::Status::Ok();
}

}  // namespace twin_local
