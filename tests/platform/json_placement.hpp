// A text above the strict reader's kept capacity, held at the two places that send it down the large text's two
// roads: ending mid-page with JSON-looking bytes after it (read where it lies, the bytes after it unread as JSON),
// and ending at a page's last byte (read from a padded copy).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace norvi::test {

class PlacedText {
 public:
  // `text` gets enough leading white space to be a large text; white space before a value changes no answer.
  explicit PlacedText(std::string_view text) : text_(std::string(300 << 10, ' ') + std::string(text)) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    in_place_ = place(mid_page_, page, page - 100);
    at_page_end_ = place(page_end_, page, 0);
  }

  std::string_view in_place() const { return in_place_; }
  std::string_view at_page_end() const { return at_page_end_; }

 private:
  // A copy of the text in `storage` whose end lies `end_offset` bytes into a page, among bytes that would close
  // and extend the text if they were read as part of it.
  std::string_view place(std::vector<char>& storage, std::size_t page, std::size_t end_offset) {
    storage.resize(text_.size() + 3 * page);
    static constexpr char kLure[] = "]}]}\"1,]0";
    for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = kLure[i % (sizeof kLure - 1)];
    const auto base = reinterpret_cast<std::uintptr_t>(storage.data()) + page;
    const std::uintptr_t end = (base + text_.size() + page - 1) / page * page + end_offset;
    char* at = reinterpret_cast<char*>(end - text_.size());
    std::memcpy(at, text_.data(), text_.size());
    return {at, text_.size()};
  }

  std::string text_;
  std::vector<char> mid_page_, page_end_;
  std::string_view in_place_, at_page_end_;
};

}  // namespace norvi::test
