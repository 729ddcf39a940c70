// The module lifecycle through the registry's public operations: install and binding, the transition table on
// a module without a service, removal and reinstallation, catalogue updates, dependencies, leases held by
// another process, a restart, and the refusal to start a service as root.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "brackenfold/src/registry.hpp"
#include "tests/brackenfold/supervision_fixture.hpp"
#include "tests/support/rig.hpp"

namespace norvi_brackenfold {
namespace {

using test::ModuleSpec;
using test::read_file;

// Adds to the service fixture a shortcut to a running module without a service, and a way to run
// operations from a second process. The second process matters for leases: it opens a registry of
// its own on the same state folder and so competes with the registry held by the test.
class LifecycleTest : public test::ServiceTest {
 protected:
  // Works on a copy in the test's own folder, so the built catalogue stays as it is when a test
  // reseals or edits files.
  void use_built_catalogue() { test::copy_tree(test::built_catalogue(), catalogue); }

  // Takes a module from nothing to READY with its one permission. A failed assertion here returns
  // from this helper only; the calling test goes on unless it checks for fatal failures.
  void ready_without_service(Registry& registry, const std::string& id) {
    bind(registry, id, {"clocks.local_store"});
    auto ready = registry.transition(id, "READY");
    ASSERT_TRUE(ready.ok()) << ready.status().code();
  }

  // Runs `ops` in another process on the same roots and gives its codes, space-separated.
  std::string in_other_process(const std::function<std::string(Registry&)>& ops,
                               const std::string& catalogue_root = "") {
    int report[2];
    if (::pipe(report) != 0) return "<pipe>";
    const pid_t child = ::fork();
    // The child opens the registry afresh instead of using the parent's object, and leaves through
    // _exit so that it neither runs the remaining tests nor the destructors of objects copied by
    // the fork.
    if (child == 0) {
      auto registry = Registry::open(catalogue_root.empty() ? catalogue : catalogue_root, state);
      // If the registry cannot be opened, the code of that failure is reported in place of the
      // codes from ops, so the comparison in the test shows it.
      const std::string codes = registry ? ops(*registry) : registry.status().code();
      (void)!::write(report[1], codes.data(), codes.size());
      ::_exit(0);
    }
    ::close(report[1]);
    std::string codes;
    char buffer[512];
    // The loop ends when no write end is open any more, which is why the parent has closed its own
    // first. Reading comes before waitpid so that a child with much to write cannot block on a
    // full pipe while the parent waits for it.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) codes.append(buffer, n);
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    return codes;
  }
};

TEST_F(LifecycleTest, InstallAndBindPermissions) {
  use_built_catalogue();
  auto registry = open_ok();
  auto installed = registry.install("norvi.weather");
  ASSERT_TRUE(installed.ok()) << installed.status().code();
  EXPECT_EQ((*installed)["state"], "PERMISSIONS");
  EXPECT_EQ((*installed)["health"], "AWAITING_PERMISSIONS");
  EXPECT_TRUE((*installed)["service_pid"].is_null());
  auto journal = receipts();
  // One install writes two receipts, INSTALL with state VERIFIED and then AWAIT_PERMISSIONS. The
  // value returned above already shows the state after the second.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["event"], "INSTALL");
  EXPECT_EQ(journal[0]["instance"], 1);
  EXPECT_EQ(journal[0]["state"], "VERIFIED");
  EXPECT_EQ(journal[0]["health"], "VERIFIED");
  EXPECT_EQ(journal[1]["event"], "AWAIT_PERMISSIONS");
  EXPECT_EQ(journal[1]["instance"], 1);

  // The journal is kept as text to show that refused operations append nothing: it is compared
  // after the second install and again after all the refused bindings.
  const std::string before = read_file(state + "/receipts.jsonl");
  EXPECT_EQ(code_of(registry.install("norvi.weather")), "MODULE_ALREADY_INSTALLED");
  EXPECT_EQ(read_file(state + "/receipts.jsonl"), before);

  const std::string local = "weather.local_profile", provider = "weather.provider_after_owner_enable";
  // The first two rows contain every declared permission and are refused all the same, for a
  // repeated word and for an undeclared one. The last two leave out at least one declared
  // permission, with the empty list treated like any other incomplete one.
  const struct {
    std::vector<std::string> words;
    const char* code;
  } refused[] = {
      {{local, local, provider}, "PERMISSION_DUPLICATE"},
      {{local, provider, "weather.extra"}, "PERMISSION_UNDECLARED"},
      {{provider}, "PERMISSION_BINDING_INCOMPLETE"},
      {{}, "PERMISSION_BINDING_INCOMPLETE"},
  };
  for (const auto& c : refused) EXPECT_EQ(code_of(registry.bind_permissions("norvi.weather", c.words)), c.code);
  // BOUND cannot be reached through the general transition; only bind_permissions leads there, so
  // that the permissions are always checked.
  EXPECT_EQ(code_of(registry.transition("norvi.weather", "BOUND")), "PERMISSION_BINDING_REQUIRED");
  EXPECT_EQ(read_file(state + "/receipts.jsonl"), before);

  // The words are passed as provider, local and come back as local, provider, so the caller's
  // order is not what gets recorded.
  auto bound = registry.bind_permissions("norvi.weather", {provider, local});
  ASSERT_TRUE(bound.ok()) << bound.status().code();
  EXPECT_EQ((*bound)["permissions"], Json::array({local, provider}));
  EXPECT_EQ((*bound)["state"], "BOUND");
  EXPECT_EQ((*bound)["event"], "BIND");
  // The same complete set is refused now because the module has left PERMISSIONS; binding works
  // once per installation.
  EXPECT_EQ(code_of(registry.bind_permissions("norvi.weather", {local, provider})), "LIFECYCLE_TRANSITION_INVALID");
  EXPECT_EQ(code_of(registry.recover("norvi.weather")), "MODULE_UNAVAILABLE");
  // An id that the catalogue lacks gives MODULE_UNKNOWN, while one that is in the catalogue but
  // was not installed gives MODULE_NOT_INSTALLED.
  EXPECT_EQ(code_of(registry.bind_permissions("norvi.nothing", {})), "MODULE_UNKNOWN");
  EXPECT_EQ(code_of(registry.transition("norvi.clocks", "READY")), "MODULE_NOT_INSTALLED");
}

TEST_F(LifecycleTest, TransitionTableWithoutAService) {
  use_built_catalogue();
  auto registry = open_ok();
  ready_without_service(registry, "norvi.clocks");
  Json view = registry.list()["modules"][0];
  EXPECT_EQ(view["module_id"], "norvi.clocks");
  EXPECT_EQ(view["state"], "READY");
  EXPECT_EQ(view["health"], "RUNNING");
  EXPECT_TRUE(view["service_pid"].is_null());
  // That the module runs is held in this registry object, not only in the journal, and no module
  // folder is made for it on disk.
  EXPECT_EQ(registry.running_without_service.count("norvi.clocks"), 1u);
  EXPECT_FALSE(std::filesystem::exists(state + "/modules/norvi.clocks"));

  // Staying in the same state is no transition, and a word that names no state gets the same code
  // as a forbidden step.
  EXPECT_EQ(code_of(registry.transition("norvi.clocks", "READY")), "LIFECYCLE_TRANSITION_INVALID");
  EXPECT_EQ(code_of(registry.transition("norvi.clocks", "SLEEPING")), "LIFECYCLE_TRANSITION_INVALID");
  auto active = registry.transition("norvi.clocks", "ACTIVE");
  ASSERT_TRUE(active.ok()) << active.status().code();
  EXPECT_EQ((*active)["health"], "RUNNING");
  // Running without a service program, the module has nothing that could answer a request.
  const Json ask{{"operation", "ask"}, {"scope", "local"}, {"payload", 1}};
  EXPECT_EQ(code_of(registry.request("norvi.clocks", ask)), "MODULE_SERVICE_UNAVAILABLE");
  ASSERT_TRUE(registry.transition("norvi.clocks", "QUIET").ok());
  // QUIET does not lead back to ACTIVE; from here the test goes on to DISCONNECTED.
  EXPECT_EQ(code_of(registry.transition("norvi.clocks", "ACTIVE")), "LIFECYCLE_TRANSITION_INVALID");
  auto off = registry.transition("norvi.clocks", "DISCONNECTED");
  ASSERT_TRUE(off.ok()) << off.status().code();
  EXPECT_EQ((*off)["health"], "STOPPED");
  // Disconnecting ends the run but not the installation, which is why the install that follows is
  // still refused.
  EXPECT_EQ(registry.running_without_service.count("norvi.clocks"), 0u);
  EXPECT_EQ(code_of(registry.install("norvi.clocks")), "MODULE_ALREADY_INSTALLED");

  auto removed = registry.remove("norvi.clocks");
  ASSERT_TRUE(removed.ok()) << removed.status().code();
  EXPECT_EQ((*removed)["event"], "REMOVE");
  EXPECT_EQ((*removed)["removed"], true);
  EXPECT_EQ(code_of(registry.remove("norvi.clocks")), "MODULE_NOT_INSTALLED");
  EXPECT_EQ(code_of(registry.transition("norvi.clocks", "READY")), "MODULE_NOT_INSTALLED");
  auto again = registry.install("norvi.clocks");
  ASSERT_TRUE(again.ok());
  // The instance number goes on from the removed installation instead of starting again at 1, so
  // receipts of the two can be told apart.
  EXPECT_EQ((*again)["instance"], 2);
  // The new installation has not become READY, and another process can take its lease.
  EXPECT_TRUE(test::lockable_elsewhere(state + "/leases/norvi.clocks.owner"));
}

TEST_F(LifecycleTest, ACatalogueWithANewVersion) {
  seal({{"test.plain", ""}});
  {
    auto registry = open_ok();
    ASSERT_NO_FATAL_FAILURE(bind(registry, "test.plain"));
  }
  // Reseals the catalogue with version 1.1.0 while the journal still holds a binding of 1.0.0.
  seal({{"test.plain", "", "1.1.0"}});
  auto registry = open_ok();
  // The installed 1.0.0 does not count as an installation of 1.1.0: it cannot be moved on, and the
  // list shows it as quarantined until a new install.
  EXPECT_EQ(code_of(registry.transition("test.plain", "READY")), "MODULE_NOT_INSTALLED");
  EXPECT_EQ(registry.list()["modules"][0]["epoch_status"], "QUARANTINED_BUILD");
  auto installed = registry.install("test.plain");
  ASSERT_TRUE(installed.ok()) << installed.status().code();
  auto journal = receipts();
  // Three receipts come from installing and binding 1.0.0, and the refused transition adds none.
  // The install of 1.1.0 then writes three more, first a REMOVE for the old version under instance
  // 1, then its own INSTALL and AWAIT_PERMISSIONS under instance 2.
  ASSERT_EQ(journal.size(), 6u);
  EXPECT_EQ(journal[3]["event"], "REMOVE");
  EXPECT_EQ(journal[3]["module_version"], "1.0.0");
  EXPECT_EQ(journal[3]["instance"], 1);
  EXPECT_EQ(journal[4]["event"], "INSTALL");
  EXPECT_EQ(journal[4]["module_version"], "1.1.0");
  EXPECT_EQ(journal[4]["instance"], 2);
  EXPECT_EQ(journal[5]["event"], "AWAIT_PERMISSIONS");
}

TEST_F(LifecycleTest, Dependencies) {
  // The last list of a row names the modules it depends on. Rows without one, test.b and test.d4,
  // can become READY by themselves.
  seal({{"test.a", "", "1.0.0", {"test.local_store"}, {"test.b"}},
        {"test.b", ""},
        {"test.orphan", "", "1.0.0", {"test.local_store"}, {"test.missing"}},
        {"test.c1", "", "1.0.0", {"test.local_store"}, {"test.c2"}},
        {"test.c2", "", "1.0.0", {"test.local_store"}, {"test.c1"}},
        {"test.d1", "", "1.0.0", {"test.local_store"}, {"test.d2", "test.d3"}},
        {"test.d2", "", "1.0.0", {"test.local_store"}, {"test.d4"}},
        {"test.d3", "", "1.0.0", {"test.local_store"}, {"test.d4"}},
        {"test.d4", ""}});
  auto registry = open_ok();
  for (const char* id : {"test.a", "test.b", "test.orphan", "test.c1", "test.c2", "test.d1", "test.d2", "test.d3",
                         "test.d4"}) {
    ASSERT_NO_FATAL_FAILURE(bind(registry, id));
  }
  // Being bound is not enough for a dependency: test.b has to be READY before test.a can follow.
  // test.missing is in no row, so test.orphan fails with MODULE_UNKNOWN instead.
  EXPECT_EQ(code_of(registry.transition("test.a", "READY")), "MODULE_DEPENDENCY_UNAVAILABLE");
  EXPECT_EQ(code_of(registry.transition("test.orphan", "READY")), "MODULE_UNKNOWN");
  ASSERT_TRUE(registry.transition("test.b", "READY").ok());
  EXPECT_TRUE(registry.transition("test.a", "READY").ok());

  // A diamond: test.d4 is reached twice, which is no cycle.
  for (const char* id : {"test.d4", "test.d2", "test.d3", "test.d1"}) {
    // The order runs from the bottom up, test.d4 first and test.d1 last, since each module needs
    // its dependencies running.
    auto ready = registry.transition(id, "READY");
    EXPECT_TRUE(ready.ok()) << id << " " << ready.status().code();
  }

  // A cycle cannot become ready through the table; once both run (started here without the transition), the
  // check meets the first module again.
  {
    // The state lock is held to the end of this block, so both hand-made receipts are appended
    // under it and it is gone before the public operations below.
    auto held = lock_state(registry);
    ASSERT_TRUE(held.ok());
    auto loaded = load_registry_state(registry, held->root.fd());
    ASSERT_TRUE(loaded.ok());
    for (const char* id : {"test.c1", "test.c2"}) {
      // Starting from the latest receipt keeps the module's version, instance and permissions;
      // only the fields that make it look READY are changed.
      Receipt r = loaded->latest.at(id);
      r.event = "TRANSITION";
      r.state = "READY";
      r.health = "RUNNING";
      ASSERT_TRUE(append_receipt(registry, held->root.fd(), *loaded, r).ok());
      auto manifest = load_manifest(registry, id);
      ASSERT_TRUE(manifest.ok());
      // The receipt alone would not do: a READY module that this registry object does not run is
      // shown as needing recovery, as the restart test below expects.
      ASSERT_TRUE(spawn_service(registry, id, *manifest, 1).ok());
    }
  }
  // Both transition and recover look through the dependencies, so each is asked once, from either
  // end of the cycle.
  EXPECT_EQ(code_of(registry.transition("test.c1", "ACTIVE")), "MODULE_DEPENDENCY_CYCLE");
  EXPECT_EQ(code_of(registry.recover("test.c2")), "MODULE_DEPENDENCY_CYCLE");
}

TEST_F(LifecycleTest, LeaseHeldByAnotherProcess) {
  use_built_catalogue();
  auto registry = open_ok();
  ready_without_service(registry, "norvi.clocks");
  // QUIET allows the step to DISCONNECTED, as the transition table test shows, so the refusal of
  // that step below comes from the lease and not from the table.
  ASSERT_TRUE(registry.transition("norvi.clocks", "ACTIVE").ok());
  ASSERT_TRUE(registry.transition("norvi.clocks", "QUIET").ok());
  // Another version of the catalogue, for the reinstallation.
  const std::string other_catalogue = dir.path() + "/catalogue2";
  test::copy_tree(catalogue, other_catalogue);
  {
    const std::string path = other_catalogue + "/norvi.clocks/module.json";
    Json manifest = *parse_strict_json(read_file(path));
    manifest["module_version"] = "1.0.1";
    // The digest is computed after the version has changed, and the same value goes into the
    // module's row of registry.json below; otherwise manifest and row would disagree.
    manifest["module_sha256"] = *module_sha256(manifest);
    test::write_file(path, manifest.dump(2));
    Json rows = *parse_strict_json(read_file(other_catalogue + "/registry.json"));
    for (auto& row : rows["modules"]) {
      if (row["module_id"] == "norvi.clocks") {
        row["module_version"] = "1.0.1";
        row["module_sha256"] = manifest["module_sha256"];
      }
    }
    test::write_file(other_catalogue + "/registry.json", rows.dump(2));
  }
  const std::string before = read_file(state + "/receipts.jsonl");
  // Recovering, removing and disconnecting all need the lease, which this test's registry still
  // holds, so the other process gets the same code three times.
  EXPECT_EQ(in_other_process([&](Registry& r) {
              return code_of(r.recover("norvi.clocks")) + " " + code_of(r.remove("norvi.clocks")) + " " +
                     code_of(r.transition("norvi.clocks", "DISCONNECTED"));
            }),
            "MODULE_OWNED_ELSEWHERE MODULE_OWNED_ELSEWHERE MODULE_OWNED_ELSEWHERE");
  // The other catalogue is needed here because installing the same version would only give
  // MODULE_ALREADY_INSTALLED. A new version has to replace the running one and so comes up against
  // its lease.
  EXPECT_EQ(in_other_process([&](Registry& r) { return code_of(r.install("norvi.clocks")); }, other_catalogue),
            "MODULE_OWNED_ELSEWHERE");
  EXPECT_EQ(read_file(state + "/receipts.jsonl"), before);

  // READY from BOUND while another process holds the lease.
  ASSERT_NO_FATAL_FAILURE(bind(registry, "norvi.weather", {"weather.local_profile", "weather.provider_after_owner_enable"}));
  {
    // The holder's constructor returns only after its child has reported the lock, so the
    // transition cannot get there first. The lock goes with the holder at the end of the block.
    test::LockHolder holder(state + "/leases/norvi.weather.owner");
    EXPECT_EQ(code_of(registry.transition("norvi.weather", "READY")), "MODULE_OWNED_ELSEWHERE");
  }
  EXPECT_TRUE(registry.services.empty());
}

TEST_F(LifecycleTest, ReplacedLeaseFile) {
  use_built_catalogue();
  const std::string lease = state + "/leases/norvi.clocks.owner";
  // The rename puts a new file under the lease's name, while the registry's lock stays on the old
  // file, which no longer has that name. Another process could lock the new one, so the registry
  // must notice the exchange.
  auto replace_lease = [&] {
    test::write_file(lease + ".new", "", 0600);
    ASSERT_EQ(::rename((lease + ".new").c_str(), lease.c_str()), 0);
  };
  {
    auto registry = open_ok();
    ready_without_service(registry, "norvi.clocks");
    replace_lease();
    EXPECT_EQ(code_of(registry.transition("norvi.clocks", "ACTIVE")), "MODULE_OWNERSHIP_INVALID");
    // After the refusal the module no longer counts as running here, although its last receipt
    // still says READY.
    EXPECT_EQ(registry.list()["modules"][0]["health"], "RECOVERY_REQUIRED");
  }
  auto registry = open_ok();
  // Recovery in a new registry takes the lease on the file that is there now, so the next
  // transition works until the file is exchanged again.
  ASSERT_TRUE(registry.recover("norvi.clocks").ok());
  ASSERT_TRUE(registry.transition("norvi.clocks", "ACTIVE").ok());
  replace_lease();
  EXPECT_EQ(code_of(registry.transition("norvi.clocks", "QUIET")), "MODULE_OWNERSHIP_INVALID");
}

TEST_F(LifecycleTest, RestartShowsRecoveryRequired) {
  use_built_catalogue();
  {
    // The first registry ends with this block, and with it the knowledge that the module runs; the
    // READY receipt stays in the journal for the next one.
    auto registry = open_ok();
    ready_without_service(registry, "norvi.clocks");
  }
  auto registry = open_ok();
  EXPECT_EQ(registry.list()["modules"][0]["health"], "RECOVERY_REQUIRED");
  // A READY receipt is not enough to go on. The module must be recovered first, which writes a
  // RECOVER receipt and makes it run in this registry.
  EXPECT_EQ(code_of(registry.transition("norvi.clocks", "ACTIVE")), "MODULE_RECOVERY_REQUIRED");
  auto recovered = registry.recover("norvi.clocks");
  ASSERT_TRUE(recovered.ok()) << recovered.status().code();
  EXPECT_EQ((*recovered)["event"], "RECOVER");
  EXPECT_EQ((*recovered)["health"], "RUNNING");
  EXPECT_TRUE(registry.transition("norvi.clocks", "ACTIVE").ok());
}

// The supervisor refuses a child that would run as root: nothing starts and the module stays BOUND.
TEST_F(LifecycleTest, NoServiceRunsAsRoot) {
  NORVI_NEEDS_ROOT("only a run as root can ask the supervisor to start a service as root");
  use_built_catalogue();
  auto registry = open_ok();
  ASSERT_NO_FATAL_FAILURE(
      bind(registry, "norvi.weather", {"weather.local_profile", "weather.provider_after_owner_enable"}));
  EXPECT_EQ(code_of(registry.transition("norvi.weather", "READY")), "MODULE_SERVICE_SPAWN_FAILED");
  EXPECT_TRUE(registry.services.empty());
  EXPECT_EQ(receipts().back()["state"], "BOUND");
  // The failed start has given the lease back, so a later attempt, or another process, can take
  // it.
  EXPECT_TRUE(test::lockable_elsewhere(state + "/leases/norvi.weather.owner"));
  // No child of this process is left, stopped or otherwise.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    EXPECT_EQ(read_file(task.path().string() + "/children"), "");
  }
}

}  // namespace
}  // namespace norvi_brackenfold
