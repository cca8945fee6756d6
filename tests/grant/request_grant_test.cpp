/*
 * Exercises deriving narrower request grants from a signed parent, and the strict JSON form of
 * those grants. The fixture signs a standing grant, writes it to disk and reads it back as a
 * verified handle; `root()` then builds a parent that names the same standing grant. Derivation
 * takes the handle, the parent, a job id, a use count and the current time, and gives a newly
 * signed child or an error whose kind or text is pinned here. Handle, parent and the grant on disk
 * have to agree, so the refusal tests disturb one of them at a time.
 */
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "bridge/operator_authorization/request_grant.h"
#include "bridge/operator_authorization/signed_record.h"
#include "bridge/secure_random.h"
#include "grant_fixture.h"

namespace orrivel {
namespace {

using grant_testing::fake_keyring;
using grant_testing::GrantTest;
using grant_testing::kNow;
using grant_testing::signed_grant;
using grant_testing::write_grant;

// Shares one standing grant between the helper and the tests. The handle comes from the same file
// that derivation looks at again later, so a test can make it stale by rewriting that file.
class RequestGrants : public GrantTest {
 protected:
  // The grant must be on disk before `read_verified_standing_grant` can return a handle. The
  // assertion leaves this method on failure, before an error result would be dereferenced.
  void SetUp() override {
    GrantTest::SetUp();
    keyring = fake_keyring();
    standing = signed_grant(identity, tenant, 2, 1);
    write_grant(standing);
    auto verified = read_verified_standing_grant(tenant, kNow);
    ASSERT_TRUE(verified) << verified.error().message;
    handle = std::move(*verified);
  }

  // A root grant as the turn loop would mint it for the live standing grant.
  RequestGrant root(std::uint64_t expires_at = kNow + 60'000, std::uint32_t uses = 4) const {
    RequestGrant g;
    g.requestGrantId = uuid_v4();
    g.tenantId = tenant;
    g.deviceId = identity.deviceId;
    g.ownerPrincipalClaim = "hmac:" + std::string(64, 'a');
    g.bindingGeneration = standing.grantId;
    // A root points at itself: `rootGrantId` equals its own id. Derived grants carry that value on
    // unchanged while their own id differs.
    g.rootGrantId = g.requestGrantId;
    g.ingress = RequestIngress::desktop_composer;
    g.turnId = "turn-1";
    g.standingGrantId = standing.grantId;
    g.sourceMessageSha256 = sha256_hex("do the thing");
    g.allowedEffectScopes = {"routine.local"};
    g.authorizedTargets = {"action:files.write"};
    g.issuedAtMs = kNow - 1000;
    g.expiresAtMs = expires_at;
    g.useLimit = uses;
    // Signing comes last because the message is built from the grant's fields. A test that edits a
    // field afterwards has to sign again, or derivation stops at the signature check.
    g.signature = sign_with_device_key(identity.signing_key, request_grant_signing_message(g));
    return g;
  }

  std::unique_ptr<testing::FakeProgram> keyring;
  StandingGrantRecord standing;
  StandingGrantHandle handle;
};

TEST_F(RequestGrants, ChildNarrowsUsesAndKeepsEverythingElse) {
  const RequestGrant parent = root();
  auto child = derive_request_grant(handle, parent, "job-7", 2, kNow);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_TRUE(verify_grant_signature(identity, request_grant_signing_message(*child), child->signature, "c"));
  EXPECT_TRUE(parse_uuid(child->requestGrantId));
  EXPECT_NE(child->requestGrantId, parent.requestGrantId);
  EXPECT_EQ(child->jobId, "job-7");
  EXPECT_EQ(child->issuedAtMs, kNow);
  EXPECT_EQ(child->useLimit, 2u);
  // Apart from those, the child equals its parent.
  RequestGrant same = *child;
  // Undoing the five expected differences and comparing whole grants means that an unexpected
  // change elsewhere, such as in scopes, targets or expiry, fails the test without being listed
  // here.
  same.requestGrantId = parent.requestGrantId;
  same.jobId = parent.jobId;
  same.issuedAtMs = parent.issuedAtMs;
  same.useLimit = parent.useLimit;
  same.signature = parent.signature;
  EXPECT_EQ(same, parent);

  // A child can be derived again, never past its parent's end.
  auto grandchild = derive_request_grant(handle, *child, "job-8", 1, kNow + 5);
  // The child has 2 uses, so asking for 1 still narrows. The issue time is 5 ms later, yet expiry
  // and root id stay those of the first parent.
  ASSERT_TRUE(grandchild) << grandchild.error().message;
  EXPECT_EQ(grandchild->expiresAtMs, parent.expiresAtMs);
  EXPECT_EQ(grandchild->rootGrantId, parent.rootGrantId);
}

TEST_F(RequestGrants, NarrowingEdges) {
  // Three uses and an expiry 10 ms ahead bring the limits into view: 3 uses pass and 4 fail, `kNow
  // + 9` passes and `kNow + 10` fails.
  const RequestGrant parent = root(kNow + 10, 3);
  struct Case {
    const char* name;
    std::string context;
    std::uint32_t uses;
    std::uint64_t now;
    std::string code;
  } cases[] = {
      {"uses 0", "job", 0, kNow, "request_derivation_invalid"},
      {"uses equal to the parent's", "job", 3, kNow, ""},
      {"one use more", "job", 4, kNow, "request_derivation_invalid"},
      {"at the parent's expiry", "job", 1, kNow + 10, "request_derivation_invalid"},
      {"one millisecond before it", "job", 1, kNow + 9, ""},
      {"empty context id", "", 1, kNow, "request_context_invalid"},
      {"context id of 161 bytes", std::string(161, 'j'), 1, kNow, "request_context_invalid"},
      {"context id of 160 bytes", std::string(160, 'j'), 1, kNow, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = derive_request_grant(handle, parent, c.context, c.uses, c.now);
    // An empty code stands for success, so one comparison covers both outcomes.
    EXPECT_EQ(child ? std::string() : child.error().kind, c.code);
    if (!child && c.code == "request_derivation_invalid") {
      EXPECT_EQ(child.error().message, "derived request grant must narrow the parent's uses and lifetime");
    }
    // Expiry is inherited, so a child issued at `kNow + 9` under a parent ending at `kNow + 10`
    // lives for 10 - 9 = 1 ms.
    if (child && c.now == kNow + 9) {
      EXPECT_EQ(child->expiresAtMs - child->issuedAtMs, 1u);
    }
  }
  EXPECT_EQ(derive_request_grant(handle, parent, "", 1, kNow).error().message, "job id has an invalid shape");
}

TEST_F(RequestGrants, ForgedOrForeignParentsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(RequestGrant&)> edit;
    ErrorRecord error;
  } cases[] = {
      {"widened scopes without a new signature",
       [](auto& g) { g.allowedEffectScopes = {"routine.external", "routine.local"}; },
       {"request_signature_invalid", "grant signature verification failed"}},
      {"signed by another key",
       [](auto& g) { g.signature = sign_with_device_key(generate_signing_key(), request_grant_signing_message(g)); },
       {"request_signature_invalid", "grant signature verification failed"}},
      {"no signature", [](auto& g) { g.signature = ""; },
       {"request_signature_invalid", "grant signature has the wrong length"}},
      {"another standing grant",
       [this](auto& g) {
         // The edit is signed again with the device's own key, here and in the tenant and schema
         // cases. The signature then holds, and the refusal has to come from the changed field
         // itself.
         g.standingGrantId = uuid_v4();
         g.signature = sign_with_device_key(identity.signing_key, request_grant_signing_message(g));
       },
       {"request_derivation_invalid", "derived request grant does not match the live standing grant"}},
      {"another tenant",
       [this](auto& g) {
         g.tenantId = "other";
         g.signature = sign_with_device_key(identity.signing_key, request_grant_signing_message(g));
       },
       {"request_derivation_invalid", "derived request grant does not match the live standing grant"}},
      {"schema 1",
       [this](auto& g) {
         g.schemaVersion = 1;
         g.signature = sign_with_device_key(identity.signing_key, request_grant_signing_message(g));
       },
       {"request_schema_unknown", "request grant requires schema version 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh parent, so one case's change cannot reach the next.
    RequestGrant parent = root();
    c.edit(parent);
    auto child = derive_request_grant(handle, parent, "job", 1, kNow);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), c.error);
  }
}

TEST_F(RequestGrants, AChangedStandingGrantStopsDerivation) {
  // The grant on disk is replaced by another valid one: the caller's handle is stale.
  write_grant(signed_grant(identity, tenant, 3, 2));
  // `root()` still uses the fixture's `standing`, so parent and handle agree with each other and
  // just the file differs. Derivation must therefore consult the live grant and not rely on the
  // handle.
  auto child = derive_request_grant(handle, root(), "job", 1, kNow);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, "standing_grant_stale");

  std::filesystem::remove(grant_testing::grant_path());
  EXPECT_EQ(derive_request_grant(handle, root(), "job", 1, kNow).error().kind, "grant_missing");
}

TEST_F(RequestGrants, JsonFormRoundTripsAndIsStrict) {
  RequestGrant g = root();
  auto json_form = request_grant_to_json(g);
  std::vector<std::string> keys;
  // With sorted keys `allowedEffectScopes` would come first, so `schemaVersion` at the front shows
  // that the form keeps its own member order.
  for (auto it = json_form.begin(); it != json_form.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "schemaVersion");
  EXPECT_EQ(keys.back(), "signature");
  EXPECT_EQ(keys.size(), 18u);
  EXPECT_TRUE(json_form["jobId"].is_null());
  // The text is parsed into plain `nlohmann::json`, which sorts its keys, so reading cannot depend
  // on member order.
  auto back = request_grant_from_json(nlohmann::json::parse(json_form.dump()));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, g);

  auto without_job = nlohmann::json::parse(json_form.dump());
  // An absent `jobId` reads the same as null, unlike `turnId` below, whose absence is an error.
  without_job.erase("jobId");
  EXPECT_EQ(request_grant_from_json(without_job).value(), g);

  // The broken documents start from one that was just accepted, so the reported error belongs to
  // the single edit made to each.
  auto extra = without_job;
  extra["note"] = 1;
  EXPECT_TRUE(request_grant_from_json(extra).error().message.starts_with("unknown field `note`"));
  auto missing = without_job;
  missing.erase("turnId");
  EXPECT_EQ(request_grant_from_json(missing).error().message, "missing field `turnId`");
  auto bad_ingress = without_job;
  bad_ingress["ingress"] = "carrier_pigeon";
  EXPECT_EQ(request_grant_from_json(bad_ingress).error().message,
            "unknown variant `carrier_pigeon`, expected one of `desktop_composer`, `paired_telegram`, "
            "`paired_slack`, `paired_teams`, `paired_email`, `voice`, `scheduled`, `deep_link`, `local_ipc`");
  for (auto ingress : {"desktop_composer", "paired_telegram", "paired_slack", "paired_teams", "paired_email", "voice",
                       "scheduled", "deep_link", "local_ipc"}) {
    auto parsed = parse_request_ingress(ingress);
    ASSERT_TRUE(parsed) << ingress;
    // Going back to the name exposes two variants that were parsed into the same value.
    EXPECT_EQ(request_ingress_name(*parsed), ingress);
  }
}

}  // namespace
}  // namespace orrivel
