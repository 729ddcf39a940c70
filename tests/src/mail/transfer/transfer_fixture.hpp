// Fixtures of the mail transfer's tests: a data home with the free and lite channels' roots, their owners and the
// migration lease; the free channel's draft stores written by the draft store itself; a record of every file of a
// tree to prove the free root untouched; python3 for independent digests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "mail/transfer/mail_transfer.hpp"
#include "mail/draft_store/transmit_store.hpp"
#include "mail/draft_store/transmit_store_owner.hpp"
#include "platform/crypto.hpp"
#include "tests/src/mail/free_channel.hpp"
#include "tests/support/fs_fixtures.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace transfer_test {

using norvi::Json;
using test_support::TempDir;

inline std::string code_of(const norvi::Status& s) { return s.ok() ? "OK" : s.code(); }
template <typename T>
std::string code_of(const norvi::Result<T>& r) {
  return r.ok() ? "OK" : r.status().code();
}

inline std::string hex64(char c) { return std::string(64, c); }

// What python3 prints for a script.
inline std::string python3(const std::string& script) {
  std::string path = test_support::temporary_folder() + "/norvi-py-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return "";
  [[maybe_unused]] auto n = ::write(fd, script.data(), script.size());
  ::close(fd);
  std::string out;
  if (FILE* p = ::popen(("/usr/bin/python3 '" + path + "'").c_str(), "r")) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
    ::pclose(p);
  }
  ::unlink(path.c_str());
  return out;
}

inline void make_private_dir(const std::string& path) {
  ::mkdir(path.c_str(), 0700);
  ::chmod(path.c_str(), 0700);
}

// Every entry below `root` (the root included) by its path: type, mode, owner, size, modification and change
// times, inode and the SHA-256 of a regular file's bytes. Access times are left out.
inline std::map<std::string, std::string> tree_record(const std::string& root) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& path,
                                                                         const std::string& rel) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                       std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
                       std::to_string(st.st_ctim.tv_nsec) + " " + std::to_string(st.st_ino);
    if (S_ISREG(st.st_mode)) line += " " + norvi::crypto::sha256_hex(test_support::slurp(path));
    out[rel] = line;
    if (S_ISDIR(st.st_mode)) {
      for (const std::string& n : test_support::names_in(path)) walk(path + "/" + n, rel + "/" + n);
    }
  };
  walk(root, ".");
  return out;
}

using free_channel::native_draft;
using free_channel::tarve_row;

// A data home holding both channels' roots, their owners and the lease on the lite root.
class Channels {
 public:
  Channels() {
    home = t.path();
    free_root = t / velko_norvi::channel_ids::kFreeAppId;
    lite_root = t / velko_norvi::channel_ids::kLiteAppId;
    make_private_dir(free_root);
    make_private_dir(lite_root);
    test_support::write_file(free_root + "/device.json", "{\"device_id\":\"dev-free\"}");
    test_support::write_file(lite_root + "/device.json", "{\"device_id\":\"dev-lite\"}");
  }

  // Captures both owners and takes the lease (after the fixture's files are in place).
  void capture() {
    auto f = twin_local::capture_saved_owner(free_root);
    auto l = twin_local::capture_saved_owner(lite_root);
    auto lease_taken = twin_local::take_migration_lease(lite_root);
    ASSERT_TRUE(f.ok() && f->has_value() && l.ok() && l->has_value() && lease_taken.ok());
    free_owner.emplace(std::move(**f));
    lite_owner.emplace(std::move(**l));
    lease.emplace(std::move(*lease_taken));
  }
  mail_transfer::TransferGuards guards() const { return {*lease, *free_owner, *lite_owner}; }
  norvi::Result<mail_transfer::TransferRoots> roots() const {
    return mail_transfer::resolve_roots(free_root, lite_root, mail_transfer::typed_mail_job_id(nullptr),
                                        *free_owner, *lite_owner);
  }

  std::string state_dir() const { return free_root + "/state"; }
  std::string native_dir() const { return free_root + "/gmail/transmit-native-drafts"; }
  std::string outgoing_dir() const { return free_root + "/gmail/outgoing-v1"; }

  // The free channel's state draft store holding exactly these rows, written by the draft store (owners must be
  // captured first).
  void write_state_store(const Json::array_t& drafts, char generation = '5') {
    make_private_dir(state_dir());
    const Json doc{{"drafts", drafts}, {"generation", hex64(generation)}};
    auto current = test_support::exists(state_dir() + "/transmit-drafts-v1.json")
                       ? std::optional<std::string>(transmit_store::sha256_hex(
                             test_support::slurp(state_dir() + "/transmit-drafts-v1.json")))
                       : std::nullopt;
    ASSERT_EQ(code_of(transmit_store::write_store(state_dir(), twin_local::transmit_owner_key(*free_owner), doc,
                                                  current, {})),
              "OK");
  }
  // The native draft store with its legacy principal record, as the free channel binds it.
  void write_native_store(const Json::array_t& drafts) {
    make_private_dir(free_root + "/gmail");
    make_private_dir(native_dir());
    const Json doc{{"drafts", drafts}, {"generation", hex64('6')}};
    ASSERT_EQ(code_of(transmit_store_owner::bind_store_owner(native_dir(),
                                                             twin_local::transmit_owner_key(*free_owner), doc,
                                                             std::nullopt, free_channel::owner_text(*free_owner),
                                                             {})),
              "OK");
  }

  TempDir t;
  std::string home;
  std::string free_root;
  std::string lite_root;
  std::optional<twin_local::SavedOwner> free_owner;
  std::optional<twin_local::SavedOwner> lite_owner;
  std::optional<twin_local::MigrationLease> lease;
};

}  // namespace transfer_test
