// git.push: the preflight that proves a routine push harmless, and the push of exactly what it
// captured.
#include <array>

#include <fmt/format.h>

#include "bridge/git_tools/push.h"
#include "bridge/git_tools/rewrite.h"
#include "bridge/input_halt.h"
#include "bridge/text.h"

namespace orrivel::git_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Compared with a name already lowered in ASCII, so entries must be lower case; a capital letter
// here would never match. These match the whole name: "main" is refused, while "main-fix" is not.
constexpr std::array<std::string_view, 5> kProtectedNames = {"main", "trunk", "master", "staging", "production"};
// The slash belongs to the prefix, so "release/1.2" matches but "release" and "releases" do not.
constexpr std::array<std::string_view, 4> kProtectedPrefixes = {"release/", "deploy/", "preview/", "environment/"};

using text::ascii_lower;

bool is_hex(std::string_view s) { return text::is_hex_digits(s); }

// Accepts only full ids, 40 digits for SHA-1 or 64 for SHA-256; an abbreviation such as "abc1234"
// fails.
bool is_object_id(std::string_view text) { return (text.size() == 40 || text.size() == 64) && is_hex(text); }

GitToolError with_output(std::string kind, std::string message, const GitCommandOutput& output) {
  GitToolError error(std::move(kind), std::move(message));
  attach_command_output(error, output);
  return error;
}

// Used by the queries whose output gets parsed. The raw output is bounded by kQueryRawBytes, so a
// caller has to look at rawStdoutComplete before relying on what it reads.
GitResult<GitCommandOutput> run(const fs::path& root, std::vector<std::string> args) {
  return git_safety_overrides(args, kGitQueryTimeout, root, detail::kQueryRawBytes);
}

// The symbolic ref HEAD names; none when HEAD is detached.
GitResult<std::optional<std::string>> symbolic_head(const fs::path& root) {
  const GitCommandOutput out = TRY(run(root, {"symbolic-ref", "--quiet", "HEAD"}));
  // Comes before the exit code is interpreted, so an error found here is returned as such and not
  // mistaken for a detached HEAD.
  TRY(outcome_flags_error(out, "git symbolic-ref"));
  const std::string text = detail::parsed_stdout(out);
  const std::string_view ref = text::trim(text);
  // A blank or cut-off name fails this test and, with exit code 0, ends in "branch_failed"; a
  // partial ref is never returned.
  if (out.exitCode == 0 && out.rawStdoutComplete && !ref.empty()) return std::optional<std::string>(std::string(ref));
  // With --quiet, git exits with 1 and prints nothing when HEAD is not a symbolic ref. Other
  // non-zero codes are real failures.
  if (out.exitCode == 1) return std::optional<std::string>();
  return std::unexpected(with_output("branch_failed", "could not derive the current Git reference", out));
}

// Reports the first fact that does not hold. Success also guarantees that deploymentPolicy and
// attestedReference have values, and git_push_preflight_op relies on that when it dereferences
// them.
GitStatus check_provider_facts(const std::string& branch, const std::string& reference,
                               const RemoteProviderFacts& provider) {
  // An unknown default branch does not fail here, since the later conditions stand on their own.
  // Case is ignored in ASCII: a default of "Develop" blocks "develop", which is_protected_branch
  // would let through.
  if (provider.defaultBranch && ascii_lower(*provider.defaultBranch) == ascii_lower(branch))
    return git_fail("protected_branch", "routine push refuses provider default branch " + *provider.defaultBranch);
  if (provider.visibility == RemoteVisibility::public_)
    return git_fail("step_up_required", "the remote is public; routine push is limited to known-private remotes");
  if (provider.visibility != RemoteVisibility::private_)
    return git_fail("step_up_required",
                    "the remote visibility could not be proven private; routine push is limited to known-private remotes");
  // Tests presence and form only, 64 hex digits. What the policy says about this ref is judged
  // from the impact and the attested reference below.
  if (!provider.deploymentPolicy || provider.deploymentPolicy->size() != 64 || !is_hex(*provider.deploymentPolicy))
    return git_fail("step_up_required",
                    "deployment impact is unknown; routine push requires a signed per-repository non-deploy policy");
  // An empty optional never equals a string, so a missing attestation is refused as well. The
  // comparison uses the full ref: "refs/heads/topic" satisfies it, "topic" does not.
  if (provider.deploymentImpact != DeploymentImpact::proven_non_deploy || provider.attestedReference != reference)
    return git_fail("step_up_required", "the signed deployment policy does not prove this exact ref is non-deploy");
  return {};
}

// The remote branch is absent, equal to the commit or an ancestor of it; the preflight never
// fetches, so an ancestry the local repository cannot show is not proven.
GitStatus check_fast_forward(const fs::path& root, const std::string& url, const std::string& reference,
                             const std::string& commit) {
  // Asks the same URL that the push will later use, not the remote's name, so both talk to one
  // place.
  GitCommandOutput heads = TRY(run(root, {"ls-remote", "--heads", url, reference}));
  heads = TRY(require_git_success(std::move(heads), "remote_ref_unverified", "git ls-remote"));
  std::vector<std::string> ids;
  const std::string listing = detail::parsed_stdout(heads);
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t nl = listing.find('\n', start);
    std::string_view line(listing.data() + start, (nl == std::string::npos ? listing.size() : nl) - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t tab = line.find('\t');
    // Lines have the form "<id><tab><ref>". The ref is compared exactly because ls-remote matches
    // its pattern against the tail of ref names, so "refs/heads/x/refs/heads/topic" could be
    // listed too.
    if (tab != std::string_view::npos && line.substr(tab + 1) == reference) ids.emplace_back(line.substr(0, tab));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (ids.empty()) return {};
  // The id becomes an argument of merge-base below; requiring full hex keeps it from being read as
  // an option or another revision.
  if (ids.size() > 1 || !is_object_id(ids[0]) || !heads.rawStdoutComplete)
    return git_fail("remote_ref_unverified", "remote branch returned an ambiguous or malformed object id");
  if (ids[0] == commit) return {};
  // The answer is the exit code. With the remote at A and the local branch at A then B, it is 0;
  // with a diverged remote commit known locally, it is 1; a remote commit that was never fetched
  // gives another code and ends in "step_up_required".
  const GitCommandOutput ancestry = TRY(run(root, {"merge-base", "--is-ancestor", ids[0], commit}));
  TRY(outcome_flags_error(ancestry, "git merge-base"));
  if (ancestry.exitCode == 0) return {};
  if (ancestry.exitCode == 1) return git_fail("non_fast_forward", "routine push refuses a non-fast-forward branch update");
  return std::unexpected(with_output(
      "step_up_required", "remote branch ancestry could not be proven locally; fetch and retry or use exact-action review",
      ancestry));
}

}  // namespace

std::string_view serialize_remote_visibility(RemoteVisibility visibility) {
  switch (visibility) {
    case RemoteVisibility::private_:
      return "private";
    case RemoteVisibility::public_:
      return "public";
    case RemoteVisibility::unknown:
      break;
  }
  return "unknown";
}

// Expects the short branch name; "refs/heads/main" would match nothing here.
bool is_protected_branch(std::string_view branch) {
  const std::string lower = ascii_lower(branch);
  for (std::string_view name : kProtectedNames)
    if (lower == name) return true;
  for (std::string_view prefix : kProtectedPrefixes)
    if (lower.starts_with(prefix)) return true;
  return false;
}

// The request supplies only the path and the remote's name. Branch, ref and commit are read from
// HEAD and the URL from the remote's configuration, so the record describes the repository's state
// and not the caller's claims.
GitResult<RoutinePushPreflight> git_push_preflight_op(const RoutinePushRequest& request,
                                                      const RemoteProviderFacts& provider) {
  if (is_halted()) return git_fail("input_halted", std::string(kHaltedMessage));
  const ResolvedRepository repo = TRY(resolve_repository(request.repoPath));
  const std::optional<std::string> reference = TRY(symbolic_head(repo.root));
  if (!reference) return git_fail("detached_head", "routine push refuses detached HEAD");
  if (!reference->starts_with("refs/heads/"))
    return git_fail("protected_ref", "routine push accepts only an attached refs/heads/* branch");
  // "refs/heads/" is 11 characters long, so "refs/heads/topic/a" becomes "topic/a". The prefix
  // test above must come first.
  const std::string branch = reference->substr(11);
  const std::optional<std::string> commit = TRY(head_commit(repo.root));
  if (!commit) return git_fail("unborn_head", "routine push requires a committed HEAD");
  if (is_protected_branch(branch))
    return git_fail("protected_branch",
                    "routine push refuses protected or release branch " + branch + "; this action requires an exact-action path");

  // "origin" stands in only for an absent remote; a blank one stays blank and goes to
  // validate_remote_name.
  const std::string remote(text::trim(request.remote.value_or("origin")));
  TRY(validate_remote_name(remote));
  GitCommandOutput urls = TRY(run(repo.root, {"remote", "get-url", "--push", "--all", remote}));
  urls = TRY(require_git_success(std::move(urls), "remote_not_found", "git remote get-url"));
  const std::vector<std::string> lines = nonblank_trimmed_lines(detail::parsed_stdout(urls));
  if (lines.empty()) return git_fail("remote_not_found", "the selected remote has no push URL");
  // A push by remote name goes to every configured push URL, so a second one makes the destination
  // ambiguous. A cut listing could hide one.
  if (lines.size() > 1 || !urls.rawStdoutComplete)
    return git_fail("multiple_push_urls", "routine push requires exactly one configured push URL");
  const std::optional<std::string> url = canonical_hosting_url(lines[0]);
  if (!url) return git_fail("step_up_required", "routine push accepts only one canonical credential-free HTTPS GitHub URL");

  // The queries above take time, so the halt is checked again before the remote is contacted.
  if (is_halted()) return git_fail("input_halted", std::string(kHaltedMessage));
  TRY(check_provider_facts(branch, *reference, provider));
  TRY(check_fast_forward(repo.root, *url, *reference, *commit));

  RoutinePushPreflight record;
  // Filled by position: the first eight members are strings, so swapping two of them would still
  // compile and put wrong facts in the record.
  record.facts = RoutinePushFacts{path_text(repo.root), path_text(repo.gitDir), path_text(repo.commonDir), branch,
                                  *reference,           *commit,                remote,                    *url,
                                  provider.defaultBranch, provider.visibility};
  record.deploymentPolicy = *provider.deploymentPolicy;
  record.attestedReference = *provider.attestedReference;
  record.deploymentImpact = provider.deploymentImpact;
  return record;
}

// Repeats none of the preflight's checks, so the facts must be those of a successful
// git_push_preflight_op. Commits made since then are not pushed, because the refspec names the
// captured id and not HEAD.
GitResult<GitPushOutcome> git_push_op(const RoutinePushFacts& facts) {
  const fs::path root(facts.repoPath);
  GitCommandOutput status =
      TRY(git_safety_overrides({"status", "--porcelain=v1", "-z", "--untracked-files=all"}, kGitQueryTimeout, root));
  status = TRY(require_git_success(std::move(status), "status_failed", "git status"));
  // Porcelain output is empty for an unchanged tree, and untracked files count as changes. The
  // flag is only reported; a dirty tree does not stop the push, though a failed status does.
  const bool dirty = !status.stdoutText.empty();
  if (is_halted()) return git_fail("input_halted", std::string(kHaltedMessage));
  // The refspec has no leading "+", so the remote branch moving after the preflight leads to a
  // rejection, not an overwrite. The two --no- flags override any configuration that would add
  // tags or submodule pushes.
  GitCommandOutput out = TRY(git_safety_overrides({"push", "--porcelain", "--no-follow-tags", "--no-recurse-submodules",
                                                   facts.remoteUrl, facts.commit + ":" + facts.reference},
                                                  kGitDestructiveTimeout, root));
  out = TRY(require_git_success(std::move(out), "push_failed", "git push"));
  return GitPushOutcome{facts, dirty, std::move(out)};
}

// Keys appear in the order they are set here. An unknown defaultBranch is left out, not written as
// null, and the two Git directory paths are not reported.
ordered_json serialize_git_push_outcome(const GitPushOutcome& outcome) {
  const RoutinePushFacts& f = outcome.facts;
  ordered_json out = ordered_json::object();
  out["actionClass"] = serialize_action_class(ActionClass::write);
  out["repoPath"] = f.repoPath;
  out["branch"] = f.branch;
  out["remote"] = f.remote;
  out["remoteUrl"] = f.remoteUrl;
  out["reference"] = f.reference;
  out["commit"] = f.commit;
  if (f.defaultBranch) out["defaultBranch"] = *f.defaultBranch;
  out["dirty"] = outcome.dirty;
  out["visibility"] = serialize_remote_visibility(f.visibility);
  out["output"] = serialize_git_command_output(outcome.output);
  return out;
}

Result<RoutinePushPreflight> git_push_preflight_tool(const HostPin& pin, const RoutinePushRequest& request) {
  // Nothing in the system learns these from the provider yet.
  const RemoteProviderFacts provider;
  return detail::run_git_tool<RoutinePushPreflight>(pin, [&] { return git_push_preflight_op(request, provider); });
}

Result<ordered_json> git_push_tool(const HostPin& pin, const RoutinePushFacts& facts) {
  const GitPushOutcome outcome = TRY(detail::run_git_tool<GitPushOutcome>(pin, [&] { return git_push_op(facts); }));
  return serialize_git_push_outcome(outcome);
}

}  // namespace orrivel::git_tools
