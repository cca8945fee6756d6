#include "bridge/git_tools/runner.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge/input_halt.h"
#include "bridge/process.h"
#include "bridge/runtime.h"
#include "bridge/text.h"

namespace orrivel::git_tools {
namespace {

namespace fs = std::filesystem;
using runtime::Clock;

constexpr std::array<std::string_view, 2> kGitCandidates = {"/usr/bin/git", "/bin/git"};

// Copied into git's environment when the application has them (Windows hosts need them to start
// any program at all; on Linux they are normally unset).
constexpr std::array<std::string_view, 6> kCopiedVariables = {"SystemRoot", "WINDIR", "COMSPEC",
                                                              "PATHEXT",    "TEMP",   "TMP"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kFixedVariables = {{
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GCM_INTERACTIVE", "Never"},
    {"GH_PROMPT_DISABLED", "1"},
    {"GIT_PAGER", "cat"},
    {"GIT_LITERAL_PATHSPECS", "1"},
    {"GIT_OPTIONAL_LOCKS", "0"},
    {"GIT_ATTR_NOSYSTEM", "1"},
    {"GIT_CONFIG_NOSYSTEM", "1"},
    {"GIT_CONFIG_GLOBAL", "/dev/null"},
    {"LC_ALL", "C"},
}};

// Keys of a repository's own configuration that let it run a program, reach or hand out
// credentials, pull in other configuration, rewrite URLs, proxy or widen the work tree. Git
// lower-cases section and variable names before matching. Beyond the settings switched off per
// run, this also refuses core.askpass (run for credential prompts even with prompts disabled),
// core.worktree (moves the work tree, and with it what a clean or reset touches),
// core.alternaterefscommand, diff.external, gpg.program and gpg.ssh.defaultkeycommand.
constexpr std::string_view kUntrustedConfigPattern =
    "^(alias\\.|credential\\.|url\\.|http\\.|include(if)?\\.|"
    "core\\.(sshcommand|hookspath|gitproxy|fsmonitor|askpass|worktree|alternaterefscommand)$|"
    "protocol\\..*\\.allow$|filter\\.|diff\\.external$|diff\\..*\\.(command|textconv)$|merge\\..*\\.driver$|"
    "gpg\\.program$|gpg\\.ssh\\.defaultkeycommand$|gpg\\..*\\.program$|"
    "remote\\..*\\.(uploadpack|receivepack|proxy)$)";

// The published prefixes of token kinds, in the order they are replaced: the fine-grained
// personal access token, then the classic personal, OAuth, user-to-server, server-to-server and
// refresh tokens of the first service, then the second service's personal access token.
constexpr std::array<std::string_view, 7> kTokenPrefixes = {"github_pat_", "ghp_", "gho_", "ghu_",
                                                            "ghs_",        "ghr_", "glpat-"};

std::atomic<std::uint64_t> g_hooks_counter{0};


bool is_blank(std::string_view text) { return text::trim(text).empty(); }

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", errno_text(ec.value()), ec.value());
}

std::string without_prefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

std::vector<std::pair<std::string, std::string>> child_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (std::string_view name : kCopiedVariables) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value != nullptr && *value != '\0') env.emplace_back(name, value);
  }
  env.emplace_back("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
  for (auto [name, value] : kFixedVariables) env.emplace_back(name, value);
  return env;
}

GitToolError lease_refusal(LeaseCancelReason reason) {
  switch (reason) {
    case LeaseCancelReason::halted:
      return git_tool_error("input_halted", "Git command blocked by global halt");
    case LeaseCancelReason::approval_pending:
      return git_tool_error("approval_pending", "Git command blocked while human approval is pending");
    case LeaseCancelReason::lease_expired:
      break;
  }
  return git_tool_error("input_cancelled", "Git command blocked because its global execution lease expired");
}

CapturedStream from_process(const process::CapturedStream& stream) {
  return CapturedStream{stream.bytes, stream.tail, stream.total_bytes, stream.reader_stopped};
}

// A fresh, empty, owner-only directory that no earlier run has used. An existing entry of the
// name is never reused: the next counter value is tried instead.
GitResult<fs::path> create_hooks_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path base = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::uint64_t n = g_hooks_counter.fetch_add(1) + 1;
    fs::path dir = base / fmt::format("orrivel-studio-disabled-git-hooks-{}-{}", ::getpid(), n);
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    const int err = errno;
    if (err != EEXIST)
      return git_fail("io_error", fmt::format("could not create the disabled Git hooks directory {}: {} (os error {})",
                                              path_text(dir), errno_text(err), err));
  }
  return git_fail("io_error", "could not create the disabled Git hooks directory: every candidate name is taken");
}

class HooksDirGuard {
 public:
  explicit HooksDirGuard(fs::path dir) : dir_(std::move(dir)) {}
  ~HooksDirGuard() {
    if (::rmdir(dir_.c_str()) != 0) {
      const int err = errno;
      std::fprintf(stderr, "[git-tools] could not remove the disabled hooks directory %s: %s\n", dir_.c_str(),
                   errno_text(err).c_str());
    }
  }
  HooksDirGuard(const HooksDirGuard&) = delete;
  HooksDirGuard& operator=(const HooksDirGuard&) = delete;

 private:
  fs::path dir_;
};

// `scope` is git's option ("--local", "--worktree"); `label` names the repository in front of it
// in the messages ("" for the top one).
GitStatus check_git_config_scope(const std::string& program, const fs::path& root, std::string_view scope,
                                 const std::string& label, std::string_view pattern = kUntrustedConfigPattern) {
  GitCommandRequest request;
  request.args = {"config", std::string(scope), "--name-only", "--get-regexp", std::string(pattern)};
  request.program = program;
  request.cwd = root;
  const GitCommandOutput out = TRY(run_git_command(request));
  if (out.exitCode == 1 && is_blank(out.stdoutText)) return {};
  if (out.exitCode == 0 && is_blank(out.stderrText)) {
    if (is_blank(out.stdoutText)) return {};
    return git_fail("git_config_untrusted",
                    fmt::format("{}{} Git configuration contains executable, credential, include, rewrite, filter, "
                                "hook, proxy, or transport settings",
                                label, scope));
  }
  return git_fail("git_config_untrusted", fmt::format("could not verify {}{} Git configuration", label, scope));
}

// Path-component prefix: `inner` is `outer` or lies below it.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// A submodule's git directory names its work tree itself (git writes core.worktree when it
// absorbs the submodule's directory); that setting is let through, and the work tree it gives is
// checked instead.
const std::string& submodule_config_pattern() {
  static const std::string pattern = [] {
    std::string p(kUntrustedConfigPattern);
    constexpr std::string_view kWorktree = "|worktree|";
    p.replace(p.find(kWorktree), kWorktree.size(), "|");
    return p;
  }();
  return pattern;
}

// The own scopes of the repository git finds from `dir`; `label` names it in the messages
// ("" for the top repository, "submodule <path> " for one below it, which is judged with
// submodule_config_pattern()).
GitStatus check_repository_config(const std::string& program, const fs::path& dir, const std::string& label) {
  const std::string_view pattern = label.empty() ? kUntrustedConfigPattern : submodule_config_pattern();
  TRY(check_git_config_scope(program, dir, "--local", label, pattern));
  GitCommandRequest request;
  request.args = {"config", "--local", "--bool", "--get", "extensions.worktreeConfig"};
  request.program = program;
  request.cwd = dir;
  const GitCommandOutput out = TRY(run_git_command(request));
  if (out.exitCode == 1) return {};
  if (out.exitCode == 0) {
    std::string value(text::trim(out.stdoutText));
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    if (value == "true") return check_git_config_scope(program, dir, "--worktree", label, pattern);
  }
  if (label.empty()) return git_fail("git_config_untrusted", "could not verify extensions.worktreeConfig");
  return git_fail("git_config_untrusted", "could not verify extensions.worktreeConfig of " + label.substr(0, label.size() - 1));
}

// The gitlink paths of the index of the repository at `dir`, relative to it. The listing is
// read as it streams, so a large index costs no more memory than its gitlinks.
GitResult<std::vector<std::string>> index_gitlinks(const std::string& program, const fs::path& dir,
                                                   const std::string& shown) {
  constexpr std::string_view kGitlinkMode = "160000 ";
  std::vector<std::string> links;
  std::string record;
  bool overlong = false;
  GitCommandRequest request;
  request.args = {"ls-files", "--stage", "-z"};
  request.program = program;
  request.cwd = dir;
  request.onStdoutChunk = [&](std::string_view chunk) {
    for (char c : chunk) {
      if (c != '\0') {
        if (record.size() < 65536) record.push_back(c);
        else overlong = true;
        continue;
      }
      // "<mode> <object> <stage>\t<path>"; a conflicted gitlink is listed once per stage.
      const std::size_t tab = record.find('\t');
      if (record.starts_with(kGitlinkMode) && tab != std::string::npos) {
        std::string path = record.substr(tab + 1);
        if (links.empty() || links.back() != path) links.push_back(std::move(path));
      }
      record.clear();
    }
  };
  const GitCommandOutput out = TRY(run_git_command(request));
  TRY(outcome_flags_error(out, "git ls-files"));
  if (out.exitCode != 0 || !out.rawStdoutComplete || !record.empty() || overlong)
    return git_fail("git_config_untrusted", "could not list the submodules of " + shown);
  return links;
}

// The work tree git uses for a submodule is the submodule's own directory: a core.worktree that
// led elsewhere would have commands run on (and cleans remove) another tree.
GitStatus check_submodule_work_tree(const std::string& program, const fs::path& sub, const std::string& path) {
  GitCommandRequest request;
  request.args = {"rev-parse", "--show-toplevel"};
  request.program = program;
  request.cwd = sub;
  request.keepRawStdoutBytes = 4096 + 16;
  const GitCommandOutput out = TRY(run_git_command(request));
  TRY(outcome_flags_error(out, "git rev-parse"));
  std::string_view shown = out.rawStdout;
  if (shown.ends_with('\n')) shown.remove_suffix(1);
  std::error_code ec, ec2;
  const fs::path top = fs::canonical(fs::path(std::string(shown)), ec);
  const fs::path own = fs::canonical(sub, ec2);
  if (out.exitCode != 0 || !out.rawStdoutComplete || ec || ec2 || top != own)
    return git_fail("git_config_untrusted", "submodule " + path + " --local Git configuration moves its work tree");
  return {};
}

// Every populated gitlink below `dir` is judged like the top repository, then searched in turn.
// `prefix` is the path of `dir` below the top work tree ("" or ending in "/").
GitStatus check_submodule_configs(const std::string& program, const fs::path& dir, const std::string& prefix,
                                  std::set<fs::path>& visited) {
  std::error_code ec;
  const fs::path canonical_dir = fs::canonical(dir, ec);
  // A link that leads back to a directory already searched is not searched twice.
  if (!ec && !visited.insert(canonical_dir).second) return {};
  const std::string shown = prefix.empty() ? std::string(".") : prefix.substr(0, prefix.size() - 1);
  for (const std::string& link : TRY(index_gitlinks(program, dir, shown))) {
    const fs::path sub = dir / fs::path(link);
    // Git enters only a populated submodule, one whose directory holds a ".git" file or directory.
    if (!fs::exists(sub / ".git", ec)) continue;
    const std::string path = prefix + text::lossy_utf8(link);
    TRY(check_repository_config(program, sub, "submodule " + path + " "));
    TRY(check_submodule_work_tree(program, sub, path));
    TRY(check_submodule_configs(program, sub, path + "/", visited));
  }
  return {};
}

}  // namespace

GitToolError git_tool_error(std::string kind, std::string message) {
  return GitToolError(std::move(kind), std::move(message));
}

void attach_command_output(GitToolError& error, const GitCommandOutput& output) { error.output = output; }

std::string path_text(const fs::path& path) { return text::lossy_utf8(path.native()); }

GitResult<std::string> trusted_git_binary() {
  static const std::array<fs::path, 2> candidates = {fs::path(kGitCandidates[0]), fs::path(kGitCandidates[1])};
  if (auto found = process::find_trusted_program(candidates)) return found->string();
  return git_fail("git_not_found", "a trusted fixed Git executable was not found");
}

std::string_view untrusted_config_pattern() { return kUntrustedConfigPattern; }

std::vector<std::string> safety_override_args(const fs::path& hooks_dir) {
  const std::array<std::string, 16> settings = {
      "core.hooksPath=" + hooks_dir.string(),
      "core.fsmonitor=false",
      "core.pager=cat",
      "color.ui=false",
      "commit.gpgSign=false",
      "push.gpgSign=false",
      "push.followTags=false",
      "push.recurseSubmodules=no",
      // The empty value clears every configured credential program, so the keyring's is the only one.
      "credential.helper=",
      "credential.helper=libsecret",
      "core.sshCommand=false",
      "protocol.file.allow=never",
      "protocol.ext.allow=never",
      // A superproject's diff.submodule=diff would run a diff inside each changed submodule, with
      // that submodule's own configuration; "short" is git's default listing.
      "diff.submodule=short",
      "status.submoduleSummary=false",
      "submodule.recurse=false",
  };
  std::vector<std::string> args;
  args.reserve(settings.size() * 2);
  for (const std::string& setting : settings) {
    args.emplace_back("-c");
    args.push_back(setting);
  }
  return args;
}

GitResult<GitCommandOutput> run_git_command(const GitCommandRequest& request) {
  if (is_halted()) return git_fail("input_halted", std::string(kHaltedMessage));
  auto lease = try_acquire_outbound_lease();
  if (!lease) return std::unexpected(lease_refusal(lease.error()));

  const auto start = Clock::now();
  process::RunOptions options;
  options.argv.reserve(request.args.size() + 1);
  options.argv.push_back(request.program);
  options.argv.insert(options.argv.end(), request.args.begin(), request.args.end());
  options.cwd = request.cwd;
  options.env = child_environment();
  options.stdout_capture.head = kCaptureHeadBytes;
  options.stdout_capture.tail = kCaptureTailBytes;
  options.stderr_capture.head = kCaptureHeadBytes;
  options.stderr_capture.tail = kCaptureTailBytes;
  std::string raw;
  if (request.keepRawStdoutBytes > 0 || request.onStdoutChunk) {
    options.stdout_capture.on_chunk = [&raw, &request](std::string_view chunk) {
      const std::size_t limit = request.keepRawStdoutBytes;
      if (raw.size() < limit) raw.append(chunk.substr(0, limit - raw.size()));
      if (request.onStdoutChunk) request.onStdoutChunk(chunk);
    };
  }
  options.timeout = std::chrono::ceil<std::chrono::milliseconds>(request.timeout);
  options.cancel = &lease->cancel_token();
  // The group is killed only on the deadline, the halt or a pending approval; after a normal exit
  // the pipes are read for two more seconds, and what still holds them open is killed then.
  options.kill_group_on_exit = false;
  options.drain_timeout = std::chrono::milliseconds(2000);

  auto run = process::run(options);
  if (!run) {
    const ErrorRecord& error = run.error();
    if (error.kind == "cancelled")
      return std::unexpected(lease_refusal(lease_cancel_reason(*lease).value_or(LeaseCancelReason::halted)));
    if (error.kind == "io_error" || error.kind == "termination_failed")
      return git_fail("io_error", fmt::format("failed while waiting for {}: {}", request.program, error.message));
    const std::string cause = without_prefix(error.message, "could not start " + request.program + ": ");
    const std::string kind = error.kind == "program_not_found" ? request.program + "_not_found" : "spawn_failed";
    return git_fail(kind, fmt::format("could not start the required {} executable: {}", request.program, cause));
  }

  GitCommandOutput out;
  if (run->cancelled) {
    // The token fires only when the lease ends; a race that left it valid still counts as a halt.
    const auto reason = lease_cancel_reason(*lease).value_or(LeaseCancelReason::halted);
    (reason == LeaseCancelReason::approval_pending ? out.approvalPending : out.halted) = true;
  } else if (run->timed_out) {
    out.timedOut = true;
  }
  if (run->exit_code) out.exitCode = static_cast<std::int32_t>(*run->exit_code);
  auto [stdout_joined, stdout_cut] = join_captured_output(from_process(run->out));
  auto [stderr_joined, stderr_cut] = join_captured_output(from_process(run->err));
  out.stdoutText = redact_git_secrets(stdout_joined);
  out.stderrText = redact_git_secrets(stderr_joined);
  out.truncated = stdout_cut || stderr_cut;
  if (request.keepRawStdoutBytes > 0) {
    out.rawStdoutComplete = !run->out.reader_stopped && raw.size() == run->out.total_bytes;
    out.rawStdout = std::move(raw);
  } else if (request.onStdoutChunk) {
    out.rawStdoutComplete = !run->out.reader_stopped;
  }
  out.durationMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return out;
}

GitStatus refuse_untrusted_git_config(const fs::path& dir) {
  const std::string program = TRY(trusted_git_binary());
  TRY(check_repository_config(program, dir, ""));
  std::set<fs::path> visited;
  return check_submodule_configs(program, dir, "", visited);
}

GitResult<GitCommandOutput> git_safety_overrides(const std::vector<std::string>& args, std::chrono::nanoseconds timeout,
                                                 const fs::path& root, std::size_t keepRawStdoutBytes) {
  TRY(refuse_untrusted_git_config(root));
  const fs::path hooks = TRY(create_hooks_dir());
  HooksDirGuard guard(hooks);
  GitCommandRequest request;
  request.args = safety_override_args(hooks);
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.program = TRY(trusted_git_binary());
  request.timeout = timeout;
  request.cwd = root;
  request.keepRawStdoutBytes = keepRawStdoutBytes;
  return run_git_command(request);
}

GitResult<ResolvedRepository> resolve_repository(std::string_view repoPath) {
  if (is_halted()) return git_fail("input_halted", std::string(kHaltedMessage));
  if (text::trim(repoPath).empty()) return git_fail("invalid_args", "repoPath is required");
  if (!repoPath.starts_with('/')) return git_fail("invalid_args", "repoPath must be an explicit absolute path");
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(std::string(repoPath)), ec);
  if (ec) return git_fail("repo_not_found", "repository path cannot be opened: " + os_error_text(ec));
  if (!fs::is_directory(canonical, ec)) return git_fail("not_a_directory", "repoPath must name a directory");

  GitCommandRequest request;
  request.args = {"rev-parse", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"};
  request.program = TRY(trusted_git_binary());
  request.cwd = canonical;
  // Paths are read from the unredacted text: a directory name is not a secret to git's own
  // lookup, and a redacted or replaced character would name another directory.
  request.keepRawStdoutBytes = 3 * 4096 + 16;
  GitCommandOutput out = TRY(run_git_command(request));
  out = TRY(require_git_success(std::move(out), "not_a_repository", "git rev-parse"));

  const std::vector<std::string_view> lines = split_lines(out.rawStdout);
  if (!out.rawStdoutComplete || lines.size() != 3 ||
      std::any_of(lines.begin(), lines.end(), [](std::string_view l) { return l.empty(); }))
    return git_fail("not_a_repository", "Git did not return one worktree root, Git directory, and common directory");

  ResolvedRepository repo;
  repo.root = fs::canonical(fs::path(std::string(lines[0])), ec);
  if (ec) return git_fail("not_a_repository", "Git returned an inaccessible repository root: " + os_error_text(ec));
  for (auto [line, target] : {std::pair{lines[1], &repo.gitDir}, std::pair{lines[2], &repo.commonDir}}) {
    fs::path p{std::string(line)};
    // Git prints a relative directory relative to where it ran, which is the root only when the
    // request named the root.
    if (p.is_relative()) p = canonical / p;
    *target = fs::canonical(p, ec);
    if (ec) return git_fail("git_metadata_untrusted", "Git metadata path cannot be canonicalized: " + os_error_text(ec));
  }
  if (!lies_inside(repo.gitDir, repo.root) || !lies_inside(repo.commonDir, repo.root))
    return git_fail("git_metadata_outside_repository",
                    "Git metadata must remain inside the canonical authorized repository boundary");
  // Judged from where git found the repository: a core.worktree setting that moved the root
  // elsewhere would otherwise have the root's configuration (or none) judged in its place. The
  // submodules are listed from the root, where the index names all of them.
  const std::string program = TRY(trusted_git_binary());
  TRY(check_repository_config(program, canonical, ""));
  TRY(refuse_untrusted_git_config(repo.root));
  return repo;
}

GitStatus outcome_flags_error(const GitCommandOutput& output, std::string_view label) {
  const char* ending = nullptr;
  std::string kind;
  if (output.approvalPending) {
    kind = "approval_pending";
    ending = " was killed because a human approval prompt became pending";
  } else if (output.halted) {
    kind = "input_halted";
    ending = " was killed by the emergency stop";
  } else if (output.timedOut) {
    kind = "timeout";
    ending = " exceeded its bounded timeout and was killed";
  } else {
    return {};
  }
  GitToolError error(std::move(kind), std::string(label) + ending);
  attach_command_output(error, output);
  return std::unexpected(std::move(error));
}

GitResult<GitCommandOutput> require_git_success(GitCommandOutput output, std::string_view kind,
                                                std::string_view label) {
  TRY(outcome_flags_error(output, label));
  if (output.exitCode == 0) return output;
  const std::string code = output.exitCode ? std::to_string(*output.exitCode) : "unknown";
  GitToolError error(std::string(kind), fmt::format("{} failed with exit code {}; captured output contains the "
                                                    "bounded diagnostic",
                                                    label, code));
  attach_command_output(error, output);
  return std::unexpected(std::move(error));
}

void capture_output_chunk(CapturedStream& stream, std::string_view chunk) {
  const std::uint64_t n = chunk.size();
  stream.totalBytes = stream.totalBytes > UINT64_MAX - n ? UINT64_MAX : stream.totalBytes + n;
  const std::size_t room = kCaptureHeadBytes - std::min(kCaptureHeadBytes, stream.head.size());
  const std::size_t to_head = std::min(room, chunk.size());
  stream.head.append(chunk.substr(0, to_head));
  chunk.remove_prefix(to_head);
  if (chunk.empty()) return;
  if (chunk.size() >= kCaptureTailBytes) {
    stream.tail.assign(chunk.substr(chunk.size() - kCaptureTailBytes));
    return;
  }
  stream.tail.append(chunk);
  if (stream.tail.size() > kCaptureTailBytes) stream.tail.erase(0, stream.tail.size() - kCaptureTailBytes);
}

std::pair<std::string, bool> join_captured_output(const CapturedStream& stream) {
  std::string bytes = stream.head;
  const std::uint64_t kept = stream.head.size() + stream.tail.size();
  const bool omitted = stream.totalBytes > kept;
  if (omitted) bytes += fmt::format("\n... {} middle bytes omitted ...\n", stream.totalBytes - kept);
  bytes += stream.tail;
  if (stream.readerStopped) bytes += "\n... output reader stopped after child termination ...\n";
  return {text::lossy_utf8(bytes), omitted || stream.readerStopped};
}

std::string redact_git_secrets(std::string_view input) {
  // Pass 1: user information in URL authorities.
  std::string pass1;
  pass1.reserve(input.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t scheme = input.find("://", pos);
    if (scheme == std::string_view::npos) {
      pass1.append(input.substr(pos));
      break;
    }
    const std::size_t authority_start = scheme + 3;
    pass1.append(input.substr(pos, authority_start - pos));
    std::size_t end = input.find_first_of(std::string_view("\t\n\f\r \"'/", 9), authority_start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view authority = input.substr(authority_start, end - authority_start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
      pass1.append(authority);
    } else {
      pass1.append("[REDACTED]@");
      pass1.append(authority.substr(at + 1));
    }
    pos = end;
  }
  // Pass 2: token words, one prefix at a time over the whole text.
  std::string text = std::move(pass1);
  for (std::string_view prefix : kTokenPrefixes) {
    std::string next;
    next.reserve(text.size());
    std::size_t from = 0;
    for (;;) {
      const std::size_t hit = text.find(prefix, from);
      if (hit == std::string::npos) {
        next.append(text, from, std::string::npos);
        break;
      }
      next.append(text, from, hit - from);
      std::size_t end = hit + prefix.size();
      while (end < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[end]);
        const bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                          c == '.' || c == '_';
        if (!word) break;
        ++end;
      }
      next.append("[REDACTED]");
      from = end;
    }
    text = std::move(next);
  }
  return text;
}

}  // namespace orrivel::git_tools
