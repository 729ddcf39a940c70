// build/tests/free_installation DATA_HOME [--device ID] [--tarve N] [--native N] [--outgoing N] [--text T]
//                                [--stores] [--records N] [--state-home DIR]
//                                [--attachment-bytes N] [--first-subject S]
//
// Makes a side-by-side free installation's data root, DATA_HOME/org.velko.norvi.free (0700, DATA_HOME made when
// missing), with "device.json" (0600) naming the device id (default "dev-free") and, for counts above 0, the mail
// stores the free channel keeps, written by the draft store and the outgoing journal themselves and bound to the
// free channel's owner keys: "state/transmit-drafts-v1.json" (N rows, at most 50), "gmail/transmit-native-drafts"
// (N drafts, at most 50) and "gmail/outgoing-v1" (N records, at most 1024, in all five delivery states, with
// attachments and non-ASCII text). With --text every item's text is T; --attachment-bytes sets the size of each
// attachment (default 600); --first-subject replaces the subject of the first state draft. Prints nothing on success; on failure one
// line {"error":"<text>"} and exit status 1.
//
// Every installation also holds what a free channel that ran once leaves: the empty private hub client lock files
// ".device.lock" and ".drafts.lock", the web view's folders "storage" and "WebKitCache", and one plain file
// "notes.txt". --stores writes "family.json", "onboarding-v1/preferences.json" and "local-profile-v1/profile.json",
// each through its own store code bound to the free device; --records N writes "local-records-v1" holding N
// conversations as tests/records_rig.py makes them; --state-home DIR makes the free state folder
// DIR/velko-norvi/free with the file "window.json" in it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "family/store.hpp"
#include "platform/json.hpp"
#include "setup/local_profile.hpp"
#include "setup/onboarding.hpp"
#include "tests/src/mail/free_channel.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace {

int fail(const std::string& text) {
  std::printf("%s\n", norvi::dump_compact(norvi::Json{{"error", text}}).c_str());
  return 1;
}

bool write_new(const std::string& path, const std::string& bytes, mode_t mode) {
  FILE* f = std::fopen(path.c_str(), "wx");
  if (f == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !written) return false;
  return ::chmod(path.c_str(), mode) == 0;
}

bool make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return ::chmod(path.c_str(), 0700) == 0;
}

// The three owner-bound stores, each written by its own store code.
std::optional<std::string> write_stores(const std::string& root, const std::string& device) {
  auto lock = family::lock_ledger(root);
  if (!lock) return "family: " + lock.status().code();
  auto saved = family::save_ledger(*lock, device, family::new_ledger());
  if (!saved) return "family: " + saved.status().code();
  auto onboarding = onboarding::handle_op(
      root, device,
      norvi::Json{{"op", "save"}, {"expected_generation", 0}, {"phase", "you"}, {"sub", "main"},
                  {"preferences", {{"norvi_name", "Iris"}}}});
  if (!onboarding) return "onboarding: " + onboarding.status().code();
  auto profile = local_profile::handle_op(root, device, norvi::Json{{"op", "deny"}, {"expected_generation", 0}});
  if (!profile) return "profile: " + profile.status().code();
  return std::nullopt;
}

bool count_arg(const char* text, int max, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > max) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: free_installation DATA_HOME [--device ID] [--tarve N] [--native N] "
                            "[--outgoing N] [--text T]");
  const std::string home = argv[1];
  std::string device = "dev-free";
  int tarve = 0;
  int native = 0;
  int outgoing = 0;
  int attachment_bytes = 600;
  std::optional<std::string> text;
  bool stores = false;
  int records = 0;
  std::optional<std::string> state_home;
  std::optional<std::string> first_subject;
  for (int i = 2; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--stores") {
      stores = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) return fail("missing value of " + flag);
    const char* value = argv[i + 1];
    if (flag == "--device") {
      device = value;
    } else if (flag == "--text") {
      text = value;
    } else if (flag == "--state-home") {
      state_home = value;
    } else if (flag == "--records") {
      if (!count_arg(value, 10000, records)) return fail("bad argument --records " + std::string(value));
    } else if (flag == "--first-subject") {
      first_subject = value;
    } else if (!((flag == "--tarve" && count_arg(value, 50, tarve)) ||
                 (flag == "--native" && count_arg(value, 50, native)) ||
                 (flag == "--outgoing" && count_arg(value, 1024, outgoing)) ||
                 (flag == "--attachment-bytes" && count_arg(value, 1048576, attachment_bytes)))) {
      return fail("bad argument " + flag + " " + value);
    }
  }
  if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) return fail("cannot make " + home);
  const std::string root = home + "/" + velko_norvi::channel_ids::kFreeAppId;
  if (::mkdir(root.c_str(), 0700) != 0) return fail("cannot make " + root);
  ::chmod(root.c_str(), 0700);
  {
    const std::string bytes = norvi::dump_compact(norvi::Json{{"device_id", device}});
    FILE* f = std::fopen((root + "/device.json").c_str(), "wx");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
      return fail("cannot write device.json");
    }
    ::chmod((root + "/device.json").c_str(), 0600);
  }
  for (const char* lock : {".device.lock", ".drafts.lock"}) {
    if (!write_new(root + "/" + lock, std::string(), 0600)) return fail(std::string("cannot write ") + lock);
  }
  if (!make_dir(root + "/storage") || !make_dir(root + "/WebKitCache")) return fail("cannot make the web folders");
  if (!write_new(root + "/notes.txt", "Shopping: bread, caf\xc3\xa9, lights.\n", 0600)) {
    return fail("cannot write notes.txt");
  }
  if (stores) {
    if (auto failed = write_stores(root, device)) return fail(*failed);
  }
  if (records > 0) {
    const std::string command = std::string("/usr/bin/python3 '") + NORVI_RECORDS_RIG + "' store '" + root +
                                "/local-records-v1' " + std::to_string(records);
    if (std::system(command.c_str()) != 0) return fail("cannot write local-records-v1");
  }
  if (state_home) {
    const std::string velko = *state_home + "/velko-norvi";
    if (::mkdir(state_home->c_str(), 0700) != 0 && errno != EEXIST) return fail("cannot make the state home");
    if (!make_dir(velko) || !make_dir(velko + "/free")) return fail("cannot make the free state folder");
    if (!write_new(velko + "/free/window.json", "{\"width\":1280}", 0600)) return fail("cannot write window.json");
  }
  auto owner = twin_local::capture_saved_owner(root);
  if (!owner) return fail(owner.status().code());
  if (!owner->has_value()) return fail("no owner");
  if (tarve > 0) {
    if (auto s = free_channel::write_state_drafts(root, **owner, tarve, text, first_subject); !s.ok()) return fail(s.code());
  }
  if (native > 0) {
    if (auto s = free_channel::write_native_drafts(root, **owner, native, text); !s.ok()) return fail(s.code());
  }
  if (outgoing > 0) {
    free_channel::OutgoingOptions options;
    options.text = text;
    options.attachment_bytes = static_cast<std::size_t>(attachment_bytes);
    if (auto s = free_channel::write_outgoing(root, **owner, outgoing, options); !s.ok()) return fail(s.code());
  }
  return 0;
}
