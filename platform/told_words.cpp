#include "platform/told_words.hpp"

#include <glib.h>

#include <mutex>

namespace norvi::text {

namespace {

// The English line (the packs' key) and its wording in each language of the page, the name's place marked "{name}".
constexpr std::string_view kTakenLine = "Stopped: {name} is taken; move it out of the way, then paste this again";
struct Wording {
  std::string_view language;
  std::string_view line;
};
constexpr Wording kTaken[] = {
    {"en", kTakenLine},
    {"zh", "已停止：{name} 已被占用；请先把它移开，再重新粘贴这一行"},
    {"hi", "रुक गया: {name} पहले से मौजूद है; इसे रास्ते से हटाएँ, फिर इसे दोबारा पेस्ट करें"},
    {"es", "Detenido: {name} ya está en uso; muévelo a otro sitio y vuelve a pegar esto"},
    {"ar", "توقف: {name} مستخدم بالفعل؛ انقله من مكانه، ثم الصق هذا مرة أخرى"},
};

std::mutex g_process_mutex;
std::string g_process_language = "en";  // guarded by g_process_mutex
thread_local std::optional<std::string> t_language;

WordsAround around(std::string_view line) {
  constexpr std::string_view kName = "{name}";
  const std::size_t at = line.find(kName);
  return WordsAround{std::string(line.substr(0, at)), std::string(line.substr(at + kName.size()))};
}

}  // namespace

std::optional<std::string> language_of(std::string_view tag) {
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
  if (t_language) return *t_language;
  std::lock_guard<std::mutex> lock(g_process_mutex);
  return g_process_language;
}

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

WordsAround taken_words() {
  const std::string language = told_language();
  for (const Wording& w : kTaken) {
    if (w.language == language) return around(w.line);
  }
  return around(kTakenLine);
}

}  // namespace norvi::text
