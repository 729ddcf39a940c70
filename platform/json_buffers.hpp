// Memory for the strict reader's large texts. A text above the kept capacity gets buffers of its own that are
// released after it. Fresh memory is costly to touch page by page, so these buffers sit on 2 MiB boundaries and
// are advised for huge pages before anything touches them, and the text itself is read where it lies when the bytes
// after it can be read without leaving its last page.
//
// Kept to this header (no source file of its own): the reader's fuzzer builds from the reader's sources alone.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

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

// Zeroed private memory of at least `size` bytes that starts on a 2 MiB boundary and is advised for huge pages (only
// advice: where the system has none to give, it works as plain pages); unmapped when dropped. data() is nullptr when
// the mapping failed.
class HugeBuffer {
 public:
  HugeBuffer() = default;
  explicit HugeBuffer(std::size_t size) {
    // Whole huge pages only: a partial one at either end would be served page by page. The mapping is made one huge
    // page longer, and what lies before the first boundary and after the last is given back at once.
    const std::uintptr_t length = detail::round_up(size == 0 ? 1 : size, detail::kHugePage);
    void* at =
        ::mmap(nullptr, length + detail::kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return;
    const auto start = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t aligned = detail::round_up(start, detail::kHugePage);
    if (aligned > start) (void)::munmap(at, aligned - start);
    const std::uintptr_t tail = start + length + detail::kHugePage - (aligned + length);
    if (tail > 0) (void)::munmap(reinterpret_cast<void*>(aligned + length), tail);
    data_ = reinterpret_cast<char*>(aligned);
    mapped_ = length;
    (void)::madvise(data_, mapped_, MADV_HUGEPAGE);
  }
  ~HugeBuffer() {
    if (data_ != nullptr) (void)::munmap(data_, mapped_);
  }
  HugeBuffer(HugeBuffer&& other) noexcept { swap(other); }
  HugeBuffer& operator=(HugeBuffer&& other) noexcept {
    HugeBuffer dropped(std::move(other));
    swap(dropped);
    return *this;
  }

  char* data() const { return data_; }

 private:
  void swap(HugeBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(mapped_, other.mapped_);
  }

  char* data_ = nullptr;
  std::size_t mapped_ = 0;
};

}  // namespace norvi::json_buffers
