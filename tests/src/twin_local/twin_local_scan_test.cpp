// The migration's scans of the lite and free channels.
#include "twin_local/twin_local_scan.hpp"

#include <algorithm>
#include <functional>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/src/twin_local/twin_local_fixtures.hpp"
#include "tests/support/rig.hpp"

namespace {

using test_support::TempDir;
using test_support::write_file;

// Folds a scan's three outcomes into one text, so a table can expect yes, no or an error code in
// the same column.
std::string answer(const norvi::Result<bool>& r) { return r.ok() ? (*r ? "yes" : "no") : r.status().code(); }

// A home with the lite channel's data root, state directory and records root.
struct ScanChannels {
  TempDir t;
  std::string lite;
  std::string free_root;
  twin_local::TwinLayout layout;
  // Creates the lite root and both state directories. The free root and the records root are only
  // paths at this point, and a test that needs them has to create them itself.
  ScanChannels() {
    lite = twin_test::lite_root(t);
    free_root = t / velko_norvi::channel_ids::kFreeAppId;
    layout.data_root = lite;
    layout.state_dir = t / "state/velko-norvi/lite";
    layout.records_root = lite + "/local-records-v1";
    // The logs folder in the lite state directory is there from the start, so the scans for data
    // have to pass over it.
    twin_test::run("mkdir -p '" + layout.state_dir + "/logs' '" + t / "state/velko-norvi/free" + "'");
  }
  std::string free_state() const { return t / "state/velko-norvi/free"; }
  // By default nothing is left out. A test that wants an entry passed over gives its full path,
  // not its name.
  std::string holds_data(const std::string& leave_out = "") {
    return answer(twin_local::destination_holds_data(lite, layout, leave_out));
  }
  // Asks without a cause argument, for tests that need the answer but not the entry behind it.
  std::string needs_import() {
    return answer(twin_local::source_needs_typed_import(free_root, true, layout.state_dir));
  }
};

}  // namespace

TEST(MigrationScan, NameLists) {
  // The counts are pinned so that a name added to or dropped from a list fails here and has to be
  // weighed, since these lists decide what a scan ignores.
  EXPECT_EQ(twin_local::fresh_root_names().size(), 24u);
  const auto dest = twin_local::fresh_destination_names();
  EXPECT_EQ(dest.size(), 21u);
  EXPECT_EQ(dest.front(), "device.json");
  EXPECT_EQ(dest.back(), "core");
  // These three stores can hold data, so the destination list must not pass over them. The numbers
  // agree with that: 24 less 3 is 21.
  for (const char* store : {"family.json", "onboarding-v1", "local-profile-v1"}) {
    EXPECT_EQ(std::count(dest.begin(), dest.end(), store), 0) << store;
  }
  const auto source = twin_local::source_ignore_names(true);
  // The flag is worth two names, 27 against 25, and with it set the last name is state.
  EXPECT_EQ(source.size(), 27u);
  EXPECT_EQ(source.back(), "state");
  EXPECT_EQ(twin_local::source_ignore_names(false).size(), 25u);
}

// What a freshly started lite channel and an interrupted migration leave in the lite root.
static void fresh_lite_root(ScanChannels& c) {
  // An assertion that fails here leaves this helper but not the calling test, which goes on with a
  // half-built root.
  for (const char* dir : {"gmail", "storage", "WebKitCache", "local-records-v1"}) {
    ASSERT_EQ(::mkdir((c.lite + "/" + dir).c_str(), 0700), 0);
  }
  write_file(c.lite + "/gmail/.lock", "");  // passed-over names cover everything below them
  // The lock files are empty and private. A lock file with content or a looser mode counts as
  // data, as the cases further down show.
  for (const char* file : {".device.lock", ".drafts.lock", ".channel-migration-v1.lock"}) {
    write_file(c.lite + "/" + file, "");
  }
  // The three files a migration keeps for itself must not make the root look used, or an
  // interrupted run could not be taken up again.
  write_file(c.lite + "/migrated-from-free.json", "{}");
  write_file(c.lite + "/migrated-from-free.done", "{}");
  write_file(c.lite + "/migrated-from-free.told", "{}");
  // A receipt temporary of a run stopped mid-save, and a corrupt copy.
  write_file(c.lite + "/.mig-migrated-from-free.json-4242-0", "{\"files\"");
  write_file(c.lite + "/migrated-from-free.json.corrupt-1700000000-3", "garbage");
}

TEST(MigrationScan, FreshLiteRootHoldsNoData) {
  {
    ScanChannels c;
    fresh_lite_root(c);
    EXPECT_EQ(c.holds_data(), "no");
    // The left-out path is passed over.
    write_file(c.lite + "/left-out", "x");
    // The same file is scanned with and without being left out, so the difference between the two
    // answers comes from that argument alone.
    EXPECT_EQ(c.holds_data(c.lite + "/left-out"), "no");
    EXPECT_EQ(c.holds_data(), "yes");
  }
  // Each case adds one thing to a root that would otherwise answer no. A temporary's name ends in
  // two numbers, so .mig-x-12 with a single one is taken for data, and so is a folder even when
  // its name fits.
  const std::vector<std::pair<const char*, std::function<void(ScanChannels&)>>> data = {
      {"family.json", [](ScanChannels& c) { write_file(c.lite + "/family.json", "{}"); }},
      {"1-byte .device.lock", [](ScanChannels& c) { write_file(c.lite + "/.device.lock", "x"); }},
      {"0644 .drafts.lock", [](ScanChannels& c) { write_file(c.lite + "/.drafts.lock", "", 0644); }},
      {"onboarding store",
       [](ScanChannels& c) {
         ::mkdir((c.lite + "/onboarding-v1").c_str(), 0700);
         write_file(c.lite + "/onboarding-v1/preferences.json", "{}");
       }},
      {"a note", [](ScanChannels& c) { write_file(c.lite + "/notes.txt", "x"); }},
      {"a quarantined file", [](ScanChannels& c) { write_file(c.lite + "/family.json.premig-1-2", "x"); }},
      {"not quite a temporary", [](ScanChannels& c) { write_file(c.lite + "/.mig-x-12", "x"); }},
      {"a folder named like a temporary",
       [](ScanChannels& c) {
         ::mkdir((c.lite + "/.mig-x-1-2").c_str(), 0700);
         // An empty file is enough: the folder is not passed over, whatever its name looks like.
         write_file(c.lite + "/.mig-x-1-2/y", "");
       }},
      {"a state file", [](ScanChannels& c) { write_file(c.layout.state_dir + "/route.json", "x"); }},
      {"a record", [](ScanChannels& c) { write_file(c.layout.records_root + "/r.json", "x"); }},
  };
  for (const auto& [label, make] : data) {
    // Each case starts from its own fresh channels, so an entry made by one cannot cause the yes
    // of another.
    ScanChannels c;
    fresh_lite_root(c);
    make(c);
    EXPECT_EQ(c.holds_data(), "yes") << label;
  }
}

// Each case: what the scan answers, and the entry it names with its kind ("state:" for the free state folder).
TEST(MigrationScan, FreeChannelDataThatNeedsATypedImport) {
  // The cases that use this helper capture it by reference, which is valid because they run before
  // the test returns.
  const auto folder = [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path; };
  const std::vector<std::tuple<const char*, std::function<void(ScanChannels&)>, std::string, std::string>> cases = {
      {"fresh free root", [](ScanChannels&) {}, "no", ""},
      {"a plain file", [](ScanChannels& c) { write_file(c.free_root + "/photos.txt", "x"); }, "no", ""},
      {"folders holding only empty folders",
       [&](ScanChannels& c) {
         // Folders alone are not data, at whatever depth shown here, so nothing is named and the
         // answer stays no.
         folder(c.free_root + "/photos");
         folder(c.free_root + "/photos/2019");
         folder(c.free_root + "/empty");
       },
       "no", ""},
      {"a folder with a file below",
       [&](ScanChannels& c) {
         // The file lies two levels down, but the entry named is the top folder, which is what
         // someone would have to move.
         folder(c.free_root + "/photos");
         folder(c.free_root + "/photos/2019");
         write_file(c.free_root + "/photos/2019/p.jpg", "x");
       },
       "yes", "photos folder"},
      {"pristine onboarding store",
       [](ScanChannels& c) {
         ::mkdir((c.free_root + "/onboarding-v1").c_str(), 0700);
         // These two entries are what a pristine store may hold. The next case adds one more, and
         // that alone turns the answer to yes.
         write_file(c.free_root + "/onboarding-v1/preferences.json", "{}");
         write_file(c.free_root + "/onboarding-v1/.onboarding.lock", "");
       },
       "no", ""},
      {"onboarding store with a third entry",
       [](ScanChannels& c) {
         ::mkdir((c.free_root + "/onboarding-v1").c_str(), 0700);
         write_file(c.free_root + "/onboarding-v1/preferences.json", "{}");
         write_file(c.free_root + "/onboarding-v1/.onboarding.lock", "");
         // The extra file is empty, so its mere presence counts and not its content. It is named
         // by its path below the free root.
         write_file(c.free_root + "/onboarding-v1/extra", "");
       },
       "yes", "onboarding-v1/extra unknown"},
      {"core with a linked state.json",
       [](ScanChannels& c) {
         ::mkdir((c.free_root + "/core").c_str(), 0700);
         ::symlink("/etc/hostname", (c.free_root + "/core/state.json").c_str());
       },
       "yes", "core/state.json link"},
      {"a link to a file under a foreign name",
       [](ScanChannels& c) { ::symlink("/etc/hostname", (c.free_root + "/elsewhere").c_str()); },
       "TWIN_MIGRATION_UNSAFE", "elsewhere link"},
      {"a link to nothing under a foreign name",
       [](ScanChannels& c) { ::symlink("/nowhere/at/all", (c.free_root + "/elsewhere").c_str()); },
       "TWIN_MIGRATION_UNSAFE", "elsewhere link"},
      // A link to a folder is named as the folder it stands for: moved out, it ends the stop.
      {"a link to a folder under a foreign name",
       [](ScanChannels& c) { ::symlink("/etc", (c.free_root + "/elsewhere").c_str()); }, "yes", "elsewhere folder"},
      {"a FIFO under a foreign name", [](ScanChannels& c) { twin_test::make_fifo(c.free_root + "/pipe"); }, "no", ""},
      {"a link under an ignored name", [](ScanChannels& c) { ::symlink("/etc", (c.free_root + "/gmail").c_str()); },
       "no", ""},
      {"drafts in the free root", [](ScanChannels& c) { write_file(c.free_root + "/transmit-drafts-v1.json", "{}"); },
       "yes", "transmit-drafts-v1.json unknown"},
      {"route receipt in the free state directory",
       [](ScanChannels& c) {
         ::mkdir((c.free_state() + "/route-receipts").c_str(), 0700);
         // The prefix in the expected text marks an entry of the free state directory, which the
         // scan looks at besides the free root.
         write_file(c.free_state() + "/route-receipts/r1", "x");
       },
       "yes", "state:route-receipts folder"},
      {"route receipts and experiments holding only empty folders, logs, an empty folder and a FIFO in the free "
       "state directory",
       [&](ScanChannels& c) {
         // This case puts together what the state directory may hold without needing an import:
         // nested empty folders, a file under logs and a FIFO.
         folder(c.free_state() + "/route-receipts");
         folder(c.free_state() + "/route-receipts/2019");
         folder(c.free_state() + "/experiments");
         folder(c.free_state() + "/experiments/a");
         folder(c.free_state() + "/experiments/a/b");
         folder(c.free_state() + "/logs");
         write_file(c.free_state() + "/logs/l", "x");
         folder(c.free_state() + "/other");
         twin_test::make_fifo(c.free_state() + "/free.pipe");
       },
       "no", ""},
      {"a folder with a file in the free state directory",
       [&](ScanChannels& c) {
         // Compare the case before, where a folder of the same name was empty and passed. The file
         // inside makes the difference.
         folder(c.free_state() + "/other");
         write_file(c.free_state() + "/other/o", "x");
       },
       "yes", "state:other folder"},
      {"a link in the free state directory",
       [](ScanChannels& c) { ::symlink("/etc/hostname", (c.free_state() + "/elsewhere").c_str()); },
       "TWIN_MIGRATION_UNSAFE", "state:elsewhere link"},
      {"a link to a folder in the free state directory",
       [](ScanChannels& c) { ::symlink("/etc", (c.free_state() + "/elsewhere").c_str()); }, "yes",
       "state:elsewhere folder"},
      {"draft store with its files and a stopped writer's temporary",
       [](ScanChannels& c) {
         ::mkdir((c.free_root + "/state").c_str(), 0700);
         // The draft file, its lock and a temporary named with two numbers are the store's own
         // entries, and the half-written content of the temporary does not matter.
         write_file(c.free_root + "/state/transmit-drafts-v1.json", "{}");
         write_file(c.free_root + "/state/.transmit.lock", "");
         write_file(c.free_root + "/state/.transmit-4242-7", "{\"sch");
       },
       "no", ""},
      {"draft store with another entry",
       [](ScanChannels& c) {
         ::mkdir((c.free_root + "/state").c_str(), 0700);
         // The name starts like a temporary but has a word before its two numbers, so it is not
         // taken for one, even though the file is empty.
         write_file(c.free_root + "/state/.transmit-owned-1-2", "");
       },
       "yes", "state/.transmit-owned-1-2 unknown"},
      {"draft store with a folder named like a temporary",
       [](ScanChannels& c) {
         ::mkdir((c.free_root + "/state").c_str(), 0700);
         ::mkdir((c.free_root + "/state/.transmit-1-2").c_str(), 0700);
       },
       "yes", "state/.transmit-1-2 folder"},
      {"draft store with a FIFO",
       [](ScanChannels& c) {
         ::mkdir((c.free_root + "/state").c_str(), 0700);
         // A FIFO is passed over in the free root and in the state directory, but inside the draft
         // store it is an entry that does not belong and is named as special.
         twin_test::make_fifo(c.free_root + "/state/free.pipe");
       },
       "yes", "state/free.pipe special"},
      {"draft store file that is a folder",
       [](ScanChannels& c) {
         ::mkdir((c.free_root + "/state").c_str(), 0700);
         ::mkdir((c.free_root + "/state/transmit-drafts-v1.json").c_str(), 0700);
       },
       "yes", "state/transmit-drafts-v1.json folder"},
      {"state that is a file", [](ScanChannels& c) { write_file(c.free_root + "/state", "x"); }, "TWIN_MIGRATION_UNSAFE",
       "state unknown"},
  };
  for (const auto& [label, make, expected, named] : cases) {
    ScanChannels c;
    // The free root gets its device.json and an empty lock before the case runs, so both must be
    // ignored for the fresh case to answer no.
    twin_test::make_channel_root(c.t, velko_norvi::channel_ids::kFreeAppId, "dev-free");
    write_file(c.free_root + "/.device.lock", "");
    make(c);
    // A new cause for each case, so an entry named by an earlier scan cannot be mistaken for this
    // one's.
    twin_local::ScanCause cause;
    EXPECT_EQ(answer(twin_local::source_needs_typed_import(c.free_root, true, c.layout.state_dir, &cause)), expected)
        << label;
    // Builds the text the table expects: an entry other in the state directory of kind folder
    // becomes "state:other folder", and an empty entry becomes an empty text.
    const std::string told = cause.entry.empty() ? std::string()
                                                 : (cause.state_folder ? "state:" : "") + cause.entry + " " + cause.kind;
    EXPECT_EQ(told, named) << label;
  }
  // A free root that is gone needs nothing.
  ScanChannels c;
  // This fixture never creates the free root, so the scan meets a path that does not exist and
  // must answer no instead of failing.
  EXPECT_EQ(c.needs_import(), "no");
  // Asked directly about a store directory that is not there, the helper reports a read failure,
  // so a caller has to rule out absence first.
  EXPECT_EQ(answer(twin_local::store_directory_has_extra(c.free_root + "/state", "a", "b")),
            "TWIN_MIGRATION_READ_FAILED");
}

TEST(MigrationScan, LiteStores) {
  ScanChannels c;
  EXPECT_TRUE(twin_local::lite_stores_absent(c.lite));
  // Each name is created alone and removed again, so a false answer can be laid to that one name.
  // The files are empty, since existence is what counts.
  for (const char* name : {"family.json", "onboarding-v1", "local-profile-v1", "core", "drafts.json"}) {
    write_file(c.lite + "/" + name, "");
    EXPECT_FALSE(twin_local::lite_stores_absent(c.lite)) << name;
    ::unlink((c.lite + "/" + name).c_str());
  }
  ::symlink("nowhere", (c.lite + "/core").c_str());  // examined without following
  // The link leads nowhere. A check that followed it would find nothing and wrongly call the store
  // absent.
  EXPECT_FALSE(twin_local::lite_stores_absent(c.lite));
}

TEST(MigrationScanPerms, NamesThatMayNotBeExaminedCountAsAbsent) {
  // The test depends on the kernel refusing access, which it does not do for root.
  NORVI_NEEDS_ORDINARY_USER("root bypasses permission bits; run as an unprivileged user");
  ScanChannels c;
  write_file(c.lite + "/family.json", "{}");
  // Without the search bit the names in the directory can still be listed, but nothing can be
  // learned about the entries behind them.
  ASSERT_EQ(::chmod(c.lite.c_str(), 0600), 0);
  // The answer is true although family.json exists, so it means that no store was seen, not that
  // there is none.
  EXPECT_TRUE(twin_local::lite_stores_absent(c.lite));
  // The wider scan fails on the same directory instead of answering no, so unreadable content is
  // not taken for an empty root.
  EXPECT_EQ(c.holds_data(), "TWIN_MIGRATION_READ_FAILED");
  ::chmod(c.lite.c_str(), 0700);
}

// A folder whose content may not be examined may hold data: it is named, never taken for empty or for a read
// failure of the whole scan.
TEST(MigrationScanPerms, FoldersThatMayNotBeReadAreNamed) {
  NORVI_NEEDS_ORDINARY_USER("root bypasses permission bits; run as an unprivileged user");
  // The same situation is tried in both places the scan reads, and the expected text differs by
  // the state prefix.
  for (const auto& [place, named] : {std::pair{"free root", "photos folder"},
                                     std::pair{"free state folder", "state:route-receipts folder"}}) {
    ScanChannels c;
    twin_test::make_channel_root(c.t, velko_norvi::channel_ids::kFreeAppId, "dev-free");
    const std::string path = std::string(place) == "free root" ? c.free_root + "/photos"
                                                               : c.free_state() + "/route-receipts";
    // With mode 0 the folder can be neither listed nor entered, so the scan cannot find out that
    // it is in fact empty.
    ASSERT_EQ(::mkdir(path.c_str(), 0), 0);
    twin_local::ScanCause cause;
    // The answer is yes and not an error code, and the cause names the folder so that it can be
    // dealt with.
    EXPECT_EQ(answer(twin_local::source_needs_typed_import(c.free_root, true, c.layout.state_dir, &cause)), "yes")
        << place;
    EXPECT_EQ((cause.state_folder ? "state:" : "") + cause.entry + " " + cause.kind, named) << place;
    ::chmod(path.c_str(), 0700);
  }
}
