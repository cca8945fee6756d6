// The rotation as the person meets it: proposed by the dispatcher, reviewed and approved, then
// refused by the tool before it wrote a journal. Such a refusal changed nothing, so it must close
// its execution and leave later rotations to their rate alone.
#include <chrono>
#include <thread>

#include "material_approval/material_support.h"
#include "rotation_fixture.h"

namespace orrivel::security_rotation {
namespace {

using local_tool_broker::material_approval_execute;
using material_testing::MaterialTest;
using material_testing::Row;
using testing::PreparedCall;

constexpr std::string_view kTool = "security.rotateDeviceIdentity";

class RotationThroughTheDispatcher : public MaterialTest {
 protected:
  void SetUp() override {
    MaterialTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    routing.reset();  // the application's preflight and executor
    use_test_authority();
    rotation_testing::expose_identity_in_index(home.state_dir());
  }
  Result<nlohmann::ordered_json> approve(const std::string& id) {
    return material_approval_execute(id, begin(id), std::nullopt);
  }
};

TEST_F(RotationThroughTheDispatcher, ALatchMovedAfterReviewEndsWithAFailedReceiptAndLeavesOnlyTheRate) {
  const std::string id = propose(kTool, nlohmann::json::object());
  ASSERT_FALSE(id.empty());
  const std::string challenge = begin(id);
  ASSERT_TRUE(clear_rotation_latch());
  auto refused = material_approval_execute(id, challenge, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "rotation_latch_changed");
  EXPECT_EQ(refused.error().message, "librarian exposure latch changed after approval");
  EXPECT_EQ(execution_rows().back(), (Row{"failed", "host_dispatch_failed", "rotation_latch_changed"}));
  EXPECT_FALSE(rotation_pending());

  // The exposure is seen again; the next approved rotation of that day meets its rate, not an
  // execution left in doubt.
  rotation_testing::expose_identity_in_index(home.state_dir());
  const std::string next = propose(kTool, nlohmann::json::object());
  ASSERT_FALSE(next.empty());
  auto limited = approve(next);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, "rate_limited") << limited.error().message;
}

TEST_F(RotationThroughTheDispatcher, AnApprovalConfirmedAfterThePreflightExpiredEndsWithAFailedReceipt) {
  // The envelope, and with it the preflight, expires a second after the proposal; the execution
  // runs on a clock held just before that, so only the tool sees the expiry.
  PreparedCall call = prepare(kTool, nlohmann::json::object());
  call.envelope.expiresAtMs = call.now_ms + 1000;
  const std::uint64_t held = call.now_ms + 500;
  authority = [this, held]() -> Result<local_tool_broker::LocalToolAuthority> { return producer->test_authority(held); };
  use_test_authority([held] { return held; });
  auto outcome = testing::DispatchProducer::run(call);
  ASSERT_TRUE(std::holds_alternative<local_tool_broker::MaterialProposal>(outcome))
      << dispatch_testing::kind_of(outcome) << " " << dispatch_testing::message_of(outcome);
  const auto& proposal = std::get<local_tool_broker::MaterialProposal>(outcome);
  testing::submit_proposal(call, proposal);
  const std::string challenge = begin(proposal.invocationSha256);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  auto refused = material_approval_execute(proposal.invocationSha256, challenge, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "rotation_preflight_invalid") << refused.error().message;
  EXPECT_EQ(execution_rows().back(), (Row{"failed", "host_dispatch_failed", "rotation_preflight_invalid"}));
  EXPECT_FALSE(rotation_pending());
}

}  // namespace
}  // namespace orrivel::security_rotation
