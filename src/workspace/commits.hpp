// Commit history and the project explorer: two read-only panels over the owner's local git repositories.
//
// Both read one list of at most ten repositories (from ".config/velko-norvi/commit-repos.json" under HOME, or a
// scan of HOME for "norvi…"/"velko…" folders holding ".git") and ask the installed git for each repository's log.
// Nothing is written, nothing leaves the machine, no lock or shared state is taken: every invocation computes its
// answer afresh. git runs through the shared child-process layer: found on PATH, with this process's environment
// minus the variables that would redirect the repository or inject configuration, plus three of its own; its
// output is read while it runs (32,768 bytes kept, the rest drained) and it is killed after 2.5 seconds. A git run
// that fails is only counted; a git that exits with an error simply gives no lines.
#pragma once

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
inline constexpr std::size_t kOutputCap = 32768;
inline constexpr std::size_t kConfigLimit = 1024 * 1024;
inline constexpr unsigned kPageCount = 4;      // commits per repository for the commit page
inline constexpr unsigned kProjectCount = 8;   // commits per repository card
inline constexpr std::size_t kPageCommits = 12;

// One parsed log line.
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

// Runs `git log` once for a repository. The error texts: "git is not available", "git gave no output",
// "git failed", "git took too long" (only counted, never shown).
norvi::Result<std::string> run_git_log(const std::string& repo, unsigned count);

// One output line as a commit of the named repository, or nothing when it does not parse.
std::optional<Commit> parse_commit_line(std::string_view repo_name, std::string_view line);
// Every line of an output that parses, in output order.
std::vector<Commit> parse_commit_lines(std::string_view repo_name, std::string_view output);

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
