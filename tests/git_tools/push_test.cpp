#include <functional>

#include "bridge/git_tools/push.h"
#include "git_fixture.h"

namespace orrivel::git_tools::testing {
namespace {

const std::string kPolicy(64, 'a');

RemoteProviderFacts proven_private(const std::string& reference) {
  RemoteProviderFacts f;
  f.visibility = RemoteVisibility::private_;
  f.deploymentPolicy = kPolicy;
  f.attestedReference = reference;
  f.deploymentImpact = DeploymentImpact::proven_non_deploy;
  return f;
}

class PushTest : public GitRepoTest {
 protected:
  void SetUp() override {
    repo = make_repo("repo");
    git(repo, {"checkout", "-q", "-b", "feature/x"});
    git(repo, {"remote", "add", "origin", "HTTPS://GitHub.com/owner/project"});
    commit = trimmed(git(repo, {"rev-parse", "HEAD"}));
  }
  RoutinePushRequest request(std::optional<std::string> remote = std::nullopt) { return {repo.string(), remote}; }
  fs::path repo;
  std::string commit;
};

TEST_F(PushTest, WithNothingKnownOfTheProviderItStopsAtVisibility) {
  auto refused = git_push_preflight_tool(pin(), request("  origin "));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ErrorRecord{"step_up_required", "the remote visibility could not be proven private; "
                                                              "routine push is limited to known-private remotes"}));
}

TEST_F(PushTest, LocalChecksRefuseInOrder) {
  git(repo, {"remote", "add", "ssh", "git@github.com:owner/project.git"});
  git(repo, {"remote", "add", "two", "https://github.com/owner/a.git"});
  git(repo, {"remote", "set-url", "--add", "--push", "two", "https://github.com/owner/a.git"});
  git(repo, {"remote", "set-url", "--add", "--push", "two", "https://github.com/owner/b.git"});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> remote;
    ErrorRecord error;
  };
  const auto checkout = [&](std::vector<std::string> args) { return [this, args] { git(repo, args); }; };
  const Case cases[] = {
      {"detached", checkout({"checkout", "-q", "--detach"}), std::nullopt,
       {"detached_head", "routine push refuses detached HEAD"}},
      {"unborn", checkout({"checkout", "-q", "--orphan", "fresh"}), std::nullopt,
       {"unborn_head", "routine push requires a committed HEAD"}},
      {"protected", checkout({"checkout", "-q", "-b", "Release/2.0"}), std::nullopt,
       {"protected_branch",
        "routine push refuses protected or release branch Release/2.0; this action requires an exact-action path"}},
      {"option remote", [] {}, "-o", {"invalid_args", "remote must be a simple Git remote name, not an option, URL, or refspec"}},
      {"unknown remote", [] {}, "nope",
       {"remote_not_found", "git remote get-url failed with exit code 2; captured output contains the bounded diagnostic"}},
      {"two urls", [] {}, "two", {"multiple_push_urls", "routine push requires exactly one configured push URL"}},
      {"ssh url", [] {}, "ssh",
       {"step_up_required", "routine push accepts only one canonical credential-free HTTPS GitHub URL"}},
  };
  for (const Case& c : cases) {
    git(repo, {"checkout", "-q", "-f", "feature/x"});
    c.arrange();
    auto refused = git_push_preflight_tool(pin(), request(c.remote));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
  }
}

TEST(ProtectedBranchTest, ProtectsMainlineAndReleaseNamesInAnyCase) {
  for (const char* name : {"Main", "MASTER", "production", "trunk", "staging", "release/2.0", "Deploy/x", "preview/a",
                           "environment/prod"})
    EXPECT_TRUE(is_protected_branch(name)) << name;
  for (const char* name : {"releases/2.0", "feature/main", "mainline", "deploy"}) EXPECT_FALSE(is_protected_branch(name)) << name;
}

TEST_F(PushTest, ProviderFactsAreCheckedBeforeAnyNetworkCommand) {
  const std::string ref = "refs/heads/feature/x";
  struct Case {
    std::function<void(RemoteProviderFacts&)> edit;
    ErrorRecord error;
  };
  const Case cases[] = {
      {[](auto& f) { f.defaultBranch = "FEATURE/X"; }, {"protected_branch", "routine push refuses provider default branch FEATURE/X"}},
      {[](auto& f) { f.visibility = RemoteVisibility::public_; },
       {"step_up_required", "the remote is public; routine push is limited to known-private remotes"}},
      {[](auto& f) { f.deploymentPolicy = std::string(63, 'a'); },
       {"step_up_required", "deployment impact is unknown; routine push requires a signed per-repository non-deploy policy"}},
      {[](auto& f) { f.deploymentPolicy = std::string(63, 'a') + "g"; },
       {"step_up_required", "deployment impact is unknown; routine push requires a signed per-repository non-deploy policy"}},
      {[](auto& f) { f.attestedReference = "refs/heads/Feature/x"; },
       {"step_up_required", "the signed deployment policy does not prove this exact ref is non-deploy"}},
      {[](auto& f) { f.deploymentImpact = DeploymentImpact::unknown; },
       {"step_up_required", "the signed deployment policy does not prove this exact ref is non-deploy"}},
  };
  for (const Case& c : cases) {
    RemoteProviderFacts facts = proven_private(ref);
    c.edit(facts);
    auto refused = git_push_preflight_op(request(), facts);
    ASSERT_FALSE(refused) << c.error.message;
    EXPECT_EQ(refused.error().record(), c.error);
  }
}

// The real git for everything but the two network commands, which answer from files beside the
// script: ls-remote prints "$0.ls-remote", push records its arguments in "$0.push".
class NetworklessGit {
 public:
  NetworklessGit()
      : script_(
            "for a in \"$@\"; do\n"
            "  case \"$a\" in\n"
            "    ls-remote) cat \"$0.ls-remote\"; exit 0 ;;\n"
            "    push) printf '%s\\n' \"$@\" > \"$0.push\"; echo 'To https://github.com/owner/project.git'; exit 0 ;;\n"
            "  esac\n"
            "done\n"
            "exec /usr/bin/git \"$@\"\n"),
        seam_(script_.path()) {}
  void ls_remote(std::string_view answer) { orrivel::testing::write_file(script_.path().string() + ".ls-remote", answer); }
  std::string pushed() const { return orrivel::testing::read_file(script_.path().string() + ".push"); }

 private:
  ScriptFile script_;
  ScopedGitBinary seam_;
};

TEST_F(PushTest, FastForwardIsProvenFromTheRemoteHead) {
  NetworklessGit net;
  const std::string ref = "refs/heads/feature/x";
  git(repo, {"commit", "-q", "--allow-empty", "-m", "ahead"});
  const std::string ahead = trimmed(git(repo, {"rev-parse", "HEAD"}));
  git(repo, {"branch", "side", commit});
  git(repo, {"checkout", "-q", "side"});
  git(repo, {"commit", "-q", "--allow-empty", "-m", "diverged"});
  const std::string diverged = trimmed(git(repo, {"rev-parse", "HEAD"}));
  git(repo, {"checkout", "-q", "feature/x"});
  struct Case {
    std::string listing;
    std::optional<ErrorRecord> error;
  };
  const Case cases[] = {
      {"", std::nullopt},                                         // no remote branch yet
      {commit + "\t" + ref + "\n", std::nullopt},                 // an ancestor
      {ahead + "\t" + ref + "\n", std::nullopt},                  // the same commit
      {ahead + "\trefs/heads/other\n", std::nullopt},             // another branch only
      {diverged + "\t" + ref + "\n", ErrorRecord{"non_fast_forward", "routine push refuses a non-fast-forward branch update"}},
      {std::string(40, 'e') + "\t" + ref + "\n",
       ErrorRecord{"step_up_required",
                   "remote branch ancestry could not be proven locally; fetch and retry or use exact-action review"}},
      {"abc\t" + ref + "\n", ErrorRecord{"remote_ref_unverified", "remote branch returned an ambiguous or malformed object id"}},
      {commit + "\t" + ref + "\n" + commit + "\t" + ref + "\n",
       ErrorRecord{"remote_ref_unverified", "remote branch returned an ambiguous or malformed object id"}},
  };
  for (const Case& c : cases) {
    net.ls_remote(c.listing);
    auto result = git_push_preflight_op(request(), proven_private(ref));
    if (!c.error) {
      ASSERT_TRUE(result) << c.listing << ": " << result.error().message;
      const RoutinePushFacts& f = result->facts;
      EXPECT_EQ(f.repoPath, repo.string());
      EXPECT_EQ(f.gitDir, (repo / ".git").string());
      EXPECT_EQ(f.branch, "feature/x");
      EXPECT_EQ(f.reference, ref);
      EXPECT_EQ(f.commit, ahead);
      EXPECT_EQ(f.remote, "origin");
      EXPECT_EQ(f.remoteUrl, "https://github.com/owner/project.git");
      EXPECT_EQ(f.visibility, RemoteVisibility::private_);
      EXPECT_EQ(result->deploymentPolicy, kPolicy);
    } else {
      ASSERT_FALSE(result) << c.listing;
      EXPECT_EQ(result.error().record(), *c.error) << c.listing;
    }
  }
}

TEST_F(PushTest, PushSendsTheCapturedCommitAndReportsADirtyTree) {
  NetworklessGit net;
  net.ls_remote("");
  auto preflight = git_push_preflight_op(request(), proven_private("refs/heads/feature/x"));
  ASSERT_TRUE(preflight) << preflight.error().message;
  // A commit made after the preflight is not what gets pushed.
  git(repo, {"commit", "-q", "--allow-empty", "-m", "later"});
  write(repo / "untracked.txt", "u");
  auto result = git_push_tool(pin(), preflight->facts);
  ASSERT_TRUE(result) << result.error().message;
  const std::string args = net.pushed();
  EXPECT_TRUE(args.ends_with("push\n--porcelain\n--no-follow-tags\n--no-recurse-submodules\n"
                             "https://github.com/owner/project.git\n" +
                             commit + ":refs/heads/feature/x\n"))
      << args;
  std::vector<std::string> keys;
  for (auto it = result->begin(); it != result->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"actionClass", "repoPath", "branch", "remote", "remoteUrl", "reference",
                                            "commit", "dirty", "visibility", "output"}));
  EXPECT_EQ((*result)["dirty"], true);
  EXPECT_EQ((*result)["visibility"], "private");
  EXPECT_EQ((*result)["commit"], commit);
}

}  // namespace
}  // namespace orrivel::git_tools::testing
