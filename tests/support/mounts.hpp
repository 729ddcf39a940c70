// Mounts made by a test, only in a mount namespace of the test's own (ctest starts such cases under `unshare -m`,
// as root): never in the machine's.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace test_support {

// True when this process runs in a mount namespace apart from its parent's, made private so that nothing mounted
// here reaches another namespace.
inline bool in_own_mount_namespace() {
  char self[64] = {};
  char parent[64] = {};
  const std::string parent_ns = "/proc/" + std::to_string(::getppid()) + "/ns/mnt";
  if (::readlink("/proc/self/ns/mnt", self, sizeof self - 1) < 0 ||
      ::readlink(parent_ns.c_str(), parent, sizeof parent - 1) < 0 || std::string(self) == parent) {
    return false;
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// `mount --bind from onto`.
inline bool bind_mount(const std::string& from, const std::string& onto) {
  return ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace test_support
