#include "tests/fake_google/fake_google.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cctype>

#include <httplib.h>

namespace fake_google {

namespace {

constexpr char kReadonly[] = "https://www.googleapis.com/auth/gmail.readonly";
constexpr char kSend[] = "https://www.googleapis.com/auth/gmail.send";
constexpr char kApi[] = "/gmail/v1/users/me";

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Runs a program with arguments (no shell), its output to /dev/null; true when it exits 0.
bool run(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The pointers lead into the strings of argv, which outlive them up to the exec; execvp needs
    // the closing null to find the end.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait, so it is repeated until the child's status is in.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A program that could not be started ends the child with 127 and so counts as a failure, like
  // any other non-zero exit or a death by signal.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding in one pass, so decoded characters are not read again: "a%2Bb+c" gives "a+b
// c", as %2B is 2 * 16 + 11 = 43, the plus sign. A "%" without two hex digits after it stays as it
// is.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Base64 with the URL alphabet and without "=" padding, the form that PKCE challenges and Gmail's
// raw and data members use. Three bytes become four characters; a rest of one byte gives two and a
// rest of two gives three. The single byte "a" (97) becomes indexes 24 and 16, so "YQ".
std::string b64url(const unsigned char* data, std::size_t n) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < n; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const unsigned v = data[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Reverses b64url by collecting six bits a character and emitting a byte once eight are there. For
// "YQ", 24 * 64 + 16 = 1552 holds 12 bits; shifted right by 4 it gives 97, "a", and the 4
// left-over bits are dropped. Decoding ends at the first character outside the alphabet, "="
// included, and keeps what came before it.
std::string b64url_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) break;
    // Old bits may run off the top of the word without harm: at most the lowest 13 are still
    // needed at this point.
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// The operation id of a message's Message-ID header: what stands between "<" and "@".
std::string operation_of(const std::string& message) {
  const std::string header = "Message-ID: <";
  // The header must start the message or follow a line break, so the same words in the middle of a
  // line do not match. The name is compared with its case.
  std::size_t at = message.rfind(header, 0) == 0 ? 0 : message.find("\r\n" + header);
  if (at == std::string::npos) return "";
  at = message.find('<', at) + 1;
  // "<op7@host>" gives "op7"; without an "@" the id ends at ">" or at the end of the line. A
  // message with no such end gives an empty id.
  const std::size_t end = message.find_first_of("@>\r", at);
  return end == std::string::npos ? "" : message.substr(at, end - at);
}

// The answer text padded with a "pad" member to exactly `size` bytes (when it is shorter).
std::string padded(Json value, std::size_t size) {
  if (!value.is_object()) return value.dump();
  // The empty member goes in first so that its own name and quotes are part of the measured size.
  // {} then measures 10 bytes as {"pad":""}, and a size of 16 adds six letters, each one byte in
  // the JSON text. An object already at or over the size keeps the empty "pad".
  value["pad"] = "";
  const std::size_t base = value.dump().size();
  if (size > base) value["pad"] = std::string(size - base, 'a');
  return value.dump();
}

// The first value of a query parameter, or nothing.
std::optional<std::string> query_value(const LoggedRequest& r, const std::string& key) {
  for (const auto& [k, v] : r.query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Keeps repeated parameters in request order, which labelIds and metadataHeaders rely on.
std::vector<std::string> query_values(const LoggedRequest& r, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.query) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Serves comparisons without case; the cast to unsigned char is needed because tolower is
// undefined for negative char values, as bytes above 127 can be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::set<std::string> labels_of(const Json& m) {
  std::set<std::string> out;
  if (m.contains("labelIds") && m["labelIds"].is_array()) {
    for (const auto& l : m["labelIds"]) {
      if (l.is_string()) out.insert(l.get<std::string>());
    }
  }
  return out;
}

// The text a search word is looked for in: the snippet and the header values.
std::string searchable(const Json& m) {
  std::string text = m.value("snippet", "");
  if (m.contains("payload") && m["payload"].is_object() && m["payload"].contains("headers") &&
      m["payload"]["headers"].is_array()) {
    for (const auto& h : m["payload"]["headers"]) {
      if (h.is_object() && h.contains("value") && h["value"].is_string()) text += "\n" + h["value"].get<std::string>();
    }
  }
  return lower(text);
}

// Gmail's list filter as far as the tests need it: every labelIds label, the search words of q ("in:x" and
// "-in:x" by label, other words by text, parentheses ignored), and spam and trash only with includeSpamTrash.
bool listed(const Json& m, const LoggedRequest& r) {
  const std::set<std::string> labels = labels_of(m);
  for (const auto& l : query_values(r, "labelIds")) {
    if (!labels.count(l)) return false;
  }
  // Asking for the SPAM or TRASH label, or searching "in:spam", is not enough to see such a
  // message; the parameter has to be exactly "true".
  if (query_value(r, "includeSpamTrash").value_or("") != "true" && (labels.count("SPAM") || labels.count("TRASH"))) {
    return false;
  }
  std::string q = query_value(r, "q").value_or("");
  for (char& c : q) {
    if (c == '(' || c == ')') c = ' ';
  }
  std::size_t start = 0;
  while (start < q.size()) {
    std::size_t end = q.find(' ', start);
    if (end == std::string::npos) end = q.size();
    const std::string word = q.substr(start, end - start);
    // Stepping over one space at a time makes empty words where spaces or former parentheses stand
    // together; these are skipped below.
    start = end + 1;
    if (word.empty()) continue;
    // The words are joined by "and": the first that fails hides the message. With "in:inbox
    // -in:chat report", the message needs INBOX, must lack CHAT and must contain "report" in its
    // text. The "-in:" test has its own branch, since a leading minus on other words is searched
    // for as plain text.
    if (word.rfind("-in:", 0) == 0) {
      if (labels.count(upper(word.substr(4)))) return false;
    } else if (word.rfind("in:", 0) == 0) {
      if (!labels.count(upper(word.substr(3)))) return false;
    } else if (searchable(m).find(lower(word)) == std::string::npos) {
      return false;
    }
  }
  return true;
}

// The metadata form of a message: ids, labels, snippet and only the asked headers (names compared without case).
Json metadata_of(const Json& m, const std::vector<std::string>& asked) {
  Json out{{"id", m.value("id", "")}, {"threadId", m.value("threadId", "t")}};
  if (m.contains("labelIds")) out["labelIds"] = m["labelIds"];
  if (m.contains("snippet")) out["snippet"] = m["snippet"];
  if (!m.contains("payload")) return out;
  Json headers = Json::array();
  const Json& payload = m["payload"];
  if (payload.is_object() && payload.contains("headers") && payload["headers"].is_array()) {
    for (const auto& h : payload["headers"]) {
      const std::string name = h.is_object() ? lower(h.value("name", "")) : "";
      // Walking the message's headers on the outside keeps their order and their repeats, and the
      // break stops a name asked for twice from doubling a header.
      for (const auto& a : asked) {
        if (lower(a) == name) {
          headers.push_back(h);
          break;
        }
      }
    }
  }
  out["payload"] = Json{{"headers", headers}};
  return out;
}

// Gives an empty string for a missing or different scheme. No access token is stored under that
// key, so handle answers such a request with 401.
std::string bearer_of(const httplib::Request& req) {
  const std::string h = req.get_header_value("Authorization");
  return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : std::string();
}

}  // namespace

// Makes a CA and a server certificate signed by it in dir, or reuses them when the three files of
// the result are already there. It needs the openssl program on the PATH and gives nothing when
// either command fails.
std::optional<Pki> make_pki(const std::string& dir) {
  Pki pki{dir + "/ca.pem", dir + "/leaf.pem", dir + "/leaf.key"};
  if (exists(pki.ca_file) && exists(pki.cert_file) && exists(pki.key_file)) return pki;
  const std::string ca_key = dir + "/ca.key";
  const std::vector<std::string> ca = {
      "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
      "-keyout", ca_key, "-out", pki.ca_file, "-days", "2", "-subj", "/CN=Norvi test Google CA"};
  const std::vector<std::string> leaf = {
      "openssl", "req", "-x509", "-CA", pki.ca_file, "-CAkey", ca_key, "-newkey", "ec", "-pkeyopt",
      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", pki.key_file, "-out", pki.cert_file, "-days", "2",
      "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-addext",
      "basicConstraints=critical,CA:FALSE"};
  if (!run(ca) || !run(leaf)) return std::nullopt;
  return pki;
}

// Splits before unescaping, so an escaped "%26" or "%3D" stays inside its name or value. "a=1&b"
// gives ("a", "1") and ("b", ""). Order and repeats are kept, and an empty text gives no pairs.
std::vector<std::pair<std::string, std::string>> decode_form(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string::npos) amp = text.size();
    const std::string piece = text.substr(start, amp - start);
    const std::size_t eq = piece.find('=');
    out.emplace_back(unescape(piece.substr(0, eq)), eq == std::string::npos ? "" : unescape(piece.substr(eq + 1)));
    start = amp + 1;
  }
  return out;
}

// The PKCE S256 challenge for a verifier: 32 digest bytes come out as 43 characters. The token
// endpoint compares it with the challenge that authorize stored.
std::string s256(const std::string& verifier) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &n, EVP_sha256(), nullptr);
  return b64url(digest, n);
}

std::optional<std::string> LoggedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first because std::equal reads as many characters from name as k has.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

// Headers, query and form become arrays of [name, value] pairs rather than objects, so repeated
// names survive. Of the body just its size is given.
Json LoggedRequest::to_json() const {
  Json h = Json::array(), q = Json::array(), f = Json::array();
  for (const auto& [k, v] : headers) h.push_back({k, v});
  for (const auto& [k, v] : query) q.push_back({k, v});
  for (const auto& [k, v] : form) f.push_back({k, v});
  return Json{{"method", method}, {"target", target}, {"path", path}, {"query", q},
              {"form", f},        {"headers", h},     {"body_size", body.size()}};
}

FakeGoogle::FakeGoogle(Pki pki) : pki_(std::move(pki)) {}
FakeGoogle::~FakeGoogle() { stop(); }

// Returns the port in use, or -1 when the certificate or key cannot be loaded or the port cannot
// be bound. Port 0 lets the system choose one.
int FakeGoogle::start(int port) {
  server_ = std::make_unique<httplib::SSLServer>(pki_.cert_file.c_str(), pki_.key_file.c_str());
  if (!server_->is_valid()) return -1;
  // One request per connection: the server closes it after the answer, so a client has to connect
  // anew for the next.
  server_->set_keep_alive_max_count(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ < 0) return -1;
  // Binding is done before the thread starts, so port_ and the URLs built from it are settled when
  // start returns.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return port_;
}

// Wakes held answers before stopping the server, since a handler still waiting in answer would
// keep the listening thread from finishing and the join from returning. A second call, such as the
// destructor's after an explicit stop, finds nothing left to join.
void FakeGoogle::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  released_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeGoogle::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string FakeGoogle::token_url() const { return origin() + "/token"; }

// Replaces the whole set instead of merging into it. Anything but an object, including the result
// of a failed parse, clears the knobs.
void FakeGoogle::set_knobs(Json knobs) {
  std::lock_guard<std::mutex> lock(mu_);
  knobs_ = knobs.is_object() ? std::move(knobs) : Json::object();
}

// The caller must hold mu_, as counter_ is changed here. The counter makes values differ within
// one object, and the 18 random bytes add 24 characters that cannot be foretold.
std::string FakeGoogle::fresh(const std::string& prefix) {
  unsigned char raw[18];
  RAND_bytes(raw, sizeof raw);
  return prefix + std::to_string(++counter_) + "." + b64url(raw, sizeof raw);
}

// Stands in for the browser part of the sign-in: it issues a code bound to the client, redirect
// URI and challenge, which /token checks later. The "signed_in" knob overrides the hint, so a test
// can have a different account sign in than the one asked for.
std::string FakeGoogle::authorize(const std::string& client_id, const std::string& redirect_uri,
                                  const std::string& challenge, const std::string& login_hint) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string code = fresh("4/code-");
  std::string address = login_hint;
  if (knobs_.contains("signed_in") && knobs_["signed_in"].is_string()) address = knobs_["signed_in"];
  codes_[code] = Code{client_id, redirect_uri, challenge, address};
  return code;
}

// Gives a refresh token without the code exchange, for tests that start with an account already
// connected.
std::string FakeGoogle::grant_refresh_token(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string token = fresh("1//refresh-");
  refresh_[token] = address;
  return token;
}

std::vector<LoggedRequest> FakeGoogle::log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

// Compares prefixes, so the path of the message list also counts single messages, attachments and
// sends. Control requests are in the log too and count when the prefix fits them.
std::size_t FakeGoogle::count(const std::string& path_prefix) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& r : log_) n += r.path.rfind(path_prefix, 0) == 0 ? 1 : 0;
  return n;
}

void FakeGoogle::clear_log() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

// counter_ is left alone, so tokens and sent ids made after a reset do not repeat earlier ones.
void FakeGoogle::reset() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    knobs_ = Json::object();
    codes_.clear();
    access_.clear();
    refresh_.clear();
    log_.clear();
    sends_.clear();
  }
  // Outside the block above because release_held locks mu_ itself, and a std::mutex must not be
  // locked twice by one thread.
  release_held();
}

std::size_t FakeGoogle::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

// Waits until at least n answers are held at the same time; false means the timeout passed first.
// Calling it before release_held makes sure that the release meets the answers it is meant for.
bool FakeGoogle::wait_held(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return holding_.wait_for(lock, timeout, [&] { return held_ >= n; });
}

void FakeGoogle::release_held() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A generation number instead of a flag frees just the answers waiting now. A later one notes
    // the new number and waits for the next release.
    ++release_generation_;
  }
  released_.notify_all();
}

std::map<std::string, std::vector<std::string>> FakeGoogle::sends() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sends_;
}

// Applies the endpoint's knob to the peer's own answer and sends it.
void FakeGoogle::answer(const std::string& endpoint, Json own, int own_status, httplib::Response& res) {
  // The knob is copied so that the steps below run without the lock, and a held or delayed answer
  // keeps the knob it started with even if the knobs are changed or reset meanwhile.
  Json knob;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (knobs_.contains(endpoint)) knob = knobs_[endpoint];
  }
  int status = own_status;
  std::string body;
  if (knob.is_object() && knob.value("hold", false)) {
    std::unique_lock<std::mutex> lock(mu_);
    // The number is read, held_ raised and the wait begun under one lock, so no release can slip
    // in between. A release that came before this point does not free this answer.
    const std::uint64_t generation = release_generation_;
    ++held_;
    holding_.notify_all();
    released_.wait(lock, [&] { return release_generation_ != generation || stopping_; });
    --held_;
  }
  if (knob.is_object()) {
    // The steps build on each other: "merge" sets members, "drop" then removes some, "json"
    // replaces the result altogether, "pad_to" pads what is left, and "body" overrides the
    // finished text. The delay runs without the lock, so other requests go on.
    if (knob.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(knob["delay_ms"].get<int>()));
    if (knob.contains("merge") && own.is_object()) {
      for (auto& [k, v] : knob["merge"].items()) own[k] = v;
    }
    if (knob.contains("drop") && own.is_object()) {
      for (const auto& k : knob["drop"]) own.erase(k.get<std::string>());
    }
    if (knob.contains("json")) own = knob["json"];
    if (knob.contains("status")) status = knob["status"].get<int>();
  }
  body = knob.is_object() && knob.contains("pad_to") ? padded(own, knob["pad_to"].get<std::size_t>()) : own.dump();
  if (knob.is_object() && knob.contains("body")) body = knob["body"].get<std::string>();
  res.status = status;
  // A redirect leads back to this server, to a path that gets 404 but is logged, so a test can see
  // whether the client followed it.
  if (status >= 300 && status < 400) res.set_header("Location", origin() + "/elsewhere");
  if (knob.is_object() && knob.value("drop_connection", false)) {
    // The status line and headers promise more than is sent: the connection closes after the first part.
    res.set_content_provider(body.size() + 64, "application/json",
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The body is captured by value because the server calls this after
                               // answer has returned. Returning false ends the transfer short of
                               // the announced length.
                               if (offset == 0) sink.write(body.data(), body.size());
                               return false;
                             });
    return;
  }
  res.set_content(body, "application/json");
}

void FakeGoogle::handle(const httplib::Request& req, httplib::Response& res) {
  LoggedRequest logged;
  logged.method = req.method;
  logged.target = req.target;
  // The target is split by hand from its raw form: path keeps its escapes, while the query is
  // decoded with order and repeats intact.
  const std::size_t q = req.target.find('?');
  logged.path = req.target.substr(0, q);
  if (q != std::string::npos) logged.query = decode_form(req.target.substr(q + 1));
  for (const auto& [k, v] : req.headers) logged.headers.emplace_back(k, v);
  logged.body = req.body;
  // The type must match exactly; with a charset added, the form stays empty and /token sees no
  // grant type.
  if (req.get_header_value("Content-Type") == "application/x-www-form-urlencoded") logged.form = decode_form(req.body);
  const std::string path = logged.path;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Logged before any answer is made, so a request that is being held can already be found in
    // the log. The control paths below do not go through answer, which keeps them usable while
    // others are held.
    log_.push_back(logged);
  }
  auto form_value = [&](const std::string& key) -> std::optional<std::string> {
    for (const auto& [k, v] : logged.form) {
      if (k == key) return v;
    }
    return std::nullopt;
  };

  // Control endpoints.
  if (path == "/__test/authorize" && req.method == "POST") {
    Json in = Json::parse(req.body, nullptr, false);
    if (!in.is_object()) {
      res.status = 400;
      return;
    }
    const std::string code = authorize(in.value("client_id", ""), in.value("redirect_uri", ""),
                                       in.value("code_challenge", ""), in.value("login_hint", ""));
    res.set_content(Json{{"code", code}}.dump(), "application/json");
    return;
  }
  if (path == "/__test/knobs" && req.method == "POST") {
    set_knobs(Json::parse(req.body, nullptr, false));
    res.set_content("{}", "application/json");
    return;
  }
  if (path == "/__test/log") {
    Json all = Json::array();
    for (const auto& r : log()) {
      // Control requests are left out here, though log() and count() include them.
      if (r.path.rfind("/__test/", 0) != 0) all.push_back(r.to_json());
    }
    res.set_content(all.dump(), "application/json");
    return;
  }
  if (path == "/__test/reset" && req.method == "POST") {
    reset();
    res.set_content("{}", "application/json");
    return;
  }
  if (path == "/__test/grant" && req.method == "POST") {
    Json in = Json::parse(req.body, nullptr, false);
    if (!in.is_object() || !in.contains("address") || !in["address"].is_string()) {
      res.status = 400;
      return;
    }
    res.set_content(Json{{"refresh_token", grant_refresh_token(in["address"])}}.dump(), "application/json");
    return;
  }
  if (path == "/__test/release" && req.method == "POST") {
    release_held();
    res.set_content("{}", "application/json");
    return;
  }
  if (path == "/__test/held") {
    res.set_content(Json{{"held", held()}}.dump(), "application/json");
    return;
  }
  if (path == "/__test/sends") {
    Json all = Json::object();
    for (const auto& [op, messages] : sends()) all[op] = messages;
    res.set_content(all.dump(), "application/json");
    return;
  }

  const Json invalid_grant = Json{{"error", "invalid_grant"}};
  if (path == "/token" && req.method == "POST") {
    const std::string grant = form_value("grant_type").value_or("");
    if (grant == "authorization_code") {
      // A unique_lock, so that it can be released before answer, which locks mu_ again.
      std::unique_lock<std::mutex> lock(mu_);
      auto it = codes_.find(form_value("code").value_or(""));
      const bool ok = it != codes_.end() && it->second.client_id == form_value("client_id").value_or("") &&
                      it->second.redirect_uri == form_value("redirect_uri").value_or("") &&
                      s256(form_value("code_verifier").value_or("")) == it->second.challenge;
      if (!ok) {
        lock.unlock();
        return answer("token_code", invalid_grant, 400, res);
      }
      const std::string address = it->second.address;
      // The address is copied first because erasing ends the iterator. A refused exchange leaves
      // the code in place, but a successful one uses it up even when a knob turns the answer into
      // an error, so a retry then gets invalid_grant.
      codes_.erase(it);  // single use
      const std::string access = fresh("ya29.access-"), refresh = fresh("1//refresh-");
      access_[access] = address;
      refresh_[refresh] = address;
      lock.unlock();
      return answer("token_code",
                    Json{{"access_token", access}, {"expires_in", 3599}, {"refresh_token", refresh},
                         {"scope", std::string(kReadonly) + " " + kSend}, {"token_type", "Bearer"}},
                    200, res);
    }
    if (grant == "refresh_token") {
      std::unique_lock<std::mutex> lock(mu_);
      auto it = refresh_.find(form_value("refresh_token").value_or(""));
      if (it == refresh_.end()) {
        lock.unlock();
        return answer("token_refresh", invalid_grant, 400, res);
      }
      const std::string address = it->second;
      const std::string access = fresh("ya29.access-");
      access_[access] = address;
      Json own{{"access_token", access}, {"expires_in", 3599}, {"scope", std::string(kReadonly) + " " + kSend},
               {"token_type", "Bearer"}};
      // "rotate" is a knob of its own, beside the endpoint knobs. The earlier refresh token keeps
      // working next to the new one.
      if (knobs_.value("rotate", false)) {
        const std::string rotated = fresh("1//rotated-");
        refresh_[rotated] = address;
        own["refresh_token"] = rotated;
      }
      lock.unlock();
      return answer("token_refresh", own, 200, res);
    }
    return answer("token_code", Json{{"error", "unsupported_grant_type"}}, 400, res);
  }

  if (path.rfind(kApi, 0) != 0) {
    res.status = 404;
    return;
  }
  std::string address;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = access_.find(bearer_of(req));
    if (it != access_.end()) address = it->second;
  }
  const std::string rest = path.substr(std::string(kApi).size());
  // The order of the tests matters: "/messages/send" also begins with "/messages/" and would be
  // taken for a message with the id "send", and an attachment path would be taken for a message
  // too. The name found here is also the key of the knob that answer applies.
  std::string endpoint = "unknown";
  if (rest == "/profile") endpoint = "profile";
  else if (rest == "/messages") endpoint = "messages";
  else if (rest == "/messages/send") endpoint = "send";
  else if (rest == "/labels") endpoint = "labels";
  else if (rest.rfind("/messages/", 0) == 0 && rest.find("/attachments/") != std::string::npos) endpoint = "attachment";
  else if (rest.rfind("/messages/", 0) == 0) endpoint = "message";
  // Tokens do not run out by themselves, whatever expires_in says; a reset removes them. A token
  // issued for an empty address ends here as well.
  if (address.empty()) return answer(endpoint, Json{{"error", {{"code", 401}, {"status", "UNAUTHENTICATED"}}}}, 401, res);

  Json mailbox;
  Json attachments;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The address's own mailbox, else the shared one.
    const Json& own = knobs_.contains("mailboxes") && knobs_["mailboxes"].is_object() &&
                              knobs_["mailboxes"].contains(address)
                          ? knobs_["mailboxes"][address]
                          : knobs_.value("mailbox", Json::array());
    // Copied under the lock so that new knobs cannot change the mailbox while it is being read. An
    // address listed in "mailboxes" with something other than an array gets an empty mailbox, not
    // the shared one.
    mailbox = own.is_array() ? own : Json::array();
    attachments = knobs_.value("attachments", Json::object());
  }
  if (endpoint == "profile") return answer(endpoint, Json{{"emailAddress", address}, {"messagesTotal", 0}}, 200, res);
  if (endpoint == "messages") {
    Json all = Json::array();
    for (const auto& m : mailbox) {
      if (listed(m, logged)) all.push_back({{"id", m.value("id", "")}, {"threadId", m.value("threadId", "t")}});
    }
    // Pages of maxResults (100 by default) from the page token's offset ("page-<n>"; anything else: the start).
    std::size_t size = 100, from = 0;
    // A maxResults of 0 or one that is not a number becomes 1, so paging still moves on.
    if (auto max = query_value(logged, "maxResults")) size = std::max<std::size_t>(1, std::strtoul(max->c_str(), nullptr, 10));
    if (auto token = query_value(logged, "pageToken"); token && token->rfind("page-", 0) == 0) {
      from = std::strtoul(token->c_str() + 5, nullptr, 10);
    }
    Json list = Json::array();
    for (std::size_t i = from; i < all.size() && i < from + size; ++i) list.push_back(all[i]);
    Json own{{"resultSizeEstimate", all.size()}};
    if (!list.empty()) own["messages"] = list;
    // With 250 matches and the default size, the first page ends with "page-100", that one with
    // "page-200", and the last holds 50 and has no token. The filter runs before the paging, so
    // offsets count matching messages.
    if (from + size < all.size()) own["nextPageToken"] = "page-" + std::to_string(from + size);
    return answer(endpoint, own, 200, res);
  }
  if (endpoint == "message") {
    const std::string id = rest.substr(std::string("/messages/").size());
    for (const auto& m : mailbox) {
      if (m.value("id", "") != id) continue;
      // Other formats, "full" among them, return the message just as the knobs gave it.
      if (query_value(logged, "format").value_or("full") == "metadata") {
        return answer(endpoint, metadata_of(m, query_values(logged, "metadataHeaders")), 200, res);
      }
      return answer(endpoint, m, 200, res);
    }
    return answer(endpoint, Json{{"error", {{"code", 404}}}}, 404, res);
  }
  if (endpoint == "labels") {
    Json labels = Json::array();
    for (const char* id : {"INBOX", "SENT", "SPAM", "TRASH", "STARRED", "IMPORTANT", "DRAFT", "UNREAD", "CHAT",
                           "CATEGORY_PERSONAL"}) {
      labels.push_back({{"id", id}, {"name", id}, {"type", "system"}});
    }
    labels.push_back({{"id", "Label_1"}, {"name", "Receipts"}, {"type", "user"}});
    labels.push_back({{"id", "Label_2"}, {"name", "Family/School"}, {"type", "user"}});
    return answer(endpoint, Json{{"labels", labels}}, 200, res);
  }
  if (endpoint == "attachment") {
    // The bytes of "attachments"[id]: a base64url text as it is, or {"byte", "size"}: that byte repeated.
    const std::string id = rest.substr(rest.find("/attachments/") + std::string("/attachments/").size());
    if (attachments.is_object() && attachments.contains(id)) {
      const Json& a = attachments[id];
      if (a.is_string()) {
        const std::string data = a.get<std::string>();
        // The decoded size is worked out from the text length: 6 characters give 6 / 4 * 3 = 3
        // bytes, and the 2 left over add one more, so 4.
        std::size_t n = data.size() / 4 * 3;
        if (data.size() % 4 > 1) n += data.size() % 4 - 1;
        return answer(endpoint, Json{{"size", n}, {"data", data}}, 200, res);
      }
      if (a.is_object()) {
        // Lets a test ask for a large attachment without sending its data in the knobs. Just the
        // first character of "byte" is used.
        const std::string bytes(a.value("size", std::size_t{0}), a.value("byte", std::string("a")).front());
        return answer(endpoint,
                      Json{{"size", bytes.size()},
                           {"data", b64url(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())}},
                      200, res);
      }
    }
    // An unknown attachment id is answered with 200 and no data, unlike an unknown message, which
    // gets 404.
    return answer(endpoint, Json{{"size", 0}, {"data", ""}}, 200, res);
  }
  if (endpoint == "send" && req.method == "POST") {
    std::string n;
    Json in = Json::parse(req.body, nullptr, false);
    const std::string raw = in.is_object() && in.contains("raw") && in["raw"].is_string()
                                ? b64url_decode(in["raw"].get<std::string>())
                                : std::string();
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = std::to_string(++counter_);
      // Recorded before answer runs, so a send whose reply is dropped or turned into an error
      // still counts, and a repeated send shows as two entries under one operation id. Messages
      // without a usable Message-ID are kept under the empty key. The mailbox is not changed, so a
      // sent message does not appear in later lists.
      sends_[operation_of(raw)].push_back(raw);
    }
    // A send into a thread stays in it, as Gmail keeps it.
    const std::string thread = in.is_object() && in.contains("threadId") && in["threadId"].is_string()
                                   ? in["threadId"].get<std::string>()
                                   : "thread" + n;
    return answer(endpoint, Json{{"id", "sent" + n}, {"threadId", thread}, {"labelIds", {"SENT"}}}, 200, res);
  }
  // Reached with a valid token by unknown paths and by a send that is not a POST; no knob applies
  // to this answer.
  res.status = 404;
}

}  // namespace fake_google
