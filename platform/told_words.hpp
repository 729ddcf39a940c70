// The few sentences the back end words itself in the owner's language, where no page can word them: the sentence a
// told command prints when a name it makes is taken by the time it runs (the page shows the back end's command as
// it is, and builds none). They are said in the language the command is told in: the page's, which every invocation
// carries (a command the page asked), or the desktop's (what start-up tells, set with set_told_language), or the one
// a scope names (ToldIn: a stop line of start-up is English, as its words are). Their wording is each language's
// line of the page's packs (frontend/locales), the English line being the key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvi::text {

// The language of a tag ("hi", "zh-Hans", "es_MX.UTF-8"): its primary subtag in lower case; nothing when the tag
// holds none (empty, "C", "POSIX", anything but letters before its first "-", "_", "." or "@").
std::optional<std::string> language_of(std::string_view tag);
// The desktop's language, as the session's environment sets it (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, as GLib reads
// them): the first that names one; "en" where none does.
std::string desktop_language();
// Sets the process's told language (by its tag); a tag that names none leaves it as it was ("en" at first).
void set_told_language(std::string_view tag);
// The language told here: this thread's innermost ToldIn scope, else the process's.
std::string told_language();

// Within its life, what this thread tells is said in the language of `tag` (one that names none leaves the
// language as it was).
class ToldIn {
 public:
  explicit ToldIn(std::string_view tag);
  ~ToldIn();
  ToldIn(const ToldIn&) = delete;
  ToldIn& operator=(const ToldIn&) = delete;

 private:
  std::optional<std::string> outer_;
  bool set_ = false;
};

// A sentence that holds a name: the words before it and after it, each with the space that parts it from the name
// where the language puts one (either may be empty).
struct WordsAround {
  std::string before;
  std::string after;
};
// What a guard of a told command found where it stops the command.
enum class Stop {
  kTaken,     // a name the command makes is taken
  kNoLink,    // the entry is no longer the symbolic link the command was told for
  kLink,      // the entry is a symbolic link now
  kNotFile,   // the entry is no longer a regular file
  kElsewhere  // the folder told leads elsewhere (a symbolic link on its way), to the folder the shell stands in
};
// Where the words of kElsewhere name the folder the shell stands in.
inline constexpr std::string_view kPlace = "{place}";
// The sentence a guard says, in the told language (English where the language has no wording): "Stopped: NAME is
// taken; move it out of the way, then paste this again", and for the others "Stopped: NAME is no longer a symbolic
// link; start Norvi again, which tells what to do now" and the like.
WordsAround stop_words(Stop found);
// stop_words(Stop::kTaken).
WordsAround taken_words();

}  // namespace norvi::text
