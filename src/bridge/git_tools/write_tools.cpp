// git.init and git.commit.
#include <sys/stat.h>

#include <fmt/format.h>

#include "bridge/git_tools/write_tools.h"
#include "bridge/input_halt.h"
#include "bridge/text.h"

namespace orrivel::git_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Equal text settles it at once. Otherwise the paths are compared component by component, so
// "/a//b" equals "/a/b", while "/a/b/" differs by its empty last component. The disk is not
// consulted, so links must be resolved beforehand.
bool same_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool plain_branch_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '/';
}

}  // namespace

GitStatus validate_initial_branch(std::string_view name) {
  // The empty test must come first, because front() and back() below are undefined on an empty
  // view. The cap counts bytes: 128 pass, 129 fail.
  if (name.empty() || name.size() > kInitialBranchMaxBytes)
    return git_fail("invalid_args", "initialBranch must be 1..=128 characters");
  // "feature/x-1" passes; "-b", "x/", "x.", "a..b", "a//b" and "x.lock" do not. A leading "-"
  // could be read as an option, and the other forms are ones Git refuses in branch names. Spaces
  // and non-ASCII bytes fail the byte test.
  const bool refused = name.front() == '-' || name.front() == '/' || name.back() == '.' || name.back() == '/' ||
                       name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
                       name.find("@{") != std::string_view::npos || name.ends_with(".lock") ||
                       !std::all_of(name.begin(), name.end(), [](char c) { return plain_branch_byte(c); });
  if (refused)
    return git_fail("invalid_args", "initialBranch must be a plain Git branch name (letters, digits, '.', '_', '-', '/')");
  return {};
}

GitResult<GitInitOutcome> git_init_op(const GitInitRequest& request) {
  if (is_halted()) return git_fail("input_halted", std::string(kHaltedMessage));
  const std::string& repoPath = request.repoPath;
  // Trimming serves only this blank test. The untrimmed text is used from here on, so " /tmp/x"
  // fails the absolute path check below.
  if (text::trim(repoPath).empty()) return git_fail("invalid_args", "repoPath is required");
  if (!repoPath.starts_with('/')) return git_fail("invalid_args", "repoPath must be an explicit absolute path");
  constexpr std::string_view kMissing = "repoPath must name an existing directory (create it with files.mkdir first): ";
  // The system calls behind canonical() stop at a NUL, so "/tmp/a\0b" would otherwise be looked up
  // as "/tmp/a".
  if (repoPath.find('\0') != std::string::npos)
    return git_fail("directory_not_found", std::string(kMissing) + "file name contained an unexpected NUL byte");
  std::error_code ec;
  // Resolves links and requires the path to exist. The resolved form is what same_path needs at
  // the end.
  const fs::path directory = fs::canonical(fs::path(repoPath), ec);
  if (ec)
    return git_fail("directory_not_found",
                    fmt::format("{}{} (os error {})", kMissing, errno_text(ec.value()), ec.value()));
  // canonical() also succeeds on a regular file, so the type needs its own test.
  if (!fs::is_directory(directory, ec)) return git_fail("not_a_directory", "repoPath must name a directory");
  struct stat st {};
  // lstat does not follow links, so a dangling link named .git counts as present, and so does the
  // .git file of a linked worktree.
  if (::lstat((directory / ".git").c_str(), &st) == 0)
    return git_fail("already_a_repository",
                    "that directory already contains .git; git.init never re-initializes an existing repository");

  // An absent, empty or blank name becomes "main", and " dev " becomes "dev". The check below sees
  // the final name, default included.
  std::string branch(request.initialBranch ? text::trim(*request.initialBranch) : std::string_view());
  if (branch.empty()) branch = kDefaultInitialBranch;
  TRY(validate_initial_branch(branch));
  // Looked up once, so the probe and the init run the same binary.
  const std::string program = TRY(trusted_git_binary());

  // The .git test above sees only the directory itself. This probe also finds a parent: with
  // /w/.git present, a request for /w/sub exits 0 here and is refused. A non-zero exit is the
  // result that lets the init go on.
  GitCommandRequest probe;
  probe.args = {"rev-parse", "--show-toplevel"};
  probe.program = program;
  probe.cwd = directory;
  probe.timeout = kGitQueryTimeout;
  const GitCommandOutput probed = TRY(run_git_command(probe));
  if (probed.exitCode == 0)
    return git_fail("already_a_repository",
                    fmt::format("that directory is inside the existing repository at {}; git.init only creates a new "
                                "repository outside every other one",
                                text::trim(probed.stdoutText)));

  GitCommandRequest init;
  init.args = {"init", "--quiet", "--initial-branch=" + branch, "--", path_text(directory)};
  init.program = program;
  init.cwd = directory;
  init.timeout = kGitWriteTimeout;
  GitCommandOutput out = TRY(run_git_command(init));
  out = TRY(require_git_success(std::move(out), "init_failed", "git init"));

  // Opens the new repository again instead of relying on the exit code; the reported gitDir comes
  // from this lookup.
  const ResolvedRepository repo = TRY(resolve_repository(path_text(directory)));
  if (!same_path(repo.root, directory))
    return git_fail("init_indeterminate", "git init reported success but the repository root is not the requested directory");
  return GitInitOutcome{path_text(directory), branch, path_text(repo.gitDir), std::move(out)};
}

GitResult<GitCommitOutcome> git_commit_op(const GitCommitRequest& request) {
  if (is_halted()) return git_fail("input_halted", std::string(kHaltedMessage));
  if (text::trim(request.message).empty()) return git_fail("invalid_args", "commit message cannot be empty");
  if (request.message.size() > kCommitMessageMaxBytes)
    return git_fail("invalid_args", fmt::format("commit message is {} bytes; the cap is {}", request.message.size(),
                                                kCommitMessageMaxBytes));
  if (request.message.find('\0') != std::string::npos)
    return git_fail("invalid_args", "commit message cannot contain a NUL byte");
  // request.all doubles as allow_empty: an empty path list is accepted only when the whole tracked
  // worktree is meant.
  TRY(validate_repo_paths(request.paths, request.all));
  if (request.all && !request.paths.empty())
    return git_fail("invalid_args",
                    "all=true cannot be combined with paths; choose the whole tracked worktree or an explicit path list");

  const ResolvedRepository repo = TRY(resolve_repository(request.repoPath));
  const std::optional<std::string> branch = TRY(current_branch(repo.root));
  // The id is not used. The call stops on a failed lookup before anything is staged, while an
  // unborn branch yields none and passes, so a first commit works.
  TRY(head_commit(repo.root));

  std::optional<GitCommandOutput> staged;
  if (!request.all) {
    // git commit does not accept an untracked path, so new files must be added first. The "--"
    // keeps a path such as "-n" from being read as an option.
    std::vector<std::string> add = {"add", "--"};
    add.insert(add.end(), request.paths.begin(), request.paths.end());
    GitCommandOutput out = TRY(git_safety_overrides(add, kGitWriteTimeout, repo.root));
    staged = TRY(require_git_success(std::move(out), "stage_failed", "git add"));
  }
  std::vector<std::string> commit = {"commit"};
  // Takes modified and deleted tracked files; untracked ones stay out.
  if (request.all) commit.emplace_back("--all");
  commit.emplace_back("--message");
  commit.push_back(request.message);
  if (!request.all) {
    // If b.txt was staged earlier and paths is {"a.txt"}, only a.txt is committed and b.txt stays
    // staged.
    commit.emplace_back("--only");
    commit.emplace_back("--");
    commit.insert(commit.end(), request.paths.begin(), request.paths.end());
  }
  GitCommandOutput committed = TRY(git_safety_overrides(commit, kGitWriteTimeout, repo.root));
  committed = TRY(require_git_success(std::move(committed), "commit_failed", "git commit"));
  GitCommandOutput output = staged ? merge_command_outputs(std::move(*staged), std::move(committed)) : std::move(committed);

  // The new id is read from HEAD, so the text git commit printed needs no parsing.
  const std::optional<std::string> after = TRY(head_commit(repo.root));
  if (!after) return git_fail("commit_indeterminate", "git commit reported success but HEAD has no commit");
  return GitCommitOutcome{path_text(repo.root), shown_branch(branch).value_or(std::string(kDetachedBranchLabel)), *after,
                          request.paths, request.all, std::move(output)};
}

// Both texts go through one CapturedStream, so the bound applies to their sum: two texts that each
// fit can still be cut once joined.
std::pair<std::string, bool> merge_output_stream(std::string_view first, std::string_view second) {
  CapturedStream stream;
  capture_output_chunk(stream, first);
  if (!first.empty() && !second.empty()) capture_output_chunk(stream, "\n");
  capture_output_chunk(stream, second);
  return join_captured_output(stream);
}

GitCommandOutput merge_command_outputs(GitCommandOutput first, GitCommandOutput second) {
  GitCommandOutput out;
  auto [out_text, out_cut] = merge_output_stream(first.stdoutText, second.stdoutText);
  auto [err_text, err_cut] = merge_output_stream(first.stderrText, second.stderrText);
  out.stdoutText = std::move(out_text);
  out.stderrText = std::move(err_text);
  // git_commit_op merges only after the first command succeeded, so the second's code decides the
  // result.
  out.exitCode = second.exitCode;
  out.truncated = first.truncated || second.truncated || out_cut || err_cut;
  out.timedOut = first.timedOut || second.timedOut;
  out.halted = first.halted || second.halted;
  out.approvalPending = first.approvalPending || second.approvalPending;
  // Subtracting before adding avoids wrap-around: with UINT64_MAX - 5 and 10, the first exceeds
  // UINT64_MAX - 10 and the sum becomes UINT64_MAX.
  out.durationMs = first.durationMs > UINT64_MAX - second.durationMs ? UINT64_MAX : first.durationMs + second.durationMs;
  return out;
}

ordered_json serialize_git_init_outcome(const GitInitOutcome& outcome) {
  ordered_json out = ordered_json::object();
  out["actionClass"] = serialize_action_class(ActionClass::write);
  out["repoPath"] = outcome.repoPath;
  out["branch"] = outcome.branch;
  out["gitDir"] = outcome.gitDir;
  out["output"] = serialize_git_command_output(outcome.output);
  return out;
}

ordered_json serialize_git_commit_outcome(const GitCommitOutcome& outcome) {
  ordered_json out = ordered_json::object();
  out["actionClass"] = serialize_action_class(ActionClass::write);
  out["repoPath"] = outcome.repoPath;
  out["branch"] = outcome.branch;
  out["commit"] = outcome.commit;
  // An empty array when all is true, since git_commit_op refuses the two together.
  out["paths"] = outcome.paths;
  out["all"] = outcome.all;
  out["output"] = serialize_git_command_output(outcome.output);
  return out;
}

Result<ordered_json> git_init_tool(const HostPin& pin, const GitInitRequest& request) {
  // The lambda holds request by reference, which works because run_git_tool returns only after the
  // operation has ended, on either thread.
  const GitInitOutcome outcome = TRY(detail::run_git_tool<GitInitOutcome>(pin, [&] { return git_init_op(request); }));
  return serialize_git_init_outcome(outcome);
}

Result<ordered_json> git_commit_tool(const HostPin& pin, const GitCommitRequest& request) {
  const GitCommitOutcome outcome =
      TRY(detail::run_git_tool<GitCommitOutcome>(pin, [&] { return git_commit_op(request); }));
  return serialize_git_commit_outcome(outcome);
}

}  // namespace orrivel::git_tools
