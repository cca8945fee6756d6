// The one way the git tools run git: only a root-owned system git, in a cleared and rebuilt
// environment, with per-run settings that switch off hooks, credential and signing programs,
// prompts and unsafe transports; repositories whose own configuration could make git run a
// program or widen its work tree are refused. Every run is raced against the emergency stop, a
// pending owner approval and a deadline, and the whole process group dies when one of them wins.
// Output is kept within a fixed bound (head and tail of each stream) and redacted before it
// leaves the runner.
//
// Everything here blocks the calling thread; process::run frees a pool worker while git runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/error.h"

namespace orrivel::git_tools {

// Time limits by kind of command.
inline constexpr std::chrono::seconds kGitQueryTimeout{20};
inline constexpr std::chrono::seconds kGitWriteTimeout{60};
inline constexpr std::chrono::seconds kGitDestructiveTimeout{120};
// Each output stream keeps its first and its last 32768 bytes.
inline constexpr std::size_t kCaptureHeadBytes = 32768;
inline constexpr std::size_t kCaptureTailBytes = 32768;
// The status listing is also kept whole and unredacted, up to this many bytes, for the parser:
// entries are never read from the bounded, redacted text that is shown.
inline constexpr std::size_t kRawStdoutMaxBytes = 8 * 1024 * 1024;

// Error kinds of the runner (messages as listed).
//   "git_not_found"            "a trusted fixed Git executable was not found"
//   "input_halted"             "the emergency stop is engaged, so no Git operation may start";
//                              "Git command blocked by global halt"; "<label> was killed by the
//                              emergency stop"
//   "approval_pending"         "Git command blocked while human approval is pending"; "<label> was
//                              killed because a human approval prompt became pending"
//   "input_cancelled"          "Git command blocked because its global execution lease expired"
//   "<program>_not_found"      "could not start the required <program> executable: <error>"
//   "spawn_failed"             the same message, any other start failure
//   "io_error"                 "failed while waiting for <program>: <error>"; "could not create the
//                              disabled Git hooks directory <path>: <error>"
//   "timeout"                  "<label> exceeded its bounded timeout and was killed"
//   "invalid_args"             "repoPath is required"; "repoPath must be an explicit absolute path"
//   "repo_not_found"           "repository path cannot be opened: <error>"
//   "not_a_directory"          "repoPath must name a directory"
//   "not_a_repository"         "Git did not return one worktree root, Git directory, and common
//                              directory"; "Git returned an inaccessible repository root: <error>";
//                              the exit-code message of "git rev-parse"
//   "git_metadata_untrusted"   "Git metadata path cannot be canonicalized: <error>"
//   "git_metadata_outside_repository"
//                              "Git metadata must remain inside the canonical authorized repository
//                              boundary"
//   "git_config_untrusted"     "<scope> Git configuration contains executable, credential, include,
//                              rewrite, filter, hook, proxy, or transport settings"; "could not
//                              verify <scope> Git configuration"; "could not verify
//                              extensions.worktreeConfig"; "could not list the submodules of
//                              <path>"; a submodule's scope reads "submodule <path> --local"
//                              (or "--worktree"), its path relative to the top work tree
inline constexpr std::string_view kHaltedMessage = "the emergency stop is engaged, so no Git operation may start";

struct GitCommandRequest {
  std::vector<std::string> args;  // after the program name
  std::chrono::nanoseconds timeout{kGitQueryTimeout};
  std::string program;  // always a trusted_git_binary() result
  std::filesystem::path cwd;
  // Non-zero: also keep standard output whole and unredacted, up to this many bytes.
  std::size_t keepRawStdoutBytes = 0;
  // When set, also handed every chunk of standard output as it is read, unredacted.
  std::function<void(std::string_view)> onStdoutChunk;
};

struct GitCommandOutput {
  std::uint64_t durationMs = 0;
  std::string stdoutText;  // head, omission line, tail; redacted
  std::string stderrText;
  std::optional<std::int32_t> exitCode;  // absent when the child died of a signal
  bool truncated = false;
  bool timedOut = false;
  bool halted = false;
  bool approvalPending = false;
  // Only when the request asked for it. It stays inside the git tools and is never serialised.
  std::string rawStdout;
  // Every byte of standard output is in rawStdout (none past the bound, the reader not stopped);
  // for a request with only onStdoutChunk, every byte was handed to it.
  bool rawStdoutComplete = false;
  bool operator==(const GitCommandOutput&) const = default;
};

// Capture state of one stream, as the runner keeps it and as merged outputs re-bound it.
struct CapturedStream {
  std::string head;  // at most kCaptureHeadBytes
  std::string tail;  // the last kCaptureTailBytes after the head was full
  std::uint64_t totalBytes = 0;
  bool readerStopped = false;
};

struct GitToolError {
  std::string kind;
  std::string message;
  std::optional<std::string> branch;
  std::optional<std::string> remote;
  std::optional<std::string> commit;
  std::optional<GitCommandOutput> output;

  GitToolError() = default;
  GitToolError(std::string k, std::string m) : kind(std::move(k)), message(std::move(m)) {}
  // Errors of shared helpers (the host pin, process start) carry over with kind and message.
  GitToolError(ErrorRecord record) : kind(std::move(record.kind)), message(std::move(record.message)) {}  // NOLINT
  // What leaves an executor: kind and message only.
  ErrorRecord record() const { return ErrorRecord{kind, message}; }
};

template <class T>
using GitResult = std::expected<T, GitToolError>;
using GitStatus = GitResult<void>;

inline std::unexpected<GitToolError> git_fail(std::string kind, std::string message) {
  return std::unexpected(GitToolError(std::move(kind), std::move(message)));
}

GitToolError git_tool_error(std::string kind, std::string message);
void attach_command_output(GitToolError& error, const GitCommandOutput& output);

struct ResolvedRepository {
  std::filesystem::path root;
  std::filesystem::path gitDir;
  std::filesystem::path commonDir;
};

// The first of "/usr/bin/git", "/bin/git" that is a trusted program (process::find_trusted_program,
// whose test seam replaces it under the name "git"); PATH is never searched.
GitResult<std::string> trusted_git_binary();

// Runs exactly the request, in the cleared environment, under an outbound lease. A run that was
// killed still gives its output with the matching flag; the errors are the gate refusals (halt,
// lease) and start or wait failures.
GitResult<GitCommandOutput> run_git_command(const GitCommandRequest& request);

// The run of a command in a resolved repository: the configuration check again, a fresh empty
// hooks directory, the safety settings in front of `args`, then run_git_command with the root
// as working directory. The hooks directory is removed when the run ends.
GitResult<GitCommandOutput> git_safety_overrides(const std::vector<std::string>& args,
                                                 std::chrono::nanoseconds timeout,
                                                 const std::filesystem::path& root,
                                                 std::size_t keepRawStdoutBytes = 0);

// The safety settings, each after its "-c", for a hooks directory (exposed for tests): the 13
// that switch off hooks, signing, credential programs and unsafe transports, then three that
// keep git out of submodules where the outputs allow it (no submodule diffs, summaries or
// recursion; git.status still asks each submodule whether it is dirty).
std::vector<std::string> safety_override_args(const std::filesystem::path& hooks_dir);
// The pattern of configuration keys that are refused in a repository's own configuration.
std::string_view untrusted_config_pattern();

// The repository around `repoPath` (any directory inside its work tree): the emergency stop, the
// path checks, git's own answer, every metadata path canonical and inside the root (so linked
// worktrees and outside git directories are refused), then the configuration check run from the
// requested directory.
GitResult<ResolvedRepository> resolve_repository(std::string_view repoPath);
// The local scope, and the worktree scope when extensions.worktreeConfig is true, judged against
// untrusted_config_pattern(); run from `dir`, so it judges the repository git finds there. Then
// the same for every populated submodule and embedded repository (a gitlink of the index whose
// directory holds a ".git"), and theirs in turn, since git runs commands inside them with their
// own configuration.
GitStatus refuse_untrusted_git_config(const std::filesystem::path& dir);

// The flag error of a killed run (approval pending, halted, timed out; in that order), output
// attached; nothing when the run was not killed.
GitStatus outcome_flags_error(const GitCommandOutput& output, std::string_view label);
// The output when the command exited with 0; else the flag error or `kind` with
// "<label> failed with exit code <code|unknown>; captured output contains the bounded diagnostic".
GitResult<GitCommandOutput> require_git_success(GitCommandOutput output, std::string_view kind,
                                                std::string_view label);

// Head/tail capture: the part of `chunk` that still fits in the head goes there, the rest to the
// rolling tail, and every byte is counted (saturating).
void capture_output_chunk(CapturedStream& stream, std::string_view chunk);
// Head, "\n... <n> middle bytes omitted ...\n" when bytes were left out, tail, and
// "\n... output reader stopped after child termination ...\n" when the reader stopped; decoded as
// UTF-8 with replacement. The flag: bytes were left out or the reader stopped.
std::pair<std::string, bool> join_captured_output(const CapturedStream& stream);
// Credentials in URLs ("://user:pass@host" gives "://[REDACTED]@host"), then token words with
// the code-hosting services' token prefixes, each replaced by "[REDACTED]".
std::string redact_git_secrets(std::string_view text);

// Text of a path, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace orrivel::git_tools
