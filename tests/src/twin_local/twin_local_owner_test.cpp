// Owner snapshots, owner keys and bindings, and the owner guards.
#include "twin_local/twin_local_owner.hpp"

#include <chrono>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "tests/src/twin_local/twin_local_fixtures.hpp"
#include "tests/support/rig.hpp"
#include "twin_local/twin_local_owner_guard.hpp"

namespace {

using test_support::TempDir;
using test_support::write_file;
using twin_test::code_of;

// Captures a root whose device.json holds `bytes` (written with `mode`): "ok", "none" or the code.
std::string capture_code(const std::string& bytes, mode_t mode = 0600) {
  TempDir t;
  const std::string root = twin_test::make_channel_root(t, velko_norvi::channel_ids::kFreeAppId, "");
  write_file(root + "/device.json", bytes, mode);
  auto owner = twin_local::capture_saved_owner(root);
  // A failed capture and a missing file are different results: the first carries a code, the
  // second is a success whose optional is empty.
  if (!owner.ok()) return owner.status().code();
  return owner->has_value() ? "ok" : "none";
}

// Spaces after the closing brace are legal JSON whitespace, so padding changes the size without
// changing the meaning. A size below the text's length would cut the text.
std::string padded_to(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

}  // namespace

TEST(OwnerSnapshot, SizeAndDecodingRules) {
  // The shortest useful document: the cases below vary its size, its tail or its content one at a
  // time.
  const std::string base = "{\"device_id\":\"x\"}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "TWIN_SOURCE_OWNER_UNSAFE"},
      {padded_to(base, 1048577), "TWIN_SOURCE_OWNER_UNSAFE"},
      {padded_to(base, 1048576), "ok"},
      {base + "\n", "ok"},
      {base + " \t\r\n", "ok"},
      {base + "x", "TWIN_SOURCE_OWNER_INVALID"},
      {base + base, "TWIN_SOURCE_OWNER_INVALID"},
      {"\xEF\xBB\xBF" + base, "TWIN_SOURCE_OWNER_INVALID"},
      {base + std::string("\0", 1) + "junk", "TWIN_SOURCE_OWNER_INVALID"},
      {"{\"device_id\":\"x\",\"device_id\":\"x\"}", "TWIN_SOURCE_OWNER_INVALID"},
      {"{\"device_id\":\"x\",\"\\u0064evice_id\":\"y\"}", "TWIN_SOURCE_OWNER_INVALID"},
      {"{\"device_id\":\"x\",\"other\":[1,{\"a\":null}],\"n\":1.5}", "ok"},
      {"{\"device_id\":7}", "TWIN_SOURCE_OWNER_INVALID"},
      {"{\"id\":\"x\"}", "TWIN_SOURCE_OWNER_INVALID"},
      {"[\"x\"]", "TWIN_SOURCE_OWNER_INVALID"},
      {"{\"device_id\":\"" + std::string(512, 'a') + "\"}", "ok"},
      {"{\"device_id\":\"" + std::string(513, 'a') + "\"}", "TWIN_SOURCE_OWNER_INVALID"},
      {"{\"device_id\":\"\"}", "TWIN_SOURCE_OWNER_INVALID"},
      {"{\"device_id\":\"a\\tb\"}", "TWIN_SOURCE_OWNER_INVALID"},
      {"{\"device_id\":\"a\xC2\x85" "b\"}", "TWIN_SOURCE_OWNER_INVALID"},
      {"{\"device_id\":\"a\\u0085b\"}", "TWIN_SOURCE_OWNER_INVALID"},
      {"{\"device_id\":\"a\\u007fb\"}", "TWIN_SOURCE_OWNER_INVALID"},
      {"{\"device_id\":\"caf\xC3\xA9\"}", "ok"},
  };
  for (const auto& [bytes, expected] : cases) {
    // The text shown on failure is cut to 80 bytes, because two of the cases are about a megabyte
    // of padding.
    EXPECT_EQ(capture_code(bytes), expected) << bytes.substr(0, 80);
  }
}

TEST(OwnerSnapshot, FilesThatAreNotPrivateSingleLinkRegularFilesAreUnsafe) {
  // Each case creates device.json itself in a root that has none, and where it is a file or leads
  // to one, the content is valid, so the refusal rests on the kind, mode or link count.
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> cases = {
      {"mode 0644", [](const std::string& r) { write_file(r + "/device.json", twin_test::device_json("x"), 0644); }},
      {"two links",
       [](const std::string& r) {
         write_file(r + "/device.json", twin_test::device_json("x"));
         ::link((r + "/device.json").c_str(), (r + "/copy").c_str());
       }},
      {"symbolic link",
       [](const std::string& r) {
         // The target is a valid owner file, so following the link would give an owner instead of
         // a refusal.
         write_file(r + "/real.json", twin_test::device_json("x"));
         ::symlink("real.json", (r + "/device.json").c_str());
       }},
      {"directory", [](const std::string& r) { ::mkdir((r + "/device.json").c_str(), 0700); }},
      {"fifo", [](const std::string& r) { twin_test::make_fifo(r + "/device.json"); }},
  };
  for (const auto& [label, make] : cases) {
    TempDir t;
    const std::string root = twin_test::make_channel_root(t, velko_norvi::channel_ids::kFreeAppId, "");
    make(root);
    // A steady clock is used so that a change of the system time cannot disturb the measured span.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(code_of(twin_local::capture_saved_owner(root)), "TWIN_SOURCE_OWNER_UNSAFE") << label;
    // An open that waited on the FIFO among the cases would wait for a writer that never comes: the bound only
    // catches that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << label;
  }
  // A root that cannot be walked safely.
  TempDir t;
  const std::string root = twin_test::lite_root(t);
  // The owner file inside is left alone. The group permissions on the root directory are enough
  // for the capture to be refused.
  ASSERT_EQ(::chmod(root.c_str(), 0750), 0);
  EXPECT_EQ(code_of(twin_local::capture_saved_owner(root)), "TWIN_SOURCE_OWNER_UNSAFE");
}

TEST(OwnerSnapshot, FileOfAnotherUserIsUnsafe) {
  TempDir t;
  const std::string root = twin_test::lite_root(t);
  // Giving a file to another user takes root's privileges, so the case cannot be set up by an
  // ordinary user.
  NORVI_NEEDS_ROOT("needs root to hand a file away");
  ASSERT_TRUE(twin_test::give_to_other_user(root + "/device.json"));
  EXPECT_EQ(code_of(twin_local::capture_saved_owner(root)), "TWIN_SOURCE_OWNER_UNSAFE");
}

TEST(OwnerSnapshot, NoDeviceFileInAnUnchangedRootIsNoOwner) {
  TempDir t;
  const std::string root = twin_test::make_channel_root(t, velko_norvi::channel_ids::kFreeAppId, "");
  auto owner = twin_local::capture_saved_owner(root);
  // A missing file is not an error: the status is ok and the optional inside is empty, which
  // callers must check separately.
  ASSERT_TRUE(owner.ok()) << code_of(owner);
  EXPECT_FALSE(owner->has_value());
}

TEST(OwnerSnapshot, KeysAndBindingsMatchTheirTexts) {
  TempDir t;
  const std::string root = twin_test::make_channel_root(t, velko_norvi::channel_ids::kFreeAppId,
                                                        "dev-0123456789abcdef");
  auto captured = twin_local::capture_saved_owner(root);
  ASSERT_TRUE(captured.ok() && captured->has_value()) << code_of(captured);
  // The first dereference opens the result and the second the optional, both checked just above.
  // The reference stays valid because captured lives until the end of the test.
  const twin_local::SavedOwner& owner = **captured;

  // The reference digests, computed by Python's hashlib over the texts as written down for each key.
  const char* script =
      "/usr/bin/python3 -c 'import hashlib\n"
      "i=b\"dev-0123456789abcdef\"\n"
      "for t in [b\"VELKO.NORVI/transmit/v1\\x00\"+i,"
      " b\"NORVI_OUTGOING_OWNER_V1|VELKO.NORVI/LOCAL_GMAIL/outgoing-owner/v1|free|\"+i,"
      " b\"NORVI_LEGACY_PRINCIPAL_V1\\x00VELKO.NORVI/LOCAL_GMAIL/outgoing-owner/v1|free|\"+i,"
      " b\"NORVI_RECOVERED_MAIL_OWNER_V1|lite|\"+i]: print(hashlib.sha256(t).hexdigest())'";
  // The doubled backslashes in the script reach Python as \x00, so the first and third texts
  // contain a real zero byte between their prefix and the rest.
  FILE* py = ::popen(script, "r");
  ASSERT_NE(py, nullptr);
  // Each line of output is 64 hex digits and a newline. Taking exactly 64 characters drops the
  // newline, and the 128-byte buffer holds a whole line.
  std::vector<std::string> expected;
  char line[128];
  while (std::fgets(line, sizeof line, py)) expected.emplace_back(line, 64);
  // A missing interpreter or a failing script shows up here as a nonzero status, before its output
  // is compared with anything.
  ASSERT_EQ(::pclose(py), 0);
  ASSERT_EQ(expected.size(), 4u);
  // The digests are used by position, so the order of the texts in the script's loop has to stay
  // the same as the order of these four checks.
  EXPECT_EQ(twin_local::transmit_owner_key(owner), expected[0]);
  EXPECT_EQ(twin_local::outgoing_owner_key(owner), expected[1]);
  EXPECT_EQ(twin_local::legacy_principal_key(owner), expected[2]);
  // The fourth text says lite although this owner was captured from a free root, so the key does
  // not take its channel word from the root.
  EXPECT_EQ(twin_local::recovered_mail_owner_key(owner), expected[3]);

  const std::string file = twin_test::device_json("dev-0123456789abcdef");
  // The digest covers the exact bytes of the file, so the text built by the fixture must match
  // what it wrote into the root.
  EXPECT_EQ(owner.identity_file_sha256, norvi::crypto::sha256_hex(file));
  EXPECT_EQ(owner.device_id, "dev-0123456789abcdef");

  // The binding is compared as text, which pins the names, the order of the keys and the absence
  // of extra members all at once.
  const std::string source = norvi::dump_compact(twin_local::source_owner_binding(owner));
  const auto& id = owner.identity;
  // The generation describes the file as it stood at capture. Mode 384 is octal 0600 (6 times 64)
  // without the file type bits, and links is 1 because a file with more links is refused.
  const std::string generation =
      "{\"bytes\":" + std::to_string(file.size()) + ",\"changed\":" + std::to_string(id.changed) +
      ",\"changed_ns\":" + std::to_string(id.changed_ns) + ",\"device\":" + std::to_string(id.device) +
      ",\"inode\":" + std::to_string(id.inode) + ",\"links\":1,\"mode\":384,\"modified\":" +
      std::to_string(id.modified) + ",\"modified_ns\":" + std::to_string(id.modified_ns) +
      ",\"owner_uid\":" + std::to_string(id.owner_uid) + "}";
  EXPECT_EQ(source, "{\"generation\":" + generation + ",\"identity_file_sha256\":\"" + owner.identity_file_sha256 +
                        "\",\"legacy_principal_sha256\":\"" + expected[2] + "\",\"outgoing_owner_sha256\":\"" +
                        expected[1] + "\",\"tarve_owner_sha256\":\"" + expected[0] +
                        "\",\"type\":\"NORVI_SAVED_SOURCE_PUBLIC_OWNER_BINDING_V1\"}");
  // The destination binding shares the generation and the file digest with the source binding but
  // carries just the recovered mail key in place of the three source keys.
  EXPECT_EQ(norvi::dump_compact(twin_local::destination_owner_binding(owner)),
            "{\"generation\":" + generation + ",\"identity_file_sha256\":\"" + owner.identity_file_sha256 +
                "\",\"recovered_mail_owner_sha256\":\"" + expected[3] +
                "\",\"type\":\"NORVI_SAVED_DESTINATION_PUBLIC_OWNER_BINDING_V1\"}");
  // The binding identifies the owner by digests alone, so the device id must not appear in its
  // text.
  EXPECT_EQ(source.find("dev-0123456789abcdef"), std::string::npos);

  // A second capture of the unchanged root binds the same; the same bytes rewritten change only "generation".
  auto again = twin_local::capture_saved_owner(root);
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_TRUE(norvi::strict_equal(twin_local::source_owner_binding(**again), twin_local::source_owner_binding(owner)));
  ::unlink((root + "/device.json").c_str());
  // The old file is removed first, so this creates a new file with the same bytes instead of
  // writing into the existing one.
  write_file(root + "/device.json", file);
  auto rewritten = twin_local::capture_saved_owner(root);
  ASSERT_TRUE(rewritten.ok() && rewritten->has_value());
  const norvi::Json a = twin_local::source_owner_binding(owner), b = twin_local::source_owner_binding(**rewritten);
  EXPECT_FALSE(norvi::strict_equal(a["generation"], b["generation"]));
  // These four depend on the bytes and the device id, not on the file's inode or times, so they
  // survive the rewrite.
  for (const char* key : {"identity_file_sha256", "tarve_owner_sha256", "outgoing_owner_sha256",
                          "legacy_principal_sha256"}) {
    EXPECT_EQ(a[key], b[key]) << key;
  }
}

TEST(OwnerGuard, AnyChangeOfRootOrFileIsChanged) {
  // Each change is applied after a successful capture, and several of them leave the bytes of
  // device.json exactly as they were.
  const std::vector<std::pair<const char*, std::function<void(const TempDir&, const std::string&)>>> cases = {
      {"touched",
       [](const TempDir&, const std::string& root) {
         // Only the times of the file move; its inode, size and bytes stay the same.
         ASSERT_EQ(twin_test::run("touch -m -d '2001-01-01' '" + root + "/device.json'"), 0);
       }},
      {"same bytes, new inode",
       [](const TempDir&, const std::string& root) {
         // The new file is written under another name and renamed over the old one, so device.json
         // holds identical bytes in a different inode.
         write_file(root + "/new.json", twin_test::device_json("dev-1"));
         ASSERT_EQ(::rename((root + "/new.json").c_str(), (root + "/device.json").c_str()), 0);
       }},
      {"mode 0644", [](const TempDir&, const std::string& root) { ::chmod((root + "/device.json").c_str(), 0644); }},
      {"deleted", [](const TempDir&, const std::string& root) { ::unlink((root + "/device.json").c_str()); }},
      {"root renamed away, identical copy in place",
       [](const TempDir& t, const std::string& root) {
         // The copy keeps modes and modification times, so what gives it away is that the
         // directory and the file are new ones.
         ASSERT_EQ(twin_test::run("cp -a '" + root + "' '" + t / "copy" + "'"), 0);
         ASSERT_EQ(::rename(root.c_str(), (t / "old").c_str()), 0);
         ASSERT_EQ(::rename((t / "copy").c_str(), root.c_str()), 0);
       }},
  };
  for (const auto& [label, change] : cases) {
    TempDir t;
    const std::string root = twin_test::make_channel_root(t, velko_norvi::channel_ids::kFreeAppId, "dev-1");
    auto captured = twin_local::capture_saved_owner(root);
    ASSERT_TRUE(captured.ok() && captured->has_value()) << label;
    // Verification passes before the change, which shows that the failure afterwards comes from
    // the change and not from the setup.
    EXPECT_TRUE(twin_local::verify_saved_owner(**captured).ok()) << label;
    change(t, root);
    // A loosened mode would be unsafe at capture and a deleted file would be no owner, but against
    // an existing capture both are reported as changed.
    EXPECT_EQ(code_of(twin_local::verify_saved_owner(**captured)), "TWIN_SOURCE_OWNER_CHANGED") << label;
  }
}

TEST(OwnerGuard, DestinationFlavour) {
  TempDir t;
  const std::string root = twin_test::lite_root(t, "Dev-Lite");
  {
    auto owner = twin_local::require_destination_owner(root, "Dev-Lite");
    ASSERT_TRUE(owner.ok()) << code_of(owner);
    EXPECT_TRUE(twin_local::verify_destination_owner(*owner).ok());
    ::unlink((root + "/device.json").c_str());
    // The same deletion has two answers: changed for an owner already held, and missing for a new
    // request, as the next check shows.
    EXPECT_EQ(code_of(twin_local::verify_destination_owner(*owner)), "TWIN_DESTINATION_OWNER_CHANGED");
  }
  EXPECT_EQ(code_of(twin_local::require_destination_owner(root, "Dev-Lite")), "TWIN_DESTINATION_OWNER_MISSING");
  write_file(root + "/device.json", twin_test::device_json("Dev-Lite"));
  // The ids are compared with their case, so Dev-Lite and dev-lite are different owners.
  EXPECT_EQ(code_of(twin_local::require_destination_owner(root, "dev-lite")), "TWIN_DESTINATION_OWNER_MISMATCH");
  // A trailing slash on the root is accepted, and code_of gives ok for a success.
  EXPECT_EQ(code_of(twin_local::require_destination_owner(root + "/", "Dev-Lite")), "ok");
  // Refused before anything is opened: the same valid owner file would otherwise pass or mismatch.
  EXPECT_EQ(code_of(twin_local::require_destination_owner(root, "")), "TWIN_DESTINATION_OWNER_UNSAFE");
  const std::string free_root = twin_test::make_channel_root(t, velko_norvi::channel_ids::kFreeAppId, "Dev-Lite");
  // The owner file is valid and the id matches, so the refusal comes from the root being that of
  // the free channel.
  EXPECT_EQ(code_of(twin_local::require_destination_owner(free_root, "Dev-Lite")), "TWIN_DESTINATION_OWNER_UNSAFE");
  write_file(root + "/device.json", "{\"device_id\":1}");
  EXPECT_EQ(code_of(twin_local::require_destination_owner(root, "Dev-Lite")), "TWIN_DESTINATION_OWNER_INVALID");
  ::chmod((root + "/device.json").c_str(), 0640);
  // The file still holds the invalid id from the step before, yet the answer is unsafe: the mode
  // takes precedence over the content.
  EXPECT_EQ(code_of(twin_local::require_destination_owner(root, "Dev-Lite")), "TWIN_DESTINATION_OWNER_UNSAFE");

  // The three source owner codes keep their ending under the destination prefix. Other codes
  // become changed, and the lower-case entry shows that the match is exact.
  for (const auto& [given, expected] : std::vector<std::pair<std::string, std::string>>{
           {"TWIN_SOURCE_OWNER_INVALID", "TWIN_DESTINATION_OWNER_INVALID"},
           {"TWIN_SOURCE_OWNER_UNSAFE", "TWIN_DESTINATION_OWNER_UNSAFE"},
           {"TWIN_SOURCE_OWNER_CHANGED", "TWIN_DESTINATION_OWNER_CHANGED"},
           {"TWIN_MIGRATION_LEASE_CHANGED", "TWIN_DESTINATION_OWNER_CHANGED"},
           {"twin_source_owner_invalid", "TWIN_DESTINATION_OWNER_CHANGED"}}) {
    EXPECT_EQ(twin_local::destination_owner_error(given), expected) << given;
  }
}
