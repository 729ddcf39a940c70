// Commit history and the project explorer: two read-only panels over the owner's local git repositories.
//
// Both read one list of at most ten repositories (from ".config/velko-norvi/commit-repos.json" under HOME, or a
// scan of HOME for "norvi…"/"velko…" folders holding ".git") and ask the installed git for each repository's log.
// Nothing is written, nothing leaves the machine, no lock or shared state is taken: every invocation computes its
// answer afresh. git runs through the shared child-process layer: found on PATH, with this process's environment
// minus the variables that would redirect the repository or inject configuration, plus three of its own, and is
// killed after 2.5 seconds. Its log is read while it runs, one commit after another: four fields ended by NUL,
// which git never writes inside a field, so no byte of an author or a subject can move the fields. Each field keeps
// only the bytes its shown length needs (the rest is read and dropped), so a long subject hides nothing after it,
// and bytes that are not UTF-8 are shown as U+FFFD in that field alone. A repository git refuses or cannot finish
// is counted in "failed"; one whose branch has no commit yet is read and lists nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_layer.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace commits {

using norvi::Json;

inline constexpr std::size_t kMaxRepositories = 10;
inline constexpr std::size_t kConfigLimit = 1024 * 1024;
inline constexpr unsigned kPageCount = 4;      // commits per repository for the commit page
inline constexpr unsigned kProjectCount = 8;   // commits per repository card
inline constexpr std::size_t kPageCommits = 12;

// One commit as git listed it.
struct Commit {
  std::string repo;
  std::string hash;
  std::uint64_t at = 0;
  std::string author;
  std::string subject;
};

// Keeps the first `max` characters, then trims Unicode white space at both ends (so the result may be shorter than
// `max`). A control character inside is kept for the page to show, never dropped: a subject reads as it was
// written. Input that is not UTF-8 has its bad bytes shown as U+FFFD first.
std::string bounded_trimmed_text(std::string_view text, std::size_t max);

// A repository's folder name as names from the disk go to the page: its first `max` characters (a byte outside
// UTF-8 counts as one), every other byte kept and the whole escaped by norvi::text::escaped_name. Nothing in it is
// dropped or trimmed, so a tab, a DEL or a byte that is not UTF-8 is shown, and two folders never look the same.
std::string shown_repo_name(std::string_view name, std::size_t max);

// The repository list for a home folder (absolute), at most ten paths.
std::vector<std::string> repositories(const std::string& home);

// The bytes kept of each log field (hash, author time, author, subject): a whole hash of either object format, the
// longest time a 64-bit number gives (with its "+"), and four bytes for each character the author (40) and the
// subject (140) are shown with. A hash or a time longer than that is no value git writes, and its commit is passed
// over.
inline constexpr std::array<std::size_t, 4> kFieldBytes = {64, 21, 40 * 4, 140 * 4};

// One field of a commit as read: its first bytes, and whether more followed.
struct LogField {
  std::string kept;
  bool cut = false;
};

// A commit of the named repository from its four fields (hash, author time, author, subject), or nothing when the
// hash is not 7 or more hexadecimal digits or the time is not an unsigned decimal of 64 bits (one "+" allowed).
std::optional<Commit> parse_commit(std::string_view repo_name, const std::array<LogField, 4>& fields);

// Reads `git log -z --format=%H%x00%at%x00%an%x00%s` output as it arrives, in parts of any size: the first
// `max_commits` commits that parse, in git's order. A commit whose fields have not all ended is not among them.
class LogReader {
 public:
  LogReader(std::string repo_name, std::size_t max_commits);
  void feed(std::string_view part);
  std::vector<Commit> take() { return std::move(commits_); }

 private:
  std::string repo_name_;
  std::size_t max_commits_;
  std::array<LogField, 4> fields_{};
  std::size_t next_ = 0;
  std::vector<Commit> commits_;
};
// A whole output read at once.
std::vector<Commit> parse_log(std::string_view repo_name, std::string_view output, std::size_t max_commits = 64);

// Runs `git log` for a repository's latest `count` commits. The error texts: "git is not available", "git failed"
// (git refused the repository, ended with an error on a branch that has commits, or its output could not be read),
// "git took too long" (only counted, never shown).
norvi::Result<std::vector<Commit>> read_git_log(const std::string& repo, unsigned count);

// The branch a repository's ".git/HEAD" names, or nothing (detached, another reference, unreadable).
std::optional<std::string> checked_out_branch(const std::string& repo);

// One project card, or nothing (and `failed` counted up) when the git run fails.
std::optional<Json> project_of(const std::string& repo, std::uint64_t& failed);

// The two bodies for a given HOME value (nothing: unset). Fail with "No home directory." when HOME is unset or
// not absolute.
norvi::Result<Json> recent_commits(const std::optional<std::string>& home);
norvi::Result<Json> project_explorer(const std::optional<std::string>& home);
// The same, reading HOME from the environment.
norvi::Result<Json> recent_commits();
norvi::Result<Json> project_explorer();

// Installs the bodies of norvi_recent_commits and norvi_project_explorer.
void register_commit_commands(velko_norvi::CommandLayer& layer);

}  // namespace commits
