/*
 * Runs the strict JSON readers over tables of texts and checks the value, number kind or refusal
 * each one gives. parse_strict and parse_strict_ordered are the entry points under test, and
 * json_tape::read_exact with its ordered twin is the reference they must agree with. The
 * large-text functions are called directly as well, because they can decline a text without a
 * verdict. Later tests cover strict_equal, member lookup and the compact writer, on which earlier
 * comparisons also lean: a fault in dump_compact or strict_equal can therefore show up as a
 * failure in a reader test.
 */
#include "platform/json.hpp"

#include "platform/json_buffers.hpp"
#include "platform/json_tape.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/platform/json_placement.hpp"

namespace norvi {
namespace {

// Duplicate keys are judged per object, not per text. In {"a":{"b":1},"a":2} the outer object must
// still remember its first "a" after the inner object has closed, while the two objects in
// [{"a":1},{"a":1}] share nothing.
TEST(StrictJson, RefusesWhatTheLenientParserAccepts) {
  struct Case {
    const char* text;
    const char* code;  // nullptr: accepted
  } cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"({"a":1,"a":2})", "JSON_DUPLICATE"},
      {R"({"x":{"a":1,"a":1}})", "JSON_DUPLICATE"},
      {R"([{"a":1},{"a":1}])", nullptr},  // same key in sibling objects is fine
      {R"({"a":{"b":1},"a":2})", "JSON_DUPLICATE"},  // after a nested value
      {R"({"a":[1],"b":{},"c":null,"a":0})", "JSON_DUPLICATE"},
      {R"({"a":1} x)", "JSON_SYNTAX"},
      {R"({"a":1}{})", "JSON_SYNTAX"},
      {"18446744073709551615", nullptr},  // 2^64-1 still fits
      {"18446744073709551616", "JSON_SYNTAX"},
      {"-9223372036854775809", "JSON_SYNTAX"},
      {"1e400", "JSON_SYNTAX"},
      {"", "JSON_SYNTAX"},
      {"[1,]", "JSON_SYNTAX"},
      {"\"\\ud800\"", "JSON_SYNTAX"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    if (c.code == nullptr) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.status().text();
    } else {
      // A fatal check ends the test at the first text wrongly accepted, so later rows do not run;
      // the EXPECT in the other branch lets the loop go on.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.status().code(), c.code) << c.text;
    }
  }
}

TEST(StrictJson, AllowedDuplicateKeysKeepTheLastValue) {
  StrictOptions lenient;
  lenient.allow_duplicate_keys = true;
  auto j = parse_strict(R"({"a":1,"b":{"c":2},"a":{"d":3}})", lenient);
  ASSERT_TRUE(j.ok()) << j.status().text();
  // The later value replaces the earlier one whole, so the number 1 under "a" gives way to an
  // object and the two are not merged.
  EXPECT_EQ(dump_compact(*j), R"({"a":{"d":3},"b":{"c":2}})");
  auto o = parse_strict_ordered(R"({"z":1,"a":2,"z":3})", lenient);
  ASSERT_TRUE(o.ok());
  // In the ordered form a repeated key keeps the place of its first appearance and takes the last
  // value: "z" stays ahead of "a" but now holds 3.
  EXPECT_EQ(dump_compact(*o), R"({"z":3,"a":2})");
}

TEST(StrictJson, RawNulAnywhereIsMalformed) {
  using namespace std::string_literals;
  // The s suffix keeps the full length of each literal. Built from a plain char pointer, the
  // second text would end at its NUL and read as the valid object {"a":1}.
  for (const std::string& text : {"{\"a\":1}\0{\"b\":2}"s, "{\"a\":1}\0"s, "\0"s, "[1,\0 2]"s, "\"a\0b\""s}) {
    auto r = parse_strict(text);
    ASSERT_FALSE(r.ok()) << text.size();
    EXPECT_EQ(r.status().code(), "JSON_SYNTAX");
    EXPECT_FALSE(parse_strict_ordered(text).ok());
  }
  // The escaped form is an ordinary string.
  auto escaped = parse_strict(R"("a\u0000b")");
  // The raw literal hands the parser the six characters of the escape, which decode to one zero
  // byte between "a" and "b", hence a size of 3.
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->get<std::string>().size(), 3u);
}

TEST(StrictJson, ByteOrderMarkRefusedOnlyWhenAsked) {
  const std::string text = "\xEF\xBB\xBF{\"a\":1}";
  EXPECT_TRUE(parse_strict(text).ok());
  StrictOptions exact;
  exact.refuse_bom = true;
  auto r = parse_strict(text, exact);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), "JSON_SYNTAX");
  // The option turns away only the mark; a text without one reads as before.
  EXPECT_TRUE(parse_strict("{\"a\":1}", exact).ok());
  // A text holding both is refused for its NUL, which is looked for first.
  using namespace std::string_literals;
  // Both faults carry the code JSON_SYNTAX, so only the sentence can show which check came first.
  EXPECT_EQ(parse_strict("\xEF\xBB\xBF{\"a\":\"\0\"}"s, exact).status().text(), "NUL byte in JSON text");
}

TEST(StrictJson, DepthIsBoundedWithoutRecursion) {
  // The brackets are balanced, so depth is the only thing wrong with this text. A reader that
  // called itself once per bracket would need 100000 nested calls and could run out of stack
  // before it answered.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto r = parse_strict(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), "JSON_DEPTH");

  // The limit counts open containers and a scalar adds no level: [[1]] has depth 2 and passes,
  // [[[1]]] has 3. An empty container counts too, so the {} under "b" is the third level.
  StrictOptions two;
  two.max_depth = 2;
  EXPECT_TRUE(parse_strict("[[1]]", two).ok());
  EXPECT_EQ(parse_strict("[[[1]]]", two).status().code(), "JSON_DEPTH");
  EXPECT_EQ(parse_strict(R"({"a":{"b":{}}})", two).status().code(), "JSON_DEPTH");
}

// The spelling decides the kind: a fraction or an exponent makes a float even when the value is
// whole, as with 1e3.
TEST(StrictJson, KeepsIntegerAndFloatApart) {
  auto a = parse_strict(R"({"n":1,"f":1.0,"e":1e3,"u":18446744073709551615,"m":-3})");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE((*a)["n"].is_number_integer());
  EXPECT_TRUE((*a)["f"].is_number_float());
  EXPECT_TRUE((*a)["e"].is_number_float());
  EXPECT_TRUE((*a)["u"].is_number_unsigned());
  // The kinds survive writing: 1e3 comes back as 1000.0 rather than 1000, so reading the output
  // again gives a float. The keys come out sorted, not in the order of the input.
  EXPECT_EQ(dump_compact(*a), R"({"e":1000.0,"f":1.0,"m":-3,"n":1,"u":18446744073709551615})");
}

// The rows sit on both sides of the 64-bit limits. 18446744073709551615 is 2^64-1 and stays an
// integer while one more becomes a float; -9223372036854775808 is -2^63 and stays an integer while
// one less becomes a float.
TEST(StrictJson, MinusZeroAndWideIntegersAsFloatsWhenAsked) {
  StrictOptions floats;
  floats.minus_zero_as_float = true;
  floats.wide_integers_as_floats = true;
  struct Case {
    const char* text;
    bool is_float;
  } cases[] = {
      {"-0", true},
      {"0", false},
      {"-1", false},
      {"18446744073709551615", false},
      {"18446744073709551616", true},
      {"-9223372036854775808", false},
      {"-9223372036854775809", true},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text, floats);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->is_number_float(), c.is_float) << c.text;
  }
  // The sign bit is read directly because -0.0 == 0.0 is true, so comparing values would miss a
  // lost sign.
  EXPECT_TRUE(std::signbit(parse_strict("-0", floats)->get<double>()));
  // Without the options "-0" stays the integer 0 and a wide integer is refused; 1e400 is refused either way.
  EXPECT_TRUE(parse_strict("-0")->is_number_integer());
  // The largest finite double is about 1.8e308, so reading the number as a float cannot rescue
  // this one.
  EXPECT_EQ(parse_strict("1e400", floats).status().code(), "JSON_SYNTAX");
  EXPECT_EQ(parse_strict("-1e400", floats).status().code(), "JSON_SYNTAX");
}

// The tape reader answers every text exactly as the reference reader does: value, integer kinds, float signs and
// the code and sentence of a refusal, under each option that changes what a text reads as. Each text is also read
// as a large text, in place with JSON-looking bytes after it and from a copy.
TEST(StrictJson, TapeReaderAnswersAsTheReferenceReader) {
  using namespace std::string_literals;
  // Several texts break more than one rule, which pins down the fault reported first.
  // {"a":1,"b":2,"a":3, ] repeats a key before its syntax error, and {"a":[[[[1]]]],"a":0} goes
  // five levels deep before its repeated key. The long runs are 300 << 10 = 307200 bytes each,
  // with the interesting bytes placed before, after or at the end of the run.
  const std::vector<std::string> texts = {
      "-0", "[-0]", "0", "[0,-0]", "{\"a\":-0}", "-0.0", "[-0e0]", "\"-0\"", "[\"2026-01-05\",0]", "[\"x-0\",0]",
      "[-0 ]", "[1,-0]", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "[9223372036854775807,9223372036854775808]", "1e400", "-1e400", "1e-400", "2.5e-324",
      "0.1", "1E+2", "[1.7976931348623157e308]", "{\"a\":1,\"a\":2}", "{\"a\":{\"b\":[[[1]]]},\"a\":0}",
      "{\"a\":[[[[1]]]],\"a\":0}", "[[[[{\"a\":1,\"a\":2}]]]]", "{\"z\":1,\"a\":2,\"z\":{\"q\":[]}}",
      "\xEF\xBB\xBF{\"a\":1}", "\xEF\xBB\xBF", "\xEF\xBB{}", " \xEF\xBB\xBF{}", "\"\\uD834\\uDD1E\"",
      "\"\\uDC00\"", "\"\\uD800\"", "\"\\u0000a\"", "\"a\x01\"", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\"\xED\xA0\x80\"",
      "{\"a\":1}\0"s, "[1,2", "[1] x", "{\"\":{\"\":{}}}", std::string(1100, '[') + std::string(1100, ']'),
      "[true,false,null,\"x\",{\"k\":[1.5,-2,3]}]", "  {\"a\" : [ 1 , 2 ] }  ", "{\"a\":1,\"b\":2,\"a\":3, ]",
      "[1,\0 2]"s, "\"a\0b\""s, "\xEF\xBB\xBF[\0]"s, "[tru", "[12", "true", "12", "\"x\"",
      // Long strings, as attachments are carried.
      "[\"" + std::string(300 << 10, 'a') + "\\n\\u00e9\\uD834\\uDD1E\",1]",
      "{\"k\":\"" + std::string(300 << 10, 'b') + "\",\"k\":0}", "[\"" + std::string(300 << 10, 'c') + "\"",
      "[\"" + std::string(300 << 10, 'd') + "\x1f\"]",
      // Long strings and keys, with and without escapes, as a large text's strings are copied from the text.
      "[\"" + std::string(300 << 10, 'e') + "\xC3\"]",
      "[\"" + std::string(300 << 10, 'f') + "\xC3\xA9\xED\xA0\x80\"]",
      "{\"" + std::string(300 << 10, 'g') + "\":1,\"" + std::string(300 << 10, 'g') + "\":2}",
      "{\"" + std::string(300 << 10, 'h') + "\\u0041\":[\"" + std::string(300 << 10, 'h') + "\\\\\" , -0.0]}",
      "[\"" + std::string(300 << 10, 'i') + "\\\"\"]", "[\"" + std::string(300 << 10, 'j') + "\"x]",
      "[\"" + std::string(300 << 10, 'k') + "\"\"\"]", "[\"" + std::string(300 << 10, 'l') + "\\\"]",
      "[\"" + std::string(300 << 10, 'm') + "\" \t\r\n,\"\\/\\b\\f\\r\\t\"]",
      "[\"\\x" + std::string(300 << 10, 'n') + "\"]",
      "[\"" + std::string(300 << 10, 'o') + "\",-0]", "{\"p\":[\"" + std::string(300 << 10, 'p') + "\"],\"p\":[]}",
      "[\"" + std::string(300 << 10, 'q') + "\"]\0"s, "[\"" + std::string(300 << 10, 'r') + "\", nul]",
      // Numbers with more digits than a double holds, in a small text and in a large one.
      "[0.4674422337674407370958,1.00000000000000011102230246251565404236316680908203125,-2.2250738585072011e-308]",
      "[\"" + std::string(300 << 10, 's') + "\",0.4674422337674407370958,-9007199254740993.0000000000001,1e400]",
      "[\"" + std::string(300 << 10, 't') + "\",14370958,0.4674422337674407370958 ,4.9406564584124654e-324]",
  };
  StrictOptions plain;
  StrictOptions every;
  every.max_depth = 3;
  every.allow_duplicate_keys = true;
  every.refuse_bom = true;
  every.minus_zero_as_float = true;
  every.wide_integers_as_floats = true;
  // Duplicates stay refused here, unlike in the set above, so a text that is both too deep and has
  // a repeated key breaks two rules at once.
  StrictOptions shallow;
  shallow.max_depth = 2;
  // The compact text alone cannot tell a signed 5 from an unsigned 5, so the type numbers are
  // appended. The lambda is generic because it serves both the sorted and the ordered value type.
  auto kinds = [](const auto& value) {
    // The compact text with each scalar's kind and a float's sign beside it.
    std::string out;
    // A work list of pointers into the value takes the place of recursion. The pointers stay good
    // because nothing changes the value during the walk.
    std::vector<const std::remove_reference_t<decltype(value)>*> work{&value};
    while (!work.empty()) {
      const auto* v = work.back();
      // Taking from the back visits siblings last to first. The order does not matter as long as
      // both values are walked the same way.
      work.pop_back();
      out += std::to_string(static_cast<int>(v->type()));
      if (v->is_number_float()) out += std::signbit(v->template get<double>()) ? "-" : "+";
      if (v->is_structured()) {
        for (auto it = v->begin(); it != v->end(); ++it) work.push_back(&*it);
      }
    }
    return dump_compact(value) + " " + out;
  };
  // ASSERT_EQ returns from this lambda only, so a mismatch skips the rest of this comparison and
  // the loops below carry on. Messages are cut to 80 bytes because some texts run to hundreds of
  // KiB.
  auto same = [&](const auto& fast, const auto& exact, const std::string& text) {
    ASSERT_EQ(fast.ok(), exact.ok()) << text.substr(0, 80);
    if (fast.ok()) {
      EXPECT_EQ(kinds(*fast), kinds(*exact)) << text.substr(0, 80);
    } else {
      EXPECT_EQ(fast.status().code(), exact.status().code()) << text.substr(0, 80);
      EXPECT_EQ(fast.status().text(), exact.status().text()) << text.substr(0, 80);
    }
  };
  for (const StrictOptions* options : {&plain, &every, &shallow}) {
    for (const std::string& text : texts) {
      const test::PlacedText large(text);
      // These two checks keep the placements distinct: one view must have 64 readable bytes after
      // its end and the other must not. If both were alike, the loop would exercise the same case
      // twice and still pass.
      ASSERT_TRUE(json_buffers::readable_past_end(large.in_place(), 64));
      ASSERT_FALSE(json_buffers::readable_past_end(large.at_page_end(), 64));
      for (const std::string_view read : {std::string_view(text), large.in_place(), large.at_page_end()}) {
        same(parse_strict(read, *options), json_tape::read_exact(read, *options), text);
        same(parse_strict_ordered(read, *options), json_tape::read_exact_ordered(read, *options), text);
      }
    }
  }
}

// The large text's road decides a value exactly as the reference reader does, and leaves every refusal, "-0" and
// lone value to the readers after it.
TEST(StrictJson, LargeTextRoadDecidesOnlyValues) {
  // One MiB of plain characters. The list below also holds short texts such as " [ ] ", so the
  // functions called here decide small inputs too.
  const std::string part = std::string(1 << 20, 'Q');
  const std::vector<std::string> decided = {
      "{\"schema\":\"J\",\"parts\":[{\"name\":\"p\",\"data_b64\":\"" + part + "\"},{\"data_b64\":\"" + part +
          "\",\"name\":\"q\"}]}",
      "[\"" + part + "\\n\",{\"" + part + "\":[1,-2,18446744073709551615,-0.0,true,false,null]}]", " [ ] ",
      // More significant digits than a double holds: rounded to the nearest double, as the reference reader does.
      "[14370958,0.4674422337674407370958,0.4674422337200]",
      "[1.00000000000000011102230246251565404236316680908203125,-9007199254740993.0000000000001,"
      "0.1000000000000000055511151231257827021181583404541015625,123456789012345678901234567890.5e-10,"
      "-2.2250738585072011e-308,7.2057594037927933e+16 , 4.9406564584124654e-324]"};
  for (const std::string& text : decided) {
    auto fast = json_tape::read_large(text, {});
    auto ordered = json_tape::read_large_ordered(text, {});
    auto exact = json_tape::read_exact(text, {});
    // The results have two layers: the outer one is empty when the text was declined, the inner
    // one holds a value or a refusal. The outer layer has to be checked before ->ok() may look
    // inside.
    ASSERT_TRUE(fast && ordered && exact.ok()) << text.substr(0, 80);
    ASSERT_TRUE(fast->ok() && ordered->ok()) << text.substr(0, 80);
    EXPECT_TRUE(strict_equal(**fast, *exact)) << text.substr(0, 80);
    // The ordered value is compared as written text, which also catches members in a different
    // order.
    EXPECT_EQ(dump_compact(**ordered), dump_compact(*json_tape::read_exact_ordered(text, {}))) << text.substr(0, 80);
  }
  StrictOptions shallow;
  // With a limit of 1, [[1]] is too deep. Declining is not the same as refusing: the text with a
  // byte order mark is declined here although parse_strict accepts such a mark by default.
  shallow.max_depth = 1;
  for (const std::string& text : {std::string("{\"a\":1,\"a\":2}"), std::string("[-0]"), std::string("[[1]]"),
                                  "\"" + part + "\"", std::string("[1] [2]"), std::string("\xEF\xBB\xBF[]")}) {
    EXPECT_FALSE(json_tape::read_large(text, shallow)) << text.substr(0, 80);
    EXPECT_FALSE(json_tape::read_large_ordered(text, shallow)) << text.substr(0, 80);
  }
}

// A string of several MiB (an attachment) is read whole, escapes and all, into a buffer of its own.
TEST(StrictJson, LongStringsAreReadWhole) {
  std::string body;
  // Every 97th piece, starting with the first, is 8 bytes of escapes that decode to 3 (two for the
  // accented letter, one for the newline); the others are 4 plain bytes. One round of 97 pieces is
  // thus 8 + 96 * 4 = 392 bytes of text and 387 once decoded.
  for (int i = 0; body.size() < (std::size_t{5} << 20); ++i) body += i % 97 == 0 ? "\\u00e9\\n" : "QUJD";
  // substr(1) drops the leading backslash, so the second string begins with the plain characters
  // u00e9 and its later escapes sit one byte earlier relative to its start.
  const std::string text = "{\"a\":\"" + body + "\",\"b\":[\"" + body.substr(1) + "\",1]}";
  auto fast = parse_strict(text);
  auto exact = json_tape::read_exact(text, {});
  ASSERT_TRUE(fast.ok()) << fast.status().text();
  ASSERT_TRUE(exact.ok());
  EXPECT_TRUE(*fast == *exact);
  auto ordered = parse_strict_ordered(text);
  ASSERT_TRUE(ordered.ok());
  // An ordered dump can be compared with a sorted one only because the text already has "a" before
  // "b"; other key names could break this line without any reader fault.
  EXPECT_EQ(dump_compact(*ordered), dump_compact(*exact));
}

TEST(StrictEqual, NumberKindsMatter) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1.0", true},
      {"[1]", "[1.0]", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {"null", "false", false},
      {R"("1")", "1", false},
  };
  for (const auto& c : cases) {
    // The results are dereferenced unchecked, so each text in the table must be one that
    // parse_strict accepts.
    EXPECT_EQ(strict_equal(*parse_strict(c.a), *parse_strict(c.b)), c.equal) << c.a << " vs " << c.b;
  }
  // The same value held as signed and as unsigned.
  EXPECT_TRUE(strict_equal(Json(std::int64_t{5}), Json(std::uint64_t{5})));
  // As 64-bit patterns -1 and 2^64-1 are identical, so a comparison that merely cast one side to
  // the other's type would call them equal.
  EXPECT_FALSE(strict_equal(Json(std::int64_t{-1}), Json(std::uint64_t{18446744073709551615u})));
}

TEST(JsonMember, AbsentIsNullAndOnlyTheFindTellsItApart) {
  Json o = {{"a", nullptr}, {"b", 2}};
  EXPECT_TRUE(member(o, "a").is_null());
  EXPECT_TRUE(member(o, "missing").is_null());
  EXPECT_TRUE(member(Json::array({1}), "a").is_null());
  EXPECT_EQ(member(o, "b"), 2);
  ASSERT_NE(find_member(o, "a"), nullptr);
  // The pointer leads to the element inside the object itself, not to a copy.
  EXPECT_EQ(find_member(o, "a"), &o["a"]);
  EXPECT_EQ(find_member(o, "missing"), nullptr);
  // A value that is not an object has no members, even when it is a string equal to the key.
  EXPECT_EQ(find_member(Json("a"), "a"), nullptr);
}

TEST(CompactJson, KeysInByteOrderNoWhitespace) {
  Json v = Json::object();
  v["b"] = 1;
  v["B"] = 2;
  v["a"] = Json::array({"x/y", "\x7f", "\x01"});
  // "B" is 0x42 and "a" is 0x61, so the capital sorts first. The slash and the 0x7f byte are
  // written as they are, while 0x01 needs an escape.
  EXPECT_EQ(dump_compact(v), "{\"B\":2,\"a\":[\"x/y\",\"\x7f\",\"\\u0001\"],\"b\":1}");
  // Invalid UTF-8: replaced in replies, refused in records.
  Json bad = std::string("\xff");
  // The byte 0xff can never occur in UTF-8, and the three expected bytes are the encoding of
  // U+FFFD, the replacement character.
  EXPECT_EQ(dump_compact(bad), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(dump_compact_checked(bad).status().code(), "JSON_ENCODE");
}

}  // namespace
}  // namespace norvi
