// The memory region check of a service child stopped at exec, over the text of its "/proc/<pid>/maps": which
// files are mapped, where the program's code sits, and that no memory is both writable and executable.
#include <sys/sysmacros.h>

#include <charconv>
#include <string>

#include "brackenfold/src/linux_supervision.hpp"

namespace linux_supervision {
namespace {

// A text of 255 lines stays within this limit; the 256th line is refused.
constexpr int kRegionLimit = 255;

struct Region {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool read = false, write = false, execute = false;
  std::uint64_t offset = 0;
  unsigned dev_major = 0, dev_minor = 0;
  std::uint64_t inode = 0;
  std::string_view name;
};

// Sixteen hex digits fill 64 bits. The whole text must be digits, so a 0x prefix or trailing
// characters fail.
bool hex(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 16) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// Cuts the next field off the front of line and returns it, empty when nothing is left. From
// "1000-2000 r-xp" it returns 1000-2000 and leaves the rest with its leading space, which the next
// call skips.
std::string_view next_field(std::string_view& line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  auto end = line.find(' ');
  if (end == std::string_view::npos) end = line.size();
  auto field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// "start-end perms offset major:minor inode [name]"
bool parse_region(std::string_view line, Region& r) {
  const auto range = next_field(line);
  const auto perms = next_field(line);
  const auto offset = next_field(line);
  const auto device = next_field(line);
  const auto inode = next_field(line);
  const auto dash = range.find('-');
  const auto colon = device.find(':');
  if (dash == std::string_view::npos || colon == std::string_view::npos || perms.size() != 4) return false;
  std::uint64_t major = 0, minor = 0;
  // Linux device numbers have 12 bits of major and 20 bits of minor, hence the two upper bounds.
  if (!hex(range.substr(0, dash), r.start) || !hex(range.substr(dash + 1), r.end) || !hex(offset, r.offset) ||
      !hex(device.substr(0, colon), major) || !hex(device.substr(colon + 1), minor) || major > 0xfff ||
      minor > 0xfffff) {
    return false;
  }
  // The inode is decimal, unlike the other numbers of the line.
  auto [end, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), r.inode);
  if (inode.empty() || ec != std::errc() || end != inode.data() + inode.size()) return false;
  if ((perms[0] != 'r' && perms[0] != '-') || (perms[1] != 'w' && perms[1] != '-') ||
      (perms[2] != 'x' && perms[2] != '-') || (perms[3] != 'p' && perms[3] != 's')) {
    return false;
  }
  r.read = perms[0] == 'r';
  r.write = perms[1] == 'w';
  r.execute = perms[2] == 'x';
  r.dev_major = static_cast<unsigned>(major);
  r.dev_minor = static_cast<unsigned>(minor);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  // The name is the rest of the line and not a field, because a path may contain spaces.
  r.name = line;
  return true;
}

bool same_file(const Region& r, std::uint64_t device, std::uint64_t inode) {
  return r.inode == inode && r.dev_major == major(device) && r.dev_minor == minor(device);
}

}  // namespace

norvi::Status check_regions(std::string_view maps, const ExecutableRecord& record, FileKey loader,
                            std::uint64_t page_size) {
  if (page_size == 0 || (page_size & (page_size - 1)) != 0) return refused();
  // Files are mapped in whole pages, so the code segment is widened to page bounds before
  // comparing. With 4096-byte pages, text_offset 0x1234 and text_size 0x2000, text_start is
  // 0x1000, in_page 0x234 and text_span 0x3000.
  const std::uint64_t text_start = record.text_offset & ~(page_size - 1);
  const std::uint64_t in_page = record.text_offset - text_start;
  // Keeps the rounding sum below from wrapping round, which would give a far too small span.
  if (record.text_size > UINT64_MAX - in_page - page_size) return refused();
  const std::uint64_t text_span = (in_page + record.text_size + page_size - 1) & ~(page_size - 1);

  std::uint64_t cursor = 0;
  int regions = 0;
  bool program_code = false, loader_code = false;
  while (!maps.empty()) {
    auto end = maps.find('\n');
    if (end == std::string_view::npos) return refused();  // every line ends with a line feed
    const std::string_view line = maps.substr(0, end);
    maps.remove_prefix(end + 1);
    if (++regions > kRegionLimit) return refused();
    Region r;
    if (!parse_region(line, r)) return refused();
    // Regions must be non-empty, ascending and without overlap; cursor holds the end of the one
    // before.
    if (r.end <= r.start || r.start < cursor) return refused();

    const bool program = same_file(r, record.device, record.inode);
    const bool is_loader = !program && same_file(r, loader.device, loader.inode);
    const bool anonymous = r.inode == 0;
    // Three kinds of region are allowed: the program's file, the loader's file, and memory without
    // a file, which has inode 0.
    if (!program && !is_loader && !anonymous) return refused();
    if (anonymous && !is_loader && (r.dev_major != 0 || r.dev_minor != 0)) return refused();
    if (r.execute) {
      if (r.write) return refused();
      if (program) {
        // The program's code may be mapped once, with exactly the page-rounded offset and length;
        // a second executable region of that file is refused even if it matches.
        if (program_code || r.offset != text_start || r.end - r.start != text_span) return refused();
        program_code = true;
      } else if (is_loader) {
        loader_code = true;
      } else if (r.name != "[vdso]" && r.name != "[vsyscall]") {
        return refused();
      }
    }
    cursor = r.end;
  }
  // Empty text is refused here too, since neither mapping was seen.
  if (!program_code || !loader_code) return refused();
  return norvi::Status::Ok();
}

}  // namespace linux_supervision
