// Texts that are not JSON, each of which the strict reader must refuse: malformed structure, numbers, strings,
// literals, white space and trailing text, in the manner of a conformance suite's "must refuse" cases. The
// reader reads page messages, hub answers and every owner-private record, so none of these may ever pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.hpp"
#include "tests/platform/json_placement.hpp"

namespace norvi {
namespace {

using namespace std::string_literals;

// One row of the table: a text and the name a failure is reported under. The rows are independent,
// so their order has no effect on the tests.
struct Case {
  // Failures print this and not the text, which may hold NUL bytes, broken UTF-8 or 100000
  // brackets.
  const char* name;
  // A std::string, so that a NUL can be part of the text. Such a case needs the s suffix:
  // "{\"a\":1}\x00"s is eight bytes, the last one a NUL that must be refused. Without the suffix
  // the text would stop at the NUL, leaving the seven bytes of a valid object, and the case would
  // fail.
  std::string text;
};

const std::vector<Case>& must_refuse() {
  // Built on the first call and shared by both refusal tests. The row of 100000 opening brackets
  // is unclosed and also very deep, so the reader has to give an answer there without using up the
  // stack.
  static const std::vector<Case> cases = {
      // Arrays.
      {"array_1_true_without_comma", "[1 true]"},
      {"array_colon_instead_of_comma", "[\"\": 1]"},
      {"array_comma_after_close", "[\"\"],"},
      {"array_comma_and_number", "[,1]"},
      {"array_double_comma", "[1,,2]"},
      {"array_double_extra_comma", "[\"x\",,]"},
      {"array_extra_close", "[\"x\"]]"},
      {"array_extra_comma", "[\"\",]"},
      {"array_incomplete", "[\"x\""},
      {"array_incomplete_invalid_value", "[x"},
      {"array_inner_array_no_comma", "[3[4]]"},
      {"array_items_separated_by_semicolon", "[1:2]"},
      {"array_just_comma", "[,]"},
      {"array_just_minus", "[-]"},
      {"array_missing_value", "[   , \"\"]"},
      {"array_newlines_unclosed", "[\"a\",\n4\n,1,"},
      {"array_number_and_comma", "[1,]"},
      {"array_number_and_several_commas", "[1,,]"},
      {"array_star_inside", "[*]"},
      {"array_unclosed", "[\"\""},
      {"array_unclosed_trailing_comma", "[1,"},
      {"array_unclosed_with_new_lines", "[1,\n1\n,1"},
      {"array_unclosed_with_object_inside", "[{}"},
      {"array_closed_by_brace", "[1}"},
      // Numbers.
      {"number_plus_plus", "[++1234]"},
      {"number_plus_1", "[+1]"},
      {"number_plus_Inf", "[+Inf]"},
      {"number_minus_01", "[-01]"},
      {"number_minus_1.0.", "[-1.0.]"},
      {"number_minus_2.", "[-2.]"},
      {"number_minus_NaN", "[-NaN]"},
      {"number_dot_minus_1", "[.-1]"},
      {"number_dot_2e_minus_3", "[.2e-3]"},
      {"number_0.1.2", "[0.1.2]"},
      {"number_0.3e_plus", "[0.3e+]"},
      {"number_0.3e", "[0.3e]"},
      {"number_0.e1", "[0.e1]"},
      {"number_0_capital_E_plus", "[0E+]"},
      {"number_0_capital_E", "[0E]"},
      {"number_0e_plus", "[0e+]"},
      {"number_0e", "[0e]"},
      {"number_1.0e_plus", "[1.0e+]"},
      {"number_1.0e_minus", "[1.0e-]"},
      {"number_1.0e", "[1.0e]"},
      {"number_1_000", "[1 000.0]"},
      {"number_1eE2", "[1eE2]"},
      {"number_2.e_plus_3", "[2.e+3]"},
      {"number_2.e_minus_3", "[2.e-3]"},
      {"number_2.e3", "[2.e3]"},
      {"number_9.e_plus", "[9.e+]"},
      {"number_Inf", "[Inf]"},
      {"number_NaN", "[NaN]"},
      {"number_Infinity", "[Infinity]"},
      {"number_minus_Infinity", "[-Infinity]"},
      {"number_fullwidth_digit_one", "[\xEF\xBC\x91]"},
      {"number_expression", "[1+2]"},
      {"number_hex_1_digit", "[0x1]"},
      {"number_hex_2_digits", "[0x42]"},
      {"number_0e_plus_minus_1", "[0e+-1]"},
      {"number_garbage_after_e", "[1ea]"},
      {"number_invalid_utf8_after_e", "[1e\xE5]"},
      {"number_minus_sign_with_trailing_garbage", "[-foo]"},
      {"number_minus_space_1", "[- 1]"},
      {"number_neg_int_starting_with_zero", "[-012]"},
      {"number_neg_real_without_int_part", "[-.123]"},
      {"number_neg_with_garbage_at_end", "[-1x]"},
      {"number_real_garbage_after_e", "[1.2a-3]"},
      {"number_real_with_invalid_utf8_after_e", "[1e1\xE5]"},
      {"number_real_without_fractional_part", "[1.]"},
      {"number_starting_with_dot", "[.123]"},
      {"number_with_alpha_char", "[1.8011670033376514H-308]"},
      {"number_with_leading_zero", "[012]"},
      {"number_after_invalid_utf8", "[123\xE5]"},
      {"number_zero_then_invalid_utf8", "[0\xE5]"},
      // Objects.
      {"object_bad_value", "[\"x\", truth]"},
      {"object_bracket_key", "{[: \"x\"}"},
      {"object_comma_instead_of_colon", "{\"x\", null}"},
      {"object_double_colon", "{\"x\"::\"b\"}"},
      {"object_emoji_key", "{\xF0\x9F\x87\xA8\xF0\x9F\x87\xAD}"},
      {"object_garbage_at_end", "{\"a\":\"a\" 123}"},
      {"object_key_with_single_quotes", "{key: 'value'}"},
      {"object_lone_continuation_byte_in_key_and_trailing_comma", "{\"\xB9\":\"0\",}"},
      {"object_missing_colon", "{\"a\" b}"},
      {"object_missing_key", "{:\"b\"}"},
      {"object_missing_semicolon", "{\"a\" \"b\"}"},
      {"object_missing_value", "{\"a\":"},
      {"object_no_colon", "{\"a\""},
      {"object_non_string_key", "{1:1}"},
      {"object_non_string_key_but_huge_number_instead", "{9999E9999:1}"},
      {"object_repeated_null_null", "{null:null,null:null}"},
      {"object_several_trailing_commas", "{\"id\":0,,,,,}"},
      {"object_single_quote", "{'a':0}"},
      {"object_trailing_comma", "{\"id\":0,}"},
      {"object_trailing_comment", "{\"a\":\"b\"}/**/"},
      {"object_trailing_comment_open", "{\"a\":\"b\"}/**//"},
      {"object_trailing_comment_slash_open", "{\"a\":\"b\"}//"},
      {"object_trailing_comment_slash_open_incomplete", "{\"a\":\"b\"}/"},
      {"object_two_commas_in_a_row", "{\"a\":\"b\",,\"c\":\"d\"}"},
      {"object_unquoted_key", "{a: \"b\"}"},
      {"object_unterminated_value", "{\"a\":\"a"},
      {"object_with_single_string", "{ \"foo\" : \"bar\", \"a\" }"},
      {"object_with_trailing_garbage", "{\"a\":\"b\"}#"},
      {"object_comment_inside", "{\"a\":/*comment*/\"b\"}"},
      {"object_closed_by_bracket", "{\"a\":1]"},
      {"object_unclosed_no_value", "{\"\":"},
      // Strings.
      {"string_single_space", " "},
      {"string_1_surrogate_then_escape", "[\"\\uD800\\\"]"},
      {"string_1_surrogate_then_escape_u", "[\"\\uD800\\u\"]"},
      {"string_1_surrogate_then_escape_u1", "[\"\\uD800\\u1\"]"},
      {"string_1_surrogate_then_escape_u1x", "[\"\\uD800\\u1x\"]"},
      {"string_accentuated_char_no_quotes", "[\xC3\xA9]"},
      {"string_backslash_00", "[\"\\\x00\"]"s},
      {"string_escape_x", "[\"\\x00\"]"},
      {"string_escaped_backslash_bad", "[\"\\\\\\\"]"},
      {"string_escaped_ctrl_char_tab", "[\"\\\t\"]"},
      {"string_escaped_emoji", "[\"\\\xF0\x9F\x8C\x80\"]"},
      {"string_incomplete_escape", "[\"\\\"]"},
      {"string_incomplete_escaped_character", "[\"\\u00A\"]"},
      {"string_incomplete_surrogate", "[\"\\uD834\\uDd\"]"},
      {"string_incomplete_surrogate_escape_invalid", "[\"\\uD800\\uD800\\x\"]"},
      {"string_invalid_utf8_after_escape", "[\"\\\xE5\"]"},
      {"string_invalid_backslash_esc", "[\"\\a\"]"},
      {"string_invalid_unicode_escape", "[\"\\uqqqq\"]"},
      {"string_invalid_utf8_in_escape", "[\"\\u\xE5\"]"},
      {"string_leading_uescaped_thinspace", "[\\u0020\"asd\"]"},
      {"string_no_quotes_with_bad_escape", "[\\n]"},
      {"string_single_doublequote", "\""},
      {"string_single_quote", "['single quote']"},
      {"string_single_string_no_double_quotes", "abc"},
      {"string_start_escape_unclosed", "[\"\\"},
      {"string_unescaped_ctrl_char", "[\"a\x00" "a\"]"s},
      {"string_unescaped_newline", "[\"new\nline\"]"},
      {"string_unescaped_tab", "[\"\t\"]"},
      {"string_unicode_capital_U", "\"\\UA66D\""},
      {"string_with_trailing_garbage", "\"\"x"},
      // Strings this reader refuses although a lenient one may not: every string must be well-formed UTF-8.
      {"string_lone_high_surrogate", "[\"\\uD800\"]"},
      {"string_lone_low_surrogate", "[\"\\uDC00\"]"},
      {"string_invalid_utf8_byte", "[\"\xFF\"]"},
      {"string_overlong_utf8", "[\"\xC0\xAF\"]"},
      {"string_utf8_surrogate_bytes", "[\"\xED\xA0\x80\"]"},
      {"string_truncated_utf8", "[\"\xE6\x97\"]"},
      // Literals.
      {"incomplete_false", "[fals]"},
      {"incomplete_null", "[nul]"},
      {"incomplete_true", "[tru]"},
      {"capitalized_True", "[True]"},
      {"capitalized_NULL", "NULL"},
      {"python_None", "None"},
      {"undefined", "[undefined]"},
      // Structure and white space.
      {"structure_100000_opening_arrays", std::string(100000, '[')},
      {"structure_angle_bracket_dot", "<.>"},
      {"structure_angle_bracket_null", "[<null>]"},
      {"structure_array_trailing_garbage", "[1]x"},
      {"structure_array_with_extra_array_close", "[1]]"},
      {"structure_array_with_unclosed_string", "[\"asd]"},
      {"structure_ascii_unicode_identifier", "a\xC3\xA5"},
      {"structure_close_unopened_array", "1]"},
      {"structure_comma_instead_of_closing_brace", "{\"x\": true,"},
      {"structure_double_array", "[][]"},
      {"structure_end_array", "]"},
      {"structure_incomplete_UTF8_BOM", "\xEF\xBB{}"},
      {"structure_lone_invalid_utf8", "\xE5"},
      {"structure_lone_open_bracket", "["},
      {"structure_no_data", ""},
      {"structure_null_byte_outside_string", "[\x00]"s},
      {"structure_number_with_trailing_garbage", "2@"},
      {"structure_object_followed_by_closing_object", "{}}"},
      {"structure_object_with_trailing_garbage", "{\"a\": true} \"x\""},
      {"structure_open_array_apostrophe", "['"},
      {"structure_open_array_comma", "[,"},
      {"structure_open_array_open_object", "[{"},
      {"structure_open_array_open_string", "[\"a"},
      {"structure_open_array_string", "[\"a\""},
      {"structure_open_object", "{"},
      {"structure_open_object_close_array", "{]"},
      {"structure_open_object_comma", "{,"},
      {"structure_open_object_open_array", "{["},
      {"structure_open_object_open_string", "{\"a"},
      {"structure_open_object_string_with_apostrophes", "{'a'"},
      {"structure_open_open", "[\"\\{[\"\\{[\"\\{[\"\\{"},
      {"structure_single_star", "*"},
      {"structure_trailing_hash", "{\"a\":\"b\"}#{}"},
      {"structure_U_plus_2060_word_joiner", "[\xE2\x81\xA0]"},
      {"structure_uescaped_LF_before_string", "[\\u000A\"\"]"},
      {"structure_unclosed_array", "[1"},
      {"structure_unclosed_array_partial_null", "[ false, nul"},
      {"structure_unclosed_array_unfinished_false", "[ true, fals"},
      {"structure_unclosed_array_unfinished_true", "[ false, tru"},
      {"structure_unclosed_object", "{\"asd\":\"asd\""},
      {"structure_unicode_identifier", "\xC3\xA5"},
      {"structure_UTF8_BOM_no_data", "\xEF\xBB\xBF"},
      {"structure_whitespace_formfeed", "[\x0C]"},
      {"structure_whitespace_no_break_space", "[\xC2\xA0]"},
      {"structure_whitespace_line_separator", "[\xE2\x80\xA8]"},
      {"structure_whitespace_vertical_tab", "[\x0B]"},
      {"structure_two_values", "1 2"},
      {"structure_two_strings", "\"a\" \"b\""},
      {"structure_two_objects", "{\"a\":1}{\"b\":2}"},
      {"structure_object_nul_object", "{\"a\":1}\x00{\"b\":2}"s},
      {"structure_value_then_nul", "{\"a\":1}\x00"s},
  };
  // The vector is static, so the reference stays valid after the return and the callers loop over
  // the rows without copying them.
  return cases;
}

// Runs each text as it stands, at its own short length, through both entry points of the reader.
TEST(StrictJsonRefusals, EveryMalformedTextIsRefused) {
  for (const Case& c : must_refuse()) {
    // Only the refusal is expected, not its code, so a text that breaks several rules does not fix
    // which of them is met first. A failed expectation does not end the loop, so one run names
    // every case that slipped through.
    EXPECT_FALSE(parse_strict(c.text).ok()) << c.name;
    // The ordered reader is a separate entry point and is held to the same table, so that neither
    // can accept what the other refuses here.
    EXPECT_FALSE(parse_strict_ordered(c.text).ok()) << c.name;
  }
}

// The same texts after enough white space to be read as large texts, in place among JSON-looking bytes and from a
// copy: the large text's own buffers and roads refuse them all the same.
TEST(StrictJsonRefusals, EveryMalformedTextIsRefusedWhenLarge) {
  for (const Case& c : must_refuse()) {
    // Puts 307200 spaces in front of the text, which makes it large without making it valid: the
    // empty text becomes white space with no value, and is still refused. The byte order mark with
    // no data no longer stands at the start, but there is no value after it either way. The object
    // must outlive the inner loop, since both views point into its buffers.
    const test::PlacedText large(c.text);
    // With a page of 4096 bytes, the first view ends 100 bytes before the end of a page and the
    // second exactly at a page boundary. In both buffers the bytes beyond the view are closing
    // brackets, commas, quotes and digits.
    for (const std::string_view read : {large.in_place(), large.at_page_end()}) {
      // The unclosed texts are the sharpest cases here. For "[1", a reader that looked past the
      // end of the view could find the bracket that completes the array and report success.
      EXPECT_FALSE(parse_strict(read).ok()) << c.name;
      EXPECT_FALSE(parse_strict_ordered(read).ok()) << c.name;
    }
  }
}

TEST(StrictJsonRefusals, NearNeighboursOfTheRefusedTextsAreRead) {
  // The same shapes written correctly, so the refusals above are not a reader that refuses too much.
  const std::vector<std::string> accepted = {
      "[1,true]", "[\"\",1]", "[-0]", "[-1.0]", "[0.1e2]", "[1E+2]", "[1e-2]", "{\"x\":null}", "{\"\":0}",
      "[\"\\u0000\"]", "[\"\\uD834\\uDD1E\"]", "[\"\\\\\"]", "[\"\xC3\xA9\"]", " [ ] ", "\t{\r\n}\n",
      "\xEF\xBB\xBF{}", "\"\"", "0", "null", "[false,true,null]", "[[[[[[]]]]]]",
  };
  for (const std::string& text : accepted) {
    auto r = parse_strict(text);
    // The streamed part is evaluated only when the expectation fails, so the status is asked for
    // its text only after a refusal.
    EXPECT_TRUE(r.ok()) << text << ": " << r.status().text();
  }
}

}  // namespace
}  // namespace norvi
