// Saved sub-agent runs: the name rule first, the persona file, the child grant a run asks for, and
// the texts each entrance gives back.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "bridge/agent.h"
#include "bridge/clock.h"
#include "bridge/operator_authorization/request_grant.h"
#include "bridge/secure_random.h"
#include "bridge/self_healing.h"
#include "grant/grant_fixture.h"

namespace orrivel::agent {
namespace {

using grant_testing::kNow;
using orrivel::testing::ScopedEnv;
using orrivel::testing::write_file;

// The flat form "kind: message", as run_saved_subagent returns it. The persona entrance wraps this
// whole text in a structured error.
constexpr const char* kUnsupportedText = "platform_unsupported: agent runtime is only wired for macOS + Windows in v0";

TEST(ArtifactNames, TheFirstBrokenRuleIsReported) {
  struct Case {
    std::string name;
    const char* message;  // empty: accepted
  };
  // Length is tested first, then the character set, then the leading dot. So "../etc" is reported
  // for its slash, while ".." has only allowed characters and falls to the dot rule. 64 characters
  // pass and 65 don't. In the message, quotes and line feeds are escaped but the UTF-8 bytes of
  // the accented letter stay as they are.
  const Case cases[] = {
      {"planner", ""},
      {"a.b_c-D9", ""},
      {std::string(64, 'x'), ""},
      {"", "name must be 1..=64 chars"},
      {std::string(65, 'x'), "name must be 1..=64 chars"},
      {"../etc", "name \"../etc\" contains characters outside [A-Za-z0-9._-]"},
      {"a/b", "name \"a/b\" contains characters outside [A-Za-z0-9._-]"},
      {"say \"hi\"\n", "name \"say \\\"hi\\\"\\n\" contains characters outside [A-Za-z0-9._-]"},
      {"caf\xC3\xA9", "name \"caf\xC3\xA9\" contains characters outside [A-Za-z0-9._-]"},
      {".hidden", "name must not start with a dot (no hidden artifacts)"},
      {"..", "name must not start with a dot (no hidden artifacts)"},
  };
  for (const Case& c : cases) {
    auto r = self_healing::validate_artifact_name(c.name);
    // An empty message marks a name that must be accepted.
    if (*c.message == 0) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), invalid_request_error(c.message)) << c.name;
    }
  }
}

TEST(PersonaPrompt, WrapsTheRequestUnchanged) {
  // The spaces around "find it" must survive, because the request is passed on as given. With
  // false as the last argument the text adds that the sub-agent can't delegate further.
  EXPECT_EQ(persona_prompt("scout", "Be brief.", "  find it ", false),
            "[You are operating as the saved sub-agent 'scout'. Follow this persona definition strictly \xE2\x80\x94 "
            "its role, scope, and constraints:]\nBe brief.\n\n[request]\n  find it \n\nComplete the request as this "
            "sub-agent. You cannot delegate further. When done, summarize what you produced in one sentence.");
  // With true, that one sentence is dropped and the rest of the wording is the same.
  EXPECT_EQ(persona_prompt("scout", "P", "r", true),
            "[You are operating as the saved sub-agent 'scout'. Follow this persona definition strictly \xE2\x80\x94 "
            "its role, scope, and constraints:]\nP\n\n[request]\nr\n\nComplete the request as this sub-agent. When "
            "done, summarize what you produced in one sentence.");
}

TEST(ChildGrant, AsksForTheRemainingUsesUpToEight) {
  struct Case {
    std::uint32_t spent, limit, uses;
  };
  // The result is what remains of the limit, held between 1 and 8: 17 of 20 leaves 3, and 0 of 20
  // is capped at 8. A spent or overspent parent still asks for 1; at 25 of 20 a plain unsigned
  // subtraction would wrap to a huge number and end up as 8.
  for (const Case& c : {Case{0, 20, 8}, Case{12, 20, 8}, Case{17, 20, 3}, Case{19, 20, 1}, Case{20, 20, 1},
                        Case{25, 20, 1}, Case{0, 0, 1}, Case{0, 8, 8}})
    EXPECT_EQ(child_grant_uses(c.spent, c.limit), c.uses) << c.spent << "/" << c.limit;
}

// Records the turn a run hands on.
class RecordingBackend {
 public:
  // Installs itself as the global session backend. The callback captures this, so the object has
  // to stay where it was built for as long as it is installed.
  RecordingBackend() {
    set_agent_session_backend([this](const TurnRequest& r) -> AgentResult<AgentTurnResult> {
      seen.push_back(r);
      AgentTurnResult out;
      out.text = "produced it";
      return out;
    });
  }
  // Uninstalls the callback before seen is destroyed, and gives later tests back the state in
  // which turns are unsupported.
  ~RecordingBackend() { set_agent_session_backend({}); }
  // Holds copies of the requests in the order of the runs, so tests can inspect them after the run
  // has returned.
  std::vector<TurnRequest> seen;
};

class SubAgents : public grant_testing::GrantTest {
 protected:
  // Writes the persona where both entrances look for it, one directory per name. The name isn't
  // checked here, so a test can store anything.
  void save_persona(const std::string& name, const std::string& text) {
    write_file(home.state_dir() / "agents" / name / "AGENT.md", text);
  }
};

TEST_F(SubAgents, BothEntrancesEndWithTheTurnErrorInTheirOwnForm) {
  save_persona("scout", "Be brief.");
  // No backend is installed, so the run goes all the way to the turn and fails there. The blank
  // request isn't refused on this path, whereas subagent_persona_request rejects one below.
  auto run = run_saved_subagent("scout", "   ", InvocationContext{});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), kUnsupportedText);
  auto request = subagent_persona_request("scout", "find it");
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(), io_failed_error(kUnsupportedText));
  EXPECT_EQ(subagent_persona_request("scout", " \t\n").error(), invalid_request_error("request is empty"));
  // A failed turn must not stay registered as active.
  EXPECT_EQ(active_turn_count(), 0u);
}

TEST_F(SubAgents, AMissingOrUnreadablePersonaIsReportedPerEntrance) {
  // The two entrances word the missing persona differently, because each points its own caller to
  // its own way of creating one.
  EXPECT_EQ(run_saved_subagent("ghost", "r", {}).error(),
            "invalid_request: no saved sub-agent named 'ghost'; call agents.list to see saved personas or agents.save "
            "to create one");
  EXPECT_EQ(subagent_persona_request("ghost", "r").error(),
            invalid_request_error("no saved sub-agent named 'ghost' (save one with --cli-agent-save first)"));

  // A directory in the place of the file exists but can't be read, which has to be reported as a
  // read failure and not as a missing persona.
  std::filesystem::create_directories(home.state_dir() / "agents" / "dir" / "AGENT.md");
  EXPECT_EQ(run_saved_subagent("dir", "r", {}).error(), "io_failed: read AGENT.md for 'dir': Is a directory");
  // Two bytes that can't occur in UTF-8: the file reads well, and only the text check refuses it.
  save_persona("binary", "\xff\xfe");
  EXPECT_EQ(subagent_persona_request("binary", "r").error(),
            io_failed_error("read AGENT.md for 'binary': stream did not contain valid UTF-8"));
}

TEST_F(SubAgents, AnInvalidNameIsRefusedBeforeAnyFileIsRead) {
  // A persona the climbing name would reach, if the rule ran after the path was built.
  write_file(home.state_dir() / "x" / "AGENT.md", "found");
  EXPECT_EQ(run_saved_subagent("../x", "r", {}).error(),
            "invalid_request: name \"../x\" contains characters outside [A-Za-z0-9._-]");
  EXPECT_EQ(subagent_persona_request("../x", "r").error().kind, "invalid_request");
  // The name rule also comes before the data directory.
  ScopedEnv no_home("HOME", std::nullopt);
  // With HOME unset there is no data directory to find. The bad name still gets its own message,
  // while the valid name in the next call goes on and fails with io_failed.
  EXPECT_EQ(subagent_persona_request(".x", "r").error().message, "name must not start with a dot (no hidden artifacts)");
  EXPECT_EQ(subagent_persona_request("ok", "r").error().kind, "io_failed");
}

TEST_F(SubAgents, ARunHandsOnThePersonaPromptAndFreshIds) {
  save_persona("scout", "Be brief.");
  RecordingBackend backend;
  ASSERT_EQ(run_saved_subagent("scout", "find it", {}), "produced it");
  ASSERT_EQ(run_saved_subagent("scout", "find it", {}), "produced it");
  ASSERT_EQ(subagent_persona_request("scout", "find it"), "produced it");
  ASSERT_EQ(backend.seen.size(), 3u);

  // References into seen stay valid from here on, because no further run appends to it.
  const TurnRequest& a = backend.seen[0];
  EXPECT_EQ(a.prompt, persona_prompt("scout", "Be brief.", "find it", false));
  ASSERT_TRUE(a.authorization);
  // Without a caller's authorization the prompt itself serves as the source, so both the hash and
  // the text come from it, and there is no request grant to pass down.
  EXPECT_EQ(a.authorization->source_sha256, sha256_hex(a.prompt));
  EXPECT_EQ(a.authorization->source_text, a.prompt);
  EXPECT_EQ(a.authorization->ingress, RequestIngress::scheduled);
  EXPECT_FALSE(a.authorization->request_grant);
  EXPECT_EQ(a.opts, AgentSendOpts{});
  ASSERT_TRUE(a.authorization->context_id);
  const std::string& context = *a.authorization->context_id;
  // The prefix "agent-run:scout:" is 16 characters long and is followed by an identifier of 32.
  // The session prefix "agent:scout:" has 12, which explains the offsets below.
  EXPECT_EQ(context.substr(0, 16), "agent-run:scout:");
  EXPECT_EQ(context.size(), 16u + 32u);
  EXPECT_EQ(a.session_id.substr(0, 12), "agent:scout:");
  EXPECT_EQ(a.session_id.size(), 12u + 32u);
  // Context and session each draw their own identifier; sharing one would tie the two together.
  EXPECT_NE(a.session_id.substr(12), context.substr(16));
  // The second run used the same name and request, so any difference comes from the fresh
  // identifiers.
  EXPECT_NE(backend.seen[1].session_id, a.session_id);
  EXPECT_NE(backend.seen[1].turn_id, a.turn_id);

  const TurnRequest& c = backend.seen[2];
  EXPECT_EQ(c.prompt, persona_prompt("scout", "Be brief.", "find it", true));
  // The persona entrance uses a fixed session id per sub-agent, so repeated requests share a
  // session, and it sets no context id.
  EXPECT_EQ(c.session_id, "agent:scout");
  EXPECT_EQ(c.authorization->ingress, RequestIngress::deep_link);
  EXPECT_EQ(c.authorization->source_sha256, sha256_hex(c.prompt));
  EXPECT_FALSE(c.authorization->context_id);
}

// A caller's request authorization under a live standing grant, as the tool dispatcher holds it.
class SubAgentGrants : public SubAgents {
 protected:
  // The order matters: the base fixture prepares the identity and tenant used here, the keyring is
  // in place before the grant is signed and read, and the grant must be on disk before it can be
  // verified.
  void SetUp() override {
    SubAgents::SetUp();
    keyring = grant_testing::fake_keyring();
    standing = grant_testing::signed_grant(identity, tenant, 2, 1);
    grant_testing::write_grant(standing);
    // Reads the grant back through the real verification, so the handle holds what production code
    // would hold and not the hand-built record.
    auto verified = read_verified_standing_grant(tenant, now_ms());
    ASSERT_TRUE(verified) << verified.error().message;
    handle = std::make_shared<StandingGrantHandle>(std::move(*verified));
    save_persona("scout", "Be brief.");
  }

  // Builds the parent authorization of a run. The limit and expiry go into the signed grant, while
  // spent travels beside it, so a test can vary use without touching the grant.
  CallerAuthorization caller(std::uint32_t use_limit, std::uint32_t spent, std::uint64_t expires_at) const {
    RequestGrant g;
    g.requestGrantId = uuid_v4();
    g.tenantId = tenant;
    g.deviceId = identity.deviceId;
    g.ownerPrincipalClaim = "hmac:" + std::string(64, 'a');
    g.bindingGeneration = "binding-3";
    // A grant that names itself as root is the start of its chain.
    g.rootGrantId = g.requestGrantId;
    g.turnId = "turn-1";
    g.standingGrantId = standing.grantId;
    // Hashes the same text that is handed over as the source at the end; the two have to agree.
    g.sourceMessageSha256 = sha256_hex("owner asked");
    g.allowedEffectScopes = {"routine.local"};
    g.authorizedTargets = {"action:agents.run"};
    g.issuedAtMs = kNow;
    g.expiresAtMs = expires_at;
    g.useLimit = use_limit;
    // Comes after the other fields are filled in, since the signing message is built from the
    // grant as it stands. A field changed later would no longer match.
    g.signature = sign_with_device_key(identity.signing_key, request_grant_signing_message(g));
    return CallerAuthorization{handle, g, "owner-principal", spent, "owner asked"};
  }

  std::unique_ptr<orrivel::testing::FakeProgram> keyring;
  StandingGrantRecord standing;
  // Shared and constant: each CallerAuthorization copies the pointer, so all runs of a test refer
  // to one verified grant.
  std::shared_ptr<const StandingGrantHandle> handle;
};

TEST_F(SubAgentGrants, TheChildGrantIsDerivedWithOneOrUpToEightUses) {
  RecordingBackend backend;
  // One hour ahead of the current clock, so the parent is still alive while both runs derive their
  // child.
  const std::uint64_t later = now_ms() + 3'600'000;
  ASSERT_EQ(run_saved_subagent("scout", "r", InvocationContext{caller(20, 0, later)}), "produced it");
  // All 4 uses are spent, yet a child is still derived, with the minimum of one use.
  ASSERT_EQ(run_saved_subagent("scout", "r", InvocationContext{caller(4, 4, later)}), "produced it");
  ASSERT_EQ(backend.seen.size(), 2u);

  const std::uint32_t expected_uses[] = {8, 1};
  for (size_t i = 0; i < 2; ++i) {
    const TurnAuthorization& auth = *backend.seen[i].authorization;
    ASSERT_TRUE(auth.request_grant) << i;
    EXPECT_EQ(auth.request_grant->useLimit, expected_uses[i]);
    // Ties the child grant to this particular run through the run's context id.
    EXPECT_EQ(auth.request_grant->jobId, auth.context_id);
    // The child is a new grant with its own signature by the device key; the parent's signature
    // couldn't cover the changed fields.
    EXPECT_TRUE(verify_grant_signature(identity, request_grant_signing_message(*auth.request_grant),
                                       auth.request_grant->signature, "child"));
    // With a caller, the source stays the owner's own message. The persona prompt isn't put in its
    // place, unlike in a run without authorization.
    EXPECT_EQ(auth.source_sha256, sha256_hex("owner asked"));
    EXPECT_EQ(auth.owner_principal, "owner-principal");
    EXPECT_EQ(auth.binding_generation, "binding-3");
    EXPECT_EQ(auth.source_text, "owner asked");
    EXPECT_EQ(auth.ingress, RequestIngress::scheduled);
  }
}

TEST_F(SubAgentGrants, ARefusedDerivationStopsTheRunBeforeAnyTurn) {
  RecordingBackend backend;
  // The parent expires at the very moment it was issued, which leaves no lifetime for a child to
  // fit into.
  auto expired = run_saved_subagent("scout", "r", InvocationContext{caller(4, 0, kNow)});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "request_derivation_invalid: derived request grant must narrow the parent's uses and lifetime");
  // The derivation happens before the turn is handed on, so the backend must not have seen a
  // request.
  EXPECT_TRUE(backend.seen.empty());
}

}  // namespace
}  // namespace orrivel::agent
