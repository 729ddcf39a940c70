// A fake Google on 127.0.0.1 for tests: the OAuth token endpoint and the Gmail REST API over TLS, with a leaf
// certificate (subjectAltName IP:127.0.0.1) from a throwaway CA made per run with `openssl req -x509`, knobs that
// change its answers, and a log of every request.
//
// It keeps what a real provider keeps: codes bound to client id, redirect URI and PKCE challenge (registered by
// the fake browser at POST /__test/authorize, which plays Google's consent page), single-use; access and refresh
// tokens bound to the address the code was made for. A missing or unknown bearer gets 401. The peer uses OpenSSL
// and nlohmann directly, never the application's code, so it does not vouch for the client.
//
// Control endpoints (tests only): POST /__test/authorize {client_id, redirect_uri, code_challenge, login_hint}
// -> {"code"}; POST /__test/knobs (the knobs object, replacing the earlier one); GET /__test/log (every request
// so far); POST /__test/reset (tokens, codes, knobs and log); POST /__test/grant {address} -> {"refresh_token"}
// (as grant_refresh_token); POST /__test/release (every held answer goes out); GET /__test/held -> {"held": n}
// (answers held right now); GET /__test/sends -> {op id: [raw message, ...]} (the send log).
//
// Knobs: an object keyed by endpoint name ("token_code", "token_refresh", "profile", "messages", "message",
// "labels", "attachment", "send"), each {"status", "body" (raw text), "json" (the whole answer), "merge" (members
// set in the peer's own answer), "drop" (members removed from it), "pad_to" (the answer padded to exactly this
// many bytes), "delay_ms", "drop_connection" (the status and headers, then the connection closes short of the
// promised body), "hold" (true: the answer waits until the next release)}, plus "signed_in" (the address codes are made for instead of the login hint), "rotate" (true:
// every refresh answer carries a new refresh token) and "mailbox" (the messages the Gmail API lists and shows).
//
// The Gmail API side behaves as far as the mailbox reads need it: "mailboxes" ({address: [messages]}) gives an
// address a mailbox of its own ("mailbox" stays the mailbox of every other address); a list honours labelIds (every
// one), q ("in:x" and "-in:x" by label, other words by snippet and header text), includeSpamTrash (spam and trash
// are left out without it) and pages of maxResults with a nextPageToken ("page-<offset>"); format=metadata answers
// the ids, labels, snippet and only the asked headers, any other format the stored message (its multipart tree,
// inline data and attachment ids as written); the labels answer holds system and user labels; an attachment is
// answered from "attachments" ({attachment id: base64url text, or {"byte", "size"}: that byte repeated}), an
// unknown one with size 0 and no data. Every query is in the log.
//
// The send log keeps every authorised POST of messages/send as the decoded raw message, keyed by the operation id
// of its Message-ID (the part before "@"; "" when there is none), recorded when the request arrives, before any
// hold, so a test can assert at most one send per operation even when the answer never went out.
// A send that names a threadId is answered in that thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace fake_google {

using Json = nlohmann::json;

struct Pki {
  std::string ca_file;    // the CA certificate (PEM): what the client trusts
  std::string cert_file;  // the leaf
  std::string key_file;
};
// Makes a CA and a leaf for 127.0.0.1 in `dir` (existing files are reused). Fails with an empty optional.
std::optional<Pki> make_pki(const std::string& dir);

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::vector<std::pair<std::string, std::string>> form;   // a form body, decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
  Json to_json() const;
};

// Decodes "a=b&c=d" (form rules: "+" is a space, "%XY" a byte).
std::vector<std::pair<std::string, std::string>> decode_form(const std::string& text);
// base64url without padding of SHA-256 (the PKCE challenge of a verifier).
std::string s256(const std::string& verifier);

class FakeGoogle {
 public:
  explicit FakeGoogle(Pki pki);
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  // Binds 127.0.0.1 (port 0: any free port) and serves on a thread of its own. The port, or -1.
  int start(int port = 0);
  void stop();
  int port() const { return port_; }
  std::string origin() const;     // "https://127.0.0.1:<port>"
  std::string token_url() const;  // origin + "/token"
  const Pki& pki() const { return pki_; }

  void set_knobs(Json knobs);
  // A code for these inputs, as the consent page would give it.
  std::string authorize(const std::string& client_id, const std::string& redirect_uri, const std::string& challenge,
                        const std::string& login_hint);
  // A refresh token for an address, as if a connect had happened earlier.
  std::string grant_refresh_token(const std::string& address);
  std::vector<LoggedRequest> log() const;
  std::size_t count(const std::string& path_prefix) const;
  void clear_log();
  void reset();
  // Answers held by a "hold" knob right now, and their release (later requests are held again while the knob is
  // set).
  std::size_t held() const;
  // Waits until at least `n` answers are held; false when `timeout` passed first.
  bool wait_held(std::size_t n, std::chrono::milliseconds timeout);
  void release_held();
  // The send log: operation id -> the raw messages sent under it, in order.
  std::map<std::string, std::vector<std::string>> sends() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void answer(const std::string& endpoint, Json own, int own_status, httplib::Response& res);
  std::string fresh(const std::string& prefix);

  Pki pki_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;

  mutable std::mutex mu_;
  Json knobs_ = Json::object();
  struct Code {
    std::string client_id, redirect_uri, challenge, address;
  };
  std::map<std::string, Code> codes_;
  std::map<std::string, std::string> access_;   // access token -> address
  std::map<std::string, std::string> refresh_;  // refresh token -> address
  std::vector<LoggedRequest> log_;
  std::size_t counter_ = 0;
  std::map<std::string, std::vector<std::string>> sends_;
  std::condition_variable released_;
  std::condition_variable holding_;
  std::size_t held_ = 0;
  std::uint64_t release_generation_ = 0;
  bool stopping_ = false;
};

}  // namespace fake_google
