/*
 * Decides whether an open file is a program the supervisor may run, and records its digest,
 * identity and executable segment. `check_executable` drives the work: sizes and offsets proven by
 * one stage are what the next stage reads with, so the stages can't be reordered freely.
 * Everything is read by position through the one descriptor, never by path. A broken rule gives
 * the same `refused()` whatever the rule was, while a failing system call gives OS_ERROR.
 */
#include "brackenfold/src/linux_supervision.hpp"

#include <elf.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/registry_io.hpp"

namespace linux_supervision {
namespace {

namespace fs = norvi::fs;

#if defined(__x86_64__)
// Machine and loader are chosen as a pair: the ELF header must name the first and PT_INTERP the
// second. Supporting another machine means adding both, as the build stops otherwise.
constexpr std::uint16_t kMachine = EM_X86_64;
constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
constexpr const char* kLoader = "/lib/ld-linux-aarch64.so.1";
#else
#error "no program loader known for this machine"
#endif

constexpr std::size_t kChunk = 65536;
// Caps the dynamic section and its string table at 1 MiB each, so a length written in the file
// can't ask for a larger buffer.
constexpr std::uint64_t kMaxDynamic = 1048576;

// A failure without a system error number is described by its kind instead.
norvi::Status os_error(const fs::FsFailure& f) {
  return norvi::Status::Error("OS_ERROR", f.os_error ? fs::os_error_text(f.os_error) : fs::describe(f.kind));
}

// Reads exactly `size` bytes at `offset`; a short file is a refusal.
norvi::Result<std::string> read_exact(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  // A positioned read may return less than asked. For 64 bytes of which 40 arrive first, the
  // second round asks for 24 at `offset + 40`. Zero bytes means the file ended early.
  while (got < size) {
    auto n = fs::read_at(fd, out.data() + got, size - got, offset + got);
    if (!n) return os_error(n.failure());
    if (*n == 0) return refused();
    got += *n;
  }
  return out;
}

// Copying avoids a misaligned read through a cast pointer. Nothing is checked here: the caller
// must know that `at + sizeof(T)` lies within `b`.
template <typename T>
T load(const std::string& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;  // the image is little-endian, as is every machine this builds for
}

// Unsigned addition wraps, so a sum smaller than an operand shows the overflow: 2^64 - 1 plus 2
// gives 1.
bool add_overflows(std::uint64_t a, std::uint64_t b) { return a + b < a; }

}  // namespace

const char* program_loader() { return kLoader; }

norvi::Status refused() { return norvi::Status::Error("WORKER_REFUSED", "bounded Darwin worker refused"); }

norvi::Result<std::array<std::uint8_t, 32>> hash_file(int fd) {
  norvi::crypto::Sha256Stream stream;
  std::vector<char> buffer(kChunk);
  std::uint64_t offset = 0;
  for (;;) {
    auto n = fs::read_at(fd, buffer.data(), buffer.size(), offset);
    if (!n) return os_error(n.failure());
    if (*n == 0) break;
    stream.update(std::string_view(buffer.data(), *n));
    offset += *n;
    // Tested after each chunk, so a file that grows while being read is still cut off. Exactly 512
    // MiB passes; one byte more is refused.
    if (offset > kLargestExecutable) return refused();
  }
  return stream.finish();
}

namespace {

// What the ELF header says about the program headers and the entry point.
struct ElfHeader {
  // A virtual address, unlike `phoff`, which is a file offset; `check_segments` compares it with
  // the text segment's addresses.
  std::uint64_t entry = 0;
  std::uint64_t phoff = 0;
  std::uint16_t phnum = 0;
};

// Among the program headers, the one executable load segment, the dynamic segment and every load segment
// (pointers into the headers' table, which the caller keeps).
struct Segments {
  const Elf64_Phdr* text = nullptr;
  const Elf64_Phdr* dynamic = nullptr;
  std::vector<const Elf64_Phdr*> loads;
};

// A 64-bit little-endian position-independent image for this machine, its program header table inside the file.
norvi::Result<ElfHeader> check_elf_header(int fd, std::uint64_t file_size) {
  auto header = read_exact(fd, 0, sizeof(Elf64_Ehdr));
  if (!header) return header.status();
  const std::string& h = *header;
  if (std::memcmp(h.data(), ELFMAG, SELFMAG) != 0 || h[EI_CLASS] != ELFCLASS64 || h[EI_DATA] != ELFDATA2LSB ||
      h[EI_VERSION] != EV_CURRENT) {
    return refused();
  }
  const auto e_type = load<std::uint16_t>(h, offsetof(Elf64_Ehdr, e_type));
  const auto e_machine = load<std::uint16_t>(h, offsetof(Elf64_Ehdr, e_machine));
  const auto e_version = load<std::uint32_t>(h, offsetof(Elf64_Ehdr, e_version));
  const auto e_entry = load<std::uint64_t>(h, offsetof(Elf64_Ehdr, e_entry));
  const auto e_phoff = load<std::uint64_t>(h, offsetof(Elf64_Ehdr, e_phoff));
  const auto e_ehsize = load<std::uint16_t>(h, offsetof(Elf64_Ehdr, e_ehsize));
  const auto e_phentsize = load<std::uint16_t>(h, offsetof(Elf64_Ehdr, e_phentsize));
  const auto e_phnum = load<std::uint16_t>(h, offsetof(Elf64_Ehdr, e_phnum));
  // Both structure sizes must equal the ones compiled in, because the table is later copied
  // straight into `Elf64_Phdr` values. At most 128 headers of 56 bytes keep that table within 7168
  // bytes.
  if (e_type != ET_DYN || e_machine != kMachine || e_version != EV_CURRENT || e_ehsize != sizeof(Elf64_Ehdr) ||
      e_phentsize != sizeof(Elf64_Phdr) || e_phnum < 1 || e_phnum > 128 || e_phoff < sizeof(Elf64_Ehdr) ||
      e_phoff + std::uint64_t{e_phnum} * sizeof(Elf64_Phdr) > file_size) {
    return refused();
  }
  return ElfHeader{e_entry, e_phoff, e_phnum};
}

// The program headers: each inside the file, never writable and executable at once, of the kinds a service
// program has, the loader ours, the load segments apart and one of them executable, holding the entry point.
norvi::Result<Segments> check_segments(int fd, std::uint64_t file_size, const ElfHeader& elf,
                                       const std::vector<Elf64_Phdr>& headers) {
  int interp = 0, dynamic = 0, stack = 0, phdr = 0, executable = 0;
  Segments out;
  const Elf64_Phdr*& text = out.text;
  const Elf64_Phdr*& dynamic_header = out.dynamic;
  std::vector<const Elf64_Phdr*>& loads = out.loads;
  for (const auto& p : headers) {
    // The overflow tests come before the sums are relied on, and the overlap and entry point tests
    // below depend on them too. A segment may be larger in memory than in the file, as with zeroed
    // data, but not smaller.
    if (add_overflows(p.p_offset, p.p_filesz) || p.p_offset + p.p_filesz > file_size ||
        add_overflows(p.p_vaddr, p.p_memsz) || p.p_filesz > p.p_memsz) {
      return refused();
    }
    if ((p.p_flags & PF_W) && (p.p_flags & PF_X)) return refused();
    switch (p.p_type) {
      case PT_PHDR:
        if (++phdr > 1) return refused();
        break;
      case PT_INTERP: {
        if (++interp > 1) return refused();
        // The terminating NUL is part of the segment and is compared as well. On x86-64 the path
        // has 27 characters, so `p_filesz` must be 28.
        const std::size_t want = std::strlen(kLoader) + 1;
        if (p.p_filesz != want) return refused();
        auto name = read_exact(fd, p.p_offset, want);
        if (!name) return name.status();
        if (std::memcmp(name->data(), kLoader, want) != 0) return refused();
        break;
      }
      case PT_LOAD:
        if (p.p_memsz == 0) return refused();
        for (const auto* other : loads) {
          // Ranges are half-open, so neighbours may touch: after 0x1000 to 0x2000, a segment
          // starting at 0x2000 is accepted and one starting at 0x1800 is refused.
          if (p.p_vaddr < other->p_vaddr + other->p_memsz && other->p_vaddr < p.p_vaddr + p.p_memsz) {
            return refused();
          }
        }
        loads.push_back(&p);
        if (p.p_flags & PF_X) {
          // The flags must be exactly read and execute, so an execute-only segment is refused too.
          if (p.p_flags != (PF_R | PF_X) || ++executable > 1) return refused();
          text = &p;
        }
        break;
      case PT_DYNAMIC:
        if (++dynamic > 1) return refused();
        dynamic_header = &p;
        break;
      case PT_GNU_STACK:
        if (++stack > 1 || (p.p_flags & PF_X)) return refused();
        break;
      case PT_NOTE:
      case PT_TLS:
      case PT_GNU_EH_FRAME:
      case PT_GNU_RELRO:
      case PT_GNU_PROPERTY:
        if (p.p_flags & PF_X) return refused();
        break;
      // The list is closed: a header type not named above refuses the whole program instead of
      // being ignored.
      default:
        return refused();
    }
  }
  // The loader, dynamic and stack headers are mandatory, so leaving out PT_GNU_STACK is refused
  // just like an executable stack. PT_PHDR may be absent.
  if (interp != 1 || dynamic != 1 || stack != 1 || text == nullptr) return refused();
  // Measured by file size, so the entry point falls on bytes that come from the file. With
  // `p_vaddr` 0x1000 and `p_filesz` 0x500, it may be 0x1000 to 0x14ff.
  if (elf.entry < text->p_vaddr || elf.entry >= text->p_vaddr + text->p_filesz) return refused();
  return out;
}

// The dynamic section: a position-independent executable, no search path or audit library, and needed
// libraries named without a path, so only the loader's own search finds them.
norvi::Status check_dynamic_section(int fd, const Segments& segments) {
  const Elf64_Phdr& dynamic = *segments.dynamic;
  if (dynamic.p_filesz > kMaxDynamic || dynamic.p_filesz % sizeof(Elf64_Dyn) != 0) return refused();
  auto dyn_bytes = read_exact(fd, dynamic.p_offset, dynamic.p_filesz);
  if (!dyn_bytes) return dyn_bytes.status();
  std::vector<Elf64_Dyn> entries(dynamic.p_filesz / sizeof(Elf64_Dyn));
  std::memcpy(entries.data(), dyn_bytes->data(), dyn_bytes->size());
  bool terminated = false, pie = false, have_strtab = false, have_strsz = false;
  std::uint64_t strtab = 0, strsz = 0;
  std::vector<std::uint64_t> needed;
  for (const auto& d : entries) {
    // DT_NULL ends the table, so later entries are not examined. A table without it is refused
    // below.
    if (d.d_tag == DT_NULL) {
      terminated = true;
      break;
    }
    switch (d.d_tag) {
      case DT_RPATH:
      case DT_RUNPATH:
      case DT_AUDIT:
      case DT_DEPAUDIT:
        return refused();
      case DT_NEEDED: needed.push_back(d.d_un.d_val); break;
      case DT_STRTAB: strtab = d.d_un.d_ptr; have_strtab = true; break;
      case DT_STRSZ: strsz = d.d_un.d_val; have_strsz = true; break;
      // Shared libraries are ET_DYN as well, so the header's type can't tell them from
      // executables; this flag does.
      case DT_FLAGS_1: pie = (d.d_un.d_val & DF_1_PIE) != 0; break;
      default: break;
    }
  }
  if (!terminated || !pie) return refused();
  if (!needed.empty()) {
    if (!have_strtab || !have_strsz || strsz > kMaxDynamic) return refused();
    // The string table's address lies in a load segment's file-backed part.
    std::uint64_t strtab_offset = 0;
    bool mapped = false;
    for (const auto* l : segments.loads) {
      // Turns the table's address into a file offset. With `p_vaddr` 0x1000, `p_filesz` 0x500 and
      // `p_offset` 0x800, an address of 0x1200 lies 0x200 in, leaves room for 0x300 bytes and
      // gives offset 0xa00. Comparing differences rather than sums keeps a huge `strsz` from
      // wrapping.
      if (strtab >= l->p_vaddr && strtab - l->p_vaddr < l->p_filesz && strsz <= l->p_filesz - (strtab - l->p_vaddr)) {
        strtab_offset = l->p_offset + (strtab - l->p_vaddr);
        mapped = true;
        break;
      }
    }
    if (!mapped) return refused();
    auto strings = read_exact(fd, strtab_offset, strsz);
    if (!strings) return strings.status();
    for (std::uint64_t at : needed) {
      if (at >= strsz) return refused();
      // A name must end inside the table and not be empty. The slash search may run on into later
      // names, so only a hit before `end` counts; no hit gives `npos`, which is larger than any
      // `end`.
      const auto end = strings->find('\0', at);
      if (end == std::string::npos || end == at) return refused();
      if (strings->find('/', at) < end) return refused();
    }
  }
  return norvi::Status::Ok();
}

}  // namespace

// The checks in order: the file itself, the ELF header, the program headers, the dynamic section, then the digest
// of the whole file.
norvi::Result<ExecutableRecord> check_executable(int fd) {
  auto id = fs::identity_of(fd);
  if (!id) return os_error(id.failure());
  // Needs at least one execute bit and neither set-user-ID nor set-group-ID, which could make the
  // program run under another identity.
  if (!id->is_regular() || (id->mode & 0111) == 0 || (id->mode & (S_ISUID | S_ISGID)) != 0 ||
      id->bytes > kLargestExecutable) {
    return refused();
  }
  const std::uint64_t file_size = id->bytes;
  if (file_size < sizeof(Elf64_Ehdr)) return refused();
  auto elf = check_elf_header(fd, file_size);
  if (!elf) return elf.status();
  auto table = read_exact(fd, elf->phoff, std::size_t{elf->phnum} * sizeof(Elf64_Phdr));
  if (!table) return table.status();
  // `Segments` points into this vector, so it must stay alive and unresized until `text` has been
  // read for the record.
  std::vector<Elf64_Phdr> headers(elf->phnum);
  std::memcpy(headers.data(), table->data(), table->size());
  auto segments = check_segments(fd, file_size, *elf, headers);
  if (!segments) return segments.status();
  if (norvi::Status s = check_dynamic_section(fd, *segments); !s.ok()) return s;

  const Elf64_Phdr* text = segments->text;
  // Left until last because it reads the whole file, up to 512 MiB, whereas the checks before it
  // read small parts and can refuse early.
  auto digest = hash_file(fd);
  if (!digest) return digest.status();
  ExecutableRecord record;
  record.digest = *digest;
  record.device = id->device;
  record.inode = id->inode;
  record.size = file_size;
  record.text_size = text->p_memsz;
  record.text_offset = text->p_offset;
  return record;
}

}  // namespace linux_supervision
