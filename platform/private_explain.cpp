// What is wrong with an owner-private file or folder a refusal was about, told to the owner with what mends it. The
// path is looked at afresh, from "/" and without following links, when the refusal is told.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <optional>
#include <vector>

#include "platform/environment.hpp"
#include "platform/file_paths.hpp"
#include "platform/json.hpp"
#include "platform/private_files.hpp"
#include "platform/text.hpp"

namespace norvi::fs {

namespace {

using Form = RefusedPath::Form;

// The modes a folder of Norvi's own given back is made: everything in it the owner's alone (folders 0700, files 0600).
constexpr const char* kTreeModes = "-R u=rw,go=,u+X";
// What opens a folder on the way to its owner: their own bits alone, whatever else its mode says.
constexpr const char* kOpenModes = "u+rwx";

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

// The last component of `path`; empty where it has none.
std::string last_name(const std::string& path) {
  const auto names = path_components(path);
  return names.empty() ? std::string() : std::string(names.back());
}

PathMend mended_by(const std::string& path, std::string finding, std::string command, bool administrator = false) {
  return PathMend{path, std::move(finding), std::string(), std::move(command), administrator};
}

PathMend said(const std::string& path, std::string finding, std::string words) {
  return PathMend{path, std::move(finding), std::move(words), std::string(), false};
}

// What stands at `path` moved aside to a name of its own beside it, kept as it is.
PathMend aside(const std::string& path, std::string finding) {
  return mended_by(path, std::move(finding), move_aside_command(path));
}

// The link at `path` alone moved aside, kept as it is, what it leads to left where it is: the command goes on only
// while the link is still one when it is run.
PathMend link_aside(const std::string& path, std::string finding) {
  return mended_by(path, std::move(finding), link_aside_command(path));
}

// What stands where Norvi keeps an empty file of its own: moved aside, kept as it is, and never taken for Norvi's.
// Norvi writes nothing into such a file, so whatever it holds, or leads to, came from elsewhere (a file of someone's
// put there, even by a mend), and a command that emptied it or put what a link leads to in its place would destroy
// what it does not know. Moved aside, the name is free for Norvi to make its empty file again.
PathMend set_aside(const std::string& path, std::string finding) { return aside(path, std::move(finding)); }

// What stands where Norvi keeps a folder of its own, and is not what Norvi makes there (looked at as `st`).
std::string taken_finding(const struct stat& st, const std::string& me) {
  if (!S_ISDIR(st.st_mode)) return "is not a folder, where Norvi keeps a folder of its own";
  if (st.st_uid != ::geteuid()) {
    return "is a folder of the user " + shell_word(user_called(st.st_uid)) + ", not of you (" + shell_word(me) +
           "), where Norvi keeps a folder of its own";
  }
  return "holds what Norvi did not put there, where Norvi keeps a folder of its own";
}

// The same where Norvi keeps a file of its own.
std::string taken_record_finding(const struct stat& st, const std::string& me) {
  if (S_ISDIR(st.st_mode)) return "is a folder, where Norvi keeps a file of its own";
  if (!S_ISREG(st.st_mode)) return "is not a regular file, where Norvi keeps a file of its own";
  return "is a file of the user " + shell_word(user_called(st.st_uid)) + ", not of you (" + shell_word(me) +
         "), where Norvi keeps a file of its own";
}

// Whether `path` stands in a folder of the owner's own. Only there does the administrator give a file or folder of
// another user's to the owner: a folder of another user's (their home, where HOME was left pointing, say) is theirs,
// whatever Norvi would keep below it.
bool in_own_folder(const std::string& path) {
  struct stat outer {};
  return ::lstat(parent_of(path).c_str(), &outer) == 0 && S_ISDIR(outer.st_mode) && outer.st_uid == ::geteuid();
}

// The variable that led Norvi to `path`, not the owner's: an XDG_*_HOME set to an absolute path inside it or above
// it, else HOME; nothing when none did.
std::optional<std::pair<std::string, std::string>> variable_leading_to(const std::string& path) {
  for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "HOME"}) {
    const std::optional<std::string> value = env_value(name);
    if (!value || value->empty() || value->front() != '/') continue;
    const std::string plain = plain_path(*value);
    if (inside_components(plain, path) || inside_components(path, plain)) return std::make_pair(name, *value);
  }
  return std::nullopt;
}

// A file or folder of another user's, not in a folder of the owner's own, where Norvi was to keep its files: whose it
// is and which variable led Norvi there. It is not the owner's to take, so no command gives it to them: the variable
// is to lead Norvi to a folder of theirs.
PathMend not_yours(const std::string& path, std::string finding) {
  const auto variable = variable_leading_to(path);
  if (!variable) {
    return said(path, finding + "; it is not in a folder of yours",
                "keep Norvi's files in a folder of yours (HOME and the XDG_*_HOME variables name where they go), "
                "then start Norvi again");
  }
  const auto& [name, value] = *variable;
  finding += "; it is not in a folder of yours, and " + name + " (" + shell_word(value) + ") leads Norvi there";
  std::string todo = "set " + name + " to a folder of your own";
  if (name != "HOME") {
    todo += ", or unset it";
  } else if (const std::optional<std::string> home = user_home(::geteuid());
             home && !inside_components(plain_path(*home), path) && !inside_components(path, plain_path(*home))) {
    todo = "set HOME to your own home folder, " + shell_word(*home);
  }
  return said(path, std::move(finding), todo + ", then start Norvi again");
}

// The administrator's command that gives the file or folder `path` of another user's back to the owner, where it
// stands in a folder of the owner's own; else what to do instead (not_yours). `path` is the refused entry itself, which
// Norvi named as its own: a folder is given back with everything in it made the owner's alone (folders 0700, files
// 0600, as a copy made by another user seldom leaves them), so one command mends it rather than a stop for each file's
// mode; a record is made the owner's alone where it is not.
PathMend given_back(const std::string& path, std::string finding, bool folder, const std::string& me) {
  if (!in_own_folder(path)) return not_yours(path, std::move(finding));
  if (folder) return mended_by(path, std::move(finding), give_back_command(path, me, true, kTreeModes), true);
  struct stat st {};
  const bool private_mode = ::lstat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
  return mended_by(path, std::move(finding), give_back_command(path, me, false, private_mode ? nullptr : "600"),
                   true);
}

// The same for a folder of another user's on the way to the refused entry (looked at as `st`): whatever else it holds
// is not Norvi's (the home's ~/.local/share holds every program's files), so the folder alone is given back, as it is,
// and opened to its owner (u+rwx, nothing else of its mode changed) only where its mode shuts them out.
PathMend given_back_on_the_way(const std::string& folder, std::string finding, const struct stat& st,
                               const std::string& me) {
  if (!in_own_folder(folder)) return not_yours(folder, std::move(finding));
  const bool shut = (st.st_mode & 0700) != 0700;
  return mended_by(folder, std::move(finding), give_back_command(folder, me, false, shut ? kOpenModes : nullptr), true);
}

// The path `path` (plain) that Norvi was given with a "." piece in it (HOME as typed, "/home/./ada"): Norvi keeps its
// files only on a path without one, so the variable that led there is told in its plain form.
PathMend dotted_mend(const std::string& path) {
  const auto variable = variable_leading_to(path);
  if (!variable) {
    return said(path, "is given with a \".\" piece in its path, and Norvi keeps its files only on a path with none",
                "name it without the \".\" (HOME and the XDG_*_HOME variables name where Norvi's files go), then start "
                "Norvi again");
  }
  const auto& [name, value] = *variable;
  return said(path,
              "is given with a \".\" piece in its path, as " + name + " (" + shell_word(value) +
                  ") names it, and Norvi keeps its files only on a path with none",
              "set " + name + " to " + shell_word(plain_path(value)) + ", the same folder without the \".\", then "
              "start Norvi again");
}

// A disk that refuses every write: read-only, or full. `path` lies on it (`made`: the path that could not be made in
// the folder `path`).
std::optional<PathMend> disk_mend(const std::string& path, const std::string& made) {
  struct statvfs disk {};
  if (::statvfs(path.c_str(), &disk) != 0) return std::nullopt;
  const std::string so = made.empty() ? "so Norvi cannot write there" : "so " + shell_word(made) + " cannot be made";
  if ((disk.f_flag & ST_RDONLY) != 0) {
    return said(path, "lies on a disk that is read-only, " + so,
                "make that disk writable (mount it read-write), then start Norvi again");
  }
  if (disk.f_bavail == 0 || (disk.f_files != 0 && disk.f_favail == 0)) {
    return said(path, "lies on a disk that is full, " + so, "make room on that disk, then start Norvi again");
  }
  return std::nullopt;
}

// What the link at `path` holds, as it holds it; nullopt where it cannot be read (or holds nothing).
std::optional<std::string> link_text(const std::string& path) {
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
  if (n <= 0) return std::nullopt;
  return std::string(target.data(), static_cast<std::size_t>(n));
}

// Where `to`, what the link at `path` holds, leads: a relative one from the link's own folder.
std::string led_path(const std::string& path, const std::string& to) {
  return to.front() == '/' ? to : parent_of(path) + "/" + to;
}

// " to X" of the link at `path` (with the whole path where X is relative to the link's folder), for a finding that
// says where it leads; empty where that cannot be read.
std::string led_to(const std::string& path) {
  const std::optional<std::string> to = link_text(path);
  if (!to) return std::string();
  if (to->front() == '/') return " to " + shell_word(*to);
  return " to " + shell_word(*to) + " (" + shell_word(led_path(path, *to)) + ")";
}

// The homes Norvi keeps its files under, as the environment names them now: the variable, its value, and whether the
// value is the variable's default under HOME (it being unset or not an absolute path), HOME last.
struct Home {
  const char* variable;
  std::string path;
  bool under_home;
};

std::vector<Home> homes() {
  std::vector<Home> out;
  const std::optional<std::string> home = env_value("HOME");
  const bool home_given = home && !home->empty() && home->front() == '/';
  for (const auto& [variable, fallback] : {std::pair{"XDG_DATA_HOME", ".local/share"}, {"XDG_STATE_HOME", ".local/state"},
                                          {"XDG_CACHE_HOME", ".cache"}, {"XDG_CONFIG_HOME", ".config"}}) {
    const std::optional<std::string> value = env_value(variable);
    if (value && !value->empty() && value->front() == '/') {
      out.push_back({variable, plain_path(*value), false});
    } else if (home_given) {
      out.push_back({variable, plain_path(*home + "/" + fallback), true});
    }
  }
  if (home_given) out.push_back({"HOME", plain_path(*home), false});
  return out;
}

// A link at `link` (to `to`) that stands at or above a home that `refused` lies in: HOME itself, a data, state, config
// or cache home, or a folder above one (a second disk, a dotfiles manager): the owner's, not Norvi's, and so told with
// the variable that leads past it, set to the physical folder it leads to. No command: moving what it leads to would
// move every other program's files that the owner keeps there, and it may lie in a folder of root's.
std::optional<PathMend> owners_link(const std::string& link, const std::string& to, const std::string& refused) {
  for (const Home& home : homes()) {
    if (!inside_components(refused, home.path) || !inside_components(home.path, link)) continue;
    Home leading = home;
    if (home.under_home) {
      const std::optional<std::string> value = env_value("HOME");
      if (value && inside_components(plain_path(*value), link)) leading = Home{"HOME", plain_path(*value), false};
    }
    char* real = ::realpath(link.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    std::string where = real;
    std::free(real);
    const auto below = path_components(leading.path);
    for (std::size_t i = path_components(link).size(); i < below.size(); ++i) {
      where += (where == "/" ? "" : "/") + std::string(below[i]);
    }
    return said(link,
                "is a symbolic link to " + shell_word(to) +
                    ", on the way to where Norvi keeps its files; it is yours, not Norvi's, and Norvi follows no link "
                    "to its files",
                "set " + std::string(leading.variable) + " to " + shell_word(where) +
                    ", where it leads, then start Norvi again");
  }
  return std::nullopt;
}

// Whether `link` stands at or above a home that `refused` lies in (owners_link): the owner's, not Norvi's.
bool at_or_above_a_home(const std::string& link, const std::string& refused) {
  for (const Home& home : homes()) {
    if (inside_components(refused, home.path) && inside_components(home.path, link)) return true;
  }
  return false;
}

// Where the link at `path` leads as the words name it: the physical path of what it leads to where that can be
// had, else its target made whole (plain).
std::string where_led(const std::string& led_to) {
  char* real = ::realpath(led_to.c_str(), nullptr);
  if (real == nullptr) return plain_path(led_to);
  std::string where = real;
  std::free(real);
  return where;
}

// The variable that reaches `where` (a physical path) with no link, in place of the link at `path`: where the link
// stands in a home of Norvi's files as Norvi's folder there (data, state, cache or config home), and what it leads
// to bears that folder's name, the home's variable set to the folder that holds it; only where Norvi finds there all
// it reads beside its folder (home_moves_whole).
std::optional<std::pair<std::string, std::string>> variable_reaching(const std::string& path, const std::string& where) {
  if (last_name(where) != last_name(path)) return std::nullopt;
  for (const Home& home : homes()) {
    if (std::string_view(home.variable) == "HOME" || !same_components(parent_of(path), home.path)) continue;
    if (!home_moves_whole(home.path, parent_of(where), path)) return std::nullopt;
    return std::make_pair(std::string(home.variable), parent_of(where));
  }
  return std::nullopt;
}

// Whether `name`, beside `own` in a folder of a home, is of the same kin: Norvi's own folder's siblings of one name
// up to its last dot ("org.velko.norvi.free" beside "org.velko.norvi.lite"), or, `within` one of Norvi's own folders,
// any; never what a told command set aside of `own` itself.
bool kin_beside(std::string_view name, std::string_view own, bool within) {
  if (name == own || mend_leftover_base(name) == std::optional<std::string_view>(own)) return false;
  if (within) return true;
  const std::size_t dot = own.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.size() > dot + 1 && name.substr(0, dot + 1) == own.substr(0, dot + 1);
}

// The link at `path` on the way to (or at) `refused` (`last`: at it), told with what it leads to. A link that cannot
// be read, that leads round in a circle or nowhere (a disk not mounted, a folder moved or removed) is told in words,
// with its target to bring back, and nothing to remove; one at or above a home is the owner's (owners_link). Any other
// is set aside alone, as it is, beside Norvi's name, and what it leads to stays where it is: whose that is, neither
// its name nor its shape tells. Where it is of the kind Norvi keeps there (a folder on the way, or where Norvi keeps
// a folder; a file where Norvi keeps a record) and the owner's, it may be Norvi's own, moved there by the owner: the
// words say so, and name the ways that keep it there with no link (kept_there_words). Run later, the command goes on
// only while the link is still one, and never moves onto a name taken meanwhile.
PathMend link_mend(const std::string& path, const RefusedPath& refused, bool last) {
  const std::optional<std::string> text = link_text(path);
  if (!text) {
    return said(path, "is a symbolic link whose target cannot be read; Norvi follows no link to its files",
                "put the file or folder it stood for in its place, then start Norvi again");
  }
  const std::string& to = *text;
  const std::string whole = led_path(path, to);
  struct stat st {};
  const bool leads = ::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR && errno != ELOOP);
  if (!leads && errno == ELOOP) {
    return said(path, "is a symbolic link to " + shell_word(to) + ", which leads round in a circle of links",
                "put the file or folder it stood for in its place, then start Norvi again");
  }
  if (!leads) {
    return said(path,
                "is a symbolic link to " + shell_word(to) + ", which leads nowhere: " + shell_word(plain_path(whole)) +
                    " is not there (on a disk that is not mounted, say, or moved or removed)",
                "bring " + shell_word(plain_path(whole)) + " back (mount the disk that holds it, or put it back where "
                "it was), then start Norvi again, which then tells what mends the link");
  }
  if (std::optional<PathMend> owners = owners_link(path, to, refused.path)) return *owners;
  const bool folder = !last || refused.form == Form::kFolder;
  const bool record = last && (refused.form == Form::kRecord || refused.form == Form::kJsonRecord ||
                               refused.form == Form::kKeyRecord || refused.form == Form::kBoundKeyRecord);
  struct stat at {};
  const bool may_be_own = ::lstat(whole.c_str(), &at) == 0 && at.st_uid == ::geteuid() &&
                          ((folder && S_ISDIR(at.st_mode)) || (record && S_ISREG(at.st_mode)));
  const std::string finding = "is a symbolic link" + led_to(path) + "; Norvi follows no link to its files";
  if (!may_be_own) {
    return link_aside(path, finding + ", so the link alone is set aside, and what it leads to stays where it is, as "
                                      "it is");
  }
  return PathMend{path, finding,
                  kept_there_words(path, whole) + ", then start Norvi again; if it is not, set the link alone aside, "
                  "and what it leads to stays where it is, as it is",
                  link_aside_command(path), false};
}

// The missing `path`, whose folder `folder` (looked at as `above`) is there: why it could not be made in it, where
// that is to be seen now (a folder that does not let the owner make it, a disk read-only or full).
std::optional<PathMend> unmade_mend(const std::string& path, const std::string& folder, const struct stat& above,
                                    const std::string& me) {
  if (!S_ISDIR(above.st_mode)) return std::nullopt;
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 && errno == EACCES) {
    if (above.st_uid == ::geteuid()) {
      return mended_by(folder, "does not let you make anything in it (mode " + mode_text(above.st_mode) + "), so " +
                                   shell_word(path) + " cannot be made",
                       owner_chmod_command(folder, "u+wx"));
    }
    // Given back by the administrator only where it stands in a folder of the owner's own (a folder of theirs made
    // by another user); a folder of the system, or of another user's, is not theirs to take.
    return given_back_on_the_way(folder,
                                 "belongs to the user " + shell_word(user_called(above.st_uid)) +
                                     " and does not let you (" + shell_word(me) + ") make anything in it, so " +
                                     shell_word(path) + " cannot be made",
                                 above, me);
  }
  return disk_mend(folder, path);
}

// Whether the regular file at `path` (no link at its end) is the owner's and holds JSON, as an identity record does.
bool json_of_the_owner(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         holds_json(path) == true;
}

// Where the identity record missing at `path` lies set aside beside its name (its name, a suffix a told command gives,
// "-2" to "-999"), the first by name: a regular file of the owner's that holds JSON. Its whole path; nullopt where
// none does.
std::optional<std::string> set_aside_identity(const std::string& path) {
  const std::string folder = parent_of(path);
  const std::string name = last_name(path);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() || name.empty()) return std::nullopt;
  std::vector<std::string> found;
  (void)list_directory(dir.get(), [&](std::string_view entry) -> FsStatus {
    if (mend_leftover_base(entry) == std::optional<std::string_view>(name)) found.emplace_back(entry);
    return FsStatus();
  });
  std::sort(found.begin(), found.end());
  for (const std::string& entry : found) {
    if (json_of_the_owner(folder + "/" + entry)) return folder + "/" + entry;
  }
  return std::nullopt;
}

// The identity record, missing at `path` where what Norvi keeps beside it was made under the identity it held: Norvi
// makes none anew there, so only that record mends it, from where it lies set aside or from a backup. A link set
// aside in its place is named with where it led: what it leads to may be Norvi's own record, moved there by the
// owner, or the Free edition's, or another program's; only the owner knows, and only their own hand moves it.
PathMend missing_identity(const std::string& path) {
  std::string from = "a backup";
  if (const std::optional<std::string> aside = set_aside_identity(path)) {
    from = shell_word(*aside) + ", where it lies set aside, or from a backup";
  }
  std::string finding =
      "is missing, and what Norvi keeps beside it (your family ledger, preferences, life profile or mail waiting to be "
      "sent, your data moved from the Free edition, or your unsent messages and routing choices for your Tarve) was "
      "made under the identity it held, so Norvi makes no new one in its place";
  std::string words = "put it back from " + from + ", then start Norvi again";
  for (const SetAsideLink& link : set_aside_links(path)) {
    if (!json_of_the_owner(link.led_to)) continue;
    finding += "; the symbolic link set aside as " + shell_word(link.link) + " leads to " +
               shell_word(where_led(link.led_to));
    words = kept_there_words(path, link.led_to) + ", then start Norvi again; if it is not (the Free edition's, say, "
            "or another program's), leave it where it is, and " + words;
    break;
  }
  return said(path, std::move(finding), std::move(words));
}

}  // namespace

namespace {
std::optional<PathMend> mend_plain_path(const RefusedPath& refused);
}  // namespace

std::optional<std::string_view> mend_leftover_base(std::string_view name) {
  std::string_view rest = name;
  // A "-N" a taken name was given, N from 2 on, without leading zeros.
  if (const std::size_t dash = rest.rfind('-'); dash != std::string_view::npos) {
    const std::string_view digits = rest.substr(dash + 1);
    int number = 0;
    bool plain = !digits.empty() && digits.size() <= 3 && digits.front() != '0';
    for (char c : digits) {
      plain = plain && c >= '0' && c <= '9';
      if (plain) number = number * 10 + (c - '0');
    }
    if (plain && number >= 2 && number <= kLastLeftoverNumber) rest = rest.substr(0, dash);
  }
  for (const char* suffix : {kAsideSuffix, kMovingSuffix, kCopySuffix, kBrokenSuffix}) {
    const std::string_view tail(suffix);
    if (rest.size() > tail.size() && rest.substr(rest.size() - tail.size()) == tail) {
      return name.substr(0, rest.size() - tail.size());
    }
  }
  return std::nullopt;
}

std::optional<PathMend> mend_refused_path(const RefusedPath& given) {
  // Something of the owner's that no command can tell apart from what else they keep: the words that name it say it.
  if (given.form == Form::kStray) return std::nullopt;
  const RefusedPath refused{plain_path(given.path), given.form};
  std::optional<PathMend> mend = mend_plain_path(refused);
  // Nothing wrong with what the plain path names, where the path was given with a "." piece: that is what refused it.
  if (!mend && split_absolute(refused.path, DotPolicy::kRefuse) && !split_absolute(given.path, DotPolicy::kRefuse)) {
    return dotted_mend(refused.path);
  }
  return mend;
}

namespace {

// mend_refused_path of the path in its plain form.
std::optional<PathMend> mend_plain_path(const RefusedPath& refused) {
  auto names = split_absolute(refused.path, DotPolicy::kSkip);
  if (!names) return std::nullopt;
  const std::string me = user_called(::geteuid());
  const bool empty_file = refused.form == Form::kEmptyRecord;
  std::string path;
  struct stat st {};
  if (::lstat("/", &st) != 0) return std::nullopt;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const struct stat above = st;
    path += "/" + (*names)[i];
    if (::lstat(path.c_str(), &st) != 0) {
      const std::string folder = parent_of(path);
      if (errno == ENOENT && i + 1 == names->size() && refused.form == Form::kBoundKeyRecord) {
        return missing_identity(path);
      }
      if (errno == ENOENT) return unmade_mend(path, folder, above, me);
      if (errno != EACCES) return std::nullopt;
      // The folder above cannot be searched: another user's, or its mode shuts its owner out.
      if (above.st_uid != ::geteuid()) {
        return given_back_on_the_way(folder,
                                     "belongs to the user " + shell_word(user_called(above.st_uid)) +
                                         " and is not open to you (" + shell_word(me) + ")",
                                     above, me);
      }
      // Opened to its owner alone, nothing else of its mode changed: a folder on the way may be the home's own.
      return mended_by(folder, "has mode " + mode_text(above.st_mode) + " and is not open to you",
                       owner_chmod_command(folder, kOpenModes));
    }
    const bool last = i + 1 == names->size();
    if (S_ISLNK(st.st_mode)) {
      if (last && (refused.form == Form::kTakenFolder || refused.form == Form::kTakenRecord)) {
        return link_aside(path, "is a symbolic link" + led_to(path) + ", where Norvi keeps a " +
                                    (refused.form == Form::kTakenFolder ? "folder" : "file") +
                                    " of its own; Norvi follows no link to its files, and what the link leads to "
                                    "stays where it is, as it is");
      }
      if (last && empty_file) {
        return link_aside(path, "is a symbolic link" + led_to(path) +
                                    ", where Norvi keeps an empty file of its own; Norvi follows no link to its files, "
                                    "and what the link leads to stays where it is, as it is");
      }
      return link_mend(path, refused, last);
    }
    if (!last && !S_ISDIR(st.st_mode)) return aside(path, "is not a folder, where a folder belongs");
  }
  if (refused.form == Form::kTakenFolder) return set_aside(path, taken_finding(st, me));
  if (refused.form == Form::kTakenRecord) return set_aside(path, taken_record_finding(st, me));
  const bool folder = refused.form == Form::kFolder;
  if (folder && !S_ISDIR(st.st_mode)) return aside(path, "is not a folder, where a folder belongs");
  if (empty_file && !S_ISREG(st.st_mode)) {
    return set_aside(path, "is not a regular file, where Norvi keeps an empty file of its own");
  }
  if (!folder && !S_ISREG(st.st_mode)) return aside(path, "is not a regular file, where a file belongs");
  if (empty_file && st.st_size != 0) {
    // Norvi never writes into it: what it holds came from elsewhere, and may be someone's.
    return set_aside(path, "holds " + std::to_string(st.st_size) + (st.st_size == 1 ? " byte" : " bytes") +
                               " where Norvi keeps an empty file of its own; Norvi never writes into it, so what it "
                               "holds is not Norvi's");
  }
  if (st.st_uid != ::geteuid()) {
    const std::string whose =
        "belongs to the user " + shell_word(user_called(st.st_uid)) + ", not to you (" + shell_word(me) + ")";
    // A file of another user's with more than one name (a backup of theirs made with hard links, say): giving it to
    // the owner would give every other name the same owner. The administrator replaces it by a copy of itself first,
    // every other name left as it is, and the next start gives that copy back.
    if (!folder && S_ISREG(st.st_mode) && st.st_nlink != 1 && in_own_folder(path)) {
      return mended_by(path,
                       whose + ", and has " + std::to_string(st.st_nlink) + " names (hard links) where it must have one",
                       copy_back_command(path), true);
    }
    return given_back(path, whose, folder, me);
  }
  if (!folder && st.st_nlink != 1) {
    // Copied to a name that nothing holds when told; run later, a copy name taken meanwhile is left as it is
    // (cp -n), and the command goes on only with a copy of the file there.
    return mended_by(path, "has " + std::to_string(st.st_nlink) + " names (hard links) where it must have one",
                     copy_back_command(path));
  }
  const mode_t wanted = folder ? 0700 : 0600;
  if ((st.st_mode & 07777) != wanted) {
    return mended_by(path,
                     std::string("has mode ") + mode_text(st.st_mode) + " where it must be " + mode_text(wanted) +
                         (folder ? " (yours alone)" : " (readable and writable by you alone)"),
                     owner_chmod_command(path, mode_text(wanted).substr(1)));
  }
  if (refused.form == Form::kJsonRecord && holds_json(path) == false) {
    return PathMend{path, "does not hold valid JSON",
                    "restore it from a backup, or move it aside and Norvi starts without what it held",
                    move_aside_command(path, kBrokenSuffix), false};
  }
  if (refused.form == Form::kKeyRecord && holds_json(path) == false) {
    // Nothing is bound to it yet: set aside as it is, it makes room for a new identity, which the Tarve knows only
    // once paired again.
    return PathMend{path, "does not hold valid JSON",
                    "set it aside as it is, and Norvi makes itself a new identity on this computer at its next start; "
                    "what the old one held cannot be read, so pair Norvi with your Tarve again then",
                    move_aside_command(path, kBrokenSuffix), false};
  }
  if (refused.form == Form::kBoundKeyRecord && holds_json(path) == false) {
    // Moved aside, it would leave Norvi nothing to start with: it never makes it anew beside what is bound to it.
    return said(path, "does not hold valid JSON",
                "put it back from a backup, then start Norvi again: it holds Norvi's identity on this computer, under "
                "which what Norvi keeps beside it was made, and which Norvi cannot make again");
  }
  // Nothing wrong with the file or folder itself: the system that refuses the owner access to it, or a disk that
  // refuses every write, is what stopped it.
  if (refused_by_system(path)) {
    return said(path,
                "is yours alone, as it must be, and the system refuses you access to it all the same: a security "
                "policy (such as AppArmor or SELinux) or the network mount that holds it",
                "ask whoever manages that policy or mount to let you use it, then start Norvi again");
  }
  return disk_mend(path, std::string());
}

}  // namespace

std::optional<PathMend> mend_refused_store_path(const RefusedPath& refused) {
  std::optional<PathMend> mend = mend_refused_path(refused);
  if (!mend || !mend->command.empty()) return mend;
  const std::optional<std::string> whole = link_leads_nowhere(mend->path);
  if (!whole || at_or_above_a_home(mend->path, plain_path(refused.path))) return mend;
  return link_aside(mend->path, "is a symbolic link" + led_to(mend->path) + ", which leads nowhere: " +
                                    shell_word(*whole) +
                                    " is not there (on a disk that is not mounted, say, or moved or removed); Norvi "
                                    "follows no link to its files, so the link alone is moved aside, as it is, and "
                                    "still says where it led; Norvi makes its own anew in its place");
}

std::string told_mend(const PathMend& mend) {
  std::string out = shell_word(plain_path(mend.path)) + " " + mend.finding + ". To mend it";
  if (mend.administrator) out += kAsRoot;
  out += ": " + mend.words;
  if (!mend.command.empty()) out += (mend.words.empty() ? "" : ": ") + mend.command;
  return out;
}

std::string explain_refused_path(const RefusedPath& refused) {
  if (std::optional<PathMend> mend = mend_refused_path(refused)) return told_mend(*mend);
  return "the file or folder concerned: " + shell_word(plain_path(refused.path));
}

PathMend aside_mend(const std::string& path, std::string finding) {
  const std::string plain = plain_path(path);
  struct stat st {};
  if (::lstat(plain.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return link_aside(plain, std::move(finding));
  return aside(plain, std::move(finding));
}

std::vector<SetAsideLink> set_aside_links(const std::string& path) {
  const std::string plain = plain_path(path);
  const std::string folder = parent_of(plain);
  const std::string name = last_name(plain);
  std::vector<SetAsideLink> out;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() || name.empty()) return out;
  std::vector<std::string> found;
  (void)list_directory(dir.get(), [&](std::string_view entry) -> FsStatus {
    const std::string_view rest = entry.substr(std::min(entry.size(), name.size()));
    if (mend_leftover_base(entry) == std::optional<std::string_view>(name) && rest.rfind(kAsideSuffix, 0) == 0) {
      found.emplace_back(entry);
    }
    return FsStatus();
  });
  std::sort(found.begin(), found.end());
  for (const std::string& entry : found) {
    const std::string link = folder == "/" ? "/" + entry : folder + "/" + entry;
    if (const std::optional<std::string> to = link_text(link)) out.push_back({link, plain_path(led_path(link, *to))});
  }
  return out;
}

bool home_moves_whole(const std::string& home, const std::string& new_home, const std::string& own) {
  if (!inside_components(own, home) || same_components(own, home)) return false;
  const auto below = path_components(own).size() - path_components(home).size();
  const auto parts = path_components(own);
  std::string at = plain_path(home);
  std::string there = plain_path(new_home);
  for (std::size_t i = parts.size() - below; i < parts.size(); ++i) {
    const std::string_view name = parts[i];
    auto names = directory_names(at);
    // A folder that cannot be listed may hold what Norvi reads: nothing proves that it would not be lost.
    if (!names) return false;
    for (const std::string& entry : *names) {
      if (!kin_beside(entry, name, i > parts.size() - below)) continue;
      struct stat st {};
      if (::lstat(join_path(there, entry).c_str(), &st) != 0) return false;
    }
    at = join_path(at, name);
    there = join_path(there, name);
  }
  return true;
}

std::string kept_there_words(const std::string& path, const std::string& led_to) {
  const std::string plain = plain_path(path);
  const std::string where = where_led(led_to);
  std::string ways = "move it back to " + shell_word(plain) + " yourself";
  if (const auto variable = variable_reaching(plain, where)) {
    ways = "keep it there by setting " + variable->first + " to " + shell_word(variable->second) +
           ", which reaches it with no link, or " + ways;
  }
  return "if " + shell_word(where) + " is Norvi's own, moved there by you, " + ways;
}

bool refused_by_system(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !S_ISREG(st.st_mode)) return false;
  const mode_t open_to_owner = folder ? 0500 : 0400;
  if ((st.st_mode & open_to_owner) != open_to_owner) return false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
  return !fd.valid() && (errno == EACCES || errno == EPERM);
}

std::optional<std::string> link_leads_nowhere(const std::string& path) {
  const std::optional<std::string> to = link_text(path);
  if (!to) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return std::nullopt;
  return led_path(path, *to);
}

}  // namespace norvi::fs
