/*
 * Drives the module registry, as a rule on a temporary copy of the built catalogue with a private
 * state folder, and judges it by status codes, listing documents and the bytes left on disk. SetUp
 * takes each module's version and digest from that catalogue, and the helpers build matching
 * receipts from them. Journals arrive in two ways: append uses the registry's own locked append,
 * while JournalMaker output is written straight to the file with head and identity records beside
 * it. State outlives a handle, so many tests close one registry, alter a file and open another.
 */
#include "brackenfold/src/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/crypto.hpp"
#include "tests/brackenfold/registry_fixture.hpp"

namespace norvi_brackenfold {
namespace {

using test::mode_of;
using test::read_file;
using test::write_file;

// Holds one catalogue copy and one state path per test. The state folder is not created here, so
// the first open in a test starts from nothing unless the test makes the folder itself.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue = dir.path() + "/catalogue";
    state = dir.path() + "/state";
    test::copy_tree(test::built_catalogue(), catalogue);
    // Versions and digests are read from the catalogue rather than written into the tests, so a
    // rebuilt module does not break receipts made from these maps.
    const Json rows = *parse_strict_json(read_file(catalogue + "/registry.json"));
    for (const auto& row : rows["modules"]) {
      seal[row["module_id"].get<std::string>()] = row["module_sha256"].get<std::string>();
      version[row["module_id"].get<std::string>()] = row["module_version"].get<std::string>();
    }
  }

  // Opens a registry that the test needs to go on. EXPECT does not stop the caller, and there is
  // no Registry to return after a failure, so the helper throws to end the test.
  Registry open_ok() {
    auto r = Registry::open(catalogue, state);
    EXPECT_TRUE(r.ok()) << r.status().text();
    if (!r) throw std::runtime_error(r.status().code());
    return std::move(*r);
  }
  // Gives just the outcome of an open. A registry that did open is destroyed on return, so a later
  // call in the same test meets what is on disk and not a handle left over from this one.
  std::string open_code() {
    auto r = Registry::open(catalogue, state);
    return r ? "OK" : r.status().code();
  }
  // The digest is taken over the raw file bytes, so one added space gives another value even when
  // the rows are the same.
  std::string catalogue_sha() { return norvi::crypto::sha256_hex(read_file(catalogue + "/registry.json")); }
  // The id has to be one from the catalogue: for an unknown id the map lookups would quietly add
  // empty strings and the receipts would carry them.
  test::JournalMaker maker(const std::string& id) { return test::JournalMaker(id, version[id], seal[id]); }

  // Appends receipts through the registry's own append, as one operation.
  void append(Registry& registry, const std::vector<Receipt>& receipts) {
    // The lock is held from before the load until the last append. Every receipt goes through the
    // same loaded state, so the second one can chain to the first without a reload.
    auto held = lock_state(registry);
    ASSERT_TRUE(held.ok()) << held.status().text();
    auto loaded = load_registry_state(registry, held->root.fd());
    ASSERT_TRUE(loaded.ok()) << loaded.status().text();
    for (const auto& r : receipts) {
      auto done = append_receipt(registry, held->root.fd(), *loaded, r);
      // ASSERT leaves this helper only, not the test that called it. The failure is still
      // recorded, but the test runs on with fewer receipts than it expected.
      ASSERT_TRUE(done.ok()) << done.status().text();
    }
  }
  // Fills in what a caller decides about a receipt. Sequence and chain digests are left alone,
  // since append_receipt supplies them: two receipts appended to an empty journal come out as
  // sequences 1 and 2.
  Receipt receipt(const std::string& id, const std::string& event, const std::string& st, const std::string& health,
                  std::vector<std::string> perms = {}, bool removed = false, std::uint64_t instance = 1) {
    Receipt r;
    r.module_id = id;
    r.module_version = version[id];
    r.module_sha256 = seal[id];
    r.event = event;
    r.state = st;
    r.health = health;
    r.permissions = std::move(perms);
    r.removed = removed;
    r.instance = instance;
    return r;
  }
  // Stops at AWAITING_PERMISSIONS, the point from which a BIND receipt is accepted. Tests rely on
  // exactly two journal lines from here.
  void install_clocks(Registry& registry) {
    append(registry, {receipt("norvi.clocks", "INSTALL", "VERIFIED", "VERIFIED"),
                      receipt("norvi.clocks", "AWAIT_PERMISSIONS", "PERMISSIONS", "AWAITING_PERMISSIONS")});
  }

  test::TempDir dir;
  std::string catalogue, state;
  std::map<std::string, std::string> seal, version;
};

TEST_F(RegistryTest, FreshOpenCreatesTheStateRoot) {
  ::umask(0);  // the registry sets its own modes
  // Neither a nor b exists yet, so the open has to create the parents as well as the state folder.
  state = dir.path() + "/a/b/state";
  { Registry registry = open_ok(); }
  ::umask(022);
  // The entry "/.." names the parent folder b, which must be as private as the state folder inside
  // it. With the umask at 0, a mode left to the default would show up here as a wider one.
  for (const char* folder : {"/..", "", "/modules", "/leases"}) EXPECT_EQ(mode_of(state + folder), 0700u) << folder;
  for (const char* file : {"/registry.lock", "/receipts.jsonl", "/receipt-head.json", "/registry.identity"}) {
    EXPECT_EQ(mode_of(state + file), 0600u) << file;
  }
  EXPECT_EQ(read_file(state + "/registry.lock"), "");
  EXPECT_EQ(read_file(state + "/receipts.jsonl"), "");
  const std::string sha = catalogue_sha();
  // Compared as whole text, so key order, the absence of spaces and the absence of a final newline
  // are part of the format.
  EXPECT_EQ(read_file(state + "/registry.identity"),
            "{\"catalogue_sha256\":\"" + sha + "\",\"schema\":\"NORVI_BRACKENFOLD_STATE_V1\"}");
  // With no receipts yet, the head carries sequence 0 and a digest of 64 zeros.
  EXPECT_EQ(read_file(state + "/receipt-head.json"), "{\"catalogue_sha256\":\"" + sha + "\",\"receipt_sha256\":\"" +
                                                         std::string(64, '0') +
                                                         "\",\"schema\":\"NORVI_MODULE_RECEIPT_HEAD_V1\",\"sequence\":0}");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(state)) names.push_back(e.path().filename());
  // A directory iterator gives names in no set order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  // The list must match exactly, so a temporary file left behind by the first open would fail
  // here.
  EXPECT_EQ(names, (std::vector<std::string>{"leases", "modules", "receipt-head.json", "receipts.jsonl",
                                             "registry.identity", "registry.lock"}));
  // A second open verifies instead of creating.
  const std::string identity = read_file(state + "/registry.identity");
  { Registry again = open_ok(); }
  EXPECT_EQ(read_file(state + "/registry.identity"), identity);
}

// Wrong modes, symlinks and sizes each lead to a refusal, and the modes read back afterwards show
// that open left them as they were. Each fault is undone before the next one is made, so that one
// cause stands behind each code.
TEST_F(RegistryTest, RootsAreCheckedAndNeverRepaired) {
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  // A separate chmod sets the exact bits, because the umask can take bits away from the mode given
  // to mkdir.
  ASSERT_EQ(::chmod(state.c_str(), 0750), 0);
  EXPECT_EQ(open_code(), "STATE_PATH_INVALID");
  EXPECT_EQ(mode_of(state), 0750u);
  ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
  { Registry registry = open_ok(); }
  ASSERT_EQ(::chmod((state + "/receipts.jsonl").c_str(), 0644), 0);
  // A journal file with a wrong mode counts as an invalid journal, while a folder with a wrong
  // mode counts as an invalid state path.
  EXPECT_EQ(open_code(), "JOURNAL_INVALID");
  EXPECT_EQ(mode_of(state + "/receipts.jsonl"), 0644u);
  ASSERT_EQ(::chmod((state + "/receipts.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((state + "/leases").c_str(), 0755), 0);
  EXPECT_EQ(open_code(), "STATE_PATH_INVALID");
  ASSERT_EQ(::chmod((state + "/leases").c_str(), 0700), 0);

  // The link points at the test folder itself, so both roots reached through it are the same
  // folders as before. The refusal therefore comes from a link in the middle of the path, not from
  // the last component or its contents.
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(dir.path().c_str(), link.c_str()), 0);
  EXPECT_EQ(Registry::open(catalogue, link + "/state").status().code(), "MODULE_SYMLINK_REFUSED");
  EXPECT_EQ(Registry::open(link + "/catalogue", state).status().code(), "MODULE_SYMLINK_REFUSED");
  EXPECT_EQ(Registry::open(dir.path() + "/nowhere", state).status().code(), "MODULE_PATH_UNAVAILABLE");
  // The same bytes are written back with group write added, so the mode is the only difference
  // from the accepted file.
  write_file(catalogue + "/registry.json", read_file(catalogue + "/registry.json"), 0664);
  EXPECT_EQ(open_code(), "MODULE_FILE_WRITABLE");
  // This is 1 MiB plus one byte. Blanks alone are not JSON either, so getting the size code shows
  // that the size is judged before the text is parsed.
  write_file(catalogue + "/registry.json", std::string(1048577, ' '), 0644);
  EXPECT_EQ(open_code(), "MODULE_FILE_TOO_LARGE");
}

// Runs one catalogue text after another through open. Text that is not strict JSON, which includes
// a repeated key, gives JSON_INVALID; well-formed JSON of the wrong shape gives CATALOGUE_INVALID;
// a repeated module id has its own code even when the versions differ.
TEST_F(RegistryTest, CatalogueRecordIsReadStrictly) {
  const std::string a(64, 'a');
  auto row = [&](const std::string& id, const std::string& v, const std::string& sha) {
    return "{\"module_id\":\"" + id + "\",\"module_version\":\"" + v + "\",\"module_sha256\":\"" + sha + "\"}";
  };
  // The record may be an object or an array. In the array form the schema comes first, followed by
  // rows of id, version and digest; the same parts with the schema last are refused. In versions
  // 1.2.10 passes and 1.02.0 does not, because of the leading zero. A digest needs lower-case
  // digits, and an id without a dot is refused.
  struct Case {
    std::string text, code;
  } cases[] = {
      {R"({"schema":"NORVI_MODULE_CATALOGUE_V1","modules":[]})", "OK"},
      {"{\"schema\":\"NORVI_MODULE_CATALOGUE_V1\",\"modules\":[" + row("norvi.x", "1.2.10", a) + "]}", "OK"},
      {"[[[\"norvi.x\",\"1.0.0\",\"" + a + "\"]],\"NORVI_MODULE_CATALOGUE_V1\"]", "CATALOGUE_INVALID"},
      {"[\"NORVI_MODULE_CATALOGUE_V1\",[[\"norvi.x\",\"1.0.0\",\"" + a + "\"]]]", "OK"},
      {R"({"schema":"NORVI_MODULE_CATALOGUE_V1","modules":[],"extra":1})", "CATALOGUE_INVALID"},
      {R"({"schema":"NORVI_MODULE_CATALOGUE_V2","modules":[]})", "CATALOGUE_INVALID"},
      {R"({"modules":[]})", "CATALOGUE_INVALID"},
      {"{\"schema\":\"NORVI_MODULE_CATALOGUE_V1\",\"modules\":[" + row("norvi.x", "1.02.0", a) + "]}",
       "CATALOGUE_INVALID"},
      {"{\"schema\":\"NORVI_MODULE_CATALOGUE_V1\",\"modules\":[" + row("norvi.x", "1.0.0", std::string(63, 'a') + "A") +
           "]}",
       "CATALOGUE_INVALID"},
      {"{\"schema\":\"NORVI_MODULE_CATALOGUE_V1\",\"modules\":[" + row("norvi", "1.0.0", a) + "]}", "CATALOGUE_INVALID"},
      {"{\"schema\":\"NORVI_MODULE_CATALOGUE_V1\",\"modules\":[" + row("norvi.x", "1.0.0", a) + "," +
           row("norvi.x", "1.0.1", a) + "]}",
       "CATALOGUE_DUPLICATE_ID"},
      {R"({"schema":"NORVI_MODULE_CATALOGUE_V1","modules":[]} x)", "JSON_INVALID"},
      {R"({"schema":"NORVI_MODULE_CATALOGUE_V1","schema":"NORVI_MODULE_CATALOGUE_V1","modules":[]})", "JSON_INVALID"},
  };
  for (const auto& c : cases) {
    // Each text gets a new state root, so records left by an accepted case cannot decide the next
    // one.
    test::TempDir fresh;
    write_file(catalogue + "/registry.json", c.text, 0644);
    auto r = Registry::open(catalogue, fresh.path() + "/state");
    EXPECT_EQ(r ? std::string("OK") : r.status().code(), c.code)
        << c.text;
  }
}

TEST_F(RegistryTest, CatalogueReplacedUnderAnOpenHandle) {
  Registry registry = open_ok();
  const std::string first = catalogue_sha();
  const std::string text = read_file(catalogue + "/registry.json");
  write_file(catalogue + "/registry.json", text + " ", 0644);  // same rows, other bytes
  const Json doc = registry.list();
  // The listing reports the change inside its document, while load_manifest reports the same code
  // as a status. Callers of list have to look for the error member.
  EXPECT_EQ(doc.value("error", ""), "CATALOGUE_CHANGED");
  EXPECT_EQ(load_manifest(registry, "norvi.clocks").status().code(), "CATALOGUE_CHANGED");
  // A new open accepts the new bytes and takes their digest into the handle; only the handle
  // opened before the change is stuck.
  Registry reopened = open_ok();
  EXPECT_FALSE(reopened.list().contains("error"));
  EXPECT_NE(reopened.catalogue_sha256, first);
  // The identity keeps the digest of the first open, and so does the head.
  EXPECT_NE(read_file(state + "/registry.identity").find(first), std::string::npos);
  EXPECT_NE(read_file(state + "/receipt-head.json").find(first), std::string::npos);
}

// Checks the chain three ways: through the journal verifier, through a digest worked out by
// Python, and through receipts that must be turned away without a byte being written.
TEST_F(RegistryTest, AppendChainsReceiptsAndMovesTheHead) {
  Registry registry = open_ok();
  install_clocks(registry);
  const std::string journal = read_file(state + "/receipts.jsonl");
  auto contents = verify_journal_bytes(journal);
  ASSERT_TRUE(contents.ok());
  ASSERT_EQ(contents->receipts.size(), 2u);
  const Receipt& first = contents->receipts[0];
  const Receipt& second = contents->receipts[1];
  EXPECT_EQ(first.sequence, 1u);
  // The first receipt has no predecessor, so it points at the zero digest. The second points at
  // the digest of the first, which ties the order of the lines together.
  EXPECT_EQ(first.previous_sha256, zero_digest());
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_EQ(second.previous_sha256, first.receipt_sha256);
  // Thirty characters are enough to reach the second key, and they show event before health with
  // no spaces between.
  EXPECT_EQ(journal.substr(0, journal.find('\n')).substr(0, 30), "{\"event\":\"INSTALL\",\"health\":\"V");
  // The head has moved past the first receipt and names the newest one by both digest and
  // sequence.
  EXPECT_NE(read_file(state + "/receipt-head.json").find("\"receipt_sha256\":\"" + second.receipt_sha256 +
                                                         "\",\"schema\":\"NORVI_MODULE_RECEIPT_HEAD_V1\",\"sequence\":2}"),
            std::string::npos);
  EXPECT_EQ(registry.list()["receipt_head"], second.receipt_sha256);

  // The receipt digest checked outside our code: SHA-256 of the sorted compact object without its own digest.
  const std::string script = dir.path() + "/digest.py";
  // The script parses each line, takes the digest out and prints the rest again with sorted keys,
  // tight separators and plain UTF-8. A failed assert makes Python exit with a nonzero code, which
  // std::system passes on to the check below.
  write_file(script,
             "import hashlib,json,sys\n"
             "for line in open(sys.argv[1],encoding='utf-8'):\n"
             "    o=json.loads(line); d=o.pop('receipt_sha256')\n"
             "    t=json.dumps(o,sort_keys=True,separators=(',',':'),ensure_ascii=False)\n"
             "    assert hashlib.sha256(t.encode()).hexdigest()==d, line\n",
             0600);
  EXPECT_EQ(std::system(("python3 " + script + " " + state + "/receipts.jsonl").c_str()), 0);

  // A receipt the event rules refuse is not written.
  auto held = lock_state(registry);
  // append_receipt works on loaded state under the held lock, so this part takes the lock first
  // and keeps it until the test ends.
  auto loaded = load_registry_state(registry, held->root.fd());
  ASSERT_TRUE(loaded.ok());
  // Clocks is already waiting for permissions at this point, so a second INSTALL does not fit its
  // history.
  EXPECT_EQ(append_receipt(registry, held->root.fd(), *loaded, receipt("norvi.clocks", "INSTALL", "VERIFIED", "VERIFIED"))
                .status()
                .code(),
            "JOURNAL_INVALID");
  // BIND would be the right next event and clocks.local_store is a permission that is accepted
  // elsewhere, so it is the added SIGN that gets this receipt refused.
  EXPECT_EQ(append_receipt(registry, held->root.fd(), *loaded,
                           receipt("norvi.clocks", "BIND", "BOUND", "BOUND", {"clocks.local_store", "SIGN"}))
                .status()
                .code(),
            "JOURNAL_INVALID");
  // Both refused appends must leave the journal exactly as it was, with no partial line.
  EXPECT_EQ(read_file(state + "/receipts.jsonl"), journal);
}

// Puts one fault at a time into a good four-line journal, keeps the head and identity records as
// for the good one, and expects the same refusal whether the fault is in spelling, shape, digest
// or order.
TEST_F(RegistryTest, AnyJournalTamperingIsRefused) {
  { Registry registry = open_ok(); }
  auto m = maker("norvi.clocks");
  m.install_to_ready({"clocks.local_store"});
  const std::string good = m.bytes();
  const std::string last = m.lines().back();
  // Everything except the last line. Most faults go into the last line and are joined to this
  // part, so the lines before it still chain.
  const std::string head = good.substr(0, good.size() - last.size());
  // A pattern that is not found is reported, so a line that was never changed cannot pass for a
  // tampered one.
  auto replace_once = [](std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Timestamps are stored as quoted digits. One case below writes the same digits as a bare
  // number, and the value being equal does not save it.
  const std::string ts = "\"timestamp_ns\":\"1797000000000000000\"";
  struct Case {
    const char* what;
    std::string journal;
  } cases[] = {
      {"one space", head + replace_once(last, "\"event\":", "\"event\": ")},
      {"key order", head + replace_once(replace_once(last, "\"event\":\"TRANSITION\",", ""), "}\n",
                                        ",\"event\":\"TRANSITION\"}\n")},
      {"an extra key", head + replace_once(last, "}\n", ",\"zz\":1}\n")},
      {"a number where text is due", head + replace_once(last, ts, "\"timestamp_ns\":1797000000000000000")},
      {"no final newline", good.substr(0, good.size() - 1)},
      {"an empty line", good + "\n"},
      {"an empty line inside", head + "\n" + last},
      {"a missing key", head + replace_once(last, ",\"health\":\"RUNNING\"", "")},
      {"a changed digest", head + replace_once(last, "\"state\":\"READY\"", "\"state\":\"ACTIVE\"")},
      {"a line dropped", head},
      {"lines swapped", m.lines()[1] + m.lines()[0] + m.lines()[2] + m.lines()[3]},
  };
  for (const auto& c : cases) {
    write_file(state + "/receipts.jsonl", c.journal, 0600);
    // Records are written from the untouched receipts every time, so they fit the good journal.
    // For the dropped line this matters most: three valid lines remain, but the head names a
    // fourth.
    test::write_state_records(state, catalogue_sha(), m.receipts());
    EXPECT_EQ(open_code(), "JOURNAL_INVALID") << c.what;
  }
  write_file(state + "/receipts.jsonl", good, 0600);
  test::write_state_records(state, catalogue_sha(), m.receipts());
  // The control case: the same records beside the good bytes open normally, so the refusals above
  // came from the changed journals.
  EXPECT_EQ(open_code(), "OK");
  // The identity is held to its exact bytes as well, and a single newline at the end is enough to
  // refuse it.
  write_file(state + "/registry.identity", read_file(state + "/registry.identity") + "\n", 0600);
  EXPECT_EQ(open_code(), "JOURNAL_INVALID");
}

// Receipt lines are read straight from their bytes: a text with escapes and UTF-8 is read in its canonical
// spelling, and every other spelling of the same text (or a raw control, or an unknown escape) is refused even with
// a digest that matches it.
TEST_F(RegistryTest, ReceiptTextsAreReadOnlyInTheirCanonicalSpelling) {
  auto m = maker("norvi.clocks");
  // Mixes a quote, a backslash, a slash and a two-byte UTF-8 letter, so that one text covers what
  // must be escaped and what must not.
  const std::string permission = "q\"b\\s/\xc3\xa9";
  m.install_to_ready({permission});
  const std::string good = m.bytes();
  const std::string last = m.lines().back();
  const std::string head = good.substr(0, good.size() - last.size());
  // In the canonical spelling the quote and the backslash are escaped, while the slash and the
  // UTF-8 letter stand as they are.
  const std::string canonical = "\"q\\\"b\\\\s/\xc3\xa9\"";
  ASSERT_NE(last.find(canonical), std::string::npos) << last;
  auto contents = verify_journal_bytes(good);
  ASSERT_TRUE(contents.ok());
  // Reading gives back the original text, without the escapes that the line carries.
  EXPECT_EQ(contents->receipts.back().permissions, std::vector<std::string>{permission});

  // The line with one spelling changed, its digest taken again over the changed bytes.
  auto respelled = [&](const std::string& from, const std::string& to) {
    std::string line = last;
    const std::string text = canonical;
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    line.replace(line.find(text), text.size(), changed);
    const std::string key = ",\"receipt_sha256\":\"";
    const std::size_t at = line.find(key);
    // Takes the digest member out of the line. The 65 skips 64 digits and the closing quote; the
    // 66 in the length also leaves off the newline, so the text ends at the closing brace as the
    // digest rule wants.
    const std::string without = line.substr(0, at) + line.substr(at + key.size() + 65, line.size() - at - key.size() - 66);
    // The new digest is also 64 characters long, so it fits into the same place. Without it every
    // changed line would be refused for its digest and the spelling would never be tested.
    line.replace(at + key.size(), 64, norvi::crypto::sha256_hex(without));
    return head + line;
  };
  // Replacing a letter with itself must still verify, which shows that the rebuilt line and its
  // digest are put together correctly.
  EXPECT_TRUE(verify_journal_bytes(respelled("s", "s")).ok());
  // Escapes for characters that have a shorter or plain spelling come first, in both upper-case
  // and lower-case hex. The last three are a UTF-8 letter cut after its first byte, a raw tab and
  // an escape that JSON does not know.
  const std::pair<const char*, const char*> spellings[] = {
      {"\xc3\xa9", "\\u00e9"}, {"/", "\\/"}, {"\\\"", "\\u0022"}, {"\\\\", "\\u005c"},
      {"\\\\", "\\u005C"},   {"\xc3\xa9", "\xc3"}, {"s", "\t"}, {"s", "\\x"},
  };
  for (const auto& [from, to] : spellings) {
    EXPECT_EQ(verify_journal_bytes(respelled(from, to)).status().code(), "JOURNAL_INVALID") << to;
  }
}

// The head may lag behind the journal, and open then moves it forward. It may not run ahead of the
// journal, and it may not disagree with the line it names.
TEST_F(RegistryTest, HeadRulesAndRollForward) {
  { Registry registry = open_ok(); }
  auto m = maker("norvi.clocks");
  m.install_to_ready({"clocks.local_store"});
  write_file(state + "/receipts.jsonl", m.bytes(), 0600);
  std::vector<Receipt> behind(m.receipts().begin(), m.receipts().end() - 1);
  test::write_state_records(state, catalogue_sha(), behind);
  EXPECT_EQ(open_code(), "OK");
  EXPECT_NE(read_file(state + "/receipt-head.json").find("\"sequence\":4}"), std::string::npos);

  Json head = *parse_strict_json(read_file(state + "/receipt-head.json"));
  // The journal has four lines, so a head at 5 speaks of a receipt that is not there.
  head["sequence"] = 5;
  write_file(state + "/receipt-head.json", *canonical_json(head), 0600);
  EXPECT_EQ(open_code(), "JOURNAL_INVALID");
  head["sequence"] = 3;  // names line 3 with line 4's digest
  write_file(state + "/receipt-head.json", *canonical_json(head), 0600);
  EXPECT_EQ(open_code(), "JOURNAL_INVALID");

  // With the head and identity right again, the missing journal is the only thing wrong. Four
  // recorded receipts cannot be replaced by an empty new file.
  test::write_state_records(state, catalogue_sha(), m.receipts());
  ::unlink((state + "/receipts.jsonl").c_str());
  EXPECT_EQ(open_code(), "JOURNAL_INVALID");
  write_file(state + "/receipts.jsonl", m.bytes(), 0600);
  ::unlink((state + "/registry.identity").c_str());
  EXPECT_EQ(open_code(), "JOURNAL_INVALID");  // receipts without an identity
}

TEST_F(RegistryTest, TornLastLineIsCutOffAndAppendingGoesOn) {
  Registry registry = open_ok();
  install_clocks(registry);
  const std::string complete = read_file(state + "/receipts.jsonl");
  // An append that stopped inside its line: the head still names the last complete line.
  const std::string torn = complete.substr(0, complete.find('\n') / 2);
  // The fragment has no newline at its end, which is what tells a torn line from a complete but
  // wrong one.
  write_file(state + "/receipts.jsonl", complete + torn, 0600);
  // Listing is enough to cut the fragment off; the handle does not have to be opened again.
  EXPECT_FALSE(registry.list().contains("error"));
  EXPECT_EQ(read_file(state + "/receipts.jsonl"), complete);

  // This time the fragment is met by a new open. It begins like the receipt that is appended next,
  // so a leftover would run into the new line and spoil it.
  write_file(state + "/receipts.jsonl", complete + "{\"event\":\"BIND\"", 0600);
  Registry reopened = open_ok();
  append(reopened, {receipt("norvi.clocks", "BIND", "BOUND", "BOUND", {"clocks.local_store"})});
  auto contents = verify_journal_bytes(read_file(state + "/receipts.jsonl"));
  ASSERT_TRUE(contents.ok());
  // Two lines from the installation and one BIND, with no bytes of the fragment between them.
  ASSERT_EQ(contents->receipts.size(), 3u);
  EXPECT_EQ(contents->torn_tail_bytes, 0u);
  EXPECT_EQ(contents->receipts[2].event, "BIND");
}

// Removes the files of a first open in the reverse of the order they are written, and expects open
// to finish the work as long as no receipt is involved.
TEST_F(RegistryTest, InterruptedFirstOpenCompletes) {
  // The first open stopped after writing the head, before the identity.
  { Registry registry = open_ok(); }
  ::unlink((state + "/registry.identity").c_str());
  // The catalogue changes between the two opens, so its digest tells old records from new ones. A
  // head that covers no receipts is not kept: it must carry the new digest together with the
  // identity.
  write_file(catalogue + "/registry.json", read_file(catalogue + "/registry.json") + "\n", 0644);
  { Registry registry = open_ok(); }
  EXPECT_NE(read_file(state + "/registry.identity").find(catalogue_sha()), std::string::npos);
  EXPECT_NE(read_file(state + "/receipt-head.json").find(catalogue_sha()), std::string::npos);

  // Stopped before the head: only the lock and the empty journal exist.
  ::unlink((state + "/registry.identity").c_str());
  ::unlink((state + "/receipt-head.json").c_str());
  EXPECT_EQ(open_code(), "OK");

  // A head that covers receipts is no leftover of a first open.
  ::unlink((state + "/registry.identity").c_str());
  Json head = *parse_strict_json(read_file(state + "/receipt-head.json"));
  // The journal is still empty, so a head at sequence 1 points to receipts that are gone. Starting
  // afresh would hide that, and open refuses.
  head["sequence"] = 1;
  write_file(state + "/receipt-head.json", *canonical_json(head), 0600);
  EXPECT_EQ(open_code(), "JOURNAL_INVALID");
  // A head that lacks its members is refused too and is not taken for a leftover that may be
  // written over.
  write_file(state + "/receipt-head.json", "{}", 0600);
  EXPECT_EQ(open_code(), "JOURNAL_INVALID");
}

// Tests the size limit from both sides: a journal of exactly kJournalLimit bytes loads, and one
// byte more is refused.
TEST_F(RegistryTest, JournalOfExactly64MiBLoads) {
  { Registry registry = open_ok(); }
  auto m = maker("norvi.clocks");
  m.install_to_ready({"clocks.local_store"});
  m.fill_to(kJournalLimit);
  // Makes sure that the filler really landed on the limit; otherwise the case would pass without
  // touching the boundary.
  ASSERT_EQ(m.bytes().size(), kJournalLimit);
  write_file(state + "/receipts.jsonl", m.bytes(), 0600);
  test::write_state_records(state, catalogue_sha(), m.receipts());
  {
    Registry registry = open_ok();
    // The head equals the last receipt's digest, so the journal was followed to its very end.
    EXPECT_EQ(registry.list()["receipt_head"], m.receipts().back().receipt_sha256);
  }
  // One byte more (a longer last timestamp, chain rebuilt) is refused for its size.
  auto bigger = maker("norvi.clocks");
  bigger.install_to_ready({"clocks.local_store"});
  bigger.fill_to(kJournalLimit + 1);
  write_file(state + "/receipts.jsonl", bigger.bytes(), 0600);
  // Head and identity are written for the longer journal, so they do not disagree with it.
  test::write_state_records(state, catalogue_sha(), bigger.receipts());
  EXPECT_EQ(open_code(), "JOURNAL_INVALID");
}

// A journal of several megabytes is read in pieces: a line cut by a piece's end, a fault deep inside, a torn tail
// after many pieces and a line longer than a piece all come out as they would from the whole file at once.
TEST_F(RegistryTest, AJournalReadInPiecesMeetsEveryRule) {
  { Registry registry = open_ok(); }
  auto m = maker("norvi.clocks");
  m.install_to_ready({"clocks.local_store"});
  // The target is 5 MiB, or 5242880 bytes, which leaves room for a fault beyond the 3 MiB mark.
  m.fill_to(5 << 20);
  const std::string good = m.bytes();
  std::string deep = good;
  const std::size_t at = deep.find("\"state\":\"READY\"", 3 << 20);
  ASSERT_NE(at, std::string::npos);
  deep.replace(at, 17, "\"state\":\"QUIET\"");
  // The after field is what the journal must hold once open has returned. A torn tail is cut back
  // to the good bytes, while a refused journal stays as it was; an empty field skips that
  // comparison.
  const struct {
    const char* what;
    std::string journal;
    std::string code;
    std::string after;
  } cases[] = {
      {"whole", good, "OK", good},
      {"a torn tail after many pieces", good + good.substr(0, 300), "OK", good},
      {"a changed line past 3 MiB", deep, "JOURNAL_INVALID", deep},
      {"a line longer than a piece", good + std::string(3 << 20, 'x') + "\n", "JOURNAL_INVALID", ""},
  };
  // The overlong line ends in a newline, so it counts as a complete line that is wrong and not as
  // a tail to cut off.
  for (const auto& c : cases) {
    write_file(state + "/receipts.jsonl", c.journal, 0600);
    test::write_state_records(state, catalogue_sha(), m.receipts());
    EXPECT_EQ(open_code(), c.code) << c.what;
    if (!c.after.empty()) EXPECT_EQ(read_file(state + "/receipts.jsonl"), c.after) << c.what;
  }
}

// Both list and open wait for the registry lock and then give up. The time is taken from the
// steady clock, so a change of the wall clock cannot disturb it.
TEST_F(RegistryTest, LockHeldElsewhereGivesJournalBusyAfterFiveSeconds) {
  Registry registry = open_ok();
  test::LockHolder holder(state + "/registry.lock");
  auto start = std::chrono::steady_clock::now();
  const Json doc = registry.list();
  auto waited = std::chrono::steady_clock::now() - start;
  // The whole document is compared: a listing without the lock has an empty modules array and no
  // receipt_head member at all.
  EXPECT_EQ(*canonical_json(doc),
            R"({"error":"JOURNAL_BUSY","health":"HOLD","modules":[],"privilege_isolation":"HOLD_SAME_UID","schema":"NORVI_BRACKENFOLD_REGISTRY_V1"})");
  // The bound lies 100 ms below five seconds, which leaves some room in the measurement while
  // still ruling out an early return.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));  // its upper end is measured by bench/lock_wait_bench
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(open_code(), "JOURNAL_BUSY");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
}

// Follows a lease through its life: taken, kept in the registry's map, released, contended by
// another holder, and finally made invalid when its file is replaced.
TEST_F(RegistryTest, OwnerLeases) {
  Registry registry = open_ok();
  {
    auto lease = acquire_lease(registry, "norvi.clocks");
    ASSERT_TRUE(lease.ok()) << lease.status().text();
    EXPECT_EQ(lease->path(), state + "/leases/norvi.clocks.owner");
    EXPECT_EQ(mode_of(lease->path()), 0600u);
    // A second holder in this process is another holder too.
    EXPECT_EQ(acquire_lease(registry, "norvi.clocks").status().code(), "MODULE_OWNED_ELSEWHERE");
    // Moving the lease into the map keeps it alive after this block. The map is where
    // check_held_lease looks, so a lease held only in a local variable would not count.
    registry.leases.emplace("norvi.clocks", std::move(*lease));
  }
  EXPECT_TRUE(check_held_lease(registry, "norvi.clocks").ok());
  // No lease for weather has been put in the map, which is reported as a need for recovery and not
  // as a conflict with another owner.
  EXPECT_EQ(check_held_lease(registry, "norvi.weather").code(), "MODULE_RECOVERY_REQUIRED");
  // Clearing the map destroys the lease and gives the file up, so that the holder below can take
  // it.
  registry.leases.clear();
  {
    test::LockHolder holder(state + "/leases/norvi.clocks.owner");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(acquire_lease(registry, "norvi.clocks").status().code(), "MODULE_OWNED_ELSEWHERE");
    // At once, not after a wait like the registry lock's 5 s (the bound leaves a busy machine seconds).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
  }
  // The other holder ended with its block, and the lease can be had again although its file is
  // still there.
  EXPECT_TRUE(acquire_lease(registry, "norvi.clocks").ok());
  EXPECT_EQ(acquire_lease(registry, "Norvi").status().code(), "MODULE_UNKNOWN");

  // A held lease whose file was replaced no longer verifies.
  auto lease = acquire_lease(registry, "norvi.weather");
  ASSERT_TRUE(lease.ok());
  ::unlink(lease->path().c_str());
  // The new file has the same path, mode and length as the old one. It is still a different file,
  // and the held lease belongs to the one that was unlinked.
  write_file(lease->path(), "", 0600);
  registry.leases.emplace("norvi.weather", std::move(*lease));
  EXPECT_EQ(check_held_lease(registry, "norvi.weather").code(), "MODULE_OWNERSHIP_INVALID");
  // Asking for the lease again does not replace the stale one. The refusal stands, and the count
  // below shows that the entry stays in the map.
  EXPECT_EQ(acquire_lease(registry, "norvi.weather").status().code(), "MODULE_OWNERSHIP_INVALID");
  EXPECT_EQ(registry.leases.count("norvi.weather"), 1u);

  // Lease files at their old place stop everything; a folder of that name does not.
  ASSERT_EQ(::mkdir((state + "/modules/x.owner").c_str(), 0700), 0);
  EXPECT_EQ(open_code(), "OK");
  // The name matches the folder case above in form, so it is being a regular file that brings the
  // refusal.
  write_file(state + "/modules/norvi.clocks.owner", "", 0600);
  EXPECT_EQ(open_code(), "MODULE_LEASE_MIGRATION_REQUIRED");
  // The handle was opened before the old lease file appeared, yet list and acquire_lease both
  // notice it, so the check is made on use and not just at open.
  EXPECT_EQ(registry.list()["error"], "MODULE_LEASE_MIGRATION_REQUIRED");
  EXPECT_EQ(acquire_lease(registry, "norvi.clocks").status().code(), "MODULE_LEASE_MIGRATION_REQUIRED");
}

// Opens the built catalogue itself and not a copy, so this test must not change anything below it.
TEST_F(RegistryTest, BuiltInModulesVerifyInPlace) {
  auto registry = Registry::open(test::built_catalogue(), state);
  ASSERT_TRUE(registry.ok()) << registry.status().text();
  for (const char* id : {"norvi.clocks", "norvi.weather"}) {
    auto m = load_manifest(*registry, id);
    ASSERT_TRUE(m.ok()) << id << ": " << m.status().text();
    EXPECT_EQ(m->module_sha256, registry->catalogue.at(id).module_sha256);
    // The digest is worked out once more from the parsed manifest. Catalogue row, loaded manifest
    // and this value have to agree, which ties the seal to the file that was built.
    auto again = module_sha256(*parse_strict_json(read_file(test::built_catalogue() + "/" + id + "/module.json")));
    EXPECT_EQ(*again, m->module_sha256);
  }
  auto weather = load_manifest(*registry, "norvi.weather");
  EXPECT_EQ(weather->files.size(), 11u);
  EXPECT_EQ(weather->service_entrypoint, "service/norvi-weather-service");
  EXPECT_EQ(load_manifest(*registry, "norvi.nothing").status().code(), "MODULE_UNKNOWN");
  // The built catalogue keeps its modes whatever the umask was.
  EXPECT_EQ(mode_of(test::built_catalogue() + "/norvi.weather/service/norvi-weather-service"), 0755u);
  EXPECT_EQ(mode_of(test::built_catalogue() + "/norvi.weather/payload/vk-weather.js"), 0644u);
  EXPECT_EQ(mode_of(test::built_catalogue() + "/norvi.weather/payload"), 0755u);
}

// Each case changes one module in a fresh catalogue copy and expects load_manifest to answer with
// a code that names that kind of damage.
TEST_F(RegistryTest, EachTamperingHasItsCode) {
  const std::string weather = "/norvi.weather";
  const std::string clocks = "/norvi.clocks";
  // The manifest is always written back with an indent of two, whatever the change was. A change
  // that does nothing therefore tests that layout is not part of the seal.
  auto edit_manifest = [](const std::string& folder, const std::function<void(Json&)>& change) {
    Json m = *parse_strict_json(read_file(folder + "/module.json"));
    change(m);
    write_file(folder + "/module.json", m.dump(2), 0644);
  };
  // The tamper function receives the module's folder. A null code means that the module must still
  // load, as for a reindented manifest or an extra folder with nothing in it.
  struct Case {
    const char* what;
    const char* module;
    std::function<void(const std::string&)> tamper;
    const char* code;
  } cases[] = {
      {"reindented manifest", "norvi.clocks",
       [&](const std::string& f) { edit_manifest(f, [](Json&) {}); }, nullptr},
      {"empty extra folder", "norvi.clocks", [](const std::string& f) { ::mkdir((f + "/extra").c_str(), 0755); },
       nullptr},
      {"one byte changed", "norvi.clocks",
       [](const std::string& f) {
         std::string b = read_file(f + "/payload/vk-clocks.js");
         // Flipping the lowest bit keeps the length the same, so the contents alone give the
         // change away.
         b[0] ^= 1;
         write_file(f + "/payload/vk-clocks.js", b, 0644);
       },
       "MODULE_FILE_HASH_MISMATCH"},
      {"service byte changed", "norvi.weather",
       [](const std::string& f) {
         std::string b = read_file(f + "/service/norvi-weather-service");
         b[b.size() - 1] ^= 1;
         // Mode 0755 is kept on purpose: a service that is not executable has a code of its own,
         // and this case is about the hash.
         write_file(f + "/service/norvi-weather-service", b, 0755);
       },
       "MODULE_FILE_HASH_MISMATCH"},
      {"extra file", "norvi.weather",
       [](const std::string& f) { write_file(f + "/payload/.DS_Store", "x", 0644); }, "MODULE_FILE_SET_MISMATCH"},
      {"missing file", "norvi.weather",
       [](const std::string& f) { ::unlink((f + "/payload/vk-gaz-core.js").c_str()); }, "MODULE_FILE_SET_MISMATCH"},
      {"0775 folder", "norvi.weather", [](const std::string& f) { ::chmod((f + "/payload").c_str(), 0775); },
       "MODULE_DIRECTORY_INVALID"},
      {"0664 file", "norvi.clocks", [](const std::string& f) { ::chmod((f + "/payload/vk-clocks.css").c_str(), 0664); },
       "MODULE_FILE_WRITABLE"},
      {"symlink", "norvi.clocks",
       [](const std::string& f) {
         const std::string p = f + "/payload/vk-clocks.css";
         const std::string real = f + "/../vk-clocks.css";
         // The real file moves out of the module folder and the link takes its name. The file set
         // still looks complete and the bytes behind the link are right, so the link itself is
         // what gets refused.
         std::rename(p.c_str(), real.c_str());
         ::symlink(real.c_str(), p.c_str());
       },
       "MODULE_SYMLINK_REFUSED"},
      {"fifo", "norvi.clocks", [](const std::string& f) { ::mkfifo((f + "/payload/pipe").c_str(), 0644); },
       "MODULE_FILE_NOT_REGULAR"},
      {"bad network host", "norvi.weather",
       [&](const std::string& f) { edit_manifest(f, [](Json& m) { m["network_hosts"] = {"Api.open-meteo.com"}; }); },
       "MODULE_NETWORK_HOST_INVALID"},
      {"forbidden authority", "norvi.weather",
       [&](const std::string& f) {
         // Two things are wrong here at once, the access value and the permission. The expected
         // code shows that the access value is reported ahead of the permission.
         edit_manifest(f, [](Json& m) {
           m["Marlit_access"] = "READ";
           m["permissions"].push_back("sign");
         });
       },
       "MODULE_AUTHORITY_FORBIDDEN"},
      {"forbidden permission", "norvi.clocks",
       [&](const std::string& f) { edit_manifest(f, [](Json& m) { m["permissions"].push_back("Sign"); }); },
       "MODULE_AUTHORITY_PERMISSION_FORBIDDEN"},
      {"capability", "norvi.clocks",
       [&](const std::string& f) { edit_manifest(f, [](Json& m) { m["secrets"] = {"x"}; }); },
       "MODULE_CAPABILITY_FORBIDDEN"},
      {"duplicate permission", "norvi.weather",
       [&](const std::string& f) {
         // The repeated name is one that weather declares anyway, so the repetition is the only
         // thing to object to.
         edit_manifest(f, [](Json& m) { m["permissions"] = {"weather.local_profile", "weather.local_profile"}; });
       },
       "MANIFEST_DUPLICATE_VALUE"},
      {"extra member", "norvi.clocks",
       [&](const std::string& f) { edit_manifest(f, [](Json& m) { m["extra"] = 1; }); }, "MANIFEST_INVALID"},
      {"extra entry point member", "norvi.clocks",
       [&](const std::string& f) { edit_manifest(f, [](Json& m) { m["entrypoints"]["x"] = ""; }); },
       "MANIFEST_INVALID"},
      {"bad version", "norvi.clocks",
       [&](const std::string& f) { edit_manifest(f, [](Json& m) { m["module_version"] = "1.02.0"; }); },
       "MANIFEST_INVALID"},
      {"upper-case digest", "norvi.clocks",
       [&](const std::string& f) {
         // The length of 64 is right and the letters are hex digits, so the case fails on upper
         // case before any file is hashed against it.
         edit_manifest(f, [](Json& m) { m["files"]["payload/vk-clocks.js"] = std::string(64, 'A'); });
       },
       "MODULE_HASH_INVALID"},
      {"no entry point", "norvi.clocks",
       [&](const std::string& f) { edit_manifest(f, [](Json& m) { m["entrypoints"]["ui"] = Json::array(); }); },
       "MODULE_ENTRYPOINT_UNDECLARED"},
      {"bad scope", "norvi.weather",
       [&](const std::string& f) { edit_manifest(f, [](Json& m) { m["filesystem_scope"] = {"$HOME/x"}; }); },
       "MODULE_FILESYSTEM_SCOPE_INVALID"},
      {"self dependency", "norvi.clocks",
       [&](const std::string& f) { edit_manifest(f, [](Json& m) { m["dependencies"] = {"norvi.clocks"}; }); },
       "MODULE_DEPENDENCY_INVALID"},
      {"bad path", "norvi.clocks",
       [&](const std::string& f) {
         edit_manifest(f, [](Json& m) { m["files"]["a/../b"] = std::string(64, 'a'); });
       },
       "MODULE_PATH_INVALID"},
      {"allowed change without a new seal", "norvi.clocks",
       [&](const std::string& f) { edit_manifest(f, [](Json& m) { m["publisher"] = "Someone"; }); },
       "MODULE_CATALOGUE_MISMATCH"},
      {"service not executable", "norvi.weather",
       [](const std::string& f) { ::chmod((f + "/service/norvi-weather-service").c_str(), 0644); },
       "MODULE_EXECUTABLE_INVALID"},
      {"not JSON", "norvi.clocks", [](const std::string& f) { write_file(f + "/module.json", "{", 0644); },
       "JSON_INVALID"},
  };
  for (const auto& c : cases) {
    test::TempDir fresh;
    const std::string root = fresh.path() + "/catalogue";
    test::copy_tree(test::built_catalogue(), root);
    // The registry is opened before the damage is done, so the code has to come from load_manifest
    // and not from the open.
    auto registry = Registry::open(root, fresh.path() + "/state");
    ASSERT_TRUE(registry.ok());
    c.tamper(root + "/" + c.module);
    auto m = load_manifest(*registry, c.module);
    if (c.code == nullptr) {
      EXPECT_TRUE(m.ok()) << c.what << ": " << m.status().text();
    } else {
      // For a module that loaded by mistake the comparison fails as well, and the text names the
      // case.
      EXPECT_EQ(m.status().code(), c.code) << c.what;
    }
  }
  (void)weather;
  (void)clocks;
}

// With an empty journal each row is made from the catalogue and the manifest alone. State and
// health are both AVAILABLE, and the instance is 0 because no receipt has set one.
TEST_F(RegistryTest, ListOnAFreshRoot) {
  Registry registry = open_ok();
  const Json doc = registry.list();
  EXPECT_FALSE(doc.contains("error"));
  EXPECT_EQ(doc["schema"], "NORVI_BRACKENFOLD_REGISTRY_V1");
  EXPECT_EQ(doc["privilege_isolation"], "HOLD_SAME_UID");
  EXPECT_EQ(doc["authority_effect"], "NONE");
  EXPECT_EQ(doc["Marlit_access"], "NONE");
  // The head file stores 64 zeros for an empty journal, but the listing shows null in that place.
  EXPECT_TRUE(doc["receipt_head"].is_null());
  ASSERT_EQ(doc["modules"].size(), 2u);
  const Json& clocks = doc["modules"][0];
  const Json& weather = doc["modules"][1];
  EXPECT_EQ(clocks["module_id"], "norvi.clocks");
  EXPECT_EQ(weather["module_id"], "norvi.weather");
  for (const Json* row : {&clocks, &weather}) {
    const std::string id = (*row)["module_id"];
    EXPECT_EQ((*row)["module_version"], version[id]);
    EXPECT_EQ((*row)["module_sha256"], seal[id]);
    EXPECT_EQ((*row)["state"], "AVAILABLE");
    EXPECT_EQ((*row)["health"], "AVAILABLE");
    EXPECT_EQ((*row)["instance"], 0);
    EXPECT_EQ((*row)["removed"], false);
    EXPECT_TRUE((*row)["service_pid"].is_null());
    EXPECT_EQ((*row)["manifest_status"], "VERIFIED");
    // The full manifest is embedded in the row, so a member added to the manifest format changes
    // this number.
    EXPECT_EQ((*row)["manifest"].size(), 20u);
    EXPECT_EQ((*row)["ui_surfaces"], Json({"HOME", "TODAY"}));
  }
  // An empty service text is how a module without a service appears. The order of the three
  // payload files is compared too, since they form an array.
  EXPECT_EQ(clocks["entrypoints"],
            Json({{"service", ""}, {"ui", {"payload/vk-clocks.css", "payload/vk-clocks-data.js", "payload/vk-clocks.js"}}}));
  EXPECT_EQ(clocks["permissions_declared"], Json({"clocks.local_store"}));
  EXPECT_EQ(clocks["network_hosts"], Json::array());
  EXPECT_EQ(weather["entrypoints"]["service"], "service/norvi-weather-service");
  EXPECT_EQ(weather["network_hosts"], Json({"api.open-meteo.com"}));
  EXPECT_EQ(weather["permissions_declared"], Json({"weather.local_profile", "weather.provider_after_owner_enable"}));
  // Pins the number of members in a row without receipts, so a new member cannot slip in
  // unnoticed.
  EXPECT_EQ(clocks.size(), 14u);
}

// One module follows its receipts, the other was installed from a different build and has a
// damaged file. Both conditions must stay in their rows, while the listing as a whole reports no
// error.
TEST_F(RegistryTest, ListRowsFollowTheJournal) {
  Registry registry = open_ok();
  // Clocks reaches READY with health RUNNING; weather was installed under an earlier build.
  append(registry, {receipt("norvi.clocks", "INSTALL", "VERIFIED", "VERIFIED"),
                    receipt("norvi.clocks", "AWAIT_PERMISSIONS", "PERMISSIONS", "AWAITING_PERMISSIONS"),
                    receipt("norvi.clocks", "BIND", "BOUND", "BOUND", {"clocks.local_store"}),
                    receipt("norvi.clocks", "TRANSITION", "READY", "RUNNING", {"clocks.local_store"})});
  Receipt old = receipt("norvi.weather", "INSTALL", "VERIFIED", "VERIFIED");
  // Version is the only field changed; the digest is still that of the current build. A difference
  // in version alone is enough to set the receipts apart as another build's.
  old.module_version = "1.1.0";
  append(registry, {old});
  // A changed payload file stays in its row.
  std::string b = read_file(catalogue + "/norvi.weather/payload/vk-weather.css");
  // One added space breaks the file's hash. It does not touch the catalogue record, so the listing
  // itself still goes ahead.
  write_file(catalogue + "/norvi.weather/payload/vk-weather.css", b + " ", 0644);

  const Json doc = registry.list();
  ASSERT_FALSE(doc.contains("error")) << doc.dump();
  const Json& clocks = doc["modules"][0];
  EXPECT_EQ(clocks["event"], "TRANSITION");
  EXPECT_EQ(clocks["state"], "READY");
  EXPECT_EQ(clocks["health"], "RECOVERY_REQUIRED");  // no service in this handle
  // The row shows the module's latest receipt, which is the fourth line of the journal. The fifth
  // line belongs to weather.
  EXPECT_EQ(clocks["sequence"], 4);
  EXPECT_TRUE(clocks["service_pid"].is_null());
  EXPECT_EQ(clocks["permissions"], Json({"clocks.local_store"}));
  EXPECT_EQ(clocks["manifest_status"], "VERIFIED");
  const Json& weather = doc["modules"][1];
  // The old INSTALL does not count towards the current build, so the state goes back to AVAILABLE.
  // What the receipt said is kept in the members that begin with historical.
  EXPECT_EQ(weather["state"], "AVAILABLE");
  EXPECT_EQ(weather["health"], "HOLD");
  EXPECT_EQ(weather["epoch_status"], "QUARANTINED_BUILD");
  EXPECT_EQ(weather["historical_instance"], 1);
  EXPECT_EQ(weather["historical_module_version"], "1.1.0");
  // Equal to the current seal because the receipt was made with it, even though its version is
  // older.
  EXPECT_EQ(weather["historical_module_sha256"], seal["norvi.weather"]);
  EXPECT_EQ(weather["manifest_status"], "HOLD");
  EXPECT_EQ(weather["manifest_error"], "MODULE_FILE_HASH_MISMATCH");
  // A manifest that failed its check is left out of the row, and just the status and error remain.
  EXPECT_FALSE(weather.contains("manifest"));
  // The listing's head is the newest receipt of the whole journal. Here that is the receipt of the
  // quarantined weather build, which still belongs to the chain.
  EXPECT_EQ(doc["receipt_head"], parse_strict_json(read_file(state + "/receipt-head.json"))->at("receipt_sha256"));
}

TEST_F(RegistryTest, EmptyCatalogueListsNoRows) {
  // Written before the open, since a handle that was already open would answer CATALOGUE_CHANGED
  // instead.
  write_file(catalogue + "/registry.json", R"({"schema":"NORVI_MODULE_CATALOGUE_V1","modules":[]})", 0644);
  Registry registry = open_ok();
  const Json doc = registry.list();
  EXPECT_FALSE(doc.contains("error"));
  // No modules gives an empty array and not null, and it is told apart from a failed listing by
  // the missing error member.
  EXPECT_EQ(doc["modules"], Json::array());
}

}  // namespace
}  // namespace norvi_brackenfold
