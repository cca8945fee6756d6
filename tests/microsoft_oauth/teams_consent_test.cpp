// The Teams set-up when the Microsoft tokens lack the chat permission: a new sign-in in the
// browser asks for it, and its tokens replace the stored ones before the self-chat is looked for.
#include <future>

#include "bridge/teams_remote.h"
#include "microsoft_oauth/sign_in_fixture.h"

namespace orrivel::microsoft_graph::sign_in_testing {
namespace {

class TeamsConsent : public SignInStandIn {
 protected:
  TeamsConsent() {
    TestNetwork net;
    net.hosts["graph.microsoft.test"] = {{*IpAddress::parse("192.0.2.20")}};
    net.hosts["login.microsoft.test"] = {{*IpAddress::parse("192.0.2.21")}};
    net.ca_pem = ca().cert_pem();
    set_test_network(std::move(net));
  }
  ~TeamsConsent() override { set_test_network(std::nullopt); }
};

TEST_F(TeamsConsent, TokensWithoutTheChatScopeAskForItInTheBrowser) {
  keyring.set_entry(kTokensService, kTokensAccount,
                    encode_stored_tokens({"at-old", "rt-old", 4'000'000'000, std::nullopt, std::nullopt, 10, 20,
                                          std::vector<std::string>{"User.Read"}}));
  answer(kTokenPath, {.body = R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600,)"
                              R"("scope":"User.Read Chat.ReadWrite"})"});
  answer(kMePath, {.body = R"({"displayName":"Ada"})"});
  answer("/v1.0/me?$select=id", {.body = R"({"id":"p1"})"});
  answer("/v1.0/me/chats?$expand=members&$top=50",
         {.body = R"({"value":[{"id":"19:p1","chatType":"oneOnOne","members":[{"userId":"p1"}]}]})"});

  auto setup = std::async(std::launch::async, [] { return teams_remote::setup_teams_channel(); });
  const Browser b = await_browser();
  EXPECT_TRUE(url_parameter(b.url, "scope").value_or("").ends_with(" Chat.ReadWrite")) << b.url;
  EXPECT_EQ(visit(b, "/oauth/callback?code=c1&state=" + b.state).status, 200);
  const Result<teams_remote::TeamsStatus> got = setup.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->enabled && got->paired && got->scopeGranted);

  const StoredTokens stored = decode_stored_tokens(keyring.entry(kTokensService, kTokensAccount).value()).value();
  EXPECT_EQ(stored.accessToken, "at-new");
  EXPECT_EQ(stored.grantedScopes, (std::vector<std::string>{"User.Read", "Chat.ReadWrite"}));
  EXPECT_EQ(teams_remote::load_config().value().selfChatId, "19:p1");
  EXPECT_EQ(browser.call_count(), 1u);
  // The loop started by the set-up is stopped at its next cycle.
  ASSERT_TRUE(teams_remote::teams_disable());
}

TEST_F(TeamsConsent, ARefusedConsentChangesNothing) {
  const std::string old = encode_stored_tokens({"at-old", "rt-old", 4'000'000'000, std::nullopt, std::nullopt, 10, 20,
                                                std::vector<std::string>{"User.Read"}});
  keyring.set_entry(kTokensService, kTokensAccount, old);
  auto setup = std::async(std::launch::async, [] { return teams_remote::setup_teams_channel(); });
  const Browser b = await_browser();
  EXPECT_EQ(visit(b, "/oauth/callback?error=access_denied&error_description=no+thanks&state=" + b.state).status, 200);
  const Result<teams_remote::TeamsStatus> got = setup.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), upstream_error("consent flow: auth access_denied: no thanks"));
  EXPECT_EQ(keyring.entry(kTokensService, kTokensAccount), old);
  EXPECT_FALSE(std::filesystem::exists(home.state_dir() / "teams" / "config.json"));
}

}  // namespace
}  // namespace orrivel::microsoft_graph::sign_in_testing
