/*
 * Chooses the language for sentences the process words itself and splits a fixed sentence around
 * its name placeholder. A tag is first reduced to a lower-case primary subtag, which is then kept
 * either for the whole process, under a mutex, or for one thread within a scope. Lookups take the
 * thread's language first, then the process's, and fall back to English when the table has no
 * wording for it.
 */
#include "platform/told_words.hpp"

#include <glib.h>

#include <mutex>

namespace norvi::text {

namespace {

// Each sentence's English line (the packs' key) and its wording in each language of the page, the name's place marked
// "{name}".
struct Wording {
  std::string_view language;
  std::string_view line;
};
struct Sentence {
  Stop found;
  Wording wordings[5];  // English first
};
// Every line has to hold "{name}", since around() cuts there. A new Stop value needs a row here,
// otherwise stop_words answers with the first row's English.
constexpr Sentence kSentences[] = {
    {Stop::kTaken,
     {{"en", "Stopped: {name} is taken; move it out of the way, then paste this again"},
      {"zh", "已停止：{name} 已被占用；请先把它移开，再重新粘贴这一行"},
      {"hi", "रुक गया: {name} पहले से मौजूद है; इसे रास्ते से हटाएँ, फिर इसे दोबारा पेस्ट करें"},
      {"es", "Detenido: {name} ya está en uso; muévelo a otro sitio y vuelve a pegar esto"},
      {"ar", "توقف: {name} مستخدم بالفعل؛ انقله من مكانه، ثم الصق هذا مرة أخرى"}}},
    {Stop::kNoLink,
     {{"en", "Stopped: {name} is no longer a symbolic link; start Norvi again, which tells what to do now"},
      {"zh", "已停止：{name} 已不再是符号链接；请重新启动 Norvi，它会告诉你现在该怎么做"},
      {"hi", "रुक गया: {name} अब सिम्बॉलिक लिंक नहीं है; Norvi को फिर से शुरू करें, वह बताएगा कि अब क्या करना है"},
      {"es", "Detenido: {name} ya no es un enlace simbólico; vuelve a iniciar Norvi, que te dirá qué hacer ahora"},
      {"ar", "توقف: {name} لم يعد رابطًا رمزيًا؛ شغّل Norvi من جديد، وسيخبرك بما عليك فعله الآن"}}},
    {Stop::kLink,
     {{"en", "Stopped: {name} is a symbolic link now; start Norvi again, which tells what to do now"},
      {"zh", "已停止：{name} 现在是一个符号链接；请重新启动 Norvi，它会告诉你现在该怎么做"},
      {"hi", "रुक गया: {name} अब एक सिम्बॉलिक लिंक है; Norvi को फिर से शुरू करें, वह बताएगा कि अब क्या करना है"},
      {"es", "Detenido: {name} ahora es un enlace simbólico; vuelve a iniciar Norvi, que te dirá qué hacer ahora"},
      {"ar", "توقف: {name} أصبح الآن رابطًا رمزيًا؛ شغّل Norvi من جديد، وسيخبرك بما عليك فعله الآن"}}},
    {Stop::kNotFile,
     {{"en", "Stopped: {name} is no longer a file; start Norvi again, which tells what to do now"},
      {"zh", "已停止：{name} 已不再是一个文件；请重新启动 Norvi，它会告诉你现在该怎么做"},
      {"hi", "रुक गया: {name} अब फ़ाइल नहीं है; Norvi को फिर से शुरू करें, वह बताएगा कि अब क्या करना है"},
      {"es", "Detenido: {name} ya no es un archivo; vuelve a iniciar Norvi, que te dirá qué hacer ahora"},
      {"ar", "توقف: {name} لم يعد ملفًا؛ شغّل Norvi من جديد، وسيخبرك بما عليك فعله الآن"}}},
    {Stop::kElsewhere,
     {{"en", "Stopped: {name} leads through a symbolic link to {place}; start Norvi again, which tells what to do now"},
      {"zh", "已停止：{name} 经由一个符号链接通向 {place}；请重新启动 Norvi，它会告诉你现在该怎么做"},
      {"hi", "रुक गया: {name} एक सिम्बॉलिक लिंक से होकर {place} तक जाता है; Norvi को फिर से शुरू करें, वह बताएगा कि अब क्या करना है"},
      {"es", "Detenido: {name} lleva a través de un enlace simbólico a {place}; vuelve a iniciar Norvi, que te dirá qué hacer ahora"},
      {"ar", "توقف: {name} يؤدي عبر رابط رمزي إلى {place}؛ شغّل Norvi من جديد، وسيخبرك بما عليك فعله الآن"}}},
};

std::mutex g_process_mutex;
std::string g_process_language = "en";  // guarded by g_process_mutex
thread_local std::optional<std::string> t_language;

// Cuts the marker out and keeps the spaces beside it: "Stopped: {name} is taken" gives "Stopped: "
// and " is taken". A "{place}" stays as it is in the second part.
WordsAround around(std::string_view line) {
  constexpr std::string_view kName = "{name}";
  const std::size_t at = line.find(kName);
  return WordsAround{std::string(line.substr(0, at)), std::string(line.substr(at + kName.size()))};
}

}  // namespace

std::optional<std::string> language_of(std::string_view tag) {
  // With no separator, end is npos and the whole tag is the primary part. "es_MX.UTF-8" gives
  // "es", while "_MX" gives an empty part and is refused.
  const std::size_t end = tag.find_first_of("-_.@");
  const std::string_view primary = tag.substr(0, end);
  if (primary.empty() || primary.size() > 8) return std::nullopt;
  std::string out;
  for (const char c : primary) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c >= 'a' && c <= 'z') {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  // "C" and "POSIX" name no language.
  if (out == "c" || out == "posix") return std::nullopt;
  return out;
}

std::string desktop_language() {
  const gchar* const* names = g_get_language_names();
  // GLib lists the names in order of preference and ends with "C", which language_of refuses, so
  // the loop can run out and leave "en".
  for (int i = 0; names != nullptr && names[i] != nullptr; ++i) {
    if (std::optional<std::string> language = language_of(names[i])) return *language;
  }
  return "en";
}

void set_told_language(std::string_view tag) {
  if (std::optional<std::string> language = language_of(tag)) {
    std::lock_guard<std::mutex> lock(g_process_mutex);
    g_process_language = *language;
  }
}

std::string told_language() {
  // The thread's own language needs no lock, as it belongs to this thread alone.
  if (t_language) return *t_language;
  std::lock_guard<std::mutex> lock(g_process_mutex);
  return g_process_language;
}

// Keeps the language that was in force on this thread so that scopes nest; an empty outer_ means
// the thread then follows the process again. Scopes must end on the thread that made them, in
// reverse order.
ToldIn::ToldIn(std::string_view tag) {
  if (std::optional<std::string> language = language_of(tag)) {
    outer_ = t_language;
    t_language = std::move(language);
    set_ = true;
  }
}

ToldIn::~ToldIn() {
  if (set_) t_language = outer_;
}

WordsAround stop_words(Stop found) {
  const std::string language = told_language();
  for (const Sentence& sentence : kSentences) {
    if (sentence.found != found) continue;
    // A language without a wording, such as "fr", runs through this loop and gets the row's
    // English line.
    for (const Wording& w : sentence.wordings) {
      if (w.language == language) return around(w.line);
    }
    return around(sentence.wordings[0].line);
  }
  return around(kSentences[0].wordings[0].line);
}

WordsAround taken_words() { return stop_words(Stop::kTaken); }

}  // namespace norvi::text
