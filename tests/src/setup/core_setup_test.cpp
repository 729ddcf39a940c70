/*
 * Drives first-time setup of the core from the outside: decoding of records and requests, the
 * rules a record must keep, the store on disk, the phase machine and the machine probe. The codec,
 * rule and probe tests call free functions on values built here, mostly as tables of inputs with
 * the expected verdict. The store and phase tests send JSON requests through handle_request into a
 * fresh temporary folder, then compare the reply, the bytes of state.json and the error code. A
 * fake module listing held by the fixture plays the registry, so a test changes that value to
 * change what the next request sees. Phases have to be reached in order, which walk_to does by
 * sending the same requests a user's window would send.
 */
#include "setup/core_setup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "modules/module_host.hpp"
#include "setup/machine_probe.hpp"
#include "tests/support/fs_fixtures.hpp"
#include "tests/support/rig.hpp"

namespace core_setup {
namespace {

namespace fs = std::filesystem;
using norvi::Json;

Json J(const char* text) { return Json::parse(text); }

// Repeats one character to the 64-character length of a SHA-256 hex digest. A lower-case hex
// letter or digit gives a digest the record rules accept; sha('A') has the right length but is
// refused for its upper case.
std::string sha(char c) { return std::string(64, c); }

// Builds a module entry in the form a record stores under "bundled". With equal arguments it
// matches what the module host makes from row(), which is why the defaults of the two agree: 3
// assets here, 3 files there.
Json entry(const std::string& id, const std::string& version = "1.0.0", char digest = 'a',
           Json permissions = Json::array({"net:weather"}), std::uint64_t assets = 3) {
  return Json{{"module_id", id},           {"display_name", id},          {"module_version", version},
              {"module_sha256", sha(digest)}, {"permissions", permissions}, {"asset_count", assets},
              {"verified", true}};
}

// A registry row as the registry lists it.
Json row(const std::string& id, const std::string& version = "1.0.0", char digest = 'a',
         Json permissions = Json::array({"net:weather"}), int files = 3) {
  // The files map matters by its size, which becomes asset_count: files = 3 gives the keys f0, f1
  // and f2 and so a count of 3. It has to be an object, since an array in its place fails bundle
  // verification.
  Json f = Json::object();
  for (int i = 0; i < files; ++i) f["f" + std::to_string(i)] = sha('0');
  return Json{{"manifest_status", "VERIFIED"},
              {"manifest", {{"module_id", id}, {"module_version", version}, {"module_sha256", sha(digest)},
                            {"permissions", permissions}, {"files", f}}}};
}

// A file that cannot be opened reads as an empty string, not as an error, so callers that care
// about absence test fs::exists as well.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Rewrites the file in place, so an existing file keeps its inode and links. The mode is set
// afterwards with chmod because the umask shapes a new file's mode, and the store refuses a state
// file with a mode such as 0644.
void write_file(const fs::path& p, const std::string& bytes, mode_t mode = 0600) {
  { std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes; }
  ::chmod(p.c_str(), mode);
}

// Gives a test its own folder, setup state and module host. The requests run in this process
// against real files, so a test can alter the file or the listing between two requests and see how
// the next one reacts.
class CoreSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX inside the string itself, so the string must be writable and
    // root_ can be taken from it only after the call.
    std::string tmpl = test_support::temporary_folder() + "/norvi-core-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Neither "data" nor "core" is created here. Tests rely on that to tell a read, which leaves
    // the disk alone, from a request that makes the folder.
    state_.core_dir = (root_ / "data" / "core").string();
    // The order counts: tests address norvi.clocks as index 0 and norvi.weather as index 1, and a
    // pushed row lands at index 2. Clocks asks for no permissions, weather for one.
    listing_ = Json{{"modules", Json::array({row("norvi.clocks", "1.0.0", 'c', Json::array())})}};
    listing_["modules"].push_back(row("norvi.weather", "2.1.0", 'd'));
    // The lambda captures the fixture and returns listing_ as it stands when called, so a later
    // change to listing_ reaches the host without building it again.
    modules_ = std::make_shared<velko_norvi::Modules>(module_host::listing_host([this] { return listing_; }));
  }
  void TearDown() override { fs::remove_all(root_); }

  Json call(const Json& request, const std::string& window = "main") {
    return handle_request(state_, window, request, modules_.get());
  }
  Json act(const char* action) { return call(Json{{"action", action}}); }
  // Turns a reply into one comparable string: empty for success, the error code otherwise. A reply
  // without "ok" counts as success, so tests that need proof of success check "ok" themselves.
  std::string error_of(const Json& reply) { return reply.value("ok", true) ? "" : reply["error"].get<std::string>(); }
  fs::path state_file() const { return fs::path(state_.core_dir) / "state.json"; }

  // Sends the requests that lead from WELCOME to the target, one block for each phase passed,
  // relying on the Phase values being in ascending order. It expects a setup still at WELCOME. A
  // failed ASSERT in here ends this helper but not the calling test, which goes on with the phase
  // it reached.
  void walk_to(Phase target) {
    if (target >= Phase::DeviceChecked) {
      ASSERT_EQ(act("check_machine")["ok"], true);
    }
    if (target >= Phase::ArrayReviewed) {
      ASSERT_EQ(call(J(R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[]})"))["ok"], true);
    }
    if (target >= Phase::DisclosuresAccepted) {
      // Accepting the disclosures needs a prepared bundle review on record; without this request
      // the next one would answer CORE_BUNDLE_VERIFICATION_REQUIRED.
      ASSERT_EQ(act("prepare_bundled")["ok"], true);
      ASSERT_EQ(call(J(R"({"action":"accept_disclosures","acknowledged":true})"))["ok"], true);
    }
    if (target >= Phase::Complete) {
      ASSERT_EQ(act("complete")["ok"], true);
    }
  }

  fs::path root_;
  velko_norvi::CoreSetup state_;
  Json listing_;
  std::shared_ptr<velko_norvi::Modules> modules_;
};

// ---- Codecs ------------------------------------------------------------------------------------------------------

TEST(CoreCodec, StateRecordForms) {
  // These cases concern shape alone, which is why the schema "S" decodes here although the store
  // refuses a wrong schema. "machine" may be absent or null, while "array" and "bundled" are
  // required and an extra key is refused, nested or not. A phase is a word or a one-key object
  // holding null, so {"COMPLETE":null} passes and {"COMPLETE":{}} does not. A plan or device may
  // also be a positional list, and a device list must have exactly three items.
  const std::string plan = R"("array":{"mode":"LOCAL_ONLY","devices":[]})";
  struct Case {
    std::string json;
    bool decodes;
  } cases[] = {
      {R"({"schema":"S","phase":"WELCOME",)" + plan + R"(,"bundled":[]})", true},
      {R"({"schema":"S","phase":"WELCOME","machine":null,)" + plan + R"(,"bundled":[]})", true},
      {R"({"schema":"S","phase":{"COMPLETE":null},)" + plan + R"(,"bundled":[]})", true},
      {R"({"schema":"S","phase":{"COMPLETE":{}},)" + plan + R"(,"bundled":[]})", false},
      {R"({"schema":"S","phase":{},)" + plan + R"(,"bundled":[]})", false},
      {R"({"schema":"S","phase":"complete",)" + plan + R"(,"bundled":[]})", false},
      {R"({"schema":"S","phase":"WELCOME","bundled":[]})", false},
      {R"({"schema":"S","phase":"WELCOME",)" + plan + "}", false},
      {R"({"schema":"S","phase":"WELCOME",)" + plan + R"(,"bundled":[],"extra":1})", false},
      {R"({"schema":"S","phase":"WELCOME","array":["PLAN_REMOTE",[["router","r","10.0.0.1"]]],"bundled":[]})", true},
      {R"({"schema":"S","phase":"WELCOME","array":["PLAN_REMOTE",[["router","r"]]],"bundled":[]})", false},
      {R"({"schema":"S","phase":"WELCOME","array":["PLAN_REMOTE",[["router","r","a","b"]]],"bundled":[]})", false},
      {R"({"schema":"S","phase":"WELCOME","array":{"mode":"LOCAL_ONLY","devices":[],"x":1},"bundled":[]})", false},
      {R"({"schema":"S","phase":"WELCOME","array":{"mode":"LOCAL_ONLY","devices":[{"kind":"Router","label":"a","address":""}]},"bundled":[]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_core(Json::parse(c.json)).ok(), c.decodes) << c.json;
}

// A machine may be stored as a positional list or as an object. The list may stop after its eighth
// item or run to ten; seven and eleven items are refused. In an object, a count must be a
// non-negative integer, so 1.0 and -1 both fail, and an unknown key inside a GPU fails the whole
// machine.
TEST(CoreCodec, MachineAndGpuForms) {
  struct Case {
    const char* json;
    bool decodes;
  } cases[] = {
      {R"(["linux",null,"x86_64",null,null,null,false,"none"])", true},
      {R"(["linux",null,"x86_64",null,null,null,false,"none",[],null])", true},
      {R"(["linux",null,"x86_64",null,null,null,false,"none",[],null,1])", false},
      {R"(["linux",null,"x86_64",null,null,null,false])", false},
      {R"({"os":"linux","architecture":"x","display_available":false,"display_backend":"none","gpus":[{"model":"m","bogus":1}]})", false},
      {R"({"os":"linux","architecture":"x","display_available":false,"display_backend":"none","gpus":[{"model":"m"}]})", true},
      {R"({"os":"linux","architecture":"x","display_available":false,"display_backend":"none","logical_cpus":1.0})", false},
      {R"({"os":"linux","architecture":"x","display_available":false,"display_backend":"none","memory_bytes":-1})", false},
      {R"({"architecture":"x","display_available":false,"display_backend":"none"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_stored_machine(Json::parse(c.json)).ok(), c.decodes) << c.json;

  // An entry with memory_kind and the other older keys can only be the older form.
  auto m = decode_stored_machine(J(R"({"os":"linux","architecture":"x","display_available":false,
      "display_backend":"none","gpus":[{"vendor":"intel","vendor_id":"8086","device_id":"1234",
      "memory_kind":{"shared":null},"vram_source":"none"}]})"));
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(std::holds_alternative<LegacyGpu>(m->gpus[0]));
  EXPECT_EQ(std::get<LegacyGpu>(m->gpus[0]).memory_kind, LegacyMemoryKind::Shared);
  // The object form of a memory kind must hold null, and the word is matched by exact case, so
  // neither {"shared":{}} nor "Shared" stands for shared memory.
  for (const char* kind : {R"({"shared":{}})", R"("Shared")"}) {
    Json v = J(R"({"vendor":"intel","vendor_id":"8086","device_id":"1234","vram_source":"none"})");
    v["memory_kind"] = Json::parse(kind);
    EXPECT_FALSE(decode_legacy_gpu(v).ok()) << kind;
  }
  // A GPU without unified_memory is written without it and reads back as unknown.
  MachineWire w;
  w.os = "linux";
  w.architecture = "x86_64";
  w.display_backend = "none";
  w.gpus.push_back(Gpu{});
  Json written = encode_machine(w);
  EXPECT_FALSE(written["gpus"][0].contains("unified_memory"));
  EXPECT_FALSE(written.contains("gpu_strength"));
  EXPECT_FALSE(decode_gpu(written["gpus"][0])->unified_memory.has_value());
}

// A request is an object with its keys in any order or a list that starts with the action. Action
// words and device kinds are matched by exact case, and extra items are refused. The entries of
// "reviewed" are not examined at this stage: [1,"x"] decodes, since it need only be a list, and is
// left for the comparison with the current additions.
TEST(CoreCodec, Requests) {
  struct Case {
    const char* json;
    bool decodes;
  } cases[] = {
      {R"({"action":"status"})", true},
      {R"(["status"])", true},
      {R"([])", false},
      {R"(["status",1])", false},
      {R"({"action":"status","extra":1})", false},
      {R"({"action":"Status"})", false},
      {R"({"action":1})", false},
      {R"({"mode":"LOCAL_ONLY","devices":[],"action":"configure_array"})", true},
      {R"({"action":"configure_array","mode":{"LOCAL_ONLY":{}},"devices":[]})", true},
      {R"({"action":"configure_array","mode":{"LOCAL_ONLY":null},"devices":[]})", true},
      {R"({"action":"configure_array","mode":"LOCAL_ONLY"})", false},
      {R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[["router","r","10.0.0.1"]]})", true},
      {R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[["Router","r","10.0.0.1"]]})", false},
      {R"(["configure_array","PLAN_REMOTE",[]])", true},
      {R"({"action":"accept_disclosures","acknowledged":"yes"})", false},
      {R"({"action":"review_additions","acknowledged":true,"reviewed":[1,"x"]})", true},
      {R"({"action":"review_additions","acknowledged":true,"reviewed":{}})", false},
      {R"("status")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_request(Json::parse(c.json)).ok(), c.decodes) << c.json;
}

TEST(CoreCodec, ReviewListOperations) {
  const std::vector<Json> recorded = {entry("a"), entry("b")};
  EXPECT_TRUE(review_additions_of(recorded, recorded).empty());
  Json nested = entry("b");
  nested["permissions"] = Json::array({"net:other"});
  // Against the recorded a and b, all four entries differ: a by version, b by permissions, and c
  // twice because it is new. The second list, of permission changes, leaves a out and keeps b, c
  // and c in listing order.
  const std::vector<Json> current = {entry("a", "1.0.1"), nested, entry("c"), entry("c")};
  auto additions = review_additions_of(current, recorded);
  ASSERT_EQ(additions.size(), 4u);  // repeated entries are kept as often as they occur
  // A changed version keeps its permissions; a new module and changed permissions are listed.
  EXPECT_EQ(Json(changed_module_ids(current, recorded)), J(R"(["b","c","c"])"));
}

// ---- Record rules --------------------------------------------------------------------------------------------------

TEST(CoreRules, WholeRecordCheck) {
  // Each block starts from a new record and changes it step by step. A value that was made wrong
  // is put right before the next check, so that a refusal can be traced to the change just above
  // it.
  auto base = [] {
    Core c = new_state();
    return c;
  };
  // The smallest machine the rules accept: no display, and the backend "none" that goes with it.
  MachineWire m;
  m.os = "linux";
  m.architecture = "x86_64";
  m.display_backend = "none";

  EXPECT_TRUE(validate_state(base()).ok());
  {
    Core c = base();
    c.machine = m;
    EXPECT_FALSE(validate_state(c).ok()) << "WELCOME with a machine";
  }
  {
    Core c = base();
    // The machine and the phase depend on each other: WELCOME must have no machine and
    // DEVICE_CHECKED must have one.
    c.phase = Phase::DeviceChecked;
    EXPECT_FALSE(validate_state(c).ok()) << "DEVICE_CHECKED without a machine";
    c.machine = m;
    EXPECT_TRUE(validate_state(c).ok());
    // The display flag and the backend word have to agree with each other and with the system:
    // "none" goes with false and "x11" with true, while "macos" is refused on linux even with a
    // display.
    c.machine->display_available = true;
    EXPECT_FALSE(validate_state(c).ok()) << "none with a display";
    c.machine->display_backend = "x11";
    EXPECT_TRUE(validate_state(c).ok());
    c.machine->display_backend = "macos";
    EXPECT_FALSE(validate_state(c).ok()) << "macos backend on linux";
    c.machine->display_backend = "x11";
    c.machine->logical_cpus = 0;
    EXPECT_FALSE(validate_state(c).ok());
    c.machine->logical_cpus = 1000000;
    EXPECT_TRUE(validate_state(c).ok());
    // U+3000 is the ideographic space, so the blank test looks beyond ASCII spaces.
    c.machine->os = " \u3000";
    EXPECT_FALSE(validate_state(c).ok()) << "blank os";
    c.machine->os = "linux";
    // 0x7f is the DEL character, which lies above the printable ASCII range and is easily missed
    // by a test for codes below 0x20.
    c.machine->cpu_model = std::string("cpu\x7f");
    EXPECT_FALSE(validate_state(c).ok()) << "control character";
    c.machine->cpu_model = "";
    EXPECT_TRUE(validate_state(c).ok()) << "blank cpu_model is allowed";
  }
  {
    Core c = base();
    c.phase = Phase::DisclosuresAccepted;
    c.machine = m;
    EXPECT_FALSE(validate_state(c).ok()) << "disclosures accepted with no review";
    // One entry is enough for the review. The lines below spoil one field at a time, replacing the
    // entry with a good one in between: a zero asset count, an upper-case digest and an unverified
    // module are each refused.
    c.bundled = {entry("a")};
    EXPECT_TRUE(validate_state(c).ok());
    c.bundled[0]["asset_count"] = 0;
    EXPECT_FALSE(validate_state(c).ok());
    c.bundled[0] = entry("a");
    c.bundled[0]["module_sha256"] = sha('A');
    EXPECT_FALSE(validate_state(c).ok());
    c.bundled[0] = entry("a");
    c.bundled[0]["verified"] = false;
    EXPECT_FALSE(validate_state(c).ok());
  }
  {
    Core c = base();
    // The rule works one way: LOCAL_ONLY forbids devices, but PLAN_REMOTE does not demand them.
    c.array.devices.push_back(Device{DeviceKind::Router, "r", "10.0.0.1"});
    EXPECT_FALSE(validate_state(c).ok()) << "LOCAL_ONLY with a device";
    c.array.mode = ArrayMode::PlanRemote;
    EXPECT_TRUE(validate_state(c).ok());
    c.array.devices.clear();
    EXPECT_TRUE(validate_state(c).ok()) << "PLAN_REMOTE with no devices";
  }
  {
    // Optional GPU fields must fit together. Unified memory next to a VRAM size or a VRAM source
    // is refused, and so is a source with no size to go with it. A GPU with no field set is valid,
    // as the list of eight shows; nine such GPUs are one too many.
    Gpu g;
    g.vram_bytes = 1;
    g.unified_memory = true;
    EXPECT_FALSE(valid_gpus({g}));
    g = Gpu{};
    g.unified_memory = true;
    g.vram_source = "sysfs";
    EXPECT_FALSE(valid_gpus({g}));
    g = Gpu{};
    g.vram_source = "driver";
    EXPECT_FALSE(valid_gpus({g}));
    g = Gpu{};
    g.vram_bytes = std::uint64_t{1} << 53;
    EXPECT_FALSE(valid_gpus({g}));
    EXPECT_FALSE(valid_gpus(std::vector<Gpu>(9)));
    EXPECT_TRUE(valid_gpus(std::vector<Gpu>(8)));
  }
}

// A null strength leaves the gpu_strength key out instead of writing null, which lets a test build
// an older machine that has no verdict at all.
Json legacy_machine(Json gpus, Json strength) {
  Json m = J(R"({"os":"linux","architecture":"x86_64","display_available":false,"display_backend":"none"})");
  m["gpus"] = std::move(gpus);
  if (!strength.is_null()) m["gpu_strength"] = std::move(strength);
  return m;
}

TEST(CoreRules, OlderMachineForm) {
  // 8589934592 bytes is 8 GiB. The two cards are identical, so that the verdict's gpu_index is
  // settled by the rule for ties.
  const Json dedicated8 = J(R"({"vendor":"nvidia","vendor_id":"10de","device_id":"2204","name":"RTX",
      "driver":"nvidia","memory_kind":"dedicated","vram_bytes":8589934592,"vram_source":"driver"})");
  const Json two = Json::array({dedicated8, dedicated8});
  // Reading takes two steps that can each fail: the shape is decoded first, then read_machine
  // judges the content and converts it. The checks below see one result and do not tell which step
  // refused.
  auto read = [](const Json& m) -> norvi::Result<MachineWire> {
    auto stored = decode_stored_machine(m);
    if (!stored.ok()) return stored.status();
    return read_machine(*stored);
  };
  // The stored verdict must be the one that follows from the cards. With two equal cards, index 1
  // is accepted and index 0 refused, so a tie goes to the later card; "ruled" set to true is
  // refused for the same cards.
  auto ok = read(legacy_machine(two, J(R"({"tier":"capable","basis":"dedicated_vram","gpu_index":1,"ruled":false})")));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->legacy);
  ASSERT_EQ(ok->gpus.size(), 2u);
  EXPECT_EQ(ok->gpus[0].vendor, "nvidia");
  EXPECT_EQ(ok->gpus[0].model, "RTX");
  // The conversion keeps the vendor and takes the old name as the model, but drops the old memory
  // size, even though the stored card had 8589934592.
  EXPECT_FALSE(ok->gpus[0].vram_bytes.has_value());

  EXPECT_FALSE(read(legacy_machine(two, J(R"({"tier":"capable","basis":"dedicated_vram","gpu_index":0,"ruled":false})"))).ok());
  EXPECT_FALSE(read(legacy_machine(two, J(R"({"tier":"capable","basis":"dedicated_vram","gpu_index":1,"ruled":true})"))).ok());
  EXPECT_FALSE(read(legacy_machine(two, Json())).ok()) << "older entries without a verdict";
  EXPECT_FALSE(read(legacy_machine(Json::array({dedicated8, J(R"({"model":"m"})")}),
                                   J(R"({"tier":"capable","basis":"dedicated_vram","gpu_index":0,"ruled":false})"))).ok())
      << "mixed forms";
  // An empty list is still read with a verdict, which must then be "none" with a null index. A
  // card whose memory could not be read gives "unknown" and does have an index.
  EXPECT_TRUE(read(legacy_machine(Json::array(), J(R"({"tier":"none","basis":"no_gpu","gpu_index":null,"ruled":false})"))).ok());
  EXPECT_TRUE(read(legacy_machine(Json::array({J(R"({"vendor":"other","vendor_id":"1af4","device_id":"0001",
      "memory_kind":"unknown","vram_source":"none"})")}), J(R"({"tier":"unknown","basis":"memory_unreadable","gpu_index":0,"ruled":false})"))).ok());
  Json wrong_vendor = dedicated8;
  // The vendor word now disagrees with the card's own vendor_id, 10de, so the card is refused
  // although the verdict is one that a single dedicated card can have.
  wrong_vendor["vendor"] = "amd";
  EXPECT_FALSE(read(legacy_machine(Json::array({wrong_vendor}), J(R"({"tier":"capable","basis":"dedicated_vram","gpu_index":0,"ruled":false})"))).ok());
}

// ---- Store ---------------------------------------------------------------------------------------------------------

TEST_F(CoreSetupTest, StatusOnAnEmptyDataDirectory) {
  // Without a record the answer is a plain false, not an error. Asking for the completed review in
  // the same situation is an error, because there is no review to hand out.
  auto complete = is_complete(state_);
  ASSERT_TRUE(complete.ok());
  EXPECT_FALSE(*complete);
  EXPECT_FALSE(fs::exists(state_.core_dir)) << "reading creates nothing";
  EXPECT_EQ(completed_bundled_review(state_).status().code(), "CORE_SETUP_INCOMPLETE");

  // A status request takes the lock and so makes the folder and state.lock, but it writes no
  // state.json: an absent record is reported as a new one at WELCOME.
  EXPECT_EQ(act("status"), J(R"({"ok":true,"core":{"array":{"devices":[],"mode":"LOCAL_ONLY"},"bundled":[],
      "complete":false,"machine":null,"phase":"WELCOME","schema":"NORVI_CORE_ONBOARDING_V1"}})"));
  struct stat st {};
  ASSERT_EQ(::stat(state_.core_dir.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so the folder must have
  // exactly 0700 and none of those bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((fs::path(state_.core_dir) / "state.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(CoreSetupTest, FullWalkReachesCompleteAndWritesCompactSortedRecord) {
  walk_to(Phase::Complete);
  EXPECT_TRUE(*is_complete(state_));
  auto review = completed_bundled_review(state_);
  ASSERT_TRUE(review.ok());
  ASSERT_EQ(review->size(), 2u);
  EXPECT_EQ((*review)[0]["module_id"], "norvi.clocks");
  const std::string text = read_file(state_file());
  Json doc = Json::parse(text);
  EXPECT_EQ(norvi::dump_compact(doc), text) << "compact, keys in byte order";
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means that
  // the text starts with this prefix.
  EXPECT_EQ(text.rfind(R"({"array":{"devices":[],"mode":"LOCAL_ONLY"},"bundled":[{"asset_count":3,)", 0), 0u);
  EXPECT_LT(text.find("\"machine\":{"), text.find("\"phase\":\"COMPLETE\""));
  EXPECT_LT(text.find("\"phase\""), text.find("\"schema\""));
  // No temporary file stays behind.
  for (const auto& e : fs::directory_iterator(state_.core_dir)) {
    EXPECT_TRUE(e.path().filename() == "state.json" || e.path().filename() == "state.lock") << e.path();
  }
}

// Completion is read from the file at every ask: a change of the file after a proved read is seen at the next one.
TEST_F(CoreSetupTest, CompletionFollowsEveryChangeOfTheFile) {
  walk_to(Phase::Complete);
  const std::string complete = read_file(state_file());
  std::string earlier = complete;
  const std::string phase = "\"phase\":\"COMPLETE\"";
  ASSERT_NE(earlier.find(phase), std::string::npos);
  // The earlier phase still makes a valid record, since the machine and the review stay in place.
  // The answer is therefore false and not an error.
  earlier.replace(earlier.find(phase), phase.size(), "\"phase\":\"DISCLOSURES_ACCEPTED\"");
  std::string broken = complete;
  // Overwrites the closing brace with a space. The length stays the same and write_file keeps the
  // inode, so a cached answer that relied on size or inode would miss the damage.
  broken.back() = ' ';
  const struct {
    const std::string* bytes;
    const char* answer;  // "true", "false" or the code
  } steps[] = {{&complete, "true"}, {&complete, "true"}, {&broken, "CORE_STATE_CORRUPT"}, {&complete, "true"},
               {&earlier, "false"}, {&complete, "true"}};
  for (const auto& step : steps) {
    write_file(state_file(), *step.bytes);
    auto answer = is_complete(state_);
    EXPECT_EQ(answer.ok() ? (*answer ? "true" : "false") : answer.status().code(), step.answer);
  }
}

TEST_F(CoreSetupTest, CustodyOfTheStateFile) {
  walk_to(Phase::DeviceChecked);
  const std::string good = read_file(state_file());
  const fs::path f = state_file();
  // Asks in both ways, through the direct read and through a request that takes the lock, because
  // both must refuse a file that is not privately held. The cause is removed again after each
  // check so that the next one stands alone.
  auto expect_custody = [&](const char* why) {
    EXPECT_EQ(is_complete(state_).status().code(), "CORE_STATE_CUSTODY") << why;
    EXPECT_EQ(error_of(act("status")), "CORE_STATE_CUSTODY") << why;
  };
  ::chmod(f.c_str(), 0644);
  expect_custody("mode 0644");
  ::chmod(f.c_str(), 0600);

  // A second hard link is another name for the same file, outside the private folder, through
  // which its content could be changed.
  const fs::path second = root_ / "second-link";
  ASSERT_EQ(::link(f.c_str(), second.c_str()), 0);
  expect_custody("two links");
  fs::remove(second);

  const fs::path real = root_ / "real.json";
  // The target is a good record with mode 0600, so the link itself is what gets refused.
  write_file(real, good);
  fs::remove(f);
  fs::create_symlink(real, f);
  expect_custody("symbolic link");
  fs::remove(f);

  // A valid record padded to exactly the limit is accepted; one byte more is refused.
  Json doc = Json::parse(good);
  // This copy is the unpadded record, kept to put a good file back for the owner check at the end.
  std::string padded = norvi::dump_compact(doc);
  doc["array"]["mode"] = "PLAN_REMOTE";
  doc["array"]["devices"] = Json::array();
  std::string base = norvi::dump_compact(doc);
  // Inserts the filler just before the closing brace, where JSON allows spaces, so the text still
  // parses. If the record has 400 bytes, kMaxStateBytes - 400 spaces bring it to the limit
  // exactly.
  base.insert(base.size() - 1, std::string(kMaxStateBytes - base.size(), ' '));
  ASSERT_EQ(base.size(), kMaxStateBytes);
  write_file(f, base);
  EXPECT_TRUE(is_complete(state_).ok());
  // Swaps the last byte "}" for " }", which adds one byte and leaves valid JSON. The refusal is
  // thus due to size, and it is a custody error, not a corrupt record.
  write_file(f, base.substr(0, base.size() - 1) + " }");
  expect_custody("131073 bytes");
  EXPECT_EQ(read_file(f).size(), kMaxStateBytes + 1) << "nothing is repaired";

  write_file(f, padded);
  // Only root can give a file away, so the chown has to succeed for root and may fail for others.
  // The check of a foreign owner then runs for root alone.
  ASSERT_EQ(::chown(f.c_str(), 65534, 65534) == 0 || ::geteuid() != 0, true);
  if (::geteuid() == 0) expect_custody("foreign owner");
}

TEST_F(CoreSetupTest, CustodyOfTheFolder) {
  // The first status makes the folder with the right mode; without it the chmod below would have
  // nothing to act on.
  ASSERT_EQ(act("status")["ok"], true);
  ::chmod(state_.core_dir.c_str(), 0755);
  EXPECT_EQ(error_of(act("status")), "CORE_STATE_CUSTODY");
  EXPECT_EQ(is_complete(state_).status().code(), "CORE_STATE_CUSTODY");
  ::chmod(state_.core_dir.c_str(), 0700);

  // An ancestor that is a symbolic link.
  fs::create_symlink(root_ / "data", root_ / "alias");
  // The path leads to the same folder, which has mode 0700 again, so it is the way there that is
  // refused.
  velko_norvi::CoreSetup through_link{(root_ / "alias" / "core").string()};
  EXPECT_EQ(is_complete(through_link).status().code(), "CORE_STATE_CUSTODY");
  EXPECT_EQ(error_of(handle_request(through_link, "main", J(R"({"action":"status"})"), modules_.get())),
            "CORE_STATE_CUSTODY");
  // A relative path depends on the current directory and is refused. The next path, with "..", is
  // refused too although it names the folder that was accepted before.
  velko_norvi::CoreSetup relative{"data/core"};
  EXPECT_EQ(is_complete(relative).status().code(), "CORE_STATE_CUSTODY");
  velko_norvi::CoreSetup dotted{(root_ / "data" / ".." / "data" / "core").string()};
  EXPECT_EQ(is_complete(dotted).status().code(), "CORE_STATE_CUSTODY");
}

TEST_F(CoreSetupTest, CorruptRecordsCloseTheGate) {
  ASSERT_EQ(act("status")["ok"], true);
  const std::string plan = R"("array":{"devices":[],"mode":"LOCAL_ONLY"})";
  // In order: COMPLETE without a machine, an unknown key, a repeated key, another schema and text
  // that is not JSON. The repeated "phase" has the same value twice and is refused all the same,
  // where a plain JSON parse would quietly keep one of them.
  for (std::string text : {
           std::string(R"({"schema":"NORVI_CORE_ONBOARDING_V1","phase":"COMPLETE","machine":null,)") + plan + R"(,"bundled":[]})",
           std::string(R"({"schema":"NORVI_CORE_ONBOARDING_V1","phase":"WELCOME",)") + plan + R"(,"bundled":[],"x":1})",
           std::string(R"({"schema":"NORVI_CORE_ONBOARDING_V1","phase":"WELCOME","phase":"WELCOME",)") + plan + R"(,"bundled":[]})",
           std::string(R"({"schema":"NORVI_CORE_ONBOARDING_V2","phase":"WELCOME",)") + plan + R"(,"bundled":[]})",
           std::string("not json")}) {
    write_file(state_file(), text);
    EXPECT_EQ(is_complete(state_).status().code(), "CORE_STATE_CORRUPT") << text;
    EXPECT_EQ(error_of(act("check_machine")), "CORE_STATE_CORRUPT") << text;
    // The damaged bytes must stay as they were: neither the read nor the refused request may
    // replace them with a new record.
    EXPECT_EQ(read_file(state_file()), text);
  }
}

TEST_F(CoreSetupTest, WriteRefusesABrokenRecordAndKeepsThePreviousOne) {
  walk_to(Phase::DeviceChecked);
  const std::string before = read_file(state_file());
  Json doc = Json::parse(before);
  doc["machine"] = nullptr;  // DEVICE_CHECKED without a machine
  // write_state checks the record against the rules before it touches the file, so a refused write
  // leaves the previous bytes in place.
  EXPECT_EQ(write_state(state_.core_dir, doc).code(), "CORE_STATE_CORRUPT");
  EXPECT_EQ(read_file(state_file()), before);
}

TEST_F(CoreSetupTest, LockHeldByAnotherProcessGivesBusy) {
  ASSERT_EQ(act("status")["ok"], true);
  // The pipe orders the two processes: the parent waits for one byte, which the child sends after
  // it has the lock. Without it the parent's request could run first and succeed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // flock belongs to the open file description, so the child opens the lock file itself. It
    // leaves through _exit, which keeps it from running the test framework's own shutdown a second
    // time.
    const int fd = ::open((fs::path(state_.core_dir) / "state.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    (void)!::write(ready[1], "x", 1);
    ::sleep(30);
    _exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(act("check_machine")), "CORE_BUSY");
  const auto waited = std::chrono::steady_clock::now() - start;
  // Busy while the holder sleeps on for 30 s; its upper end is measured by bench/lock_wait_bench.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_FALSE(fs::exists(state_file()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The kernel releases the lock when the killed child's descriptor closes, and waitpid has
  // returned by now, so no stale lock can disturb this request.
  EXPECT_EQ(act("check_machine")["ok"], true) << "a dead holder's lock is gone";
}

// ---- Phase machine -------------------------------------------------------------------------------------------------

TEST_F(CoreSetupTest, RefusalTable) {
  // The rows also fix which error wins when several apply. At WELCOME a bad device plan answers
  // CORE_PHASE_REQUIRED, so the phase is judged before the plan, while an unacknowledged
  // disclosure answers CORE_DISCLOSURES_REQUIRED there, ahead of the phase. After completion the
  // plan is locked, yet sending the recorded LOCAL_ONLY plan again is accepted because it changes
  // nothing.
  struct Case {
    Phase phase;
    const char* request;
    const char* error;  // "" : accepted
  } cases[] = {
      {Phase::Welcome, R"({"action":"status","extra":1})", "CORE_REQUEST_INVALID"},
      {Phase::Welcome, R"({"action":"bogus"})", "CORE_REQUEST_INVALID"},
      {Phase::Welcome, R"({"action":"refresh_machine"})", "CORE_PHASE_REQUIRED"},
      {Phase::Welcome, R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[["router","r",""]]})", "CORE_PHASE_REQUIRED"},
      {Phase::Welcome, R"({"action":"accept_disclosures","acknowledged":false})", "CORE_DISCLOSURES_REQUIRED"},
      {Phase::Welcome, R"({"action":"accept_disclosures","acknowledged":true})", "CORE_PHASE_REQUIRED"},
      {Phase::Welcome, R"({"action":"complete"})", "CORE_PHASE_REQUIRED"},
      {Phase::Welcome, R"({"action":"preview_additions"})", "CORE_PHASE_REQUIRED"},
      {Phase::DeviceChecked, R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[["router","r",""]]})", "CORE_ARRAY_INVALID"},
      {Phase::DeviceChecked, R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[["router"," ",""]]})", "CORE_ARRAY_INVALID"},
      {Phase::ArrayReviewed, R"({"action":"accept_disclosures","acknowledged":true})", "CORE_BUNDLE_VERIFICATION_REQUIRED"},
      {Phase::ArrayReviewed, R"({"action":"complete"})", "CORE_PHASE_REQUIRED"},
      {Phase::ArrayReviewed, R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[["router","r","10.0.0.1"]]})", ""},
      {Phase::DisclosuresAccepted, R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[]})", "CORE_PHASE_LOCKED"},
      {Phase::DisclosuresAccepted, R"({"action":"preview_additions"})", "CORE_PHASE_REQUIRED"},
      {Phase::Complete, R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[]})", ""},
      {Phase::Complete, R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[]})", "CORE_PHASE_LOCKED"},
      {Phase::Complete, R"({"action":"review_additions","acknowledged":false,"reviewed":[]})", "CORE_DISCLOSURES_REQUIRED"},
  };
  for (const auto& c : cases) {
    // Removing the folder takes the record and the lock with it, so walk_to starts from WELCOME
    // for this row whatever the row before it left behind.
    fs::remove_all(state_.core_dir);
    walk_to(c.phase);
    const std::string before = fs::exists(state_file()) ? read_file(state_file()) : "";
    Json reply = call(Json::parse(c.request));
    EXPECT_EQ(error_of(reply), c.error) << phase_word(c.phase) << " " << c.request;
    if (*c.error) {
      // A refused request must leave the record byte for byte as it was. An absent file counts as
      // empty text, so a refusal at WELCOME must not create one.
      EXPECT_EQ(fs::exists(state_file()) ? read_file(state_file()) : "", before) << c.request;
    }
  }
}

TEST_F(CoreSetupTest, OversizedRequestIsInvalidBeforeItsPlanIsJudged) {
  walk_to(Phase::DeviceChecked);
  Json devices = Json::array();
  // One device takes 217 bytes as compact JSON, so 200 of them come to more than 43,000. The
  // request is refused for its size, with CORE_REQUEST_INVALID and not CORE_ARRAY_INVALID.
  for (int i = 0; i < 200; ++i) devices.push_back(Json::array({"router", "r", std::string(200, 'a')}));
  Json request{{"action", "configure_array"}, {"mode", "PLAN_REMOTE"}, {"devices", devices}};
  EXPECT_EQ(error_of(call(request)), "CORE_REQUEST_INVALID");
  EXPECT_EQ(act("status")["core"]["phase"], "DEVICE_CHECKED");
}

TEST_F(CoreSetupTest, OtherWindowsTouchNothing) {
  EXPECT_EQ(call(J(R"({"action":"status"})"), "other"), J(R"({"ok":false,"error":"CORE_OWNER_WINDOW_REQUIRED"})"));
  // The window is checked before the disk is touched: not even the parent "data" exists
  // afterwards, whereas a status from "main" would have made it.
  EXPECT_FALSE(fs::exists(fs::path(state_.core_dir).parent_path()));
}

TEST_F(CoreSetupTest, LeftoversOfKilledWritesGoWithTheNextWrite) {
  ASSERT_EQ(act("status")["ok"], true);  // makes the folder and its lock
  const fs::path leftover = fs::path(state_.core_dir) / ".state-4242-1700000000000000000-00112233445566778899aabbccddeeff";
  const fs::path other = fs::path(state_.core_dir) / "notes";
  // Both files have the same content and mode, so the name alone decides which one is cleared
  // away.
  for (const fs::path& p : {leftover, other}) {
    std::ofstream(p) << "{}";
    ::chmod(p.c_str(), 0600);
  }
  walk_to(Phase::DeviceChecked);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(CoreSetupTest, RepeatedRequestsWriteNothing) {
  walk_to(Phase::DeviceChecked);
  struct stat first {}, second {};
  ASSERT_EQ(::stat(state_file().c_str(), &first), 0);
  Json again = act("check_machine");
  ASSERT_EQ(again["ok"], true);
  ASSERT_EQ(act("prepare_bundled")["ok"], true);
  // The first reading is taken again here because the first prepare_bundled records the review and
  // so may replace the file. The comparison is between this point and the repeated request.
  ASSERT_EQ(::stat(state_file().c_str(), &first), 0);
  ASSERT_EQ(act("prepare_bundled")["ok"], true);
  ASSERT_EQ(::stat(state_file().c_str(), &second), 0);
  // Writing a record puts a new file in place of the old one, so an equal inode number shows that
  // none was written.
  EXPECT_EQ(first.st_ino, second.st_ino) << "an unchanged review writes nothing";
  EXPECT_EQ(again["core"]["phase"], "DEVICE_CHECKED");
}

TEST_F(CoreSetupTest, RegistryChangesAfterPrepare) {
  walk_to(Phase::DisclosuresAccepted);
  // The new row no longer matches the accepted review. Completing is refused and the phase stays;
  // preparing again is refused as well, since the disclosures were accepted for the old review.
  listing_["modules"].push_back(row("norvi.new"));
  EXPECT_EQ(error_of(act("complete")), "CORE_BUNDLED_REVIEW_CHANGED");
  EXPECT_EQ(act("status")["core"]["phase"], "DISCLOSURES_ACCEPTED");
  EXPECT_EQ(error_of(act("prepare_bundled")), "CORE_BUNDLED_REVIEW_LOCKED");
  // Takes out the row added at index 2, so the listing equals the review again and completing
  // works without a new preparation.
  listing_["modules"].erase(2);
  ASSERT_EQ(act("complete")["ok"], true);
  EXPECT_EQ(act("complete")["core"]["phase"], "COMPLETE") << "a repeated complete passes";
  EXPECT_EQ(act("prepare_bundled")["ok"], true);
  // Only the version differs, 2.2.0 against 2.1.0, with the digest unchanged. That is enough for
  // the review to count as changed.
  listing_["modules"][1] = row("norvi.weather", "2.2.0", 'd');
  EXPECT_EQ(error_of(act("prepare_bundled")), "CORE_BUNDLED_REVIEW_LOCKED");
}

TEST_F(CoreSetupTest, ListingFailuresEndTheRequestBeforeTheLock) {
  walk_to(Phase::ArrayReviewed);
  // The host's own error text is passed on as it is, and so is a row's manifest_error further
  // down. A general code is used where the row gives no reason of its own.
  listing_ = J(R"({"error":"registry held"})");
  EXPECT_EQ(error_of(act("prepare_bundled")), "registry held");
  listing_ = J(R"({"modules":[]})");
  EXPECT_EQ(error_of(act("prepare_bundled")), "CORE_BUNDLES_UNAVAILABLE");
  listing_ = J(R"({"modules":[{"manifest_status":"HOLD","manifest_error":"MANIFEST_SEAL_MISMATCH"}]})");
  EXPECT_EQ(error_of(act("prepare_bundled")), "MANIFEST_SEAL_MISMATCH");
  listing_ = J(R"({"modules":[{"manifest_status":"HOLD"}]})");
  EXPECT_EQ(error_of(act("prepare_bundled")), "CORE_BUNDLE_VERIFICATION_FAILED");
  listing_ = Json{{"modules", Json::array({row("x")})}};
  // The files must be an object that maps names to digests; an empty array is refused as
  // unverified.
  listing_["modules"][0]["manifest"]["files"] = Json::array();
  EXPECT_EQ(error_of(act("prepare_bundled")), "CORE_BUNDLE_VERIFICATION_FAILED");
  listing_ = Json{{"modules", Json::array({row("x")})}};
  // A malformed digest is answered with the code for a bad record, not with the one for a failed
  // bundle check.
  listing_["modules"][0]["manifest"]["module_sha256"] = "nope";
  EXPECT_EQ(error_of(act("prepare_bundled")), "CORE_STATE_CORRUPT");

  // A poisoned module host lock and a host that failed to open.
  auto failed = std::make_shared<velko_norvi::Modules>(std::string("REGISTRY_OPEN_FAILED: no catalogue"));
  EXPECT_EQ(error_of(handle_request(state_, "main", J(R"({"action":"prepare_bundled"})"), failed.get())),
            "REGISTRY_OPEN_FAILED: no catalogue");
  try {
    auto guard = modules_->lock();
    // The exception destroys the guard while the stack unwinds, which marks the lock as poisoned.
    // This has to come last, because prepare_bundled gets no listing from this host afterwards.
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(error_of(act("prepare_bundled")), "Module registry lock failed.");
}

TEST_F(CoreSetupTest, PreviewAndReviewOfAdditions) {
  walk_to(Phase::Complete);
  Json preview = act("preview_additions");
  EXPECT_EQ(preview["core"]["additions"], Json::array());
  EXPECT_EQ(preview["core"]["permission_changes"], Json::array());

  // Weather becomes an addition but not a permission change, and the new module becomes both.
  // Hence two additions and one changed id below.
  listing_["modules"][1] = row("norvi.weather", "2.2.0", 'e');  // version and digest, same permissions
  listing_["modules"].push_back(row("norvi.new", "0.1.0", 'f', Json::array({"fs:read"})));
  preview = act("preview_additions");
  ASSERT_EQ(preview["core"]["additions"].size(), 2u);
  EXPECT_EQ(preview["core"]["permission_changes"], J(R"(["norvi.new"])"));
  const Json additions = preview["core"]["additions"];

  Json review{{"action", "review_additions"}, {"acknowledged", false}, {"reviewed", additions}};
  EXPECT_EQ(error_of(call(review)), "CORE_DISCLOSURES_REQUIRED");
  review["acknowledged"] = true;
  // Leaves out the second addition. The reviewed list has to equal the current additions in full,
  // so that nothing is accepted that the user was not shown.
  review["reviewed"] = Json::array({additions[0]});
  EXPECT_EQ(error_of(call(review)), "CORE_BUNDLED_PREVIEW_CHANGED");
  review["reviewed"] = additions;
  Json done = call(review);
  ASSERT_EQ(done["ok"], true) << done;
  EXPECT_EQ(done["core"]["additions"], Json::array());
  EXPECT_EQ(done["core"]["permission_changes"], Json::array());
  // Three and not four entries: clocks stays, the new weather entry takes the place of the old
  // one, and norvi.new is added.
  EXPECT_EQ(completed_bundled_review(state_)->size(), 3u);
  EXPECT_EQ(act("preview_additions")["core"]["additions"], Json::array());

  // Listings that break the preview rules.
  listing_["modules"].push_back(row("norvi.new"));
  EXPECT_EQ(error_of(act("preview_additions")), "CORE_BUNDLE_VERIFICATION_REQUIRED") << "repeated module_id";
}

TEST_F(CoreSetupTest, PartialRewriteKeepsTheOlderMachineForm) {
  walk_to(Phase::Complete);
  Json doc = Json::parse(read_file(state_file()));
  // Puts an older GPU entry and its matching verdict into a completed record. Both are needed, as
  // older entries without a verdict are refused.
  doc["machine"]["gpus"] = J(R"([{"vendor":"intel","vendor_id":"8086","device_id":"3e92","name":"UHD 630",
      "driver":"i915","memory_kind":"shared","vram_bytes":null,"vram_source":"none"}])");
  doc["machine"]["gpu_strength"] = J(R"({"tier":"light","basis":"shared_memory","gpu_index":0,"ruled":false})");
  write_file(state_file(), norvi::dump_compact(doc));

  Json status = act("status");
  ASSERT_EQ(status["ok"], true) << status;
  // This status word is added to the reply and is not stored: the comparison with the file further
  // down would fail if it were.
  EXPECT_EQ(status["core"]["machine"]["gpu_observation_status"], "LEGACY_UNVERIFIED_REFRESH_REQUIRED");
  EXPECT_EQ(status["core"]["machine"]["gpus"][0]["vendor"], "intel");

  listing_["modules"].push_back(row("norvi.new"));
  Json additions = act("preview_additions")["core"]["additions"];
  // Accepting additions changes only the bundled list. The older machine must survive that write
  // in its stored form, even though the reply shows a converted one.
  ASSERT_EQ(call(Json{{"action", "review_additions"}, {"acknowledged", true}, {"reviewed", additions}})["ok"], true);
  Json after = Json::parse(read_file(state_file()));
  EXPECT_EQ(after["machine"], doc["machine"]) << "the older form is written back unchanged";
  EXPECT_EQ(after["bundled"].size(), 3u);

  // Refreshing is what replaces the older form: the new reading has no verdict, and the note in
  // the reply goes away with it.
  Json refreshed = act("refresh_machine");
  ASSERT_EQ(refreshed["ok"], true);
  EXPECT_FALSE(refreshed["core"]["machine"].contains("gpu_observation_status"));
  EXPECT_FALSE(Json::parse(read_file(state_file()))["machine"].contains("gpu_strength"));
}

// ---- Module host listing -------------------------------------------------------------------------------------------

TEST(ModuleHostListing, EntriesFromRegistryRows) {
  // Five files give asset_count 5. The row carries no display name, and the entry shows the
  // module_id in that place.
  auto entries = module_host::core_bundles_from_listing(Json{{"modules", Json::array({row("norvi.clocks", "1.0.0", 'c', Json::array(), 5)})}});
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ((*entries)[0], J(R"({"asset_count":5,"display_name":"norvi.clocks","module_id":"norvi.clocks",
      "module_sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","module_version":"1.0.0",
      "permissions":[],"verified":true})"));
  Json many = Json{{"modules", Json::array()}};
  // 33 modules are too many for one review and are answered like an empty listing, as is a listing
  // that is not an object.
  for (int i = 0; i < 33; ++i) many["modules"].push_back(row("m" + std::to_string(i)));
  EXPECT_EQ(module_host::core_bundles_from_listing(many).status().code(), "CORE_BUNDLES_UNAVAILABLE");
  EXPECT_EQ(module_host::core_bundles_from_listing(J("[]")).status().code(), "CORE_BUNDLES_UNAVAILABLE");
}

// ---- Probe ---------------------------------------------------------------------------------------------------------

TEST(MachineProbe, ReadingsBecomeARecordThatPassesTheRules) {
  // The readings are raw text and numbers as the system gives them, so the conversion can be
  // tested without the hardware. Padding around the model name and the newline after the memory
  // size are there on purpose.
  MachineReadings r;
  r.uname_machine = "aarch64";
  r.os_release = "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n";
  r.cpuinfo = "processor\t: 0\nmodel name\t:   Intel(R) Core(TM) i7  \n";
  r.online_cpus = 8;
  r.memory_bytes = 16ull << 30;
  r.display = {true, "x11"};
  // Ten cards go in and eight come out, which is the most a valid record may hold. Card 0 alone
  // has a name and a memory size; the others show that absent readings stay absent, source
  // included.
  for (int i = 0; i < 10; ++i) {
    norvi::machine::DrmCard card;
    card.name = "card" + std::to_string(i);
    card.vendor_id = i == 0 ? "0x1002" : "0x8086";
    card.driver = i == 0 ? "amdgpu" : "i915";
    card.product_name = i == 0 ? std::optional<std::string>("Radeon RX") : std::nullopt;
    card.vram_total = i == 0 ? std::optional<std::string>("8589934592\n") : std::nullopt;
    r.cards.push_back(card);
  }
  MachineWire m = machine_from_readings(r);
  EXPECT_EQ(m.os, "linux");
  EXPECT_EQ(m.architecture, "aarch64");
  EXPECT_EQ(m.os_version, "12");
  EXPECT_EQ(m.cpu_model, "Intel(R) Core(TM) i7");
  EXPECT_EQ(m.display_backend, "x11");
  ASSERT_EQ(m.gpus.size(), 8u);
  EXPECT_EQ(m.gpus[0].vendor, "AMD");
  EXPECT_EQ(m.gpus[0].model, "Radeon RX");
  EXPECT_EQ(m.gpus[0].vram_bytes, 8589934592ull);
  EXPECT_EQ(m.gpus[0].vram_source, "sysfs");
  EXPECT_EQ(m.gpus[1].vendor, "Intel");
  EXPECT_FALSE(m.gpus[1].vram_source.has_value());
  EXPECT_FALSE(m.legacy);
  Core c = new_state();
  c.phase = Phase::DeviceChecked;
  c.machine = m;
  EXPECT_TRUE(validate_state(c).ok());

  // Readings out of bounds stay without a value; no display is "none".
  MachineReadings bad;
  // An empty machine name must still lead to some architecture, because the record cannot do
  // without one.
  bad.uname_machine = "";
  // Neither version text is usable: the first is blank and the second has 201 characters. The
  // field is then left out instead of being cut short.
  bad.os_release = "VERSION_ID=\"   \"\nPRETTY_NAME=\"" + std::string(201, 'x') + "\"\n";
  // There is no "model name" line here, so the processor name is taken from "Hardware".
  bad.cpuinfo = "Hardware\t: BCM2835\n";
  bad.online_cpus = 0;
  bad.memory_bytes = 1ull << 53;
  // "quartz" is no backend the record can hold, so the display flag falls to false along with it.
  // Keeping true next to "none" would break the record rules.
  bad.display = {true, "quartz"};
  norvi::machine::DrmCard odd;
  // An id outside the known vendors becomes "other". The name with a line break and the memory
  // size "lots" are dropped, while the card itself stays in the list.
  odd.vendor_id = "0x1af4";
  odd.product_name = std::string("GPU\nname");
  odd.vram_total = "lots";
  bad.cards.push_back(odd);
  m = machine_from_readings(bad);
  EXPECT_FALSE(m.architecture.empty());
  EXPECT_FALSE(m.os_version.has_value());
  EXPECT_EQ(m.cpu_model, "BCM2835");
  EXPECT_FALSE(m.logical_cpus.has_value());
  EXPECT_FALSE(m.memory_bytes.has_value());
  EXPECT_FALSE(m.display_available);
  EXPECT_EQ(m.display_backend, "none");
  EXPECT_EQ(m.gpus[0].vendor, "other");
  EXPECT_FALSE(m.gpus[0].model.has_value());
  EXPECT_FALSE(m.gpus[0].vram_bytes.has_value());
  c.machine = m;
  EXPECT_TRUE(validate_state(c).ok());
}

TEST(MachineProbe, DrmCardsFromASysfsTree) {
  std::string tmpl = test_support::temporary_folder() + "/norvi-drm-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  // All five have a device folder, so the name has to decide: connectors such as card2-HDMI-A-1,
  // render nodes and "version" are passed over, leaving the two cards.
  for (const char* name : {"card10", "card2", "card2-HDMI-A-1", "renderD128", "version"}) {
    fs::create_directories(root / name / "device");
  }
  write_file(root / "card2/device/vendor", "0x10de\n");
  write_file(root / "card10/device/vendor", "0x8086\n");
  write_file(root / "card10/device/mem_info_vram_total", "4096\n");
  fs::create_directories(root / "drivers/i915");
  // The driver's name is the last part of the link's target, here i915. Card2 has no such link and
  // so reports no driver.
  fs::create_symlink(root / "drivers/i915", root / "card10/device/driver");
  auto cards = norvi::machine::drm_cards(root.string());
  ASSERT_EQ(cards.size(), 2u);
  // Cards are ordered by number. Sorted as text, card10 would come before card2.
  EXPECT_EQ(cards[0].name, "card2");
  EXPECT_EQ(cards[0].vendor_id, "0x10de");
  EXPECT_FALSE(cards[0].driver.has_value());
  EXPECT_EQ(cards[1].name, "card10");
  EXPECT_EQ(cards[1].driver, "i915");
  EXPECT_EQ(cards[1].vram_total, "4096");
  fs::remove_all(root);
}

TEST(MachineProbe, TheRunningSystemsRecordPassesTheRules) {
  // Reads the machine the test runs on, so it can claim little beyond the rules; a failure prints
  // the record to show which reading broke them.
  MachineWire m = probe_machine();
  Core c = new_state();
  c.phase = Phase::DeviceChecked;
  c.machine = m;
  EXPECT_TRUE(validate_state(c).ok()) << norvi::dump_compact(encode_machine(m));
  EXPECT_EQ(m.os, "linux");
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY counts as unset. With a display set nothing more is claimed, since the result
  // depends on the machine.
  if (!display || !*display) {
    EXPECT_EQ(m.display_backend, "none");
    EXPECT_FALSE(m.display_available);
  }
}

// ---- Permission cases (as an ordinary user) -----------------------------------------------------------------------

TEST_F(CoreSetupTest, PermsUnwritableParentIsAStorageFailure) {
  // Root could write to the folder whatever its mode, so the failures below would not occur for
  // it.
  NORVI_NEEDS_ORDINARY_USER("root bypasses permission bits; run as an ordinary user (label perms)");
  fs::create_directories(root_ / "data");
  ::chmod((root_ / "data").c_str(), 0500);
  EXPECT_EQ(error_of(act("status")), "CORE_STATE_STORAGE");
  EXPECT_FALSE(fs::exists(state_.core_dir));
  ::chmod((root_ / "data").c_str(), 0000);
  // With mode 0000 the folder cannot even be searched, so it is unknown whether a record exists.
  // That must be a storage error and not the plain false of an empty directory. The mode is put
  // back afterwards so that TearDown can remove the tree.
  EXPECT_EQ(is_complete(state_).status().code(), "CORE_STATE_STORAGE");
  ::chmod((root_ / "data").c_str(), 0700);
}

TEST_F(CoreSetupTest, PermsForeignFolderIsRefused) {
  NORVI_NEEDS_ORDINARY_USER("root bypasses permission bits; run as an ordinary user (label perms)");
  // "/tmp" belongs to root: a core folder there is not this user's private folder.
  velko_norvi::CoreSetup foreign{"/tmp"};
  EXPECT_EQ(is_complete(foreign).status().code(), "CORE_STATE_CUSTODY");
  EXPECT_EQ(error_of(handle_request(foreign, "main", J(R"({"action":"status"})"), modules_.get())),
            "CORE_STATE_CUSTODY");
}

}  // namespace
}  // namespace core_setup
