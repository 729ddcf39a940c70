#include "platform/told_words.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace norvi {
namespace {

TEST(ToldWords, ALanguageIsThePrimarySubtagOfItsTag) {
  EXPECT_EQ(text::language_of("hi"), "hi");
  EXPECT_EQ(text::language_of("zh-Hans"), "zh");
  EXPECT_EQ(text::language_of("es_MX.UTF-8"), "es");
  EXPECT_EQ(text::language_of("AR"), "ar");
  EXPECT_EQ(text::language_of("sr@latin"), "sr");
  for (const char* none : {"", "C", "C.UTF-8", "POSIX", "1x", "-en", "en us", "abcdefghij"}) {
    EXPECT_EQ(text::language_of(none), std::nullopt) << none;
  }
}

// A scope names the language of its thread alone, and gives back the one around it; a tag that names none changes
// nothing; another thread keeps the process's.
TEST(ToldWords, AScopeNamesItsThreadsLanguage) {
  const std::string process = text::told_language();
  {
    const text::ToldIn outer("es-MX");
    EXPECT_EQ(text::told_language(), "es");
    {
      const text::ToldIn inner("zh-Hans");
      EXPECT_EQ(text::told_language(), "zh");
      const text::ToldIn nothing("");
      EXPECT_EQ(text::told_language(), "zh");
    }
    EXPECT_EQ(text::told_language(), "es");
    std::string other;
    std::thread([&other] { other = text::told_language(); }).join();
    EXPECT_EQ(other, process);
  }
  EXPECT_EQ(text::told_language(), process);
}

// Each language of the page has its wording of the taken sentence, parted around the name; a language without one
// is told in English.
TEST(ToldWords, TheTakenSentenceIsSaidInTheToldLanguage) {
  const auto sentence = [](const char* tag) {
    const text::ToldIn told(tag);
    const text::WordsAround w = text::taken_words();
    return w.before + "|" + w.after;
  };
  EXPECT_EQ(sentence("en"), "Stopped: | is taken; move it out of the way, then paste this again");
  EXPECT_EQ(sentence("fr"), sentence("en"));
  for (const char* tag : {"zh", "hi", "es", "ar"}) {
    const std::string s = sentence(tag);
    EXPECT_NE(s, sentence("en")) << tag;
    // Nothing in the words ends the quotes they stand in.
    EXPECT_EQ(s.find('\''), std::string::npos) << s;
  }
}

// Every guard's sentence is worded in each language of the page, and the one that names the folder the shell stands
// in names it once, after the name.
TEST(ToldWords, EveryGuardsSentenceIsSaidInTheToldLanguage) {
  using text::Stop;
  for (const Stop found : {Stop::kTaken, Stop::kNoLink, Stop::kLink, Stop::kNotFile, Stop::kElsewhere}) {
    const auto sentence = [found](const char* tag) {
      const text::ToldIn told(tag);
      const text::WordsAround w = text::stop_words(found);
      return w.before + "|" + w.after;
    };
    const std::string english = sentence("en");
    EXPECT_EQ(english.rfind("Stopped: |", 0), 0u) << english;
    for (const char* tag : {"zh", "hi", "es", "ar"}) {
      const std::string s = sentence(tag);
      EXPECT_NE(s, english) << tag;
      EXPECT_EQ(s.find('\''), std::string::npos) << s;
      const std::size_t place = s.find(text::kPlace);
      EXPECT_EQ(place != std::string::npos, found == Stop::kElsewhere) << s;
      if (place != std::string::npos) {
        EXPECT_GT(place, s.find('|')) << s;
        EXPECT_EQ(s.find(text::kPlace, place + 1), std::string::npos) << s;
      }
    }
  }
}

}  // namespace
}  // namespace norvi
