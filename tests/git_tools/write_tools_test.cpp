#include <unistd.h>

#include "bridge/git_tools/write_tools.h"
#include "git_fixture.h"

namespace orrivel::git_tools::testing {
namespace {

using nlohmann::ordered_json;

using InitToolTest = GitRepoTest;

TEST_F(InitToolTest, RefusesWhatWouldReinitialiseOrNest) {
  const fs::path repo = make_repo("repo");
  fs::create_directories(repo / "sub");
  write(home.path() / "file", "x");
  const fs::path with_git_file = dir("git-file");
  write(with_git_file / ".git", "gitdir: /elsewhere\n");
  const fs::path with_dangling = dir("dangling");
  fs::create_symlink("/nonexistent/target", with_dangling / ".git");
  struct Case {
    std::string path;
    std::optional<std::string> branch;
    std::string kind;
    std::string message;
  };
  const Case cases[] = {
      {"   ", std::nullopt, "invalid_args", "repoPath is required"},
      {" /tmp", std::nullopt, "invalid_args", "repoPath must be an explicit absolute path"},
      {(home.path() / "missing").string(), std::nullopt, "directory_not_found",
       "repoPath must name an existing directory (create it with files.mkdir first): No such file or directory (os "
       "error 2)"},
      {(home.path() / "file").string(), std::nullopt, "not_a_directory", "repoPath must name a directory"},
      {repo.string(), "bad name", "already_a_repository",
       "that directory already contains .git; git.init never re-initializes an existing repository"},
      {with_git_file.string(), std::nullopt, "already_a_repository",
       "that directory already contains .git; git.init never re-initializes an existing repository"},
      {with_dangling.string(), std::nullopt, "already_a_repository",
       "that directory already contains .git; git.init never re-initializes an existing repository"},
      {(repo / "sub").string(), std::nullopt, "already_a_repository",
       "that directory is inside the existing repository at " + repo.string() +
           "; git.init only creates a new repository outside every other one"},
      {dir("fresh").string(), "-x", "invalid_args",
       "initialBranch must be a plain Git branch name (letters, digits, '.', '_', '-', '/')"},
  };
  for (const Case& c : cases) {
    auto result = git_init_tool(pin(), {c.path, c.branch});
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().kind, c.kind) << c.path;
    EXPECT_EQ(result.error().message, c.message) << c.path;
  }
  EXPECT_FALSE(fs::exists(home.path() / "missing"));
  EXPECT_FALSE(fs::exists(home.path() / "fresh" / ".git"));
}

TEST_F(InitToolTest, CreatesTheRepositoryInTheCanonicalDirectory) {
  const fs::path target = dir("target");
  write(target / "keep.txt", "kept");
  fs::create_symlink(target, home.path() / "link");
  auto result = git_init_tool(pin(), {(home.path() / "link").string(), "  dev/topic  "});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->dump(), ordered_json({{"actionClass", "write"},
                                          {"repoPath", target.string()},
                                          {"branch", "dev/topic"},
                                          {"gitDir", (target / ".git").string()},
                                          {"output", (*result)["output"]}})
                                .dump());
  EXPECT_EQ((*result)["output"]["exitCode"], 0);
  EXPECT_EQ(trimmed(git(target, {"symbolic-ref", "HEAD"})), "refs/heads/dev/topic");
  EXPECT_EQ(orrivel::testing::read_file(target / "keep.txt"), "kept");

  auto defaulted = git_init_tool(pin(), {dir("other").string(), " "});
  ASSERT_TRUE(defaulted) << defaulted.error().message;
  EXPECT_EQ((*defaulted)["branch"], "main");
}

TEST(InitialBranchTest, AcceptsOnlyPlainBranchNames) {
  for (const std::string& ok : std::vector<std::string>{"main", "feature/x-1", ".hidden", "a.b_c", std::string(128, 'b')})
    EXPECT_TRUE(validate_initial_branch(ok)) << ok;
  const std::string form = "initialBranch must be a plain Git branch name (letters, digits, '.', '_', '-', '/')";
  const std::string length = "initialBranch must be 1..=128 characters";
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\u00e9";
  const std::pair<std::string, std::string> refused[] = {
      {"-x", form},   {"/x", form},       {"x.", form},     {"x/", form},  {"a..b", form}, {"a//b", form},
      {"a@{b", form}, {"x.lock", form},   {"a b", form},    {"\u00e9", form}, {"", length},
      {std::string(129, 'b'), length}, {wide, length},
  };
  for (const auto& [name, message] : refused) {
    auto verdict = validate_initial_branch(name);
    ASSERT_FALSE(verdict) << name;
    EXPECT_EQ(verdict.error().message, message) << name;
  }
}

using CommitToolTest = GitRepoTest;

TEST_F(CommitToolTest, OnlyCommitsTheListedPathsAndLeavesOtherStagedChanges) {
  const fs::path repo = make_repo("repo");
  write(repo / "a.txt", "a\n");
  write(repo / "b.txt", "b\n");
  git(repo, {"add", "b.txt"});
  auto result = git_commit_tool(pin(), {(repo / ".").string(), "  add a  \n", {"a.txt"}, false});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["repoPath"], repo.string());
  EXPECT_EQ((*result)["branch"], "main");
  EXPECT_EQ((*result)["commit"], trimmed(git(repo, {"rev-parse", "HEAD"})));
  EXPECT_EQ((*result)["paths"], ordered_json::array({"a.txt"}));
  EXPECT_EQ((*result)["all"], false);
  EXPECT_EQ(trimmed(git(repo, {"show", "--name-only", "--format=", "HEAD"})), "a.txt");
  EXPECT_EQ(trimmed(git(repo, {"diff", "--cached", "--name-only"})), "b.txt");
  // The message reaches git unchanged; git itself drops trailing blank lines.
  EXPECT_EQ(git(repo, {"log", "-1", "--format=%B"}), "  add a\n\n");
}

TEST_F(CommitToolTest, AllCommitsEveryTrackedChangeOnADetachedHead) {
  const fs::path repo = make_repo("repo");
  git(repo, {"checkout", "-q", "--detach"});
  write(repo / "README", "changed\n");
  write(repo / "untracked.txt", "u\n");
  auto result = git_commit_tool(pin(), {repo.string(), "everything", {}, true});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["branch"], "HEAD (detached)");
  EXPECT_EQ((*result)["paths"], ordered_json::array());
  EXPECT_EQ(trimmed(git(repo, {"show", "--name-only", "--format=", "HEAD"})), "README");
  EXPECT_EQ(trimmed(git(repo, {"status", "--porcelain"})), "?? untracked.txt");
}

TEST_F(CommitToolTest, FirstCommitOfAnUnbornBranch) {
  const fs::path repo = make_repo("repo", false);
  write(repo / "first.txt", "1\n");
  auto result = git_commit_tool(pin(), {repo.string(), "first", {"first.txt"}, false});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["branch"], "main");
  EXPECT_EQ((*result)["commit"], trimmed(git(repo, {"rev-parse", "HEAD"})));
}

TEST_F(CommitToolTest, RefusesBadRequestsAndReportsFailedCommands) {
  const fs::path repo = make_repo("repo");
  const std::string at = repo.string();
  struct Case {
    GitCommitRequest request;
    std::string kind;
    std::string message;
  };
  const Case cases[] = {
      {{at, " \n\t\n", {"README"}, false}, "invalid_args", "commit message cannot be empty"},
      {{at, std::string(65537, 'm'), {"README"}, false}, "invalid_args",
       "commit message is 65537 bytes; the cap is 65536"},
      {{at, std::string("a\0b", 3), {"README"}, false}, "invalid_args", "commit message cannot contain a NUL byte"},
      {{at, "m", {}, false}, "invalid_args", "at least one path is required"},
      {{at, "m", {"README"}, true}, "invalid_args",
       "all=true cannot be combined with paths; choose the whole tracked worktree or an explicit path list"},
      {{at, "m", {"README"}, false}, "commit_failed",
       "git commit failed with exit code 1; captured output contains the bounded diagnostic"},
      {{at, "m", {"no-such-*"}, false}, "stage_failed",
       "git add failed with exit code 128; captured output contains the bounded diagnostic"},
  };
  for (const Case& c : cases) {
    auto result = git_commit_tool(pin(), c.request);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error(), (ErrorRecord{c.kind, c.message}));
  }
  // Exactly 65536 bytes is accepted (and here fails only because nothing changed).
  auto at_cap = git_commit_tool(pin(), {at, std::string(65536, 'm'), {}, true});
  ASSERT_FALSE(at_cap);
  EXPECT_EQ(at_cap.error().kind, "commit_failed");
}

TEST(MergeOutputTest, JoinsStreamsAndBoundsThemAgain) {
  EXPECT_EQ(merge_output_stream("", "commit"), (std::pair<std::string, bool>{"commit", false}));
  EXPECT_EQ(merge_output_stream("add", "commit"), (std::pair<std::string, bool>{"add\ncommit", false}));
  auto [text, cut] = merge_output_stream(std::string(40000, 'a'), std::string(40000, 'b'));
  EXPECT_TRUE(cut);
  EXPECT_EQ(text, std::string(32768, 'a') + "\n... 14465 middle bytes omitted ...\n" + std::string(32768, 'b'));

  GitCommandOutput add;
  add.durationMs = 5;
  add.stderrText = "warn";
  add.exitCode = 0;
  GitCommandOutput commit;
  commit.durationMs = 7;
  commit.stdoutText = "done";
  commit.exitCode = 0;
  commit.truncated = true;
  GitCommandOutput merged = merge_command_outputs(add, commit);
  EXPECT_EQ(merged.stdoutText, "done");
  EXPECT_EQ(merged.stderrText, "warn");
  EXPECT_EQ(merged.durationMs, 12u);
  EXPECT_TRUE(merged.truncated);
  EXPECT_EQ(merged.exitCode, 0);
}

}  // namespace
}  // namespace orrivel::git_tools::testing
