// A case whose rig (a namespace, a port, a helper program) did not come up, or that needs root and runs as an
// ordinary user: skipped on a developer's machine, failed under CI (CI=true), so a CI run cannot pass by skipping.
// Use in a test body or SetUp:
//   if (!rig_up()) NORVI_RIG_MISSING("runs as nvtest in nv-desk");
//   NORVI_NEEDS_ROOT("needs root to give a file to another user");
//   NORVI_NEEDS_ORDINARY_USER("root passes every permission bit");
// A skipped case is added, with its reason, to the run's list of skipped cases (NORVI_SKIPPED_LOG, which
// ./scripts/test sets and names in its summary).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace test_support {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

inline void note_skipped(const std::string& reason) {
  const char* log = std::getenv("NORVI_SKIPPED_LOG");
  if (!log || !*log) return;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "a test program";
  std::ofstream(log, std::ios::app) << name << ": " << reason << "\n";
}

}  // namespace test_support

#define NORVI_RIG_MISSING(reason)                                    \
  do {                                                               \
    if (::test_support::under_ci())                                  \
      GTEST_FAIL() << "rig not up under CI: " << (reason);           \
    ::test_support::note_skipped(reason);                            \
    GTEST_SKIP() << (reason);                                        \
  } while (0)

#define NORVI_NEEDS_ROOT(reason)                                                          \
  do {                                                                                    \
    if (::geteuid() != 0) {                                                               \
      if (::test_support::under_ci())                                                     \
        GTEST_FAIL() << "needs root, and a run under CI runs every case: " << (reason);   \
      ::test_support::note_skipped(reason);                                               \
      GTEST_SKIP() << (reason);                                                           \
    }                                                                                     \
  } while (0)

// A case that only an ordinary user can run (root passes every permission bit; module services never run as root),
// run as root: skipped with its reason and listed. A run as root gives such cases to the ordinary user nvtest (the
// permission and supervised-service tests), so under CI too this is no failure.
#define NORVI_NEEDS_ORDINARY_USER(reason)      \
  do {                                         \
    if (::geteuid() == 0) {                    \
      ::test_support::note_skipped(reason);    \
      GTEST_SKIP() << (reason);                \
    }                                          \
  } while (0)
