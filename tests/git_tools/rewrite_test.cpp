#include <functional>

#include "bridge/git_tools/rewrite.h"
#include "git_fixture.h"

namespace orrivel::git_tools::testing {
namespace {

using Op = DestructiveGitOperation;

class RewriteTest : public GitRepoTest {
 protected:
  void SetUp() override {
    repo = make_repo("repo");
    first = trimmed(git(repo, {"rev-parse", "HEAD"}));
  }
  Result<DestructiveGitPreflight> preflight(Op op, std::optional<std::string> target = std::nullopt,
                                            std::optional<std::string> remote = std::nullopt) {
    return git_rewrite_preflight_tool(pin(), {repo.string(), op, std::move(target), std::move(remote)});
  }
  fs::path repo;
  std::string first;
};

TEST_F(RewriteTest, ResetCapturesTheCommitAndResetsToIt) {
  git(repo, {"tag", "-a", "-m", "annotated", "v1"});
  write(repo / "README", "second\n");
  git(repo, {"commit", "-q", "-am", "second"});
  const std::string second = trimmed(git(repo, {"rev-parse", "HEAD"}));

  auto head = preflight(Op::reset_hard);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->target, "HEAD");
  EXPECT_EQ(head->targetCommit, second);

  auto tagged = preflight(Op::reset_hard, "v1");
  ASSERT_TRUE(tagged) << tagged.error().message;
  EXPECT_EQ(tagged->targetCommit, first);  // the commit, never the tag object
  EXPECT_EQ(tagged->repoPath, repo.string());
  EXPECT_EQ(tagged->gitDir, (repo / ".git").string());
  EXPECT_EQ(tagged->branch, "main");
  EXPECT_EQ(tagged->commit, second);
  EXPECT_FALSE(tagged->reference || tagged->remote || tagged->remoteUrl || tagged->remoteCommit);

  write(repo / "README", "dirty\n");
  auto done = git_rewrite_tool(pin(), *tagged);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ((*done)["operation"], "reset_hard");
  EXPECT_EQ((*done)["commit"], second);
  EXPECT_EQ(trimmed(git(repo, {"rev-parse", "HEAD"})), first);
  EXPECT_EQ(orrivel::testing::read_file(repo / "README"), "hello\n");
}

TEST_F(RewriteTest, PreflightRefusesTargetsThatAreNotPlainRevisions) {
  struct Case {
    Op op;
    std::optional<std::string> target;
    std::string kind;
    std::string message;
  };
  const Case cases[] = {
      {Op::reset_hard, "--orphan", "invalid_args", "invalid reset target"},
      {Op::reset_hard, "  ", "invalid_args", "invalid reset target"},
      {Op::reset_hard, "no-such-rev", "target_unverified",
       "git rev-parse failed with exit code 128; captured output contains the bounded diagnostic"},
      {Op::delete_branch, std::nullopt, "invalid_args", "delete_branch requires target"},
      {Op::delete_branch, "-D", "invalid_args", "invalid branch target"},
      {Op::delete_branch, " \t", "invalid_args", "invalid branch target"},
      {Op::delete_branch, "missing", "target_unverified",
       "git rev-parse failed with exit code 128; captured output contains the bounded diagnostic"},
  };
  for (const Case& c : cases) {
    auto result = preflight(c.op, c.target);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error(), (ErrorRecord{c.kind, c.message})) << c.target.value_or("(none)");
  }
}

TEST_F(RewriteTest, CleanRemovesExactlyTheCapturedUntrackedFiles) {
  write(repo / ".gitignore", "*.log\n");
  git(repo, {"add", ".gitignore"});
  git(repo, {"commit", "-q", "-m", "ignore"});
  write(repo / "build.log", "ignored");
  write(repo / "new" / "a.txt", "a");
  write(repo / "new" / "deep" / "b.txt", "b");
  write(repo / "ghp_notatoken", "named like a token");
  write(repo / "*", "a star");
  write(repo / "keep.txt", "k");

  auto facts = preflight(Op::clean_untracked);
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(facts->paths, (std::vector<std::string>{"*", "ghp_notatoken", "keep.txt", "new/a.txt", "new/deep/b.txt"}));
  write(repo / "later.txt", "created after the approval");
  facts->paths.erase(facts->paths.begin() + 2);  // keep.txt was not approved

  auto done = git_rewrite_tool(pin(), *facts);
  ASSERT_TRUE(done) << done.error().message;
  for (const char* gone : {"*", "ghp_notatoken", "new/a.txt", "new/deep/b.txt"}) EXPECT_FALSE(fs::exists(repo / gone)) << gone;
  for (const char* kept : {"keep.txt", "later.txt", "build.log", "README"}) EXPECT_TRUE(fs::exists(repo / kept)) << kept;
}

TEST_F(RewriteTest, CleanWithNothingUntrackedRunsNoCommand) {
  auto facts = preflight(Op::clean_untracked);
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_TRUE(facts->paths.empty());
  auto done = git_rewrite_tool(pin(), *facts);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ((*done)["output"].dump(),
            R"({"exitCode":0,"stdout":"","stderr":"","truncated":false,"timedOut":false,"halted":false,"approvalPending":false,"durationMs":0})");
}

TEST_F(RewriteTest, CleanRefusesAListingItCannotNameExactly) {
  write(repo / std::string("bad-\xff-name"), "x");
  auto facts = preflight(Op::clean_untracked);
  ASSERT_FALSE(facts);
  EXPECT_EQ(facts.error().kind, "status_parse_failed");
}

TEST_F(RewriteTest, DeleteBranchIsGuardedByTheCapturedObjectId) {
  git(repo, {"branch", "topic"});
  git(repo, {"branch", "moved"});
  auto topic = preflight(Op::delete_branch, "topic");
  ASSERT_TRUE(topic) << topic.error().message;
  EXPECT_EQ(topic->reference, "refs/heads/topic");
  EXPECT_EQ(topic->targetCommit, first);
  auto done = git_rewrite_tool(pin(), *topic);
  ASSERT_TRUE(done) << done.error().message;
  std::string ignored;
  EXPECT_EQ(git_code(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/topic"}, &ignored), 1);

  // A branch that moved after the approval is not deleted.
  auto moved = preflight(Op::delete_branch, "moved");
  ASSERT_TRUE(moved);
  git(repo, {"checkout", "-q", "moved"});
  write(repo / "README", "on moved\n");
  git(repo, {"commit", "-q", "-am", "move"});
  git(repo, {"checkout", "-q", "main"});
  auto refused = git_rewrite_tool(pin(), *moved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ErrorRecord{"destructive_git_failed",
                                          "destructive Git action failed with exit code 1; captured output contains "
                                          "the bounded diagnostic"}));

  // The current branch may be deleted too.
  auto current = preflight(Op::delete_branch, "main");
  ASSERT_TRUE(current) << current.error().message;
}

TEST_F(RewriteTest, AStalePreflightRunsNothing) {
  git(repo, {"branch", "other"});
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"switched branch", [&] { git(repo, {"checkout", "-q", "other"}); }},
      {"new commit", [&] { git(repo, {"commit", "-q", "--allow-empty", "-m", "more"}); }},
      {"detached", [&] { git(repo, {"checkout", "-q", "--detach"}); }},
  };
  for (const Case& c : cases) {
    git(repo, {"checkout", "-q", "main"});
    git(repo, {"reset", "-q", "--hard", first});
    auto facts = preflight(Op::reset_hard, first);
    ASSERT_TRUE(facts) << c.name;
    c.change();
    write(repo / "README", "uncommitted\n");
    auto result = git_rewrite_tool(pin(), *facts);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), (ErrorRecord{"preflight_stale",
                                           "repository identity, branch, or commit changed after material preflight"}))
        << c.name;
    EXPECT_EQ(orrivel::testing::read_file(repo / "README"), "uncommitted\n") << c.name;
  }
  // A repository directory replaced by another one.
  auto facts = preflight(Op::reset_hard);
  ASSERT_TRUE(facts);
  facts->gitDir = (repo / "elsewhere").string();
  EXPECT_EQ(git_rewrite_tool(pin(), *facts).error().kind, "preflight_stale");
}

TEST_F(RewriteTest, RecordsMissingWhatTheirOperationNeedsAreRefused) {
  auto base = preflight(Op::reset_hard);
  ASSERT_TRUE(base);
  auto with = [&](Op op, std::function<void(DestructiveGitPreflight&)> edit) {
    DestructiveGitPreflight f = *base;
    f.operation = op;
    f.target.reset();
    f.targetCommit.reset();
    edit(f);
    return f;
  };
  const std::pair<DestructiveGitPreflight, std::string> cases[] = {
      {with(Op::force_push_with_lease, [](auto&) {}), "missing force-push ref"},
      {with(Op::force_push_with_lease, [](auto& f) { f.reference = "refs/heads/main"; }), "missing captured push URL"},
      {with(Op::reset_hard, [](auto&) {}), "missing reset target object id"},
      {with(Op::delete_branch, [](auto&) {}), "missing branch reference"},
      {with(Op::delete_branch, [](auto& f) { f.reference = "refs/heads/main"; }), "missing branch target object id"},
  };
  for (const auto& [facts, message] : cases) {
    auto result = git_rewrite_tool(pin(), facts);
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error(), (ErrorRecord{"preflight_invalid", message}));
  }
  // A force-push record captured on an unborn branch names no commit.
  const fs::path unborn = make_repo("unborn", false);
  DestructiveGitPreflight f;
  f.repoPath = unborn.string();
  f.gitDir = f.gitCommonDir = (unborn / ".git").string();
  f.branch = "main";
  f.reference = "refs/heads/main";
  f.remoteUrl = "https://github.com/o/r.git";
  EXPECT_EQ(git_rewrite_tool(pin(), f).error(), (ErrorRecord{"preflight_invalid", "missing force-push commit"}));
}

TEST_F(RewriteTest, ForcePushNeedsABranchAndOneCanonicalPushUrl) {
  git(repo, {"remote", "add", "origin", "git@github.com:o/r.git"});
  git(repo, {"remote", "add", "two", "https://github.com/o/a.git"});
  git(repo, {"remote", "set-url", "--add", "--push", "two", "https://github.com/o/a.git"});
  git(repo, {"remote", "set-url", "--add", "--push", "two", "https://github.com/o/b.git"});
  struct Case {
    std::optional<std::string> remote;
    ErrorRecord error;
  };
  const Case cases[] = {
      {std::nullopt, {"remote_unbound", "material force push requires a canonical credential-free captured URL"}},
      {"  two ", {"remote_unbound", "material force push requires exactly one captured push URL"}},
      {"missing", {"remote_not_found", "git remote get-url failed with exit code 2; captured output contains the "
                                       "bounded diagnostic"}},
      {"-x", {"invalid_args", "remote must be a simple Git remote name, not an option, URL, or refspec"}},
  };
  for (const Case& c : cases) {
    auto result = preflight(Op::force_push_with_lease, std::nullopt, c.remote);
    ASSERT_FALSE(result) << c.remote.value_or("(origin)");
    EXPECT_EQ(result.error(), c.error) << c.remote.value_or("(origin)");
  }
  git(repo, {"checkout", "-q", "--detach"});
  auto detached = preflight(Op::force_push_with_lease, std::nullopt, "-x");
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error(), (ErrorRecord{"detached_head", "force-with-lease requires a branch"}));
}

TEST(RemoteNameTest, AcceptsOnlySimpleNames) {
  for (const std::string& ok : std::vector<std::string>{"origin", "up/stream", "a-b.c_d", std::string(255, 'r')}) EXPECT_TRUE(validate_remote_name(ok)) << ok;
  for (const std::string& bad :
       std::vector<std::string>{"", "-x", "a..b", "a//b", "a@{b", "a:b", "a b", "https://x", std::string(256, 'r')})
    EXPECT_FALSE(validate_remote_name(bad)) << bad;
}

TEST(CanonicalUrlTest, RebuildsOnlyCredentialFreeHttpsUrlsOfOneRepository) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://github.com/o/r.git", "https://github.com/o/r.git"},
      {" HTTPS://GitHub.COM/o/r ", "https://github.com/o/r.git"},
      {"https://github.com/o/r", "https://github.com/o/r.git"},
      {"Https://github.com/o/r.git", std::nullopt},
      {"http://github.com/o/r.git", std::nullopt},
      {"git@github.com:o/r.git", std::nullopt},
      {"ssh://git@github.com/o/r.git", std::nullopt},
      {"https://user:tok@github.com/o/r.git", std::nullopt},
      {"https://github.com:443/o/r.git", std::nullopt},
      {"https://gitlab.com/o/r.git", std::nullopt},
      {"https://github.com/o/r.git?x=1", std::nullopt},
      {"https://github.com/o/r.git#f", std::nullopt},
      {"https://github.com/o/r%2e.git", std::nullopt},
      {"https://github.com/o\\r.git", std::nullopt},
      {"https://github.com/o/r/x.git", std::nullopt},
      {"https://github.com/o/r/", std::nullopt},
      {"https://github.com/o/.git", std::nullopt},
      {"https://github.com/o/../r", std::nullopt},
      {"https://github.com", std::nullopt},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(canonical_hosting_url(url), expected) << url;
}

}  // namespace
}  // namespace orrivel::git_tools::testing
