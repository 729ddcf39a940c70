// The count of main-window lifetimes that Transmit and recovered-mail requests bind to: a held window binding is
// stale once the count has moved.
#pragma once

#include <atomic>
#include <cstdint>

namespace velko_norvi {

// Counts main-window lifetimes: advanced by one when the window "main" is destroyed.
struct MailWindowEpoch {
  std::atomic<std::uint64_t> value{0};
};

}  // namespace velko_norvi
