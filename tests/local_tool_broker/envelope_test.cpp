// Known answers for every keyed digest of a call (computed outside this code base with Python's
// hmac over the texts shown), the two JSON disciplines, host facts and the standing-grant load.
#include "bridge/local_tool_broker/envelope.h"

#include <array>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "bridge/secure_random.h"
#include "grant/grant_fixture.h"

namespace orrivel::local_tool_broker {
namespace {

using nlohmann::json;

// Pins the texts and keyed digests that stand for a tool call. A sample envelope, an authority and
// several kinds of host facts are serialised and digested under one fixed test key, then compared
// with stored hex, so a changed member, key order or number form fails here. Further cases vary
// one input at a time to show which changes the digest must notice and which it must ignore. The
// last two tests follow host facts through the check before execution, and a standing grant from a
// missing record to a signed, written and loaded one.
std::array<std::uint8_t, 32> key_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}
// The bytes 0, 1, 2 up to 31. The stored digests hold for this key alone, so changing it means
// computing all of them again.
const auto kKey = key_of(0);

// The result is dereferenced without a check, so pass only text that is known to parse.
json parse(std::string_view text) { return *orrivel::json::parse_strict(text); }

// Leaves approvalRef unset, which is why the expected text shows null there, and leaves the
// contract version at its default of 1. The digest test relies on both.
InvocationEnvelope sample_envelope() {
  InvocationEnvelope e;
  e.brokerSessionId = "session-1";
  e.turnId = "turn-1";
  e.sequence = 3;
  e.toolName = "files.write";
  e.schemaSha256 = std::string(32 * 2, 'a');
  // Turns the run of 64 letters into "abab...", which keeps the length and the lowercase hex shape
  // of a SHA-256 digest.
  for (std::size_t i = 1; i < e.schemaSha256.size(); i += 2) e.schemaSha256[i] = 'b';
  // Members arrive unsorted; the digest text sorts them.
  e.args = parse("{\"path\":\"/tmp/x\",\"nested\":{\"b\":true,\"a\":null},\"n\":1.0,\"m\":1,\"content\":\"h\xc3\xa9llo\\n\"}");
  e.governanceClass = tools::GovernanceClass::write;
  e.requiredCapabilities = {"files:write"};
  e.nonce = std::string(32, 'n');
  e.expiresAtMs = 1'700'000'300'000;
  return e;
}

TEST(InvocationDigests, KnownAnswers) {
  const InvocationEnvelope e = sample_envelope();
  // Written out by hand instead of being built by the serialiser. The outer members keep a fixed
  // order that is not alphabetical, while the members inside args are sorted at each level; m
  // stays 1 and n stays 1.0.
  const std::string text =
      "{\"contractVersion\":1,\"brokerSessionId\":\"session-1\",\"turnId\":\"turn-1\",\"sequence\":3,"
      "\"toolName\":\"files.write\",\"schemaSha256\":\"" + e.schemaSha256 +
      "\",\"args\":{\"content\":\"h\xc3\xa9llo\\n\",\"m\":1,\"n\":1.0,\"nested\":{\"a\":null,\"b\":true},\"path\":\"/tmp/x\"},"
      "\"governanceClass\":\"write\",\"requiredCapabilities\":[\"files:write\"],\"approvalRef\":null,\"nonce\":\"" +
      e.nonce + "\",\"expiresAtMs\":1700000300000}";
  // Comparing the text first narrows a failure: if this passes and the digest below does not, look
  // at the key or at what goes into the hash, not at this serialisation.
  EXPECT_EQ(invocation_envelope_json(e), text);
  EXPECT_EQ(invocation_envelope_digest(kKey, e), "03af0706db03efdd10190c0e01a11e7709df24f92e88bf33dc80cd09e0ffd0fa");
  EXPECT_EQ(json_value_digest(kKey, e.args), "5c720b4657d06e04615fff5982238d73f2ae166d58a213c6dd364fdc794645f3");
  EXPECT_EQ(identity_digest(kKey, "t", "a", "d"), "4951b40cd39b891911b1fd6ac0067330bb75bace2419ff1cf1877cce9510c729");

  LocalToolAuthority authority;
  authority.tenant_id = "tenant-1";
  authority.device_id = std::string(64, 'd');
  authority.actor_id = "desktop-device:" + authority.device_id;
  authority.authenticated_at_ms = 1'700'000'000'000;
  authority.expires_at_ms = 1'700'000'300'000;
  authority.session_assertion_sha256 = std::string(64, '5');
  // Set to show that the ledger key stays out of the digest: the expected value was computed
  // without it, so including the key would break the comparison.
  authority.ledger_key = SecretBytes(std::string_view("not part of any text"));
  EXPECT_EQ(authority_digest(kKey, authority), "00dcd597f30f9fd9ceeb894e9f9c40b637163f3ac19635e80581d5ef122412dd");
}

TEST(InvocationDigests, WhatChangesTheDigestAndWhatDoesNot) {
  const InvocationEnvelope base = sample_envelope();
  const std::string digest = invocation_envelope_digest(kKey, base);
  InvocationEnvelope approved = base;
  approved.approvalRef = "approval-7";
  EXPECT_EQ(invocation_envelope_digest(kKey, approved), digest) << "the approval carrying a call is not the call";
  // The approval does appear in the envelope's JSON, although the digest above did not change. The
  // digest is therefore not simply a hash of this JSON.
  EXPECT_NE(invocation_envelope_json(approved).find("\"approvalRef\":\"approval-7\""), std::string::npos);

  InvocationEnvelope reordered = base;
  // The same members as the sample, already in sorted order, at both levels. Equal digests show
  // that the order of arrival does not count.
  reordered.args = parse("{\"content\":\"h\xc3\xa9llo\\n\",\"m\":1,\"n\":1.0,\"nested\":{\"a\":null,\"b\":true},\"path\":\"/tmp/x\"}");
  EXPECT_EQ(invocation_envelope_digest(kKey, reordered), digest);

  InvocationEnvelope integer = base;
  // Replaces the floating 1.0 with an integer 1. The JSON library's own comparison treats the two
  // as equal, so the difference has to come from the digested text, "1" against "1.0".
  integer.args["n"] = 1;
  EXPECT_NE(invocation_envelope_digest(kKey, integer), digest) << "1 and 1.0 are different calls";
  EXPECT_NE(invocation_envelope_digest(key_of(1), base), digest);

  // JSON has no number for infinity, so the dump writes null instead of failing or emitting text
  // that no strict parser would take.
  EXPECT_EQ(orrivel::json::dump_compact(json{{"x", std::numeric_limits<double>::infinity()}}), "{\"x\":null}");
}

TEST(HostFactsValues, ShapesAndAbsentMembers) {
  BrowserElementFacts browser;
  browser.snapshotNonce = "s";
  browser.pageUrl = "https://example.test/";
  browser.pageOrigin = "https://example.test";
  browser.reference = 4;
  browser.tag = "button";
  browser.name = "Pay";
  browser.effect = "submit";
  json value = host_facts_value(browser);
  // Absent members follow two rules: an unset fillChars is left out altogether, while an unset
  // type or targetOrigin stays as null. The digest covers this value, so moving a member from one
  // rule to the other changes it.
  EXPECT_FALSE(value.contains("fillChars"));
  EXPECT_TRUE(value.at("type").is_null());
  EXPECT_EQ(orrivel::json::dump_compact(value),
            "{\"effect\":\"submit\",\"name\":\"Pay\",\"pageOrigin\":\"https://example.test\",\"pageUrl\":"
            "\"https://example.test/\",\"reference\":4,\"snapshotNonce\":\"s\",\"tag\":\"button\",\"targetOrigin\":null,"
            "\"type\":null}");
  browser.fillChars = 12;
  EXPECT_EQ(host_facts_value(browser).at("fillChars"), 12);

  VaultEntryFacts vault;
  vault.name = "bank";
  // A negative time checks that the member is carried as a signed number and does not wrap to a
  // large positive one.
  vault.createdAt = -5;
  value = host_facts_value(vault);
  EXPECT_TRUE(value.at("label").is_null());
  EXPECT_EQ(value.at("createdAt"), -5);
  // Only two members were set, yet nine are present: the others appear with null or a default such
  // as false.
  EXPECT_EQ(value.size(), 9u);

  const HostFacts facts = vault;
  EXPECT_NE(json_value_digest(kKey, host_facts_value(facts)), json_value_digest(key_of(9), host_facts_value(facts)))
      << "facts digested under two tenants' keys differ";
  // The sorted text {"createdAt":-5,"hasNotes":false,...,"username":null} under the test key.
  EXPECT_EQ(json_value_digest(kKey, host_facts_value(facts)),
            "418b5846da301e23f67e8757a2bfe503de08e37fafba97afd6e1903855fbe884");
  // Default-constructed facts still give the full member count, so adding or dropping a member
  // fails here. Such a change also alters the digests of facts of that kind.
  EXPECT_EQ(host_facts_value(GitFacts{}).size(), 13u);
  EXPECT_EQ(host_facts_value(DeviceRotationFacts{}).size(), 11u);
  EXPECT_EQ(host_facts_value(McpCallFacts{}).size(), 7u);
  EXPECT_EQ(host_facts_value(PathTargetFacts{}).size(), 6u);
  EXPECT_EQ(host_facts_value(TeamsChannelFacts{}).size(), 6u);
}

TEST(HostFactsValues, TheExecutionRecheck) {
  // Filled by position, so reordering the fields of the struct would silently change or break this
  // value.
  PathTargetFacts target{"/home/o/report.pdf", "file", false, 1, 2048, std::string(64, 'c')};
  MaterialProposal proposal;
  proposal.hostFacts = host_facts_value(target);
  proposal.hostFactsSha256 = json_value_digest(kKey, proposal.hostFacts);
  EXPECT_FALSE(host_facts_match(kKey, proposal)) << "stored value and digest agree, but nothing was captured";
  proposal.capturedHostFacts = target;
  EXPECT_TRUE(host_facts_match(kKey, proposal));
  // The facts still agree, but the digest was made under another key, so agreement of the values
  // is not enough.
  EXPECT_FALSE(host_facts_match(key_of(3), proposal));
  // Only the captured size moves, from 2048 to 2049; the stored value and its digest still fit
  // each other. The refusal must come from comparing the capture with what was stored.
  std::get<PathTargetFacts>(*proposal.capturedHostFacts).bytes = 2049;
  EXPECT_FALSE(host_facts_match(kKey, proposal));
  // A missing value does not equal a present one.
  EXPECT_FALSE(json_values_equal(std::nullopt, json(1)));
  EXPECT_TRUE(json_values_equal(json(1), json(1)));
}

// Adds nothing to the shared fixture; it gives these tests their own suite name along with its
// identity and tenant.
class StandingGrantLoad : public grant_testing::GrantTest {};

TEST_F(StandingGrantLoad, KeepsOnlyTheVerifiedRecord) {
  auto keyring = grant_testing::fake_keyring();
  EXPECT_EQ(load_verified_standing_grant("", grant_testing::kNow).error().kind, "tenant_invalid");
  const auto missing = load_verified_standing_grant(tenant, grant_testing::kNow);
  ASSERT_FALSE(missing);
  // No grant has been written yet. Comparing with the reader's own error shows that the load
  // passes it on unchanged.
  EXPECT_EQ(missing.error(), read_verified_standing_grant(tenant, grant_testing::kNow).error());

  // Signed with the fixture's identity and then written, in that order, since the load below reads
  // the stored record and verifies it.
  const StandingGrantRecord grant = grant_testing::signed_grant(identity, tenant, 1, 0);
  grant_testing::write_grant(grant);
  auto loaded = load_verified_standing_grant(tenant, grant_testing::kNow);
  ASSERT_TRUE(loaded) << loaded.error().kind << ": " << loaded.error().message;
  EXPECT_EQ(loaded->record, grant);
  EXPECT_TRUE(loaded->signing_key.empty()) << "the device seed does not leave the load";
}

}  // namespace
}  // namespace orrivel::local_tool_broker
