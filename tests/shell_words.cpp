// The back end's shell words over standard input, for the test that holds them and the page's to one rule
// (shell_words_test.js). `shell_words words`: each line of input is a name as hexadecimal bytes, each line of output
// its word and the name as the back end sends it to the page (escaped_name), as a JSON array of the two strings.
// `shell_words categories`: the general category of every code point as the back end's character data
// has it, two letters each ("Lu", "Cn", ...), U+0000 to U+10FFFF in order.
#include <unicode/uchar.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/text.hpp"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
  if (mode != "words") {
    std::cerr << "usage: shell_words words|categories\n";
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
