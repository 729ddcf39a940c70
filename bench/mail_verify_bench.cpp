// The orbit check of a 500-message mailbox snapshot of about 4 MiB (attestation digest, strict reading of the
// canonical text, its comparison with the answer, the Ed25519 signature over the whole text, the per-message
// rules) beside SHA-256 plus a strict parse of the same canonical bytes. Prints both medians and their ratio
// beside its floor of 3.
//
//   mail_verify_bench [runs, default 15]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "desktop/tarve-client/src/mail_work.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "tests/fake_tarve/fake_mail.hpp"

namespace {

using bench::median;
using Clock = std::chrono::steady_clock;
using norvi::Json;

double since_ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  if (!norvi::crypto::init()) return 1;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  auto hub_key = norvi::crypto::ed25519_from_seed(seed.data());
  std::array<unsigned char, 64> sk{};
  std::copy(hub_key.secret_key.data(), hub_key.secret_key.data() + 64, sk.begin());
  const std::string pin = norvi::crypto::base64_encode(
      std::string_view(reinterpret_cast<const char*>(hub_key.public_key.data()), hub_key.public_key.size()));

  fake_tarve::FakeMail mail;
  mail.set_hub_key(sk);
  mail.set_message_count(500);
  // Each message body is sized so that the whole canonical text comes to about 4,000,000 bytes.
  mail.set_knob("message_body_bytes", 3600);
  const std::string device = "dev-0123456789abcdef";
  const std::string challenge = "0123456789abcdef0123456789abcdef";
  const std::int64_t now = 1700000000;
  // As the desktop holds it: the answer read by the strict reader from the hub's bytes.
  auto answer = norvi::parse_strict(norvi::dump_compact(mail.orbit_answer(device, challenge, now)));
  if (!answer.ok()) return 1;
  const std::string canonical = (*answer)["tarve_attestation"]["canonical"];
  std::printf("orbit: %zu messages, canonical text %zu bytes\n", (*answer)["messages"].size(), canonical.size());

  std::vector<Json> copies(static_cast<std::size_t>(runs), *answer);
  std::vector<double> verify_ms, baseline_ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto verified = tarve_client::mail_work::verify_orbit(std::move(copies[static_cast<std::size_t>(i)]), pin, device,
                                                          challenge, static_cast<std::uint64_t>(now));
    verify_ms.push_back(since_ms(t0));
    if (!verified.ok()) {
      std::fprintf(stderr, "verify_orbit refused: %s\n", verified.status().text().c_str());
      return 1;
    }
    t0 = Clock::now();
    const std::string digest = norvi::crypto::sha256_hex(canonical);
    auto parsed = norvi::parse_strict(canonical);
    baseline_ms.push_back(since_ms(t0));
    if (!parsed.ok() || digest.size() != 64) return 1;
  }
  const double v = median(verify_ms), b = median(baseline_ms);
  std::printf("verify_orbit            median %8.2f ms\n", v);
  std::printf("sha256 + strict parse   median %8.2f ms\n", b);
  std::printf("ratio                   %8.2f   (floor <= 3.00)  %s\n", v / b, v / b <= 3.0 ? "ok" : "OVER");
  return 0;
}
