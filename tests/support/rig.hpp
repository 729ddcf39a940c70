// A case whose rig (a namespace, a port, a helper program) did not come up: skipped on a developer's machine,
// failed under CI (CI=true), so a CI run cannot pass by skipping. Use in a test body or SetUp:
//   if (!rig_up()) NORVI_RIG_MISSING("runs as nvtest in nv-desk");
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace test_support {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace test_support

#define NORVI_RIG_MISSING(reason)                                    \
  do {                                                               \
    if (::test_support::under_ci())                                  \
      GTEST_FAIL() << "rig not up under CI: " << (reason);           \
    else                                                             \
      GTEST_SKIP() << (reason);                                      \
  } while (0)
