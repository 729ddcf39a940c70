// The consent URL and its independent check, our form encoding and its strict decoding, reading one Google answer
// in its fixed order, and the check of a token answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gmail/gmail_authorization.hpp"
#include "gmail/gmail_google.hpp"
#include "gmail/gmail_refresh_record.hpp"
#include "gmail/gmail_registration.hpp"
#include "tests/src/gmail/gmail_fixtures.hpp"

namespace {

using namespace gmail_oauth;
using norvi::Json;

// Follows the text exchanged with Google in both directions: the consent URL and form bodies going
// out, then the answers coming back. The builder and the checker of the URL are tested apart, with
// one good URL from built() serving as the base that the refusal cases damage. Answers pass two
// stages, first read_google_response, which judges transport, status, size and JSON, then
// parse_token_response, which judges the content. Most tests are tables whose first field names
// the row in a failure message.
const std::string kState = "s0mE-state_of-fortythree-characters-abcdefg";
const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";  // RFC 7636, appendix B

std::string built(const std::string& login_hint = "owner@example.com", std::uint16_t port = 53682) {
  auto url = build_authorization_url(gmail_test::kClientId, port, kState, kVerifier, login_hint);
  EXPECT_TRUE(url.ok());
  // An empty string on failure lets the caller go on to a readable mismatch instead of
  // dereferencing a failed result.
  return url.ok() ? *url : std::string();
}

TEST(GmailAuthorizationTest, BuiltUrlHasTheTenPairsInOrderAndPassesTheCheck) {
  const std::string url = built();
  const std::string query = url.substr(url.find('?') + 1);
  EXPECT_EQ(url.substr(0, url.find('?')), "https://accounts.google.com/o/oauth2/v2/auth");
  // The redirect URI percent-encoded, spaces as "+", the challenge of RFC 7636 appendix B for its verifier.
  EXPECT_EQ(query,
            "client_id=" + gmail_test::kClientId +
                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2F&response_type=code"
                "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.readonly+"
                "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.send"
                "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256&state=" +
                kState + "&access_type=offline&prompt=consent+select_account&login_hint=owner%40example.com");
  auto checked = gmail_windows_contract::check_authorization_url(url);
  ASSERT_TRUE(checked.ok());
  // Has to stop the test on a mismatch, because the next line indexes the tenth pair.
  ASSERT_EQ(checked->pairs.size(), 10u);
  // The checker hands back decoded values: %40 has become @ again.
  EXPECT_EQ(checked->pairs[9], (std::pair<std::string, std::string>("login_hint", "owner@example.com")));
  EXPECT_EQ(checked->text, url);
}

TEST(GmailAuthorizationTest, BuilderRefusesWhatItCannotPrepare) {
  struct Case {
    const char* what;
    std::uint16_t port;
    std::string state;
    std::string verifier;
  };
  // The length limits are met from outside here and from inside below. The row with + is 43
  // characters long, so its length passes and the character alone causes the refusal.
  const std::vector<Case> refused = {
      {"port 0", 0, kState, kVerifier},
      {"empty state", 8080, "", kVerifier},
      {"state of 129 bytes", 8080, std::string(129, 's'), kVerifier},
      {"verifier of 42", 8080, kState, std::string(42, 'v')},
      {"verifier of 129", 8080, kState, std::string(129, 'v')},
      {"verifier with +", 8080, kState, std::string(42, 'v') + "+"},
  };
  for (const Case& c : refused) {
    auto url = build_authorization_url(gmail_test::kClientId, c.port, c.state, c.verifier, "a@example.com");
    ASSERT_FALSE(url.ok()) << c.what;
    EXPECT_EQ(url.status().text(), "Google account setup could not be prepared.") << c.what;
  }
  // The lower edge for port and verifier: port 1 and 42 + 1 = 43 characters, with ~ allowed. The
  // state is at its upper limit of 128.
  EXPECT_TRUE(build_authorization_url(gmail_test::kClientId, 1, std::string(128, 's'), std::string(42, 'v') + "~",
                                      "a@example.com")
                  .ok());
  // The opposite edges: the highest port, a state of one character and a verifier of 128.
  EXPECT_TRUE(
      build_authorization_url(gmail_test::kClientId, 65535, "s", std::string(128, '.'), "a@example.com").ok());
}

TEST(GmailAuthorizationTest, CheckRefusesEveryOtherShape) {
  const std::string good = built();
  // Changes the first occurrence in a copy of the good URL. The expectation catches a pattern that
  // is no longer there, since a row that changed nothing would test nothing.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string u = good;
    const auto at = u.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return u.replace(at, from.size(), to);
  };
  // The complete encoded pair, so a row can swap the redirect as a whole without touching the
  // endpoint.
  const std::string redirect = "redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2F";
  // The checker compares shapes and does not normalize: an explicit 443 is refused although it is
  // the default port for https, and so is localhost in place of 127.0.0.1. Dropping one character
  // from the challenge leaves 42 instead of 43.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"an eleventh key", good + "&include_granted_scopes=true"},
      {"state twice", good + "&state=" + kState},
      {"no login_hint", good.substr(0, good.find("&login_hint="))},
      {"prompt consent", replaced("prompt=consent+select_account", "prompt=consent")},
      {"http endpoint", replaced("https://", "http://")},
      {"explicit endpoint port", replaced("accounts.google.com/", "accounts.google.com:443/")},
      {"another host", replaced("accounts.google.com", "accounts.google.com.example")},
      {"another path", replaced("/v2/auth", "/v2/auth/")},
      {"user in the endpoint", replaced("https://", "https://u@")},
      {"a fragment", good + "#x"},
      {"redirect by name", replaced(redirect, "redirect_uri=http%3A%2F%2Flocalhost%3A53682%2F")},
      {"redirect without port", replaced(redirect, "redirect_uri=http%3A%2F%2F127.0.0.1%2F")},
      {"redirect port 0", replaced(redirect, "redirect_uri=http%3A%2F%2F127.0.0.1%3A0%2F")},
      {"redirect with a query", replaced(redirect, "redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2F%3Fa")},
      {"redirect path /x", replaced(redirect, "redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fx")},
      {"redirect over https", replaced(redirect, "redirect_uri=https%3A%2F%2F127.0.0.1%3A53682%2F")},
      {"response_type token", replaced("response_type=code", "response_type=token")},
      {"one scope", replaced("+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.send", "")},
      {"scopes swapped", replaced("gmail.readonly+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.send",
                                  "gmail.send+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.readonly")},
      {"method plain", replaced("code_challenge_method=S256", "code_challenge_method=plain")},
      {"access online", replaced("access_type=offline", "access_type=online")},
      {"short challenge", replaced("code_challenge=E9Melhoa2", "code_challenge=E9Melhoa")},
      {"state with a dot", replaced("state=" + kState, "state=a.b")},
      {"client id of another kind", replaced(gmail_test::kClientId, "123-abc.example.com")},
      {"bad login hint", replaced("owner%40example.com", "owner")},
      {"a tab", replaced("login_hint=owner", "login_hint=%09owner") + "\t"},
      {"a bad escape", replaced("state=", "state=%4")},
      {"longer than 8192", good + std::string(8192, 'a')},
  };
  for (const auto& [what, url] : refused) {
    auto checked = gmail_windows_contract::check_authorization_url(url);
    ASSERT_FALSE(checked.ok()) << what;
    // The same text for all the rows, so the name of the row is what tells them apart when one
    // fails.
    EXPECT_EQ(checked.status().text(), "Google account setup could not be opened.") << what;
  }
}

TEST(GmailFormTest, EncodesTheWhatwgWayAndDecodesStrictly) {
  std::string out;
  append_form_component(out, "aZ09*-._ ~+/:@&=\xC3\xA9");
  // A space becomes + and ~ is escaped while * is not, which differs from ordinary
  // percent-encoding of URLs. The two bytes of é are escaped one by one.
  EXPECT_EQ(out, "aZ09*-._+%7E%2B%2F%3A%40%26%3D%C3%A9");
  // The length must agree with what is really appended: 8 plain characters, 1 for the space, 7
  // escaped signs at 3 each and 2 bytes at 3 each make 36.
  EXPECT_EQ(form_component_length("aZ09*-._ ~+/:@&=\xC3\xA9"), out.size());
  EXPECT_EQ(encode_form({{"grant_type", "refresh_token"}, {"refresh_token", "1//a b"}}).view(),
            "grant_type=refresh_token&refresh_token=1%2F%2Fa+b");

  // A name without = gets an empty value, a repeated name is kept in its place, and %3D is decoded
  // after splitting, so it does not end the name.
  auto pairs = decode_form_strict("a=1+2&b=%C3%A9&c&d=&a=x%3Dy");
  ASSERT_TRUE(pairs.ok());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : *pairs) got.emplace_back(p.name, std::string(p.value.view()));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "1 2"}, {"b", "\xC3\xA9"}, {"c", ""}, {"d", ""}, {"a", "x=y"}}));
  // Empty input and empty pairs are refused rather than skipped, as are cut or non-hex escapes.
  // %FF and a lone %C3 decode to bytes that are not valid UTF-8.
  for (const char* bad : {"", "a=1&", "&a=1", "a=1&&b=2", "a=%4", "a=%G1", "a=%", "a=%FF", "%C3=1"}) {
    EXPECT_FALSE(decode_form_strict(bad).ok()) << bad;
  }
}

// Builds an answer by hand; with the flags left at their defaults, it stands for a body that
// arrived complete and in time.
norvi::http::OnceOutcome outcome(long status, std::string body, bool failed = false, bool overflow = false,
                                 bool timed_out = false) {
  norvi::http::OnceOutcome o;
  o.status = status;
  o.body = norvi::crypto::SecretBytes(body);
  o.failed = failed;
  o.overflow = overflow;
  o.timed_out = timed_out;
  return o;
}

TEST(GmailGoogleAnswerTest, JudgedInTheFixedOrder) {
  const std::string connection = kGoogleConnectionText, reconnect = kGoogleReconnectText;
  struct Case {
    const char* what;
    norvi::http::OnceOutcome o;
    std::string text;  // empty: accepted
  };
  std::vector<Case> cases;
  cases.push_back({"no answer", outcome(0, "", true), connection});
  // Two faults compete here. For a status other than 200, a body that was not read whole outweighs
  // the status, so this is a connection problem and not a call to reconnect.
  cases.push_back({"401 with a body too large", outcome(401, "{}", false, true), connection});
  cases.push_back({"500 cut off", outcome(500, "x", true), connection});
  cases.push_back({"302", outcome(302, "{}"), reconnect});
  // The body is no JSON either, but the status is judged first: success means 200 and not the
  // whole 2xx range.
  cases.push_back({"204 not JSON", outcome(204, "x"), reconnect});
  // Marked as both failed and timed out; the timeout decides. The next row has the same cut body
  // without it and gets the text for an unread answer.
  cases.push_back({"200 timed out in the body", outcome(200, "{\"a\"", true, false, true), connection});
  cases.push_back({"200 cut off", outcome(200, "{\"a\"", true), kGoogleUnreadText});
  // Too long and also malformed: size comes before parsing.
  cases.push_back({"200 over the cap, not JSON", outcome(200, "{\"a\":1}x", false, true), kGoogleTooMuchText});
  // The overflow flag is off, so the reader must measure the body itself: 8 bytes against a cap of
  // 7.
  cases.push_back({"200 one byte over", outcome(200, "{\"a\":12}"), kGoogleTooMuchText});
  cases.push_back({"200 not JSON", outcome(200, "{\"a\":"), kGoogleUnsupportedText});
  // The body is exactly 7 bytes long, so the cap is inclusive.
  cases.push_back({"200 at the cap", outcome(200, "{\"a\":1}"), ""});
  for (const Case& c : cases) {
    auto value = read_google_response(c.o, 7);
    if (c.text.empty()) {
      EXPECT_TRUE(value.ok()) << c.what;
    } else {
      ASSERT_FALSE(value.ok()) << c.what;
      EXPECT_EQ(value.status().text(), c.text) << c.what;
    }
  }
}

TEST(GmailTokenAnswerTest, AcceptsOnlyAUsableReadAndSendGrant) {
  const std::string scope = gmail_scope_text();
  const Json good = {{"access_token", "ya29.a"}, {"refresh_token", "1//r"}, {"token_type", "Bearer"},
                     {"expires_in", 3599},       {"scope", scope}};
  // Works on a copy, applying the changes first and the removals after, so a row states just how
  // it departs from the good answer.
  auto with = [&](const Json& changes, std::initializer_list<const char*> dropped = {}) {
    Json v = good;
    for (auto& [k, x] : changes.items()) v[k] = x;
    for (const char* k : dropped) v.erase(k);
    return v;
  };
  struct Case {
    const char* what;
    Json value;
    bool code;      // a code answer (refresh token required) or a refresh answer
    bool accepted;
  };
  const std::string read_only = "https://www.googleapis.com/auth/gmail.readonly";
  const std::string send = "https://www.googleapis.com/auth/gmail.send";
  // The kind of answer decides what may be missing: a refresh may leave out scope and refresh
  // token, a code answer may not. What is present must still be right in both, so a refresh with
  // one scope, or with a number as its refresh token, is refused. The lifetime is a whole number
  // from 1 to 86400, both ends included.
  const std::vector<Case> cases = {
      {"code answer", good, true, true},
      {"bearer in any case, scopes swapped and spaced", with({{"token_type", "bEaReR"}, {"scope", " " + send + "  " + read_only + " "}}), true, true},
      {"lifetime 1 and 86400", with({{"expires_in", 1}}), true, true},
      {"lifetime 86400", with({{"expires_in", 86400}}), false, true},
      {"refresh answer without scope or refresh token", with({}, {"scope", "refresh_token"}), false, true},
      {"code answer without refresh token", with({}, {"refresh_token"}), true, false},
      {"code answer without scope", with({}, {"scope"}), true, false},
      {"read-only scope alone", with({{"scope", read_only}}), false, false},
      {"a third scope", with({{"scope", scope + " openid"}}), false, false},
      {"lifetime 0", with({{"expires_in", 0}}), false, false},
      {"lifetime 86401", with({{"expires_in", 86401}}), false, false},
      {"lifetime 1.5", with({{"expires_in", 1.5}}), false, false},
      {"lifetime as text", with({{"expires_in", "3599"}}), false, false},
      {"token type mac", with({{"token_type", "mac"}}), false, false},
      {"refresh token of another type", with({{"refresh_token", 7}}), false, false},
      {"access token with a space", with({{"access_token", "ya29 a"}}), false, false},
      {"access token empty", with({{"access_token", ""}}), false, false},
      {"access token of 8193", with({{"access_token", std::string(8193, 'a')}}), false, false},
      {"no access token", with({}, {"access_token"}), false, false},
      {"not an object", Json::array(), false, false},
  };
  for (const Case& c : cases) {
    // A copy, because parse_token_response takes the tokens out of the value it is given and the
    // table is const.
    Json value = c.value;
    auto tokens = parse_token_response(value, c.code);
    EXPECT_EQ(tokens.ok(), c.accepted) << c.what;
    if (!tokens.ok()) EXPECT_EQ(tokens.status().text(), kTokenUnusableText) << c.what;
    // Whatever the verdict, no token is left in the answer.
    EXPECT_EQ(value.dump().find("ya29"), std::string::npos) << c.what;
    // The refresh token is looked for separately, since clearing the access token alone would
    // satisfy the check above.
    EXPECT_EQ(value.dump().find("1//r"), std::string::npos) << c.what;
  }
}

}  // namespace
