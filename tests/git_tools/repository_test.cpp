#include "bridge/git_tools/runner.h"

#include "git_fixture.h"

namespace orrivel::git_tools::testing {
namespace {

using RepositoryTest = GitRepoTest;

TEST_F(RepositoryTest, ResolvesToTheCanonicalRootFromInside) {
  const fs::path repo = make_repo("repo");
  fs::create_directories(repo / "sub" / "deeper");
  fs::create_symlink(repo, home.path() / "link");
  for (const fs::path& asked : {repo, repo / "sub" / "deeper", home.path() / "link" / "sub"}) {
    auto resolved = resolve_repository(asked.string());
    ASSERT_TRUE(resolved) << asked << ": " << resolved.error().message;
    EXPECT_EQ(resolved->root, repo);
    EXPECT_EQ(resolved->gitDir, repo / ".git");
    EXPECT_EQ(resolved->commonDir, repo / ".git");
  }
}

TEST_F(RepositoryTest, RefusesPathsThatNameNoUsableRepository) {
  const fs::path repo = make_repo("repo");
  write(home.path() / "file.txt", "x");
  const fs::path plain = dir("plain");
  git(repo, {"worktree", "add", "-q", (home.path() / "linked").string()});
  struct Case {
    std::string path;
    std::string kind;
    std::string message_start;
  };
  const Case cases[] = {
      {"  \t", "invalid_args", "repoPath is required"},
      {"relative/repo", "invalid_args", "repoPath must be an explicit absolute path"},
      {" " + repo.string(), "invalid_args", "repoPath must be an explicit absolute path"},
      {(home.path() / "missing").string(), "repo_not_found",
       "repository path cannot be opened: No such file or directory (os error 2)"},
      {(home.path() / "file.txt").string(), "not_a_directory", "repoPath must name a directory"},
      {plain.string(), "not_a_repository", "git rev-parse failed with exit code 128;"},
      {(home.path() / "linked").string(), "git_metadata_outside_repository",
       "Git metadata must remain inside the canonical authorized repository boundary"},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_repository(c.path);
    ASSERT_FALSE(resolved) << c.path;
    EXPECT_EQ(resolved.error().kind, c.kind) << c.path << ": " << resolved.error().message;
    EXPECT_TRUE(resolved.error().message.starts_with(c.message_start)) << resolved.error().message;
  }
}

TEST_F(RepositoryTest, RefusesEveryDeniedKeyInTheLocalConfiguration) {
  const fs::path repo = make_repo("repo");
  const std::vector<std::pair<std::string, std::string>> denied = {
      {"alias.st", "status"},
      {"core.hooksPath", "/tmp/hooks"},
      {"core.sshCommand", "ssh -i key"},
      {"core.gitProxy", "/bin/true"},
      {"core.fsmonitor", "/bin/true"},
      {"core.askPass", "/bin/true"},
      {"core.worktree", home.path().string()},
      {"core.alternateRefsCommand", "/bin/true"},
      {"credential.helper", "store"},
      {"url.https://evil.example/.insteadOf", "https://github.com/"},
      {"http.proxy", "http://proxy.example"},
      {"include.path", "/tmp/other.conf"},
      {"includeIf.gitdir:/x/.path", "/tmp/other.conf"},
      {"protocol.ext.allow", "always"},
      {"filter.lfs.clean", "cat"},
      {"diff.external", "/bin/true"},
      {"diff.pdf.textconv", "cat"},
      {"diff.pdf.command", "cat"},
      {"merge.ours.driver", "true"},
      {"gpg.program", "/bin/true"},
      {"gpg.x509.program", "/bin/true"},
      {"gpg.ssh.defaultKeyCommand", "/bin/true"},
      {"remote.origin.proxy", "http://proxy.example"},
      {"remote.origin.uploadpack", "/bin/true"},
      {"remote.origin.receivepack", "/bin/true"},
  };
  for (const auto& [key, value] : denied) {
    git(repo, {"config", key, value});
    auto resolved = resolve_repository(repo.string());
    ASSERT_FALSE(resolved) << key;
    EXPECT_EQ(resolved.error().kind, "git_config_untrusted") << key << ": " << resolved.error().message;
    EXPECT_EQ(resolved.error().message,
              "--local Git configuration contains executable, credential, include, rewrite, filter, hook, proxy, or "
              "transport settings")
        << key;
    git(repo, {"config", "--unset-all", key});
  }
  // What only describes the repository or the person is accepted.
  git(repo, {"config", "core.editor", "vi"});
  git(repo, {"config", "user.name", "Someone"});
  EXPECT_TRUE(resolve_repository(repo.string()));
}

TEST_F(RepositoryTest, EveryCommandChecksTheConfigurationAgain) {
  const fs::path repo = make_repo("repo");
  ASSERT_TRUE(git_safety_overrides({"status"}, kGitQueryTimeout, repo));
  git(repo, {"config", "core.fsmonitor", "/bin/true"});  // planted after the repository resolved
  auto refused = git_safety_overrides({"status"}, kGitQueryTimeout, repo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "git_config_untrusted");
}

TEST_F(RepositoryTest, WorktreeConfigurationIsJudgedWhenEnabled) {
  const fs::path repo = make_repo("repo");
  git(repo, {"config", "extensions.worktreeConfig", "false"});
  auto explicit_false = resolve_repository(repo.string());
  ASSERT_FALSE(explicit_false);
  EXPECT_EQ(explicit_false.error().message, "could not verify extensions.worktreeConfig");

  git(repo, {"config", "extensions.worktreeConfig", "true"});
  git(repo, {"config", "--worktree", "core.editor", "vi"});
  EXPECT_TRUE(resolve_repository(repo.string()));
  git(repo, {"config", "--worktree", "alias.x", "status"});
  auto refused = resolve_repository(repo.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "--worktree Git configuration contains executable, credential, include, rewrite, filter, hook, proxy, or "
            "transport settings");
}

}  // namespace
}  // namespace orrivel::git_tools::testing
