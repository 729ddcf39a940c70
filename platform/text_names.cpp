// How a name from the disk is shown, the one rule the page keeps too (frontend/norvi-page-kit.js, nameParts): which
// of its characters are written out rather than drawn, alone and among the names of a list shown together, and the
// name as a word a shell reads back exactly, with those characters written out. The character data (general
// categories, Default_Ignorable_Code_Point, the composed form) is ICU's, the tables the page's script engine reads
// too, so both sides class a character alike; the confusable data (skeletons) is ICU's too, and the page holds a
// table made from it (frontend/norvi-name-skeletons.js, written by tools/name_skeletons).
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "platform/text.hpp"

namespace norvi::text {

namespace {

// Graphic characters whose glyph draws nothing, which no property names: U+2800 BRAILLE PATTERN BLANK, U+FFFC
// OBJECT REPLACEMENT CHARACTER, U+1D159 MUSICAL SYMBOL NULL NOTEHEAD.
constexpr char32_t kBlankSigns[] = {0x2800, 0xFFFC, 0x1D159};
// The sign the page shows a space at an edge or in a run with: the name's own is written out.
constexpr char32_t kSpaceShown = 0x2423;

// Written out wherever it stands: a control, format, surrogate, private or unassigned character, a line or
// paragraph separator, a space other than the plain one, a default-ignorable character (joiners, variation
// selectors, tags, the Hangul fillers), a blank sign, the space sign.
bool written_out_alone(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  const uint32_t mask = U_GET_GC_MASK(cp);
  if ((mask & (U_GC_C_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK)) != 0) return true;
  if ((mask & U_GC_ZS_MASK) != 0 && c != U' ') return true;
  if (u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
  return c == kSpaceShown || std::find(std::begin(kBlankSigns), std::end(kBlankSigns), c) != std::end(kBlankSigns);
}

bool is_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

}  // namespace

std::vector<NamePiece> name_pieces(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) nfc = nullptr;
  // Without the composed forms no letter can be told composed, and every character is written out.
  const auto composed = [nfc](const icu::UnicodeString& s) {
    UErrorCode e = U_ZERO_ERROR;
    icu::UnicodeString out;
    if (nfc != nullptr) out = nfc->normalize(s, e);
    return U_SUCCESS(e) ? out : icu::UnicodeString();
  };
  std::vector<NamePiece> pieces;
  std::vector<char32_t> chars;  // beside each piece: its character (0 for a byte)
  // The letter being read: a character with those after it that normalization joins to it.
  icu::UnicodeString letter;
  std::size_t letter_from = 0;
  bool in_letter = false;
  // A letter not in its composed form: all but a first character that is composed on its own are written out.
  const auto close = [&]() {
    if (in_letter && composed(letter) != letter) {
      for (std::size_t k = letter_from; k < pieces.size(); ++k) {
        const icu::UnicodeString one(static_cast<UChar32>(chars[k]));
        if (k > letter_from || composed(one) != one) pieces[k].written_out = true;
      }
    }
    in_letter = false;
    letter.remove();
  };
  for (std::size_t i = 0; i < name.size();) {
    const CodePoint cp = decode_at(name, i);
    if (cp.length == 0) {
      close();
      pieces.push_back(NamePiece{name.substr(i, 1), true, false});
      chars.push_back(0);
      ++i;
      continue;
    }
    const icu::UnicodeString one(static_cast<UChar32>(cp.value));
    if (in_letter && composed(icu::UnicodeString(letter).append(one)) != composed(letter).append(composed(one))) {
      letter.append(one);
    } else {
      close();
      letter = one;
      letter_from = pieces.size();
      in_letter = true;
    }
    pieces.push_back(NamePiece{name.substr(i, cp.length), false, written_out_alone(cp.value)});
    chars.push_back(cp.value);
    i += cp.length;
  }
  close();
  const auto space = [&](std::size_t k) { return !pieces[k].is_byte && chars[k] == U' '; };
  // Each name of a path is shown as it is alone: a slash ends one name and begins the next.
  const auto slash = [&](std::size_t k) { return !pieces[k].is_byte && chars[k] == U'/'; };
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (pieces[k].is_byte) continue;
    // A mark draws on the character before it: with none to draw on, it would draw onto a neighbour.
    const bool base_before = k > 0 && !pieces[k - 1].is_byte && !pieces[k - 1].written_out && !space(k - 1) &&
                             !slash(k - 1);
    if (is_mark(chars[k]) && !base_before) pieces[k].written_out = true;
    const bool inner = k > 0 && k + 1 < pieces.size() && !space(k - 1) && !space(k + 1) && !slash(k - 1) &&
                       !slash(k + 1);
    if (space(k) && !inner) pieces[k].written_out = true;
  }
  return pieces;
}

namespace {

// The confusable data's checker, opened once (its skeletons are read-only, and may be asked from any thread); none
// where ICU cannot open it.
const USpoofChecker* spoof_checker() {
  static const USpoofChecker* const checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* opened = uspoof_open(&status);
    if (U_FAILURE(status)) {
      uspoof_close(opened);
      return static_cast<USpoofChecker*>(nullptr);
    }
    return opened;
  }();
  return checker;
}

// What a text reads as: its compatibility decomposition (a ligature as its letters, a full-width form as the plain
// one), then its skeleton (UTS #39: each character replaced by the one it reads as, by Unicode's confusable data,
// and decomposed again). Two texts that read alike read as the same. Nothing without the data.
std::optional<icu::UnicodeString> read_as_text(const icu::UnicodeString& text) {
  const USpoofChecker* checker = spoof_checker();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (checker == nullptr || U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString plain = nfkd->normalize(text, status);
  icu::UnicodeString out;
  uspoof_getSkeletonUnicodeString(checker, 0, plain, out, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

// Whether a character reads as another character or text: what it reads as is not its own decomposed form
// ("\u2024" reads as ".", "\uFB01" as "fi", "\uFF0E" as ".", Cyrillic "\u0430" as "a"). Without the data, every
// character may.
bool reads_as_another(char32_t c) {
  const icu::UnicodeString one(static_cast<UChar32>(c));
  const std::optional<icu::UnicodeString> read = read_as_text(one);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (!read || U_FAILURE(status)) return true;
  const icu::UnicodeString own = nfd->normalize(one, status);
  return U_FAILURE(status) || *read != own;
}

// What a name reads as (read_as_text), by its pieces: a byte that is not UTF-8 as the "\xHH" it is shown as, every
// character as itself; as UTF-8. Without the confusable data, every name reads alike.
std::string read_as(const std::vector<NamePiece>& pieces) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  icu::UnicodeString text;
  for (const NamePiece& p : pieces) {
    if (p.is_byte) {
      const auto b = static_cast<unsigned char>(p.bytes[0]);
      text.append(u"\\x").append(static_cast<char16_t>(kHex[b >> 4])).append(static_cast<char16_t>(kHex[b & 15]));
    } else {
      text.append(static_cast<UChar32>(decode_at(p.bytes, 0).value));
    }
  }
  const std::optional<icu::UnicodeString> read = read_as_text(text);
  std::string out;
  if (read) read->toUTF8String(out);
  return out;
}

bool same_piece(const NamePiece& a, const NamePiece& b) { return a.is_byte == b.is_byte && a.bytes == b.bytes; }

}  // namespace

std::vector<std::vector<NamePiece>> list_pieces(const std::vector<std::string_view>& names) {
  std::vector<std::vector<NamePiece>> out;
  out.reserve(names.size());
  // The different names of the list, by what they read as.
  std::unordered_map<std::string, std::vector<std::size_t>> alike;
  std::unordered_map<std::string_view, std::size_t> first;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.push_back(name_pieces(names[i]));
    if (first.emplace(names[i], i).second) alike[read_as(out[i])].push_back(i);
  }
  for (const auto& [read, group] : alike) {
    if (group.size() < 2) continue;
    // What every name of the group shares at its start and at its end: the rest is what sets them apart.
    std::size_t shortest = out[group[0]].size();
    for (const std::size_t i : group) shortest = std::min(shortest, out[i].size());
    std::size_t start = 0;
    while (start < shortest && std::all_of(group.begin(), group.end(), [&](std::size_t i) {
             return same_piece(out[i][start], out[group[0]][start]);
           })) {
      ++start;
    }
    std::size_t end = 0;
    const auto from_end = [&](std::size_t i, std::size_t k) -> const NamePiece& {
      return out[i][out[i].size() - 1 - k];
    };
    while (start + end < shortest && std::all_of(group.begin(), group.end(), [&](std::size_t i) {
             return same_piece(from_end(i, end), from_end(group[0], end));
           })) {
      ++end;
    }
    for (const std::size_t i : group) {
      for (std::size_t k = start; k + end < out[i].size(); ++k) {
        NamePiece& p = out[i][k];
        if (!p.is_byte && !p.written_out && reads_as_another(decode_at(p.bytes, 0).value)) p.written_out = true;
      }
    }
  }
  // A name the list holds more than once is shown alike each time.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::vector<NamePiece>& shown = out[first.at(names[i])];
    for (std::size_t k = 0; k < shown.size(); ++k) out[i][k].written_out = shown[k].written_out;
  }
  return out;
}

std::string shell_word(std::string_view bytes) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:@%+=,-").find(c) != std::string_view::npos;
  };
  const std::vector<NamePiece> pieces = name_pieces(bytes);
  const bool exact =
      std::none_of(pieces.begin(), pieces.end(), [](const NamePiece& p) { return p.is_byte || p.written_out; });
  if (exact && !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), plain)) return std::string(bytes);
  std::string out;
  if (exact) {
    out = "'";
    for (const char c : bytes) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out.push_back(c);
      }
    }
    return out + "'";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out = "$'";
  for (const NamePiece& p : pieces) {
    if (p.is_byte || p.written_out) {
      for (const char c : p.bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      }
    } else if (p.bytes == "'" || p.bytes == "\\") {
      out.push_back('\\');
      out.append(p.bytes);
    } else {
      out.append(p.bytes);
    }
  }
  return out + "'";
}

}  // namespace norvi::text
