/*
 * Checks that a thread started by NamedThread carries its full name and at least the requested
 * stack, while the kernel holds a cut name. The thread writes what it finds into locals captured
 * by reference, which are read only after join().
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

namespace norvi {
namespace {

TEST(NamedThread, KeepsTheFullNameAndTheStackSize) {
  std::string full, kernel;
  std::size_t stack = 0;
  auto t = NamedThread::start("generated wevra context creation", 8u * 1024 * 1024, [&] {
    full = current_thread_full_name();
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    kernel = name;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(t.ok()) << t.status().text();
  t->join();
  EXPECT_EQ(full, "generated wevra context creation");
  EXPECT_EQ(kernel, "generated wevra");  // the kernel keeps 15 bytes
  EXPECT_GE(stack, 8u * 1024 * 1024);
  // The name belongs to the started thread; the calling thread still has none.
  EXPECT_EQ(current_thread_full_name(), "");
}

}  // namespace
}  // namespace norvi
