// Writes the page's tables of the character data its names rule reads beyond its script engine's general
// categories, by Unicode's data as the ICU the back end links has it, to standard output: the script
// frontend/norvi-name-skeletons.js, which the page's names rule (NorviPageKit) reads. Refreshed with
//   build/tools/name_skeletons/name_skeletons > frontend/norvi-name-skeletons.js
// and held to the back end's ICU by the test shell_words.
//
// readAs: every character that is its own compatibility decomposition and whose skeleton (UTS #39, Unicode's
// confusable data) is not itself, with that skeleton. What a text reads as is its compatibility decomposition without
// its default-ignorable characters, with each of its characters replaced by the table's text for it (itself where
// the table has none), decomposed again: the skeleton of the decomposition (platform/text_names.cpp, read_as_text).
// Entries are "C:T", C the character and T its text, each in hexadecimal code points ("1D400+19:41" for a run: C and
// the 0x19 characters after it, each read as T with its last code point moved on as far), separated by spaces.
// scripts: for each script whose letters join or stack (a character of it has the Joining_Type Dual, Left or Right
// joining or Join causing, or the Indic_Syllabic_Category Virama or Invisible stacker) and each script of a letter
// that reads as "/", the letters and marks (general category L or M) whose script extensions hold it, as ranges
// "A-B" (or "A" alone) of hexadecimal code points separated by spaces; joining: the names of the first kind.
// pictographs: the ranges of Extended_Pictographic; modifiers: those of Emoji_Modifier.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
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

// The code points `in` holds, as ranges "A-B" (or "A"), separated by spaces.
template <class In>
std::string ranges(In in) {
  std::string out;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (!in(c)) continue;
    UChar32 last = c;
    while (last < 0x10FFFF && in(last + 1)) ++last;
    out += (out.empty() ? "" : " ") + hex(c) + (last > c ? "-" + hex(last) : "");
    c = last;
  }
  return out;
}

// The scripts of a character's script extensions, Common and Inherited left out.
std::vector<UScriptCode> scripts_of(UChar32 c) {
  UScriptCode codes[USCRIPT_CODE_LIMIT];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uscript_getScriptExtensions(c, codes, USCRIPT_CODE_LIMIT, &status);
  std::vector<UScriptCode> out;
  for (int32_t i = 0; U_SUCCESS(status) && i < n; ++i) {
    if (codes[i] != USCRIPT_COMMON && codes[i] != USCRIPT_INHERITED) out.push_back(codes[i]);
  }
  return out;
}

bool letter_or_mark(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0; }

// A JavaScript string literal of ASCII text.
std::string js_text(const std::string& text) { return "'" + text + "'"; }

// `text` in lines of the script of at most about 116 characters, each a quoted part, joined with " + ".
std::string wrapped(const std::string& text, const std::string& indent) {
  std::string out;
  std::string line;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t space = text.find(' ', from);
    if (space == std::string::npos) space = text.size();
    const std::string word = text.substr(from, space - from);
    if (!line.empty() && line.size() + 1 + word.size() > 100) {
      out += (out.empty() ? "" : " +\n" + indent) + js_text(line + " ");
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    from = space + 1;
  }
  out += (out.empty() ? "" : " +\n" + indent) + js_text(line);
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
  // The letters that read as "/": their scripts are looked up where they stand among letters.
  std::set<UScriptCode> slash_scripts;
  for (const Entry& e : entries) {
    if (e.text == std::vector<UChar32>{'/'} && (U_GET_GC_MASK(e.c) & U_GC_L_MASK) != 0) {
      for (const UScriptCode s : scripts_of(e.c)) slash_scripts.insert(s);
    }
  }
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || (U_GET_GC_MASK(c) & U_GC_L_MASK) == 0) continue;
    const icu::UnicodeString one(c);
    const icu::UnicodeString plain = nfkd->normalize(one, status);
    if (plain == one) continue;
    icu::UnicodeString read;
    uspoof_getSkeletonUnicodeString(checker, 0, plain, read, &status);
    if (read == icu::UnicodeString(u"/")) {
      for (const UScriptCode s : scripts_of(c)) slash_scripts.insert(s);
    }
  }
  uspoof_close(checker);
  if (U_FAILURE(status)) {
    std::cerr << "name_skeletons: " << u_errorName(status) << "\n";
    return 1;
  }
  std::set<UScriptCode> joining;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const int32_t type = u_getIntPropertyValue(c, UCHAR_JOINING_TYPE);
    const int32_t syllabic = u_getIntPropertyValue(c, UCHAR_INDIC_SYLLABIC_CATEGORY);
    if (type == U_JT_DUAL_JOINING || type == U_JT_LEFT_JOINING || type == U_JT_RIGHT_JOINING ||
        type == U_JT_JOIN_CAUSING || syllabic == U_INSC_VIRAMA || syllabic == U_INSC_INVISIBLE_STACKER) {
      for (const UScriptCode s : scripts_of(c)) joining.insert(s);
    }
  }
  std::map<std::string, UScriptCode> named;
  for (const UScriptCode s : joining) named[uscript_getShortName(s)] = s;
  for (const UScriptCode s : slash_scripts) named[uscript_getShortName(s)] = s;
  std::string joining_names;
  for (const auto& [name, code] : named) {
    if (joining.count(code)) joining_names += (joining_names.empty() ? "" : " ") + name;
  }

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
  std::string out = R"(/* The character data the page's names rule reads beyond its script engine's general categories, by Unicode's data
   as ICU )" U_ICU_VERSION R"( has it: written by tools/name_skeletons (build/tools/name_skeletons/name_skeletons >
   frontend/norvi-name-skeletons.js), never by hand; the test shell_words holds it to the ICU the back end links.
   readAs: every character that is its own compatibility decomposition and reads as another text (its skeleton), as
   "C:T" (C and T in hexadecimal code points, T's separated by "."; "C+N:T" for C and the N characters after it, each
   read as T with its last code point moved on as far), separated by spaces. scripts: for each script whose letters
   join or stack, and each script of a letter that reads as "/", the ranges of its letters and marks ("A-B" or "A",
   hexadecimal); joining: the scripts of the first kind. pictographs and modifiers: the ranges of
   Extended_Pictographic and of Emoji_Modifier. The page's names rule (norvi-page-kit.js) reads it. */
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
  out += "  ].join(' ');\n";
  out += "  var SCRIPTS = {\n";
  std::size_t left = named.size();
  for (const auto& [name, code] : named) {
    const UScriptCode script = code;
    out += "    " + name + ": " + wrapped(ranges([script](UChar32 c) {
      return letter_or_mark(c) && uscript_hasScript(c, script);
    }), "      ") + (--left ? ",\n" : "\n");
  }
  out += "  };\n";
  out += "  var DATA = {\n    readAs: TABLE,\n    scripts: SCRIPTS,\n    joining: " + wrapped(joining_names, "      ") + ",\n";
  out += "    pictographs: " + wrapped(ranges([](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC); }), "      ") + ",\n";
  out += "    modifiers: " + wrapped(ranges([](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_EMOJI_MODIFIER); }), "      ") + "\n  };\n";
  out +=
      "  if (typeof module === 'object' && module.exports) { module.exports = DATA; return; }\n"
      "  root.NorviNameSkeletons = DATA;\n"
      "})(typeof window !== 'undefined' ? window : this);\n";
  std::cout << out;
  return std::cout.flush() ? 0 : 1;
}
