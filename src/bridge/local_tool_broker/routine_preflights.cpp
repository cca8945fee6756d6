// The routine preflights: git.push, shell.run with a working directory, apps.launch and web.fetch.
#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "bridge/files.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/preflights.h"
#include "bridge/local_tool_broker/results.h"
#include "bridge/local_tool_broker/routing.h"
#include "bridge/text.h"
#include "bridge/tools/audit_record.h"

namespace orrivel::local_tool_broker {
namespace {

using git_tools::RoutinePushPreflight;

using text::ascii_lower;

bool is_hex(std::string_view s) { return text::is_hex_digits(s); }

bool absolute_text(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Strips every trailing slash or backslash, so "/srv/repo//" becomes "/srv/repo". A path made up
// of separators alone becomes empty.
std::string_view without_trailing_separators(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  return path;
}

// ---- git.push ----

constexpr std::string_view kPreflightInvalid =
    "captured Git push facts are malformed, describe a different repository than the call, or have default/deployment "
    "impact";

// Works on the lower-cased name. The five names must match whole, while the four prefixes include
// their slash: "Release/1.2" and "MAIN" are deployment branches, "mainline" and "release" are not.
bool deployment_branch(std::string_view branch) {
  static constexpr std::array<std::string_view, 5> names{"main", "master", "trunk", "staging", "production"};
  static constexpr std::array<std::string_view, 4> prefixes{"release/", "deploy/", "preview/", "environment/"};
  const std::string lower = ascii_lower(branch);
  return std::find(names.begin(), names.end(), lower) != names.end() ||
         std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return lower.starts_with(p); });
}

// A credential-free HTTPS repository URL on the code-hosting service.
bool hosted_repository_url(std::string_view url) {
  // Without a configured host no URL qualifies. The slash after the host makes the host name match
  // to its end, so a longer name that merely begins with it fails. Excluding "@", "?" and "#"
  // keeps out user information, queries and fragments.
  const std::optional<std::string> host = git_tools::code_hosting_host();
  return host && url.starts_with("https://" + *host + "/") && url.ends_with(".git") &&
         url.find_first_of("@?#") == std::string_view::npos;
}

// One yes or no over all captured facts, so the caller cannot tell which condition failed. An
// unknown default branch does not fail by itself; the deployment names are still tested. Branch
// comparison ignores ASCII case, so "Develop" is refused when the default is "develop".
bool facts_well_formed(const InvocationEnvelope& envelope, const RoutinePushPreflight& p) {
  const git_tools::RoutinePushFacts& f = p.facts;
  // Git object ids in full hex are 40 digits for SHA-1 and 64 for SHA-256; abbreviated ids are
  // rejected.
  const bool commit_id = (f.commit.size() == 40 || f.commit.size() == 64) && is_hex(f.commit);
  // Ties the captured facts to the repository named in the call. Trailing separators are dropped
  // on both sides first, so "/srv/repo/" and "/srv/repo" compare alike.
  const bool same_repository =
      files::same_path(std::string(without_trailing_separators(read_text_opt(envelope.args, "repoPath").value_or(""))),
                       std::string(without_trailing_separators(f.repoPath)));
  return absolute_text(f.repoPath) && absolute_text(f.gitDir) && absolute_text(f.gitCommonDir) &&
         f.reference == "refs/heads/" + f.branch && commit_id && !text::trim(f.remote).empty() &&
         hosted_repository_url(f.remoteUrl) &&
         !(f.defaultBranch && ascii_lower(*f.defaultBranch) == ascii_lower(f.branch)) && !deployment_branch(f.branch) &&
         f.visibility == git_tools::RemoteVisibility::private_ && same_repository;
}

// Every value other than the proven one is named "unknown". The name goes into both the digest and
// the audit event, so changing it changes the digests.
std::string_view impact_name(git_tools::DeploymentImpact impact) {
  return impact == git_tools::DeploymentImpact::proven_non_deploy ? "proven_non_deploy" : "unknown";
}

// Captures the repository facts, applies the policy check, and only then binds them. The digest
// and the event read the facts by reference, so both must be computed before the facts are moved
// into the result.
Result<RoutinePreflight> git_push_preflight(const DispatchContext& ctx, const InvocationEnvelope& e) {
  const git_tools::RoutinePushRequest request{read_text_opt(e.args, "repoPath").value_or(""), read_text_opt(e.args, "remote")};
  RoutinePushPreflight preflight = TRY(git_tools::git_push_preflight_tool(ctx.hostPin, request));
  TRY(git_push_policy_check(e, preflight));
  const auto key = ctx.digestKey.span();
  RoutinePreflight bound;
  bound.hostIdentitySha256 = push_facts_digest(key, preflight);
  bound.boundFactsEvent = git_push_bound_event(key, ctx.authority.tenant_id, preflight);
  bound.pushFacts = std::move(preflight.facts);
  return bound;
}

// ---- shell.run ----

Result<RoutinePreflight> shell_cwd_preflight(const DispatchContext& ctx, std::string_view cwd) {
  // The resolved path, not the caller's text, is what gets checked and digested, so spellings that
  // resolve to the same path give the same digest.
  const std::filesystem::path directory = TRY(files::resolve_tool_path(cwd));
  std::error_code ec;
  // The error_code overload does not throw: a missing or unreadable path yields false and ends in
  // the same not_a_directory error as a regular file.
  if (!std::filesystem::is_directory(directory, ec))
    return fail("not_a_directory", "shell.run cwd " + directory.string() + " is not a directory");
  RoutinePreflight bound;
  bound.hostIdentitySha256 = shell_cwd_facts_digest(ctx.digestKey.span(), std::nullopt, directory.string());
  return bound;
}

// ---- apps.launch ----

bool has_control_character(std::string_view text) {
  // Decodes whole characters, with decode_next advancing pos. Testing raw bytes would misfire: "À"
  // is encoded as the bytes 195 and 128, and 128 lies in the refused range, while the decoded
  // value 192 passes.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = text::decode_next(text, pos);
    // Covers the C0 controls, DEL (127) and the C1 controls (128 to 159).
    if (c < 32 || (c >= 127 && c <= 159)) return true;
  }
  return false;
}

// The digest has to be taken before facts is moved into prepared. A missing name is passed on as
// empty text, which validate_app_name refuses as invalid_args.
Result<RoutinePreflight> app_launch_preflight(const DispatchContext& ctx, const InvocationEnvelope& e) {
  LaunchFacts facts = TRY(validate_app_name(ctx.hostPin, read_text_opt(e.args, "name").value_or("")));
  RoutinePreflight bound;
  bound.hostIdentitySha256 = launch_facts_digest(ctx.digestKey.span(), facts);
  bound.prepared = std::move(facts);
  return bound;
}

// ---- web.fetch ----

Result<RoutinePreflight> web_fetch_routine_preflight(const DispatchContext& ctx, const InvocationEnvelope& e) {
  // Endpoint facts are derived once from the URL, checked, and then used for the digest, the event
  // and the prepared value, so all three describe the same endpoint. The move comes last for that
  // reason.
  FetchEndpoint facts = TRY(web_fetch_endpoint_facts(read_text_opt(e.args, "url").value_or("")));
  TRY(web_fetch_preflight(facts));
  const auto key = ctx.digestKey.span();
  RoutinePreflight bound;
  bound.hostIdentitySha256 = web_fetch_facts_digest(key, facts);
  bound.boundFactsEvent = web_fetch_bound_event(key, ctx.authority.tenant_id, facts);
  bound.prepared = std::move(facts);
  return bound;
}

}  // namespace

// Tool names are matched exactly. A shell.run call without a readable cwd, like any tool not
// listed, falls through to a default result with nothing bound to it. A new routine tool needs its
// own branch here, or it gets that default.
Result<RoutinePreflight> run_routine_preflight(const DispatchContext& ctx, const InvocationEnvelope& e,
                                               const std::optional<std::string>&) {
  if (e.toolName == "git.push") return git_push_preflight(ctx, e);
  if (e.toolName == "apps.launch") return app_launch_preflight(ctx, e);
  if (e.toolName == "web.fetch") return web_fetch_routine_preflight(ctx, e);
  if (e.toolName == "shell.run")
    if (auto cwd = read_text_opt(e.args, "cwd")) return shell_cwd_preflight(ctx, *cwd);
  return RoutinePreflight{};
}

// The policy is judged before the facts, so when both are bad the caller sees
// git_push_policy_invalid. The attested reference must equal the captured one exactly: a policy
// for "refs/heads/a" does not cover "refs/heads/b".
Status git_push_policy_check(const InvocationEnvelope& envelope, const RoutinePushPreflight& p) {
  if (p.deploymentImpact != git_tools::DeploymentImpact::proven_non_deploy || p.attestedReference != p.facts.reference ||
      p.deploymentPolicy.size() != 64 || !is_hex(p.deploymentPolicy))
    return fail("git_push_policy_invalid",
                "routine Git push requires a valid host-signed policy for this exact non-deploy ref");
  if (!facts_well_formed(envelope, p)) return fail("git_push_preflight_invalid", std::string(kPreflightInvalid));
  // When the call names no remote, the captured one must be "origin". A call that does name a
  // remote skips this test.
  if (!read_text_opt(envelope.args, "remote") && p.facts.remote != "origin")
    return fail("git_push_preflight_invalid", "host-defaulted routine Git push must capture the origin remote");
  return {};
}

// The values are digested as a positional JSON array, so their order is part of the result and
// reordering them changes every digest. JSON quoting keeps neighbours apart: ["ab","c"] and
// ["a","bc"] differ. An absent default branch holds its slot as null, which is distinct from an
// empty name.
std::string push_facts_digest(BrokerKey key, const RoutinePushPreflight& p) {
  const git_tools::RoutinePushFacts& f = p.facts;
  nlohmann::json text = nlohmann::json::array(
      {f.repoPath, f.gitDir, f.gitCommonDir, f.remote, f.remoteUrl, f.reference, f.branch,
       f.defaultBranch ? nlohmann::json(*f.defaultBranch) : nlohmann::json(nullptr), f.commit, p.deploymentPolicy,
       p.attestedReference, impact_name(p.deploymentImpact)});
  return tools::keyed_digest(key, orrivel::json::dump_compact(text));
}

AuditEvent git_push_bound_event(BrokerKey key, std::string_view tenant_id, const RoutinePushPreflight& p) {
  const git_tools::RoutinePushFacts& f = p.facts;
  auto digest = [&](std::string_view text) { return tools::keyed_digest(key, text); };
  AuditEvent event;
  event.kind = "agent.tool.git.push.preflight_bound";
  event.severity = "info";
  event.summary = "Bound a routine Git push to captured host repository facts";
  event.surface = "authorization";
  event.tenantId = std::string(tenant_id);
  // Paths, remote, branch and commit enter the event as keyed digests, so records can be matched
  // under one key without showing the values. The deployment impact is written in plain text, and
  // an unknown default branch as null.
  event.details = {
      {"repositorySha256", digest(f.repoPath)},
      {"gitDirSha256", digest(f.gitDir)},
      {"gitCommonDirSha256", digest(f.gitCommonDir)},
      {"remoteSha256", digest(f.remote)},
      {"remoteUrlSha256", digest(f.remoteUrl)},
      {"referenceSha256", digest(f.reference)},
      {"branchSha256", digest(f.branch)},
      {"defaultBranchSha256", f.defaultBranch ? nlohmann::json(digest(*f.defaultBranch)) : nlohmann::json(nullptr)},
      {"commitSha256", digest(f.commit)},
      {"deploymentPolicySha256", digest(p.deploymentPolicy)},
      {"attestedReferenceSha256", digest(p.attestedReference)},
      {"deploymentImpact", impact_name(p.deploymentImpact)},
  };
  return event;
}

// Rewraps the validator's error as an ErrorRecord, so callers can propagate it with TRY like the
// other preflight errors.
Result<FetchEndpoint> web_fetch_endpoint_facts(std::string_view url) {
  auto facts = validate_fetch_url(url);
  if (!facts) return std::unexpected(ErrorRecord(facts.error()));
  return std::move(*facts);
}

// Cross-checks facts the host produced itself, which is why a mismatch is reported as a host check
// failure and not as bad arguments. The endpoint's action must be "endpoint_url:" followed by its
// own canonical URL, and its digest 64 hex digits.
Status web_fetch_preflight(const FetchEndpoint& f) {
  const std::string& digest = f.endpoint.endpoint_digest;
  if (f.action != kNetworkAction || f.endpoint.action != "endpoint_url:" + f.endpoint.canonical_url ||
      digest.size() != 64 || !is_hex(digest))
    return std::unexpected(
        host_check_failure("web_fetch_preflight", "the host's own endpoint facts for web.fetch are malformed"));
  return {};
}

// Two levels of digest: the canonical URL and endpoint digest are each keyed first, then the array
// holding them and the plain origin is keyed again. The inner values equal those in the bound
// event, so this digest can be recomputed from the event and the key.
std::string web_fetch_facts_digest(BrokerKey key, const FetchEndpoint& f) {
  const nlohmann::json text =
      nlohmann::json::array({f.endpoint.origin, tools::keyed_digest(key, f.endpoint.canonical_url),
                             tools::keyed_digest(key, f.endpoint.endpoint_digest)});
  return tools::keyed_digest(key, orrivel::json::dump_compact(text));
}

AuditEvent web_fetch_bound_event(BrokerKey key, std::string_view tenant_id, const FetchEndpoint& f) {
  AuditEvent event;
  event.kind = "agent.tool.web.fetch.preflight_bound";
  event.severity = "info";
  event.summary = "Bound web fetch to an owner-authorized canonical endpoint";
  event.surface = "authorization";
  event.tenantId = std::string(tenant_id);
  // The origin stays readable in the record; the full URL, with its path and any query, appears as
  // a digest.
  event.details = {
      {"origin", f.endpoint.origin},
      {"canonicalUrlSha256", tools::keyed_digest(key, f.endpoint.canonical_url)},
      {"endpointDigestSha256", tools::keyed_digest(key, f.endpoint.endpoint_digest)},
  };
  return event;
}

// The first slot holds an earlier digest to chain onto, or null. For "/srv/app" without a prior
// one the digested text is [null,"cwd","/srv/app"]; the "cwd" tag marks what the last value means.
std::string shell_cwd_facts_digest(BrokerKey key, const std::optional<std::string>& prior, std::string_view directory) {
  const nlohmann::json text =
      nlohmann::json::array({prior ? nlohmann::json(*prior) : nlohmann::json(nullptr), "cwd", directory});
  return tools::keyed_digest(key, orrivel::json::dump_compact(text));
}

// The host pin is verified before the name is looked at. From there the name is narrowed step by
// step as a view into raw, so raw must outlive the call. The returned facts are built from the
// installed entry's own name and path, not from the caller's spelling.
Result<LaunchFacts> validate_app_name(const local_tool_host::HostPin& pin, std::string_view raw) {
  TRY(local_tool_host::verify_host_pin(pin));
  std::string_view name = text::trim(raw);
  if (name.empty()) return fail("invalid_args", "app name is empty");
  // Counts characters, not bytes, after trimming: 128 pass and 129 fail, whatever their UTF-8
  // length.
  if (text::scalar_count(name) > 128) return fail("invalid_args", "app name exceeds 128 characters");
  // Two dots in a row are refused anywhere in the name, so "a..b" fails as well as "..".
  if (name.find_first_of("/\\") != std::string_view::npos || name.find("..") != std::string_view::npos)
    return fail("invalid_args", "app name must be a plain name, not a path");
  if (has_control_character(name)) return fail("invalid_args", "app name must not contain control characters");
  // Happens before the refusal test and the lookup, so both judge the bare name: "Notes .lnk"
  // becomes "Notes". The suffix match is case-sensitive.
  if (name.ends_with(".lnk")) name = text::trim(name.substr(0, name.size() - 4));
  if (launcher::is_refused_launch_app(name))
    return fail(launcher::refused_error(std::string(name) +
                                        " is a terminal or scripting host; the agent may not launch a shell"));
  const std::vector<launcher::InstalledApp> apps = launcher::installed_applications();
  // Compares whole names ignoring ASCII case. If several entries match, the first in the list's
  // order is taken.
  const auto entry = std::find_if(apps.begin(), apps.end(), [&](const launcher::InstalledApp& app) {
    return ascii_lower(app.name) == ascii_lower(name);
  });
  if (entry == apps.end()) return fail("not_found", "no installed application named " + std::string(name));
  return launcher::inspect_launch_target(entry->name, entry->path);
}

// Rests on the JSON form of the launch facts, so a change to launch_facts_json also changes this
// digest.
std::string launch_facts_digest(BrokerKey key, const LaunchFacts& f) {
  return tools::keyed_digest(key, orrivel::json::dump_compact(launcher::launch_facts_json(f)));
}

}  // namespace orrivel::local_tool_broker
