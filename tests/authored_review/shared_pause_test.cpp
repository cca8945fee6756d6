// The one pause that the owner's reviews share, with real material proposals in the real pending
// table: ending one kind of review keeps the pause of the other while it is still open, an approved
// material execution lifts it (and so ends the authored approval's latch), and a begin that runs
// while an approval is between its steps keeps its review and its pause.
#include "authored_review/review_support.h"
#include "material_approval/material_support.h"

namespace orrivel::authored_review_testing {
namespace {

using material_testing::MaterialTest;
using local_tool_broker::material_approval_deny;
using local_tool_broker::material_approval_execute;

class SharedPause : public MaterialTest, public ReviewDriver {
 protected:
  void SetUp() override {
    reset_review_state();
    MaterialTest::SetUp();
    install_seam();
    testing::write_file(home.state_dir() / "tools" / "t.sh", "echo t\n");
  }
  void TearDown() override {
    remove_seam();
    reset_review_state();
    MaterialTest::TearDown();
  }
  json review(const std::string& tool) { return ReviewDriver::begin(tool); }
  std::string review_card(const std::string& id) { return MaterialTest::begin(id); }
};

TEST_F(SharedPause, EndingOneKindOfReviewKeepsTheOthersPause) {
  // A material card refused while an authored review is open: the authored review still pauses the
  // effects and can be approved. (The agent proposes each card before a review pauses it.)
  const std::string card = propose();
  const std::string authored = review("t.sh")["challenge"];
  review_card(card);
  ASSERT_TRUE(material_approval_deny(card, now_ms()));
  EXPECT_TRUE(approval_input_latch_open());
  EXPECT_EQ(effect_gate().error().kind, "approval_pending");
  EXPECT_EQ(approve("t.sh", authored)["approved"], true);
  EXPECT_FALSE(approval_input_latch_open());

  // An authored review ended, or refused, while a material card is open: the card keeps the pause.
  const std::string second = propose("files.deletePermanent", {{"path", "/home/owner/other.txt"}});
  review_card(second);
  review("t.sh");
  EXPECT_TRUE(end_review().is_null());
  EXPECT_TRUE(approval_input_latch_open());
  review("t.sh");
  EXPECT_EQ(approve("t.sh", std::string(48, 'f'))["kind"], "approval_challenge_mismatch");
  EXPECT_TRUE(approval_input_latch_open());
  ASSERT_TRUE(material_approval_deny(second, now_ms()));
  EXPECT_FALSE(approval_input_latch_open());

  // An expired authored review no longer holds the pause.
  const std::string third = propose("files.deletePermanent", {{"path", "/home/owner/third.txt"}});
  review("t.sh");
  review_card(third);
  advance(std::chrono::seconds(121));
  ASSERT_TRUE(material_approval_deny(third, now_ms()));
  EXPECT_FALSE(approval_input_latch_open());
}

TEST_F(SharedPause, AnApprovedMaterialExecutionEndsTheAuthoredLatch) {
  const std::string card = propose();
  const std::string authored = review("t.sh")["challenge"];
  const std::string challenge = review_card(card);
  auto executed = material_approval_execute(card, challenge, std::nullopt);
  ASSERT_TRUE(executed) << executed.error().kind << ": " << executed.error().message;
  EXPECT_EQ(approve("t.sh", authored),
            (json{{"kind", "approval_latch_required"},
                  {"message", "the approval input latch is no longer active; begin a new review"}}));
}

TEST_F(SharedPause, ABeginDuringAnApprovalKeepsItsReviewAndPause) {
  const std::string first = review("t.sh")["challenge"];
  std::string later;
  // The owner begins again while the first approval waits for the authority, which then fails.
  ReviewDriver::authority = [&] {
    later = review("t.sh")["challenge"];
    return Result<local_tool_authority::LocalToolAuthority>(fail("credential_unavailable", "no store"));
  };
  EXPECT_EQ(approve("t.sh", first)["kind"], "credential_unavailable");
  EXPECT_TRUE(approval_input_latch_open());
  ReviewDriver::authority = nullptr;
  EXPECT_EQ(approve("t.sh", later)["approved"], true);
  EXPECT_FALSE(approval_input_latch_open());

  // A begin whose event cannot be written leaves neither a review nor a pause.
  const fsys::path log = home.state_dir() / "audit.log.jsonl";
  fsys::remove(log);
  fsys::create_directory(log);
  EXPECT_EQ(review("t.sh")["kind"], "audit_unavailable");
  EXPECT_FALSE(approval_input_latch_open());
  fsys::remove(log);
  EXPECT_EQ(approve("t.sh", std::string(48, '0'))["kind"], "approval_challenge_required");
}

}  // namespace
}  // namespace orrivel::authored_review_testing
