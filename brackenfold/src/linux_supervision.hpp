// Which native programs a module may run: the service executable check for this platform's ELF images.
//
// The check accepts only a small, fixed shape: a 64-bit little-endian position-independent executable of this
// machine, loaded by the system's own program loader, with no run-time search path, no audit library, no
// writable-and-executable or executable-stack segment, exactly one read-and-execute load segment holding the
// entry point, and at most 512 MiB.
#pragma once

#include <array>
#include <cstdint>

#include "canonical_json.hpp"

namespace linux_supervision {

// The program loader every service must name.
const char* program_loader();

struct ExecutableRecord {
  std::array<std::uint8_t, 32> digest{};  // SHA-256 of the whole file, read through the open descriptor
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t text_size = 0;            // memory size of the read-and-execute segment
};

inline constexpr std::uint64_t kLargestExecutable = 536870912;

// The refusal every broken rule gives (code WORKER_REFUSED, text "bounded Darwin worker refused"); operating
// system errors come back as code OS_ERROR with the system's text.
norvi::Status refused();

norvi::Result<ExecutableRecord> check_executable(int fd);
// SHA-256 of the whole file in 64 KiB positioned reads; refused when more than 512 MiB lie before the end.
norvi::Result<std::array<std::uint8_t, 32>> hash_file(int fd);

}  // namespace linux_supervision
