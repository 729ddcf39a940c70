// A fresh journal-like folder (0700) under a temporary directory, opened and locked on demand.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "mail/toolkit/journal.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace journal_test {

namespace journal = gmail_outgoing::journal;

// A record name: 32 lower-case hex digits from `n`, then ".json".
inline std::string record_name(unsigned n) {
  char digits[33];
  std::snprintf(digits, sizeof digits, "%032x", n);
  return std::string(digits) + ".json";
}

inline std::string code_of(const norvi::Status& s) { return s.ok() ? "OK" : s.code(); }
template <typename T>
std::string code_of(const norvi::Result<T>& r) {
  return r.ok() ? "OK" : r.status().code();
}

class JournalFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_path = t / "journal";
    ASSERT_EQ(::mkdir(root_path.c_str(), 0700), 0);
    ::chmod(root_path.c_str(), 0700);
  }

  std::string at(const std::string& name) const { return root_path + "/" + name; }

  journal::PrivateRoot open_root() {
    auto root = journal::open_private_root(root_path);
    EXPECT_TRUE(root.ok()) << code_of(root);
    return std::move(*root);
  }

  test_support::TempDir t;
  std::string root_path;
};

}  // namespace journal_test
