// The strict JSON reader beside its floor: a bare simdjson parse of the same bytes (grammar and UTF-8 checked, no
// tree built) plus a copy of the finished tree (the same allocations), and beside the reference reader it replaced
// (nlohmann's lexer under the same rules). Two texts: a mail record of about 64 KiB whose attachments are base64
// strings, and a record of many small members (a ledger, a registry). Each figure is the median of 9 runs over
// 64 MiB of text, with the allocator set up as the program sets it up.
#include <simdjson.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/json_tape.hpp"
#include "platform/runtime.hpp"

namespace {

std::string mail_record() {
  std::string bytes;
  for (int i = 0; i < 16000; ++i) bytes += static_cast<char>(i * 131 + i / 7);
  norvi::Json attachments = norvi::Json::array();
  for (int a = 0; a < 3; ++a) {
    attachments.push_back({{"filename", "scan-" + std::to_string(a) + ".pdf"}, {"mime_type", "application/pdf"},
                           {"size", 16000}, {"sha256", norvi::crypto::sha256_hex(bytes)},
                           {"data_b64", norvi::crypto::base64_encode(bytes)}});
  }
  norvi::Json headers = norvi::Json::array();
  for (int h = 0; h < 12; ++h) {
    headers.push_back({{"name", "X-Header-" + std::to_string(h)}, {"value", "value \u00e9 " + std::to_string(h)}});
  }
  norvi::Json record = {{"schema", "MAIL_ITEM_V1"}, {"id", "m-0001"}, {"received_at", "2026-01-05T10:00:00Z"},
                        {"subject", "Quarterly statement"}, {"from", "Ann <ann@example.com>"},
                        {"body_text", std::string(6000, 'x')}, {"headers", headers}, {"attachments", attachments},
                        {"flags", {{"seen", true}, {"starred", false}}}, {"size", 65000}, {"score", -0.5}};
  return norvi::dump_compact(record);
}

// A record of about 46 MB: 16 MiB of attachments as base64, carried twice (a journal record with its message).
std::string large_record() {
  std::string bytes(std::size_t{4} << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
  const std::string data = norvi::crypto::base64_encode(bytes);
  norvi::Json parts = norvi::Json::array();
  for (int a = 0; a < 8; ++a) parts.push_back({{"name", "part-" + std::to_string(a)}, {"data_b64", data}});
  return norvi::dump_compact(norvi::Json{{"schema", "JOURNAL_RECORD_V1"}, {"parts", parts}});
}

std::string small_members() {
  norvi::Json entries = norvi::Json::array();
  for (int i = 0; i < 800; ++i) {
    entries.push_back({{"id", "e-" + std::to_string(i)}, {"amount", i * 7 - 300}, {"rate", i / 8.0},
                       {"note", "groceries"}, {"on", "2026-01-05"}, {"ok", i % 3 == 0}, {"tag", nullptr}});
  }
  return norvi::dump_compact(norvi::Json{{"schema", "LEDGER_V1"}, {"entries", entries}});
}

// Seconds per pass over the text, the median of 9 runs over 64 MiB.
template <typename F>
double seconds_per_pass(const std::string& text, F&& read) {
  const std::size_t rounds = (std::size_t{64} << 20) / text.size() + 1;
  std::vector<double> runs;
  for (int r = 0; r < 9; ++r) {
    const auto start = bench::Clock::now();
    for (std::size_t i = 0; i < rounds; ++i) read(text);
    runs.push_back(bench::seconds_since(start) / rounds);
  }
  return bench::median(runs);
}

// "base64": the codec over 1 MiB beside libsodium's (which did all of it before) and beside a copy of the bytes.
int base64_bench() {
  std::string bytes(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
  const std::string text = norvi::crypto::base64_encode(bytes);
  std::string out(bytes.size() + 3, '\0');
  const double decode = seconds_per_pass(text, [](const std::string& t) {
    if (!norvi::crypto::base64_decode(t).ok()) std::abort();
  });
  const double encode = seconds_per_pass(text, [&](const std::string&) { (void)norvi::crypto::base64_encode(bytes); });
  const double sodium_decode = seconds_per_pass(text, [&](const std::string& t) {
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), t.data(), t.size(), nullptr, &len,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
      std::abort();
    }
  });
  std::string encoded(text.size() + 1, '\0');
  const double sodium_encode = seconds_per_pass(text, [&](const std::string&) {
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  });
  const double copy = seconds_per_pass(text, [&](const std::string& t) {
    std::memcpy(encoded.data(), t.data(), t.size());
    if (encoded[0] == 0) std::abort();
  });
  const double mib = text.size() / 1048576.0;
  const double ratio = sodium_decode / decode;
  std::printf("base64 of 1 MiB: decode %6.0f MiB/s, encode %6.0f MiB/s   libsodium: decode %6.0f MiB/s, encode %6.0f "
              "MiB/s   copy %6.0f MiB/s   decode %.1fx libsodium's   (floor: at least 4x)   %s\n",
              mib / decode, mib / encode, mib / sodium_decode, mib / sodium_encode, mib / copy, ratio,
              ratio >= 4 ? "ok" : "UNDER");
  return ratio >= 4 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  norvi::bound_allocation_arenas(4);
  if (argc > 1 && std::strcmp(argv[1], "base64") == 0) return base64_bench();
  int status = 0;
  simdjson::dom::parser bare;
  auto mibs = [](const std::string& t, double s) { return t.size() / 1048576.0 / s; };
  for (const auto& [name, text] : {std::pair<const char*, std::string>{"mail record", mail_record()},
                                   std::pair<const char*, std::string>{"small members", small_members()},
                                   std::pair<const char*, std::string>{"large record", large_record()}}) {
    if (!norvi::parse_strict(text).ok()) return 1;
    const double ours = seconds_per_pass(text, [](const std::string& t) { (void)norvi::parse_strict(t); });
    const double ordered =
        seconds_per_pass(text, [](const std::string& t) { (void)norvi::parse_strict_ordered(t); });
    const double reference = seconds_per_pass(text, [](const std::string& t) {
      (void)norvi::json_tape::read_exact(t, norvi::StrictOptions{});
    });
    const double parse = seconds_per_pass(text, [&](const std::string& t) {
      simdjson::dom::element root;
      if (bare.parse(t).get(root) != simdjson::SUCCESS) std::abort();
    });
    const norvi::Json tree = *norvi::parse_strict(text);
    const double copy = seconds_per_pass(text, [&](const std::string&) {
      norvi::Json again = tree;
      if (again.empty()) std::abort();
    });
    const double ratio = ours / (parse + copy);
    std::printf("%-13s %7.1f KiB: strict %6.0f MiB/s (ordered %6.0f, the reference reader %4.0f)   floor: bare "
                "simdjson %6.0f MiB/s + a copy of the tree %6.0f MiB/s   %.2fx   (floor: at most 1.5x)   %s\n",
                name, text.size() / 1024.0, mibs(text, ours), mibs(text, ordered), mibs(text, reference),
                mibs(text, parse), mibs(text, copy), ratio, ratio <= 1.5 ? "ok" : "OVER");
    if (ratio > 1.5) status = 1;
  }
  return status;
}
