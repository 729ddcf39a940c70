/*
 * Finds git repositories under the home directory and turns their newest commits into two JSON
 * replies: one merged page over all repositories, and one card per repository with its branch. The
 * list comes from a configuration file or, failing that, a scan of the home folder; each
 * repository is then read by a git child process whose output is parsed while it arrives. A
 * repository that cannot be read raises a count in the reply instead of failing it. Only a missing
 * or relative home makes a whole request fail. The two commands registered at the end run these
 * requests with HOME.
 */
#include "workspace/commits.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

#include "platform/environment.hpp"
#include "platform/file_paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace commits {

namespace {

namespace fs = norvi::fs;
namespace text = norvi::text;
namespace process = norvi::process;

constexpr const char kCommitsSchema[] = "velko.norvi.commits.v1";
constexpr const char kProjectsSchema[] = "velko.norvi.project_explorer.v1";
constexpr const char kNoHome[] = "No home directory.";
// The time for one repository's whole read: read_git_log turns it into a single end point that the
// log command and the follow-up HEAD check share.
constexpr std::chrono::milliseconds kGitDeadline{2500};
constexpr std::size_t kRepoChars = 48, kAuthorChars = 40, kSubjectChars = 140, kBranchChars = 100;
// A UTF-8 code point takes at most 4 bytes, so 160 kept bytes hold at least 40 author characters.
// The byte cut made while reading therefore never shortens what the character cut would show;
// changing one limit without the other stops the build.
static_assert(kFieldBytes[2] == 4 * kAuthorChars && kFieldBytes[3] == 4 * kSubjectChars);
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::string_view kHeadPrefix = "ref: refs/heads/";

// Variables that would make git read another repository, index or object store than the one named by -C, or
// carry configuration past our -c settings (a hook path, an fsmonitor command).
constexpr const char* kRedirectingVariables[] = {
    "GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
    "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"};

Json now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number in the
  // unsigned cast; it becomes 0.
  return Json(static_cast<std::uint64_t>(ms < 0 ? 0 : ms));
}

// A ".git" that is a plain file, as in linked worktrees and submodules, does not count.
// checked_out_branch relies on this, since it reads HEAD from inside ".git".
bool is_dot_git_directory(const std::string& dir) {
  auto id = fs::identity_following(fs::join_path(dir, ".git"));
  return id && id->is_directory();
}

// A path without components, such as "/", gives an empty name.
std::string last_component(const std::string& path) {
  const auto parts = fs::path_components(path);
  return parts.empty() ? std::string() : std::string(parts.back());
}

process::Environment git_environment() {
  process::Environment env = process::current_environment();
  for (const char* name : kRedirectingVariables) process::env_unset(env, name);
  // The numbered pairs of GIT_CONFIG_COUNT.
  std::vector<std::string> pairs;
  // Names are gathered first and removed in a second loop, because removing entries while walking
  // the same environment would upset the iteration. "GIT_CONFIG_KEY_0=core.pager" is gathered as
  // "GIT_CONFIG_KEY_0".
  for (const auto& entry : env) {
    if (entry.rfind("GIT_CONFIG_KEY_", 0) == 0 || entry.rfind("GIT_CONFIG_VALUE_", 0) == 0) {
      pairs.push_back(entry.substr(0, entry.find('=')));
    }
  }
  for (const auto& name : pairs) process::env_unset(env, name);
  // With no prompt git fails instead of waiting for credentials, without optional locks a read
  // does not compete with the owner's own git commands, and the system-wide configuration is left
  // out. The user's own git configuration still applies.
  process::env_set(env, "GIT_TERMINAL_PROMPT", "0");
  process::env_set(env, "GIT_OPTIONAL_LOCKS", "0");
  process::env_set(env, "GIT_CONFIG_NOSYSTEM", "1");
  return env;
}

// True for an empty string as well, so parse_commit checks the length first.
bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// An unsigned decimal that fits 64 bits, with at most one leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a next digit 5
    // passes and gives the largest 64-bit value, while a 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Json commit_json(const Commit& c, bool with_repo) {
  Json j{{"hash", c.hash}, {"at", c.at}, {"author", c.author}, {"subject", c.subject}};
  if (with_repo) j["repo"] = c.repo;
  return j;
}

// An absent, empty or relative home is refused; a relative one would make every path built from it
// depend on the working directory.
std::optional<std::string> home_of(const std::optional<std::string>& home) {
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  return *home;
}

// Keeps the file's order. Entries that are not strings, do not resolve, lie outside home or have
// no ".git" directory are dropped one by one without spoiling the rest; text that is not a JSON
// array gives an empty list.
std::vector<std::string> configured(const std::string& home, std::string_view bytes) {
  std::vector<std::string> list;
  auto parsed = norvi::parse_strict(bytes);
  if (!parsed.ok() || !parsed->is_array()) return list;
  // A symlinked HOME: repositories resolve to paths under its canonical form.
  auto canonical_home = fs::canonical_path(home);
  for (const Json& element : *parsed) {
    if (!element.is_string()) continue;
    auto canonical = fs::canonical_path(element.get_ref<const std::string&>());
    if (!canonical) continue;
    const bool inside = fs::inside_components(*canonical, home) ||
                        (canonical_home && fs::inside_components(*canonical, *canonical_home));
    if (!inside || !is_dot_git_directory(*canonical)) continue;
    // Compared after resolving, so two spellings of one repository, or a link and its target, are
    // listed once and do not have their commits shown twice.
    const bool seen = std::any_of(list.begin(), list.end(),
                                  [&](const std::string& p) { return fs::same_components(p, *canonical); });
    if (!seen) list.push_back(*canonical);
  }
  if (list.size() > kMaxRepositories) list.resize(kMaxRepositories);
  return list;
}

std::vector<std::string> scanned(const std::string& home) {
  std::vector<std::string> list;
  auto names = fs::directory_names(home);
  if (!names) return list;
  // Sorting comes before the cap, so the same folders are chosen on each run whatever order the
  // directory lists them in.
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    auto lower = text::to_lower_per_code_point(text::utf8_lossy(name));
    if (!lower || lower->size() < 5) continue;
    if (lower->rfind("norvi", 0) != 0 && lower->rfind("velko", 0) != 0) continue;
    bool refused = false;
    for (const char* word : {"tmp", "audit", "fresh-clone", "backup", "inspect"}) {
      if (lower->find(word) != std::string::npos) refused = true;
    }
    if (refused) continue;
    const std::string path = fs::join_path(home, name);
    if (!is_dot_git_directory(path)) continue;
    // The ".git" check follows links, so a linked folder gets this far; it is dropped here, which
    // keeps a repository from appearing under both its own name and a link's.
    auto self = fs::identity_no_follow(path);
    if (!self || !*self || (*self)->is_symlink()) continue;
    list.push_back(path);
    if (list.size() == kMaxRepositories) break;
  }
  return list;
}

}  // namespace

// Counts code points, not bytes, and cuts before trimming, so leading white space uses up the
// allowance: with max 4, "  abcd" is cut to "  ab" and returned as "ab".
std::string bounded_trimmed_text(std::string_view input, std::size_t max) {
  const std::string valid = text::valid_utf8(input) ? std::string(input) : text::utf8_lossy(input);
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < valid.size() && count < max;) {
    const auto cp = text::decode_at(valid, i);
    const std::size_t n = cp.length ? cp.length : 1;
    kept.append(valid, i, n);
    ++count;
    i += n;
  }
  return std::string(text::trim_white_space(kept));
}

// Cuts first and escapes afterwards, so no escape is split; the result can therefore be longer
// than max. A byte that starts no valid sequence counts as one character.
std::string shown_repo_name(std::string_view name, std::size_t max) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < name.size() && count < max; ++count) {
    const std::size_t n = text::utf8_sequence(name, end);
    end += n ? n : 1;
  }
  return text::escaped_name(name.substr(0, end));
}

std::vector<std::string> repositories(const std::string& home) {
  auto file = fs::read_following(fs::join_path(home, ".config/velko-norvi/commit-repos.json"), kConfigLimit);
  // Larger than the bound: read as text that does not parse, so no scan follows.
  if (!file && file.kind() == fs::FsError::kTooLarge) return {};
  // Only a file that is absent, unreadable or not UTF-8 leads to the scan. A readable file decides
  // alone, even when it holds "[]" or broken JSON: then no repository is listed.
  if (!file || !text::valid_utf8(file->bytes)) return scanned(home);
  return configured(home, file->bytes);
}

namespace {

// git's own options that keep a read from writing, running hooks or an fsmonitor, before the subcommand.
std::vector<std::string> git_command(const std::string& repo, std::vector<std::string> subcommand) {
  std::vector<std::string> argv = {"git", "-C", repo, "--no-optional-locks", "-c", "core.fsmonitor=false",
                                   "-c", "core.hooksPath=/dev/null"};
  argv.insert(argv.end(), std::make_move_iterator(subcommand.begin()), std::make_move_iterator(subcommand.end()));
  return argv;
}

// Success here means only that git ran to its end in time; a non-zero exit is still returned as a
// result, and the caller must look at it.
norvi::Result<process::RunResult> run_git(std::vector<std::string> argv, process::RunOptions options,
                                          std::chrono::steady_clock::time_point deadline) {
  process::SpawnSpec launch;
  launch.program = process::Program::on_path("git");
  launch.argv = std::move(argv);
  launch.environment = git_environment();
  launch.own_process_group = true;
  launch.std_in = process::Stdio::kNull;
  launch.std_err = process::Stdio::kNull;
  const auto left = deadline - std::chrono::steady_clock::now();
  // Rounded up, so 0.4 ms left becomes 1 ms rather than 0; a deadline already passed gives 0, not
  // a negative time.
  options.deadline = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
  auto run = process::run_captured(std::move(launch), options);
  if (!run.ok()) {
    if (run.status().code() == process::kSpawnFailed) return norvi::Status::Error("GIT", "git is not available");
    return norvi::Status::Error("GIT", "git failed");
  }
  if (run->timed_out || run->output_timed_out) return norvi::Status::Error("GIT", "git took too long");
  return std::move(*run);
}

// Whether HEAD names a branch that has no commit yet: `git log` fails there, and the repository is read all the
// same (it has nothing to list). rev-parse exits with 1 for a name that does not resolve, 128 when the
// repository itself cannot be read.
norvi::Result<bool> head_is_unborn(const std::string& repo, std::chrono::steady_clock::time_point deadline) {
  process::RunOptions options;
  options.cap = 256;
  auto run = run_git(git_command(repo, {"rev-parse", "-q", "--verify", "HEAD"}), options, deadline);
  if (!run.ok()) return run.status();
  return !run->exit.signaled && run->exit.code == 1;
}

}  // namespace

LogReader::LogReader(std::string repo_name, std::size_t max_commits)
    : repo_name_(std::move(repo_name)), max_commits_(max_commits) {}

// Parts may break anywhere, even inside a field, so the open field and its index stay in the
// members between calls. Four fields, each ended by a NUL, make one commit.
void LogReader::feed(std::string_view part) {
  while (!part.empty()) {
    const std::size_t end = part.find('\0');
    const std::string_view piece = part.substr(0, end);
    LogField& field = fields_[next_];
    // With a 160-byte field that already holds 150, a piece of 25 adds 10 bytes and marks the
    // field cut. The rest is skipped, so memory stays bounded however long a subject is.
    const std::size_t room = kFieldBytes[next_] - std::min(kFieldBytes[next_], field.kept.size());
    field.kept.append(piece.substr(0, room));
    field.cut = field.cut || piece.size() > room;
    // No NUL yet: the field goes on in the next part. A record still open when the output ends is
    // never turned into a commit.
    if (end == std::string_view::npos) return;
    part.remove_prefix(end + 1);
    if (++next_ < fields_.size()) continue;
    if (commits_.size() < max_commits_) {
      if (auto c = parse_commit(repo_name_, fields_)) commits_.push_back(std::move(*c));
    }
    // Runs also for records that were refused or came after the limit, so that the next record
    // starts at its hash with no cut mark left over.
    fields_ = {};
    next_ = 0;
  }
}

std::optional<Commit> parse_commit(std::string_view repo_name, const std::array<LogField, 4>& fields) {
  const LogField& hash = fields[0];
  // A cut hash or time is refused because a shortened one would be wrong, whereas a cut author or
  // subject is merely shorter.
  if (hash.cut || hash.kept.size() < 7 || !all_hex(hash.kept)) return std::nullopt;
  const auto at = fields[1].cut ? std::nullopt : parse_u64(fields[1].kept);
  if (!at) return std::nullopt;
  Commit c;
  c.repo = shown_repo_name(repo_name, kRepoChars);
  c.hash = hash.kept.substr(0, 8);
  c.at = *at;
  c.author = bounded_trimmed_text(fields[2].kept, kAuthorChars);
  c.subject = bounded_trimmed_text(fields[3].kept, kSubjectChars);
  return c;
}

std::vector<Commit> parse_log(std::string_view repo_name, std::string_view output, std::size_t max_commits) {
  LogReader reader{std::string(repo_name), max_commits};
  reader.feed(output);
  return reader.take();
}

norvi::Result<std::vector<Commit>> read_git_log(const std::string& repo, unsigned count) {
  const auto deadline = std::chrono::steady_clock::now() + kGitDeadline;
  LogReader reader{last_component(repo), count};
  process::RunOptions options;
  // The callback holds a reference to the reader, which must outlive the run; commits are taken
  // only after run_git has returned.
  options.each_part = [&reader](std::string_view part) { reader.feed(part); };
  auto run = run_git(git_command(repo, {"log", "-z", "-n", std::to_string(count), "--no-color",
                                        "--no-show-signature", "--format=%H%x00%at%x00%an%x00%s"}),
                     std::move(options), deadline);
  if (!run.ok()) return run.status();
  if (run->output.read_failed) return norvi::Status::Error("GIT", "git failed");
  // Commits parsed before a failing exit are dropped, so a partly read repository counts as failed
  // rather than showing an incomplete list.
  if (!run->exit.success()) {
    // A repository git refuses (another user's, a damaged one, one that is no repository) is not read; a branch
    // without commits is, and lists nothing.
    auto unborn = head_is_unborn(repo, deadline);
    if (!unborn.ok()) return unborn.status();
    if (!*unborn) return norvi::Status::Error("GIT", "git failed");
    return std::vector<Commit>();
  }
  return reader.take();
}

std::optional<std::string> checked_out_branch(const std::string& repo) {
  auto head = fs::read_following(fs::join_path(repo, ".git/HEAD"), kHeadLimit);
  if (!head) return std::nullopt;
  std::string_view first = head->bytes;
  first = first.substr(0, first.find('\n'));
  first = text::trim_white_space(first);
  // The prefix has 16 bytes, so 17 to 116 leaves a branch name of 1 to 100 bytes; a longer name
  // gives no branch instead of a cut one. A detached HEAD holds a bare hash, fails the prefix test
  // and is shown as null.
  if (first.size() < 17 || first.size() > 116 || first.substr(0, kHeadPrefix.size()) != kHeadPrefix) {
    return std::nullopt;
  }
  return bounded_trimmed_text(first.substr(kHeadPrefix.size()), kBranchChars);
}

std::optional<Json> project_of(const std::string& repo, std::uint64_t& failed) {
  auto read = read_git_log(repo, kProjectCount);
  if (!read.ok()) {
    ++failed;
    return std::nullopt;
  }
  const std::string name = last_component(repo);
  const std::vector<Commit>& parsed = *read;
  Json list = Json::array();
  for (const auto& c : parsed) list.push_back(commit_json(c, false));
  const auto branch = checked_out_branch(repo);
  return Json{{"repo", shown_repo_name(name, kRepoChars)},
              {"path", text::escaped_name(repo)},
              {"branch", branch ? Json(*branch) : Json(nullptr)},
              {"latest", parsed.empty() ? 0 : parsed.front().at},
              {"commits", std::move(list)}};
}

norvi::Result<Json> recent_commits(const std::optional<std::string>& home_value) {
  const auto home = home_of(home_value);
  if (!home) return norvi::Status::Error("COMMITS", kNoHome);
  const auto repos = repositories(*home);
  std::uint64_t failed = 0;
  std::vector<Commit> all;
  for (const auto& repo : repos) {
    auto read = read_git_log(repo, kPageCount);
    if (!read.ok()) {
      ++failed;
      continue;
    }
    for (auto& c : *read) all.push_back(std::move(c));
  }
  // Newest first across repositories; commits with equal times keep the order of the repository
  // list. The page is cut only after this sort, so a busy repository late in the list is not left
  // out.
  std::stable_sort(all.begin(), all.end(), [](const Commit& a, const Commit& b) { return a.at > b.at; });
  if (all.size() > kPageCommits) all.resize(kPageCommits);
  Json list = Json::array();
  for (const auto& c : all) list.push_back(commit_json(c, true));
  return Json{{"schema", kCommitsSchema},
              {"at", now_ms()},
              {"repos", repos.size()},
              {"failed", failed},
              {"commits", std::move(list)}};
}

norvi::Result<Json> project_explorer(const std::optional<std::string>& home_value) {
  const auto home = home_of(home_value);
  if (!home) return norvi::Status::Error("COMMITS", kNoHome);
  std::uint64_t failed = 0;
  std::vector<Json> cards;
  for (const auto& repo : repositories(*home)) {
    if (auto card = project_of(repo, failed)) cards.push_back(std::move(*card));
  }
  std::stable_sort(cards.begin(), cards.end(), [](const Json& a, const Json& b) {
    return a["latest"].get<std::uint64_t>() > b["latest"].get<std::uint64_t>();
  });
  return Json{{"schema", kProjectsSchema}, {"at", now_ms()}, {"failed", failed}, {"projects", Json(cards)}};
}

norvi::Result<Json> recent_commits() { return recent_commits(norvi::env_value("HOME")); }
norvi::Result<Json> project_explorer() { return project_explorer(norvi::env_value("HOME")); }

void register_commit_commands(velko_norvi::CommandLayer& layer) {
  using velko_norvi::BodyResult;
  using velko_norvi::CommandCall;
  auto as_body = [](norvi::Result<Json> (*body)()) {
    // The function pointer is captured by value because the returned handler outlives this call.
    // An error reaches the caller as a rejection carrying the status text.
    return [body](const CommandCall&) {
      auto reply = body();
      if (!reply.ok()) return BodyResult::reject(Json(reply.status().text()));
      return BodyResult::resolve(std::move(*reply));
    };
  };
  // The cast names the overload without arguments, the one that looks up HOME when the command is
  // called.
  layer.set_body("norvi_recent_commits", as_body(static_cast<norvi::Result<Json> (*)()>(&recent_commits)));
  layer.set_body("norvi_project_explorer", as_body(static_cast<norvi::Result<Json> (*)()>(&project_explorer)));
}

}  // namespace commits
