// A fake Tarve hub on 127.0.0.1 for tests: the hub's side of hello, pairing, signed calls, thread and
// decisions, with scripted answers and a log of every request.
//
// Library tests run it in-process on port 0; command-level tests run the `fake_tarve` program. The peer uses
// libsodium and nlohmann directly, never the client's own code, so it does not vouch for the client.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fake_tarve/fake_mail.hpp"
#include "tests/fake_tarve/fake_routing.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace fake_tarve {

using Json = nlohmann::json;

// Endpoint names: hello, pair, pair_poll, status, thread, decision, mail_orbit, mail_work, routing, unknown.
std::string classify(const std::string& method, const std::string& target);

// One scripted answer. Without a body the peer builds its own answer (with the overrides below for hello).
struct Answer {
  int status = 200;
  std::optional<std::string> body;
  std::string content_type = "application/json";
  int delay_ms = 0;
  // hello only: sign (and present the key of) another 32-byte seed, sign over another challenge, present
  // another tarve_id.
  std::optional<std::string> sign_seed_hex;
  std::optional<std::string> sign_challenge;
  std::optional<std::string> tarve_id;

  // {"status", "body" (text), "json" (any value, sent compact), "nest_depth" (n nested arrays), "delay_ms",
  //  "content_type", "sign_seed", "sign_challenge", "tarve_id"}
  static Answer from_json(const Json& j);
  static Answer json(int status, const Json& value);
  static Answer text(int status, std::string body, std::string content_type = "text/plain");
  static Answer nested(int depth);
};

struct LoggedRequest {
  std::string endpoint;
  std::string method;
  std::string target;  // the raw request target, query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // "none" (no X-Velko headers), "ok", "bad", "unknown_device", "stale", "malformed"
  std::string sig;

  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
  bool has_velko_headers() const;
  Json to_json() const;
};

struct Options {
  std::string seed_hex;  // 64 hex digits: the hub's Ed25519 seed
  std::string tarve_id = "tarve-test-hub";
  std::optional<std::string> script_dir;  // <endpoint>.json answers, journal.json, pairing.json
  std::optional<std::string> log_path;    // one JSON line per request
  bool keep_alive = false;                // keep connections open between requests
  // Serve TLS with this certificate and key (PEM files) instead of plain HTTP.
  std::optional<std::string> tls_cert_path;
  std::optional<std::string> tls_key_path;
};

// The fixed test seed of the fixtures.
std::string fixture_seed_hex();

class FakeTarve {
 public:
  explicit FakeTarve(Options options);
  ~FakeTarve();
  FakeTarve(const FakeTarve&) = delete;
  FakeTarve& operator=(const FakeTarve&) = delete;

  // Binds (port 0: any free port) and serves on a thread of its own. Returns the port, or -1.
  int start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>", or "https://…" when serving TLS

  const std::string& tarve_id() const { return options_.tarve_id; }
  std::string pubkey_b64() const;
  // Ed25519 signature by the hub key, standard base64.
  std::string sign_b64(const std::string& message) const;
  // A credential {"body", "tarve_sig"} for a device, signed by the hub key over the compact body.
  Json credential_for(const std::string& device_id, const std::string& device_pubkey_b64) const;

  // Answers: a pushed answer is used once, in order; a standing answer every time; script files after both.
  void push(const std::string& endpoint, Answer answer);
  void set(const std::string& endpoint, Answer answer);
  void clear_answers();
  // A hook runs for every request to the endpoint, after it is logged and before any other answer; an answer it
  // gives is used, and without one the request is answered as usual. It runs on a server thread without the
  // peer's lock.
  using Hook = std::function<std::optional<Answer>(const LoggedRequest&)>;
  void set_hook(const std::string& endpoint, Hook hook);

  // Pairing: the reply to the pair POST (default {"approval_code":"428913","pairing_id":"pair-<n>",
  // "status":"PENDING"}) and the decision a poll sees ("PENDING", "APPROVED", "REFUSED").
  void set_pair_reply(Json reply);
  void set_decision(std::string decision);
  void register_device(const std::string& device_id, const std::string& pubkey_b64);

  void set_status_doc(Json status);
  void set_journal(Json events);

  // The routing consent adapter behind "/desktop/v1/routing-consent" (signed requests only).
  FakeRouting& routing() { return routing_; }
  // The mail side behind "/desktop/v1/mail/orbit" and "/desktop/v1/mail/work" (signed requests only). With a
  // script folder, "mail.json" ({"messages", "availability", "knobs"}) is applied before every mail request.
  FakeMail& mail() { return mail_; }
  // When on, every decision the hub accepts closes its proposal: the journal gains a "marlit.proposal.refused"
  // event for it (the next sequence number, with the decision's tovu_note) after the events it had.
  void set_close_on_decision(bool on);

  std::vector<LoggedRequest> log() const;
  std::size_t count(const std::string& endpoint) const;
  void clear_log();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  std::optional<Answer> scripted(const std::string& endpoint);
  std::string verify_signature(const httplib::Request& req);
  void own_answer(const std::string& endpoint, const httplib::Request& req, const Answer& answer, int& status,
                  std::string& body);
  void wait_ms(int ms);
  void routing_answer(const std::string& request_body, int& status, std::string& body);

  Options options_;
  std::array<unsigned char, 32> pk_{};
  std::array<unsigned char, 64> sk_{};
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::deque<Answer>> pushed_;
  std::map<std::string, Answer> standing_;
  std::map<std::string, Hook> hooks_;
  std::map<std::string, std::size_t> script_served_;
  std::map<std::string, std::string> devices_;  // device_id -> public key bytes
  Json pair_reply_;
  std::string decision_ = "PENDING";
  std::map<std::string, std::string> pairings_;  // pairing_id -> device_id
  std::size_t pair_counter_ = 0;
  Json status_doc_;
  Json journal_;
  std::vector<LoggedRequest> log_;
  std::ofstream log_file_;
  FakeRouting routing_;
  FakeMail mail_;
  bool close_on_decision_ = false;
  Json decided_events_ = Json::array();  // events the decisions added, after the journal's own
  Json journal_events();                 // caller holds mu_
};

}  // namespace fake_tarve
