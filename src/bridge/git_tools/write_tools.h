// git.init and git.commit: the two tools that change a local repository without a remote.
#pragma once

#include "bridge/git_tools/tools.h"

namespace orrivel::git_tools {

// ---- git.init and git.commit ----

inline constexpr std::string_view kDefaultInitialBranch = "main";
inline constexpr std::size_t kInitialBranchMaxBytes = 128;
inline constexpr std::size_t kCommitMessageMaxBytes = 65536;
inline constexpr std::string_view kDetachedBranchLabel = "HEAD (detached)";

struct GitInitOutcome {
  std::string repoPath;  // the canonical directory
  std::string branch;
  std::string gitDir;
  GitCommandOutput output;
};
struct GitCommitOutcome {
  std::string repoPath;
  std::string branch;  // kDetachedBranchLabel when HEAD named no branch
  std::string commit;
  std::vector<std::string> paths;
  bool all = false;
  GitCommandOutput output;
};

// "invalid_args": "initialBranch must be 1..=128 characters"; "initialBranch must be a plain Git
// branch name (letters, digits, '.', '_', '-', '/')".
GitStatus validate_initial_branch(std::string_view name);
// git.init never re-initialises and never nests: "directory_not_found", "not_a_directory",
// "already_a_repository", "init_failed", "init_indeterminate" besides the runner's kinds. The
// repository stays when the final resolution fails.
GitResult<GitInitOutcome> git_init_op(const GitInitRequest& request);
// Stages the listed paths and commits exactly them (--only), or commits every tracked change
// (--all). "invalid_args", "stage_failed", "commit_failed", "commit_indeterminate" besides the
// runner's and the lookups' kinds. What was staged stays staged when the commit fails.
GitResult<GitCommitOutcome> git_commit_op(const GitCommitRequest& request);
// The two outputs as one: each stream re-bounded, the second's exit code, flags or-ed, durations
// added (saturating).
GitCommandOutput merge_command_outputs(GitCommandOutput first, GitCommandOutput second);
// First text, a line feed when both are non-empty, second text, bounded again; the flag says
// whether bytes were left out.
std::pair<std::string, bool> merge_output_stream(std::string_view first, std::string_view second);

nlohmann::ordered_json serialize_git_init_outcome(const GitInitOutcome& outcome);
nlohmann::ordered_json serialize_git_commit_outcome(const GitCommitOutcome& outcome);
Result<nlohmann::ordered_json> git_init_tool(const HostPin& pin, const GitInitRequest& request);
Result<nlohmann::ordered_json> git_commit_tool(const HostPin& pin, const GitCommitRequest& request);

}  // namespace orrivel::git_tools
