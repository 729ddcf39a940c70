// The commands told to mend an owner's file or folder, as one line the owner (or the administrator, as root) pastes
// into a shell. Each touches only the entry it names: it acts on that name, never through a link that stands there
// or on the way to it when it is run, and what it makes has a name that nothing held when it was told.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/private_files.hpp"
#include "platform/text.hpp"
#include "platform/told_words.hpp"

namespace norvi::fs {

namespace {

using text::shell_word;

bool taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Said on standard error where a name the command makes was taken by the time it ran, and the command stopped there;
// in the language the command is told in (text::taken_words).
std::string taken_said(const std::string& name) {
  // Each part of the words in single quotes, next to the name with the space the language puts there or none (the
  // shell joins words that touch): echo says the sentence as it is worded.
  const auto quoted = [](const std::string& words) {
    std::string out = "'";
    for (const char c : words) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const text::WordsAround words = text::taken_words();
  std::string before = words.before;
  std::string after = words.after;
  const bool space_before = !before.empty() && before.back() == ' ';
  const bool space_after = !after.empty() && after.front() == ' ';
  if (space_before) before.pop_back();
  if (space_after) after.erase(0, 1);
  return "{ echo " + (before.empty() ? "" : quoted(before) + (space_before ? " " : "")) + shell_word(name) +
         (after.empty() ? "" : (space_after ? " " : "") + quoted(after)) + " >&2; false; }";
}

// The folder that holds `path`, and the entry's name in it.
std::pair<std::string, std::string> folder_and_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

std::string free_name(const std::string& path, const char* suffix) {
  std::string name = path + suffix;
  for (int n = 2; taken(name) && n <= kLastLeftoverNumber; ++n) name = path + suffix + "-" + std::to_string(n);
  return name;
}

// `mv -n` leaves a name that is taken as it is, and exits 0 all the same (coreutils 9.1): the command goes on only
// once `from` is gone, and where it is still there, `to` was taken.
std::string move_command(const std::string& from, const std::string& to) {
  const std::string word = shell_word(from);
  return "mv -n -T " + word + " " + shell_word(to) + " && { test ! -e " + word + " && test ! -L " + word + " || " +
         taken_said(to) + "; }";
}

std::string move_aside_command(const std::string& path, const char* suffix) {
  return move_command(path, free_name(path, suffix));
}

std::string link_aside_command(const std::string& path) {
  return "test -L " + shell_word(path) + " && " + move_aside_command(path, kAsideSuffix);
}

std::string unless_link(const std::string& path, const std::string& command) {
  return "test ! -L " + shell_word(path) + " && " + command;
}

std::string copy_back_command(const std::string& path) {
  const std::string copy = free_name(path, kCopySuffix);
  const std::string word = shell_word(path);
  const std::string copy_word = shell_word(copy);
  // A copy name taken meanwhile is left as it is (cp -n), and the copy then differs.
  return unless_link(path, "cp -n -p " + word + " " + copy_word + " && { cmp -s " + word + " " + copy_word + " || " +
                               taken_said(copy) + "; } && mv -T " + copy_word + " " + word);
}

// Root first pins the folder that holds the entry, and goes on only where that is the folder told, reached through no
// link (bash sets PWD to the physical folder after cd -P; a command substitution would drop a name's trailing
// newline); then it changes the owner of the entry by its name alone, never following a link (-h, and for a folder
// -R, which follows none below it either). Modes are changed afterwards with the owner's own rights (setpriv, in
// /usr/bin where every root shell finds it, by the owner's user and group numbers, which need no entry in the user
// database), so that through a link put there meanwhile they could change nothing that is not the owner's already.
std::string give_back_command(const std::string& path, const std::string& me, bool tree, const char* modes) {
  const auto [folder, name] = folder_and_name(path);
  const std::string at = shell_word(folder);
  const std::string entry = shell_word(name);
  std::string command = "cd -P -- " + at + " && test \"$PWD\" = " + at + " && chown " + (tree ? "-R " : "") + "-h " +
                        shell_word(me + ":") + " -- " + entry;
  if (modes != nullptr && *modes != '\0') {
    command += " && test ! -L " + entry + " && setpriv --reuid=" + std::to_string(effective_uid()) +
               " --regid=" + std::to_string(::getegid()) + " --clear-groups chmod " + modes + " -- " + entry;
  }
  return command;
}

}  // namespace norvi::fs
