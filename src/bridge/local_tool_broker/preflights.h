// The per-tool steps the dispatcher runs before it admits a call: the material preflights that
// capture the facts the owner reviews (and that are compared again when the approved call runs),
// the routine preflights that bind the facts a routine effect will act on, and the conversions
// between the reviewed facts and the records the executors take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/audit.h"
#include "bridge/browser_automation.h"
#include "bridge/error.h"
#include "bridge/files/tools.h"
#include "bridge/git_tools/push.h"
#include "bridge/git_tools/rewrite.h"
#include "bridge/local_tool_broker/dispatch_context.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "bridge/local_tool_broker/envelope.h"
#include "bridge/local_tool_host.h"
#include "bridge/security_rotation.h"
#include "bridge/vault.h"

namespace orrivel::local_tool_broker {

// Every preflight that reads the host verifies the host pin before anything else (the checks and
// digests below that only judge what was captured take no pin). The arguments are the ones the
// dispatcher has validated against the tool's schema; nothing here writes anything.
//
// Errors of their own (the capturing operations' errors pass with their own kind and message):
//   "device_identity_mismatch"    "rotation preflight does not match the authenticated device"
//   "rotation_expiry_invalid"     "device rotation preflight requires a bounded future expiry"
//   "rotation_recovery_pending"   "an existing device rotation transaction must be recovered"
//   "rotation_latch_not_active"   "device rotation requires a current librarian exposure latch"
//   "git_push_policy_invalid"     "routine Git push requires a valid host-signed policy for this
//                                  exact non-deploy ref"
//   "git_push_preflight_invalid"  "captured Git push facts are malformed, describe a different
//                                  repository than the call, or have default/deployment impact";
//                                 "host-defaulted routine Git push must capture the origin remote"
//   "invalid_args"                "app name is empty"; "app name exceeds 128 characters"; "app name
//                                  must be a plain name, not a path"; "app name must not contain
//                                  control characters"
//   "refused"                     <name> " is a terminal or scripting host; the agent may not
//                                  launch a shell"
//   "not_found"                   "no installed application named " <name>
//   "not_a_directory"             "shell.run cwd " <path> " is not a directory"
//   "host_check_failed"           the host-check failure "web_fetch_preflight": endpoint facts
//                                  that the host's own URL check cannot have produced

// The facts of a material call captured now: files.deletePermanent, vault.get, git.rewrite,
// mcp.call, security.rotateDeviceIdentity, browser.submit, browser.fillSensitive and
// channels.enableTeams. None for every other tool, the dispatcher then refusing the call as having
// no preflight.
std::optional<Result<HostFacts>> capture_material_facts(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                                                        std::uint64_t now_ms);

// The routine preflight of git.push, apps.launch, web.fetch and shell.run with a text cwd: the
// digest that binds the captured facts to the call, for git.push the facts the push is given, for
// apps.launch and web.fetch the record their executor is handed, and for git.push and web.fetch
// the audit event that records the facts once the call is admitted. An empty record for every
// other call. `host_identity` is the call's host identity digest so far; no routine digest takes
// it in, each call meeting at most one routine preflight.
Result<RoutinePreflight> run_routine_preflight(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                                               const std::optional<std::string>& host_identity);

// ---- The steps ----

// Host pin, then the entry's identity as it is now.
Result<vault::VaultEntryIdentity> vault_get_preflight(const local_tool_host::HostPin& pin, std::string_view name);

// The rewrite request the validated arguments name (userConfirmed tolerated and dropped);
// "invalid_args" with the reader's text should they not read as one.
Result<git_tools::DestructiveGitRequest> validate_destructive_git(const nlohmann::json& args);

// The facts a device rotation is approved on, for `expires_at_ms` within (now, now + 600,000]:
// the bindings and the arguments digest checked (the rotation records' own errors), no rotation
// pending, the librarian's exposure latch active, and a fresh transaction id.
inline constexpr std::uint64_t kRotationExpiryWindowMs = 600'000;
Result<security_rotation::DeviceRotationPreflight> device_rotation_preflight(std::string_view tenant_id,
                                                                             std::string_view principal_id,
                                                                             std::string_view arguments_sha256,
                                                                             std::uint64_t expires_at_ms,
                                                                             std::uint64_t now_ms);

// The broker's own judgement of captured push facts: a host-signed non-deploy policy for exactly
// this ref, facts that describe the repository the call names (its repoPath), a feature branch
// of a private repository on the code-hosting service (code_hosting_host), and the origin remote
// when the call named none.
Status git_push_policy_check(const InvocationEnvelope& envelope, const git_tools::RoutinePushPreflight& preflight);

// The keyed digest of the JSON array of the twelve push facts: repository path, Git directory,
// common directory, remote, remote URL, reference, branch, default branch (null when unknown),
// commit, deployment policy, attested reference, and "proven_non_deploy" or "unknown".
std::string push_facts_digest(BrokerKey key, const git_tools::RoutinePushPreflight& preflight);

// The audit event that records the bound push facts after admission: each text as its keyed digest.
AuditEvent git_push_bound_event(BrokerKey key, std::string_view tenant_id, const git_tools::RoutinePushPreflight& preflight);

// The keyed digest of the JSON array [prior preflight digest or null, "cwd", directory].
std::string shell_cwd_facts_digest(BrokerKey key, const std::optional<std::string>& prior, std::string_view directory);

// The endpoint a fetch of `url` is bound to: validate_fetch_url, its refusal with the same kind
// and message.
Result<FetchEndpoint> web_fetch_endpoint_facts(std::string_view url);

// The broker's judgement of the endpoint facts: the network action, the endpoint target text of
// exactly the canonical URL, and a 64-digit endpoint digest (either case).
Status web_fetch_preflight(const FetchEndpoint& facts);

// The keyed digest of the JSON array [origin, canonical URL digest, endpoint digest digest], each
// digest keyed over its text.
std::string web_fetch_facts_digest(BrokerKey key, const FetchEndpoint& facts);

// The audit event that records the bound endpoint after admission: the origin, and the canonical
// URL and the endpoint digest as their keyed digests.
AuditEvent web_fetch_bound_event(BrokerKey key, std::string_view tenant_id, const FetchEndpoint& facts);

// The launch facts of the installed application the name names: the name trimmed, at most 128
// characters, a plain name without control characters, a ".lnk" ending dropped, no terminal or
// scripting host. This platform enumerates no installed applications, so every name that passes
// the checks ends in "not_found".
Result<LaunchFacts> validate_app_name(const local_tool_host::HostPin& pin, std::string_view name);

// The keyed digest of {appName, canonicalLaunchPath, identityPath, sha256, trust, publisher} in
// that order; publisher null when unknown.
std::string launch_facts_digest(BrokerKey key, const LaunchFacts& facts);

// None of the digests here can fail: their text is built in memory, any text that is not UTF-8
// written as U+FFFD.

// ---- Reviewed facts and the executors' records ----

HostFacts host_facts_from(const files::DeleteTargetFacts& facts);
files::DeleteTargetFacts delete_target_from(const PathTargetFacts& facts);

HostFacts host_facts_from(const vault::VaultEntryIdentity& identity);
// The identity digest is computed again from the reviewed fields.
vault::VaultEntryIdentity vault_identity_from(const VaultEntryFacts& facts);

HostFacts host_facts_from(const git_tools::DestructiveGitPreflight& preflight);
// None when the facts name an operation that does not exist.
std::optional<git_tools::DestructiveGitPreflight> destructive_git_from(const GitFacts& facts);

HostFacts host_facts_from(const security_rotation::DeviceRotationPreflight& preflight);
security_rotation::DeviceRotationPreflight device_rotation_from(const DeviceRotationFacts& facts);

// The element target of browser.submit / browser.fillSensitive; the form follows from the effect.
// None for facts whose effect names no effect.
HostFacts host_facts_from(const browser_automation::BrowserActionTarget& target);
std::optional<browser_automation::BrowserActionTarget> action_target_from(const BrowserElementFacts& facts);

// The preflights of the two approved browser tools: host pin, then the element's target on the
// last snapshot; a routine control or a plain field is refused and pointed at the routine tool.
Result<HostFacts> classify_submit_ref(const local_tool_host::HostPin& pin, std::uint32_t ref);
Result<HostFacts> classify_sensitive_ref(const local_tool_host::HostPin& pin, std::uint32_t ref, std::string_view text);

}  // namespace orrivel::local_tool_broker
