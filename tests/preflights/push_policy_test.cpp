// The broker's judgement of captured Git push facts, its digest and bound-facts event, and the
// push preflight against real repositories.
#include <functional>

#include "preflights/preflights_fixture.h"
#include "bridge/audit.h"

namespace orrivel::preflight_testing {
namespace {

using git_tools::DeploymentImpact;
using git_tools::RemoteVisibility;
using git_tools::RoutinePushPreflight;

// Judges Git push facts at two levels: hand-built facts go straight to the policy check, the
// digest and the audit event, while real repositories go through run_routine_preflight. The
// hand-built side starts from passing(), which meets every rule, and spoils one aspect at a time,
// so a refusal can be traced to that change. Digests are compared with a keyed hash of JSON text
// written out in the test, which pins field order and escaping as well as values. The repository
// test uses the fixture's pinned context and breaks the pin only at its end, because that refuses
// later calls.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
// Sixty-four hexadecimal digits, the length the policy check accepts; the table drops one digit or
// puts a 'g' at index 10 to leave that form.
const std::string kPolicy(64, 'a');

// Facts that pass every rule, for a call naming repoPath /home/u/proj and no remote.
RoutinePushPreflight passing() {
  RoutinePushPreflight p;
  // The values are positional, and most are strings, so two swapped entries would still compile.
  // The missing default branch (nullopt) is acceptable to the policy and becomes null in the
  // digest.
  p.facts = {"/home/u/proj", "/home/u/proj/.git", "/home/u/proj/.git", "feature/login", "refs/heads/feature/login",
             kCommit,        "origin",            "https://github.com/acme/proj.git", std::nullopt,
             RemoteVisibility::private_};
  p.deploymentPolicy = kPolicy;
  // Must equal facts.reference; a case that changes only one of the two is refused.
  p.attestedReference = "refs/heads/feature/login";
  p.deploymentImpact = DeploymentImpact::proven_non_deploy;
  return p;
}

InvocationEnvelope push_call(nlohmann::json args) {
  InvocationEnvelope e;
  e.toolName = "git.push";
  e.args = std::move(args);
  return e;
}

// Moves the branch, its reference and the attested reference together, so that the name alone
// decides the result. With "MAIN" both references become refs/heads/MAIN; changing only
// facts.branch would break the reference rule and hide which rule refused.
void set_branch(RoutinePushPreflight& p, const std::string& branch) {
  p.facts.branch = branch;
  p.facts.reference = p.attestedReference = "refs/heads/" + branch;
}

// Each row gives a change to passing facts, the call's arguments and the exact error, or nullopt
// for acceptance. The row that spoils both the impact and the commit expects the policy error,
// which fixes the order of those two groups.
TEST(PreflightPushPolicy, JudgesTheCapturedFactsInOrder) {
  // Expected when the deployment impact is unproven, the attested reference differs, or the policy
  // digest is not 64 hexadecimal digits.
  const ErrorRecord policy{"git_push_policy_invalid",
                           "routine Git push requires a valid host-signed policy for this exact non-deploy ref"};
  // One shared record for bad branch names, URLs, visibility, commits and paths, so only the case
  // name tells which rule a row is about.
  const ErrorRecord malformed{"git_push_preflight_invalid",
                              "captured Git push facts are malformed, describe a different repository than the call, "
                              "or have default/deployment impact"};
  // Applies when the call names no remote: captured "upstream" is then refused, yet accepted once
  // the call itself says "upstream".
  const ErrorRecord origin{"git_push_preflight_invalid", "host-defaulted routine Git push must capture the origin remote"};
  const nlohmann::json call = {{"repoPath", "/home/u/proj"}};
  struct Case {
    const char* name;
    std::function<void(RoutinePushPreflight&)> change;
    nlohmann::json args;
    std::optional<ErrorRecord> error;
  };
  // Near misses fix the edges of the rules. "MAIN" is refused but "maintenance" passes, so main is
  // matched as a whole name, ignoring case. The query and one-fragment URLs still end in ".git",
  // so the suffix rule cannot be what refuses them. A commit of 39 digits fails while 64
  // upper-case digits pass. "/home/u//proj" and a trailing slash count as the same repository, but
  // "/home/u/proj/src" does not.
  const std::vector<Case> cases = {
      {"all rules hold", [](auto&) {}, call, std::nullopt},
      {"impact not proven", [](auto& p) { p.deploymentImpact = DeploymentImpact::unknown; }, call, policy},
      {"attested ref of another branch", [](auto& p) { p.attestedReference = "refs/heads/other"; }, call, policy},
      {"policy digest of 63 digits", [](auto& p) { p.deploymentPolicy.pop_back(); }, call, policy},
      {"policy digest not hex", [](auto& p) { p.deploymentPolicy[10] = 'g'; }, call, policy},
      {"policy digest in upper case", [](auto& p) { p.deploymentPolicy = std::string(64, 'F'); }, call, std::nullopt},
      {"policy is judged before the facts", [](auto& p) { p.deploymentImpact = DeploymentImpact::unknown; p.facts.commit = "x"; }, call, policy},
      {"Release/1.2", [](auto& p) { set_branch(p, "Release/1.2"); }, call, malformed},
      {"MAIN", [](auto& p) { set_branch(p, "MAIN"); }, call, malformed},
      {"environment/qa", [](auto& p) { set_branch(p, "environment/qa"); }, call, malformed},
      {"maintenance is a feature branch", [](auto& p) { set_branch(p, "maintenance"); }, call, std::nullopt},
      {"default branch in another case", [](auto& p) { set_branch(p, "Develop"); p.facts.defaultBranch = "develop"; }, call, malformed},
      {"another default branch", [](auto& p) { p.facts.defaultBranch = "develop"; }, call, std::nullopt},
      {"user information", [](auto& p) { p.facts.remoteUrl = "https://token@github.com/acme/proj.git"; }, call, malformed},
      {"query", [](auto& p) { p.facts.remoteUrl = "https://github.com/acme/proj.git?x=1.git"; }, call, malformed},
      {"fragment", [](auto& p) { p.facts.remoteUrl = "https://github.com/acme/proj#x.git"; }, call, malformed},
      {"ssh", [](auto& p) { p.facts.remoteUrl = "git@github.com:acme/proj.git"; }, call, malformed},
      {"ssh scheme", [](auto& p) { p.facts.remoteUrl = "ssh://git@github.com/acme/proj.git"; }, call, malformed},
      {"no .git", [](auto& p) { p.facts.remoteUrl = "https://github.com/acme/proj"; }, call, malformed},
      {"another host", [](auto& p) { p.facts.remoteUrl = "https://github.com.evil.test/acme/proj.git"; }, call, malformed},
      {"visibility not proven", [](auto& p) { p.facts.visibility = RemoteVisibility::unknown; }, call, malformed},
      {"public", [](auto& p) { p.facts.visibility = RemoteVisibility::public_; }, call, malformed},
      {"commit of 39 digits", [](auto& p) { p.facts.commit.pop_back(); }, call, malformed},
      {"commit of 64 digits", [](auto& p) { p.facts.commit = std::string(64, 'C'); }, call, std::nullopt},
      {"reference of another branch", [](auto& p) { p.facts.reference = p.attestedReference = "refs/heads/x"; }, call, malformed},
      {"relative Git directory", [](auto& p) { p.facts.gitDir = ".git"; }, call, malformed},
      {"blank remote name", [](auto& p) { p.facts.remote = " \t"; }, {{"repoPath", "/home/u/proj"}, {"remote", " "}}, malformed},
      {"call names another repository", [](auto&) {}, {{"repoPath", "/home/u/other"}}, malformed},
      {"call names a subdirectory", [](auto&) {}, {{"repoPath", "/home/u/proj/src"}}, malformed},
      {"trailing / on repoPath", [](auto&) {}, {{"repoPath", "/home/u/proj/"}}, std::nullopt},
      {"doubled separator on repoPath", [](auto&) {}, {{"repoPath", "/home/u//proj"}}, std::nullopt},
      {"upstream without remote", [](auto& p) { p.facts.remote = "upstream"; }, call, origin},
      {"upstream named by the call", [](auto& p) { p.facts.remote = "upstream"; },
       {{"repoPath", "/home/u/proj"}, {"remote", "upstream"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Built anew for each row, because the change edits it in place and must not leak into the
    // next row.
    RoutinePushPreflight p = passing();
    c.change(p);
    const Status judged = git_push_policy_check(push_call(c.args), p);
    if (c.error) {
      // Stops the test on a wrongly accepted row, since the next check reads an error that a
      // success does not hold.
      ASSERT_FALSE(judged) << c.name;
      EXPECT_EQ(judged.error(), *c.error) << c.name;
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // on an accepted row.
      EXPECT_TRUE(judged) << c.name << ": " << judged.error().message;
    }
  }
}

// The setting replaces the default host instead of adding to it: while it names another host, the
// github.com URL is refused. It takes effect between calls in one process, so it is read when the
// check runs.
TEST(PreflightPushPolicy, TheCodeHostIsASetting) {
  const auto call = push_call({{"repoPath", "/home/u/proj"}});
  RoutinePushPreflight on_github = passing();
  RoutinePushPreflight on_own = passing();
  on_own.facts.remoteUrl = "https://git.example.test/acme/proj.git";
  EXPECT_TRUE(git_push_policy_check(call, on_github)) << "github.com by default";
  EXPECT_FALSE(git_push_policy_check(call, on_own));
  {
    // The mixed-case setting must match the lower-case host in the URL. The enclosing braces end
    // this override before the loop below sets the same variable.
    testing::ScopedEnv host(std::string(git_tools::kCodeHostingHostVariable), "Git.Example.Test");
    EXPECT_TRUE(git_push_policy_check(call, on_own));
    EXPECT_FALSE(git_push_policy_check(call, on_github));
    // The host is lower-cased and the absent ".git" added, giving the form that the policy check
    // requires.
    EXPECT_EQ(git_tools::canonical_hosting_url("https://GIT.example.test/acme/proj"),
              "https://git.example.test/acme/proj.git")
        << "the capture and the policy read the same setting";
  }
  // A port, user information, a leading dot and an empty label each make the setting unusable.
  // Even github.com is then refused, so a bad value does not fall back to the default.
  for (const char* bad : {"git.example.test:8443", "user@git.example.test", ".example.test", "git..example.test"}) {
    testing::ScopedEnv host(std::string(git_tools::kCodeHostingHostVariable), bad);
    EXPECT_FALSE(git_push_policy_check(call, on_github)) << bad;
    EXPECT_EQ(git_tools::canonical_hosting_url("https://github.com/acme/proj.git"), std::nullopt) << bad;
  }
}

TEST(PreflightPushPolicy, DigestAndEventBindTheTwelveFacts) {
  const SecretBytes key(kKeyText);
  RoutinePushPreflight p = passing();
  p.facts.commit = "c0mmit";  // the digest takes the text as captured
  // The remote and its URL come before the reference and branch, unlike the order in passing(). A
  // missing default branch is the JSON literal null, not an empty string.
  EXPECT_EQ(push_facts_digest(key.span(), p),
            expected_digest(R"(["/home/u/proj","/home/u/proj/.git","/home/u/proj/.git","origin",)"
                            R"("https://github.com/acme/proj.git","refs/heads/feature/login","feature/login",null,)"
                            R"("c0mmit",")" + kPolicy + R"(","refs/heads/feature/login","proven_non_deploy"])"));
  // The quote must appear escaped inside the hashed JSON, so that a value cannot run into its
  // neighbour.
  p.facts.defaultBranch = "dev\"el";
  // The policy check would refuse this impact, but the digest still records it by name.
  p.deploymentImpact = DeploymentImpact::unknown;
  EXPECT_EQ(push_facts_digest(key.span(), p),
            expected_digest(R"(["/home/u/proj","/home/u/proj/.git","/home/u/proj/.git","origin",)"
                            R"("https://github.com/acme/proj.git","refs/heads/feature/login","feature/login","dev\"el",)"
                            R"("c0mmit",")" + kPolicy + R"(","refs/heads/feature/login","unknown"])"));

  // Takes fresh facts, so the event carries kCommit and not the altered commit used above.
  const AuditEvent event = git_push_bound_event(key.span(), "tenant-1", passing());
  EXPECT_EQ(event.kind, "agent.tool.git.push.preflight_bound");
  EXPECT_EQ(event.severity, "info");
  EXPECT_EQ(event.summary, "Bound a routine Git push to captured host repository facts");
  EXPECT_EQ(event.surface, "authorization");
  EXPECT_EQ(event.tenantId, "tenant-1");
  // Each text is hashed on its own under the same key, while the impact stays readable. The whole
  // object is compared, so an added or missing key fails too.
  const nlohmann::json expected = {
      {"repositorySha256", expected_digest("/home/u/proj")},
      {"gitDirSha256", expected_digest("/home/u/proj/.git")},
      {"gitCommonDirSha256", expected_digest("/home/u/proj/.git")},
      {"remoteSha256", expected_digest("origin")},
      {"remoteUrlSha256", expected_digest("https://github.com/acme/proj.git")},
      {"referenceSha256", expected_digest("refs/heads/feature/login")},
      {"branchSha256", expected_digest("feature/login")},
      {"defaultBranchSha256", nullptr},
      {"commitSha256", expected_digest(kCommit)},
      {"deploymentPolicySha256", expected_digest(kPolicy)},
      {"attestedReferenceSha256", expected_digest("refs/heads/feature/login")},
      {"deploymentImpact", "proven_non_deploy"}};
  EXPECT_EQ(event.details, expected);
  EXPECT_EQ(audit_event_line(event).find("/home/u/proj"), std::string::npos) << "no captured text in the clear";
}

// The capture runs before the policy: without facts from the code-hosting service it never
// proves a remote private, and a protected branch is refused before the remote is looked at.
TEST_F(PreflightTest, PushOfARealRepositoryStopsAtTheCapture) {
  const fs::path feature = make_repo("feature", "topic", "https://github.com/acme/feature.git");
  const fs::path on_main = make_repo("on-main", "main", "https://github.com/acme/main.git");
  struct Case {
    nlohmann::json args;
    std::string kind;
  };
  // A trailing slash changes nothing. The "upstream" row fails because make_repo adds only origin,
  // and "nowhere" is never created.
  const std::vector<Case> cases = {
      {{{"repoPath", feature.string()}}, "step_up_required"},
      {{{"repoPath", feature.string() + "/"}}, "step_up_required"},
      {{{"repoPath", on_main.string()}}, "protected_branch"},
      {{{"repoPath", feature.string()}, {"remote", "upstream"}}, "remote_not_found"},
      {{{"repoPath", (home.path() / "nowhere").string()}}, "repo_not_found"},
  };
  for (const auto& c : cases) {
    auto bound = run_routine_preflight(ctx, envelope("git.push", c.args), std::nullopt);
    ASSERT_FALSE(bound) << c.args.dump();
    EXPECT_EQ(bound.error().kind, c.kind) << c.args.dump() << ": " << bound.error().message;
  }
  // The same feature call gave step_up_required above; now the pin failure wins, so the pin is
  // checked before the capture's result is reported.
  break_pin();
  auto changed = run_routine_preflight(ctx, envelope("git.push", {{"repoPath", feature.string()}}), std::nullopt);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, "host_integrity_failed");
}

}  // namespace
}  // namespace orrivel::preflight_testing
