// Writes the page's table of what each character reads as, by Unicode's confusable data as the ICU the back end
// links has it (the skeleton of UTS #39), to standard output: the script frontend/norvi-name-skeletons.js, which
// the page's names rule (NorviPageKit) reads where it shows names together. Refreshed with
//   build/tools/name_skeletons/name_skeletons > frontend/norvi-name-skeletons.js
// and held to the back end's ICU by the test shell_words.
//
// The table holds every character that is its own compatibility decomposition and whose skeleton is not itself,
// with that skeleton. What a text reads as is its compatibility decomposition with each of its characters replaced
// by the table's text for it (itself where the table has none), decomposed again: the skeleton of the decomposition
// (platform/text_names.cpp, read_as_text). Entries are "C:T", C the character and T its text, each in hexadecimal
// code points ("1D400+19:41" for a run: C and the 0x19 characters after it, each read as T with its last code point
// moved on as far), separated by spaces.
#include <unicode/normalizer2.h>
#include <unicode/uspoof.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Entry {
  UChar32 c = 0;
  std::vector<UChar32> text;
};

std::string hex(UChar32 c) {
  char out[16];
  std::snprintf(out, sizeof out, "%X", static_cast<unsigned>(c));
  return out;
}

}  // namespace

int main() {
  UErrorCode status = U_ZERO_ERROR;
  USpoofChecker* checker = uspoof_open(&status);
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) {
    std::cerr << "name_skeletons: ICU's confusable data cannot be opened: " << u_errorName(status) << "\n";
    return 1;
  }
  std::vector<Entry> entries;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const icu::UnicodeString one(c);
    if (nfkd->normalize(one, status) != one) continue;
    icu::UnicodeString read;
    uspoof_getSkeletonUnicodeString(checker, 0, one, read, &status);
    if (U_FAILURE(status)) {
      std::cerr << "name_skeletons: no skeleton for U+" << hex(c) << ": " << u_errorName(status) << "\n";
      return 1;
    }
    if (read == one) continue;
    Entry e{c, {}};
    for (int32_t i = 0; i < read.length(); i = read.moveIndex32(i, 1)) e.text.push_back(read.char32At(i));
    entries.push_back(std::move(e));
  }
  uspoof_close(checker);

  // The entries, runs joined, in lines of the script of at most about 116 characters.
  std::vector<std::string> words;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i + 1;
    const auto follows = [&](std::size_t k) {
      const Entry& a = entries[k - 1];
      const Entry& b = entries[k];
      if (b.c != a.c + 1 || b.text.size() != a.text.size() || b.text.back() != a.text.back() + 1) return false;
      return std::equal(a.text.begin(), a.text.end() - 1, b.text.begin());
    };
    while (j < entries.size() && follows(j)) ++j;
    std::string word = hex(entries[i].c);
    if (j - i > 1) word += "+" + hex(static_cast<UChar32>(j - i - 1));
    word += ":";
    for (std::size_t k = 0; k < entries[i].text.size(); ++k) word += (k ? "." : "") + hex(entries[i].text[k]);
    words.push_back(word);
    i = j;
  }
  std::string out = R"(/* What each character reads as, by Unicode's confusable data as ICU )" U_ICU_VERSION R"( has it: written by
   tools/name_skeletons (build/tools/name_skeletons/name_skeletons > frontend/norvi-name-skeletons.js), never by
   hand; the test shell_words holds it to the ICU the back end links. Every character that is its own compatibility
   decomposition and reads as another text (its skeleton), as "C:T" (C and T in hexadecimal code points, T's
   separated by "."; "C+N:T" for C and the N characters after it, each read as T with its last code point moved on
   as far), separated by spaces. The page's names rule (norvi-page-kit.js) reads it where it shows names together. */
(function (root) {
  'use strict';
  var TABLE = [
)";
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!line.empty() && line.size() + 1 + words[i].size() > 110) {
      out += "    '" + line + "',\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + words[i];
  }
  out += "    '" + line + "'\n";
  out +=
      "  ].join(' ');\n"
      "  if (typeof module === 'object' && module.exports) { module.exports = TABLE; return; }\n"
      "  root.NorviNameSkeletons = TABLE;\n"
      "})(typeof window !== 'undefined' ? window : this);\n";
  std::cout << out;
  return std::cout.flush() ? 0 : 1;
}
