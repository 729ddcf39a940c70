/*
 * Runs check_executable on real ELF files and expects either a filled record or the one refusal
 * code. The first tests use programs linked in different shapes; the last one starts from the
 * accepted weather service and changes its bytes, mode or size before checking the copy. An
 * unchanged copy is checked as well, so a refusal can be put down to the change and not to the
 * copying.
 */
#include "brackenfold/src/linux_supervision.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/crypto.hpp"
#include "tests/brackenfold/registry_fixture.hpp"

namespace norvi_brackenfold {
namespace {

using linux_supervision::check_executable;

// A failed open is recorded but does not stop the helper, so check_executable would then be given
// -1.
norvi::Result<linux_supervision::ExecutableRecord> check_path(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  auto r = check_executable(fd);
  ::close(fd);
  return r;
}

std::string probe(const char* name) { return std::string(NORVI_TEST_PROBE_DIR) + "/" + name; }

TEST(ExecutableCheck, AcceptsTheWeatherServiceAndRecordsIt) {
  auto r = check_path(NORVI_TEST_WEATHER_SERVICE);
  ASSERT_TRUE(r.ok()) << r.status().text();
  const std::string bytes = test::read_file(NORVI_TEST_WEATHER_SERVICE);
  EXPECT_EQ(r->size, bytes.size());
  EXPECT_EQ(norvi::crypto::sha256(bytes), r->digest);
  EXPECT_GT(r->text_size, 0u);
  EXPECT_TRUE(check_path(probe("elf_probe_ok")).ok());
}

TEST(ExecutableCheck, RefusesOtherShapes) {
  // Each of these differs from the accepted elf_probe_ok in how it was linked. The refusal has the
  // same code and text for all five, so only the name in the message tells them apart.
  for (const char* name : {"elf_probe_rpath", "elf_probe_runpath", "elf_probe_execstack", "elf_probe_nopie",
                           "libelf_probe_lib.so"}) {
    auto r = check_path(probe(name));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.status().code(), "WORKER_REFUSED") << name;
    EXPECT_EQ(r.status().text(), "bounded Darwin worker refused");
  }
}

TEST(ExecutableCheck, RefusesPatchedCopiesAndModes) {
  test::TempDir dir;
  const std::string original = test::read_file(NORVI_TEST_WEATHER_SERVICE);
  auto variant = [&](const std::string& name, std::string bytes, mode_t mode) {
    const std::string path = dir.path() + "/" + name;
    test::write_file(path, bytes, mode);
    return path;
  };
  std::string loader = original;
  const std::string want = linux_supervision::program_loader();
  const auto at = loader.find(want);
  ASSERT_NE(at, std::string::npos);
  // Flipping one bit of the last character keeps the length, so nothing after it in the file
  // moves.
  loader[at + want.size() - 1] ^= 1;  // another loader of the same length
  std::string machine = original;
  // Byte 18 is the low byte of e_machine in a little-endian ELF header, so the file now names
  // another processor type.
  machine[18] ^= 1;
  std::string script = "#!/bin/sh\necho hi\n";
  // The read-and-execute load segment made writable as well.
  std::string writable = original;
  {
    // The headers are copied out and back with memcpy because the string's bytes need not be
    // aligned for these structs. Only the flags of an executable load segment change.
    Elf64_Ehdr eh;
    std::memcpy(&eh, writable.data(), sizeof eh);
    for (int i = 0; i < eh.e_phnum; ++i) {
      Elf64_Phdr ph;
      const std::size_t off = eh.e_phoff + static_cast<std::size_t>(i) * sizeof ph;
      std::memcpy(&ph, writable.data() + off, sizeof ph);
      if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
        ph.p_flags |= PF_W;
        std::memcpy(writable.data() + off, &ph, sizeof ph);
      }
    }
  }

  EXPECT_TRUE(check_path(variant("same", original, 0755)).ok());
  for (const auto& path : {variant("loader", loader, 0755), variant("machine", machine, 0755), variant("writable", writable, 0755),
                           variant("script", script, 0755), variant("noexec", original, 0644),
                           variant("setuid", original, 04755), variant("setgid", original, 02755)}) {
    EXPECT_EQ(check_path(path).status().code(), "WORKER_REFUSED") << path;
  }
  const std::string big = variant("big", original, 0755);
  // Extends the valid program to one byte above the limit without touching its first bytes, so its
  // headers stay as they were.
  ASSERT_EQ(::truncate(big.c_str(), linux_supervision::kLargestExecutable + 1), 0);
  EXPECT_EQ(check_path(big).status().code(), "WORKER_REFUSED");
}

}  // namespace
}  // namespace norvi_brackenfold
