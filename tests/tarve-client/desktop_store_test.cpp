/*
 * Checks how a device's identity is minted, loaded, saved and guarded in its private directory,
 * and how hub errors turn into texts and connection states. Most store tests arrange files in a
 * temporary directory, call Desktop::open() and compare the refusal text and the bytes left on
 * disk. Others open first and then change the file or the memory behind the handle, because the
 * handle holds the identity it opened with and later calls compare the record with it. The rule
 * behind nearly all of them is that a refusal changes nothing on disk. No hub is needed.
 */
#include "desktop/tarve-client/src/desktop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "tests/support/fs_fixtures.hpp"

using tarve_client::Desktop;
using tarve_client::TarveConnection;
using tarve_client::TarveError;

namespace {

using test_support::TempDir;
using test_support::exists;
using test_support::mode_of;
using test_support::slurp;
using test_support::write_file;

// Repeats one byte n times. The length makes a seed valid (32) or not, and another fill byte gives
// a different key of the same length.
std::string seed_b64(std::size_t n, char fill = 'k') {
  return norvi::crypto::base64_encode(std::string(n, fill));
}
// Built as plain text, not through the JSON library, so that a test can write records the library
// would not produce, such as a key given twice. `extra` has to bring its own leading comma.
std::string device_json(const std::string& id, const std::string& secret, const std::string& extra = "") {
  return "{\"device_id\":\"" + id + "\",\"device_secret_b64\":\"" + secret + "\"" + extra + ",\"revoked\":false}";
}
// An empty string means that the directory opened, so a comparison with an expected refusal fails
// in that case.
std::string open_error(const std::string& dir) {
  auto d = Desktop::open(dir);
  return d.ok() ? "" : d.status().text();
}

}  // namespace

TEST(DesktopStore, MintsOnceAndLoadsTheSameIdentity) {
  TempDir t;
  // Neither level exists yet. open() has to make both, and the checks below want the parent
  // private as well.
  const std::string dir = t / "data/org.velko.norvi.lite";
  auto first = Desktop::open(dir);
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_EQ(mode_of(t / "data"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/device.json"), 0600u);
  EXPECT_EQ(mode_of(dir + "/.device.lock"), 0600u);

  const std::string text = slurp(dir + "/device.json");
  // The pattern has to match the whole file, so it also fixes the key order, the two-space indent
  // and the lack of a final newline. 43 base64 characters and one "=" are a seed of 32 bytes.
  const std::regex shape(
      "\\{\n"
      "  \"device_id\": \"dev-[0-9a-f]{16}\",\n"
      "  \"device_secret_b64\": \"[A-Za-z0-9+/]{43}=\",\n"
      "  \"tarve_url\": null,\n"
      "  \"tarve_id\": null,\n"
      "  \"tarve_pubkey_b64\": null,\n"
      "  \"credential\": null,\n"
      "  \"pairing_id\": null,\n"
      "  \"approval_code\": null,\n"
      "  \"revoked\": false\n"
      "\\}");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  const std::string id = first->store().device_id;
  EXPECT_EQ(first->connection(), TarveConnection::Unpaired);

  // The first handle is still open, so the directory's lock cannot be held for as long as a
  // Desktop lives, only while it works on the files.
  auto second = Desktop::open(dir);
  ASSERT_TRUE(second.ok()) << second.status().text();
  EXPECT_EQ(second->store().device_id, id);
  EXPECT_EQ(second->public_key(), first->public_key());
  // Loading an existing identity leaves the record as it was, byte for byte.
  EXPECT_EQ(slurp(dir + "/device.json"), text);
  auto verified = second->verified_local_device_id();
  ASSERT_TRUE(verified.ok()) << verified.status().text();
  EXPECT_EQ(*verified, id);

  // The device key signs; the signature checks against the public key.
  auto sig = second->sign("GET|/desktop/v1/tarve/status|1|x");
  EXPECT_TRUE(norvi::crypto::ed25519_verify(second->public_key().data(), "GET|/desktop/v1/tarve/status|1|x",
                                            sig.data()));
  // Only the device directory's own records were made.
  EXPECT_FALSE(exists(dir + "/drafts.json"));
}

TEST(DesktopStore, SaveWritesTheRecordInFileOrder) {
  TempDir t;
  auto desk = Desktop::open(t / "d");
  ASSERT_TRUE(desk.ok());
  auto& s = desk->store_mut();
  s.tarve_url = "http://127.0.0.1:7433";
  s.tarve_id = "tarve-1";
  s.tarve_pubkey_b64 = "cHVi";
  // The keys are given out of order on purpose. Inside the credential they are saved sorted, body
  // before tarve_sig and a before b, while the record's own fields keep their fixed order.
  s.credential = norvi::Json::parse(R"({"tarve_sig":"c2ln","body":{"b":1,"a":"x"}})");
  ASSERT_TRUE(desk->save().ok());
  // The state follows from the fields alone. The key and signature stored here are far too short
  // to be real, so nothing was verified to reach Connected.
  EXPECT_EQ(desk->connection(), TarveConnection::Connected);
  const std::string text = slurp(t / "d/device.json");
  // Only the end of the file is compared, because the device id and secret before it are new in
  // each run.
  const std::string tail =
      "  \"tarve_url\": \"http://127.0.0.1:7433\",\n"
      "  \"tarve_id\": \"tarve-1\",\n"
      "  \"tarve_pubkey_b64\": \"cHVi\",\n"
      "  \"credential\": {\n"
      "    \"body\": {\n"
      "      \"a\": \"x\",\n"
      "      \"b\": 1\n"
      "    },\n"
      "    \"tarve_sig\": \"c2ln\"\n"
      "  },\n"
      "  \"pairing_id\": null,\n"
      "  \"approval_code\": null,\n"
      "  \"revoked\": false\n"
      "}";
  // Stops the test if the file is too short. Otherwise the subtraction below would wrap around,
  // being unsigned, and substr() would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  auto reopened = Desktop::open(t / "d");
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->store().tarve_id, "tarve-1");
  EXPECT_EQ(reopened->store().credential, s.credential);
}

// Each case puts one fault into a fresh directory and expects open() to refuse it without
// repairing, replacing or creating anything.
TEST(DesktopStore, OpeningRefusals) {
  struct Case {
    const char* name;
    // Called with a directory that already exists with mode 0700, so the refusal comes from the
    // files put into it and not from the directory.
    std::function<void(const std::string& dir)> arrange;
    std::string text;
  };
  const std::string secret = seed_b64(32);
  // The seeds of 31 and 33 bytes sit on either side of the one valid length. The draft files
  // beside a missing identity show that open() mints only where no earlier records would be
  // orphaned.
  const Case cases[] = {
      {"drafts beside a missing identity", [](const std::string& d) { write_file(d + "/drafts.json", "[]"); },
       "LOCAL: identity missing beside existing private records; nothing was minted"},
      {"route_forever beside a missing identity",
       [](const std::string& d) { write_file(d + "/route_forever.json", "{}"); },
       "LOCAL: identity missing beside existing private records; nothing was minted"},
      {"empty device id", [&](const std::string& d) { write_file(d + "/device.json", device_json("", secret)); },
       "LOCAL: invalid saved device identity; nothing was minted"},
      {"31-byte seed",
       [](const std::string& d) { write_file(d + "/device.json", device_json("dev-1", seed_b64(31))); },
       "LOCAL: bad device key"},
      {"33-byte seed",
       [](const std::string& d) { write_file(d + "/device.json", device_json("dev-1", seed_b64(33))); },
       "LOCAL: bad device key"},
      {"record without revoked",
       [&](const std::string& d) {
         // Written out by hand, since device_json() adds "revoked" to each record it makes.
         write_file(d + "/device.json", "{\"device_id\":\"dev-1\",\"device_secret_b64\":\"" + secret + "\"}");
       },
       "LOCAL: missing field `revoked`"},
      {"key given twice",
       [&](const std::string& d) {
         write_file(d + "/device.json", device_json("dev-1", secret, ",\"device_id\":\"dev-2\""));
       },
       ""},  // any refusal
      {"record with mode 0644",
       [&](const std::string& d) { write_file(d + "/device.json", device_json("dev-1", secret), 0644); },
       "LOCAL: private record must be a current-UID owned, single-link, regular mode-0600 file"},
      {"record with a second link",
       [&](const std::string& d) {
         write_file(d + "/device.json", device_json("dev-1", secret));
         // The hard link raises the link count to 2, which means the secret can also be reached
         // under a second name. The ASSERT leaves only this lambda.
         ASSERT_EQ(::link((d + "/device.json").c_str(), (d + "/copy").c_str()), 0);
       },
       "LOCAL: private record must be a current-UID owned, single-link, regular mode-0600 file"},
      {"legacy draft without text",
       [&](const std::string& d) {
         // The identity is valid here, so opening gets as far as the drafts and fails there.
         write_file(d + "/device.json", device_json("dev-1", secret));
         write_file(d + "/drafts.json", "[{\"body\":\"no text\"}]");
       },
       "LOCAL: legacy draft missing text"},
  };
  for (const Case& c : cases) {
    TempDir t;
    const std::string dir = t / "d";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    c.arrange(dir);
    // A missing file is noted as an empty string, so the comparison after the call also catches a
    // record that was minted against the rule.
    const std::string before = exists(dir + "/device.json") ? slurp(dir + "/device.json") : "";
    const std::string drafts = exists(dir + "/drafts.json") ? slurp(dir + "/drafts.json") : "";
    const std::string err = open_error(dir);
    if (c.text.empty()) {
      // For the case with no fixed text. An open that succeeded gives an empty string, which lacks
      // the prefix and fails here.
      EXPECT_EQ(err.rfind("LOCAL: ", 0), 0u) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err, c.text) << c.name;
    }
    EXPECT_EQ(exists(dir + "/device.json") ? slurp(dir + "/device.json") : "", before) << c.name;
    EXPECT_EQ(exists(dir + "/drafts.json") ? slurp(dir + "/drafts.json") : "", drafts) << c.name;
  }

  TempDir t;
  // mkdir() applies the umask to its mode, so the chmod after it is what makes the directory 0755
  // for certain.
  ASSERT_EQ(::mkdir((t / "open").c_str(), 0755), 0);
  ::chmod((t / "open").c_str(), 0755);
  EXPECT_EQ(open_error(t / "open"),
            "LOCAL: private directory must already be current-UID owned mode 0700; existing permissions are not "
            "migrated");
  // open() must neither tighten the directory by itself nor write a secret into it.
  EXPECT_EQ(mode_of(t / "open"), 0755u);
  EXPECT_FALSE(exists(t / "open/device.json"));
}

// An identity that records beside it were made under (the hub client's own drafts, or the caller's, such as a move
// made under it) is never made anew: missing, or damaged, it is refused about "device.json" as one that only its own
// bytes mend. One that nothing is bound to is made anew when missing, and refused as one to set aside when damaged.
TEST(DesktopStore, AnIdentityBoundBesideIsNeverMadeAnewAndIsToldAsBound) {
  using Form = norvi::RefusedPath::Form;
  struct Case {
    const char* name;
    // What the caller's callback will answer when open() asks whether records of the caller's own
    // were made under this identity.
    bool bound_beside;
    std::function<void(const std::string& dir)> arrange;
    std::string text;  // empty: any refusal
    std::optional<Form> form;  // nullopt: opening mints
  };
  // The three "not json" rows hold the same damage and differ only in what lies beside it, which
  // alone decides between kBoundKeyRecord and kKeyRecord. Their texts are left empty, as they
  // depend on the parser.
  const Case cases[] = {
      {"missing, a move made under it", true, [](const std::string&) {},
       "LOCAL: identity missing beside records made under it; nothing was minted", Form::kBoundKeyRecord},
      {"missing, drafts beside it", false, [](const std::string& d) { write_file(d + "/drafts.json", "[]"); },
       "LOCAL: identity missing beside existing private records; nothing was minted", Form::kBoundKeyRecord},
      {"damaged, a move made under it", true, [](const std::string& d) { write_file(d + "/device.json", "not json"); },
       "", Form::kBoundKeyRecord},
      {"damaged, drafts beside it", false,
       [](const std::string& d) {
         write_file(d + "/device.json", "not json");
         write_file(d + "/drafts.json", "[]");
       },
       "", Form::kBoundKeyRecord},
      {"damaged, nothing bound to it", false, [](const std::string& d) { write_file(d + "/device.json", "not json"); },
       "", Form::kKeyRecord},
      {"missing, nothing bound to it", false, [](const std::string&) {}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string dir = t / "d";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    c.arrange(dir);
    const std::string before = exists(dir + "/device.json") ? slurp(dir + "/device.json") : "";
    // The callback speaks for records kept outside this directory. Drafts inside it are found by
    // open() itself, which is why those rows count as bound although the callback says false.
    auto opened = Desktop::open(dir, [&c] { return c.bound_beside; });
    // With nothing bound and no file, a new identity is the right outcome, so this row must
    // succeed and leave a record.
    if (!c.form) {
      ASSERT_TRUE(opened.ok()) << opened.status().text();
      EXPECT_TRUE(exists(dir + "/device.json"));
      continue;
    }
    ASSERT_FALSE(opened.ok());
    if (!c.text.empty()) EXPECT_EQ(opened.status().text(), c.text);
    // Must hold before about() is read below. The path and form let a caller tell which file is
    // concerned and how it can be mended, without parsing the message.
    ASSERT_TRUE(opened.status().about().has_value()) << opened.status().text();
    EXPECT_EQ(opened.status().about()->path, dir + "/device.json");
    EXPECT_EQ(opened.status().about()->form, *c.form);
    EXPECT_EQ(exists(dir + "/device.json") ? slurp(dir + "/device.json") : "", before);
  }
}

// An unknown key does not stop the record from loading, but it is not kept in the store either, so
// the next save writes the known fields only.
TEST(DesktopStore, ExtraKeysAreDroppedAtTheNextSave) {
  TempDir t;
  const std::string dir = t / "d";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  write_file(dir + "/device.json", device_json("dev-0123456789abcdef", seed_b64(32), ",\"nickname\":\"x\""));
  auto desk = Desktop::open(dir);
  ASSERT_TRUE(desk.ok()) << desk.status().text();
  EXPECT_EQ(desk->store().device_id, "dev-0123456789abcdef");
  ASSERT_TRUE(desk->save().ok());
  EXPECT_EQ(slurp(dir + "/device.json").find("nickname"), std::string::npos);
}

TEST(DesktopStore, CustodyRefusesAnotherKeyOnDisk) {
  TempDir t;
  const std::string dir = t / "d";
  auto desk = Desktop::open(dir);
  ASSERT_TRUE(desk.ok());
  // The same device id with another seed, so only the comparison of keys can notice the swap.
  const std::string other = device_json(desk->store().device_id, seed_b64(32, 'z'));
  write_file(dir + "/other.json", other);
  // Renamed into place behind the open handle, as another process replacing the file would do.
  // save() has to look at the disk before it writes.
  ASSERT_EQ(::rename((dir + "/other.json").c_str(), (dir + "/device.json").c_str()), 0);
  EXPECT_EQ(desk->save().text(), "LOCAL: saved device key changed; original identity remains held");
  EXPECT_EQ(slurp(dir + "/device.json"), other);
  EXPECT_EQ(desk->verified_local_device_id().status().text(),
            "LOCAL: saved device key changed; original identity remains held");

  // A missing file is not taken as a free place to write: save() updates a record that is there
  // and never brings one back.
  ASSERT_EQ(::unlink((dir + "/device.json").c_str()), 0);
  EXPECT_EQ(desk->save().text(), "LOCAL: saved device identity disappeared; nothing was recreated");
  EXPECT_FALSE(exists(dir + "/device.json"));
}

// The verified id reads the record afresh every time: a change after a proved read is seen at the next one, and
// a record put back as it was passes again.
TEST(DesktopStore, VerifiedIdSeesEveryChangeOfTheRecord) {
  TempDir t;
  const std::string dir = t / "d";
  auto desk = Desktop::open(dir);
  ASSERT_TRUE(desk.ok());
  const std::string id = desk->store().device_id;
  const std::string original = slurp(dir + "/device.json");
  ASSERT_TRUE(desk->verified_local_device_id().ok());
  // Asked twice with no change between, to show that a repeated proof passes as well as the first.
  ASSERT_TRUE(desk->verified_local_device_id().ok());

  std::string renamed = original;
  // Only the id changes. The key stays the same, so this row reaches the comparison of ids and
  // gets its own message.
  renamed.replace(renamed.find(id), id.size(), "dev-ffffffffffffffff");
  // The rows run in order on one open handle, each replacing the file left by the row before. The
  // original comes back after a refusal, which shows that a refusal is not remembered. The row one
  // byte short lacks the closing brace and so cannot be parsed.
  const struct {
    std::string bytes;
    std::string text;  // empty: the id is answered
  } cases[] = {
      {renamed, "LOCAL: saved native identity changed"},
      {original, ""},
      {device_json(id, seed_b64(32, 'z')), "LOCAL: saved device key changed; original identity remains held"},
      {original.substr(0, original.size() - 1), "LOCAL"},
      {original, ""},
  };
  for (const auto& c : cases) {
    write_file(dir + "/next.json", c.bytes);
    ASSERT_EQ(::rename((dir + "/next.json").c_str(), (dir + "/device.json").c_str()), 0);
    auto verified = desk->verified_local_device_id();
    if (c.text.empty()) {
      ASSERT_TRUE(verified.ok()) << verified.status().text();
      EXPECT_EQ(*verified, id);
    } else {
      ASSERT_FALSE(verified.ok());
      // Compares the beginning only, because the short row expects no more than "LOCAL" and leaves
      // the parser's message open.
      EXPECT_EQ(verified.status().text().rfind(c.text, 0), 0u) << verified.status().text();
    }
  }
}

// Here the file is right and the memory is wrong. A key of full length that differs and one of 16
// bytes are refused alike, before anything is written, so a mistaken change in memory cannot
// destroy the saved secret.
TEST(DesktopStore, SaveRefusesADifferentKeyInMemory) {
  TempDir t;
  auto desk = Desktop::open(t / "d");
  ASSERT_TRUE(desk.ok());
  const std::string before = slurp(t / "d/device.json");
  desk->store_mut().device_secret_b64 = seed_b64(32, 'q');
  EXPECT_EQ(desk->save().text(), "LOCAL: refusing a partial or different device key");
  desk->store_mut().device_secret_b64 = seed_b64(16);
  EXPECT_EQ(desk->save().text(), "LOCAL: refusing a partial or different device key");
  EXPECT_EQ(slurp(t / "d/device.json"), before);
}

TEST(DesktopStore, DeviceLockBusy) {
  TempDir t;
  const std::string dir = t / "d";
  // Makes the directory and its record. The handle is a temporary and is gone at the end of this
  // line.
  ASSERT_TRUE(Desktop::open(dir).ok());
  auto other = tarve_client::unix_private::open_directory(dir, false);
  ASSERT_TRUE(other.ok());
  // Held by `held` until the test ends. Both takers are in this one process, so the lock must be
  // of a kind that conflicts between two opens of the file; POSIX record locks from fcntl() would
  // not.
  auto held = tarve_client::unix_private::acquire_lock(*other, ".device.lock", std::chrono::seconds(2));
  ASSERT_TRUE(held.ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(open_error(dir), "LOCAL: private initialization/update lock busy");
  // open() has to wait for the lock before it gives up, so that a brief holder does not make it
  // fail. The bound is set a little under two seconds to leave room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
}

TEST(DesktopStore, LegacyDraftsGetIdsOnce) {
  TempDir t;
  const std::string dir = t / "d";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  write_file(dir + "/device.json", device_json("dev-0123456789abcdef", seed_b64(32)));
  // The first draft has no message id and the second has one. That alone decides which is
  // upgraded.
  write_file(dir + "/drafts.json",
             R"([{"text":"old","state":"X","z":1},{"text":"kept","client_msg_id":"abc","state":"SENT"}])");
  ASSERT_TRUE(Desktop::open(dir).ok());
  const std::string upgraded = slurp(dir + "/drafts.json");
  auto drafts = norvi::Json::parse(upgraded);
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_TRUE(std::regex_match(drafts[0]["client_msg_id"].get<std::string>(), std::regex("[0-9a-f]{16}")));
  // Without an id it cannot be known whether the draft was delivered, so its old state "X" is
  // replaced. Fields such as "z" are carried over untouched.
  EXPECT_EQ(drafts[0]["state"], "LEGACY_DELIVERY_UNKNOWN");
  EXPECT_EQ(drafts[0]["z"], 1);
  EXPECT_EQ(drafts[1]["client_msg_id"], "abc");
  EXPECT_EQ(drafts[1]["state"], "SENT");
  EXPECT_EQ(upgraded.rfind("[\n  {\n    \"client_msg_id\": ", 0), 0u) << upgraded;
  EXPECT_NE(upgraded.back(), '\n');
  // Nothing left to upgrade: the file stays as it is.
  struct stat before;
  ASSERT_EQ(::stat((dir + "/drafts.json").c_str(), &before), 0);
  ASSERT_TRUE(Desktop::open(dir).ok());
  struct stat after;
  ASSERT_EQ(::stat((dir + "/drafts.json").c_str(), &after), 0);
  // The same inode means that the file was not replaced by a new one. The ids given in the first
  // upgrade therefore stay the same on each later open.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(TarveErrors, TextsWordsAndCredentialCodes) {
  EXPECT_EQ(TarveError::offline("could not connect").text(), "TARVE_OFFLINE: could not connect");
  EXPECT_EQ(TarveError::fake_tarve("bad tarve key").text(), "FAKE_TARVE: bad tarve key");
  EXPECT_EQ(TarveError::revoked().text(), "REVOKED");
  EXPECT_EQ(TarveError::protocol("x").text(), "PROTOCOL: x");
  EXPECT_EQ(TarveError::local("y").text(), "LOCAL: y");

  struct Case {
    const char* code;
    const char* text;
    TarveConnection word;
  };
  // Codes are matched exactly, including case: "CREDENTIAL_EXPIRED" asks for repair, while
  // "credential_expired" is an ordinary refusal and reads as Degraded. An empty code is a refusal
  // with nothing after the colon.
  const Case cases[] = {
      {"REVOKED", "REVOKED", TarveConnection::Revoked},
      {"BAD_SCOPE", "REPAIR_REQUIRED: BAD_SCOPE", TarveConnection::RepairRequired},
      {"UNKNOWN_DEVICE", "REPAIR_REQUIRED: UNKNOWN_DEVICE", TarveConnection::RepairRequired},
      {"REPAIR_REQUIRED", "REPAIR_REQUIRED: REPAIR_REQUIRED", TarveConnection::RepairRequired},
      {"CREDENTIAL_EXPIRED", "REPAIR_REQUIRED: CREDENTIAL_EXPIRED", TarveConnection::RepairRequired},
      {"CREDENTIAL_INVALID", "REPAIR_REQUIRED: CREDENTIAL_INVALID", TarveConnection::RepairRequired},
      {"credential_expired", "REFUSED: credential_expired", TarveConnection::Degraded},
      {"", "REFUSED: ", TarveConnection::Degraded},
  };
  for (const Case& c : cases) {
    TarveError e = tarve_client::credential_error(c.code);
    EXPECT_EQ(e.text(), c.text) << c.code;
    EXPECT_EQ(tarve_client::connection_of(e), c.word) << c.code;
    // Through a Status and back unchanged.
    EXPECT_EQ(TarveError::from(e.status()), e) << c.code;
    EXPECT_EQ(e.status().text(), c.text);
  }
  // A transport failure keeps its message but not its code and counts as offline. The overload
  // with an HTTP status means that the hub did answer, so it becomes a refusal.
  EXPECT_EQ(tarve_client::net_err(norvi::Status::Error("HTTP_TRANSPORT", "Connection refused")).text(),
            "TARVE_OFFLINE: Connection refused");
  EXPECT_EQ(tarve_client::net_err(503, "busy").text(), "REFUSED: 503 busy");
  // The two bytes are not valid UTF-8 and are dropped, which leaves the status and the space after
  // it.
  EXPECT_EQ(tarve_client::net_err(500, std::string("\xff\xfe", 2)).text(), "REFUSED: 500 ");
  EXPECT_EQ(tarve_client::connection_of(TarveError::offline("x")), TarveConnection::Offline);
  EXPECT_EQ(tarve_client::connection_of(TarveError::fake_tarve("x")), TarveConnection::FakeTarve);
  EXPECT_EQ(tarve_client::connection_of(TarveError::local("x")), TarveConnection::Degraded);

  tarve_client::Store s;
  s.pairing_id = "p";
  EXPECT_EQ(tarve_client::connection_of(s), TarveConnection::Pairing);
  // The pairing id is still set, so this shows that revocation outranks a pending pairing.
  s.revoked = true;
  EXPECT_EQ(tarve_client::connection_of(s), TarveConnection::Revoked);
  EXPECT_STREQ(tarve_client::connection_word(TarveConnection::RepairRequired), "RepairRequired");
  // Only a floor is checked, since the value moves with the system clock.
  EXPECT_GT(tarve_client::now(), 1700000000u);
}
