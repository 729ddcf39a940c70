/*
 * Runs an HTTP or HTTPS server on its own thread that plays the hub for tests, logging each
 * request and answering with scripted or self-built JSON. A request goes through handle():
 * classify() names its endpoint, the signature verdict and request are logged, then a hook, a
 * pushed answer, a standing answer or a script file may decide the reply. When the chosen answer
 * has no body, own_answer() builds one from the hub's keys, devices, pairings, journal, mail and
 * routing state. One mutex, mu_, guards the shared state and isn't recursive, so helpers that run
 * under it must not lock it again. start() comes first, and stop() wakes delayed answers before it
 * joins the thread.
 */
#include "tests/fake_tarve/fake_tarve.hpp"

#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace fake_tarve {

namespace {

constexpr const char* kPrefix = "/desktop/v1";

std::string to_b64(const unsigned char* p, std::size_t n) {
  // The encoded length counts the final NUL, so 32 bytes give a buffer of 45 characters, cut to 44
  // below.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Decoding never yields more bytes than there are characters, so a buffer as long as the text is
// enough. The end pointer must reach the end of the text, otherwise valid base64 followed by stray
// characters would pass. Empty text decodes to an empty string, not to nullopt, so callers check
// the length themselves.
std::optional<std::string> from_b64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Strict like from_b64: an odd number of digits or any trailing non-hex character gives nullopt.
// Upper and lower case digits are both accepted.
std::optional<std::string> from_hex(const std::string& text) {
  std::string out(text.size() / 2 + 1, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                     &end) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

// Single-line text without added spaces. Invalid UTF-8 is replaced instead of throwing, so a
// request with broken bytes can still be logged. The same text is what credentials are signed
// over, so changing the format changes the signatures.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A file that can't be opened and one that doesn't parse both give nullopt, so callers fall back
// to their in-memory values in either case.
std::optional<Json> read_json_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool is_lower_hex(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ieq(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower on a negative char is undefined, and header names may hold
    // bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Returns the raw value of the first matching key, without percent-decoding. For
// "/x?since=4&challenge=ab" and "challenge", the first pair fails the prefix test, pos moves past
// the '&', and "ab" is returned. A missing key and an empty value both give an empty string.
std::string query_value(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  const std::string query = target.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(pos, amp - pos);
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    // When no '&' is left, amp is the query's size, so pos becomes size + 1 and the loop ends.
    pos = amp + 1;
  }
  return {};
}

}  // namespace

// Stands in when the options give no seed, so the hub has the same key pair in every such run.
std::string fixture_seed_hex() { return "5964358ea7d71c0acaf8eabc89806e719da98b65b908130bba1c2a6c8897504f"; }

// The names returned here are the keys for pushed answers, standing answers, hooks, log counts and
// script file names, so renaming one breaks all of those. The query string is cut off before
// matching. A known path with the wrong method is "unknown".
std::string classify(const std::string& method, const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  if (path.rfind(kPrefix, 0) != 0) return "unknown";
  path = path.substr(std::string(kPrefix).size());
  if (method == "GET") {
    if (path == "/hello") return "hello";
    if (path.rfind("/session/pair/", 0) == 0) return "pair_poll";
    if (path == "/tarve/status") return "status";
    if (path == "/norvi/thread") return "thread";
    if (path == "/mail/orbit") return "mail_orbit";
  } else if (method == "POST") {
    if (path == "/session/pair") return "pair";
    // "/marlit/proposals/" has 18 characters and "/decision" has 9, so a path longer than 27 has
    // at least one character of proposal id between them. own_answer() relies on this when it cuts
    // the id out.
    if (path.rfind("/marlit/proposals/", 0) == 0 && path.size() > 27 &&
        path.compare(path.size() - 9, 9, "/decision") == 0) {
      return "decision";
    }
    if (path == "/mail/work") return "mail_work";
    if (path == "/routing-consent") return "routing";
  }
  return "unknown";
}

// Keys with the wrong type are skipped and leave the default. Where several body keys are present
// the later check wins: "nest_depth" over "json" over "body". With none of them the body stays
// unset, which makes handle() build the hub's own answer while still using the other fields.
Answer Answer::from_json(const Json& j) {
  Answer a;
  if (!j.is_object()) return a;
  if (j.contains("status") && j["status"].is_number_integer()) a.status = j["status"].get<int>();
  if (j.contains("body") && j["body"].is_string()) a.body = j["body"].get<std::string>();
  if (j.contains("json")) a.body = compact(j["json"]);
  if (j.contains("nest_depth") && j["nest_depth"].is_number_integer()) a.body = nested(j["nest_depth"].get<int>()).body;
  if (j.contains("delay_ms") && j["delay_ms"].is_number_integer()) a.delay_ms = j["delay_ms"].get<int>();
  if (j.contains("content_type") && j["content_type"].is_string()) a.content_type = j["content_type"];
  if (j.contains("sign_seed") && j["sign_seed"].is_string()) a.sign_seed_hex = j["sign_seed"].get<std::string>();
  if (j.contains("sign_challenge") && j["sign_challenge"].is_string()) {
    a.sign_challenge = j["sign_challenge"].get<std::string>();
  }
  if (j.contains("tarve_id") && j["tarve_id"].is_string()) a.tarve_id = j["tarve_id"].get<std::string>();
  return a;
}

Answer Answer::json(int status, const Json& value) {
  Answer a;
  a.status = status;
  a.body = compact(value);
  return a;
}

Answer Answer::text(int status, std::string body, std::string content_type) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = std::move(content_type);
  return a;
}

// Depth 3 gives "[[[]]]". The text is built directly instead of through Json, so no nested value
// has to be constructed for a very deep document.
Answer Answer::nested(int depth) {
  Answer a;
  a.body = std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  return a;
}

std::optional<std::string> LoggedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (ieq(k, name)) return v;
  }
  return std::nullopt;
}

// True when at least one of the three is present, so a half-signed request counts as well.
bool LoggedRequest::has_velko_headers() const {
  return header("X-Velko-Device") || header("X-Velko-Ts") || header("X-Velko-Sig");
}

Json LoggedRequest::to_json() const {
  Json h = Json::array();
  // Pairs in an array, not an object, because a header name may occur more than once and an object
  // would keep just one value per name.
  for (const auto& [k, v] : headers) h.push_back(Json::array({k, v}));
  return Json{{"endpoint", endpoint}, {"method", method}, {"target", target},
              {"headers", h},         {"body", body},     {"sig", sig}};
}

FakeTarve::FakeTarve(Options options) : options_(std::move(options)) {
  // sodium_init() returns 1 when the library is already initialised, so only a negative result is
  // a failure and several hubs can exist in one process.
  if (sodium_init() < 0) throw std::runtime_error("libsodium init failed");
  if (options_.seed_hex.empty()) options_.seed_hex = fixture_seed_hex();
  auto seed = from_hex(options_.seed_hex);
  // 64 hex digits decode to 32 bytes, the seed length that crypto_sign_seed_keypair reads. A
  // shorter seed would make it read past the string.
  if (!seed || seed->size() != 32) throw std::runtime_error("hub seed must be 64 hex digits");
  crypto_sign_seed_keypair(pk_.data(), sk_.data(), reinterpret_cast<const unsigned char*>(seed->data()));
  pair_reply_ = Json();  // null: the peer's default reply
  status_doc_ = Json{{"desktop_decision_context", "right-pane.v1"},
                     {"brain",
                      {{"active", "local"},
                       {"model", "tarve-local-8b"},
                       {"effort", "balanced"},
                       {"fallback", Json()},
                       {"lease", {{"active", "local"}, {"since", 1700000000}, {"expires_at", 1700086400},
                                  {"age_days", 1.5}, {"flips", 2}}}}},
                     {"marlit_detail", {{"open_proposals", Json::array()}}}};
  journal_ = Json::array();
  // Must come after the key pair is derived, so that mail answers use the same hub key as hello
  // and credentials.
  mail_.set_hub_key(sk_);
  // Opened for appending, so an existing log keeps its lines when another hub is started with the
  // same path.
  if (options_.log_path) log_file_.open(*options_.log_path, std::ios::app | std::ios::binary);
}

// The thread has to be joined before its std::thread member is destroyed, otherwise the program
// would terminate.
FakeTarve::~FakeTarve() { stop(); }

// Returns the bound port, or -1 when the TLS server isn't valid or the bind fails. Port 0 lets the
// system choose a free one, so tests can run side by side.
int FakeTarve::start(const std::string& host, int port) {
  if (options_.tls_cert_path && options_.tls_key_path) {
    server_ = std::make_unique<httplib::SSLServer>(options_.tls_cert_path->c_str(), options_.tls_key_path->c_str());
    if (!server_->is_valid()) return -1;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Routing handlers run after the body has been read; every target goes to handle(), which classifies the raw
  // target itself.
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", h);
  server_->Post(".*", h);
  server_->set_payload_max_length(64u * 1024 * 1024);
  server_->set_tcp_nodelay(true);  // headers and body go out in separate writes
  // Address reuse only: with the library's default port sharing a second peer would bind the same port silently
  // and take half of the connections.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // An idle keep-alive connection holds a worker (and so stop()) for up to 5 s; close after each answer unless
  // asked otherwise.
  if (!options_.keep_alive) server_->set_keep_alive_max_count(1);
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
  } else {
    port_ = server_->bind_to_port(host, port) ? port : -1;
  }
  if (port_ < 0) return -1;
  // The socket is already bound here, so port_ is settled before the thread starts. The wait below
  // returns control only once the server is running, so a test can connect straight away.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void FakeTarve::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the mutex so that wait_ms() can't check the flag, miss the notification and then
    // sleep its full delay. Waking those waits first keeps a long delay_ms from holding a worker
    // while the server shuts down. A second call finds no server and no joinable thread, and does
    // nothing more.
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string FakeTarve::url() const {
  return (options_.tls_cert_path ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string FakeTarve::pubkey_b64() const { return to_b64(pk_.data(), pk_.size()); }

std::string FakeTarve::sign_b64(const std::string& message) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       sk_.data());
  return to_b64(sig, sizeof sig);
}

// Takes no lock, because own_answer() calls it while holding mu_. The signature covers the compact
// text of the body, so a verifier must serialise the body to exactly the same bytes.
Json FakeTarve::credential_for(const std::string& device_id, const std::string& device_pubkey_b64) const {
  Json body{{"device_id", device_id},
            {"device_pubkey", device_pubkey_b64},
            {"tarve_id", options_.tarve_id},
            {"scope", "desktop"},
            {"issued_at", static_cast<std::uint64_t>(std::time(nullptr))}};
  return Json{{"body", body}, {"tarve_sig", sign_b64(compact(body))}};
}

// Pushed answers are used once each, in order, and go before the standing answer from set(), which
// repeats.
void FakeTarve::push(const std::string& endpoint, Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  pushed_[endpoint].push_back(std::move(answer));
}

void FakeTarve::set(const std::string& endpoint, Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  standing_[endpoint] = std::move(answer);
}

// Hooks go too, but the script files, the pair reply and the decision stay as they were.
void FakeTarve::clear_answers() {
  std::lock_guard<std::mutex> lock(mu_);
  pushed_.clear();
  standing_.clear();
  hooks_.clear();
}

// The hook runs before any pushed or standing answer is looked at. If it gives no answer, the
// normal choice follows and no pushed answer has been used up.
void FakeTarve::set_hook(const std::string& endpoint, Hook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hooks_[endpoint] = std::move(hook);
}

void FakeTarve::set_pair_reply(Json reply) {
  std::lock_guard<std::mutex> lock(mu_);
  pair_reply_ = std::move(reply);
}

void FakeTarve::set_decision(std::string decision) {
  std::lock_guard<std::mutex> lock(mu_);
  decision_ = std::move(decision);
}

void FakeTarve::register_device(const std::string& device_id, const std::string& pubkey_b64) {
  auto pk = from_b64(pubkey_b64);
  std::lock_guard<std::mutex> lock(mu_);
  // A key that isn't valid base64 of 32 bytes is ignored without an error, and the device's
  // requests are then judged "unknown_device". Each entry in devices_ must be 32 bytes, since
  // verify_signature() and the pairing poll read that many without checking.
  if (pk && pk->size() == 32) devices_[device_id] = *pk;
}

void FakeTarve::set_status_doc(Json status) {
  std::lock_guard<std::mutex> lock(mu_);
  status_doc_ = std::move(status);
}

void FakeTarve::set_close_on_decision(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  close_on_decision_ = on;
}

// Caller holds mu_. The journal as the thread endpoint serves it: the script's "journal.json" when there is one,
// else the set journal, followed by the events decisions added.
Json FakeTarve::journal_events() {
  Json events = journal_;
  if (options_.script_dir) {
    auto j = read_json_file(*options_.script_dir + "/journal.json");
    if (j && j->is_array()) events = *j;
  }
  if (!events.is_array()) events = Json::array();
  // Kept apart from journal_, so events added by decisions survive set_journal() and a rewritten
  // script file.
  for (const auto& e : decided_events_) events.push_back(e);
  return events;
}

void FakeTarve::set_journal(Json events) {
  std::lock_guard<std::mutex> lock(mu_);
  journal_ = std::move(events);
}

// Returns a copy, so a test can go through it while the server thread adds more entries.
std::vector<LoggedRequest> FakeTarve::log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::size_t FakeTarve::count(const std::string& endpoint) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& r : log_) n += r.endpoint == endpoint ? 1 : 0;
  return n;
}

void FakeTarve::clear_log() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

// Caller holds mu_.
std::optional<Answer> FakeTarve::scripted(const std::string& endpoint) {
  auto p = pushed_.find(endpoint);
  if (p != pushed_.end() && !p->second.empty()) {
    Answer a = std::move(p->second.front());
    p->second.pop_front();
    return a;
  }
  auto s = standing_.find(endpoint);
  if (s != standing_.end()) return s->second;
  if (options_.script_dir) {
    // Re-read on every request, so a test may rewrite a script between two requests. An array is served in
    // order and its last answer repeats.
    auto j = read_json_file(*options_.script_dir + "/" + endpoint + ".json");
    if (j) {
      if (j->is_array()) {
        // Without this check size() - 1 would wrap around on an empty array. An empty array means
        // the hub's own answer.
        if (j->empty()) return std::nullopt;
        std::size_t& served = script_served_[endpoint];
        // With two answers, the requests get index 0, 1, 1 and so on. The counter belongs to the
        // endpoint, not to the file's content, so a rewritten array continues at the current
        // position.
        const std::size_t i = std::min(served, j->size() - 1);
        ++served;
        return Answer::from_json((*j)[i]);
      }
      // "routing.json" is read here as well as in routing_answer(). An object holding just routing
      // settings has no body key, so the request still reaches routing_answer().
      return Answer::from_json(*j);
    }
  }
  return std::nullopt;
}

// Caller holds mu_.
std::string FakeTarve::verify_signature(const httplib::Request& req) {
  const bool any = req.has_header("X-Velko-Device") || req.has_header("X-Velko-Ts") || req.has_header("X-Velko-Sig");
  if (!any) return "none";
  const std::string device = req.get_header_value("X-Velko-Device");
  const std::string ts = req.get_header_value("X-Velko-Ts");
  const std::string sig_b64 = req.get_header_value("X-Velko-Sig");
  // "0" itself is allowed, but "012" is not, so a time has a single spelling.
  if (ts.empty() || ts.size() > 19 || (ts.size() > 1 && ts[0] == '0')) return "malformed";
  for (char c : ts) {
    if (c < '0' || c > '9') return "malformed";
  }
  auto sig = from_b64(sig_b64);
  // 64 bytes take 22 groups of four characters, which is 88 with padding. The length check also
  // ensures that the verify call below has its full 64 bytes to read.
  if (!sig || sig->size() != 64 || sig_b64.size() != 88) return "malformed";
  auto dev = devices_.find(device);
  if (dev == devices_.end()) return "unknown_device";
  // The signed text joins method, raw target, timestamp and body hash with '|'. The target
  // includes the query string as sent, so a changed "since" or "challenge" breaks the signature. A
  // request without a body still contributes the hash of the empty string.
  const std::string text = req.method + "|" + req.target + "|" + ts + "|" + sha256_hex(req.body);
  const bool good = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                                reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                                reinterpret_cast<const unsigned char*>(dev->second.data())) == 0;
  if (!good) return "bad";
  const long long now = static_cast<long long>(std::time(nullptr));
  const long long t = std::atoll(ts.c_str());
  // Both limits are included: at time 1000, stamps from 700 to 1300 pass.
  if (t < now - 300 || t > now + 300) return "stale";
  return "ok";
}

// The wait releases mu_, so other requests are served during the delay, and stop() ends it early.
void FakeTarve::wait_ms(int ms) {
  if (ms <= 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void FakeTarve::handle(const httplib::Request& req, httplib::Response& res) {
  LoggedRequest entry;
  entry.method = req.method;
  entry.target = req.target;
  entry.endpoint = classify(req.method, req.target);
  entry.body = req.body;
  for (const auto& [k, v] : req.headers) {
    // httplib adds these connection details to the headers itself. They weren't sent by the
    // client, so they would be misleading in the log.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    entry.headers.emplace_back(k, v);
  }
  std::optional<Answer> answer;
  Hook hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entry.sig = verify_signature(req);
    // Logged before the answer is chosen, so a hook or a test waiting on a delayed answer already
    // sees the request.
    log_.push_back(entry);
    if (log_file_.is_open()) {
      log_file_ << compact(entry.to_json()) << '\n';
      log_file_.flush();
    }
    auto h = hooks_.find(entry.endpoint);
    if (h != hooks_.end()) hook = h->second;
  }
  // Called on a copy and without mu_ held, so a hook may call set(), push() or log() on this hub
  // without a deadlock.
  if (hook) answer = hook(entry);
  if (!answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer = scripted(entry.endpoint);
  }
  // An answer with a body is sent whatever the signature verdict was. The verdict is enforced only
  // in own_answer(), while the log records it in both cases.
  const Answer a = answer.value_or(Answer{});
  wait_ms(a.delay_ms);
  int status = a.status;
  std::string body;
  std::string content_type = a.content_type;
  if (a.body) {
    body = *a.body;
  } else {
    // Runs after the delay, so it sees changes made to the hub's state in the meantime. It writes
    // the status only for errors, so a scripted status without a body goes out with the hub's
    // normal body.
    own_answer(entry.endpoint, req, a, status, body);
    content_type = "application/json";
  }
  res.status = status;
  res.set_content(body, content_type.c_str());
}

void FakeTarve::own_answer(const std::string& endpoint, const httplib::Request& req, const Answer& a, int& status,
                           std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked again instead of reusing the logged verdict: the delay may have made the timestamp
  // stale, or the device may have been registered since.
  const std::string sig = verify_signature(req);
  const bool signed_endpoint = endpoint == "status" || endpoint == "thread" || endpoint == "decision" ||
                               endpoint == "mail_orbit" || endpoint == "mail_work" || endpoint == "routing";
  if (signed_endpoint && sig != "ok") {
    status = 401;
    body = compact(Json{{"error", sig == "unknown_device" ? "UNKNOWN_DEVICE" : "BAD_SIGNATURE"}});
    return;
  }
  if (endpoint == "hello") {
    const std::string challenge = query_value(req.target, "challenge");
    // 48 lower-case hex digits stand for 24 bytes. Upper case is refused.
    if (!is_lower_hex(challenge, 48)) {
      status = 400;
      body = compact(Json{{"error", "BAD_CHALLENGE"}});
      return;
    }
    const std::string id = a.tarve_id.value_or(options_.tarve_id);
    // The answer's overrides let a test get a hello for another id, or one signed over a different
    // challenge from the one the client sent.
    const std::string message = "velko-tarve-hello|" + id + "|" + a.sign_challenge.value_or(challenge);
    std::string pk_b64 = pubkey_b64();
    std::string sig_b64 = sign_b64(message);
    // Signs with another key and reports that key's public half, so the signature is valid but the
    // identity isn't the hub's. A seed that doesn't decode to 32 bytes leaves the hub's own key in
    // use.
    if (a.sign_seed_hex) {
      auto seed = from_hex(*a.sign_seed_hex);
      if (seed && seed->size() == 32) {
        unsigned char pk[32], sk[64], s[64];
        crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed->data()));
        crypto_sign_detached(s, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
        pk_b64 = to_b64(pk, 32);
        sig_b64 = to_b64(s, 64);
        sodium_memzero(sk, sizeof sk);
      }
    }
    body = compact(Json{{"tarve_id", id}, {"tarve_pubkey", pk_b64}, {"sig", sig_b64}});
    return;
  }
  if (endpoint == "pair") {
    Json req_body = Json::parse(req.body, nullptr, false);
    if (!req_body.is_object() || !req_body.contains("device_id") || !req_body["device_id"].is_string() ||
        !req_body.contains("device_pubkey") || !req_body["device_pubkey"].is_string()) {
      status = 400;
      body = compact(Json{{"error", "BAD_PAIRING_REQUEST"}});
      return;
    }
    const std::string device_id = req_body["device_id"];
    auto pk = from_b64(req_body["device_pubkey"].get<std::string>());
    // Stored at this point because the later poll carries only the pairing id, and the credential
    // needs the device's public key.
    if (pk && pk->size() == 32) devices_[device_id] = *pk;
    Json reply = pair_reply_;
    if (options_.script_dir) {
      auto pairing = read_json_file(*options_.script_dir + "/pairing.json");
      if (pairing && pairing->is_object() && pairing->contains("pair_reply")) reply = (*pairing)["pair_reply"];
    }
    if (reply.is_null()) {
      char id[32];
      // The first default pairing is "pair-0001". The counter moves only when this default reply
      // is used.
      std::snprintf(id, sizeof id, "pair-%04zu", ++pair_counter_);
      reply = Json{{"approval_code", "428913"}, {"pairing_id", id}, {"status", "PENDING"}};
    }
    if (reply.is_object() && reply.contains("pairing_id") && reply["pairing_id"].is_string()) {
      // Scripted replies are recorded too, so their pairing ids can be polled. A reply without a
      // string id leaves nothing to poll, and later polls for it get 404.
      pairings_[reply["pairing_id"].get<std::string>()] = device_id;
    }
    body = compact(reply);
    return;
  }
  if (endpoint == "pair_poll") {
    const std::string path = req.target.substr(0, req.target.find('?'));
    // classify() has already matched the prefix, so the cut is within the path. The id is
    // everything after it.
    const std::string pairing_id = path.substr(std::string(kPrefix).size() + std::string("/session/pair/").size());
    std::string decision = decision_;
    // Read on each poll, so a test can turn a pending pairing into an approved one by rewriting
    // the file. It takes precedence over set_decision().
    if (options_.script_dir) {
      auto pairing = read_json_file(*options_.script_dir + "/pairing.json");
      if (pairing && pairing->is_object() && pairing->contains("decision") && (*pairing)["decision"].is_string()) {
        decision = (*pairing)["decision"];
      }
    }
    auto p = pairings_.find(pairing_id);
    if (p == pairings_.end()) {
      status = 404;
      body = compact(Json{{"error", "UNKNOWN_PAIRING"}});
      return;
    }
    // Only this exact word brings a credential, freshly issued on each poll. Any other decision
    // text is passed back as the status.
    if (decision == "APPROVED") {
      auto dev = devices_.find(p->second);
      const std::string pk = dev == devices_.end()
                                 ? std::string()
                                 : to_b64(reinterpret_cast<const unsigned char*>(dev->second.data()), 32);
      body = compact(Json{{"status", "APPROVED"}, {"credential", credential_for(p->second, pk)}});
    } else {
      body = compact(Json{{"status", decision}});
    }
    return;
  }
  if (endpoint == "status") {
    body = compact(status_doc_);
    return;
  }
  if (endpoint == "thread") {
    const Json events = journal_events();
    const std::string since_text = query_value(req.target, "since");
    // A missing or non-numeric "since" becomes 0, which returns every event numbered from 1 up.
    const unsigned long long since = std::strtoull(since_text.c_str(), nullptr, 10);
    Json out = Json::array();
    std::uint64_t head = 0;
    for (const auto& e : events) {
      // Text parsed from a file gives unsigned numbers, but a Json value built from a plain int is
      // signed. An event with a signed seq is treated like one without: it is always sent and
      // doesn't count towards head.
      if (e.is_object() && e.contains("seq") && e["seq"].is_number_unsigned()) {
        const auto seq = e["seq"].get<std::uint64_t>();
        // Raised before the filter, so head covers the skipped events too. With events 1, 2 and 5,
        // since=2 returns event 5 and since=5 returns none, both with head 5.
        head = std::max<std::uint64_t>(head, seq);
        if (seq <= since) continue;
      }
      out.push_back(e);
    }
    body = compact(Json{{"head", head}, {"events", out}});
    return;
  }
  if (endpoint == "mail_orbit" || endpoint == "mail_work") {
    if (options_.script_dir) {
      if (auto script = read_json_file(*options_.script_dir + "/mail.json")) mail_.apply_script(*script);
    }
    const std::string device = req.get_header_value("X-Velko-Device");
    const std::string challenge = query_value(req.target, "challenge");
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    if (endpoint == "mail_orbit") {
      body = compact(mail_.orbit_answer(device, challenge, now));
      return;
    }
    Json request = Json::parse(req.body, nullptr, false);
    // A body that doesn't parse is handed on as null, since a discarded value isn't usable JSON.
    body = compact(mail_.work_answer(request.is_discarded() ? Json() : request, device, challenge, now));
    return;
  }
  if (endpoint == "decision") {
    Json req_body = Json::parse(req.body, nullptr, false);
    if (close_on_decision_) {
      const std::string path = req.target.substr(0, req.target.find('?'));
      const std::string prefix = std::string(kPrefix) + "/marlit/proposals/";
      // For "/desktop/v1/marlit/proposals/p7/decision" the prefix is 29 characters and the path
      // 40, so 40 - 29 - 9 leaves the 2 characters of "p7".
      const std::string id = path.substr(prefix.size(), path.size() - prefix.size() - std::string("/decision").size());
      std::uint64_t head = 0;
      for (const auto& e : journal_events()) {
        if (e.is_object() && e.contains("seq") && e["seq"].is_number_unsigned()) {
          head = std::max<std::uint64_t>(head, e["seq"].get<std::uint64_t>());
        }
      }
      const bool has_note = req_body.is_object() && req_body.contains("tovu_note");
      // Numbered one past the highest seq in the journal, so a client that asks for events since
      // its last head receives it. The journal already includes earlier decisions, so a second one
      // gets the next number.
      decided_events_.push_back(Json{{"seq", head + 1},
                                     {"type", "marlit.proposal.refused"},
                                     {"at", static_cast<std::uint64_t>(std::time(nullptr))},
                                     {"proposal_id", id},
                                     {"tovu_note", has_note ? req_body["tovu_note"] : Json("")}});
    }
    // Echoes the decision as received. An unparsable body is shown as null, because a discarded
    // value would be dumped as text that isn't JSON.
    body = compact(Json{{"ok", true}, {"recorded", req_body.is_discarded() ? Json() : req_body}});
    return;
  }
  if (endpoint == "routing") {
    routing_answer(req.body, status, body);
    return;
  }
  // Reached by "unknown" requests, which are logged like the others and need no signature.
  status = 404;
  body = compact(Json{{"error", "NOT_FOUND"}});
}

// Caller holds mu_. With a script folder, "routing.json" ({"faults": [...], "guard": …, "active_route": …,
// "lease": {"state", "lease_id"}}) is applied before every routing request.
void FakeTarve::routing_answer(const std::string& request_body, int& status, std::string& body) {
  if (options_.script_dir) {
    auto j = read_json_file(*options_.script_dir + "/routing.json");
    if (j && j->is_object()) {
      // Faults are cleared first, so the file's list is the complete set and removing a name turns
      // that fault off. Guard, route and lease differ: a key missing from the file leaves the last
      // value in place.
      routing_.clear_faults();
      if (j->contains("faults") && (*j)["faults"].is_array()) {
        for (const auto& f : (*j)["faults"]) {
          if (f.is_string()) routing_.set_fault(f.get<std::string>(), true);
        }
      }
      if (j->contains("guard") && (*j)["guard"].is_string()) routing_.set_guard((*j)["guard"].get<std::string>());
      if (j->contains("active_route") && (*j)["active_route"].is_object()) routing_.set_active_route((*j)["active_route"]);
      if (j->contains("lease") && (*j)["lease"].is_object() && (*j)["lease"].contains("state")) {
        const Json& lease = (*j)["lease"];
        routing_.set_lease(lease["state"].get<std::string>(), lease.contains("lease_id") ? lease["lease_id"] : Json());
      }
    }
  }
  Json request = Json::parse(request_body, nullptr, false);
  if (!request.is_object()) {
    status = 400;
    body = compact(Json{{"error", "BAD_ROUTING_REQUEST"}});
    return;
  }
  bool lost = false;
  // FakeRouting takes its own mutex while mu_ is held. The order is always this one, so nothing in
  // it may call back into the hub.
  Json out = routing_.answer(request, lost);
  // The adapter has already processed the request by now. The client sees just a gateway timeout
  // and can't tell from it whether the turn was carried.
  if (lost) {
    status = 504;
    body = compact(Json{{"error", "GATEWAY_TIMEOUT"}});
    return;
  }
  body = compact(out);
}

}  // namespace fake_tarve
