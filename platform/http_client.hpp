// HTTP client over libcurl, and URL parsing over libcurl's URL API.
//
// `global_init` must run once, before any thread starts. An `Agent` owns one reused easy handle and is not
// thread-safe; its owner serialises the calls. `perform_once` is the other style: one request on a handle made for
// it and dropped after it, for callers that keep no connection between calls (Google). Any thread may call it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/status.hpp"

namespace norvi::http {

// curl_global_init(CURL_GLOBAL_DEFAULT), once per process. Later calls answer the first outcome.
bool global_init();

struct AgentOptions {
  long connect_timeout_ms = 3000;
  long total_timeout_ms = 10000;  // from sending to the end of the answer
  std::size_t max_body_bytes = 16u * 1024 * 1024;
  // A connection to a host written "127.0.0.1" is closed after its answer instead of kept for reuse (the hub's
  // port is an SSH forward, whose session an idle kept connection would hold open after its input closed).
  bool close_loopback_connections = false;
};

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;     // sent as written: dot segments are not removed
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // POST bytes; absent sends no body
};

struct Response {
  long status = 0;
  std::string body;
};

// Failure codes of Agent::perform:
//   HTTP_TRANSPORT   no connection, name or TLS failure, time limit; the message is libcurl's description
//   HTTP_TOO_LARGE   the answer body exceeded max_body_bytes; the message says so
//   HTTP_REQUEST     the request itself could not be set up (bad method, header with a line break)
inline constexpr const char* kTransport = "HTTP_TRANSPORT";
inline constexpr const char* kTooLarge = "HTTP_TOO_LARGE";
inline constexpr const char* kRequest = "HTTP_REQUEST";

// One reused easy handle: connect and whole-request limits, no redirects, no proxy from the environment,
// TLS verification on, no signals, no "Expect: 100-continue", the path sent as is.
class Agent {
 public:
  explicit Agent(AgentOptions options = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  Agent(Agent&&) noexcept;
  Agent& operator=(Agent&&) noexcept;

  // Any status is an answer; the caller judges it.
  Result<Response> perform(const Request& request);

  const AgentOptions& options() const { return options_; }

 private:
  struct Handle;
  AgentOptions options_;
  std::unique_ptr<Handle> handle_;
};

// One request on a fresh handle (`perform_once`).
struct OnceOptions {
  long connect_timeout_ms = 5000;
  long total_timeout_ms = 15000;  // the whole request
  // A stall: fewer than `low_speed_bytes` per second for `low_speed_secs` seconds ends the request.
  long low_speed_bytes = 1;
  long low_speed_secs = 8;
  // The body is kept up to `cap` bytes; the byte after them stops the transfer and sets `overflow`.
  std::size_t cap = 0;
  std::string ca_file;  // empty: the system's trust store
};

struct OnceRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // https only
  std::vector<std::pair<std::string, std::string>> headers;
  // A header whose value is a secret ("Authorization"): its line and libcurl's copy of it are zeroed afterwards.
  std::optional<std::pair<std::string, std::string_view>> secret_header;
  std::optional<std::string_view> body;  // POST bytes, read in place (never copied)
};

// What one request came to. `failed` without `status`: no answer at all (connection, name, TLS, a time limit
// before the status line). With a status, `failed` means the body could not be read to its end, and
// `timed_out` that a time limit stopped it. A stop at the cap is not a failure: `overflow` says it.
struct OnceOutcome {
  bool failed = false;
  bool timed_out = false;
  long status = 0;  // 0: no status line arrived
  bool overflow = false;
  crypto::SecretBytes body;  // at most cap + 1 bytes, zeroed when released
};

// Sends one request on a handle of its own: the limits above, no redirects, https only, the proxy that the
// environment names (https_proxy, no_proxy) as libcurl reads it, TLS verification on, no signals, no
// "Expect: 100-continue". Fails only with kRequest (the request could not be set up); every answer, and every
// failure of the exchange, is an outcome for the caller to judge.
Result<OnceOutcome> perform_once(const OnceRequest& request, const OnceOptions& options);

// The parts of an absolute URL as libcurl reads it (dot segments kept, any scheme accepted). Absent parts are
// nullopt; the path of an address without one is "/".
struct UrlParts {
  std::string scheme;  // lower case
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};
// Fails with URL_INVALID when the text is not an absolute URL.
Result<UrlParts> parse_url(std::string_view text);

}  // namespace norvi::http
