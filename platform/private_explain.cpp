// What is wrong with an owner-private file or folder a refusal was about, told to the owner with the command that
// mends it. The path is looked at afresh, from "/" and without following links, when the refusal is told.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <optional>
#include <vector>

#include "platform/json.hpp"
#include "platform/private_files.hpp"
#include "platform/text.hpp"

namespace norvi::fs {

namespace {

using Form = RefusedPath::Form;

// The largest record read to see whether it holds JSON (the largest store record is 64 MiB).
constexpr std::size_t kJsonReadLimit = 64u * 1024 * 1024 + 1;

// The name of the user `uid`, or its number when the user database has none.
std::string user_called(uid_t uid) { return fs::user_name(uid).value_or(std::to_string(uid)); }

using text::shell_word;

std::string mode_text(mode_t mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return octal;
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Whether the regular file at `path` (no link on the way, looked at just before) holds JSON; nothing when it
// cannot be read to its end.
std::optional<bool> holds_json(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  auto bytes = read_to_end(fd.get(), kJsonReadLimit);
  if (!bytes) return std::nullopt;
  return parse_strict(*bytes).ok();
}

// One line: the path, what is wrong with it, and the command that mends it. Every path and user name in it is written
// as a shell word (text.hpp), so that nothing in a name hides or reorders the line or breaks it in two.
std::string told(const std::string& path, const std::string& finding, const std::string& mend) {
  return shell_word(path) + " " + finding + ". To mend it: " + mend;
}

std::string aside(const std::string& path, const char* suffix) {
  return "mv " + shell_word(path) + " " + shell_word(path + suffix);
}

}  // namespace

std::string explain_refused_path(const RefusedPath& refused) {
  const std::string nothing_found = "the file or folder concerned: " + shell_word(refused.path);
  auto names = split_absolute(refused.path, DotPolicy::kSkip);
  if (!names) return nothing_found;
  const std::string me = user_called(::geteuid());
  std::string path;
  struct stat st {};
  if (::lstat("/", &st) != 0) return nothing_found;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const struct stat above = st;
    path += "/" + (*names)[i];
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != EACCES) return nothing_found;
      // The folder above cannot be searched: another user's, or its mode shuts its owner out.
      const std::string folder = parent_of(path);
      if (above.st_uid != ::geteuid()) {
        return told(folder, "belongs to the user " + shell_word(user_called(above.st_uid)) + " and is not open to you (" +
                                shell_word(me) + ")",
                    "sudo chown -R " + shell_word(me) + ": " + shell_word(folder));
      }
      return told(folder, "has mode " + mode_text(above.st_mode) + " and is not open to you",
                  "chmod 700 " + shell_word(folder));
    }
    const bool last = i + 1 == names->size();
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
      if (n <= 0) return told(path, "is a symbolic link", "rm " + shell_word(path));
      std::string to(target.data(), static_cast<std::size_t>(n));
      const std::string whole = to.front() == '/' ? to : parent_of(path) + "/" + to;
      return told(path, "is a symbolic link to " + shell_word(to) + "; Norvi follows no link to its files, so put " +
                            "what it leads to in its place", "rm " + shell_word(path) + " && mv " + shell_word(whole) +
                                                                 " " + shell_word(path));
    }
    if (!last && !S_ISDIR(st.st_mode)) {
      return told(path, "is not a folder, where a folder belongs", aside(path, ".aside"));
    }
  }
  const bool folder = refused.form == Form::kFolder;
  if (folder && !S_ISDIR(st.st_mode)) return told(path, "is not a folder, where a folder belongs", aside(path, ".aside"));
  if (!folder && !S_ISREG(st.st_mode)) {
    return told(path, "is not a regular file, where a file belongs", aside(path, ".aside"));
  }
  if (st.st_uid != ::geteuid()) {
    return told(path, "belongs to the user " + shell_word(user_called(st.st_uid)) + ", not to you (" + shell_word(me) + ")",
                std::string("sudo chown ") + (folder ? "-R " : "") + shell_word(me) + ": " + shell_word(path));
  }
  if (!folder && st.st_nlink != 1) {
    return told(path, "has " + std::to_string(st.st_nlink) + " names (hard links) where it must have one",
                "cp -p " + shell_word(path) + " " + shell_word(path + ".copy") + " && mv " +
                    shell_word(path + ".copy") + " " + shell_word(path));
  }
  const mode_t wanted = folder ? 0700 : 0600;
  if ((st.st_mode & 07777) != wanted) {
    return told(path, std::string("has mode ") + mode_text(st.st_mode) + " where it must be " + mode_text(wanted) +
                          (folder ? " (yours alone)" : " (readable and writable by you alone)"),
                "chmod " + mode_text(wanted).substr(1) + " " + shell_word(path));
  }
  if (refused.form == Form::kJsonRecord && holds_json(path) == false) {
    return shell_word(path) + " does not hold valid JSON. To mend it, restore it from a backup, or move it aside (" +
           aside(path, ".broken") + ") and Norvi starts without what it held";
  }
  return nothing_found;
}

}  // namespace norvi::fs
