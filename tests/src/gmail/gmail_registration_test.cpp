// The registration records and their decoders, the loose reading, loading, and provisioning from the carried
// registration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/src/gmail/gmail_fixtures.hpp"
#include "tests/support/rig.hpp"

namespace {

using namespace gmail_oauth;
using gmail_test::kClientId;
using gmail_test::kSecret;
using gmail_test::registration_json;
using gmail_test::SetupFolder;
using norvi::Json;
using test_support::names_in;
using test_support::slurp;
using test_support::TempDir;
using test_support::write_file;

// Dereferences the result without a check, so it is for text that is valid JSON. Cases with broken
// JSON go through the functions that take raw text or a file.
Json parse(const std::string& text) { return *norvi::parse_strict(text); }

TEST(GmailRecordsTest, DecodersTakeObjectAndArrayFormsAndRefuseTheRest) {
  auto only_id = decode_bundle(parse(R"({"installed":{"client_id":"x"}})"));
  ASSERT_TRUE(only_id.ok());
  EXPECT_EQ(only_id->installed.client_id, "x");
  // Members that are absent from the JSON decode to empty optionals and not to empty strings, so a
  // caller can tell the two apart.
  EXPECT_FALSE(only_id->installed.client_secret || only_id->installed.project_id || only_id->installed.redirect_uris);
  // The decoder treats null like an absent member. parse_registration is stricter here: its table
  // below refuses a null client_secret.
  auto null_secret = decode_installed(parse(R"({"client_id":"x","client_secret":null})"));
  ASSERT_TRUE(null_secret.ok());
  EXPECT_FALSE(null_secret->client_secret.has_value());
  // In the array form the position names the member: client_id is first, client_secret sixth and
  // redirect_uris seventh. The outer array is the bundle, with the installed record as its one
  // element.
  auto as_arrays = decode_bundle(parse(R"([["x",null,null,null,null,"s",["http://localhost"]]])"));
  ASSERT_TRUE(as_arrays.ok());
  EXPECT_EQ(as_arrays->installed.client_secret.value_or(""), "s");

  // Covers a missing client_id, unknown members at both levels, wrong types, an empty bundle, and
  // an array of eight elements where the record has seven places.
  for (const char* refused : {R"({"installed":{}})", R"({"installed":{"client_id":"x"},"web":{}})",
                              R"({"installed":{"client_id":"x","extra":1}})", R"({"installed":{"client_id":7}})",
                              R"({"installed":{"client_id":"x","redirect_uris":["a",1]}})", R"([])",
                              R"([["x",null,null,null,null,null,null,null]])", R"("text")"}) {
    EXPECT_FALSE(decode_bundle(parse(refused)).ok()) << refused;
  }

  // The order of the array form is id, address, name, category, connected_at.
  auto account = decode_account(parse(R"(["gmail-1","a@b.c","Name","WORK",5])"));
  ASSERT_TRUE(account.ok());
  EXPECT_EQ(account->connected_at, 5u);
  // The category is required, and connected_at must be written as a non-negative integer: even 1.0
  // is refused, though its value is whole. An unknown key or a sixth array element is refused as
  // well.
  for (const char* refused : {R"({"id":"i","address":"a","name":"n","connected_at":1})",
                              R"({"id":"i","address":"a","name":"n","category":"WORK","connected_at":-1})",
                              R"({"id":"i","address":"a","name":"n","category":"WORK","connected_at":1.5})",
                              R"({"id":"i","address":"a","name":"n","category":"WORK","connected_at":1.0})",
                              R"({"id":"i","address":"a","name":"n","category":"WORK","connected_at":1,"email":"a"})",
                              R"(["i","a","n","WORK",1,2])"}) {
    EXPECT_FALSE(decode_account(parse(refused)).ok()) << refused;
  }
}

TEST(GmailRegistrationTest, ParseRefusesWhatIsNotADesktopRegistration) {
  const std::string suffix = kClientIdSuffix;
  // Puts top in front of the installed member, so a non-empty top must end with its own comma, as
  // the web case does.
  auto with = [](const std::string& installed_members, const std::string& top = "") {
    return R"({)" + top + R"("installed":{)" + installed_members + "}}";
  };
  const std::string id = R"("client_id":")" + kClientId + R"(")";
  // The limit of 256 for client_id counts the suffix too, which is why the filler is 256 or 257
  // minus the suffix length. The secret has the same limit of 256, checked from both sides. In the
  // control character cases the raw strings keep the backslash, so the JSON parser makes the tab
  // and U+0085 and parse_registration meets the real characters.
  const struct {
    std::string json;
    bool accepted;
  } cases[] = {
      {with(id + R"(,"client_secret":")" + kSecret + R"(")"), true},
      {with(id), true},                                               // no secret, auth_uri or token_uri
      {with(id + R"(,"project_id":"p","redirect_uris":[1])"), true},  // other keys are not examined
      {with(R"("client_id":")" + std::string(256 - suffix.size(), 'a') + suffix + R"(")"), true},
      {with(R"("client_id":")" + std::string(257 - suffix.size(), 'a') + suffix + R"(")"), false},
      {with(id, R"("web":{},)"), false},
      {with(R"("client_id":"abcd)" + suffix + R"(")"), false},  // four characters before the suffix
      {with(R"("client_id":"abc/de)" + suffix + R"(")"), false},
      {with(R"("client_id":"abcdef.apps.example.com")"), false},
      {with(id + R"(,"client_secret":")" + std::string(257, 's') + R"(")"), false},
      {with(id + R"(,"client_secret":")" + std::string(256, 's') + R"(")"), true},
      {with(id + R"(,"client_secret":"a\tb")"), false},
      {with(id + R"(,"client_secret":"a\u0085b")"), false},
      {with(id + R"(,"client_secret":"")"), false},
      {with(id + R"(,"client_secret":null)"), false},
      {with(id + R"(,"auth_uri":"https://accounts.google.com/o/oauth2/v2/auth/")"), false},
      {with(id + R"(,"auth_uri":"https://accounts.google.com/o/oauth2/auth")"), true},
      {with(id + R"(,"token_uri":"https://oauth2.googleapis.com/token")"), true},
      {with(id + R"(,"token_uri":"https://oauth2.googleapis.com/token2")"), false},
      {R"({"installed":[]})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    // Each case is well-formed JSON, so a refusal comes from parse_registration and not from the
    // parser.
    auto parsed = parse_registration(parse(c.json));
    EXPECT_EQ(parsed.ok(), c.accepted) << c.json;
    if (!parsed.ok()) {
      // Each refusal gives the same text, so the caller learns that the registration is invalid
      // but not which member caused it.
      EXPECT_EQ(parsed.status().text(), kRegistrationInvalidText);
    }
  }
}

TEST(GmailRegistrationTest, LoadReadsTheFolderFileAndNamesEachTrouble) {
  // A default SetupFolder already holds a registration file, which is why the load right below
  // succeeds. The provisioning tests pass false to start without one.
  SetupFolder s;
  auto loaded = load_registration(s.folder());
  ASSERT_TRUE(loaded.ok()) << loaded.status().text();
  EXPECT_EQ(loaded->client_id, kClientId);
  EXPECT_EQ(loaded->client_secret->view(), kSecret);
  // The fingerprint is the SHA-256 of the client_id alone, so replacing the client_secret does not
  // change it.
  EXPECT_EQ(client_fingerprint(*loaded), sha256_hex(kClientId));

  const std::string path = s.file(kRegistrationFileName);
  write_file(path, "not json");
  EXPECT_EQ(load_registration(s.folder()).status().text(), kRegistrationNotJsonText);
  // The content is valid again, so the refusal is due to the mode: group read is enough to fail.
  write_file(path, registration_json(), 0640);
  EXPECT_EQ(load_registration(s.folder()).status().text(), kFilePrivateText);
  ::unlink(path.c_str());
  EXPECT_EQ(load_registration(s.folder()).status().text(), kRegistrationAbsentText);
  // The link target is a good registration, which shows that the file is refused for being reached
  // through a link.
  write_file(s.file("elsewhere.json"), registration_json());
  ::symlink(s.file("elsewhere.json").c_str(), path.c_str());
  EXPECT_EQ(load_registration(s.folder()).status().text(), kFileUnavailableText);
  ::unlink(path.c_str());
  ::symlink(s.file("nothing-there").c_str(), path.c_str());
  // A link whose target does not exist is reported as an absent file, while a link to an existing
  // file is reported as unavailable.
  EXPECT_EQ(load_registration(s.folder()).status().text(), kRegistrationAbsentText);
}

TEST(GmailRegistrationTest, CanonicalFormIsCompactSortedAndChecked) {
  // Whitespace, member order and a null member all differ from the canonical form here, so one
  // comparison covers the three changes.
  const std::string spaced = "  {\n \"installed\" : {\"client_secret\": \"" + kSecret + "\" ,\n  \"client_id\":\"" +
                             kClientId + "\", \"redirect_uris\": [\"http://localhost\"], \"project_id\": null } }\n";
  auto canonical = canonical_registration(spaced);
  ASSERT_TRUE(canonical.ok()) << canonical.status().text();
  // The members come out sorted by name, without whitespace, and the null project_id is dropped
  // and not written as null.
  EXPECT_EQ(canonical->view(), R"({"installed":{"client_id":")" + kClientId + R"(","client_secret":")" + kSecret +
                                   R"(","redirect_uris":["http://localhost"]}})");
  // Pins the byte length of the fixture's canonical form, so a change to the fixture or to the
  // writer shows up here.
  EXPECT_EQ(canonical_registration(registration_json())->size(), 156u);

  const std::string id = R"("client_id":")" + kClientId + R"(")";
  // This form is stricter than parse_registration, which leaves other members unexamined: here an
  // unknown member, an empty redirect_uris, a redirect with a port or a foreign certificate URL is
  // refused. A byte order mark, text after the object and empty input fail too.
  for (const std::string& refused :
       {std::string(R"({"installed":{)") + id + R"(},"web":{}})", R"({"installed":{)" + id + R"(,"extra":"x"}})",
        R"({"installed":{)" + id + R"(,"client_secret":"has space"}})",
        R"({"installed":{)" + id + R"(,"redirect_uris":[]}})",
        R"({"installed":{)" + id + R"(,"redirect_uris":["http://localhost:8080"]}})",
        R"({"installed":{)" + id + R"(,"auth_provider_x509_cert_url":"https://example.com"}})",
        std::string(R"({"installed":{"client_id":"abcd.apps.googleusercontent.com"}})"),
        std::string("\xEF\xBB\xBF") + registration_json(), registration_json() + " x", std::string()}) {
    EXPECT_FALSE(canonical_registration(refused).ok()) << refused;
  }
}

class GmailProvisionTest : public ::testing::Test {
 protected:
  // Starts without a registration file, so that provisioning has something to write.
  GmailProvisionTest() : s(false) {}
  // Writes the carried file with mode 0644: the source may be readable by others, unlike the
  // registration in the setup folder. Each call replaces the previous source, since the name is
  // fixed.
  std::string resource(const std::string& bytes) {
    write_file(res / "client.json", bytes, 0644);
    return res / "client.json";
  }
  std::vector<std::string> temps() {
    std::vector<std::string> out;
    for (const auto& n : names_in(s.folder())) {
      // rfind with position 0 can match just at the start, which makes it a test for the prefix.
      if (n.rfind(kProvisionTempPrefix, 0) == 0) out.push_back(n);
    }
    return out;
  }
  SetupFolder s;
  // A folder of its own for the source, so listings of the setup folder show nothing but what
  // provisioning left there.
  TempDir res;
};

TEST_F(GmailProvisionTest, WritesTheCanonicalFileOnceAndOnlyThen) {
  // The source has spaces and puts the secret first, so finding the canonical bytes later proves
  // that the file was rewritten and not copied.
  const std::string source =
      resource("{ \"installed\": { \"client_secret\": \"" + kSecret + "\", \"client_id\": \"" + kClientId + "\" } }\n");
  auto first = provision_registration_file(s.folder(), source);
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_EQ(*first, ProvisionOutcome::Written);
  const std::string path = s.file(kRegistrationFileName);
  struct stat before;
  // lstat describes the entry itself, so a symlink put in its place would not pass for the file.
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 07777, 0600u);
  // Publication can leave a second, temporary link to the same file. A count of one shows that it
  // was removed.
  EXPECT_EQ(before.st_nlink, 1u);
  EXPECT_EQ(slurp(path), registration_json());
  EXPECT_TRUE(temps().empty());

  EXPECT_EQ(*provision_registration_file(s.folder(), source), ProvisionOutcome::AlreadyPresent);
  struct stat after;
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  // An unchanged inode rules out a replacement by a new file, and the unchanged modification time
  // below rules out a rewrite in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(load_registration(s.folder()).ok());
}

TEST_F(GmailProvisionTest, WhatIsThereAlreadyWinsUntouched) {
  const std::string source = resource(registration_json());
  const std::string path = s.file(kRegistrationFileName);
  // Even a file that cannot be loaded counts as present. Provisioning leaves it alone, and
  // load_registration reports the trouble.
  write_file(path, "not json");
  EXPECT_EQ(*provision_registration_file(s.folder(), source), ProvisionOutcome::AlreadyPresent);
  EXPECT_EQ(slurp(path), "not json");
  EXPECT_EQ(load_registration(s.folder()).status().text(), kRegistrationNotJsonText);

  ::unlink(path.c_str());
  ::symlink(s.file("target").c_str(), path.c_str());  // a dangling link is neither followed nor replaced
  EXPECT_EQ(*provision_registration_file(s.folder(), source), ProvisionOutcome::AlreadyPresent);
  // Following the link would have created its target, so the missing target shows that nothing was
  // written through it.
  EXPECT_FALSE(test_support::exists(s.file("target")));
  EXPECT_EQ(load_registration(s.folder()).status().text(), kRegistrationAbsentText);
}

TEST_F(GmailProvisionTest, NothingCarriedWritesNothingAndABadOneIsRefusedByStage) {
  // A missing source, an empty source and an empty path all mean that nothing is carried, which is
  // an outcome and not an error.
  EXPECT_EQ(*provision_registration_file(s.folder(), res / "absent.json"), ProvisionOutcome::NothingBuiltIn);
  EXPECT_EQ(*provision_registration_file(s.folder(), resource("")), ProvisionOutcome::NothingBuiltIn);
  EXPECT_EQ(*provision_registration_file(s.folder(), ""), ProvisionOutcome::NothingBuiltIn);
  EXPECT_EQ(provision_registration_file(s.folder(),
                                        resource(R"({"installed":{"client_id":")" + kClientId + R"(","unknown":"x"}})"))
                .status()
                .text(),
            "GMAIL_BUNDLE_REFUSED:bundle_shape");
  // One byte above 32768. The text names the size stage although the spaces would not parse
  // either, so the size is judged before the content.
  EXPECT_EQ(provision_registration_file(s.folder(), resource(std::string(32769, ' '))).status().text(),
            "GMAIL_BUNDLE_REFUSED:bundle_size_or_type");
  // The source path is a directory here, which shares its stage name with an oversized file.
  EXPECT_EQ(provision_registration_file(s.folder(), res.path()).status().text(),
            "GMAIL_BUNDLE_REFUSED:bundle_size_or_type");
  EXPECT_EQ(provision_registration_file("relative", resource(registration_json())).status().text(),
            "GMAIL_BUNDLE_REFUSED:path");
  ::chmod(s.folder().c_str(), 0750);
  // The source is good, so the refusal comes from the group access on the setup folder.
  EXPECT_EQ(provision_registration_file(s.folder(), resource(registration_json())).status().text(),
            "GMAIL_BUNDLE_REFUSED:folder");
  ::chmod(s.folder().c_str(), 0700);
  // None of the calls above may leave a registration or a temporary file behind.
  EXPECT_TRUE(names_in(s.folder()).empty());
}

TEST_F(GmailProvisionTest, SweepKeepsYoungTempsAndRemovesStaleOnesOfOurs) {
  // Sets the times after writing, because the write itself would set them to the current time.
  auto make_temp = [&](const std::string& name, time_t age_seconds) {
    write_file(s.file(name), "x");
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - age_seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, s.file(name).c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  const std::string young = std::string(kProvisionTempPrefix) + "1-1";
  const std::string old = std::string(kProvisionTempPrefix) + "2-2";
  // Looks much like a temporary name but lacks the full prefix, so it has to survive although it
  // is as old as the stale one.
  const std::string other_name = ".google-desktop-client.json.provisio";
  make_temp(young, 10);
  make_temp(old, 120);
  make_temp(other_name, 120);
  // The sweep has no call of its own here: it runs as part of provisioning. The file of 10 seconds
  // stays and the one of 120 seconds goes, so the age limit lies between them.
  ASSERT_EQ(*provision_registration_file(s.folder(), resource(registration_json())), ProvisionOutcome::Written);
  EXPECT_TRUE(test_support::exists(s.file(young)));
  EXPECT_FALSE(test_support::exists(s.file(old)));
  EXPECT_TRUE(test_support::exists(s.file(other_name)));

  // A registration left with two links by an interrupted publication: its temporary link goes, the file stays.
  ASSERT_EQ(::link(s.file(kRegistrationFileName).c_str(), s.file(std::string(kProvisionTempPrefix) + "3-3").c_str()),
            0);
  // The link shares the inode and times of a registration written moments ago, so its age cannot
  // be what removes it. The younger temporary file, which is not a link to the registration, still
  // stays. The sweep also runs when the answer is AlreadyPresent.
  EXPECT_EQ(*provision_registration_file(s.folder(), resource(registration_json())), ProvisionOutcome::AlreadyPresent);
  EXPECT_FALSE(test_support::exists(s.file(std::string(kProvisionTempPrefix) + "3-3")));
  EXPECT_TRUE(test_support::exists(s.file(young)));
}

TEST_F(GmailProvisionTest, SweepNeverRemovesAnotherUsersFile) {
  // Giving a file to another user with chown needs root, so the test depends on it.
  NORVI_NEEDS_ROOT("making a file of another user needs root");
  const std::string foreign = std::string(kProvisionTempPrefix) + "9-9";
  write_file(s.file(foreign), "x");
  // At 600 seconds it is well past the 120 that suffice for a file of our own, which leaves the
  // owner as the reason it is kept.
  struct timespec times[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  ::utimensat(AT_FDCWD, s.file(foreign).c_str(), times, 0);
  ASSERT_EQ(::chown(s.file(foreign).c_str(), 65534, 65534), 0);
  ASSERT_EQ(*provision_registration_file(s.folder(), resource(registration_json())), ProvisionOutcome::Written);
  EXPECT_TRUE(test_support::exists(s.file(foreign)));
}

}  // namespace
