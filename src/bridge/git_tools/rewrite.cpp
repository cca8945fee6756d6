// git.rewrite: the preflight that captures every fact a destructive operation depends on, and the
// execution that re-checks the repository and runs one command built from those facts alone.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "bridge/git_tools/rewrite.h"
#include "bridge/input_halt.h"
#include "bridge/text.h"

namespace orrivel::git_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Inclusive: a name of 255 bytes passes, one of 256 is refused.
constexpr std::size_t kRemoteNameMaxBytes = 255;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The sizes are compared first because std::equal gets no end for b and would otherwise read past
// it. The casts matter too: tolower is undefined for a negative char.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Lines split at line feeds, a carriage return before the line feed dropped.
std::vector<std::string_view> raw_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\n\nb\n" gives "a", ""
  // and "b": inner empty lines are kept, and the empty rest after a final line feed is not.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (nl == std::string_view::npos) {
      if (!line.empty()) lines.push_back(line);
      break;
    }
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

// Runs one read-only lookup and turns a failed exit into an error of the given kind. Going through
// git_safety_overrides means the repository's configuration is judged again before each lookup.
GitResult<GitCommandOutput> query(const fs::path& root, std::vector<std::string> args, std::string_view kind,
                                  std::string_view label) {
  GitCommandOutput out = TRY(git_safety_overrides(args, kGitQueryTimeout, root, detail::kQueryRawBytes));
  return require_git_success(std::move(out), kind, label);
}

// Fills reference, remote, remoteUrl and remoteCommit, which together fix what is pushed over and
// where. The order matters: the name is checked before git sees it, and the URL is made canonical
// before it is contacted.
GitStatus capture_force_push(const fs::path& root, const DestructiveGitRequest& request,
                             DestructiveGitPreflight& facts) {
  if (!facts.branch) return git_fail("detached_head", "force-with-lease requires a branch");
  facts.reference = "refs/heads/" + *facts.branch;
  // The result is copied into a string because trim works on a temporary that is gone after this
  // statement.
  const std::string remote(text::trim(request.remote.value_or("origin")));
  TRY(validate_remote_name(remote));
  // --all makes git list every push URL; without it a remote that pushes to several places would
  // look like one with a single destination.
  const GitCommandOutput urls =
      TRY(query(root, {"remote", "get-url", "--push", "--all", remote}, "remote_not_found", "git remote get-url"));
  // A cut listing is refused along with a wrong count, since the missing part could hold a second
  // URL.
  const std::vector<std::string> lines = nonblank_trimmed_lines(detail::parsed_stdout(urls));
  if (lines.size() != 1 || !urls.rawStdoutComplete)
    return git_fail("remote_unbound", "material force push requires exactly one captured push URL");
  const std::optional<std::string> canonical = canonical_hosting_url(lines[0]);
  if (!canonical) return git_fail("remote_unbound", "material force push requires a canonical credential-free captured URL");
  facts.remoteUrl = *canonical;
  facts.remote = remote;
  // Asks the canonical URL rather than the remote's name, so the commit read here comes from the
  // same address the execution pushes to.
  const GitCommandOutput heads =
      TRY(query(root, {"ls-remote", "--heads", *canonical, *facts.reference}, "remote_ref_unverified", "git ls-remote"));
  const std::string listing = detail::parsed_stdout(heads);
  for (std::string_view line : raw_lines(listing)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    // For "<oid>\trefs/heads/main" the text before the tab is the commit the lease will expect. If
    // the branch does not exist there, remoteCommit stays unset.
    if (line.substr(tab + 1) == *facts.reference) facts.remoteCommit = std::string(line.substr(0, tab));
    break;
  }
  return {};
}

GitStatus capture_clean(const fs::path& root, DestructiveGitPreflight& facts) {
  // With -z the records end in NUL and paths are not quoted, so a name with spaces or a line feed
  // arrives as it is on disk.
  GitCommandOutput out = TRY(git_safety_overrides({"status", "--porcelain=v1", "-z", "--untracked-files=all"},
                                                  kGitQueryTimeout, root, kRawStdoutMaxBytes));
  out = TRY(require_git_success(std::move(out), "status_failed", "git status"));
  // The paths to remove are read from git's own, whole listing: never from the bounded or
  // redacted text, where a cut or masked record would name another path.
  if (!out.rawStdoutComplete)
    return git_fail("status_incomplete",
                    fmt::format("git status listed more than {} bytes; clean_untracked refuses to act on a partial list "
                                "of untracked files",
                                kRawStdoutMaxBytes));
  if (!text::is_valid_utf8(out.rawStdout))
    return git_fail("status_parse_failed",
                    "git status listed a path that is not valid UTF-8; clean_untracked cannot name it exactly");
  const std::vector<GitStatusEntry> entries = TRY(parse_porcelain_status(out.rawStdout, true));
  facts.paths = untracked_status_paths(entries);
  return {};
}

// A blank target would leave rev-parse with nothing but the "^{commit}" suffix, or a branch
// reference with no name.
bool refused_target(std::string_view target) { return text::trim(target).empty() || target.starts_with('-'); }

}  // namespace

// Returns owned strings, so the result may outlive the text it was split from.
std::vector<std::string> nonblank_trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : raw_lines(text)) {
    const std::string_view trimmed = text::trim(line);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// Works from a list of allowed characters: "origin" and "team/fork" pass, while a URL or refspec
// fails on its colon. The leading dash is tested apart because a dash is allowed further in.
GitStatus validate_remote_name(std::string_view name) {
  const bool refused =
      name.empty() || name.size() > kRemoteNameMaxBytes || name.starts_with('-') ||
      name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos || !std::all_of(name.begin(), name.end(), [](char ch) {
        const unsigned char c = static_cast<unsigned char>(ch);
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '/' || c == '_';
      });
  if (refused) return git_fail("invalid_args", "remote must be a simple Git remote name, not an option, URL, or refspec");
  return {};
}

// The "^{commit}" suffix follows an annotated tag to its commit and fails for an object that leads
// to none, so the caller gets a commit id whatever kind of name it gave.
GitResult<std::string> resolve_target_oid(const fs::path& root, std::string_view target) {
  const GitCommandOutput out = TRY(query(root, {"rev-parse", "--verify", std::string(target) + "^{commit}"},
                                         "target_unverified", "git rev-parse"));
  const std::string text = detail::parsed_stdout(out);
  const std::string_view oid = text::trim(text);
  // 40 hex digits are a SHA-1 id and 64 a SHA-256 id; any other output is refused rather than
  // stored as a fact.
  if ((oid.size() != 40 && oid.size() != 64) || !std::all_of(oid.begin(), oid.end(), is_hex_digit))
    return git_fail("target_unverified", "Git target did not resolve to one canonical object id");
  return std::string(oid);
}

std::optional<std::string> code_hosting_host() {
  const char* value = std::getenv(std::string(kCodeHostingHostVariable).c_str());
  // This return also guarantees a non-empty host below, which front() and back() need.
  if (value == nullptr || *value == '\0') return std::string(kCodeHostingHost);
  std::string host(value);
  // A colon is not in the set, so a setting with a port such as "git.example:8443" is refused.
  const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!plain || host.size() > 253 || host.front() == '.' || host.back() == '.' || host.find("..") != std::string::npos) {
    // A bad setting does not fall back to the default host: pushes stop instead of going to a
    // service that was not configured.
    fmt::print(stderr, "[git_tools] {} is not a host name; no remote counts as on the code-hosting service\n",
               kCodeHostingHostVariable);
    return std::nullopt;
  }
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return host;
}

std::optional<std::string> canonical_hosting_url(std::string_view url) {
  const std::optional<std::string> host = code_hosting_host();
  if (!host) return std::nullopt;
  url = text::trim(url);
  if (!url.starts_with("https://") && !url.starts_with("HTTPS://")) return std::nullopt;
  url.remove_prefix(8);
  const std::size_t slash = url.find('/');
  // The whole part before the slash must equal the host, so user information or a port makes the
  // URL fail here.
  if (slash == std::string_view::npos || !ascii_iequals(url.substr(0, slash), *host)) return std::nullopt;
  const std::string_view path = url.substr(slash + 1);
  if (path.empty() || path.find_first_of("?#\\%") != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // Empty and dot segments are refused while splitting, so "acme/tool/" fails on the empty piece
  // after its last slash and "acme/../tool" on its second piece.
  for (;;) {
    const std::size_t next = path.find('/', start);
    const std::string_view segment = path.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    segments.push_back(segment);
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  if (segments.size() != 2) return std::nullopt;
  if (segments[0].find('@') != std::string_view::npos || segments[1].find('@') != std::string_view::npos)
    return std::nullopt;
  std::string_view name = segments[1];
  if (name.ends_with(".git")) name.remove_suffix(4);
  if (name.empty()) return std::nullopt;
  return fmt::format("https://{}/{}/{}.git", *host, segments[0], name);
}

// Records the repository's identity, branch and commit first, as the execution compares these for
// every operation, then the facts of the requested one. The first failed lookup ends it, so no
// partly filled record is returned.
GitResult<DestructiveGitPreflight> git_rewrite_preflight_op(const DestructiveGitRequest& request) {
  if (is_halted()) return git_fail("input_halted", std::string(kHaltedMessage));
  const ResolvedRepository repo = TRY(resolve_repository(request.repoPath));
  DestructiveGitPreflight facts;
  facts.repoPath = path_text(repo.root);
  facts.gitDir = path_text(repo.gitDir);
  facts.gitCommonDir = path_text(repo.commonDir);
  facts.branch = TRY(current_branch(repo.root));
  facts.commit = TRY(head_commit(repo.root));
  facts.operation = request.operation;
  switch (request.operation) {
    case DestructiveGitOperation::reset_hard: {
      // Without a target the reset goes to HEAD, and targetCommit is then the current commit.
      const std::string target = request.target.value_or("HEAD");
      // An option-like target would reach rev-parse as an option.
      if (refused_target(target)) return git_fail("invalid_args", "invalid reset target");
      // The id is what the execution resets to; the name is kept beside it as given. A branch or
      // tag that moves after approval does not change the commit used.
      facts.targetCommit = TRY(resolve_target_oid(repo.root, target));
      facts.target = target;
      break;
    }
    case DestructiveGitOperation::clean_untracked:
      TRY(capture_clean(repo.root, facts));
      break;
    case DestructiveGitOperation::delete_branch: {
      if (!request.target) return git_fail("invalid_args", "delete_branch requires target");
      if (refused_target(*request.target)) return git_fail("invalid_args", "invalid branch target");
      // The full reference keeps a tag or other ref of the same name from being resolved in place
      // of the branch.
      facts.reference = "refs/heads/" + *request.target;
      facts.targetCommit = TRY(resolve_target_oid(repo.root, *facts.reference));
      facts.target = *request.target;
      break;
    }
    case DestructiveGitOperation::force_push_with_lease:
      TRY(capture_force_push(repo.root, request, facts));
      break;
  }
  return facts;
}

// Compares the repository with the record before any command is built, then turns the record into
// one argument list. No name is resolved again: commits, references, URL and paths come from the
// facts.
GitResult<GitRewriteOutcome> git_rewrite_op(const DestructiveGitPreflight& facts) {
  if (is_halted()) return git_fail("input_halted", std::string(kHaltedMessage));
  const ResolvedRepository repo = TRY(resolve_repository(facts.repoPath));
  const auto stale = [] {
    return git_fail("preflight_stale", "repository identity, branch, or commit changed after material preflight");
  };
  if (path_text(repo.root) != facts.repoPath || path_text(repo.gitDir) != facts.gitDir ||
      path_text(repo.commonDir) != facts.gitCommonDir)
    return stale();
  // Both sides are optional, so a detached HEAD matches only a preflight that also found one.
  if (TRY(current_branch(repo.root)) != facts.branch) return stale();
  if (TRY(head_commit(repo.root)) != facts.commit) return stale();

  const auto invalid = [](const char* message) { return git_fail("preflight_invalid", message); };
  std::vector<std::string> args;
  switch (facts.operation) {
    case DestructiveGitOperation::force_push_with_lease:
      // The record is a parameter and may not come straight from a preflight, so each optional
      // fact is checked before it is dereferenced.
      if (!facts.reference) return invalid("missing force-push ref");
      if (!facts.remoteUrl) return invalid("missing captured push URL");
      if (!facts.commit) return invalid("missing force-push commit");
      // With branch main at B and the remote at A this gives --force-with-lease=refs/heads/main:A
      // and the refspec B:refs/heads/main, so git refuses if the remote has left A. An unset
      // remoteCommit leaves nothing after the colon, which git takes to mean that the ref must not
      // exist yet.
      args = {"push", "--porcelain", "--force-with-lease=" + *facts.reference + ":" + facts.remoteCommit.value_or(""),
              *facts.remoteUrl, *facts.commit + ":" + *facts.reference};
      break;
    case DestructiveGitOperation::reset_hard:
      if (!facts.targetCommit) return invalid("missing reset target object id");
      args = {"reset", "--hard", *facts.targetCommit};
      break;
    case DestructiveGitOperation::clean_untracked:
      // After "--" a file whose name starts with a dash is a path, not an option. The runner sets
      // GIT_LITERAL_PATHSPECS, so a name such as "*.txt" matches only itself.
      args = {"clean", "-fd", "--"};
      args.insert(args.end(), facts.paths.begin(), facts.paths.end());
      break;
    case DestructiveGitOperation::delete_branch:
      if (!facts.reference) return invalid("missing branch reference");
      if (!facts.targetCommit) return invalid("missing branch target object id");
      // Given the old id, update-ref deletes the reference only while it still holds that commit,
      // so a branch that has moved since the preflight is kept.
      args = {"update-ref", "-d", *facts.reference, *facts.targetCommit};
      break;
  }
  GitRewriteOutcome outcome{facts.repoPath, facts.branch, facts.commit, facts.operation, {}};
  // This return must stay ahead of the run: git clean with no paths after "--" would remove
  // untracked files throughout the work tree. Nothing to clean counts as success with exit code 0.
  if (facts.operation == DestructiveGitOperation::clean_untracked && facts.paths.empty()) {
    outcome.output.exitCode = 0;
    return outcome;
  }
  GitCommandOutput out = TRY(git_safety_overrides(args, kGitDestructiveTimeout, repo.root));
  outcome.output = TRY(require_git_success(std::move(out), "destructive_git_failed", "destructive Git action"));
  return outcome;
}

// A missing branch or commit is written as null, so the keys are the same for every outcome;
// ordered_json keeps them in the order they are set here.
ordered_json serialize_git_rewrite_outcome(const GitRewriteOutcome& outcome) {
  ordered_json out = ordered_json::object();
  out["actionClass"] = serialize_action_class(ActionClass::write);
  out["repoPath"] = outcome.repoPath;
  out["branch"] = outcome.branch ? ordered_json(*outcome.branch) : ordered_json(nullptr);
  out["commit"] = outcome.commit ? ordered_json(*outcome.commit) : ordered_json(nullptr);
  out["operation"] = serialize_git_rewrite_operation(outcome.operation);
  out["output"] = serialize_git_command_output(outcome.output);
  return out;
}

Result<DestructiveGitPreflight> git_rewrite_preflight_tool(const HostPin& pin, const DestructiveGitRequest& request) {
  // Takes the request by reference, so the request must stay alive while the operation runs.
  return detail::run_git_tool<DestructiveGitPreflight>(pin, [&] { return git_rewrite_preflight_op(request); });
}

Result<ordered_json> git_rewrite_tool(const HostPin& pin, const DestructiveGitPreflight& preflight) {
  // An error returns from here, so only a finished outcome is serialized.
  const GitRewriteOutcome outcome =
      TRY(detail::run_git_tool<GitRewriteOutcome>(pin, [&] { return git_rewrite_op(preflight); }));
  return serialize_git_rewrite_outcome(outcome);
}

}  // namespace orrivel::git_tools
