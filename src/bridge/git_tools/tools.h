// The git tools' shared part and the two read-only tools: the result writers, the building blocks
// the write tools share, git.status and git.diff, and the executor pattern of every git tool
// (write_tools.h, rewrite.h and push.h hold the others).
//
// Every executor takes the host pin first and verifies it before anything else runs; it returns
// the tool's JSON result (or, for a preflight, its record) or an ErrorRecord {kind, message} whose
// command output stays behind. Every git command goes through the runner (runner.h).
//
// Threads: on a worker of a runtime::WorkerPool the executor runs its operation on the calling
// thread (process::run frees the worker while git runs); anywhere else it runs it on a thread
// named "lumivane-git-tool" and waits for it. Executor errors of its own: "runtime_failed" with
// "spawn Git tool: <error>" or "Git tool thread died: <error>"; "serialization_failed".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/git_tools/requests.h"
#include "bridge/git_tools/runner.h"
#include "bridge/local_tool_host.h"
#include "bridge/runtime.h"

namespace orrivel::git_tools {

using local_tool_host::HostPin;

// ---- Shared records and writers ----

struct GitStatusEntry {
  std::string indexStatus;
  std::string worktreeStatus;
  std::string path;
  std::optional<std::string> originalPath;
  bool operator==(const GitStatusEntry&) const = default;
};

enum class ActionClass { read, write };
std::string_view serialize_action_class(ActionClass action);
// {"exitCode", "stdout", "stderr", "truncated", "timedOut", "halted", "approvalPending",
// "durationMs"}; the raw standard output is never written.
nlohmann::ordered_json serialize_git_command_output(const GitCommandOutput& output);
// Each entry {"indexStatus", "worktreeStatus", "path", "originalPath" (only when present)}.
nlohmann::ordered_json serialize_git_status_entries(const std::vector<GitStatusEntry>& entries);

// ---- Building blocks (status, diff and the write tools) ----

// "invalid_args": "at least one path is required"; "<n> paths exceeds the cap of 256"; "paths
// cannot be empty or contain NUL bytes"; "path is <n> bytes; the cap is 8192"; "path <quoted>
// must stay relative to the repository and cannot contain parent traversal"; "path <quoted> does
// not name a scoped repository path". Accepted paths are passed to git unchanged.
GitStatus validate_repo_paths(const std::vector<std::string>& paths, bool allow_empty);
// The short branch name; none for a detached HEAD. "branch_indeterminate", "branch_failed".
GitResult<std::optional<std::string>> current_branch(const std::filesystem::path& root);
// The branch as a tool shows it: redacted like every other output text. The raw name stays for
// the refs a command names.
std::optional<std::string> shown_branch(std::optional<std::string> branch);
// The HEAD object id; none on an unborn branch. "commit_indeterminate", "commit_lookup_failed".
GitResult<std::optional<std::string>> head_commit(const std::filesystem::path& root);

// The porcelain v1 -z listing. Only whole records are read: one that is not ended by its NUL (a
// listing cut at the capture bound) is left out, together with a rename whose source record is
// cut. "status_parse_failed": "git status returned a malformed porcelain record"; "git status
// omitted the source path for a rename or copy" (a complete listing only).
GitResult<std::vector<GitStatusEntry>> parse_porcelain_status(std::string_view raw, bool complete = true);
// The paths of the entries whose two status letters are both "?", in order.
std::vector<std::string> untracked_status_paths(const std::vector<GitStatusEntry>& entries);

// ---- git.status and git.diff ----

struct GitStatusOutcome {
  std::string repoPath;
  std::optional<std::string> branch;
  std::optional<std::string> commit;
  bool clean = true;
  // As shown: paths redacted. Past kRawStdoutMaxBytes of listing only the whole records before
  // the bound are here, and output.truncated is set.
  std::vector<GitStatusEntry> entries;
  GitCommandOutput output;
};
struct GitDiffOutcome {
  std::string repoPath;
  std::optional<std::string> branch;
  std::optional<std::string> commit;
  bool staged = false;
  std::vector<std::string> paths;
  GitCommandOutput output;
};

GitResult<GitStatusOutcome> git_status_op(const GitStatusRequest& request);
GitResult<GitDiffOutcome> git_diff_op(const GitDiffRequest& request);
nlohmann::ordered_json serialize_git_status_outcome(const GitStatusOutcome& outcome);
nlohmann::ordered_json serialize_git_diff_outcome(const GitDiffOutcome& outcome);

Result<nlohmann::ordered_json> git_status_tool(const HostPin& pin, const GitStatusRequest& request);
Result<nlohmann::ordered_json> git_diff_tool(const HostPin& pin, const GitDiffRequest& request);

// ---- Internal: the executor pattern shared by every tool ----

namespace detail {
// Verifies the pin, then runs `op` on this pool worker or on a "lumivane-git-tool" thread, and
// reduces a GitToolError to its kind and message.
template <class T, class Op>
Result<T> run_git_tool(const HostPin& pin, Op&& op) {
  if (auto pinned = local_tool_host::verify_host_pin(pin); !pinned) return std::unexpected(pinned.error());
  std::optional<GitResult<T>> slot;
  if (runtime::on_pool_worker()) {
    runtime::BlockingScope blocking;
    slot.emplace(op());
  } else {
    auto thread = runtime::spawn_named("lumivane-git-tool", [&slot, &op] { slot.emplace(op()); });
    if (!thread) return fail("runtime_failed", "spawn Git tool: " + thread.error().message);
    if (auto joined = thread->join(); !joined)
      return fail("runtime_failed", "Git tool thread died: " + joined.error().message);
    if (!slot) return fail("runtime_failed", "Git tool thread died: receiving on a closed channel");
  }
  if (!*slot) return std::unexpected(slot->error().record());
  return std::move(**slot);
}

// The text git printed on standard output, unredacted, for parsing (invalid UTF-8 replaced).
std::string parsed_stdout(const GitCommandOutput& output);
// The bound of the unredacted copy kept for small queries (a branch, an object id, a URL).
inline constexpr std::size_t kQueryRawBytes = 65536;
}  // namespace detail

}  // namespace orrivel::git_tools
