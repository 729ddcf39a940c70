/*
 * Checks the toolkit's rules for addresses, message ids, reference lists, mail ids, identifiers
 * and bounded text, mostly with inputs on either side of a limit. Small builders repeat short
 * pieces so that the lengths are exact, and one table pairs each input with the expected verdict.
 * A single loop runs the table; the hex and SHA-256 helpers are checked after it.
 */
#include "mail/toolkit/syntax.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace types = gmail_outgoing::types;

namespace {

// Takes a string rather than a character, so it can repeat multi-byte characters and dotted
// labels; a count of 0 gives an empty string.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A message id of exactly `bytes` bytes (46 to 108): "<" + 40 letters + "@b." + letters + ">".
std::string message_id_of(std::size_t bytes) { return "<" + repeat("a", 40) + "@b." + repeat("c", bytes - 45) + ">"; }

// 50 message ids whose lengths add up to exactly 4096 bytes (46 of 82 bytes and 4 of 81).
std::vector<std::string> full_references() {
  std::vector<std::string> ids;
  // The sum is 46 * 82 + 4 * 81 = 3772 + 324 = 4096. The shorter ids come last, which the
  // 4097-byte case relies on.
  for (int i = 0; i < 50; ++i) ids.push_back(message_id_of(i < 46 ? 82 : 81));
  return ids;
}

}  // namespace

// To add a rule, add a row. Keep an input that should fail wrong in one respect where possible, so
// that the row shows which limit refused it.
TEST(OutgoingSyntax, EdgeCasesHoldAsOneTable) {
  const std::string local64 = repeat("a", 64);
  // 64 + 1 + 189 = 254 bytes: labels of 63, 63 and 61 bytes.
  const std::string domain189 = repeat("b", 63) + "." + repeat("c", 63) + "." + repeat("d", 61);
  // Every part is at its own maximum or below it. Adding one "d" makes the last label 62 bytes,
  // still allowed, so the 255-byte row fails on the total length alone.
  const std::string address254 = local64 + "@" + domain189;
  std::vector<std::string> refs = full_references();
  std::vector<std::string> refs51 = refs;
  refs51.push_back("<a@b.c>");
  std::vector<std::string> refs4097 = refs;
  // Swaps the last id of 81 bytes for one of 82. The list still has 50 entries, so only the total
  // of 4097 bytes is over.
  refs4097.back() = message_id_of(82);
  // Sixteen digits four times make 64, so "mail-" plus these is 69 bytes. The 68-byte and 70-byte
  // rows drop or add one digit.
  const std::string hex64 = repeat("0123456789abcdef", 4);
  // This is 2048 bytes but 512 characters. It passes a limit of 512 and fails once a single "a" is
  // added, which shows that the limit counts characters, not bytes.
  const std::string wide512 = repeat("\xF0\x9F\x98\x80", 512);  // 512 characters of four bytes each

  // Wrapping each check in a function without arguments lets validators with different parameters
  // share one table.
  struct Case {
    const char* what;
    std::function<bool()> check;
    bool expected;
  };
  // Rows marked [&] refer to the strings and lists above, so the table must not outlive this test
  // body. The 901-byte message id is made of 3 + 447 * 2 + 4 bytes.
  const std::vector<Case> cases = {
      {"254-byte address, 64-byte local part, 63-byte labels", [&] { return types::is_valid_address(address254); },
       true},
      {"255-byte address", [&] { return types::is_valid_address(local64 + "@" + domain189 + "d"); }, false},
      {"65-byte local part", [&] { return types::is_valid_address(repeat("a", 65) + "@b.c"); }, false},
      {"64-byte label", [&] { return types::is_valid_address("a@" + repeat("b", 64) + ".com"); }, false},
      {"no dot after the at sign", [] { return types::is_valid_address("a@localhost"); }, false},
      {"trailing dot", [] { return types::is_valid_address("a@example.com."); }, false},
      {"label starting with a hyphen", [] { return types::is_valid_address("a@-example.com"); }, false},
      {"label ending with a hyphen", [] { return types::is_valid_address("a@example-.com"); }, false},
      {"doubled dot in the local part", [] { return types::is_valid_address("a..b@example.com"); }, false},
      {"leading dot in the local part", [] { return types::is_valid_address(".a@example.com"); }, false},
      {"trailing dot in the local part", [] { return types::is_valid_address("a.@example.com"); }, false},
      {"non-ASCII character", [] { return types::is_valid_address("\xC3\xA9@example.com"); }, false},
      {"quoted local part", [] { return types::is_valid_address("\"a\"@example.com"); }, false},
      {"two at signs", [] { return types::is_valid_address("a@b@example.com"); }, false},
      {"upper-case letters", [] { return types::is_valid_address("Owner.Name@Example.COM"); }, true},
      {"numeric last label", [] { return types::is_valid_address("a@1.2"); }, true},
      {"special local-part characters", [] { return types::is_valid_address("a!#$%&'*+-/=?^_`{|}~@b.c"); }, true},
      {"empty address", [] { return types::is_valid_address(""); }, false},
      {"shortest message id", [] { return types::is_message_id("<a@b.c>"); }, true},
      {"empty angle brackets", [] { return types::is_message_id("<>"); }, false},
      {"message id without brackets", [] { return types::is_message_id("a@b.c"); }, false},
      {"message id of 82 bytes", [] { return types::is_message_id(message_id_of(82)); }, true},
      {"message id of 901 bytes", [] { return types::is_message_id("<a@" + repeat("b.", 447) + "cde>"); }, false},
      {"50 references of 4096 bytes", [&] { return types::check_reference_texts(refs); }, true},
      {"a 51st reference", [&] { return types::check_reference_texts(refs51); }, false},
      {"references of 4097 bytes", [&] { return types::check_reference_texts(refs4097); }, false},
      {"references as JSON", [&] { return types::check_references(norvi::Json(refs).get<norvi::Json::array_t>()); },
       true},
      {"a number among the references",
       [] { return types::check_references(norvi::Json::array_t{"<a@b.c>", 7}); }, false},
      {"no references", [] { return types::check_references({}); }, true},
      {"mail id", [&] { return types::is_mail_id("mail-" + hex64); }, true},
      {"mail id in upper-case hex", [&] { return types::is_mail_id("mail-" + repeat("ABCDEF0123456789", 4)); }, false},
      {"mail id of 68 bytes", [&] { return types::is_mail_id("mail-" + hex64.substr(1)); }, false},
      {"mail id of 70 bytes", [&] { return types::is_mail_id("mail-" + hex64 + "0"); }, false},
      {"identifier of 128 bytes", [] { return types::is_identifier(repeat("A_-9", 32)); }, true},
      {"identifier of 129 bytes", [] { return types::is_identifier(repeat("a", 129)); }, false},
      {"identifier with a dot", [] { return types::is_identifier("a.b"); }, false},
      {"empty identifier", [] { return types::is_identifier(""); }, false},
      {"lower hex of length 0", [] { return types::is_lower_hex("", 0); }, true},
      {"upper-case hex digit", [] { return types::is_lower_hex("A", 1); }, false},
      {"512 wide characters", [&] { return types::is_bounded_text(wide512, 512); }, true},
      {"513 wide characters", [&] { return types::is_bounded_text(wide512 + "a", 512); }, false},
      {"TAB in bounded text", [] { return types::is_bounded_text("a\tb", 512); }, false},
      {"U+0085 in bounded text", [] { return types::is_bounded_text("a\xC2\x85", 512); }, false},
      {"malformed UTF-8 in bounded text", [] { return types::is_bounded_text("\xC3", 512); }, false},
      {"empty bounded text", [] { return types::is_bounded_text("", 512); }, true},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every failing row, each by its
  // description.
  for (const Case& c : cases) EXPECT_EQ(c.check(), c.expected) << c.what;

  // The explicit length of 2 is needed because the first byte is zero, where a plain C string
  // would end. The result shows that leading zeros are kept and that a byte above 0x7F gives just
  // two digits.
  EXPECT_EQ(gmail_outgoing::journal::hex_lower(std::string("\x00\xAB", 2)), "00ab");
  EXPECT_EQ(gmail_outgoing::journal::hex_lower(""), "");
  // The well-known SHA-256 test value for "abc", which ties the helper to the standard and not
  // merely to itself.
  EXPECT_EQ(gmail_outgoing::journal::sha256_hex_of("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
