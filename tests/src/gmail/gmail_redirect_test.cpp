// The check of one account-return request and the listener's fixed replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gmail/gmail_redirect.hpp"

namespace {

using gmail_oauth::check_redirect_request;

// Has to equal the port in the default Host header of request(), because the check compares that
// header with the port it is given.
constexpr std::uint16_t kPort = 40123;
// These 43 characters are letters, digits, - and _, which a query carries without
// percent-encoding, so the tests can paste the value in as it stands.
const std::string kRedirectState = "Abc-_123abcdefghijklmnopqrstuvwxyzABCDEFGHI";

// Joins the request line, the headers and the closing blank line. Each header passed in must bring
// its own CRLF, because the last CRLF added here is the blank line. With empty headers the request
// line is followed directly by that blank line.
std::string request(const std::string& query, const std::string& headers = "Host: 127.0.0.1:40123\r\n",
                    const std::string& line_start = "GET /?", const std::string& version = " HTTP/1.1") {
  return line_start + query + version + "\r\n" + headers + "\r\n";
}

TEST(GmailRedirectTest, AcceptsACodeOrTheOwnersRefusal) {
  const std::string code_query = "state=" + kRedirectState + "&code=4%2F0Ab_c-d&scope=a+b&authuser=0&hd=example.com"
                                 "&prompt=consent&iss=https%3A%2F%2Faccounts.google.com";
  // The header name in capitals, the extra spaces around the host, a body length of zero and an
  // unrelated header must all be let through.
  auto code = check_redirect_request(request(code_query, "HOST:  127.0.0.1:40123 \r\ncontent-length: 0\r\nX: y\r\n"),
                                     kPort, kRedirectState);
  ASSERT_TRUE(code.ok());
  EXPECT_FALSE(code->denied);
  // The code comes back percent-decoded: 4%2F0Ab_c-d in the query is 4/0Ab_c-d here.
  EXPECT_EQ(code->code.view(), "4/0Ab_c-d");
  auto denied = check_redirect_request(
      request("error=access_denied&error_description=no+thanks&state=" + kRedirectState), kPort, kRedirectState);
  ASSERT_TRUE(denied.ok());
  EXPECT_TRUE(denied->denied);
  EXPECT_TRUE(denied->code.empty());
}

TEST(GmailRedirectTest, RefusesEveryOtherRequest) {
  // This query is accepted by itself, so most cases below add one defect to it and a refusal can
  // be traced to that defect.
  const std::string q = "state=" + kRedirectState + "&code=c0de";
  const std::string host = "Host: 127.0.0.1:40123\r\n";
  // A query of exactly `size` bytes whose values all stay within 4096 bytes.
  auto long_query = [&](std::size_t size) {
    // The head is 59 + 4 + 4000 + 10 = 4073 bytes, and zeros fill the rest: 2072 of them for a
    // size of 6145. Both long values stay under 4096, so just the total length is tested. The size
    // must be at least 4073, or the subtraction below wraps around.
    const std::string head = q + "&hd=" + std::string(4000, 'h') + "&authuser=";
    return head + std::string(size - head.size(), '0');
  };
  // The label is printed when a case fails. The NUL case passes its length of 6, because a plain
  // literal would end at the NUL and lose the CRLF.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"host by name", request(q, "Host: localhost:40123\r\n")},
      {"host of another port", request(q, "Host: 127.0.0.1:40124\r\n")},
      {"no host", request(q, "")},
      {"two hosts", request(q, host + host)},
      {"HTTP/1.0", request(q, host, "GET /?", " HTTP/1.0")},
      {"version in lower case", request(q, host, "GET /?", " http/1.1")},
      {"POST", request(q, host, "POST /?")},
      {"two spaces after the method", request(q, host, "GET  /?")},
      {"a body", request(q) + "x"},
      {"a second request", request(q) + request(q)},
      {"no blank line", request(q).substr(0, request(q).size() - 2)},
      {"a header line without a colon", request(q, host + "junk\r\n")},
      {"transfer-encoding", request(q, host + "transfer-Encoding: identity\r\n")},
      {"content-length 1", request(q, host + "Content-Length: 1\r\n")},
      {"a NUL", request(q, host + std::string("X: \0\r\n", 6))},
      {"not UTF-8", request(q, host + "X: \xFF\r\n")},
      {"path /x", request(q, host, "GET /x?")},
      {"no query", request("", host, "GET /")},
      {"a #", request(q + "#f")},
      {"a bad %", request(q + "&hd=%4")},
      {"a % without digits", request(q + "&hd=%zz")},
      {"an unknown name", request(q + "&extra=1")},
      {"state twice", request(q + "&state=" + kRedirectState)},
      {"code twice", request(q + "&code=c0de")},
      {"wrong state", request("state=x" + kRedirectState + "&code=c0de")},
      {"a shorter state", request("state=" + kRedirectState.substr(1) + "&code=c0de")},
      {"no state", request("code=c0de")},
      {"another issuer", request(q + "&iss=https%3A%2F%2Faccounts.google.com%2F")},
      {"code and error", request(q + "&error=access_denied")},
      {"neither code nor error", request("state=" + kRedirectState)},
      {"another error", request("state=" + kRedirectState + "&error=server_error")},
      {"an empty code", request("state=" + kRedirectState + "&code=")},
      {"a code with a space", request("state=" + kRedirectState + "&code=a+b")},
      {"a value with a control character", request(q + "&hd=%07")},
      {"a value of 4097 bytes", request(q + "&hd=" + std::string(4097, 'h'))},
      {"a query of 6145 bytes", request(long_query(6145))},
  };
  for (const auto& [what, bytes] : refused) {
    EXPECT_FALSE(check_redirect_request(bytes, kPort, kRedirectState).ok()) << what;
  }
  // The limits themselves pass.
  EXPECT_TRUE(check_redirect_request(request(q + "&hd=" + std::string(4096, 'h')), kPort, kRedirectState).ok());
  // One byte less than the refused query of 6145 bytes, which pins the limit at exactly 6144.
  EXPECT_TRUE(check_redirect_request(request(long_query(6144)), kPort, kRedirectState).ok());
}

TEST(GmailRedirectTest, ReplyIsTheFixedHeadAndTheBody) {
  EXPECT_EQ(gmail_oauth::redirect_reply(400, "No."),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
            "Connection: close\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'none'; frame-ancestors 'none'"
            "\r\n\r\nNo.");
  // The status line with its CRLF is 17 bytes long, so this compares all of it and nothing after
  // it.
  EXPECT_EQ(gmail_oauth::redirect_reply(200, "\xC3\xA9").substr(0, 17), "HTTP/1.1 200 OK\r\n");
  // The body is one character in two UTF-8 bytes, and the length must count bytes. A count of
  // characters would give 1 and cut the reply short.
  EXPECT_NE(gmail_oauth::redirect_reply(200, "\xC3\xA9").find("Content-Length: 2\r\n"), std::string::npos);
}

}  // namespace
