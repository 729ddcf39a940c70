// The commands told to mend an owner's file or folder, as one line the owner (or the administrator, as root) pastes
// into a shell. There are a few forms, each with one guarantee: what stands at the named entry set aside as it is; the
// owner's chmod of the entry; root's chown of the entry (of a folder of Norvi's own with all it holds, made the
// owner's alone); a record with more than one name replaced by a copy of itself. Each first pins the folder that
// holds the entry (goes into it, and on only where that is the folder told, reached through no link) and then acts on
// the entry's name alone in that folder: never through a link that stands there or on the way when it is run, never
// on what a link leads to. What it makes has a name that nothing held when it was told. A guard that stops it says on
// standard error, in one sentence, what it found.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_paths.hpp"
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

// The sentence a told command says on standard error where a guard stops it, naming `name` (a whole path) and what it
// found, in the language the command is told in (text::stop_words), and the command's false status. Every such
// sentence is made here alone.
std::string taken_said(const std::string& name, text::Stop found = text::Stop::kTaken) {
  // Each part of the words in single quotes, next to the name with the space the language puts there or none (the
  // shell joins words that touch): echo says the sentence as it is worded. Where the words name the folder the shell
  // stands in, that is "$PWD".
  const auto quoted = [](const std::string& words) {
    if (words.empty()) return std::string();
    std::string out = "'";
    for (const char c : words) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const text::WordsAround words = text::stop_words(found);
  std::string before = words.before;
  std::string after = words.after;
  const bool space_before = !before.empty() && before.back() == ' ';
  const bool space_after = !after.empty() && after.front() == ' ';
  if (space_before) before.pop_back();
  if (space_after) after.erase(0, 1);
  std::string tail = quoted(after);
  if (const std::size_t place = after.find(text::kPlace); place != std::string::npos) {
    tail = quoted(after.substr(0, place)) + "\"$PWD\"" + quoted(after.substr(place + text::kPlace.size()));
  }
  return "{ echo " + (before.empty() ? "" : quoted(before) + (space_before ? " " : "")) + shell_word(name) +
         (tail.empty() ? "" : (space_after ? " " : "") + tail) + " >&2; false; }";
}

// The folder that holds `path` (a plain absolute path), and the entry's name in it.
std::pair<std::string, std::string> folder_and_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The shell goes into `folder` and on only where it is the folder told, reached through no link: bash sets PWD to the
// physical folder after cd -P (a command substitution would drop a name's trailing newline). Whatever is swapped on
// the way afterwards, the shell stays in the folder it entered, and every name after this is taken in it.
std::string pinned(const std::string& folder) {
  const std::string at = shell_word(folder);
  return "cd -P -- " + at + " && { test \"$PWD\" = " + at + " || " + taken_said(folder, text::Stop::kElsewhere) + "; }";
}

// `test ARGS NAME`, and where it fails, the sentence of what was found at `whole`.
std::string guard(const std::string& test, const std::string& name, text::Stop found, const std::string& whole) {
  return "{ test " + test + " " + shell_word(name) + " || " + taken_said(whole, found) + "; }";
}

// The entry `name` of the pinned `folder` moved to `to` in it (a name nothing holds when told), never replacing what
// holds `to` when it is run. `mv -n` leaves a name that is taken as it is, and exits 0 all the same (coreutils 9.1):
// the command goes on only once `name` is gone, and where it is still there, `to` was taken.
std::string moved(const std::string& folder, const std::string& name, const std::string& to) {
  const std::string word = shell_word(name);
  return "mv -n -T -- " + word + " " + shell_word(to) + " && { test ! -e " + word + " && test ! -L " + word + " || " +
         taken_said(joined(folder, to)) + "; }";
}

// The owner's chmod `modes` of `name` in the pinned folder `folder`, only while it is no link.
std::string chmod_step(const std::string& folder, const std::string& name, const std::string& modes,
                       const std::string& as) {
  return guard("! -L", name, text::Stop::kLink, joined(folder, name)) + " && " + as + "chmod " + modes + " -- " +
         shell_word(name);
}

}  // namespace

std::string plain_path(std::string_view path) {
  std::string out;
  const bool absolute = !path.empty() && path.front() == '/';
  for (const std::string_view piece : path_components(path)) {
    if (piece == ".") continue;
    if (!out.empty() || absolute) out += '/';
    out.append(piece);
  }
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

std::string free_name(const std::string& path, const char* suffix) {
  const std::string plain = plain_path(path);
  std::string name = plain + suffix;
  for (int n = 2; taken(name) && n <= kLastLeftoverNumber; ++n) name = plain + suffix + "-" + std::to_string(n);
  return name;
}

std::string move_aside_command(const std::string& path, const char* suffix) {
  const auto [folder, name] = folder_and_name(plain_path(path));
  const std::string to = folder_and_name(free_name(path, suffix)).second;
  return pinned(folder) + " && " + moved(folder, name, to);
}

std::string link_aside_command(const std::string& path) {
  const auto [folder, name] = folder_and_name(plain_path(path));
  const std::string to = folder_and_name(free_name(path, kAsideSuffix)).second;
  return pinned(folder) + " && " + guard("-L", name, text::Stop::kNoLink, joined(folder, name)) + " && " +
         moved(folder, name, to);
}

std::string owner_chmod_command(const std::string& path, const std::string& modes) {
  const auto [folder, name] = folder_and_name(plain_path(path));
  return pinned(folder) + " && " + chmod_step(folder, name, modes, std::string());
}

std::string copy_back_command(const std::string& path) {
  const auto [folder, name] = folder_and_name(plain_path(path));
  const std::string copy = folder_and_name(free_name(path, kCopySuffix)).second;
  const std::string word = shell_word(name);
  const std::string copy_word = shell_word(copy);
  // A regular file, no link, when it runs: a copy of anything else would read what a link leads to, or wait on a FIFO.
  // A copy name taken meanwhile is left as it is (cp -n), and the copy then differs.
  return pinned(folder) + " && { test -f " + word + " && test ! -L " + word + " || " +
         taken_said(joined(folder, name), text::Stop::kNotFile) + "; } && cp -n -p -- " + word + " " + copy_word +
         " && { cmp -s -- " + word + " " + copy_word + " || " + taken_said(joined(folder, copy)) + "; } && mv -T -- " +
         copy_word + " " + word;
}

// Root changes the owner of the entry by its name alone in the pinned folder, never following a link (-h, and for a
// folder of Norvi's own -R, which follows none below it either). Modes are changed afterwards with the owner's own
// rights (setpriv, in /usr/bin where every root shell finds it, by the owner's user and group numbers, which need no
// entry in the user database), still in the pinned folder and only while the entry is no link, so that even through
// a link put there meanwhile they could change nothing that is not the owner's already.
std::string give_back_command(const std::string& path, const std::string& me, bool tree, const char* modes) {
  const auto [folder, name] = folder_and_name(plain_path(path));
  std::string command = pinned(folder) + " && chown " + (tree ? "-R " : "") + "-h " + shell_word(me + ":") + " -- " +
                        shell_word(name);
  if (modes != nullptr && *modes != '\0') {
    const std::string as = "setpriv --reuid=" + std::to_string(::geteuid()) +
                           " --regid=" + std::to_string(::getegid()) + " --clear-groups ";
    command += " && " + chmod_step(folder, name, modes, as);
  }
  return command;
}

}  // namespace norvi::fs
