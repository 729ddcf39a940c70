#include "platform/text.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace norvi::text {
namespace {

TEST(UnicodeText, WhiteSpaceIsTheUnicodePropertyExactly) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2005,
                             0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Look-alikes that are not White_Space: zero-width space and joiner, BOM, Mongolian vowel separator, NUL.
  const char32_t others[] = {0x00, 0x08, 0x0E, 0x1F, 0x200B, 0x200D, 0xFEFF, 0x180E, 'a'};
  for (char32_t c : others) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(UnicodeText, TrimKeepsInnerTextAndNeverSplitsASequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Ada  ", "Ada"},
      {"\u3000\u00A0Ada Lovelace\u2029\t", "Ada Lovelace"},
      {"\u0085x\u0085", "x"},
      {" \u200Bx ", "\u200Bx"},  // zero-width space is kept
      {"\t \n", ""},
      {"", ""},
      {" \xC3 ", "\xC3"},  // a cut sequence counts as text
      {"\xE3\x80\x80", ""},
      // From the end: stray continuation bytes, a cut sequence and a lone lead before white space are text.
      {"x\x80\x80\x80\x80 ", "x\x80\x80\x80\x80"},
      {"x\xE3\x80 \u3000", "x\xE3\x80"},
      {"\x80\u3000", "\x80"},
      {"a\xF0\x9F\x98\x80\u00A0", "a\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  EXPECT_TRUE(contains_white_space("a\u2028b"));
  EXPECT_FALSE(contains_white_space("a\u200Bb"));
}

TEST(UnicodeText, CountsCharactersNotBytes) {
  EXPECT_EQ(code_point_count("abc"), 3u);
  EXPECT_EQ(code_point_count("\u00E9\u4E2D\U0001F600"), 3u);
  EXPECT_EQ(code_point_count(""), 0u);
  EXPECT_FALSE(code_point_count("a\xC3").has_value());
  EXPECT_FALSE(code_point_count("\xED\xA0\x80").has_value());  // a surrogate
  std::string out;
  EXPECT_TRUE(append_utf8(out, 0x1F600));
  EXPECT_EQ(out, "\U0001F600");
  EXPECT_FALSE(append_utf8(out, 0xD800));
  EXPECT_FALSE(append_utf8(out, 0x110000));
  auto cp = decode_at("\u20AC", 0);
  EXPECT_EQ(cp.value, 0x20ACu);
  EXPECT_EQ(cp.length, 3u);
  EXPECT_EQ(decode_at("\x80", 0).length, 0u);
}

TEST(UnicodeText, LettersAndNumbersOfAnyScript) {
  for (char32_t c : {U'a', U'Z', U'\u00E9', U'\u4E2D', U'\u0915', U'\u0627', U'7', U'\u0663', U'\u2167', U'\u00BD'})
    EXPECT_TRUE(is_letter_or_number(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {U' ', U'_', U'-', U'.', U'\u00A0', U'\u200B', U'\U0001F600', U'\u0301'})
    EXPECT_FALSE(is_letter_or_number(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(UnicodeText, LowerCasingIsPerCharacterAndLocaleFree) {
  EXPECT_EQ(to_lower_per_code_point("Port NEWS"), "port news");
  // Capital I with dot lower-cases to a plain i per character; no Turkish or final-sigma rules.
  EXPECT_EQ(to_lower_per_code_point("\u0130"), "i");
  EXPECT_EQ(to_lower_per_code_point("\u03A3\u03A3"), "\u03C3\u03C3");
  EXPECT_EQ(to_lower_per_code_point("\u00C9COLE"), "\u00E9cole");
  EXPECT_FALSE(to_lower_per_code_point("A\xFF").has_value());
}

}  // namespace
}  // namespace norvi::text

namespace text = norvi::text;

TEST(TextUtf8, LossyConversionReplacesEachIllFormedPartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                    // a cut three-byte sequence is one part
      {"\xE2\x82" "A", r + "A"},
      {"\xF0\x9F\x98", r},                // a cut four-byte sequence
      {"\xC0\xAF", r + r},                // overlong: neither byte starts a valid sequence
      {"\xED\xA0\x80", r + r + r},        // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(text::utf8_lossy(in), out);
    EXPECT_TRUE(text::valid_utf8(text::utf8_lossy(in)));
  }
}

TEST(TextUtf8, NamesAreEscapedExactlyWithEveryUndecodableByteAsHex) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notes.txt", "notes.txt"},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {"caf\xE9.txt", "caf\\xE9.txt"},                  // Latin-1, not UTF-8
      {"a\\b", "a\\\\b"},                             // a backslash is doubled, so "\\x" never reads as a byte
      {"a\\xE9", "a\\\\xE9"},                         // the text "\xE9" itself
      {"\xE2\x82", "\\xE2\\x82"},                       // a cut sequence: each byte
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},             // a surrogate
      {"\xC0\xAF", "\\xC0\\xAF"},                       // overlong
      {"x\xFF\n", "x\\xFF\n"},                          // a control character is the page's to show
      {"inv\xE2\x80\xAE" "fdp.exe", "inv\xE2\x80\xAE" "fdp.exe"},  // U+202E likewise
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(text::escaped_name(in), out);
    EXPECT_TRUE(text::valid_utf8(text::escaped_name(in)));
  }
  // Different names never look the same.
  EXPECT_NE(text::escaped_name("a\xE9"), text::escaped_name("a\\xE9"));
}

TEST(UnicodeText, ValidityIsFoundAtEveryPlaceOfALongText) {
  for (std::size_t at = 0; at < 20; ++at) {
    std::string s(20, 'a');
    s[at] = '\xC3';  // a cut sequence
    EXPECT_FALSE(norvi::text::valid_utf8(s)) << at;
    s.insert(at + 1, "\xA9");  // é
    EXPECT_TRUE(norvi::text::valid_utf8(s)) << at;
    s[at] = '\xED';
    s.insert(at + 1, "\xA0");  // a surrogate
    EXPECT_FALSE(norvi::text::valid_utf8(s)) << at;
  }
}

TEST(UnicodeText, EveryEscapeIsFoundAtEveryPlaceOfALongText) {
  // A byte that must be escaped, at each place of a text long enough to be read a word at a time, among plain
  // letters and among bytes of multi-byte characters.
  const struct {
    std::string byte;
    std::string escaped;
  } cases[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\r", "\\r"}, {"\t", "\\t"},
               {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"}};
  for (const std::string filler : {"a", "\xC3\xA9"}) {
    std::string base;
    while (base.size() < 24) base += filler;
    for (const auto& c : cases) {
      for (std::size_t at = 0; at <= base.size(); at += filler.size()) {
        const std::string in = base.substr(0, at) + c.byte + base.substr(at);
        std::string out = "x";
        ASSERT_TRUE(text::append_json_string(out, in));
        EXPECT_EQ(out, "x\"" + base.substr(0, at) + c.escaped + base.substr(at) + "\"") << at;
      }
    }
    std::string plain = "x";
    ASSERT_TRUE(text::append_json_string(plain, base + "~ ]"));
    EXPECT_EQ(plain, "x\"" + base + "~ ]\"");
  }
}

// Whether a character shown as it is would act rather than be read: a C0 or C1 control or DEL, a line or paragraph
// separator, a bidirectional mark, embedding, override or isolate, a zero-width character, the byte order mark, a
// tag. Listed here by code point, apart from the rule the code uses.
bool acts_when_shown(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F);
}

// A word of a command the owner is shown: one line of text in which nothing acts (every control and bidirectional
// character written out), which bash (the owner's shell) reads back as exactly the bytes it stands for, in a UTF-8
// locale as in the C locale.
TEST(UnicodeText, AShellWordIsReadBackExactly) {
  // The script in a folder of this run's own: a fixed name in the shared temporary folder may be another user's.
  std::string folder = ::testing::TempDir() + "shell-word-XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr) << folder;
  const std::string script = folder + "/word.sh";
  const std::string names[] = {"/home/owner/.local/share/org.velko.norvi.free",
                               "owner:",
                               "/home/o'brien/My Files/free",
                               "caf\xC3\xA9 \xE2\x80\xAE",
                               "odd\xFF\\name $HOME `id` \"q\"",
                               "tab\there\nline",
                               "/home/ada/\xE2\x80\xAE" "fdp.exe/\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
                               "\xE2\x81\xA6isolated\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9 \xD8\x9C\xD8\xB3",
                               "para\xE2\x80\xA8graph\xE2\x80\xA9" "end\xC2\x85nel\x1B[31m\x7F",
                               "zero\xE2\x80\x8Bwidth\xEF\xBB\xBF" "tag\xF3\xA0\x80\x81 it's \xE0\xA4\xB9\xE0\xA4\xBF",
                               "/home/ada/state/\xCC\x81" "ab.txt/ x /",
                               ""};
  for (const std::string& name : names) {
    const std::string word = norvi::text::shell_word(name);
    ASSERT_TRUE(norvi::text::valid_utf8(word)) << word;
    for (std::size_t i = 0; i < word.size();) {
      const norvi::text::CodePoint cp = norvi::text::decode_at(word, i);
      EXPECT_FALSE(acts_when_shown(cp.value)) << word << " holds U+" << std::hex << static_cast<unsigned>(cp.value);
      i += cp.length;
    }
    for (const char* locale : {"C.UTF-8", "C"}) {
      FILE* file = std::fopen(script.c_str(), "w");
      ASSERT_NE(file, nullptr);
      // How many words bash read, and each: an empty name must stay one (empty) word.
      std::fputs(("words() { printf '%s:' \"$#\"; printf '[%s]' \"$@\"; }; words " + word).c_str(), file);
      std::fclose(file);
      FILE* shell = ::popen(("LC_ALL=" + std::string(locale) + " bash " + script).c_str(), "r");
      ASSERT_NE(shell, nullptr);
      std::string read;
      char buffer[256];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, shell)) > 0;) read.append(buffer, n);
      const int status = ::pclose(shell);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << word << " (" << locale << "): status " << status;
      EXPECT_EQ(read, "1:[" + name + "]") << word << " (" << locale << ")";
    }
  }
  std::remove(script.c_str());
  ::rmdir(folder.c_str());
  EXPECT_EQ(norvi::text::shell_word("owner:"), "owner:");
  EXPECT_EQ(norvi::text::shell_word("/home/o'brien"), "'/home/o'\\''brien'");
  EXPECT_EQ(norvi::text::shell_word("/home/ada/\xE2\x80\xAEtxt"), "$'/home/ada/\\xe2\\x80\\xaetxt'");
  // A mark at the start of a name inside a path, which would draw onto the slash before it.
  EXPECT_EQ(norvi::text::shell_word("/home/ada/state/\xCC\x81" "ab.txt"), "$'/home/ada/state/\\xcc\\x81ab.txt'");
}

namespace {

using text::append_utf8;
using text::list_pieces;
using text::name_pieces;
using text::NamePiece;

// Which pieces of a name are written out, as a string of "0" (drawn) and "1" (written out), one a piece.
std::string written(const std::vector<NamePiece>& pieces) {
  std::string out;
  for (const NamePiece& p : pieces) out += p.is_byte || p.written_out ? '1' : '0';
  return out;
}
std::string written(std::string_view name) { return written(name_pieces(name)); }
std::string utf8_of(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

}  // namespace

// A name inside a path is written out as the name alone: every character of the character data at the start of a
// name, at its end and alone, each with the spaces and marks around it, between two slashes.
TEST(NameText, EachNameOfAPathIsWrittenOutAsItIsAlone) {
  std::size_t marks = 0;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Of the code points unassigned or for private use, which the rule treats alike, the first of each plane; of the
    // ideographs and the Hangul syllables, one in 256.
    const auto type = u_charType(static_cast<UChar32>(c));
    if ((type == U_UNASSIGNED || type == U_PRIVATE_USE_CHAR) && (c & 0xFFFF) != 0) continue;
    const bool uniform = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_IDEOGRAPHIC) || (c >= 0xAC00 && c <= 0xD7A3);
    if (uniform && (c & 0xFF) != 0) continue;
    if ((U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0) ++marks;
    const std::string one = utf8_of(c);
    for (const std::string& name : {one + "ab", "a" + one, one, " " + one + " ", one + " a", one + "\xCC\x81"}) {
      const std::string alone = written(name);
      const auto where = [&] {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
        return std::string(code) + " in " + name;
      };
      ASSERT_EQ(written("state/" + name + "/x"), "000000" + alone + "00") << where();
      ASSERT_EQ(written("/" + name), "0" + alone) << where();
    }
  }
  EXPECT_GT(marks, 1000u) << "the character data gives the marks";
  // [path, its pieces written out]: the path, and spaces at the edges of names.
  EXPECT_EQ(written("state/\xCC\x81" "ab.txt"), "0000001000000");
  EXPECT_EQ(written("a / b"), "01010");
  EXPECT_EQ(written("a/b c/d"), "0000000");
}

// A name alone reads as its owner wrote it: a mark on a letter in either normalization form, a joiner between letters
// of a script that needs it, an emoji sequence, all drawn; what reads as the slash of a path is written out.
TEST(NameText, ANameAloneReadsAsItsOwnerWroteIt) {
  // [name, its pieces written out]
  const std::pair<const char*, const char*> cases[] = {
      {"nai\xCC\x88ve cafe\xCC\x81.txt", "0000000000000000"},                      // NFD, from a Mac
      {"\xE3\x83\x86\xE3\x82\x99\xE3\x83\xBC\xE3\x82\xBF.txt", "00000000"},      // Katakana with its voiced mark apart
      {"\xE1\x84\x87\xE1\x85\xA9\xE1\x84\x80\xE1\x85\xA9\xE1\x84\x89\xE1\x85\xA5.txt", "0000000000"},  // Hangul letters
      {"\xE0\xA5\x9B\xE0\xA4\xBF\xE0\xA4\x82\xE0\xA4\xA6.txt", "00000000"},      // Devanagari nukta letter, its signs
      {"\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE.txt", "00000000"},                    // Persian non-joiner
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "00000"},  // emoji family
      {"a\xE2\x80\x8C" "b", "010"},                                                     // a joiner Latin does not need
      {"1\xEF\xB8\x8F", "01"},                                                          // an emoji style on a digit
      {"a\xE2\x88\x95" "b", "010"},                                                     // DIVISION SLASH
      {"a\xEF\xBC\x8F" "b", "010"},                                                     // FULLWIDTH SOLIDUS
      {"\xE3\x83\x8E\xE3\x83\xBC\xE3\x83\x88", "000"},                              // Katakana NO among Katakana
      {"a\xE3\x83\x8E" "b", "010"},                                                     // ... among Latin letters
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(written(name), shown) << name;
  EXPECT_EQ(norvi::text::shell_word("a\xE2\x88\x95" "b"), "$'a\\xe2\\x88\\x95b'");
  EXPECT_EQ(norvi::text::shell_word("cafe\xCC\x81.txt"), "'cafe\xCC\x81.txt'");
}

// The names of a list that read alike are shown apart: each character that reads as another, between what they
// share at their start and end, is written out; a name with no look-alike in the list is shown as it is alone.
TEST(NameText, NamesOfAListThatReadAlikeAreShownApart) {
  const auto shown = [](const std::vector<std::string_view>& names) {
    std::vector<std::string> out;
    for (const auto& pieces : list_pieces(names)) out.push_back(written(pieces));
    return out;
  };
  using List = std::vector<std::string_view>;
  using Shown = std::vector<std::string>;
  // ONE DOT LEADER, FULLWIDTH FULL STOP, the ligature fi, Cyrillic a: each beside the name it reads as.
  EXPECT_EQ(shown(List{"ab.txt", "ab\xE2\x80\xA4txt"}), (Shown{"000000", "001000"}));
  EXPECT_EQ(shown(List{"ab.txt", "ab\xEF\xBC\x8Etxt", "ab\xE2\x80\xA4txt"}), (Shown{"000000", "001000", "001000"}));
  EXPECT_EQ(shown(List{"\xEF\xAC\x81.txt", "fi.txt"}), (Shown{"10000", "000000"}));
  EXPECT_EQ(shown(List{"\xD0\xB0" "b.txt", "ab.txt"}), (Shown{"100000", "000000"}));
  // Only what sets them apart: the digit 1, alike in both, stays drawn; the zero that reads as O does not.
  EXPECT_EQ(shown(List{"10.txt", "1O.txt"}), (Shown{"010000", "000000"}));
  // Alone, or beside a name it does not read as, a name is shown as it is alone; the same name twice, alike.
  EXPECT_EQ(shown(List{"ab\xE2\x80\xA4txt"}), (Shown{"000000"}));
  EXPECT_EQ(shown(List{"ab\xE2\x80\xA4txt", "cd.txt", "ab\xE2\x80\xA4txt"}), (Shown{"000000", "000000", "000000"}));
  // A byte that is not UTF-8 reads as the "\xFF" it is shown as, and what sets the names apart is still told.
  EXPECT_EQ(shown(List{"\xFF\xD0\xB0", "\xFF" "a"}), (Shown{"11", "10"}));
  // Written out already by the name's own rule: stays so.
  EXPECT_EQ(shown(List{"a\xC2\xA0" "b", "a b"}), (Shown{"010", "000"}));
  // A name written decomposed beside it composed: the marks set it apart; a joiner beside the name without it.
  EXPECT_EQ(shown(List{"caf\xC3\xA9", "cafe\xCC\x81"}), (Shown{"0000", "00001"}));
  EXPECT_EQ(shown(List{"\xD9\x85\xE2\x80\x8C\xD9\x86", "\xD9\x85\xD9\x86"}), (Shown{"010", "00"}));
}
