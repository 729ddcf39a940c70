// Small text rules shared by the readers and writers: UTF-8 validity and decoding, ASCII case folding, the JSON
// string form (quotation mark, backslash and control characters escaped; short escapes; lowercase \u00xx; nothing
// else), and the few Unicode character rules the stores apply (White_Space, letters and numbers of any script,
// simple lower-casing), the last two over GLib's Unicode tables so they never depend on the process locale; and how a
// name from the disk is shown and written as a shell word, over ICU's tables, the page's rule (text_names.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvi::text {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or 0: a bad lead or continuation byte,
// a cut sequence, an overlong form, a surrogate or a code point above U+10FFFF.
std::size_t utf8_sequence(std::string_view s, std::size_t i);
bool valid_utf8(std::string_view s);
// The bytes as UTF-8, each maximal ill-formed part (a bad byte, or the cut start of a sequence) replaced by one
// U+FFFD, as file names are shown and labelled.
std::string utf8_lossy(std::string_view s);
// A name from the disk as the page shows it, exactly and without ambiguity: every byte outside a well-formed UTF-8
// sequence as "\xHH" (upper-case hex), every backslash doubled, everything else as it is. The page makes the
// control and invisible characters visible in the same notation.
std::string escaped_name(std::string_view bytes);
// One piece of a name as it is shown (name_pieces): a byte that is not UTF-8 (`is_byte`), or one character, with
// whether the name's notation writes it out rather than draws it (`written_out`).
struct NamePiece {
  std::string_view bytes;
  bool is_byte = false;
  bool written_out = false;
};
// The pieces of a name from the disk, by the one rule the page shows names by, so that a name alone reads as its
// owner wrote it and two different names never look the same. Written out: every control, format, private,
// unassigned or default-ignorable character, every line or paragraph separator, every space but the plain one, the
// graphic characters drawn blank (U+2800, U+FFFC, U+1D159) and the sign U+2423; every character that reads as the
// slash between two names of a path (U+2215, U+2044, U+FF0F...; by Unicode's confusable data), but a letter among
// letters of its own script (Katakana U+30CE); a combining mark with no character drawn before it to draw on (first,
// after a space, a slash, a byte or a character written out); a plain space at either end of the name or next to
// another space. Drawn as part of the name: a mark on a letter, in whichever normalization form the name was written
// (a name made on a Mac); a joiner (U+200C, U+200D) between two letters of a script whose letters join or stack
// (Arabic, Devanagari...), and U+200D in an emoji sequence; an emoji style (U+FE0E, U+FE0F) after a pictograph.
// Each name of a path (between its slashes) is shown as it is alone.
std::vector<NamePiece> name_pieces(std::string_view name);
// The names of one list shown together (a note, a list of files), each as its pieces (name_pieces), so that two
// different names of the list never read alike. Two names read alike where they read as the same text: their
// compatibility decomposition without its default-ignorable characters, each character replaced by what it reads as
// by Unicode's confusable data (through ICU), decomposed again (the skeleton of UTS #39); a byte that is not UTF-8
// reads as the "\xHH" it is shown as. Among names that read alike, between what all of them share at their start and
// at their end, each character that reads as another (what it reads as is not its decomposed form: U+2024 and U+FF0E
// read as ".", U+FB01 as "fi", Cyrillic U+0430 as "a", a joiner as nothing) is written out too, and so are the
// characters of a letter written other than composed, all but a first that is composed on its own ("e\u0301" beside
// "\u00E9"); a mark, joiner or emoji style left without what it needs beside it is written out then. A name with no
// look-alike in the list is shown as it is alone; a name the list holds twice is shown alike twice.
std::vector<std::vector<NamePiece>> list_pieces(const std::vector<std::string_view>& names);
// The bytes as one word a POSIX shell reads back exactly, for a command the owner is shown on one line: as they are
// when made only of letters, digits and "_./:@%+=,-"; else in single quotes when nothing in them is written out
// (name_pieces); else in bash's $'...' form, where each byte of a character written out and each byte outside
// UTF-8 is given as "\xHH" (bytes, so the word reads back the same whatever the shell's locale), every other
// character as it is. Nothing in the word can then reorder, hide or break the line it is shown in, and the page
// writes the same word for the same name.
std::string shell_word(std::string_view bytes);

// One decoded character: its code point and its length in bytes (length 0: no well-formed sequence at that
// place).
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};
CodePoint decode_at(std::string_view s, std::size_t i);
// Appends the UTF-8 form of a scalar value; false (nothing appended) for a surrogate or a value above U+10FFFF.
bool append_utf8(std::string& out, char32_t c);
// The number of characters of a well-formed UTF-8 text; nothing when it is not well formed.
std::optional<std::size_t> code_point_count(std::string_view s);

// The Unicode White_Space property: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);
// Whether a UTF-8 text holds a White_Space character anywhere.
bool contains_white_space(std::string_view s);
// The text without White_Space characters at either end. A malformed sequence counts as a non-space character,
// so the result is a sub-range of the input and never splits a sequence.
std::string_view trim_white_space(std::string_view s);

// A C0 or C1 control character or DEL: U+0000-U+001F and U+007F-U+009F.
bool is_control(char32_t c);
// Well-formed UTF-8 without a control character (the empty text included).
bool utf8_without_controls(std::string_view s);
// Whether a text already known to be well-formed UTF-8 holds a control character: a byte below 0x20, 0x7F, or one
// of the pairs C2 80 to C2 9F (U+0080-U+009F); the bytes are scanned, nothing is decoded.
bool has_control(std::string_view s);

// A letter or a number of any script: general category L* (Lu, Ll, Lt, Lm, Lo) or N* (Nd, Nl, No).
bool is_letter_or_number(char32_t c);
// The simple lower-case mapping of one character, independent of the process locale.
char32_t to_lower(char32_t c);
// Lower-cases a UTF-8 text one character at a time with `to_lower` (never a locale's or a language's rules, so the
// length in characters never changes); nothing when it is not well formed.
std::optional<std::string> to_lower_per_code_point(std::string_view s);

// Equal when the texts differ at most in the case of ASCII letters.
bool ascii_iequal(std::string_view a, std::string_view b);

// Appends s as a JSON string. Fails (appending nothing) when s is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view s);

}  // namespace norvi::text
