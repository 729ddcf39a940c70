// How a name from the disk is shown, the one rule the page keeps too (frontend/norvi-page-kit.js, nameParts): which
// of its characters are written out rather than drawn, alone and among the names of a list shown together, and the
// name as a word a shell reads back exactly, with those characters written out. The character data (general
// categories, Default_Ignorable_Code_Point, scripts, joining types, Indic syllabic categories, Extended_Pictographic,
// the composed form) is ICU's; the confusable data (skeletons) is ICU's too. The page reads the same data from a
// table made from it (frontend/norvi-name-skeletons.js, written by tools/name_skeletons) and from its script engine's
// general categories.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <array>
#include <bitset>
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
constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;
// The variation selectors that choose an emoji's text or its picture.
constexpr char32_t kTextStyle = 0xFE0E;
constexpr char32_t kEmojiStyle = 0xFE0F;

bool is_joiner(char32_t c) { return c == kZeroWidthNonJoiner || c == kZeroWidthJoiner; }
bool is_emoji_style(char32_t c) { return c == kTextStyle || c == kEmojiStyle; }

// Written out wherever it stands: a control, format, surrogate, private or unassigned character, a line or
// paragraph separator, a space other than the plain one, a default-ignorable character (variation selectors, tags,
// the Hangul fillers), a blank sign, the space sign. The two joiners and the two emoji styles are judged by what
// stands beside them (name_pieces).
bool written_out_alone(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  const uint32_t mask = U_GET_GC_MASK(cp);
  if ((mask & (U_GC_C_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK)) != 0) return true;
  if ((mask & U_GC_ZS_MASK) != 0 && c != U' ') return true;
  if (u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
  return c == kSpaceShown || std::find(std::begin(kBlankSigns), std::end(kBlankSigns), c) != std::end(kBlankSigns);
}

bool is_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }
bool is_letter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }
bool is_pictograph(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC); }
bool is_emoji_modifier(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_MODIFIER); }

using Scripts = std::bitset<USCRIPT_CODE_LIMIT>;

// The scripts a letter or a mark is written in (its script extensions, Common and Inherited left out); none for any
// other character.
Scripts scripts_of(char32_t c) {
  Scripts out;
  if (!is_letter(c) && !is_mark(c)) return out;
  UScriptCode codes[USCRIPT_CODE_LIMIT];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uscript_getScriptExtensions(static_cast<UChar32>(c), codes, USCRIPT_CODE_LIMIT, &status);
  if (U_FAILURE(status)) return out;
  for (int32_t i = 0; i < n; ++i) {
    if (codes[i] != USCRIPT_COMMON && codes[i] != USCRIPT_INHERITED && codes[i] >= 0 && codes[i] < USCRIPT_CODE_LIMIT) {
      out.set(static_cast<std::size_t>(codes[i]));
    }
  }
  return out;
}

// The scripts whose letters join or stack, so that a joiner between two of their letters changes what is drawn: those
// of every character that joins a neighbour (Joining_Type Dual, Left or Right joining, or Join causing: Arabic,
// Syriac, Mongolian...) or that makes consonants stack (Indic_Syllabic_Category Virama or Invisible stacker:
// Devanagari, Bengali, Sinhala, Khmer...).
const Scripts& joining_scripts() {
  static const Scripts scripts = [] {
    Scripts out;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
      const int32_t joining = u_getIntPropertyValue(c, UCHAR_JOINING_TYPE);
      const int32_t syllabic = u_getIntPropertyValue(c, UCHAR_INDIC_SYLLABIC_CATEGORY);
      if (joining != U_JT_DUAL_JOINING && joining != U_JT_LEFT_JOINING && joining != U_JT_RIGHT_JOINING &&
          joining != U_JT_JOIN_CAUSING && syllabic != U_INSC_VIRAMA && syllabic != U_INSC_INVISIBLE_STACKER) {
        continue;
      }
      UScriptCode codes[USCRIPT_CODE_LIMIT];
      UErrorCode status = U_ZERO_ERROR;
      const int32_t n = uscript_getScriptExtensions(c, codes, USCRIPT_CODE_LIMIT, &status);
      for (int32_t i = 0; U_SUCCESS(status) && i < n; ++i) {
        if (codes[i] != USCRIPT_COMMON && codes[i] != USCRIPT_INHERITED && codes[i] >= 0 &&
            codes[i] < USCRIPT_CODE_LIMIT) {
          out.set(static_cast<std::size_t>(codes[i]));
        }
      }
    }
    return out;
  }();
  return scripts;
}

std::optional<icu::UnicodeString> read_as_text(const icu::UnicodeString& text);

// Whether a character reads as the slash between two names of a path (what it reads as is "/": U+2215 DIVISION
// SLASH, U+2044 FRACTION SLASH, U+FF0F FULLWIDTH SOLIDUS, Katakana U+30CE...). Without the data, every character
// but ASCII may.
bool reads_as_slash(char32_t c) {
  if (c < 0x80) return false;
  const std::optional<icu::UnicodeString> read = read_as_text(icu::UnicodeString(static_cast<UChar32>(c)));
  return !read || *read == icu::UnicodeString(u"/");
}

// The characters of a letter not in its composed form (a character and those after it that normalization joins to
// it): all but a first that is composed on its own. What sets a name apart from the same name composed, where the
// two are shown together.
std::vector<bool> decomposed_letters(const std::vector<NamePiece>& pieces) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) nfc = nullptr;
  // Without the composed forms no letter can be told composed, and every character is.
  const auto composed = [nfc](const icu::UnicodeString& s) {
    UErrorCode e = U_ZERO_ERROR;
    icu::UnicodeString out;
    if (nfc != nullptr) out = nfc->normalize(s, e);
    return U_SUCCESS(e) ? out : icu::UnicodeString();
  };
  std::vector<bool> out(pieces.size(), false);
  icu::UnicodeString letter;
  std::size_t letter_from = 0;
  bool in_letter = false;
  const auto close = [&](std::size_t to) {
    if (in_letter && composed(letter) != letter) {
      for (std::size_t k = letter_from; k < to; ++k) {
        const icu::UnicodeString one(static_cast<UChar32>(decode_at(pieces[k].bytes, 0).value));
        if (k > letter_from || composed(one) != one) out[k] = true;
      }
    }
    in_letter = false;
    letter.remove();
  };
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (pieces[k].is_byte) {
      close(k);
      continue;
    }
    const icu::UnicodeString one(static_cast<UChar32>(decode_at(pieces[k].bytes, 0).value));
    if (in_letter && composed(icu::UnicodeString(letter).append(one)) != composed(letter).append(composed(one))) {
      letter.append(one);
    } else {
      close(k);
      letter = one;
      letter_from = k;
      in_letter = true;
    }
  }
  close(pieces.size());
  return out;
}

// What a character draws depends on what stands beside it: a mark needs a character drawn before it, a joiner the
// letters or pictographs it joins, an emoji style the pictograph it styles. Each that lacks them is written out (and
// what was written out stays so), from the first piece to the last, so that a mark after a mark written out is
// written out too.
void settle_beside(std::vector<NamePiece>& pieces) {
  const std::size_t n = pieces.size();
  std::vector<char32_t> chars(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    if (!pieces[k].is_byte) chars[k] = decode_at(pieces[k].bytes, 0).value;
  }
  const auto drawn = [&](std::size_t k) { return k < n && !pieces[k].is_byte && !pieces[k].written_out; };
  const auto space = [&](std::size_t k) { return !pieces[k].is_byte && chars[k] == U' '; };
  // Each name of a path is shown as it is alone: a slash ends one name and begins the next.
  const auto slash = [&](std::size_t k) { return !pieces[k].is_byte && chars[k] == U'/'; };
  for (std::size_t k = 0; k < n; ++k) {
    if (!drawn(k)) continue;
    const char32_t c = chars[k];
    const bool after = k > 0 && drawn(k - 1);
    // A mark draws on the character before it: with none to draw on, it would draw onto a neighbour.
    if (is_mark(c) && !(after && !space(k - 1) && !slash(k - 1))) pieces[k].written_out = true;
    if (is_emoji_style(c) && !(after && is_pictograph(chars[k - 1]))) pieces[k].written_out = true;
    if (is_joiner(c)) {
      // Between two letters of a script whose letters join or stack, it changes how they are drawn; in an emoji
      // sequence (a pictograph, with its skin tone or its emoji style, then another), it joins them into one picture.
      // Anywhere else it draws nothing.
      bool joins = false;
      if (after && drawn(k + 1) && is_letter(chars[k + 1])) {
        joins = (scripts_of(chars[k - 1]) & scripts_of(chars[k + 1]) & joining_scripts()).any();
      }
      if (c == kZeroWidthJoiner && after && drawn(k + 1) && is_pictograph(chars[k + 1])) {
        std::size_t j = k - 1;
        while (j > 0 && drawn(j - 1) && (is_emoji_modifier(chars[j]) || chars[j] == kEmojiStyle)) --j;
        joins = joins || (drawn(j) && is_pictograph(chars[j]));
      }
      if (!joins) pieces[k].written_out = true;
    }
  }
}

}  // namespace

std::vector<NamePiece> name_pieces(std::string_view name) {
  std::vector<NamePiece> pieces;
  std::vector<char32_t> chars;  // beside each piece: its character (0 for a byte)
  for (std::size_t i = 0; i < name.size();) {
    const CodePoint cp = decode_at(name, i);
    if (cp.length == 0) {
      pieces.push_back(NamePiece{name.substr(i, 1), true, false});
      chars.push_back(0);
      ++i;
      continue;
    }
    const bool judged_beside = is_joiner(cp.value) || is_emoji_style(cp.value);
    pieces.push_back(NamePiece{name.substr(i, cp.length), false, !judged_beside && written_out_alone(cp.value)});
    chars.push_back(cp.value);
    i += cp.length;
  }
  const std::size_t n = pieces.size();
  const auto drawn = [&](std::size_t k) { return k < n && !pieces[k].is_byte && !pieces[k].written_out; };
  const auto space = [&](std::size_t k) { return !pieces[k].is_byte && chars[k] == U' '; };
  // Each name of a path is shown as it is alone: a slash ends one name and begins the next.
  const auto slash = [&](std::size_t k) { return !pieces[k].is_byte && chars[k] == U'/'; };
  // What reads as a slash reads as a path of two names, and is written out; a letter that reads so among letters of
  // its own script (Katakana U+30CE in "\u30CE\u30FC\u30C8") reads as that letter, and stays.
  std::vector<bool> like_slash(n, false);
  for (std::size_t k = 0; k < n; ++k) like_slash[k] = drawn(k) && reads_as_slash(chars[k]);
  for (std::size_t k = 0; k < n; ++k) {
    if (!like_slash[k]) continue;
    const Scripts own = is_letter(chars[k]) ? scripts_of(chars[k]) : Scripts();
    const auto kin = [&](std::size_t j) {
      return j < n && drawn(j) && !like_slash[j] && (scripts_of(chars[j]) & own).any();
    };
    if (own.none() || !(kin(k - 1) || kin(k + 1))) pieces[k].written_out = true;
  }
  // A plain space stays a space only between two other characters of one name.
  for (std::size_t k = 0; k < n; ++k) {
    const bool inner = k > 0 && k + 1 < n && !space(k - 1) && !space(k + 1) && !slash(k - 1) && !slash(k + 1);
    if (space(k) && !inner) pieces[k].written_out = true;
  }
  settle_beside(pieces);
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
// one) without what draws nothing of itself (its default-ignorable characters: a joiner, a variation selector), then
// its skeleton (UTS #39: each character replaced by the one it reads as, by Unicode's confusable data, and
// decomposed again). Two texts that read alike read as the same. Nothing without the data.
std::optional<icu::UnicodeString> read_as_text(const icu::UnicodeString& text) {
  const USpoofChecker* checker = spoof_checker();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (checker == nullptr || U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString decomposed = nfkd->normalize(text, status);
  icu::UnicodeString plain;
  for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    const UChar32 c = decomposed.char32At(i);
    if (!u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) plain.append(c);
  }
  icu::UnicodeString out;
  uspoof_getSkeletonUnicodeString(checker, 0, plain, out, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

// Whether a character reads as another character or text: what it reads as is not its own decomposed form
// ("\u2024" reads as ".", "\uFB01" as "fi", "\uFF0E" as ".", Cyrillic "\u0430" as "a"; a joiner as nothing). Without
// the data, every character may.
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
      // A letter written decomposed beside the same letter composed (a name from a Mac beside its twin) is told by
      // its marks written out.
      const std::vector<bool> decomposed = decomposed_letters(out[i]);
      for (std::size_t k = start; k + end < out[i].size(); ++k) {
        NamePiece& p = out[i][k];
        if (p.is_byte || p.written_out) continue;
        if (decomposed[k] || reads_as_another(decode_at(p.bytes, 0).value)) p.written_out = true;
      }
      settle_beside(out[i]);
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
