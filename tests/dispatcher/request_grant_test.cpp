// An owner request grant spent through the dispatcher: N uses admit exactly N jobs.create calls,
// each consumption event naming its use, and the next call is refused.
#include "dispatcher/dispatcher_support.h"

#include <sstream>

#include "bridge/clock.h"
#include "bridge/codec.h"
#include "bridge/local_tool_broker/request_grant_validation.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/operator_authorization/signed_record.h"

namespace orrivel::dispatch_testing {
namespace {

constexpr std::string_view kOwner = "owner-1";

TEST_F(DispatchTest, ARequestGrantOfTwoUsesAdmitsTwoCalls) {
  auto identity = load_device_identity();
  ASSERT_TRUE(identity);
  const auto& standing = producer->standing_grant();
  const std::uint64_t now = now_ms();

  RequestGrant g;
  g.requestGrantId = uuid_v4();
  g.tenantId = std::string(testing::kDispatchTenant);
  g.deviceId = identity->deviceId;
  g.ownerPrincipalClaim =
      device_keyed_target_claim(target_claim_key(identity->signing_key).span(), "principal:" + std::string(kOwner));
  g.bindingGeneration = standing.grantId;
  g.rootGrantId = uuid_v4();
  g.ingress = RequestIngress::desktop_composer;
  g.turnId = std::string(testing::kDispatchTurn);
  g.standingGrantId = standing.grantId;
  g.sourceMessageSha256 = sha256_hex("plan my week");
  g.allowedEffectScopes = {"routine.local"};
  g.authorizedTargets = {"action:jobs.create"};
  g.issuedAtMs = now - 1000;
  g.expiresAtMs = now + 120'000;
  g.useLimit = 2;
  g.signature = sign_with_device_key(identity->signing_key, request_grant_signing_message(g));

  routing->executor = [](const ExecutorCall&) -> Result<nlohmann::json> {
    return nlohmann::json{{"jobId", "job-1"}};
  };
  std::optional<std::uint32_t> base;
  std::vector<std::string> results;
  std::vector<PreparedCall> calls;
  for (int i = 0; i < 3; ++i) {
    auto call = prepare("jobs.create", {{"goal", "plan the week"}});
    if (!base) base = call.envelope.sequence;
    call.ctx.requestAuthorization = RequestAuthorization{
        g, std::string(kOwner), g.bindingGeneration, g.sourceMessageSha256, std::nullopt, g.requestGrantId,
        g.rootGrantId, g.ingress};
    call.ctx.grantSequenceBase = *base;
    auto outcome = DispatchProducer::run(call);
    results.push_back(kind_of(outcome) == "completed" ? "completed" : kind_of(outcome) + ": " + message_of(outcome));
    calls.push_back(std::move(call));
  }
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], "completed");
  EXPECT_EQ(results[1], "completed");
  EXPECT_NE(results[2], "completed");
  EXPECT_EQ(rows(calls[2]).back().outcome, "rejected");

  // One consumption event per admitted call, with the use it spent.
  std::vector<std::uint64_t> uses;
  std::istringstream log(testing::read_file(home.state_dir() / "audit.log.jsonl"));
  for (std::string line; std::getline(log, line);) {
    auto event = json::parse_strict(line);
    if (event && (*event)["kind"] == "agent.intent_grant.consumed")
      uses.push_back((*event)["details"]["useIndex"].get<std::uint64_t>());
  }
  EXPECT_EQ(uses, (std::vector<std::uint64_t>{0, 1}));
}

}  // namespace
}  // namespace orrivel::dispatch_testing
