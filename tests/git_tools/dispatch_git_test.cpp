// The git tools as the agent meets them: calls through the whole dispatcher with the application's
// routing, against real repositories made in the test HOME.
#include <algorithm>
#include <filesystem>
#include <ostream>

#include "bridge/git_tools/rewrite.h"
#include "bridge/local_tool_broker/preflights.h"
#include "dispatcher/dispatcher_support.h"
#include "git_fixture.h"

namespace orrivel::dispatch_testing {
namespace {

namespace fs = std::filesystem;
using git_tools::testing::git;
using git_tools::testing::trimmed;
using nlohmann::json;

// What a status names, in one comparable form: the branch and commit (null when detached or
// unborn) and "XY path[ <- original]" per entry, sorted.
struct StatusView {
  json branch, commit;
  std::vector<std::string> entries;
  bool operator==(const StatusView&) const = default;
};
void PrintTo(const StatusView& v, std::ostream* os) {
  *os << v.branch.dump() << " " << v.commit.dump();
  for (const auto& e : v.entries) *os << " [" << e << "]";
}

StatusView view_of_tool(const json& out) {
  StatusView v{out["branch"], out["commit"], {}};
  for (const auto& e : out["entries"]) {
    std::string line = e["indexStatus"].get<std::string>() + e["worktreeStatus"].get<std::string>() + " " +
                       e["path"].get<std::string>();
    if (e.contains("originalPath") && e["originalPath"].is_string())
      line += " <- " + e["originalPath"].get<std::string>();
    v.entries.push_back(line);
  }
  std::sort(v.entries.begin(), v.entries.end());
  return v;
}

// The same read off git's own `status --porcelain=v2 --branch -z`.
StatusView view_of_git(const fs::path& repo) {
  const std::string out = git(repo, {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"});
  std::vector<std::string> records;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\0', at);
    records.push_back(out.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  StatusView v{nullptr, nullptr, {}};
  auto xy = [](std::string code) {
    for (char& c : code)
      if (c == '.') c = ' ';
    return code;
  };
  // The path of an ordinary or renamed record is its field after `fields` blank-separated ones.
  auto after_fields = [](const std::string& r, int fields) {
    std::size_t at = 0;
    for (int i = 0; i < fields; ++i) at = r.find(' ', at) + 1;
    return r.substr(at);
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& r = records[i];
    if (r.starts_with("# branch.oid ") && r != "# branch.oid (initial)") v.commit = r.substr(13);
    else if (r.starts_with("# branch.head ") && r != "# branch.head (detached)") v.branch = r.substr(14);
    else if (r.starts_with("1 ")) v.entries.push_back(xy(r.substr(2, 2)) + " " + after_fields(r, 8));
    else if (r.starts_with("2 ")) v.entries.push_back(xy(r.substr(2, 2)) + " " + after_fields(r, 9) + " <- " + records.at(++i));
    else if (r.starts_with("? ")) v.entries.push_back("?? " + r.substr(2));
  }
  std::sort(v.entries.begin(), v.entries.end());
  return v;
}

class GitDispatch : public DispatchTest {
 protected:
  fs::path plain_dir(std::string_view name) {
    fs::create_directories(home.path() / std::string(name));
    return fs::canonical(home.path() / std::string(name));
  }
  fs::path make_repo(std::string_view name) {
    const fs::path d = plain_dir(name);
    git(d, {"init", "-q", "--initial-branch=main"});
    identify(d);
    testing::write_file(d / "README", "hello\n");
    git(d, {"add", "README"});
    git(d, {"commit", "-q", "-m", "first"});
    return d;
  }
  // The tools hide the global configuration, so a commit takes the repository's own identity.
  static void identify(const fs::path& repo) {
    git(repo, {"config", "user.email", "tester@example.invalid"});
    git(repo, {"config", "user.name", "Tester"});
  }
};

TEST_F(GitDispatch, StatusAndDiffOfARealRepository) {
  const fs::path repo = make_repo("repo");
  testing::write_file(repo / "README", "hello\nchanged\n");
  testing::write_file(repo / "staged.txt", "new file\n");
  git(repo, {"add", "staged.txt"});
  testing::write_file(repo / "loose.txt", "untracked\n");

  auto status = run("git.status", {{"repoPath", repo.string()}});
  ASSERT_EQ(kind_of(status.outcome), "completed") << message_of(status.outcome);
  EXPECT_EQ(status.rows.back(), kCompleted);
  const json& s = status.output();
  EXPECT_EQ(s["branch"], "main");
  EXPECT_EQ(s["commit"], trimmed(git(repo, {"rev-parse", "HEAD"})));
  EXPECT_EQ(s["clean"], false);
  std::vector<std::string> listed;
  for (const auto& e : s["entries"])
    listed.push_back(e["indexStatus"].get<std::string>() + e["worktreeStatus"].get<std::string>() + " " +
                     e["path"].get<std::string>());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{" M README", "?? loose.txt", "A  staged.txt"}));
  EXPECT_EQ(view_of_tool(s), view_of_git(repo));

  // The work tree for one path, then the index.
  auto worktree = run("git.diff", {{"repoPath", repo.string()}, {"paths", {"README"}}});
  ASSERT_EQ(kind_of(worktree.outcome), "completed") << message_of(worktree.outcome);
  const std::string worktree_text = worktree.output()["output"]["stdout"];
  EXPECT_NE(worktree_text.find("+changed"), std::string::npos);
  EXPECT_EQ(worktree_text.find("staged.txt"), std::string::npos);
  EXPECT_EQ(worktree.output()["paths"], json::array({"README"}));

  auto index = run("git.diff", {{"repoPath", repo.string()}, {"staged", true}});
  ASSERT_EQ(kind_of(index.outcome), "completed") << message_of(index.outcome);
  const std::string index_text = index.output()["output"]["stdout"];
  EXPECT_NE(index_text.find("+new file"), std::string::npos);
  EXPECT_EQ(index_text.find("changed"), std::string::npos);
  EXPECT_EQ(index.output()["staged"], true);
}

// The states whose listing holds nulls or a second path pass the output check as they are.
TEST_F(GitDispatch, StatusOfARenameADetachedHeadAndAnUnbornBranch) {
  const fs::path renamed = make_repo("renamed");
  git(renamed, {"mv", "README", "README.md"});
  const fs::path detached = make_repo("detached");
  git(detached, {"checkout", "-q", "--detach"});
  const fs::path unborn = plain_dir("unborn");
  git(unborn, {"init", "-q", "--initial-branch=main"});
  testing::write_file(unborn / "first.txt", "1\n");

  auto rename = run("git.status", {{"repoPath", renamed.string()}});
  ASSERT_EQ(kind_of(rename.outcome), "completed") << message_of(rename.outcome);
  ASSERT_EQ(rename.output()["entries"].size(), 1u);
  EXPECT_EQ(rename.output()["entries"][0]["indexStatus"], "R");
  EXPECT_EQ(rename.output()["entries"][0]["path"], "README.md");
  EXPECT_EQ(rename.output()["entries"][0]["originalPath"], "README");
  EXPECT_EQ(view_of_tool(rename.output()), view_of_git(renamed));

  auto head = run("git.status", {{"repoPath", detached.string()}});
  ASSERT_EQ(kind_of(head.outcome), "completed") << message_of(head.outcome);
  EXPECT_TRUE(head.output()["branch"].is_null());
  EXPECT_EQ(head.output()["commit"], trimmed(git(detached, {"rev-parse", "HEAD"})));
  EXPECT_EQ(head.output()["clean"], true);
  EXPECT_EQ(view_of_tool(head.output()), view_of_git(detached));

  auto first = run("git.status", {{"repoPath", unborn.string()}});
  ASSERT_EQ(kind_of(first.outcome), "completed") << message_of(first.outcome);
  EXPECT_EQ(first.output()["branch"], "main");
  EXPECT_TRUE(first.output()["commit"].is_null());
  EXPECT_EQ(first.output()["entries"].size(), 1u);
  EXPECT_EQ(view_of_tool(first.output()), view_of_git(unborn));
}

TEST_F(GitDispatch, InitThenCommitListedPathsThenEveryTrackedChange) {
  const fs::path repo = plain_dir("project");
  auto init = run("git.init", {{"repoPath", repo.string()}, {"initialBranch", "trunk"}});
  ASSERT_EQ(kind_of(init.outcome), "completed") << message_of(init.outcome);
  EXPECT_EQ(init.rows.back(), kCompleted);
  EXPECT_EQ(init.output()["branch"], "trunk");
  EXPECT_EQ(trimmed(git(repo, {"symbolic-ref", "HEAD"})), "refs/heads/trunk");

  identify(repo);
  testing::write_file(repo / "a.txt", "a\n");
  testing::write_file(repo / "b.txt", "b\n");
  auto only = run("git.commit", {{"repoPath", repo.string()}, {"message", "add a"}, {"paths", {"a.txt"}}});
  ASSERT_EQ(kind_of(only.outcome), "completed") << message_of(only.outcome);
  EXPECT_EQ(only.output()["commit"], trimmed(git(repo, {"rev-parse", "HEAD"})));
  EXPECT_EQ(trimmed(git(repo, {"show", "--name-only", "--format=", "HEAD"})), "a.txt");
  EXPECT_EQ(trimmed(git(repo, {"log", "-1", "--format=%an <%ae>"})), "Tester <tester@example.invalid>");

  testing::write_file(repo / "a.txt", "a, again\n");
  auto all = run("git.commit", {{"repoPath", repo.string()}, {"message", "everything"}, {"all", true}});
  ASSERT_EQ(kind_of(all.outcome), "completed") << message_of(all.outcome);
  EXPECT_EQ(all.output()["all"], true);
  EXPECT_EQ(trimmed(git(repo, {"show", "--name-only", "--format=", "HEAD"})), "a.txt");
  // An untracked file is no tracked change.
  EXPECT_EQ(trimmed(git(repo, {"status", "--porcelain"})), "?? b.txt");
}

TEST_F(GitDispatch, ProtectedRepositoryPathsAreRefusedBeforeAdmission) {
  const fs::path repo = make_repo("repo");
  fs::create_directories(home.path() / ".ssh");
  struct Case {
    json args;
    std::string kind;
  };
  const Case cases[] = {
      {{{"repoPath", (repo / ".git").string()}}, "protected_path"},
      {{{"repoPath", "~/.ssh"}}, "protected_path"},
      {{{"repoPath", "~/.orrivel-studio"}}, "protected_path"},
  };
  for (const Case& c : cases) {
    auto refused = run("git.status", c.args);
    EXPECT_EQ(kind_of(refused.outcome), c.kind) << c.args.dump() << ": " << message_of(refused.outcome);
    EXPECT_EQ(refused.rows,
              (std::vector<Row>{{"attempted", "dispatch_attempted", "-"}, {"rejected", "dispatch_rejected", c.kind}}))
        << c.args.dump();
  }
}

TEST_F(GitDispatch, GitErrorsKeepTheirKindAndEndWithAFailedReceipt) {
  const fs::path repo = make_repo("repo");
  const fs::path plain = plain_dir("plain");
  const fs::path planted = make_repo("planted");
  git(planted, {"config", "core.fsmonitor", "/bin/true"});
  struct Case {
    std::string tool;
    json args;
    std::string kind;
  };
  const Case cases[] = {
      {"git.status", {{"repoPath", "repo"}}, "invalid_args"},  // explicit absolute paths only
      {"git.status", {{"repoPath", plain.string()}}, "not_a_repository"},
      {"git.status", {{"repoPath", planted.string()}}, "git_config_untrusted"},
      {"git.init", {{"repoPath", repo.string()}}, "already_a_repository"},
      {"git.commit", {{"repoPath", repo.string()}, {"message", "nothing"}, {"all", true}}, "commit_failed"},
  };
  for (const Case& c : cases) {
    auto failed = run(c.tool, c.args);
    EXPECT_EQ(kind_of(failed.outcome), c.kind) << c.tool << ": " << message_of(failed.outcome);
    EXPECT_EQ(failed.rows.back(), (Row{"failed", "host_dispatch_failed", c.kind})) << c.tool;
  }
  EXPECT_FALSE(fs::exists(plain / ".git"));
}

TEST_F(GitDispatch, RewriteStopsAsAProposalOnTheRepositoryFacts) {
  const fs::path repo = make_repo("repo");
  testing::write_file(repo / "scratch.txt", "x");
  const json args = {{"repoPath", repo.string()}, {"operation", "clean_untracked"}};
  auto prepared = host_call("git.rewrite", args);
  auto outcome = DispatchProducer::run(prepared);
  ASSERT_EQ(kind_of(outcome), "proposal") << message_of(outcome);
  const auto& proposal = std::get<MaterialProposal>(outcome);
  EXPECT_EQ(proposal.summary, "Perform Git 'clean_untracked' in '" + repo.string() + "'");
  auto request = validate_destructive_git(args);
  ASSERT_TRUE(request);
  auto facts = git_tools::git_rewrite_preflight_tool(prepared.ctx.hostPin, *request);
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(proposal.hostFacts, host_facts_value(host_facts_from(*facts)));
  EXPECT_EQ(proposal.hostFacts["paths"], json::array({"scratch.txt"}));
  EXPECT_EQ(rows(prepared), (std::vector<Row>{{"attempted", "dispatch_attempted", "-"}, {"awaiting_approval", "approval_required", "-"}}));
  EXPECT_TRUE(fs::exists(repo / "scratch.txt"));  // nothing runs before the owner approves
}

// A superproject with one populated submodule "sub" (its git directory absorbed under the
// superproject's), both committed. `plant` is a program that leaves a marker when git runs it.
class GitSubmoduleDispatch : public GitDispatch {
 protected:
  fs::path marker() { return home.path() / "ran.marker"; }
  fs::path plant() {
    const fs::path script = home.path() / "plant.sh";
    if (!fs::exists(script)) {
      testing::write_file(script, "#!/bin/sh\ntouch '" + marker().string() + "'\ncat \"${1:-/dev/stdin}\"\n");
      fs::permissions(script, fs::perms::owner_all);
    }
    return script;
  }
  fs::path make_superproject(std::string_view name) {
    const fs::path source = make_repo(std::string(name) + "-source");
    testing::write_file(source / "a.txt", "one\n");
    git(source, {"add", "a.txt"});
    git(source, {"commit", "-q", "-m", "a"});
    const fs::path top = make_repo(name);
    git(top, {"-c", "protocol.file.allow=always", "submodule", "--quiet", "add", source.string(), "sub"});
    git(top, {"commit", "-q", "-m", "sub"});
    identify(top / "sub");
    return top;
  }
};

TEST_F(GitSubmoduleDispatch, ASubmodulesOwnProgramsAreRefusedBeforeGitRuns) {
  struct Case {
    std::string tool;
    std::string key;         // set in the submodule's own configuration to the planted program
    std::string attributes;  // committed in the submodule, or ""
    bool commitInside;       // a new commit in the submodule, so the superproject's gitlink differs
  };
  const Case cases[] = {
      {"git.status", "filter.x.clean", "*.txt filter=x\n", false},
      {"git.diff", "diff.external", "", true},
      {"git.diff", "diff.t.textconv", "*.txt diff=t\n", true},
      {"git.commit", "filter.x.clean", "*.txt filter=x\n", false},
      {"git.rewrite", "filter.x.clean", "*.txt filter=x\n", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path top = make_superproject("top" + std::to_string(n++));
    const fs::path sub = top / "sub";
    git(top, {"config", "diff.submodule", "diff"});  // not refused at the top: it only names a format
    if (!c.attributes.empty()) {
      testing::write_file(sub / ".gitattributes", c.attributes);
      git(sub, {"add", ".gitattributes"});
      git(sub, {"commit", "-q", "-m", "attributes"});
      git(top, {"add", "sub"});
      git(top, {"commit", "-q", "-m", "bump"});
    }
    git(sub, {"config", c.key, plant().string()});
    testing::write_file(sub / "a.txt", "two\n");
    if (c.commitInside) git(sub, {"commit", "-q", "-am", "two"});
    testing::write_file(top / "scratch.txt", "x");

    json args = {{"repoPath", top.string()}};
    if (c.tool == "git.commit") args.update({{"message", "everything"}, {"all", true}});
    if (c.tool == "git.rewrite") args["operation"] = "clean_untracked";
    auto refused = run(c.tool, args);
    EXPECT_EQ(kind_of(refused.outcome), "git_config_untrusted") << c.tool << " " << c.key << ": " << message_of(refused.outcome);
    EXPECT_TRUE(message_of(refused.outcome).starts_with("submodule sub --local Git configuration contains executable"))
        << message_of(refused.outcome);
    EXPECT_FALSE(fs::exists(marker())) << c.tool << " ran " << c.key;
    fs::remove(marker());
  }
}

TEST_F(GitSubmoduleDispatch, ACleanSubmoduleStillWorksAndIsShownInGitsShortForm) {
  const fs::path top = make_superproject("top");
  git(top, {"config", "diff.submodule", "diff"});
  testing::write_file(top / "sub" / "a.txt", "two\n");
  git(top / "sub", {"commit", "-q", "-am", "two"});

  auto status = run("git.status", {{"repoPath", top.string()}});
  ASSERT_EQ(kind_of(status.outcome), "completed") << message_of(status.outcome);
  EXPECT_EQ(view_of_tool(status.output()), view_of_git(top));
  auto diff = run("git.diff", {{"repoPath", top.string()}});
  ASSERT_EQ(kind_of(diff.outcome), "completed") << message_of(diff.outcome);
  const std::string text = diff.output()["output"]["stdout"];
  // The gitlink's two commits, not a diff run inside the submodule.
  EXPECT_NE(text.find("-Subproject commit "), std::string::npos) << text;
  EXPECT_EQ(text.find("+two"), std::string::npos) << text;
}

TEST_F(GitDispatch, ABranchNamedLikeATokenIsShownRedacted) {
  const fs::path repo = make_repo("repo");
  const std::string token_branch = "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB";
  git(repo, {"checkout", "-q", "-b", token_branch});
  testing::write_file(repo / "README", "changed\n");
  for (std::string tool : {"git.status", "git.diff"}) {
    auto ran = run(tool, {{"repoPath", repo.string()}});
    ASSERT_EQ(kind_of(ran.outcome), "completed") << tool << ": " << message_of(ran.outcome);
    EXPECT_EQ(ran.output()["branch"], "[REDACTED]") << tool;
    EXPECT_EQ(ran.output().dump().find(token_branch), std::string::npos) << tool;
  }
}

}  // namespace
}  // namespace orrivel::dispatch_testing
