/*
 * Pins down the strict JSON reader and the canonical writer by exact bytes. The helper canon sends
 * a text through parse_strict_json and then canonical_json, and the tests compare what comes out
 * with a fixed form or with the input itself. Further tests cover the number kinds the reader
 * keeps, the texts it refuses with JSON_INVALID, and values built in memory that the writer has to
 * handle without a reader before it.
 */
#include "brackenfold/src/canonical_json.hpp"

#include <gtest/gtest.h>

#include "brackenfold/src/values.hpp"

namespace norvi_brackenfold {
namespace {

// The two markers in angle brackets are not JSON, so a failed step cannot match an expected text.
// EXPECT is used because a fatal ASSERT needs a function that returns void.
std::string canon(std::string_view text) {
  auto v = parse_strict_json(text);
  EXPECT_TRUE(v.ok()) << text;
  if (!v) return "<refused>";
  auto out = canonical_json(*v);
  EXPECT_TRUE(out.ok()) << text;
  return out ? *out : "<unwritable>";
}

// Integers that fit 64 bits keep their digits, and one step beyond they become doubles:
// 18446744073709551615 stays, 18446744073709551616 turns into 1.8446744073709552e+19. The cases
// also fix where the exponent form begins: 0.00001 and 1e15 are written out, 0.000001 and 1e16 are
// not.
TEST(CanonicalJson, WritesTheFixedForms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"b":1,"a":2,"A":3})", R"({"A":3,"a":2,"b":1})"},
      {"{\"z\":1,\"\xC3\xA9\":2,\"B\":3}", "{\"B\":3,\"z\":1,\"\xC3\xA9\":2}"},  // bytes, not code points or case
      {R"({"ab":1,"a":2})", R"({"a":2,"ab":1})"},                              // a prefix comes first
      {"-0", "-0.0"},
      {"0.0", "0.0"},
      {"2.50", "2.5"},
      {"1e2", "100.0"},
      {"1E+2", "100.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"5", "5"},
      {"-5", "-5"},
      {"0.5", "0.5"},
      {"0.001", "0.001"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"0.0000015", "1.5e-6"},
      {"12.5", "12.5"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"123456789012345678", "123456789012345678"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1e-400", "0.0"},
      {"0.1", "0.1"},
      {R"("\u00e9")", "\"\xC3\xA9\""},
      {R"("\u0007")", R"("\u0007")"},
      {R"("\u001F")", R"("\u001f")"},
      {"\"\x7F\"", "\"\x7F\""},
      {R"("\/")", R"("/")"},
      {R"("\b\t\n\f\r\"\\")", R"("\b\t\n\f\r\"\\")"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {" \t\r\n{} \n", "{}"},
      {"[ 1 , [ ] , { } , true , false , null ]", "[1,[],{},true,false,null]"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.in), c.out) << c.in;
}

TEST(CanonicalJson, KeepsNumberKinds) {
  EXPECT_TRUE(parse_strict_json("5")->is_number_unsigned());
  // is_number_integer holds for unsigned values too, so it takes the next check to show that -5 is
  // kept as signed.
  EXPECT_TRUE(parse_strict_json("-5")->is_number_integer());
  EXPECT_FALSE(parse_strict_json("-5")->is_number_unsigned());
  EXPECT_TRUE(parse_strict_json("-0")->is_number_float());
  EXPECT_TRUE(parse_strict_json("5.0")->is_number_float());
  EXPECT_TRUE(parse_strict_json("18446744073709551616")->is_number_float());
}

TEST(CanonicalJson, ReadingCanonicalBytesGivesTheSameBytes) {
  const std::string samples[] = {
      R"({"a":[1,-2,2.5,-0.0,1e+16,1.5e-6,"x\u0001\n"],"b":{"c":null,"d":true},"é":"ü"})",
      R"([18446744073709551615,-9223372036854775808,1.8446744073709552e+19,100.0])",
  };
  for (const auto& s : samples) EXPECT_EQ(canon(s), s);
}

TEST(StrictReader, RefusesWithJsonInvalid) {
  // Gives n arrays inside one another. The limit is 127 levels, and an object counts as one: {"a":
  // nested(126)} is read, {"a": nested(127)} is refused.
  auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  const std::string refused[] = {
      "",
      " \n",
      "\xEF\xBB\xBF{}",
      "{} x",
      "{}{}",
      "1 2",
      "tru",
      "True",
      "nul",
      "+1",
      "01",
      "-01",
      "-",
      "1.",
      "1e",
      "1e+",
      ".5",
      "NaN",
      "Infinity",
      "-Infinity",
      "1e400",
      "-1e400",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\ud800x")",
      "\"a\x01\"",
      "\"a\nb\"",
      R"("\x")",
      R"("\u12")",
      R"("\U0041")",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\x80\"",
      "\"abc",
      R"({"a":1,"a":2})",
      R"({"a":1,"\u0061":2})",
      R"({"x":{"k":1,"k":1}})",
      "[1,]",
      "[,1]",
      R"({"a"})",
      R"({"a":1,})",
      "{1:2}",
      "'a'",
      nested(128),
      "{\"a\":" + nested(127) + "}",
  };
  for (const auto& r : refused) {
    auto v = parse_strict_json(r);
    ASSERT_FALSE(v.ok()) << r;
    EXPECT_EQ(v.status().code(), "JSON_INVALID") << r;
    EXPECT_EQ(v.status().text(), "JSON_INVALID");
  }
  EXPECT_TRUE(parse_strict_json(nested(127)).ok());
  EXPECT_TRUE(parse_strict_json("{\"a\":" + nested(126) + "}").ok());
  EXPECT_TRUE(parse_strict_json(R"([{"a":1},{"a":1}])").ok());
  EXPECT_TRUE(parse_strict_json(R"({"a":1,"A":1})").ok());
}

TEST(CanonicalJson, WriterRefusesWhatTheReaderCouldNotReadBack) {
  EXPECT_EQ(canonical_json(Json(std::string("\xFF"))).status().code(), "JSON_INVALID");
  Json deep = Json::array();
  // Ends at 131 levels, the innermost empty array included, which is past the 127 the reader
  // takes.
  for (int i = 0; i < 130; ++i) deep = Json::array({deep});
  std::string out = "keep";
  EXPECT_EQ(write_canonical_json(deep, out).code(), "JSON_INVALID");
  // A refused write must leave the caller's string as it was, with no partial output.
  EXPECT_EQ(out, "keep");
  // Infinity is not refused: it is written as null, so the value does not survive a round trip.
  EXPECT_EQ(*canonical_json(Json(std::numeric_limits<double>::infinity())), "null");
}

}  // namespace
}  // namespace norvi_brackenfold
