// The memory region check of a child stopped at exec, on maps text.
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "brackenfold/src/linux_supervision.hpp"

namespace linux_supervision {
namespace {

constexpr std::uint64_t kPage = 4096;

// A program on device fe:00 inode 1000 whose read-and-execute segment starts at file offset 0x1040 and spans
// 0x2000 bytes: it is mapped at the page below (0x1000) over three pages (0x1040 + 0x2000 rounds up to 0x4000).
ExecutableRecord program() {
  ExecutableRecord r;
  r.device = makedev(0xfe, 0x00);
  r.inode = 1000;
  r.size = 0x6000;
  r.text_offset = 0x1040;
  r.text_size = 0x2000;
  return r;
}
// Same device as the program and another inode, so the two files are told apart by the inode
// alone.
const FileKey kLoader{makedev(0xfe, 0x00), 2000};

// The second line is the program's code: 55c03fcbb000 - 55c03fcb8000 = 0x3000, three pages from
// file offset 0x1000, just what program() asks for. The other three lines map the same file
// without execute permission.
const std::string kProgram =
    "55c03fcb7000-55c03fcb8000 r--p 00000000 fe:00 1000 /opt/m/service\n"
    "55c03fcb8000-55c03fcbb000 r-xp 00001000 fe:00 1000 /opt/m/service\n"
    "55c03fcbb000-55c03fcbc000 r--p 00004000 fe:00 1000 /opt/m/service\n"
    "55c03fcbc000-55c03fcbe000 rw-p 00005000 fe:00 1000 /opt/m/service\n";
const std::string kLoaderLines =
    "7f2cf4487000-7f2cf4488000 r--p 00000000 fe:00 2000 /usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2\n"
    "7f2cf4488000-7f2cf44ae000 r-xp 00001000 fe:00 2000 /usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2\n"
    "7f2cf44ae000-7f2cf44b8000 r--p 00027000 fe:00 2000 /usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2\n"
    "7f2cf44b8000-7f2cf44bc000 rw-p 00031000 fe:00 2000 /usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2\n";
// These regions have no file behind them, with device 00:00 and inode 0. Two of them are
// executable, [vdso] and [vsyscall], and the check has to let them pass although it refuses other
// anonymous code.
const std::string kSpecial =
    "7ffc1a2b3000-7ffc1a2d4000 rw-p 00000000 00:00 0                          [stack]\n"
    "7ffc1a3f0000-7ffc1a3f4000 r--p 00000000 00:00 0                          [vvar]\n"
    "7ffc1a3f4000-7ffc1a3f6000 r-xp 00000000 00:00 0                          [vdso]\n"
    "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]\n";

// Replaces the first match only. Text without a match comes back unchanged, so a case whose
// pattern no longer fits the map lines above would test the good map and fail where a refusal is
// expected.
std::string with_line_replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(MemoryRegions, Table) {
  const std::string good = kProgram + kLoaderLines + kSpecial;
  // Both patterns stop before the path, so a replacement changes the addresses, permissions,
  // offset or device and leaves the file name on the line.
  const std::string program_code = "55c03fcb8000-55c03fcbb000 r-xp 00001000 fe:00 1000";
  const std::string loader_code = "7f2cf4488000-7f2cf44ae000 r-xp 00001000 fe:00 2000";
  std::string many = kProgram + kLoaderLines;
  // The program and loader give 4 + 4 = 8 regions, and 247 more make 255, the largest number
  // accepted; the special regions are left out to keep the count exact. Each added region is one
  // page with a page of gap after it. They start at 7f3000000000, above the loader's end at
  // 7f2cf44bc000, so the addresses keep rising and only the count is put to the test.
  for (int i = 0; i < 247; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "%llx-%llx rw-p 00000000 00:00 0\n", 0x7f3000000000ULL + i * 0x2000ULL,
                  0x7f3000001000ULL + i * 0x2000ULL);
    many += line;
  }
  // Most refusals change one thing in the good map. The code one page short ends at 55c03fcba000
  // and so covers two pages instead of three. In the overlapping case a region starts at
  // 55c03fcba000, one page before the code ends at 55c03fcbb000. The empty region has the same
  // start and end. Empty text is refused too, since it shows neither the program's code nor the
  // loader's.
  const struct {
    const char* name;
    std::string maps;
    bool accepted;
  } cases[] = {
      {"program, loader, stack, vvar, vdso, vsyscall", good, true},
      {"255 regions", many, true},
      {"256 regions", many + "7f4000000000-7f4000001000 rw-p 00000000 00:00 0\n", false},
      {"program code at offset 0, as other platforms place it",
       with_line_replaced(good, program_code, "55c03fcb8000-55c03fcbb000 r-xp 00000000 fe:00 1000"), false},
      {"program code one page short", with_line_replaced(good, program_code, "55c03fcb8000-55c03fcba000 r-xp 00001000 fe:00 1000"), false},
      {"program code writable", with_line_replaced(good, program_code, "55c03fcb8000-55c03fcbb000 rwxp 00001000 fe:00 1000"), false},
      {"a second executable region of the program",
       with_line_replaced(good, "55c03fcbb000-55c03fcbc000 r--p", "55c03fcbb000-55c03fcbc000 r-xp"), false},
      {"no executable region of the program",
       with_line_replaced(good, program_code, "55c03fcb8000-55c03fcbb000 r--p 00001000 fe:00 1000"), false},
      {"no executable region of the loader",
       with_line_replaced(good, loader_code, "7f2cf4488000-7f2cf44ae000 r--p 00001000 fe:00 2000"), false},
      {"loader code writable", with_line_replaced(good, loader_code, "7f2cf4488000-7f2cf44ae000 rwxp 00001000 fe:00 2000"), false},
      {"a third file", good + "7ffff0000000-7ffff0001000 r--p 00000000 fe:00 3000 /usr/lib/libextra.so\n", false},
      {"the loader's inode on another device",
       with_line_replaced(good, "7f2cf44b8000-7f2cf44bc000 rw-p 00031000 fe:00 2000", "7f2cf44b8000-7f2cf44bc000 rw-p 00031000 fe:01 2000"), false},
      {"anonymous executable memory", good + "7ffff0000000-7ffff0001000 r-xp 00000000 00:00 0\n", false},
      {"anonymous memory writable and executable", good + "7ffff0000000-7ffff0001000 rwxp 00000000 00:00 0\n", false},
      {"a region named vdso elsewhere is still anonymous code", good + "7ffff0000000-7ffff0001000 r-xp 00000000 00:00 0 [vdso2]\n", false},
      {"regions out of order", kLoaderLines + kProgram + kSpecial, false},
      {"overlapping regions", with_line_replaced(good, "55c03fcbb000-55c03fcbc000 r--p", "55c03fcba000-55c03fcbc000 r--p"), false},
      {"an empty region", with_line_replaced(good, "55c03fcbc000-55c03fcbe000", "55c03fcbc000-55c03fcbc000"), false},
      {"an unreadable line", good + "not a region\n", false},
      {"a last line without its line feed", good.substr(0, good.size() - 1), false},
      {"nothing at all", "", false},
  };
  // Only acceptance is compared here, not the reason for a refusal. A failing row prints its name
  // and the loop goes on with the rest.
  for (const auto& c : cases) {
    EXPECT_EQ(check_regions(c.maps, program(), kLoader, kPage).ok(), c.accepted) << c.name;
  }
  // The refusal is the supervisor's one refusal.
  EXPECT_EQ(check_regions("", program(), kLoader, kPage).code(), "WORKER_REFUSED");
}


}  // namespace
}  // namespace linux_supervision
