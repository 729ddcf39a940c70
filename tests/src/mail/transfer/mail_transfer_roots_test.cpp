/*
 * Tests how the transfer finds and binds its two data roots. Channels supplies a free and a lite
 * root, and capture() records their owners, which resolve_roots checks first, before the job id
 * and the folders. Later calls compare the recorded bindings with what is on disk. The tests
 * change device.json or a folder in between and expect the code of the first check that notices.
 * That order of checks is itself under test, so several cases contain two faults on purpose.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "mail/transfer/mail_transfer.hpp"
#include "tests/src/mail/transfer/transfer_fixture.hpp"
#include "twin_local/channel_ids.hpp"

using norvi::Json;
using transfer_test::Channels;
using transfer_test::code_of;
namespace journal = gmail_outgoing::journal;
using velko_norvi::channel_ids::kFreeAppId;
using velko_norvi::channel_ids::kLiteAppId;

TEST(TransferRoots, ResolvesAndKeepsThePathsAsGiven) {
  Channels c;
  // Has to come before the owners are dereferenced below.
  c.capture();
  // Spelled with a repeated "/": the canonical form differs, the roots keep what was given.
  const std::string free_given = c.home + "//" + kFreeAppId;
  auto roots = mail_transfer::resolve_roots(free_given, c.lite_root, mail_transfer::typed_mail_job_id(nullptr),
                                            *c.free_owner, *c.lite_owner);
  ASSERT_TRUE(roots.ok()) << code_of(roots);
  EXPECT_EQ(roots->free_root, free_given);
  EXPECT_EQ(roots->lite_root, c.lite_root);
  // The bindings are those of the captured owners; later checks compare against them.
  EXPECT_EQ(roots->source_binding, twin_local::source_owner_binding(*c.free_owner));
  EXPECT_EQ(roots->destination_binding, twin_local::destination_owner_binding(*c.lite_owner));
  EXPECT_EQ(code_of(mail_transfer::check_destination_binding(*roots, *c.lite_owner)), "OK");
  EXPECT_EQ(code_of(mail_transfer::hold_transfer_owners(c.guards())), "OK");
}

TEST(TransferRoots, JobIdCheckedAfterTheOwnersBeforeAnyRoot) {
  Channels c;
  c.capture();
  const std::string good = mail_transfer::typed_mail_job_id(nullptr);
  // Three ways to miss the form of a job id, which is 64 lower-case hex digits: one capital
  // letter, 63 digits and 65 digits.
  std::string upper = good;
  upper[10] = 'A';
  for (const std::string& job : {upper, good.substr(0, 63), good + "0"}) {
    // Both roots unusable: the job id is refused before either is opened.
    EXPECT_EQ(code_of(mail_transfer::resolve_roots("relative", "relative", job, *c.free_owner, *c.lite_owner)),
              "MAIL_TRANSFER_JOB_ID")
        << job;
  }
  // A changed free owner is reported before the job id.
  test_support::write_file(c.free_root + "/device.json", "{\"device_id\":\"dev-other\"}");
  // Passes the bad job id along with the changed owner, so the code tells which check runs first.
  EXPECT_EQ(code_of(mail_transfer::resolve_roots(c.free_root, c.lite_root, upper, *c.free_owner, *c.lite_owner)),
            "TWIN_SOURCE_OWNER_CHANGED");
}

TEST(TransferRoots, FixedRootNames) {
  Channels c;
  const std::string other_case = c.home + "/org.velko.norvi.Free";
  // The folder really exists, so the refusal is about its spelling and not about a missing path.
  // On a file system that ignores case this mkdir would fail, as the free root is already there.
  ASSERT_EQ(::mkdir(other_case.c_str(), 0700), 0);
  struct Case {
    std::string root;
    const char* code;
  } cases[] = {
      {c.free_root, "OK"},
      {other_case, "MAIL_TRANSFER_FIXED_ROOT"},
      {"org.velko.norvi.free", "MAIL_TRANSFER_FIXED_ROOT"},
      {c.home + "/x/../" + kFreeAppId, "MAIL_TRANSFER_FIXED_ROOT"},
      {"/", "MAIL_TRANSFER_FIXED_ROOT"},
      {c.lite_root, "MAIL_TRANSFER_FIXED_ROOT"},
      {c.home + "/missing/" + kFreeAppId, "MAIL_TRANSFER_PRIVATE_ROOT_CUSTODY"},
  };
  // The name is judged before the folder: a wrong name gives FIXED_ROOT, while a right name under
  // a missing parent gets as far as the custody check.
  for (const auto& k : cases) {
    EXPECT_EQ(code_of(mail_transfer::open_fixed_root(k.root, kFreeAppId)), k.code) << k.root;
  }
}

TEST(TransferRoots, RootsMustLieApart) {
  Channels c;
  // A lite root inside the free root.
  const std::string nested = c.free_root + "/" + kLiteAppId;
  transfer_test::make_private_dir(nested);
  test_support::write_file(nested + "/device.json", "{\"device_id\":\"dev-nested\"}");
  c.capture();
  auto nested_owner = twin_local::capture_saved_owner(nested);
  ASSERT_TRUE(nested_owner.ok() && nested_owner->has_value());
  EXPECT_EQ(code_of(mail_transfer::resolve_roots(c.free_root, nested, mail_transfer::typed_mail_job_id(nullptr),
                                                 *c.free_owner, **nested_owner)),
            "MAIL_TRANSFER_ROOT_ALIAS");

  // Siblings whose names share a prefix: the lite root's folder name starts with the free root's folder name.
  const std::string shared = c.home + "/prefix";
  const std::string longer = c.home + "/prefix-longer";
  for (const std::string& dir : {shared, longer}) transfer_test::make_private_dir(dir);
  // The parents share the beginning "prefix", yet neither root lies inside the other, so the pair
  // is accepted.
  const std::string free2 = shared + "/" + kFreeAppId;
  const std::string lite2 = longer + "/" + kLiteAppId;
  for (const std::string& root : {free2, lite2}) {
    transfer_test::make_private_dir(root);
    test_support::write_file(root + "/device.json", "{\"device_id\":\"dev-x\"}");
  }
  auto f = twin_local::capture_saved_owner(free2);
  auto l = twin_local::capture_saved_owner(lite2);
  ASSERT_TRUE(f.ok() && f->has_value() && l.ok() && l->has_value());
  EXPECT_EQ(code_of(mail_transfer::resolve_roots(free2, lite2, mail_transfer::typed_mail_job_id(nullptr), **f, **l)),
            "OK");
}

TEST(TransferRoots, OwnerFileMustBeTheBoundOne) {
  Channels c;
  c.capture();
  const Json binding = twin_local::source_owner_binding(*c.free_owner);
  // The opened root is kept through the whole test while device.json changes beneath it, so each
  // call has to look at the file again.
  auto root = mail_transfer::open_fixed_root(c.free_root, kFreeAppId);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(code_of(mail_transfer::owner_root_record(*root, binding)), "OK");
  Json other_type = binding;
  // The inode as text instead of a number: a binding must match in kind as well.
  other_type["generation"]["inode"] = "1";
  EXPECT_EQ(code_of(mail_transfer::owner_root_record(*root, other_type)), "MAIL_TRANSFER_OWNER_ROOT_BINDING");
  EXPECT_EQ(code_of(mail_transfer::owner_root_record(*root, Json::object())), "MAIL_TRANSFER_OWNER_ROOT_BINDING");

  // Replaced by a copy: same bytes, another inode.
  const std::string path = c.free_root + "/device.json";
  const std::string bytes = test_support::slurp(path);
  // Unlinking first makes the write create a new file instead of refilling the bound one.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  test_support::write_file(path, bytes);
  EXPECT_EQ(code_of(mail_transfer::owner_root_record(*root, binding)), "MAIL_TRANSFER_OWNER_ROOT_BINDING");
  // Inside the whole resolution the owner check reports the replacement first.
  EXPECT_EQ(code_of(c.roots()), "TWIN_SOURCE_OWNER_CHANGED");

  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(code_of(mail_transfer::owner_root_record(*root, binding)), "MAIL_TRANSFER_OWNER_MISSING");
  ::chmod(c.free_root.c_str(), 0750);
  // The file is still missing here, but the folder's mode is checked first and decides the code.
  EXPECT_EQ(code_of(mail_transfer::owner_root_record(*root, binding)), "MAIL_TRANSFER_PRIVATE_ROOT_CUSTODY");
}

TEST(TransferRoots, DestinationBindingAndGuards) {
  Channels c;
  c.capture();
  auto roots = c.roots();
  ASSERT_TRUE(roots.ok());
  mail_transfer::TransferRoots changed = *roots;
  // Nothing on disk has changed yet; only the recorded binding differs, which gives the
  // MAIL_TRANSFER code.
  changed.destination_binding["identity_file_sha256"] = std::string(64, '0');
  EXPECT_EQ(code_of(mail_transfer::check_destination_binding(changed, *c.lite_owner)),
            "MAIL_TRANSFER_DESTINATION_OWNER_CHANGED");
  // The lite owner changed: destination wording.
  test_support::write_file(c.lite_root + "/device.json", "{\"device_id\":\"dev-lite-2\"}");
  // Now the binding is the original one and the file differs, so the owner check answers with its
  // own TWIN code.
  EXPECT_EQ(code_of(mail_transfer::check_destination_binding(*roots, *c.lite_owner)),
            "TWIN_DESTINATION_OWNER_CHANGED");
  // The free owner is intact, so holding both owners reports the destination.
  EXPECT_EQ(code_of(mail_transfer::hold_transfer_owners(c.guards())), "TWIN_DESTINATION_OWNER_CHANGED");
}
