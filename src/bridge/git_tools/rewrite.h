// git.rewrite: the four destructive operations, split into a preflight whose facts the owner
// approves and an execution that re-checks them; also the remote-name and URL checks the push uses.
#pragma once

#include "bridge/git_tools/tools.h"

namespace orrivel::git_tools {

// ---- git.rewrite ----

// The code-hosting service whose HTTPS URLs a push may name is a setting: the environment
// variable ORRIVEL_CODE_HOSTING_HOST, a bare host name (ASCII letters, digits, "-" and ".", no
// port), github.com when unset or empty. A URL's host is compared without regard to ASCII case;
// a canonical URL writes the host in lower case.
inline constexpr std::string_view kCodeHostingHostVariable = "ORRIVEL_CODE_HOSTING_HOST";
inline constexpr std::string_view kCodeHostingHost = "github.com";  // the default
// The configured host in lower case, read at each call; none when the setting is not a host
// name, and then no URL is on the service, so every routine push and force push is refused.
std::optional<std::string> code_hosting_host();

// The facts a destructive operation depends on, captured at preflight; the owner's approval is
// bound to them and the execution acts on them alone.
struct DestructiveGitPreflight {
  std::string repoPath;
  std::string gitDir;
  std::string gitCommonDir;
  std::optional<std::string> branch;
  std::optional<std::string> commit;
  DestructiveGitOperation operation = DestructiveGitOperation::force_push_with_lease;
  std::optional<std::string> target;
  std::optional<std::string> targetCommit;
  std::optional<std::string> remote;
  std::optional<std::string> remoteUrl;
  std::optional<std::string> reference;
  std::optional<std::string> remoteCommit;
  std::vector<std::string> paths;
  bool operator==(const DestructiveGitPreflight&) const = default;
};

struct GitRewriteOutcome {
  std::string repoPath;
  std::optional<std::string> branch;
  std::optional<std::string> commit;
  DestructiveGitOperation operation = DestructiveGitOperation::force_push_with_lease;
  GitCommandOutput output;
};

// "invalid_args" "remote must be a simple Git remote name, not an option, URL, or refspec".
GitStatus validate_remote_name(std::string_view name);
// `target` + "^{commit}" through rev-parse: "target_unverified".
GitResult<std::string> resolve_target_oid(const std::filesystem::path& root, std::string_view target);
// "https://<host>/<owner>/<repo>.git" from an HTTPS URL of code_hosting_host() naming exactly one
// repository; none for any other form.
std::optional<std::string> canonical_hosting_url(std::string_view url);
// The splitting of Git's line output shared with the push: trimmed, empty lines left out.
std::vector<std::string> nonblank_trimmed_lines(std::string_view text);

// Reads only. Besides the lookups' and the runner's kinds: "invalid_args" ("delete_branch
// requires target", "invalid branch target", "invalid reset target", the remote name),
// "detached_head", "remote_not_found", "remote_unbound", "remote_ref_unverified",
// "status_failed", "status_parse_failed", "status_incomplete" (the listing passed
// kRawStdoutMaxBytes: clean_untracked never acts on a partial list), "target_unverified".
GitResult<DestructiveGitPreflight> git_rewrite_preflight_op(const DestructiveGitRequest& request);
// Re-resolves and re-reads the repository ("preflight_stale" when its identity, branch or commit
// moved), checks the record ("preflight_invalid") and runs one command built from it alone
// ("destructive_git_failed").
GitResult<GitRewriteOutcome> git_rewrite_op(const DestructiveGitPreflight& preflight);
nlohmann::ordered_json serialize_git_rewrite_outcome(const GitRewriteOutcome& outcome);

Result<DestructiveGitPreflight> git_rewrite_preflight_tool(const HostPin& pin, const DestructiveGitRequest& request);
Result<nlohmann::ordered_json> git_rewrite_tool(const HostPin& pin, const DestructiveGitPreflight& preflight);

}  // namespace orrivel::git_tools
