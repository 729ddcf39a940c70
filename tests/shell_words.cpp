// The back end's shell words over standard input, for the test that holds them and the page's to one rule
// (shell_words_test.js). `shell_words words`: each line of input is a name as hexadecimal bytes, each line of output
// its word and the name as the back end sends it to the page (escaped_name), as a JSON array of the two strings.
// `shell_words categories`: the general category of every code point as the back end's character data
// has it, two letters each ("Lu", "Cn", ...), U+0000 to U+10FFFF in order.
// `shell_words lists`: each line of input is a list of names shown together, each as hexadecimal bytes, separated
// by commas; each line of output, for each name of it (list_pieces), which of its pieces are written out ("1") and
// which are drawn ("0"), as a JSON array of strings.
// `shell_words reads`: each line of input is a text as hexadecimal bytes, each line of output what it reads as by
// ICU's own data (its compatibility decomposition's skeleton, UTS #39, without default-ignorable characters), as a
// JSON string: the judge of whether two shown texts read alike.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A line of hexadecimal bytes as the bytes, or nothing (and a line on standard error) when it is not that.
bool from_hex(std::string_view line, std::string& out) {
  out.clear();
  if (line.size() % 2 != 0) return false;
  for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
    const int high = hex_digit(line[i]);
    const int low = hex_digit(line[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

int lists() {
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> names;
    for (std::size_t from = 0;;) {
      const std::size_t comma = line.find(',', from);
      names.emplace_back();
      if (!from_hex(std::string_view(line).substr(from, comma - from), names.back())) {
        std::cerr << "not hexadecimal: " << line << "\n";
        return 2;
      }
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    const std::vector<std::string_view> views(names.begin(), names.end());
    out += '[';
    bool first = true;
    for (const auto& pieces : norvi::text::list_pieces(views)) {
      out += first ? "\"" : ",\"";
      first = false;
      for (const auto& p : pieces) out += p.is_byte || p.written_out ? '1' : '0';
      out += '"';
    }
    out += "]\n";
  }
  std::cout << out;
  return std::cout.flush() ? 0 : 1;
}

int reads() {
  UErrorCode status = U_ZERO_ERROR;
  USpoofChecker* checker = uspoof_open(&status);
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) {
    std::cerr << "ICU's confusable data: " << u_errorName(status) << "\n";
    return 1;
  }
  std::string line;
  std::string text;
  std::string out;
  while (std::getline(std::cin, line)) {
    if (!from_hex(line, text)) {
      std::cerr << "not hexadecimal: " << line << "\n";
      return 2;
    }
    // UTS #39's skeleton leaves out what draws nothing of itself (default-ignorable characters).
    const icu::UnicodeString decomposed = nfkd->normalize(icu::UnicodeString::fromUTF8(text), status);
    icu::UnicodeString plain;
    for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
      if (!u_hasBinaryProperty(decomposed.char32At(i), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) plain.append(decomposed.char32At(i));
    }
    icu::UnicodeString read;
    uspoof_getSkeletonUnicodeString(checker, 0, plain, read, &status);
    std::string utf8;
    read.toUTF8String(utf8);
    if (U_FAILURE(status) || !norvi::text::append_json_string(out, utf8)) return 1;
    out += '\n';
  }
  uspoof_close(checker);
  std::cout << out;
  return std::cout.flush() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  std::ios::sync_with_stdio(false);
  if (mode == "categories") {
    std::string out;
    out.reserve(2 * 0x110000);
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
      out += u_getPropertyValueName(UCHAR_GENERAL_CATEGORY, u_charType(c), U_SHORT_PROPERTY_NAME);
    }
    std::cout << out;
    return std::cout.flush() ? 0 : 1;
  }
  if (mode == "lists") return lists();
  if (mode == "reads") return reads();
  if (mode != "words") {
    std::cerr << "usage: shell_words words|categories|lists|reads\n";
    return 2;
  }
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    std::string name;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
      const int high = hex_digit(line[i]);
      const int low = hex_digit(line[i + 1]);
      if (high < 0 || low < 0) {
        std::cerr << "not hexadecimal: " << line << "\n";
        return 2;
      }
      name.push_back(static_cast<char>(high * 16 + low));
    }
    out += '[';
    if (!norvi::text::append_json_string(out, norvi::text::shell_word(name))) return 1;
    out += ',';
    if (!norvi::text::append_json_string(out, norvi::text::escaped_name(name))) return 1;
    out += "]\n";
    if (out.size() > (1 << 20)) {
      std::cout << out;
      out.clear();
    }
  }
  std::cout << out;
  return std::cout.flush() ? 0 : 1;
}
