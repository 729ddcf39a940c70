#include "http_client.hpp"

#include <curl/curl.h>

#include <mutex>

namespace norvi::http {

namespace {

std::once_flag g_init_once;
bool g_init_ok = false;

struct WriteSink {
  std::string* body;
  std::size_t cap;
  bool overflow = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<WriteSink*>(user);
  const std::size_t n = size * count;
  if (sink->body->size() + n > sink->cap) {
    sink->overflow = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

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
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string value(out);
  curl_free(out);
  return value;
}

}  // namespace

bool global_init() {
  std::call_once(g_init_once, [] { g_init_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return g_init_ok;
}

struct Agent::Handle {
  CURL* easy = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

Agent::Agent(AgentOptions options) : options_(options), handle_(std::make_unique<Handle>()) {
  global_init();
  handle_->easy = curl_easy_init();
}

Agent::~Agent() = default;
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;

Result<Response> Agent::perform(const Request& request) {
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
    if (parts.ok() && parts->host == "127.0.0.1") curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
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
  if (request.method == "POST") {
    // The body must stay alive until the transfer ends: point at the caller's bytes.
    static const char kNoBody[] = "";
    const char* data = request.body ? request.body->data() : kNoBody;
    const std::size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(easy);
  // The header list must outlive the transfer; detach it before it is freed.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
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

Result<UrlParts> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Status::Error("URL_INVALID", "out of memory");
  const std::string owned(text);
  if (owned.size() != text.size()) return Status::Error("URL_INVALID", "NUL in URL");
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
