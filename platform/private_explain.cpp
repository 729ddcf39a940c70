// What is wrong with an owner-private file or folder a refusal was about, told to the owner with what mends it. The
// path is looked at afresh, from "/" and without following links, when the refusal is told.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

bool taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// `path` + `suffix`, or with "-2", "-3"... after it where that name is taken: a command never moves or copies onto
// something that is there.
std::string free_name(const std::string& path, const char* suffix) {
  std::string name = path + suffix;
  for (int n = 2; taken(name) && n < 1000; ++n) name = path + suffix + "-" + std::to_string(n);
  return name;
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

PathMend mended_by(const std::string& path, std::string finding, std::string command, bool administrator = false) {
  return PathMend{path, std::move(finding), std::string(), std::move(command), administrator};
}

PathMend said(const std::string& path, std::string finding, std::string words) {
  return PathMend{path, std::move(finding), std::move(words), std::string(), false};
}

PathMend aside(const std::string& path, std::string finding) {
  return mended_by(path, std::move(finding), "mv -T " + shell_word(path) + " " + shell_word(free_name(path, ".aside")));
}

// The link at `path`, told with what it leads to. A link to something there is replaced by it in an order that
// removes the link only once its target stands beside it; a link whose target is missing (a disk not mounted, a
// folder moved or removed) is told as leading nowhere, with its target to bring back, and nothing to remove.
PathMend link_mend(const std::string& path) {
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
  if (n <= 0) {
    return said(path, "is a symbolic link whose target cannot be read; Norvi follows no link to its files",
                "put the file or folder it stood for in its place, then start Norvi again");
  }
  const std::string to(target.data(), static_cast<std::size_t>(n));
  const std::string whole = to.front() == '/' ? to : parent_of(path) + "/" + to;
  struct stat st {};
  const bool leads = ::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR && errno != ELOOP);
  if (!leads && errno == ELOOP) {
    return said(path, "is a symbolic link to " + shell_word(to) + ", which leads round in a circle of links",
                "put the file or folder it stood for in its place, then start Norvi again");
  }
  if (!leads) {
    return said(path,
                "is a symbolic link to " + shell_word(to) + ", which leads nowhere: " + shell_word(whole) +
                    " is not there (on a disk that is not mounted, say, or moved or removed)",
                "bring " + shell_word(whole) + " back (mount the disk that holds it, or put it back where it was), "
                "then start Norvi again, which then tells how to put it in the link's place");
  }
  const std::string moving = free_name(path, ".moving");
  return mended_by(path,
                   "is a symbolic link to " + shell_word(to) +
                       "; Norvi follows no link to its files, so put what it leads to in its place",
                   "mv -T " + shell_word(whole) + " " + shell_word(moving) + " && rm " + shell_word(path) +
                       " && mv -T " + shell_word(moving) + " " + shell_word(path));
}

// The missing `path`, whose folder `folder` (looked at as `above`) is there: why it could not be made in it, where
// that is to be seen now (a folder that does not let the owner make it, a disk read-only or full).
std::optional<PathMend> unmade_mend(const std::string& path, const std::string& folder, const struct stat& above,
                                    const std::string& me) {
  if (!S_ISDIR(above.st_mode)) return std::nullopt;
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 && errno == EACCES) {
    if (above.st_uid == ::geteuid()) {
      return PathMend{folder, "does not let you make anything in it (mode " + mode_text(above.st_mode) + "), so " +
                                  shell_word(path) + " cannot be made",
                      std::string(), "chmod u+wx " + shell_word(folder), false};
    }
    // Given back by the administrator only where it stands in a folder of the owner's own (a folder of theirs made
    // by another user); a folder of the system is not theirs to take.
    struct stat outer {};
    if (::lstat(parent_of(folder).c_str(), &outer) == 0 && S_ISDIR(outer.st_mode) && outer.st_uid == ::geteuid()) {
      return PathMend{folder, "belongs to the user " + shell_word(user_called(above.st_uid)) +
                                  " and does not let you (" + shell_word(me) + ") make anything in it, so " +
                                  shell_word(path) + " cannot be made",
                      std::string(), "sudo chown " + shell_word(me) + ": " + shell_word(folder), true};
    }
    return said(folder,
                "belongs to the user " + shell_word(user_called(above.st_uid)) + " and does not let you (" +
                    shell_word(me) + ") make anything in it, so " + shell_word(path) + " cannot be made",
                "keep Norvi's files in a folder of yours (HOME and the XDG_*_HOME variables name where they go), or "
                "ask the administrator to let you make folders there, then start Norvi again");
  }
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return std::nullopt;
  if ((disk.f_flag & ST_RDONLY) != 0) {
    return said(folder, "lies on a disk that is read-only, so " + shell_word(path) + " cannot be made",
                "make that disk writable (mount it read-write), then start Norvi again");
  }
  if (disk.f_bavail == 0 || (disk.f_files != 0 && disk.f_favail == 0)) {
    return said(folder, "lies on a disk that is full, so " + shell_word(path) + " cannot be made",
                "make room on that disk, then start Norvi again");
  }
  return std::nullopt;
}

}  // namespace

std::optional<PathMend> mend_refused_path(const RefusedPath& refused) {
  auto names = split_absolute(refused.path, DotPolicy::kSkip);
  if (!names) return std::nullopt;
  const std::string me = user_called(::geteuid());
  std::string path;
  struct stat st {};
  if (::lstat("/", &st) != 0) return std::nullopt;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const struct stat above = st;
    path += "/" + (*names)[i];
    if (::lstat(path.c_str(), &st) != 0) {
      const std::string folder = parent_of(path);
      if (errno == ENOENT) return unmade_mend(path, folder, above, me);
      if (errno != EACCES) return std::nullopt;
      // The folder above cannot be searched: another user's, or its mode shuts its owner out.
      if (above.st_uid != ::geteuid()) {
        return mended_by(folder,
                         "belongs to the user " + shell_word(user_called(above.st_uid)) + " and is not open to you (" +
                             shell_word(me) + ")",
                         "sudo chown -R " + shell_word(me) + ": " + shell_word(folder), true);
      }
      return mended_by(folder, "has mode " + mode_text(above.st_mode) + " and is not open to you",
                       "chmod 700 " + shell_word(folder));
    }
    const bool last = i + 1 == names->size();
    if (S_ISLNK(st.st_mode)) return link_mend(path);
    if (!last && !S_ISDIR(st.st_mode)) return aside(path, "is not a folder, where a folder belongs");
  }
  const bool folder = refused.form == Form::kFolder;
  if (folder && !S_ISDIR(st.st_mode)) return aside(path, "is not a folder, where a folder belongs");
  if (!folder && !S_ISREG(st.st_mode)) return aside(path, "is not a regular file, where a file belongs");
  if (st.st_uid != ::geteuid()) {
    return mended_by(path,
                     "belongs to the user " + shell_word(user_called(st.st_uid)) + ", not to you (" + shell_word(me) +
                         ")",
                     std::string("sudo chown ") + (folder ? "-R " : "") + shell_word(me) + ": " + shell_word(path),
                     true);
  }
  if (!folder && st.st_nlink != 1) {
    const std::string copy = free_name(path, ".copy");
    return mended_by(path, "has " + std::to_string(st.st_nlink) + " names (hard links) where it must have one",
                     "cp -p " + shell_word(path) + " " + shell_word(copy) + " && mv -T " + shell_word(copy) + " " +
                         shell_word(path));
  }
  const mode_t wanted = folder ? 0700 : 0600;
  if ((st.st_mode & 07777) != wanted) {
    return mended_by(path,
                     std::string("has mode ") + mode_text(st.st_mode) + " where it must be " + mode_text(wanted) +
                         (folder ? " (yours alone)" : " (readable and writable by you alone)"),
                     "chmod " + mode_text(wanted).substr(1) + " " + shell_word(path));
  }
  if (refused.form == Form::kEmptyRecord && st.st_size != 0) {
    // A lock file: Norvi never writes into it, so what it holds is nobody's.
    return mended_by(path,
                     "holds " + std::to_string(st.st_size) + (st.st_size == 1 ? " byte" : " bytes") +
                         " where it must be empty: it is Norvi's lock file, and holds nothing of yours",
                     "truncate -s 0 " + shell_word(path));
  }
  if (refused.form == Form::kJsonRecord && holds_json(path) == false) {
    return PathMend{path, "does not hold valid JSON",
                    "restore it from a backup, or move it aside and Norvi starts without what it held",
                    "mv -T " + shell_word(path) + " " + shell_word(free_name(path, ".broken")), false};
  }
  return std::nullopt;
}

std::string told_mend(const PathMend& mend) {
  std::string out = shell_word(mend.path) + " " + mend.finding + ". To mend it: " + mend.words;
  if (!mend.command.empty()) out += (mend.words.empty() ? "" : ": ") + mend.command;
  return out;
}

std::string explain_refused_path(const RefusedPath& refused) {
  if (std::optional<PathMend> mend = mend_refused_path(refused)) return told_mend(*mend);
  return "the file or folder concerned: " + shell_word(refused.path);
}

}  // namespace norvi::fs
