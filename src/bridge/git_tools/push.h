// git.push: the routine push, allowed only where its preflight proves it harmless.
#pragma once

#include "bridge/git_tools/tools.h"

namespace orrivel::git_tools {

enum class RemoteVisibility : std::uint8_t { private_ = 0, public_ = 1, unknown = 2 };
enum class DeploymentImpact : std::uint8_t { unknown = 0, proven_non_deploy = 1 };
// "private", "public", "unknown".
std::string_view serialize_remote_visibility(RemoteVisibility visibility);

// What the code-hosting service would have to vouch for. Nothing in the system fills it: the
// preflight executor passes it with nothing known, so a push that passes every local check is
// refused at the visibility step.
struct RemoteProviderFacts {
  std::optional<std::string> defaultBranch;
  std::optional<std::string> deploymentPolicy;
  std::optional<std::string> attestedReference;
  DeploymentImpact deploymentImpact = DeploymentImpact::unknown;
  RemoteVisibility visibility = RemoteVisibility::unknown;
};

// The first ten fields of the preflight record: all the push itself is given.
struct RoutinePushFacts {
  std::string repoPath;
  std::string gitDir;
  std::string gitCommonDir;
  std::string branch;
  std::string reference;
  std::string commit;
  std::string remote;
  std::string remoteUrl;
  std::optional<std::string> defaultBranch;
  RemoteVisibility visibility = RemoteVisibility::unknown;
  bool operator==(const RoutinePushFacts&) const = default;
};

struct RoutinePushPreflight {
  RoutinePushFacts facts;
  std::string deploymentPolicy;
  std::string attestedReference;
  DeploymentImpact deploymentImpact = DeploymentImpact::unknown;
  bool operator==(const RoutinePushPreflight&) const = default;
};

struct GitPushOutcome {
  RoutinePushFacts facts;
  bool dirty = false;
  GitCommandOutput output;
};

// Lower-cased in ASCII: "main", "trunk", "master", "staging", "production", or beginning with
// "release/", "deploy/", "preview/", "environment/".
bool is_protected_branch(std::string_view branch);

// Reads only; contacts the remote at most once (ls-remote), after every local and provider check.
// Kinds: "input_halted", "branch_failed", "detached_head", "protected_ref", "unborn_head",
// "protected_branch", "invalid_args", "remote_not_found", "multiple_push_urls",
// "step_up_required", "remote_ref_unverified", "non_fast_forward", besides the runner's.
GitResult<RoutinePushPreflight> git_push_preflight_op(const RoutinePushRequest& request,
                                                      const RemoteProviderFacts& provider);
// Pushes exactly the captured commit to the captured ref at the canonical URL, without force,
// tags or submodules. "status_failed", "input_halted", "push_failed".
GitResult<GitPushOutcome> git_push_op(const RoutinePushFacts& facts);
nlohmann::ordered_json serialize_git_push_outcome(const GitPushOutcome& outcome);

Result<RoutinePushPreflight> git_push_preflight_tool(const HostPin& pin, const RoutinePushRequest& request);
Result<nlohmann::ordered_json> git_push_tool(const HostPin& pin, const RoutinePushFacts& facts);

}  // namespace orrivel::git_tools
