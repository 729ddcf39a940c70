/*
 * Performs HTTP exchanges through libcurl in two styles and splits URLs with the same library.
 * Both styles validate the method, URL and headers first, build a header list, set every option
 * anew, and let a write callback collect the body into a capped sink. Agent::perform keeps its
 * easy handle between calls and turns an exchange failure or an oversized body into an error.
 * perform_once discards its handle, zeroes its body buffers and any secret header, and reports
 * such results inside the outcome. Buffers and lists handed to libcurl are borrowed, so they must
 * live until the transfer returns.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace norvi::http {

namespace {

// Guards g_init_ok, which is written only inside call_once; each caller passes through that call
// before reading it.
std::once_flag g_init_once;
bool g_init_ok = false;

// Shared between Agent::perform and write_body. The flag distinguishes a stop at the cap from
// other write errors, which libcurl reports with the same code.
struct WriteSink {
  std::string* body;
  std::size_t cap;
  bool overflow = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<WriteSink*>(user);
  const std::size_t n = size * count;
  // A chunk that would cross the cap is refused whole, while a body of exactly cap bytes passes.
  // With cap 100 and 90 bytes held, a chunk of 10 is appended and one of 11 stops the transfer.
  if (sink->body->size() + n > sink->cap) {
    sink->overflow = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

// A CR or LF inside a header would start another header line in the request, and a NUL would cut
// the C string short. Both request functions apply this to the URL and to header names and values.
bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  // The flags of 0 ask for no percent-decoding and no default port, so a port missing from the
  // text stays absent.
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string value(out);
  // The string was allocated by libcurl and has to go back through curl_free, hence the copy made
  // before it.
  curl_free(out);
  return value;
}

// The body of a one-shot request: grows by doubling up to cap + 1 bytes, and every buffer it leaves behind is
// zeroed (answers from Google carry tokens).
struct CappedSink {
  std::size_t limit = 0;  // cap + 1
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;
  bool overflow = false;
  bool grow_failed = false;

  ~CappedSink() { wipe(); }
  void wipe() {
    if (data) crypto::zero(data.get(), capacity);
  }
  // Makes room for wanted bytes, which the caller keeps within limit. With limit 10001, a first
  // need of 6000 exceeds the starting 4096 and allocates 6000; a later need of 10001 doubles that
  // to 12000 and is cut to 10001. On failure the old buffer and its contents stay as they were.
  bool reserve(std::size_t wanted) {
    if (wanted <= capacity) return true;
    std::size_t next = capacity == 0 ? 4096 : capacity * 2;
    if (next < wanted) next = wanted;
    if (next > limit) next = limit;
    std::unique_ptr<std::uint8_t[]> bigger(new (std::nothrow) std::uint8_t[next]);
    if (!bigger) return false;
    if (size > 0) std::memcpy(bigger.get(), data.get(), size);
    // The old buffer is zeroed after its bytes are copied and before the move below frees it. A
    // vector would release its old storage without this step.
    wipe();
    data = std::move(bigger);
    capacity = next;
    return true;
  }
};

std::size_t write_capped(char* bytes, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<CappedSink*>(user);
  const std::size_t n = size * count;
  // Cannot underflow, because size never exceeds limit. Unlike write_body, this callback keeps the
  // part of a chunk that fits: with cap 10000 and 6000 bytes held, another 6000 adds 4001, which
  // reaches the limit and ends the transfer.
  const std::size_t room = sink->limit - sink->size;
  const std::size_t take = n < room ? n : room;
  if (take > 0) {
    if (!sink->reserve(sink->size + take)) {
      // Kept apart from overflow so that perform_once reports an allocation failure as a failed
      // exchange instead of a stop at the cap.
      sink->grow_failed = true;
      return 0;
    }
    std::memcpy(sink->data.get() + sink->size, bytes, take);
    sink->size += take;
  }
  if (sink->size >= sink->limit) {
    // The byte after the cap has arrived: stop the transfer here.
    sink->overflow = true;
    return 0;
  }
  return n;
}

// Overwrites the text of every node of a header list before it is freed (an Authorization line).
void zero_slist(curl_slist* list) {
  for (curl_slist* node = list; node != nullptr; node = node->next) {
    // The length is taken before zeroing, since strlen would find nothing afterwards. The nodes
    // stay linked, so the list can still be freed normally.
    if (node->data != nullptr) crypto::zero(node->data, std::strlen(node->data));
  }
}

// A POST of the request's body (none: an empty one), or a GET. The body must stay alive until the transfer ends:
// libcurl points at the caller's bytes.
template <typename Body>
void set_method(CURL* h, const std::string& method, const Body& body) {
  static const char kNoBody[] = "";
  if (method == "POST") {
    // An absent body still needs a non-null pointer: with null, libcurl would fetch POST data
    // through its read callback.
    const char* data = body ? body->data() : kNoBody;
    const std::size_t size = body ? body->size() : 0;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets a body contain NUL bytes; without it libcurl would measure the data
    // with strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
}

}  // namespace

bool global_init() {
  std::call_once(g_init_once, [] { g_init_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return g_init_ok;
}

// Held by pointer, so the error buffer keeps its address when the Agent is moved. The type is
// complete only here, which is why the destructor and moves are defaulted below instead of in the
// header.
struct Agent::Handle {
  CURL* easy = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

Agent::Agent(AgentOptions options) : options_(options), handle_(std::make_unique<Handle>()) {
  global_init();
  // A failed creation leaves easy null, which perform reports as an error on each call.
  handle_->easy = curl_easy_init();
}

Agent::~Agent() = default;
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;

Result<Response> Agent::perform(const Request& request) {
  // The first test also covers an Agent that has been moved from.
  if (!handle_ || handle_->easy == nullptr) return Status::Error(kRequest, "HTTP client is not available");
  if (request.method != "GET" && request.method != "POST") {
    return Status::Error(kRequest, "unsupported method " + request.method);
  }
  if (has_line_break(request.url)) return Status::Error(kRequest, "line break in URL");

  CURL* easy = handle_->easy;
  // Reset keeps the connection cache, so consecutive calls may reuse a live connection.
  curl_easy_reset(easy);
  handle_->error[0] = '\0';

  Slist headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    // Appending to a non-empty list returns the same head. Ownership is therefore released before
    // reset; otherwise reset would free the list it is about to keep. A failed append leaves the
    // old list owned and intact.
    headers.release();
    headers.reset(next);
    return true;
  };
  bool content_type_given = false;
  for (const auto& [name, value] : request.headers) {
    if (has_line_break(name) || has_line_break(value) || name.empty() || name.find(':') != std::string::npos) {
      return Status::Error(kRequest, "invalid header");
    }
    if (curl_strequal(name.c_str(), "Content-Type")) content_type_given = true;
    if (!add_header(name + ": " + value)) return Status::Error(kRequest, "out of memory");
  }
  // An empty "Expect:" stops libcurl from waiting for 100-continue on larger bodies.
  if (!add_header("Expect:")) return Status::Error(kRequest, "out of memory");
  // libcurl adds a form Content-Type to every POST unless told not to.
  if (request.method == "POST" && !content_type_given && !add_header("Content-Type:")) {
    return Status::Error(kRequest, "out of memory");
  }

  Response response;
  WriteSink sink{&response.body, options_.max_body_bytes};

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  if (options_.close_loopback_connections) {
    auto parts = parse_url(request.url);
    // The reset above clears this option, so it is decided per request. Only the literal address
    // matches: a URL written with "localhost" keeps its connection.
    if (parts.ok() && parts->host == "127.0.0.1") curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, options_.total_timeout_ms);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);  // the path sent is the path signed
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle_->error);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  set_method(easy, request.method, request.body);

  const CURLcode rc = curl_easy_perform(easy);
  // The header list must outlive the transfer; detach it before it is freed.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  // The handle outlives this call, so it should not keep pointers to per-request data. The
  // buffer's text remains readable for the error below.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  // Tested before rc, because a stop at the cap also makes the transfer fail and would otherwise
  // be reported as a transport error.
  if (sink.overflow) {
    return Status::Error(kTooLarge, "answer larger than " + std::to_string(options_.max_body_bytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    std::string text = handle_->error[0] != '\0' ? std::string(handle_->error) : curl_easy_strerror(rc);
    return Status::Error(kTransport, std::move(text));
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Result<OnceOutcome> perform_once(const OnceRequest& request, const OnceOptions& options) {
  if (request.method != "GET" && request.method != "POST") {
    return Status::Error(kRequest, "unsupported method " + request.method);
  }
  if (has_line_break(request.url)) return Status::Error(kRequest, "line break in URL");
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return Status::Error(kRequest, "HTTP client is not available");

  // The list is freed (and its secret line zeroed) however this function ends.
  struct Headers {
    curl_slist* list = nullptr;
    bool secret = false;
    ~Headers() {
      if (secret) zero_slist(list);
      curl_slist_free_all(list);
    }
    bool add(const char* line) {
      curl_slist* next = curl_slist_append(list, line);
      if (next == nullptr) return false;
      list = next;
      return true;
    }
  } headers;
  bool content_type_given = false;
  for (const auto& [name, value] : request.headers) {
    if (has_line_break(name) || has_line_break(value) || name.empty() || name.find(':') != std::string::npos) {
      return Status::Error(kRequest, "invalid header");
    }
    if (curl_strequal(name.c_str(), "Content-Type")) content_type_given = true;
    if (!headers.add((name + ": " + value).c_str())) return Status::Error(kRequest, "out of memory");
  }
  if (request.secret_header) {
    const auto& [name, value] = *request.secret_header;
    if (has_line_break(name) || has_line_break(value) || name.empty()) return Status::Error(kRequest, "invalid header");
    // Two bytes for the separator and one for the terminator: a name of 13 and a value of 20 take
    // 36 bytes. Building the line here avoids leaving the secret in an ordinary std::string.
    crypto::SecretBytes line(name.size() + 2 + value.size() + 1);
    std::memcpy(line.data(), name.data(), name.size());
    std::memcpy(line.data() + name.size(), ": ", 2);
    std::memcpy(line.data() + name.size() + 2, value.data(), value.size());
    line.data()[line.size() - 1] = 0;
    // Set before the append, so that once libcurl's copy exists, any return from this function
    // zeroes it.
    headers.secret = true;
    if (!headers.add(reinterpret_cast<const char*>(line.data()))) return Status::Error(kRequest, "out of memory");
  }
  if (!headers.add("Expect:")) return Status::Error(kRequest, "out of memory");
  if (request.method == "POST" && !content_type_given && !headers.add("Content-Type:")) {
    return Status::Error(kRequest, "out of memory");
  }

  CappedSink sink;
  // The extra byte tells a body that exactly fills the cap from one that goes past it.
  sink.limit = options.cap + 1;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // A URL with another scheme is not refused beforehand: the transfer fails, giving an outcome
  // with failed set and status 0.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options.total_timeout_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.low_speed_secs);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 0L);
  // CURLOPT_PROXY is left unset: libcurl then takes https_proxy and no_proxy from the environment, as a desktop
  // network client does.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_capped);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  set_method(h, request.method, request.body);

  const CURLcode rc = curl_easy_perform(h);
  OnceOutcome outcome;
  // Read even after a failed transfer, since the status line may have arrived before the body
  // broke off.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
  outcome.overflow = sink.overflow;
  // The write error counts as a deliberate stop only when the sink overflowed without an
  // allocation failure; such an outcome keeps its status and up to cap + 1 bytes.
  const bool stopped_at_cap = rc == CURLE_WRITE_ERROR && sink.overflow && !sink.grow_failed;
  if (rc != CURLE_OK && !stopped_at_cap) {
    outcome.failed = true;
    // libcurl uses this code for the connect limit, the total limit and the low-speed stall alike.
    outcome.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  }
  if (sink.size > 0) outcome.body = crypto::SecretBytes(sink.data.get(), sink.size);
  return outcome;
}

Result<UrlParts> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Status::Error("URL_INVALID", "out of memory");
  const std::string owned(text);
  if (owned.size() != text.size()) return Status::Error("URL_INVALID", "NUL in URL");
  // Without a flag to guess the scheme, text lacking one is rejected. Dot segments survive, so
  // "/a/../b" stays as written.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return Status::Error("URL_INVALID", curl_url_strerror(rc));
  UrlParts parts;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto path = url_part(u.get(), CURLUPART_PATH);
  if (!scheme || !host) return Status::Error("URL_INVALID", "no scheme or host");
  parts.scheme = *scheme;
  parts.host = *host;
  parts.path = path ? *path : std::string("/");
  parts.user = url_part(u.get(), CURLUPART_USER);
  parts.password = url_part(u.get(), CURLUPART_PASSWORD);
  parts.port = url_part(u.get(), CURLUPART_PORT);
  parts.query = url_part(u.get(), CURLUPART_QUERY);
  parts.fragment = url_part(u.get(), CURLUPART_FRAGMENT);
  return parts;
}

}  // namespace norvi::http
