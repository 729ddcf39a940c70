// Memory for the strict reader's large texts. A text above the kept capacity gets buffers of its own that are
// released after it. Fresh memory is costly to touch page by page, so these buffers are advised for huge pages
// before anything touches them, and the text itself is read where it lies when the bytes after it can be read
// without leaving its last page.
//
// Kept to this header (no source file of its own): the reader's fuzzer builds from the reader's sources alone.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace norvi::json_buffers {

namespace detail {

inline constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

inline std::uintptr_t page_size() {
  static const std::uintptr_t size = [] {
    const long reported = ::sysconf(_SC_PAGESIZE);
    return reported > 0 ? static_cast<std::uintptr_t>(reported) : std::uintptr_t{4096};
  }();
  return size;
}

inline std::uintptr_t round_up(std::uintptr_t value, std::uintptr_t to) { return (value + to - 1) & ~(to - 1); }

}  // namespace detail

// True when `pad` bytes after the text can be read: they lie in the same page as its last byte. Never under
// AddressSanitizer, which reports any read past an allocation.
inline bool readable_past_end(std::string_view text, std::size_t pad) {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#endif
#endif
  if (text.empty()) return false;
  const auto last = reinterpret_cast<std::uintptr_t>(text.data()) + text.size() - 1;
  return last / detail::page_size() == (last + pad) / detail::page_size();
}

// Asks for huge pages over the whole 2 MiB blocks inside [data, data + size) of memory not yet touched there (a long
// string's fresh buffer); only advice, and blocks already touched keep their pages.
inline void advise_huge_pages(void* data, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = detail::round_up(begin, detail::kHugePage);
  const std::uintptr_t end = (begin + size) & ~(detail::kHugePage - 1);
  if (first < end) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// Faults in the pages inside [data, data + size) with one call, ahead of a copy that fills them all (a long
// string's fresh buffer): one trip into the kernel instead of one fault for each page. Only a request; where the
// kernel cannot (before Linux 5.14) the copy faults them in as before.
inline void populate_for_write(void* data, std::size_t size) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = detail::round_up(begin, detail::page_size());
  const std::uintptr_t end = (begin + size) & ~(detail::page_size() - 1);
  if (first < end) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

}  // namespace norvi::json_buffers
