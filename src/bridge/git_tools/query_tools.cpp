// git.status, git.diff, the building blocks the other tools share and the result writers.
#include <fmt/format.h>

#include "bridge/git_tools/tools.h"
#include "bridge/input_halt.h"
#include "bridge/text.h"
#include "bridge/tools/exit_code.h"

namespace orrivel::git_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Both caps are inclusive: 256 paths pass and 257 are refused.
constexpr std::size_t kMaxPaths = 256;
// Counted in bytes, so a path with non-ASCII characters reaches it with fewer characters.
constexpr std::size_t kMaxPathBytes = 8192;

GitToolError query_error_with_output(std::string kind, std::string message, const GitCommandOutput& output) {
  GitToolError error(std::move(kind), std::move(message));
  attach_command_output(error, output);
  return error;
}

// Writes null instead of leaving the key out, so "branch" and "commit" are present in every status
// and diff result.
ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Split at NUL; a listing cut at its bound leaves an unterminated last piece, which is dropped.
std::vector<std::string_view> porcelain_records(std::string_view raw, bool complete) {
  std::vector<std::string_view> records;
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t nul = raw.find('\0', start);
    if (nul == std::string_view::npos) {
      if (complete) records.push_back(raw.substr(start));
      break;
    }
    // Adjacent NULs produce no empty record.
    if (nul > start) records.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return records;
}

}  // namespace

namespace detail {
// Decodes rawStdout and not stdoutText, because parsers need names as Git printed them, before
// redaction.
std::string parsed_stdout(const GitCommandOutput& output) { return text::lossy_utf8(output.rawStdout); }
}  // namespace detail

std::string_view serialize_action_class(ActionClass action) { return action == ActionClass::read ? "read" : "write"; }

// Only stdoutText and stderrText are written. rawStdout stays out, since it holds unredacted text.
ordered_json serialize_git_command_output(const GitCommandOutput& output) {
  ordered_json out = ordered_json::object();
  tools::serialize_exit_code_field(out, output.exitCode);
  out["stdout"] = output.stdoutText;
  out["stderr"] = output.stderrText;
  out["truncated"] = output.truncated;
  out["timedOut"] = output.timedOut;
  out["halted"] = output.halted;
  out["approvalPending"] = output.approvalPending;
  out["durationMs"] = output.durationMs;
  return out;
}

ordered_json serialize_git_status_entries(const std::vector<GitStatusEntry>& entries) {
  ordered_json list = ordered_json::array();
  for (const GitStatusEntry& entry : entries) {
    ordered_json item = ordered_json::object();
    item["indexStatus"] = entry.indexStatus;
    item["worktreeStatus"] = entry.worktreeStatus;
    item["path"] = entry.path;
    if (entry.originalPath) item["originalPath"] = *entry.originalPath;
    list.push_back(std::move(item));
  }
  return list;
}

// A check on the text alone: nothing is looked up on disk, so a deleted file's path can still
// pass. The first bad path ends the check, and allow_empty lets a caller treat no paths as no
// restriction.
GitStatus validate_repo_paths(const std::vector<std::string>& paths, bool allow_empty) {
  if (paths.empty()) {
    if (allow_empty) return {};
    return git_fail("invalid_args", "at least one path is required");
  }
  if (paths.size() > kMaxPaths)
    return git_fail("invalid_args", fmt::format("{} paths exceeds the cap of {}", paths.size(), kMaxPaths));
  for (const std::string& path : paths) {
    // Command arguments end at the first NUL, so a path containing one would reach Git shortened.
    if (path.empty() || path.find('\0') != std::string::npos)
      return git_fail("invalid_args", "paths cannot be empty or contain NUL bytes");
    if (path.size() > kMaxPathBytes)
      return git_fail("invalid_args", fmt::format("path is {} bytes; the cap is {}", path.size(), kMaxPathBytes));
    const fs::path p(path);
    bool ordinary = false;
    if (p.has_root_directory())
      return git_fail("invalid_args", fmt::format("path {} must stay relative to the repository and cannot contain "
                                                  "parent traversal",
                                                  text::escape_debug(path)));
    for (const fs::path& component : p) {
      const std::string& c = component.native();
      // Refused even where the path would stay inside the repository, as in "a/../b". Whole
      // components are compared, so "a..b" is accepted.
      if (c == "..")
        return git_fail("invalid_args", fmt::format("path {} must stay relative to the repository and cannot contain "
                                                    "parent traversal",
                                                    text::escape_debug(path)));
      // A trailing slash yields an empty last component. "./src/" therefore counts as ordinary
      // because of "src", while "." and "./" name nothing narrower than the whole tree and are
      // refused below.
      if (c != "." && !c.empty()) ordinary = true;
    }
    if (!ordinary)
      return git_fail("invalid_args",
                      fmt::format("path {} does not name a scoped repository path", text::escape_debug(path)));
  }
  return {};
}

// Returns the short name, "topic" for "refs/heads/topic", or none when HEAD is detached. The name
// is unredacted, so it has to go through shown_branch before being displayed.
GitResult<std::optional<std::string>> current_branch(const fs::path& root) {
  GitCommandOutput out = TRY(git_safety_overrides({"symbolic-ref", "--quiet", "--short", "HEAD"}, kGitQueryTimeout,
                                                  root, detail::kQueryRawBytes));
  TRY(outcome_flags_error(out, "git symbolic-ref"));
  // Read unredacted: a branch named like a token word must stay the branch it is.
  const std::string text = detail::parsed_stdout(out);
  // Cut output skips this block and ends in "branch_failed", so part of a name is never taken for
  // the branch.
  if (out.exitCode == 0 && out.rawStdoutComplete) {
    const std::string_view branch = text::trim(text);
    if (!branch.empty()) return std::optional<std::string>(std::string(branch));
    return std::unexpected(
        query_error_with_output("branch_indeterminate", "Git reported a symbolic HEAD without a branch name", out));
  }
  // With --quiet, exit code 1 means that HEAD is not a symbolic ref, which is a valid state and
  // not an error.
  if (out.exitCode == 1) return std::optional<std::string>();
  return std::unexpected(query_error_with_output("branch_failed", "could not derive the current Git branch", out));
}

// For display only: redaction may change the name, so the result must not be handed back to Git as
// a ref. No branch stays no branch.
std::optional<std::string> shown_branch(std::optional<std::string> branch) {
  if (branch) branch = redact_git_secrets(*branch);
  return branch;
}

GitResult<std::optional<std::string>> head_commit(const fs::path& root) {
  GitCommandOutput out = TRY(git_safety_overrides({"rev-parse", "--verify", "--quiet", "HEAD"}, kGitQueryTimeout, root,
                                                  detail::kQueryRawBytes));
  TRY(outcome_flags_error(out, "git rev-parse HEAD"));
  const std::string text = detail::parsed_stdout(out);
  if (out.exitCode == 0 && out.rawStdoutComplete) {
    const std::string_view commit = text::trim(text);
    if (!commit.empty()) return std::optional<std::string>(std::string(commit));
    return std::unexpected(
        query_error_with_output("commit_indeterminate", "Git reported success without a HEAD object ID", out));
  }
  // With --verify --quiet, Git exits with 1 when HEAD does not resolve, as in a new repository
  // without commits. Callers get no commit instead of an error.
  if (out.exitCode == 1) return std::optional<std::string>();
  return std::unexpected(query_error_with_output("commit_lookup_failed", "could not resolve the current Git commit", out));
}

// Each record is two status letters, a space and the path. "R  new", NUL, "old", NUL becomes one
// entry with index status "R", worktree status " ", path "new" and original path "old". One
// malformed record fails the whole listing.
GitResult<std::vector<GitStatusEntry>> parse_porcelain_status(std::string_view raw, bool complete) {
  const std::vector<std::string_view> records = porcelain_records(raw, complete);
  std::vector<GitStatusEntry> entries;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view record = records[i];
    // The length test also protects the index accesses here and below, and makes substr(3) valid.
    if (record.size() <= 2 || record[2] != ' ')
      return git_fail("status_parse_failed", "git status returned a malformed porcelain record");
    GitStatusEntry entry;
    entry.indexStatus = text::lossy_utf8(record.substr(0, 1));
    entry.worktreeStatus = text::lossy_utf8(record.substr(1, 1));
    entry.path = text::lossy_utf8(record.substr(3));
    // A rename or copy can show in either column, depending on whether it is staged.
    const bool moved = record[0] == 'R' || record[0] == 'C' || record[1] == 'C' || record[1] == 'R';
    if (moved) {
      if (i + 1 >= records.size()) {
        // The entry is dropped without an error, so a cut listing still yields the entries before
        // it.
        if (!complete) break;  // its source record lies past the bound
        return git_fail("status_parse_failed", "git status omitted the source path for a rename or copy");
      }
      // The source path is a record of its own without status letters. Advancing i consumes it;
      // otherwise the next pass would parse it as a status record.
      entry.originalPath = text::lossy_utf8(records[++i]);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Returns paths as the entries hold them. Entries from git_status_op are already redacted, so use
// those of parse_porcelain_status when the paths must name real files.
std::vector<std::string> untracked_status_paths(const std::vector<GitStatusEntry>& entries) {
  std::vector<std::string> paths;
  for (const GitStatusEntry& entry : entries)
    if (entry.indexStatus == "?" && entry.worktreeStatus == "?") paths.push_back(entry.path);
  return paths;
}

GitResult<GitStatusOutcome> git_status_op(const GitStatusRequest& request) {
  if (is_halted()) return git_fail("input_halted", std::string(kHaltedMessage));
  const ResolvedRepository repo = TRY(resolve_repository(request.repoPath));
  GitStatusOutcome outcome;
  outcome.repoPath = path_text(repo.root);
  outcome.branch = shown_branch(TRY(current_branch(repo.root)));
  outcome.commit = TRY(head_commit(repo.root));
  // With -z, paths arrive unquoted and NUL-terminated, which is the form the parser expects.
  // --untracked-files=all lists the files inside an untracked directory instead of the directory
  // alone.
  GitCommandOutput out = TRY(git_safety_overrides({"status", "--porcelain=v1", "-z", "--untracked-files=all"},
                                                  kGitQueryTimeout, repo.root, kRawStdoutMaxBytes));
  out = TRY(require_git_success(std::move(out), "status_failed", "git status"));
  // Entries come from the whole, unredacted listing; only what is shown of them is redacted.
  auto entries = parse_porcelain_status(out.rawStdout, out.rawStdoutComplete);
  if (!entries) {
    // The parser sees only the bytes, so the command's output is added to its error here.
    attach_command_output(entries.error(), out);
    return std::unexpected(std::move(entries.error()));
  }
  for (GitStatusEntry& entry : *entries) {
    entry.path = redact_git_secrets(entry.path);
    if (entry.originalPath) entry.originalPath = redact_git_secrets(*entry.originalPath);
  }
  // Tells the reader that the entries may be only part of the changes.
  if (!out.rawStdoutComplete) out.truncated = true;
  // The entries own copies of their text, so the unredacted listing can be dropped before the
  // output goes into the outcome.
  out.rawStdout.clear();
  // Must be read before the next line moves the entries away.
  outcome.clean = entries->empty();
  outcome.entries = std::move(*entries);
  outcome.output = std::move(out);
  return outcome;
}

GitResult<GitDiffOutcome> git_diff_op(const GitDiffRequest& request) {
  if (is_halted()) return git_fail("input_halted", std::string(kHaltedMessage));
  // An empty list is allowed and leaves the diff unrestricted.
  TRY(validate_repo_paths(request.paths, true));
  const ResolvedRepository repo = TRY(resolve_repository(request.repoPath));
  GitDiffOutcome outcome;
  outcome.repoPath = path_text(repo.root);
  outcome.branch = shown_branch(TRY(current_branch(repo.root)));
  outcome.commit = TRY(head_commit(repo.root));
  // The first two flags keep Git from running external diff or text conversion commands set up in
  // configuration; --no-color keeps escape codes out of the text even if colour is forced there.
  std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv", "--no-color"};
  // Compares the index with HEAD; without it, the working tree is compared with the index.
  // Untracked files appear in neither.
  if (request.staged) args.emplace_back("--cached");
  // Ends the options, so a path that starts with "-" or shares a branch's name is still read as a
  // path.
  args.emplace_back("--");
  args.insert(args.end(), request.paths.begin(), request.paths.end());
  GitCommandOutput out = TRY(git_safety_overrides(args, kGitQueryTimeout, repo.root));
  outcome.output = TRY(require_git_success(std::move(out), "diff_failed", "git diff"));
  outcome.staged = request.staged;
  outcome.paths = request.paths;
  return outcome;
}

ordered_json serialize_git_status_outcome(const GitStatusOutcome& outcome) {
  ordered_json out = ordered_json::object();
  out["actionClass"] = serialize_action_class(ActionClass::read);
  out["repoPath"] = outcome.repoPath;
  out["branch"] = optional_text(outcome.branch);
  out["commit"] = optional_text(outcome.commit);
  out["clean"] = outcome.clean;
  out["entries"] = serialize_git_status_entries(outcome.entries);
  out["output"] = serialize_git_command_output(outcome.output);
  return out;
}

// "paths" repeats the request as given, so an empty array means that the diff was not restricted.
ordered_json serialize_git_diff_outcome(const GitDiffOutcome& outcome) {
  ordered_json out = ordered_json::object();
  out["actionClass"] = serialize_action_class(ActionClass::read);
  out["repoPath"] = outcome.repoPath;
  out["branch"] = optional_text(outcome.branch);
  out["commit"] = optional_text(outcome.commit);
  out["staged"] = outcome.staged;
  out["paths"] = outcome.paths;
  out["output"] = serialize_git_command_output(outcome.output);
  return out;
}

Result<ordered_json> git_status_tool(const HostPin& pin, const GitStatusRequest& request) {
  // A failure returns here with its error, so only a completed status is serialized.
  const GitStatusOutcome outcome = TRY(detail::run_git_tool<GitStatusOutcome>(pin, [&] { return git_status_op(request); }));
  return serialize_git_status_outcome(outcome);
}

Result<ordered_json> git_diff_tool(const HostPin& pin, const GitDiffRequest& request) {
  const GitDiffOutcome outcome = TRY(detail::run_git_tool<GitDiffOutcome>(pin, [&] { return git_diff_op(request); }));
  return serialize_git_diff_outcome(outcome);
}

}  // namespace orrivel::git_tools
