// Reading the local Gmail mailbox, each measurement beside its floor in the same run:
//  1. the first inbox page of two accounts with 20 messages each (`handle_transmit_read`: per account a token
//     refresh, the profile, the list and 20 metadata GETs, 46 requests in all) against the fake Google over loopback
//     TLS, with 0 and 20 ms added to each answer, beside the same 46 bare libcurl HTTPS requests in sequence on
//     fresh handles to the same peer. Target: at most 1.3x. Also printed: the added latency per request at which one
//     page would take more than 60 s (the page's time grows by 46 times the added latency).
//  2. `html_to_text` and `import_message` of worst-case HTML (dense tags, quoted attributes, entities) at 64 KiB and
//     256 KiB, and `import_message` of a tree of 256 parts, beside a plain byte scan of the same input. Target: the
//     cost per byte at 256 KiB within 1.2x of the 64 KiB figure (linear); the ratio to the byte scan is printed.
//
// Credentials are kept in memory (no keyring): the floor holds no keyring call either.
// Run: build/bench/gmail_read_bench [rounds, default 10]
#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "bench/bench_https.hpp"
#include "gmail/gmail_accounts.hpp"
#include "gmail/gmail_refresh_record.hpp"
#include "gmail/gmail_registration.hpp"
#include "gmail/gmail_setup.hpp"
#include "gmail/gmail_transport.hpp"
#include "mail/reading/gmail_message.hpp"
#include "mail/transmit/transmit_read.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "tests/fake_google/fake_google.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using norvi::Json;

// The registration file, the encoded refresh record and the bare refresh form all take this one
// id, so both measured sides present the same client to the server.
const std::string kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
const std::string kSecret = "GOCSPX-abcdefghijklmnopqrstuvwxyz01";
// Built by plain concatenation, so the id and secret must hold no character that JSON would need
// escaped. The strings above have to stay above: globals in one source file are initialised in the
// order they are written.
const std::string kRegistration =
    R"({"installed":{"client_id":")" + kClientId + R"(","client_secret":")" + kSecret + R"("}})";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
// Takes a copy, so the caller's samples keep their order. For an even count it returns the upper
// of the two middle values: with 10 samples, index 5, the sixth smallest. The vector must not be
// empty, which the minimum round counts in main ensure.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// Returns 1 so that main can print and leave in one statement; leaving by return, not by exit,
// lets the folder's cleanup run.
int fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  return 1;
}

// The live HTTP operations; credentials in a map.
class MemoryCredentials final : public gmail_oauth::GmailTransport {
 public:
  MemoryCredentials(const std::string& folder, gmail_oauth::GoogleEndpoints e) : live_(folder, std::move(e)) {}
  // Both probes answer Ok at once, because there is no keyring behind this transport to test.
  norvi::Status probe_keyring(const std::string&) override { return norvi::Status::Ok(); }
  norvi::Status probe_keyring_guarded(const std::string&, const gmail_oauth::CallerCheck&) override {
    return norvi::Status::Ok();
  }
  norvi::Result<gmail_oauth::LegacyConnections> list_legacy_connections() override {
    return live_.list_legacy_connections();
  }
  norvi::Result<norvi::crypto::SecretBytes> read_legacy_refresh_token(const std::string& k) override {
    return live_.read_legacy_refresh_token(k);
  }
  // Reports success without launching a browser.
  norvi::Status open_authorization_url(const std::string&) override { return norvi::Status::Ok(); }
  norvi::Result<gmail_oauth::TokenResponse> exchange_code(const gmail_oauth::ClientRegistration& r,
                                                          std::string_view c, std::string_view v,
                                                          const std::string& u) override {
    return live_.exchange_code(r, c, v, u);
  }
  // Forwarded to the live transport, as are the other network operations, so a timed page pays for
  // its HTTPS requests in full and saves only the keyring calls.
  norvi::Result<gmail_oauth::TokenResponse> refresh_access_token(const gmail_oauth::ClientRegistration& r,
                                                                 std::string_view t) override {
    return live_.refresh_access_token(r, t);
  }
  norvi::Result<std::string> fetch_profile_address(std::string_view t) override {
    return live_.fetch_profile_address(t);
  }
  norvi::Result<std::vector<gmail_oauth::InboxPreview>> list_inbox_previews(std::string_view t) override {
    return live_.list_inbox_previews(t);
  }
  norvi::Result<Json> fetch_message(std::string_view t, const std::string& id) override {
    return live_.fetch_message(t, id);
  }
  norvi::Result<gmail_oauth::FolderPage> list_folder_page(std::string_view t, const std::string& s,
                                                          const std::string& f, const std::optional<std::string>& p,
                                                          const gmail_oauth::CallerCheck& c) override {
    return live_.list_folder_page(t, s, f, p, c);
  }
  norvi::Result<Json> list_labels(std::string_view t, const gmail_oauth::CallerCheck& c) override {
    return live_.list_labels(t, c);
  }
  norvi::Result<Json> fetch_attachment(std::string_view t, const std::string& m, const std::string& a,
                                       const gmail_oauth::CallerCheck& c) override {
    return live_.fetch_attachment(t, m, a, c);
  }
  norvi::Result<Json> send_raw_message(std::string_view t, std::string_view r,
                                       const std::optional<std::string>& th) override {
    return live_.send_raw_message(t, r, th);
  }
  // Keeps its own copy of the bytes, so the caller may release its buffer afterwards. Storing
  // under an existing name replaces the old value.
  norvi::Status store_credential(const std::string& n, std::string_view v) override {
    std::lock_guard<std::mutex> lock(mu_);
    items_[n] = std::string(v);
    return norvi::Status::Ok();
  }
  // An unknown name is an error, not an empty secret. A hit returns a new SecretBytes made from
  // the stored string, and the map entry stays in place.
  norvi::Result<norvi::crypto::SecretBytes> read_credential(const std::string& n) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = items_.find(n);
    if (it == items_.end()) return norvi::Status::Error("missing");
    return norvi::crypto::SecretBytes(it->second);
  }
  // Succeeds even when the name is absent, so deleting twice is harmless.
  norvi::Status delete_credential(const std::string& n) override {
    std::lock_guard<std::mutex> lock(mu_);
    items_.erase(n);
    return norvi::Status::Ok();
  }

 private:
  gmail_oauth::LiveGmailTransport live_;
  // Guards items_ alone. The forwarded calls run without it, so a slow request does not hold up a
  // credential read on another thread.
  std::mutex mu_;
  std::map<std::string, std::string> items_;
};

using bench::bare_https;

Json header(const std::string& name, const std::string& value) { return Json{{"name", name}, {"value", value}}; }

// Builds one message in the shape of a Gmail API answer. The size field counts the body before
// encoding, while data holds it as base64url: a body of 262144 bytes is declared as 262144
// although its encoded text is about a third longer.
Json message_of(const std::string& id, const std::string& body_mime, const std::string& body) {
  return Json{{"id", id},
              {"threadId", "t" + id},
              {"labelIds", Json::array({"INBOX"})},
              {"snippet", "A short preview of the message"},
              {"payload",
               {{"mimeType", body_mime},
                {"filename", ""},
                {"headers", Json::array({header("From", "Ann <ann@example.com>"), header("Subject", "Hello " + id),
                                         header("Date", "Mon, 7 Dec 2026 10:00:00 +0000"),
                                         header("Message-ID", "<" + id + "@mail.example.com>")})},
                {"body", {{"size", body.size()}, {"data", norvi::crypto::base64url_encode(body)}}}}}};
}

// Worst-case HTML of exactly `size` bytes: dense tags with quoted attributes holding ">", entities of every kind.
std::string worst_html(std::size_t size) {
  // One unit is 74 bytes. The ">" inside double quotes and the double quote inside single quotes
  // mean that a converter must track which quote is open to find the end of the tag.
  static const std::string unit = R"(<p class="a>b" id='c"d'>&amp;&#x41;&#66;&nbsp;&copy;x<br/><i>y</i>&lt;</p>)";
  std::string html;
  while (html.size() + unit.size() <= size) html += unit;
  // Whole units are repeated and the rest is filled with plain letters, so no tag or entity is cut
  // in half. For 65536 bytes that is 885 units (65490 bytes) and 46 letters. The exact length
  // matters because main divides the times by the requested size.
  html.append(size - html.size(), 'z');
  return html;
}

// A plain scan of the bytes (the floor of any one-pass converter).
std::size_t byte_scan(const std::string& s) {
  // The count depends on every byte, so the loop has to read the whole input; each HTML unit above
  // adds 11, five "<" and six "&".
  std::size_t n = 0;
  for (unsigned char c : s) n += (c == '<') + (c == '&');
  return n;
}

// Median microseconds per call of `f` over `rounds` rounds.
template <typename F>
double us_per_call(int rounds, F&& f) {
  // Each call is timed on its own, so a single slow call moves the median little. At least one
  // round is needed, since median reads an element.
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return median(t);
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number becomes 0 in atoi and is then raised to 3, so there are
  // always samples to take a median of.
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
  norvi::http::global_init();
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char templ[] = "/tmp/norvi-gmail-read-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const std::string root = templ;
  struct Cleanup {
    std::string root;
    // Runs on every return from main below this point, failures included. As cleanup is declared
    // before the server and the setup, it is destroyed after them, and the folder with the
    // certificates and account files outlives both.
    ~Cleanup() { std::system(("rm -rf '" + root + "'").c_str()); }
  } cleanup{root};

  auto pki = fake_google::make_pki(root);
  if (!pki) return fail("fake google", "no certificates");
  fake_google::FakeGoogle google(*pki);
  if (google.start() <= 0) return fail("fake google", "could not start");

  const std::string folder = root + "/gmail";
  // Must come before the registration is written, because that file goes into this folder.
  if (!gmail_oauth::open_setup_folder(folder).ok()) return fail("setup folder", "refused");
  if (!bench::write_private(folder + "/" + gmail_oauth::kRegistrationFileName, kRegistration)) {
    return fail("registration", "not written");
  }
  // Shared between the setup and main: the credentials that main stores through this pointer are
  // the ones the timed page reads back. The URLs are asked for after the server has started.
  auto transport = std::make_shared<MemoryCredentials>(
      folder, gmail_oauth::GoogleEndpoints{google.token_url(), google.origin(), pki->ca_file});
  auto setup = gmail_oauth::GmailSetup::create(folder, std::nullopt, transport);
  // Read back from the folder instead of being built in memory, so the account ids below derive
  // from the same registration that the setup finds on disk.
  auto registration = gmail_oauth::load_registration(folder);
  if (!registration) return fail("registration", registration.status().text());

  // Two saved accounts, 20 messages each.
  Json mailboxes = Json::object();
  // One token for each account, in the order the accounts are saved; the bare side walks this list
  // in place of the accounts file.
  std::vector<std::string> refresh_tokens;
  for (const std::string address : {"owner@example.com", "other@example.com"}) {
    gmail_oauth::Account account;
    account.address = address;
    account.id = gmail_oauth::account_id_for(*registration, address);
    account.name = "Mail";
    account.category = "PERSONAL";
    account.connected_at = 1700000000;
    // Loaded again for each account, because the second pass must add to the document the first
    // one saved and hand save_accounts the digest of that newer file.
    auto loaded = gmail_oauth::load_accounts(folder, *registration);
    if (!loaded) return fail("accounts", loaded.status().text());
    loaded->document.accounts.push_back(account);
    if (auto s = gmail_oauth::save_accounts(folder, loaded->document, loaded->digest, {}); !s.ok()) {
      return fail("save", s.text());
    }
    // The same grant serves both sides: the bare requests use the token directly, and the page
    // finds it inside the stored record.
    refresh_tokens.push_back(google.grant_refresh_token(address));
    auto record = gmail_oauth::encode_refresh_record(kClientId, account, refresh_tokens.back());
    if (!record) return fail("record", record.status().text());
    (void)transport->store_credential(gmail_oauth::credential_name_for(account), record->view());
    Json box = Json::array();
    for (int i = 0; i < 20; ++i) {
      // The first three letters of the address keep the ids of the two mailboxes apart: own1000 to
      // own1019 and oth1000 to oth1019.
      box.push_back(message_of(address.substr(0, 3) + std::to_string(1000 + i), "text/plain", "Body"));
    }
    mailboxes[address] = box;
  }

  // Numbered below: the measurements the opening comment of this file lists.
  // 1. The first inbox page beside 46 bare requests.
  const Json inbox = {{"action", "inbox"}};
  // Anything but 40 messages, 20 from each account, counts as a failure, so an incomplete page
  // cannot be timed as a fast one.
  auto page = [&]() -> bool {
    auto r = gmail_oauth::handle_transmit_read(setup, "main", inbox, true, std::nullopt);
    if (!r.ok()) std::fprintf(stderr, "page: %s\n", r.status().text().c_str());
    return r.ok() && (*r)->messages.size() == 40;
  };
  const std::string api = google.origin() + "/gmail/v1/users/me";
  // For each account this sends one refresh, one profile, one list and one GET per listed message:
  // 23 requests with 20 messages, 46 for both. Any missing answer makes the whole run fail.
  auto bare = [&]() -> bool {
    for (const std::string& refresh : refresh_tokens) {
      const std::string form = "grant_type=refresh_token&client_id=" + kClientId + "&refresh_token=" + refresh +
                               "&client_secret=" + kSecret;
      const std::string answer = bare_https(google.token_url(), pki->ca_file, &form, "");
      // The search text is 16 characters long, which is the offset used to reach the token. It
      // matches only when no space follows the colon, so it relies on the server writing compact
      // JSON.
      const auto at = answer.find("\"access_token\":\"");
      if (at == std::string::npos) return false;
      const std::string token = answer.substr(at + 16, answer.find('"', at + 16) - at - 16);
      if (bare_https(api + "/profile", pki->ca_file, nullptr, token).empty()) return false;
      const std::string list = bare_https(api + "/messages?maxResults=20&labelIds=INBOX", pki->ca_file, nullptr, token);
      // With exceptions turned off, malformed text gives a discarded value, which fails the
      // is_object test on the next line instead of throwing.
      const Json ids = Json::parse(list, nullptr, false);
      if (!ids.is_object() || !ids.contains("messages")) return false;
      for (const Json& m : ids["messages"]) {
        const std::string url = api + "/messages/" + m["id"].get<std::string>() +
                                "?format=metadata&metadataHeaders=From&metadataHeaders=Subject&metadataHeaders=Date";
        if (bare_https(url, pki->ca_file, nullptr, token).empty()) return false;
      }
    }
    return true;
  };
  std::map<int, double> page_ms;
  for (int delay : {0, 20}) {
    Json knobs = {{"mailboxes", mailboxes}};
    if (delay > 0) {
      // These are the four kinds of request a page consists of, so the delay applies to all 46. At
      // 20 ms the sequential bare side grows by at least 46 x 20 = 920 ms.
      for (const char* endpoint : {"token_refresh", "profile", "messages", "message"}) {
        knobs[endpoint] = {{"delay_ms", delay}};
      }
    }
    google.set_knobs(knobs);
    // Untimed run after each change of knobs; it warms both sides and stops early if either cannot
    // complete.
    if (!page() || !bare()) return fail("warm-up", "a page or the bare requests failed");
    // The delayed pass is slow, so it gets a third of the rounds but at least three: 10 rounds
    // become 3, and 30 become 10.
    const int n = delay > 0 ? std::max(3, rounds / 3) : rounds;
    std::vector<double> ours, theirs;
    for (int i = 0; i < n; ++i) {
      // The two sides alternate within a round, so a drift in machine load affects both. The
      // server's log is cleared after both timers have been read, so that work is in neither
      // figure.
      auto t = Clock::now();
      if (!page()) return fail("page", "failed");
      ours.push_back(ms_since(t));
      t = Clock::now();
      if (!bare()) return fail("bare", "failed");
      theirs.push_back(ms_since(t));
      google.clear_log();
    }
    const double o = median(ours), b = median(theirs);
    page_ms[delay] = o;
    std::printf("first inbox page, 2 x 20 messages, +%2d ms per request (%d rounds)  median %8.1f ms | 46 bare HTTPS "
                "requests median %8.1f ms | ratio %.2fx (target <= 1.3x)\n",
                delay, n, o, b, o / b);
  }
  // Slope of a straight line through the two medians; the keys and the divisor must match the
  // delays in the loop above. For example, 100 ms without delay and 1020 ms with 20 ms give 46 ms
  // per added ms, and the 60 s limit is reached at (60000 - 100) / 46, about 1302 ms.
  const double per_added_ms = (page_ms[20] - page_ms[0]) / 20.0;
  std::printf("one page passes 60 s at about %.0f ms added per request (the page grows by %.1f ms per added ms)\n",
              (60000.0 - page_ms[0]) / per_added_ms, per_added_ms);

  // 2. Conversion cost per byte.
  std::map<std::size_t, double> html_per_byte, import_per_byte;
  // These two sizes are also the map keys in the linearity line after the loop, so they have to
  // change together.
  for (std::size_t size : {std::size_t{65536}, std::size_t{262144}}) {
    const std::string html = worst_html(size);
    const Json message = message_of("h1", "text/html", html);
    // Collects a result from each timed call and is printed at the end, so the compiler cannot
    // drop the calls as having no effect.
    std::size_t sink = 0;
    const int n = std::max(5, rounds * 2);
    const double scan = us_per_call(n, [&] { sink += byte_scan(html); });
    const double convert = us_per_call(n, [&] {
      auto r = gmail_message::html_to_text(html);
      sink += r.ok() ? r->size() : 0;
    });
    // Works on the same HTML wrapped in a message, so this time includes decoding the base64url
    // body as well as the conversion.
    const double import = us_per_call(n, [&] {
      auto r = gmail_message::import_message(message, "h1");
      sink += r.ok() ? 1 : 0;
    });
    // Checked outside the timer: the timed call only adds 0 on a refusal, and a quick refusal
    // would otherwise pass for a fast import.
    if (!gmail_message::import_message(message, "h1").ok()) return fail("import", "the worst-case HTML was refused");
    html_per_byte[size] = convert / static_cast<double>(size);
    import_per_byte[size] = import / static_cast<double>(size);
    std::printf("%3zu KiB worst-case HTML: html_to_text %8.1f us (%.2f ns/byte, %.1fx the byte scan) | import_message "
                "%8.1f us (%.2f ns/byte) | byte scan %7.1f us   [%zu]\n",
                size / 1024, convert, 1000.0 * convert / size, convert / scan, import, 1000.0 * import / size, scan,
                sink % 10);
  }
  // A linear converter gives about 1.0x here; one with quadratic cost would give about 4x, since
  // the input is four times as long.
  std::printf("linear: cost per byte at 256 KiB / at 64 KiB: html_to_text %.2fx, import_message %.2fx (target <= 1.2x)\n",
              html_per_byte[262144] / html_per_byte[65536], import_per_byte[262144] / import_per_byte[65536]);

  Json parts = Json::array();
  std::string all_text;
  // 255 leaves and the multipart container around them make the 256 parts.
  for (int i = 0; i < 255; ++i) {
    const std::string text = "Part " + std::to_string(i) + " of a long thread.";
    parts.push_back(Json{{"mimeType", "text/plain"},
                         {"filename", ""},
                         {"headers", Json::array({header("Content-Type", "text/plain; charset=utf-8")})},
                         {"body", {{"size", text.size()}, {"data", norvi::crypto::base64url_encode(text)}}}});
    all_text += text;
  }
  Json tree = message_of("t1", "text/plain", "");
  // The new payload is built in full, with a copy of the old headers, before it replaces the old
  // one. The container itself has an empty body; the text is in its parts.
  tree["payload"] = Json{{"mimeType", "multipart/mixed"}, {"filename", ""}, {"headers", tree["payload"]["headers"]},
                         {"body", {{"size", 0}}}, {"parts", parts}};
  if (!gmail_message::import_message(tree, "t1").ok()) return fail("import", "the 256-part tree was refused");
  std::size_t sink = 0;
  const double tree_us = us_per_call(std::max(5, rounds * 2), [&] {
    auto r = gmail_message::import_message(tree, "t1");
    sink += r.ok() ? 1 : 0;
  });
  // Serialised once, outside the timer, so the floor scans the whole message text, headers and
  // encoded bodies included.
  const std::string tree_text = tree.dump();
  const double tree_scan = us_per_call(std::max(5, rounds * 2), [&] { sink += byte_scan(tree_text); });
  std::printf("256-part tree: import_message %8.1f us | byte scan of its JSON text %7.1f us | ratio %.1fx   [%zu]\n",
              tree_us, tree_scan, tree_us / tree_scan, sink % 10);
  // The targets are printed but not enforced: a ratio above its target still exits with 0, and
  // only a failed step gives 1.
  return 0;
}
