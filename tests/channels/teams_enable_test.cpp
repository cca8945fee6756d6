// channels.enableTeams as the agent meets it: its preflight through `dispatch` in a process of its
// own, the owner's approval of the reviewed facts, and the enable against a loopback stand-in for
// Graph; in process, the drift check between review and execution, the direct path and which
// failures prove that nothing ran. The Microsoft tokens live in the session keyring, which every
// process of the run shares: the fixture holds their lock for the whole test.
#include <atomic>

#include "bridge/channels.h"
#include "bridge/endpoint_validation.h"
#include "bridge/keyring.h"
#include "bridge/local_tool_broker/routing.h"
#include "bridge/microsoft_graph.h"
#include "bridge/teams_remote.h"
#include "bridge/tools/catalog.h"
#include "dispatcher/dispatcher_support.h"
#include "support/fake_program.h"
#include "support/loopback_server.h"

namespace orrivel::dispatch_testing {
namespace {

using nlohmann::json;
using teams_remote::TeamsConfig;

// Graph's /me answer and the only member of the chat both carry this id. That match is what makes
// the chat the user's own self-chat.
const std::string kPerson = "person-1";
const std::string kSelfChat = "19:mine@unq.gbl.spaces";
const std::string kMeTarget = "/v1.0/me?$select=id";
const std::string kChatsTarget = "/v1.0/me/chats?$expand=members&$top=50";
// The digest for a missing configuration, kept as a literal. One test also recomputes it with
// digest_of(), so a mistake shared by the helper and the bridge would still show up against this
// value.
const std::string kDefaultDigest = "8af8c4f54dc75659cd9178a6fee47fbc6062553a05e3f19ea5636772d72b2da9";
// These records are compared as a whole, message included, and also serve as inputs to the failure
// classification at the end, where they must be recognised as refusals that came before any
// effect.
const ErrorRecord kNotConnected{
    "microsoft_not_connected",
    "Teams rides on the Microsoft account connection. Ask the user to connect Microsoft in Settings \u2192 Microsoft "
    "account first; nothing to approve yet."};
const ErrorRecord kConfigured{"owner_change_requires_step_up",
                              "Teams is already configured; account, scope, or owner replacement is a settings "
                              "action, not an agent action."};
const ErrorRecord kDrifted{"teams_configuration_drifted",
                           "The Teams configuration changed after review; ask again for approval."};

// The digest of a configuration as the preflight must make it, written out independently.
std::string digest_of(bool enabled, std::string_view chat, std::string_view owner, std::string_view generation) {
  std::string text = "orrivel-teams-enable-preflight1";
  // Pushed separately because a NUL inside the literal would end the string when it is built from
  // a char pointer.
  text.push_back('\0');
  text.push_back(enabled ? '\1' : '\0');
  // Each part is terminated, so that "ab","c" and "a","bc" cannot give the same digest. An absent
  // field counts as empty: the default configuration hashes the prefix followed by five zero
  // bytes, namely its terminator, the flag and three terminators.
  for (std::string_view part : {chat, owner, generation}) {
    text += part;
    text.push_back('\0');
  }
  return sha256_hex(text);
}

// Runs the enable against a local TLS server posing as Graph. The server and the environment
// variable pointing to it exist before SetUp, since they are members; SetUp then takes the token
// lock, empties the token entry and installs the in-process name resolution. Processes started by
// dispatched() inherit the environment but need net_file() to resolve the name.
class TeamsEnable : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    // Without a usable environment the lock is never taken. TearDown runs even then, which is why
    // it checks the lock before deleting: otherwise it could remove tokens another process is
    // using.
    if (IsSkipped() || HasFatalFailure()) return;
    tokens_lock_.emplace("microsoft-tokens");
    // Removes what an interrupted run may have left, since some tests start from having no
    // account.
    clear_tokens();
    TestNetwork net;
    net.hosts["graph.microsoft.test"] = {{*IpAddress::parse("192.0.2.20")}};
    // The bridge verifies the server's certificate, so the test authority has to be trusted along
    // with the host entry. net_file() hands child processes the same pair.
    net.ca_pem = ca_.cert_pem();
    set_test_network(std::move(net));
  }
  void TearDown() override {
    set_test_network(std::nullopt);
    if (tokens_lock_) clear_tokens();
    DispatchTest::TearDown();
  }

  // No scope list and a list without the chat scope are different inputs: the first stands for
  // tokens that never recorded their scopes.
  static microsoft_graph::StoredTokens tokens(std::optional<std::vector<std::string>> scopes) {
    return {"at-fresh", "rt-1", 4'000'000'000, "ada@example.org", "Ada", 10, 20, std::move(scopes)};
  }
  static void store_tokens(const microsoft_graph::StoredTokens& stored) {
    ASSERT_TRUE(keyring_store(microsoft_graph::kTokensService, microsoft_graph::kTokensAccount,
                              microsoft_graph::encode_stored_tokens(stored)));
  }
  static void clear_tokens() {
    static_cast<void>(keyring_delete(microsoft_graph::kTokensService, microsoft_graph::kTokensAccount));
  }
  // Goes through the bridge's own save, so the file has the form it really writes. A malformed
  // file has to be written directly instead.
  static void seed(TeamsConfig config) { ASSERT_TRUE(teams_remote::save_teams_config(config)); }
  std::filesystem::path config_file() const { return home.state_dir() / "teams" / "config.json"; }

  std::size_t graph_requests() const { return server_.requests().size(); }
  // Counts exact targets, because the message loop started by a successful set-up adds requests of
  // its own and would make a total unpredictable.
  std::size_t requests_to(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == target;
    return n;
  }

  // The --net file of a `dispatch` process reaching the stand-in.
  std::string net_file() const {
    const auto file = home.path() / "net.json";
    testing::replace_file(file, json{{"hosts", {{"graph.microsoft.test", {"192.0.2.20"}}}},
                                     {"ca", ca_.cert_file().string()}}
                                    .dump());
    return file.string();
  }
  // One governed call in its own process, as the agent makes it; its printed outcome.
  json dispatched(std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {ORRIVEL_DISPATCH_PATH};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"channels.enableTeams", "{}"});
    const auto ran = testing::run_program(argv, {}, std::chrono::seconds(60));
    auto out = ::orrivel::json::parse_strict(ran.out);
    EXPECT_TRUE(out) << ran.out << ran.err;
    return out ? *out : json();
  }

  // A proposal of the call in process, pending review as the turn loop leaves it.
  std::string propose() {
    Ran proposed = run("channels.enableTeams", json::object());
    EXPECT_EQ(kind_of(proposed.outcome), "proposal") << message_of(proposed.outcome);
    // The EXPECT above does not stop the function, and std::get would throw on another kind of
    // outcome. The empty string tells the caller, which asserts on it.
    if (kind_of(proposed.outcome) != "proposal") return "";
    const auto& proposal = std::get<MaterialProposal>(proposed.outcome);
    testing::submit_proposal(proposed.call, proposal);
    // This hash is the handle by which approve_proposal() finds the submitted call later.
    return proposal.invocationSha256;
  }

  // Makes /me answer 500. Atomic because the test sets it while the server's handler may read it,
  // and declared before the server so that it outlives it.
  std::atomic<bool> me_fails{false};

 private:
  testing::HttpResponse answer(const testing::HttpRequest& request) {
    if (request.target == kMeTarget) {
      if (me_fails) return {.status = 500, .body = "{}"};
      return {.headers = {{"Content-Type", "application/json"}}, .body = json{{"id", kPerson}}.dump()};
    }
    if (request.target == kChatsTarget)
      return {.headers = {{"Content-Type", "application/json"}},
              .body = json{{"value",
                            {{{"id", kSelfChat}, {"chatType", "oneOnOne"}, {"members", {{{"userId", kPerson}}}}}}}}
                          .dump()};
    // The loop the set-up starts reads empty pages.
    return {.headers = {{"Content-Type", "application/json"}}, .body = R"({"value":[]})"};
  }

  // Declared ahead of the authority, server and environment override, so it is destroyed after
  // them. The order of those three matters as well: the server uses the authority, and the URL
  // needs the server's port.
  std::optional<testing::KeyringItemsLock> tokens_lock_;
  testing::TestCa ca_;
  testing::LoopbackServer server_{{.handler = [this](const testing::HttpRequest& r) { return answer(r); },
                                   .tls = &ca_,
                                   .names = {"graph.microsoft.test"}}};
  // The path ends in /v1.0, which is why the targets above start with it.
  testing::ScopedEnv graph_url_{std::string(microsoft_graph::kGraphUrlEnv),
                                "https://graph.microsoft.test:" + std::to_string(server_.port()) + "/v1.0"};
};

TEST_F(TeamsEnable, WithoutAMicrosoftAccountThereIsNothingToApprove) {
  EXPECT_EQ(dispatched(), (json{{"kind", kNotConnected.kind}, {"message", kNotConnected.message}}));
  EXPECT_NE(testing::last_ledger_receipt(home.state_dir()).first, "awaiting_approval");
  EXPECT_FALSE(std::filesystem::exists(config_file()));

  // The engaged halt refuses the lease: the same answer, whatever tokens are stored.
  store_tokens(tokens(std::vector<std::string>{"Chat.ReadWrite"}));
  engage_halt(HaltCause::stop_all);
  auto halted = channels::preflight_enable_teams();
  // Released before the assertions, so that a failing one cannot leave the halt engaged for later
  // tests.
  release_halt();
  ASSERT_FALSE(halted);
  EXPECT_EQ(halted.error(), kNotConnected);
}

TEST_F(TeamsEnable, AConfiguredChannelIsRefusedBeforeAnyMicrosoftCheck) {
  // No tokens are stored: the refusal does not depend on them.
  TeamsConfig configured;
  configured.ownerUserId = "owner-1";
  seed(configured);
  // With no tokens stored, a preflight that looked at the account first would answer kNotConnected
  // here.
  EXPECT_EQ(dispatched(), (json{{"kind", kConfigured.kind}, {"message", kConfigured.message}}));

  // Together with the owner case above, each field is set alone: an owner, the enabled flag or a
  // self-chat is enough to count as configured. Each save replaces the whole file, so the earlier
  // field is gone.
  const std::vector<std::pair<const char*, TeamsConfig>> others = {
      {"enabled", TeamsConfig{.enabled = true}},
      {"self-chat", TeamsConfig{.selfChatId = kSelfChat}},
  };
  for (const auto& [what, config] : others) {
    seed(config);
    auto got = channels::preflight_enable_teams();
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error(), kConfigured) << what;
  }
  EXPECT_EQ(graph_requests(), 0u);
}

TEST_F(TeamsEnable, TheProposalShowsTheReviewedFacts) {
  // The lower-case spelling must still count as the Chat.ReadWrite grant, so scopes are compared
  // without regard to case.
  store_tokens(tokens(std::vector<std::string>{"User.Read", "chat.readwrite"}));
  const json proposal = dispatched();
  ASSERT_EQ(proposal.value("toolName", ""), "channels.enableTeams") << proposal.dump();
  EXPECT_EQ(proposal["hostFacts"], (json{{"microsoftConnected", true},
                                         {"scopeAlreadyGranted", true},
                                         {"requestedScope", "Chat.ReadWrite"},
                                         {"enabled", false},
                                         {"paired", false},
                                         {"configSha256", kDefaultDigest}}));
  EXPECT_EQ(testing::last_ledger_receipt(home.state_dir()).first, "awaiting_approval");
  // A proposal only reads: awaiting approval, it must not have created the configuration.
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(TeamsEnable, TheFactsFollowTheConfigurationAndTheGrant) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file
    std::optional<std::vector<std::string>> scopes;
    bool granted;
    std::string digest;
  };
  const std::string generation(32, 'b');
  TeamsConfig generation_only;
  // The last-seen time and the sent ledger are filled in as well, but the expected digest covers
  // the generation only. If either leaked into the digest, this case would fail.
  generation_only.bindingGeneration = generation;
  generation_only.lastSeen = "2026-12-15T01:08:26Z";
  generation_only.sentLedger = {"m1"};
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::vector<std::string>{"Chat.ReadWrite"}, true, kDefaultDigest},
      {"a malformed file", "{ broken", std::vector<std::string>{"Chat.ReadWrite"}, true, kDefaultDigest},
      // Without a recorded list the default sign-in scopes are judged, and they lack the chat one.
      {"no scope list", std::nullopt, std::nullopt, false, kDefaultDigest},
      {"other scopes", std::nullopt, std::vector<std::string>{"User.Read", "Chat.Read"}, false, kDefaultDigest},
      // A generation alone is not a configured channel, but the digest covers it.
      {"a generation alone", teams_remote::serialize_teams_config(generation_only),
       std::vector<std::string>{"Chat.ReadWrite"}, true, digest_of(false, "", "", generation)},
  };
  // Ties the helper to the literal before the last case relies on the helper alone.
  EXPECT_EQ(digest_of(false, "", "", ""), kDefaultDigest);
  for (const Case& c : cases) {
    // Removing a file that is not there is no error, so the first case needs no special treatment.
    std::filesystem::remove(config_file());
    if (c.file) testing::write_file(config_file(), *c.file);
    store_tokens(tokens(c.scopes));
    auto facts = channels::preflight_enable_teams();
    ASSERT_TRUE(facts) << c.what << ": " << facts.error().message;
    EXPECT_EQ(*facts, (channels::TeamsEnableFacts{.microsoftConnected = true,
                                                  .scopeAlreadyGranted = c.granted,
                                                  .requestedScope = "Chat.ReadWrite",
                                                  .enabled = false,
                                                  .paired = false,
                                                  .configSha256 = c.digest}))
        << c.what;
  }
  EXPECT_EQ(graph_requests(), 0u);
}

TEST_F(TeamsEnable, TheApprovedEnableBindsTheSelfChat) {
  store_tokens(tokens(std::vector<std::string>{"User.Read", "Chat.ReadWrite"}));
  // Here proposal, approval and execution all happen in the child. The test then reads the
  // configuration from the state directory they share.
  const json executed = dispatched({"--approve", "--net", net_file()});
  ASSERT_EQ(executed.value("status", ""), "completed") << executed.dump();
  EXPECT_EQ(executed["output"], (json{{"state",
                                       {{"channelId", "teams"},
                                        {"displayName", "Microsoft Teams"},
                                        {"connected", true},
                                        {"paired", true},
                                        {"enabled", true},
                                        {"awaitingPairing", false},
                                        {"account", nullptr},
                                        {"nextStep", nullptr}}},
                                      {"oneTimeSecret", nullptr},
                                      {"note", nullptr}}));
  EXPECT_EQ(testing::last_ledger_receipt(home.state_dir()), (std::pair<std::string, std::string>{"completed", "-"}));

  auto bound = teams_remote::load_config();
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_TRUE(bound->enabled);
  EXPECT_EQ(bound->selfChatId, kSelfChat);
  EXPECT_EQ(bound->ownerUserId, kPerson);
  ASSERT_TRUE(bound->bindingGeneration);
  // The generation is made anew at each binding, so only its length can be checked.
  EXPECT_EQ(bound->bindingGeneration->size(), 32u);
  EXPECT_EQ(requests_to(kMeTarget), 1u);
  EXPECT_EQ(requests_to(kChatsTarget), 1u);
}

TEST_F(TeamsEnable, AChangedGenerationAfterReviewIsDriftAndNothingIsSetUp) {
  store_tokens(tokens(std::vector<std::string>{"Chat.ReadWrite"}));
  TeamsConfig reviewed;
  reviewed.bindingGeneration = std::string(32, 'a');
  seed(reviewed);
  const std::string id = propose();
  ASSERT_FALSE(id.empty());

  // Same length, different content: only the value in the digest can reveal the change. Neither
  // generation makes the channel configured, so the second preflight gets as far as the comparison
  // and does not stop at kConfigured.
  reviewed.bindingGeneration = std::string(32, 'd');
  seed(reviewed);
  // Taken after the second save, so the later comparison shows that the refused call itself wrote
  // nothing.
  const std::string before = testing::read_file(config_file());
  auto executed = testing::approve_proposal(*producer, id);
  ASSERT_FALSE(executed);
  // The refusal is the call's own answer, with a failed receipt: nothing may have started.
  EXPECT_EQ(executed.error(), kDrifted);
  EXPECT_EQ(testing::last_ledger_receipt(home.state_dir()),
            (std::pair<std::string, std::string>{"failed", "teams_configuration_drifted"}));
  EXPECT_EQ(graph_requests(), 0u);
  EXPECT_EQ(testing::read_file(config_file()), before);
}

TEST_F(TeamsEnable, ChangesOutsideTheDigestAreNoDriftAndReachTheSetUp) {
  store_tokens(tokens(std::vector<std::string>{"Chat.ReadWrite"}));
  TeamsConfig reviewed;
  reviewed.bindingGeneration = std::string(32, 'a');
  reviewed.lastSeen = "2026-12-15T01:08:26Z";
  seed(reviewed);
  const std::string id = propose();
  ASSERT_FALSE(id.empty());

  // These three fields change as a running channel might change them, and none enters the digest.
  // A drift answer here would force a new approval for no reason.
  reviewed.lastSeen = "2026-12-16T09:00:00Z";
  reviewed.sentLedger = {"m1", "m2"};
  reviewed.createdAt = 5;
  seed(reviewed);
  // The set-up is reached and fails after its first Graph request: what it did is unknown.
  me_fails = true;
  auto executed = testing::approve_proposal(*producer, id);
  ASSERT_FALSE(executed);
  // The approval path replaces the set-up's own error by this kind and records the receipt as
  // indeterminate, whereas the drift refusal above came through unchanged with a failed receipt.
  EXPECT_EQ(executed.error().kind, "material_outcome_unknown") << executed.error().message;
  EXPECT_EQ(testing::last_ledger_receipt(home.state_dir()).first, "indeterminate");
  EXPECT_EQ(requests_to(kMeTarget), 1u);
}

TEST_F(TeamsEnable, TheApprovedPathRefreshesItsPreflight) {
  store_tokens(tokens(std::vector<std::string>{"Chat.ReadWrite"}));
  auto approved = channels::preflight_enable_teams();
  ASSERT_TRUE(approved) << approved.error().message;

  // Facts that differ only where nothing is compared still enable (here up to the Graph stand-in's
  // failing answer, past the drift check).
  channels::TeamsEnableFacts loose = *approved;
  loose.scopeAlreadyGranted = false;
  loose.microsoftConnected = false;
  me_fails = true;
  auto reached = channels::enable_teams_if_unchanged(loose);
  ASSERT_FALSE(reached);
  // Called directly, without the approval path around it, the function returns the raw upstream
  // error. The one /me request proves that the drift check was passed.
  EXPECT_EQ(reached.error().kind, "upstream");
  EXPECT_EQ(requests_to(kMeTarget), 1u);

  channels::TeamsEnableFacts other_scope = *approved;
  // The requested scope is part of the comparison, unlike the two flags changed above. That this
  // answers drift and not kConfigured also shows that the failed set-up left no configured channel
  // behind.
  other_scope.requestedScope = "Chat.Read";
  auto drifted = channels::enable_teams_if_unchanged(other_scope);
  ASSERT_FALSE(drifted);
  EXPECT_EQ(drifted.error(), kDrifted);

  // Configured since review: the preflight's refusal, not drift.
  TeamsConfig configured;
  configured.selfChatId = kSelfChat;
  seed(configured);
  auto refused = channels::enable_teams_if_unchanged(*approved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kConfigured);

  clear_tokens();
  // The configuration must go too, because a configured channel is refused before the account is
  // looked at and would hide the missing tokens.
  std::filesystem::remove(config_file());
  auto lost = channels::enable_teams_if_unchanged(*approved);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), kNotConnected);
  // Still the single request from the first call: the three refusals after it never reached Graph.
  EXPECT_EQ(requests_to(kMeTarget), 1u);
}

TEST_F(TeamsEnable, TheDirectPathGatesThenAnswersTheSetUp) {
  store_tokens(tokens(std::vector<std::string>{"Chat.ReadWrite"}));
  const local_tool_host::HostPin pin = prepare("channels.enableTeams").ctx.hostPin;

  // Opens the latch that stands for a review in progress. It is closed again before the
  // assertions, as the halt is released below, so that neither state leaks into what follows.
  open_approval_input_latch();
  auto reviewing = channels::channels_enable_teams_tool(pin);
  close_approval_input_latch();
  ASSERT_FALSE(reviewing);
  EXPECT_EQ(reviewing.error().kind, "approval_pending");
  engage_halt(HaltCause::stop_all);
  auto halted = channels::channels_enable_teams_tool(pin);
  release_halt();
  ASSERT_FALSE(halted);
  EXPECT_EQ(halted.error().kind, "input_halted");
  EXPECT_FALSE(std::filesystem::exists(config_file()));

  // With both gates open, the set-up itself refuses the configured channel before any request. Its
  // text differs from kConfigured, which belongs to the preflight of the approved path.
  seed(TeamsConfig{.enabled = true, .selfChatId = kSelfChat, .ownerUserId = kPerson});
  auto configured = channels::channels_enable_teams_tool(pin);
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error(), invalid_error(std::string(teams_remote::kTeamsAlreadyConfiguredText)));
  EXPECT_EQ(graph_requests(), 0u);
}

// The classification decides what an approved call's failure is recorded as: before_effect closes
// it as failed, effect_unknown as indeterminate. Calling a failure harmless after something was
// saved would be the dangerous mistake, so an error that is not recognised exactly must come out
// as unknown.
TEST_F(TeamsEnable, OnlyRefusalsBeforeTheSetUpsEffectsCloseTheCallAsFailed) {
  struct Case {
    const char* tool;
    ErrorRecord error;
    ExecutorFailure how;
  };
  const auto before = ExecutorFailure::before_effect;
  const auto unknown = ExecutorFailure::effect_unknown;
  const std::string teams_setup_text(teams_remote::kTeamsAlreadyConfiguredText);
  const std::vector<Case> cases = {
      {"channels.enableTeams", {"host_integrity_failed", "read-only host executable identity changed"}, before},
      {"channels.enableTeams", {"approval_pending", "Synthetic input is disabled"}, before},
      {"channels.enableTeams", {"input_halted", "Stopped."}, before},
      {"channels.enableTeams", kNotConnected, before},
      {"channels.enableTeams", kConfigured, before},
      {"channels.enableTeams", kDrifted, before},
      {"channels.enableTeams", invalid_error(teams_setup_text), before},
      // The set-up's later failures may follow a consent it stored or a binding it saved.
      {"channels.enableTeams", invalid_error(teams_setup_text + " "), unknown},
      {"channels.enableTeams", invalid_error("Couldn't find your Teams self-chat."), unknown},
      {"channels.enableTeams", {"upstream", "consent flow: io x"}, unknown},
      {"channels.enableTeams", {"halted", "outbound operation cancelled by global halt"}, unknown},
      {"channels.enableTeams", {"runtime_failed", "join runtime: receiving on a closed channel"}, unknown},
      // The Teams refusals prove nothing for another material tool.
      {"mcp.call", kDrifted, unknown},
      {"mcp.call", {"approval_pending", "x"}, unknown},
  };
  for (const Case& c : cases) {
    PreparedCall call = host_call(c.tool, json::object());
    const tools::ToolDefinition* definition = tools::find_local_tool(c.tool);
    ASSERT_NE(definition, nullptr) << c.tool;
    // Left empty, as are the two below, so that the verdict can rest only on the tool and the
    // error.
    const std::optional<HostFacts> facts;
    const std::optional<RollbackScopeIds> scope;
    const std::optional<git_tools::RoutinePushFacts> push;
    const ExecutorCall executor_call{call.ctx, call.envelope, *definition, call.envelope.args, facts, scope, push};
    EXPECT_EQ(host_routing()->classify_failure(executor_call, c.error), c.how)
        << c.tool << " " << c.error.kind << ": " << c.error.message;
  }
}

}  // namespace
}  // namespace orrivel::dispatch_testing
