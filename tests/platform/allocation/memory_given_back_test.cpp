// Memory a large record takes is given back once it is freed, with the allocator set up as the program sets it up:
// sixteen pool threads each parse a record of about 46 MB and stay alive, and resident memory comes back to within
// 8 MB of where it started. A program of its own, so that nothing allocated before the set-up has moved the
// allocator's thresholds.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <mutex>
#include <string>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace {

// A journal record with its message, about 46 MB: attachments as base64 strings, eight of about 5.6 MB and four
// of about 400 KB.
std::string large_record() {
  norvi::Json parts = norvi::Json::array();
  for (const std::size_t raw : {std::size_t{4} << 20, std::size_t{300} << 10}) {
    std::string bytes(raw, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
    const std::string data = norvi::crypto::base64_encode(bytes);
    const int count = raw > (std::size_t{1} << 20) ? 8 : 4;
    for (int a = 0; a < count; ++a) {
      parts.push_back({{"name", "part-" + std::to_string(parts.size())}, {"data_b64", data}});
    }
  }
  return norvi::dump_compact(norvi::Json{{"schema", "JOURNAL_RECORD_V1"}, {"parts", parts}});
}

long long resident_bytes() {
  long long size = 0, resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  const int read = std::fscanf(statm, "%lld %lld", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * ::sysconf(_SC_PAGESIZE) : -1;
}

}  // namespace

TEST(MemoryGivenBack, SixteenPoolThreadsEachParseALargeRecordAndStayAlive) {
  norvi::bound_allocation_arenas(4);  // as the program does before any thread starts
  constexpr int kThreads = 16;
  const std::string text = large_record();
  ASSERT_GT(text.size(), 46'000'000u);
  ASSERT_LT(text.size(), 47'000'000u);

  const long long before = resident_bytes();
  ASSERT_GT(before, 0);
  norvi::GrowingPool pool("norvi-pool-", kThreads);
  std::latch running(kThreads);  // every task waits for the others, so each runs on a thread of its own
  std::latch parsed(kThreads);
  std::latch measured(1);
  std::mutex turn;  // one parse at a time: the test's peak stays that of one record
  std::atomic<int> failed{0};
  for (int i = 0; i < kThreads; ++i) {
    pool.post([&] {
      running.arrive_and_wait();
      {
        std::lock_guard<std::mutex> one(turn);
        auto record = norvi::parse_strict(text);
        if (!record.ok() || (*record)["parts"].size() != 12) ++failed;
      }
      parsed.count_down();
      measured.wait();
    });
  }
  parsed.wait();
  const long long after = resident_bytes();
  const std::size_t threads = pool.threads();
  measured.count_down();
  pool.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(threads, static_cast<std::size_t>(kThreads));
  EXPECT_LE(after - before, 8ll << 20) << "resident before " << before << ", after " << after;
}
