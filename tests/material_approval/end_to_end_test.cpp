// The whole road of an approved material call with the application's own preflights, executors
// and output stage: in one process (the pending table lives in memory), and through the
// `dispatch --approve` driver, one process per call.
#include <filesystem>

#include "bridge/files/tools.h"
#include "material_approval/material_support.h"
#include "support/fake_program.h"
#include "support/git_repo.h"

namespace orrivel::material_testing {
namespace {

namespace fs = std::filesystem;

// Sends approved deletions and git cleanups at real files and repositories, and checks both the
// disk and the records left behind. MaterialRoad stays in one process, where propose stores a
// proposal, begin hands out its challenge and material_approval_execute spends it. Most refusals
// come from changing the target between begin and execute; a further call of the same tool then
// proves that the refusal does not hold it back. MaterialDriver starts the dispatch program once
// per call and judges its exit code and printed JSON.
class MaterialRoad : public MaterialTest {
 protected:
  void SetUp() override {
    MaterialTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so this override
    // has to check for it before using the fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    routing.reset();  // the application's routing, for the proposal and the execution
    // Execution asks for a fresh authority, and the test supplies one so that these cases can
    // reach the executor.
    use_test_authority();
  }
  // Joins begin and execute for cases in which nothing changes in between. No confirmation is
  // given, which counts as one on the card.
  Result<nlohmann::ordered_json> approve(const std::string& id) {
    return material_approval_execute(id, begin(id), std::nullopt);
  }
};

TEST_F(MaterialRoad, ARealDeletionRunsOnceAndAChangedTargetIsRefusedWithoutLockingTheToolOut) {
  const fs::path old_file = home.path() / "old.txt";
  testing::write_file(old_file, "bye");
  const std::string id = propose("files.deletePermanent", {{"path", old_file.string()}});
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(fs::exists(old_file));  // nothing happens before the owner approves

  auto done = approve(id);
  ASSERT_TRUE(done) << done.error().kind << ": " << done.error().message;
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_EQ((*done)["output"]["kind"], "file");
  EXPECT_EQ((*done)["output"]["entriesRemoved"], 1);
  // Comparing the whole list also proves that one approved deletion leaves these three rows, in
  // this order, and no more.
  EXPECT_EQ(execution_rows(), (std::vector<Row>{{"attempted", "dispatch_attempted", "-"},
                                                {"intent_persisted", "dispatch_authorized", "-"},
                                                {"completed", "dispatch_completed", "-"}}));
  // Even an empty challenge gives approval_not_found and not a challenge error, so the consumed
  // proposal is missed before the challenge matters.
  EXPECT_EQ(material_approval_execute(id, "", std::nullopt).error().kind, "approval_not_found");

  // The file changes between review and approval: the executor's own refusal, a failed receipt,
  // and the file is left alone.
  const fs::path kept = home.path() / "kept.txt";
  testing::write_file(kept, "keep");
  const std::string drifted = propose("files.deletePermanent", {{"path", kept.string()}});
  const std::string challenge = begin(drifted);
  // The file held 4 bytes when it was proposed and holds 20 now, so it is no longer the target
  // that was approved.
  testing::write_file(kept, "keep, with more said");
  auto refused = material_approval_execute(drifted, challenge, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "target_changed");
  EXPECT_TRUE(refused.error().message.ends_with("the approval was not used and nothing was deleted"));
  EXPECT_TRUE(fs::exists(kept));
  // The row says failed and not indeterminate, because the executor knows that it deleted nothing.
  // That certainty is what lets the next deletion through.
  EXPECT_EQ(execution_rows().back(), (Row{"failed", "host_dispatch_failed", "target_changed"}));
  EXPECT_EQ(step_ups(home.state_dir()).back(),
            (std::pair<std::string, std::string>{"agent.step_up.denied", "target_changed"}));

  // Nothing ran, so nothing is left in doubt: the next approved deletion of it goes through.
  const std::string again = propose("files.deletePermanent", {{"path", kept.string()}});
  auto second = approve(again);
  ASSERT_TRUE(second) << second.error().kind << ": " << second.error().message;
  EXPECT_FALSE(fs::exists(kept));
}

// Covers one obstacle that was there from the start and one that appears after begin. Both must
// end with the executor's own error kind in a failed receipt, and neither may hold back the next
// deletion.
TEST_F(MaterialRoad, ADeletionThatRemovedNothingEndsWithAFailedReceiptAndLeavesTheToolFree) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;               // the target, as reviewed
    std::function<void(const fs::path&)> change;  // after review
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"a full directory without recursive",
       [&] {
         testing::write_file(home.path() / "full" / "inside.txt", "x");
         return home.path() / "full";
       },
       [](const fs::path&) {}, "not_empty"},
      {"a file removed by hand since review",
       [&] {
         testing::write_file(home.path() / "gone.txt", "x");
         return home.path() / "gone.txt";
       },
       [](const fs::path& p) { fs::remove(p); }, "path_not_found"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = c.make();
    const std::string id = propose("files.deletePermanent", {{"path", target.string()}});
    ASSERT_FALSE(id.empty());
    const std::string challenge = begin(id);
    // Comes after begin, so the proposal and its challenge were made for the target as it was and
    // only execution can notice the change.
    c.change(target);
    auto refused = material_approval_execute(id, challenge, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind) << refused.error().message;
    EXPECT_EQ(execution_rows().back(), (Row{"failed", "host_dispatch_failed", c.kind}));

    // Nothing is left in doubt: the next approved deletion goes through.
    const fs::path next = home.path() / ("next" + std::to_string(n++) + ".txt");
    testing::write_file(next, "y");
    auto second = approve(propose("files.deletePermanent", {{"path", next.string()}}));
    ASSERT_TRUE(second) << second.error().kind << ": " << second.error().message;
    EXPECT_FALSE(fs::exists(next));
  }
  // The refused directory must still be whole, contents included.
  EXPECT_TRUE(fs::exists(home.path() / "full" / "inside.txt"));
}

TEST_F(MaterialRoad, ARepositoryThatMovedOnSinceReviewIsRefusedWithoutLockingTheToolOut) {
  const fs::path repo = testing::make_git_repo(home.path() / "proj", "topic");
  auto git = [&](std::vector<std::string> args) { testing::run_git(repo, std::move(args)); };
  // The file is never added to git, so clean_untracked is expected to remove it. Whether it still
  // exists tells throughout the test if the cleanup ran.
  testing::write_file(repo / "scratch.txt", "x");
  const nlohmann::json args{{"repoPath", repo.string()}, {"operation", "clean_untracked"}};

  const std::string id = propose("git.rewrite", args);
  ASSERT_FALSE(id.empty());
  const std::string challenge = begin(id);
  // An empty commit changes HEAD but no file, so the moved HEAD must be the cause of the refusal.
  git({"commit", "-q", "--allow-empty", "-m", "second"});  // HEAD moves after review
  auto refused = material_approval_execute(id, challenge, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "preflight_stale");
  EXPECT_TRUE(fs::exists(repo / "scratch.txt"));
  EXPECT_EQ(execution_rows().back(), (Row{"failed", "host_dispatch_failed", "preflight_stale"}));

  // The arguments are the same as before; a new proposal made against the present HEAD is enough
  // to succeed.
  auto again = approve(propose("git.rewrite", args));
  ASSERT_TRUE(again) << again.error().kind << ": " << again.error().message;
  EXPECT_FALSE(fs::exists(repo / "scratch.txt"));

  // The repository is moved away after review: it is found no more, and nothing ran there.
  testing::write_file(repo / "scratch.txt", "x");
  const std::string moved = propose("git.rewrite", args);
  const std::string moved_challenge = begin(moved);
  // Moves the whole directory, so the path held by the proposal no longer leads to a repository.
  fs::rename(repo, home.path() / "proj-moved");
  auto gone = material_approval_execute(moved, moved_challenge, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, "repo_not_found") << gone.error().message;
  EXPECT_EQ(execution_rows().back(), (Row{"failed", "host_dispatch_failed", "repo_not_found"}));
  // Back under its old path, the repository can be cleaned by a new proposal, which shows that the
  // refusal left no lock on the tool.
  fs::rename(home.path() / "proj-moved", repo);
  auto after = approve(propose("git.rewrite", args));
  ASSERT_TRUE(after) << after.error().kind << ": " << after.error().message;
  EXPECT_FALSE(fs::exists(repo / "scratch.txt"));
}

struct Driven {
  int exit_code;
  nlohmann::json out;
};

// Runs the dispatch program with --approve and parses what it prints. Output that is not valid
// JSON fails the expectation but still returns a null value with the exit code, so the caller's
// own checks go on and report too.
Driven dispatch_approved(const std::string& tool, const nlohmann::json& args) {
  auto r = testing::run_program({ORRIVEL_DISPATCH_PATH, "--approve", tool, args.dump()}, {}, std::chrono::seconds(120));
  auto parsed = json::parse_strict(r.out);
  EXPECT_TRUE(parsed) << r.out << r.err;
  return {r.exit_code, parsed ? *parsed : nlohmann::json()};
}

class MaterialDriver : public testing::TempHomeTest {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }
};

TEST_F(MaterialDriver, ApproveRunsTheEligibleToolsWhoseExecutorsExist) {
  testing::write_file(home.path() / "old.txt", "bye");
  // The tilde sits inside JSON text, where a shell would not expand it, so the program has to
  // resolve it to the test's home.
  auto deleted = dispatch_approved("files.deletePermanent", {{"path", "~/old.txt"}});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.out.dump();
  EXPECT_EQ(deleted.out["status"], "completed");
  EXPECT_EQ(deleted.out["toolName"], "files.deletePermanent");
  EXPECT_FALSE(fs::exists(home.path() / "old.txt"));

  const fs::path repo = home.path() / "proj";
  testing::make_git_repo(repo, "topic");
  testing::write_file(repo / "scratch.txt", "x");
  auto cleaned = dispatch_approved("git.rewrite", {{"repoPath", repo.string()}, {"operation", "clean_untracked"}});
  EXPECT_EQ(cleaned.exit_code, 0) << cleaned.out.dump();
  EXPECT_EQ(cleaned.out["status"], "completed");
  EXPECT_FALSE(fs::exists(repo / "scratch.txt"));
  // Only the untracked file may go; README from the prepared repository has to stay.
  EXPECT_TRUE(fs::exists(repo / "README"));

  // A call that stops before any proposal is printed as it ended.
  auto missing = dispatch_approved("files.deletePermanent", {{"path", "~/missing.txt"}});
  // With no target the call ends in an error record, which has a kind, and the exit code tells it
  // from a completed call.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.out.contains("kind")) << missing.out.dump();
}

}  // namespace
}  // namespace orrivel::material_testing
