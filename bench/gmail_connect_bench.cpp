// Gmail connect and account access against the fake Google over loopback TLS and a real gnome-keyring, each beside
// its floor measured in the same run:
//  1. one account access (keyring read, token refresh, profile, one labels GET through `with_account_access`)
//     beside three bare libcurl HTTPS requests on fresh handles (the same refresh, profile and labels requests to
//     the same peer) plus one bare libsecret lookup. Target: at most 1.3x.
//  2. how long a "state" request waits behind a running connect (which holds the setup lock across its keyring
//     probe, the listener set-up and the browser launch), p50 and p99 over 20 connects, beside the bare probe's
//     three keyring calls (store, lookup, clear).
//  3. the CPU a WAITING listener uses while idle, beside a bare loop that polls a non-blocking accept every 20 ms.
//
// Run inside the keyring rig:  tests/rigs/keyring.sh unlocked build/bench/gmail_connect_bench [rounds, default 30]
#include <curl/curl.h>
#include <libsecret/secret.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.hpp"
#include "bench/bench_https.hpp"
#include "bench/bare_keyring.hpp"
#include "gmail/gmail_access.hpp"
#include "gmail/gmail_accounts.hpp"
#include "gmail/gmail_connect.hpp"
#include "gmail/gmail_refresh_record.hpp"
#include "gmail/gmail_registration.hpp"
#include "gmail/gmail_setup.hpp"
#include "gmail/gmail_state.hpp"
#include "platform/http_client.hpp"
#include "tests/fake_google/fake_google.hpp"

namespace {

using bench::bare_schema;

using Clock = std::chrono::steady_clock;

const std::string kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
const std::string kRegistration = R"({"installed":{"client_id":")" + kClientId +
                                  R"(","client_secret":"GOCSPX-abcdefghijklmnopqrstuvwxyz01"}})";

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// --- the bare floors ---------------------------------------------------------------------------------------------

using bench::bare_https;

bool bare_store(const char* account, const char* value) {
  return secret_password_store_sync(bare_schema(), SECRET_COLLECTION_DEFAULT, "bench", value, nullptr, nullptr,
                                    "service", "norvi.bench", "account", account, nullptr);
}
bool bare_lookup(const char* account) {
  gchar* v = secret_password_lookup_sync(bare_schema(), nullptr, nullptr, "service", "norvi.bench", "account",
                                         account, nullptr);
  const bool ok = v != nullptr;
  if (v) secret_password_free(v);
  return ok;
}
// The lookup as the credential store makes each one: a never-kept service connection with a session of its own,
// then one search that loads the secret.
bool bare_session_lookup(const char* account) {
  SecretService* s =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
  if (!s) return false;
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(a, const_cast<char*>("service"), const_cast<char*>("norvi.bench"));
  g_hash_table_insert(a, const_cast<char*>("account"), const_cast<char*>(account));
  GList* items = secret_service_search_sync(
      s, bare_schema(), a, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      nullptr);
  const bool ok = items != nullptr;
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(a);
  g_object_unref(s);
  return ok;
}
bool bare_clear(const char* account) {
  return secret_password_clear_sync(bare_schema(), nullptr, nullptr, "service", "norvi.bench", "account", account,
                                    nullptr);
}

double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// CPU milliseconds per second of the whole process over `seconds` while the caller's state holds.
double cpu_per_second(double seconds) {
  const double before = cpu_ms();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return (cpu_ms() - before) / seconds;
}

int fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
  // No desktop session here: xdg-open hands the consent URL to BROWSER, which does nothing.
  ::setenv("BROWSER", "true", 1);
  norvi::http::global_init();
  char templ[] = "/tmp/norvi-gmail-connect-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const std::string root = templ;
  struct Cleanup {
    std::string root;
    ~Cleanup() { std::system(("rm -rf '" + root + "'").c_str()); }
  } cleanup{root};

  auto pki = fake_google::make_pki(root);
  if (!pki) return fail("fake google", "no certificates");
  fake_google::FakeGoogle google(*pki);
  if (google.start() <= 0) return fail("fake google", "could not start");

  const std::string folder = root + "/gmail";
  if (!gmail_oauth::open_setup_folder(folder).ok()) return fail("setup folder", "refused");
  if (!bench::write_private(folder + "/" + gmail_oauth::kRegistrationFileName, kRegistration)) {
    return fail("registration", "not written");
  }
  gmail_oauth::GmailSetupOptions options;
  options.endpoints = {google.token_url(), google.origin(), pki->ca_file};
  auto setup = gmail_oauth::GmailSetup::create(folder, std::nullopt, options);
  auto registration = gmail_oauth::load_registration(folder);
  if (!registration) return fail("registration", registration.status().text());

  // One saved account with its credential in the keyring.
  gmail_oauth::Account account;
  account.address = "owner@example.com";
  account.id = gmail_oauth::account_id_for(*registration, account.address);
  account.name = "Home";
  account.category = "PERSONAL";
  account.connected_at = 1700000000;
  auto loaded = gmail_oauth::load_accounts(folder, *registration);
  if (!loaded) return fail("accounts", loaded.status().text());
  loaded->document.accounts.push_back(account);
  if (auto s = gmail_oauth::save_accounts(folder, loaded->document, loaded->digest, {}); !s.ok()) {
    return fail("save", s.text());
  }
  const std::string refresh_token = google.grant_refresh_token(account.address);
  auto record = gmail_oauth::encode_refresh_record(kClientId, account, refresh_token);
  if (!record) return fail("record", record.status().text());
  if (auto s = setup->transport()->store_credential(gmail_oauth::credential_name_for(account), record->view());
      !s.ok()) {
    return fail("store", s.text());
  }
  if (!bare_store("lookup", std::string(record->size(), 'k').c_str())) return fail("bare store", "failed");

  // Numbered below: the measurements the opening comment of this file lists.
  // 1. One account access beside its bare parts.
  auto access = [&] {
    return gmail_oauth::with_account_access(*setup, account.id, {}, [&](std::string_view token) {
      auto labels = setup->transport()->list_labels(token, {});
      return labels.ok() ? norvi::Status::Ok() : labels.status();
    });
  };
  const std::string form = "grant_type=refresh_token&client_id=" + kClientId + "&refresh_token=" + refresh_token +
                           "&client_secret=GOCSPX-abcdefghijklmnopqrstuvwxyz01";
  auto bare = [&](bool fresh_session) {
    if (!(fresh_session ? bare_session_lookup("lookup") : bare_lookup("lookup"))) return false;
    const std::string token_answer = bare_https(google.token_url(), pki->ca_file, &form, "");
    const auto at = token_answer.find("\"access_token\":\"");
    if (at == std::string::npos) return false;
    const std::string token = token_answer.substr(at + 16, token_answer.find('"', at + 16) - at - 16);
    const std::string api = google.origin() + "/gmail/v1/users/me";
    return !bare_https(api + "/profile", pki->ca_file, nullptr, token).empty() &&
           !bare_https(api + "/labels", pki->ca_file, nullptr, token).empty();
  };
  for (int i = 0; i < 3; ++i) {  // warm both sides
    if (auto r = access(); !r.ok()) return fail("access", r.status().text());
    if (!bare(true) || !bare(false)) return fail("bare access", "failed");
  }
  std::vector<double> ours, theirs, kept;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    if (auto r = access(); !r.ok()) return fail("access", r.status().text());
    ours.push_back(us_since(t));
    t = Clock::now();
    if (!bare(true)) return fail("bare access", "failed");
    theirs.push_back(us_since(t));
    t = Clock::now();
    if (!bare(false)) return fail("bare access", "failed");
    kept.push_back(us_since(t));
    google.clear_log();
  }
  const double o = percentile(ours, 0.5), b = percentile(theirs, 0.5), k = percentile(kept, 0.5);
  std::printf("account access (%d rounds)     median %8.1f us | bare 3 HTTPS requests + 1 lookup (session of its own) "
              "median %8.1f us | ratio %.2fx (target <= 1.3x)\n",
              rounds, o, b, o / b);
  std::printf("                               (beside 3 HTTPS requests + 1 lookup on a kept service connection: "
              "median %8.1f us, ratio %.2fx)\n",
              k, o / k);

  // 2. "state" behind a running connect, and the bare probe's three keyring calls.
  gmail_delivery::TransmitRequestContext context{"main-w0-s0", [] { return norvi::Status::Ok(); }};
  std::vector<double> waits, probes;
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> started{false};
    norvi::Result<norvi::Json> connected = norvi::Status::Error("not run");
    std::thread connect([&] {
      started = true;
      connected = gmail_oauth::start_connect(setup, "new@example.com", "New", "WORK", context);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // the connect takes the lock first
    auto t = Clock::now();
    auto state = gmail_oauth::setup_state(*setup);
    waits.push_back(us_since(t));
    connect.join();
    if (!state.ok()) return fail("state", state.status().text());
    if (!connected.ok()) return fail("connect", connected.status().text());
    const std::string flow_id = (*connected)["flow"]["id"];
    if (auto c = gmail_oauth::cancel_flow(*setup, flow_id, context); !c.ok()) return fail("cancel", c.status().text());
    t = Clock::now();
    if (!bare_store("probe", "norvi-gmail-keyring-check") || !bare_lookup("probe") || !bare_clear("probe")) {
      return fail("bare probe", "failed");
    }
    probes.push_back(us_since(t));
  }
  std::printf("state behind a connect (20)    p50 %8.1f us  p99 %8.1f us | bare probe (store, lookup, clear) "
              "p50 %8.1f us  p99 %8.1f us\n",
              percentile(waits, 0.5), percentile(waits, 0.99), percentile(probes, 0.5), percentile(probes, 0.99));

  // 3. Idle CPU: a WAITING listener, then a bare 20 ms accept poll, each alone for 2 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the cancelled listeners have ended
  auto waiting = gmail_oauth::start_connect(setup, "idle@example.com", "Idle", "OTHER", context);
  if (!waiting.ok()) return fail("connect", waiting.status().text());
  const double listener = cpu_per_second(2.0);
  (void)gmail_oauth::cancel_flow(*setup, (*waiting)["flow"]["id"].get<std::string>(), context);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::atomic<bool> stop{false};
  std::thread poll([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    while (!stop) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) ::close(c);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
  });
  const double floor = cpu_per_second(2.0);
  stop = true;
  poll.join();
  std::printf("idle WAITING listener          %8.3f ms CPU per s (whole process) | bare 20 ms accept poll %8.3f ms "
              "CPU per s\n",
              listener, floor);
  (void)bare_clear("lookup");
  (void)setup->transport()->delete_credential(gmail_oauth::credential_name_for(account));
  return 0;
}
