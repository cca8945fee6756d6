// teams_status and teams_disable as the pages meet them: `invoke --net` on a fresh HOME, with the
// secret-tool stand-in and the Graph and identity platform stand-in.
#include <gtest/gtest.h>

#include "bridge/channel_routing.h"
#include "bridge/clock.h"
#include "microsoft_graph/teams_fixture.h"
#include "support/fake_program.h"

namespace orrivel::teams_remote::teams_testing {
namespace {

using namespace std::chrono_literals;

// One finished run of the program. The exit code starts at -1, so a result nobody filled in cannot
// pass for success. The answer keeps its keys in printed order, which lets dump() be compared with
// a literal.
struct TeamsInvoked {
  int exit_code = -1;
  nlohmann::ordered_json answer;
};

class TeamsCommands : public TeamsStandIn {
 protected:
  TeamsInvoked invoke(std::string_view name) {
    const testing::ProgramResult run =
        testing::run_program({ORRIVEL_INVOKE_PATH, "--net", net_file(), std::string(name)}, {}, 60s);
    auto parsed = json::parse_strict_ordered(run.out);
    EXPECT_TRUE(parsed) << run.out << run.err;
    return {run.exit_code, parsed ? *parsed : nlohmann::ordered_json()};
  }
  nlohmann::ordered_json status() {
    const TeamsInvoked got = invoke("teams_status");
    EXPECT_EQ(got.exit_code, 0) << got.answer.dump();
    return got.answer;
  }
  // Builds the expected answer with the program's own teams_status_json, so a comparison with it
  // checks the four values but not the spelling of the keys.
  static nlohmann::ordered_json status_of(bool enabled, bool paired, bool scope, bool connected) {
    return teams_status_json({enabled, paired, scope, connected});
  }
  // The fixture's constructor stores fresh tokens, so a test of "no account" has to remove them
  // first. The ASSERT here leaves just this helper; the calling test goes on.
  void clear_tokens() const {
    const testing::ProgramResult cleared =
        testing::run_program({"secret-tool", "clear", "service", std::string(microsoft_graph::kTokensService),
                              "account", std::string(microsoft_graph::kTokensAccount)});
    ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
  }
};

TEST_F(TeamsCommands, StatusFollowsTheFileAndTheTokens) {
  clear_tokens();
  // Written out in full to pin the key names and their order, which status_of cannot do.
  EXPECT_EQ(status().dump(), R"({"enabled":false,"paired":false,"scopeGranted":false,"microsoftConnected":false})");
  // Asking for the status must not create the configuration file.
  EXPECT_FALSE(std::filesystem::exists(config_file()));

  // No account: both Microsoft flags false whatever the file says.
  seed(bound_config());
  EXPECT_EQ(status(), status_of(true, true, false, false));

  microsoft_graph::StoredTokens tokens = fresh_tokens();
  // The scope is in lower case on purpose: the next status still reports it as granted, so the
  // match must ignore case.
  tokens.grantedScopes = std::vector<std::string>{"User.Read", "chat.readwrite"};
  store_tokens(tokens);
  EXPECT_EQ(status(), status_of(true, true, true, true));

  // Tokens without a granted list stand for the default scopes, which do not hold the chat one.
  tokens.grantedScopes.reset();
  store_tokens(tokens);
  EXPECT_EQ(status(), status_of(true, true, false, true));
  // These tokens expire at 4'000'000'000, so no status so far had a reason to refresh and no
  // request may have gone out.
  EXPECT_TRUE(requests().empty());

  // A file that does not load counts as the default record.
  testing::write_file(config_file(), "{ broken");
  // The scope flag is false because of the tokens stored above, not because of the broken file;
  // the connected flag stays true since the account does not depend on that file.
  EXPECT_EQ(status(), status_of(false, false, false, true));
  EXPECT_EQ(testing::read_file(config_file()), "{ broken");
}

TEST_F(TeamsCommands, ExpiredTokensAreRefreshedByTheStatus) {
  seed(bound_config());
  microsoft_graph::StoredTokens expired = fresh_tokens();
  // Seconds since 1970, so long past: the status has to refresh before it can report a connection.
  expired.expiresAt = 1'000;
  store_tokens(expired);
  answer_with([](std::size_t, const testing::HttpRequest& request) {
    if (request.target != kTokenTarget) return testing::HttpResponse{.status = 404};
    return testing::HttpResponse{
        .headers = {{"Content-Type", "application/json"}},
        .body = R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":3600,)"
                R"("scope":"User.Read Chat.ReadWrite"})"};
  });
  // Taken before the process starts, which makes before + 3600 a lower bound for the new expiry
  // however long the run takes.
  const std::uint64_t before = now_secs();
  EXPECT_EQ(status(), status_of(true, true, true, true));
  const auto sent = requests();
  // Exactly one request: the refresh alone settles the status, with no call to Graph.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, kTokenTarget);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].body, "client_id=" + std::string(kTeamsClientId) +
                              "&grant_type=refresh_token&refresh_token=rt-1&scope=User.Read%20Chat.ReadWrite");
  // Read back from the keyring to show that the other process stored the refreshed tokens and did
  // not merely use them.
  const auto entry = keyring.entry(microsoft_graph::kTokensService, microsoft_graph::kTokensAccount);
  ASSERT_TRUE(entry);
  const microsoft_graph::StoredTokens refreshed = microsoft_graph::decode_stored_tokens(*entry).value();
  EXPECT_EQ(refreshed.accessToken, "at-2");
  EXPECT_GE(refreshed.expiresAt, before + 3600);
  const auto metadata = microsoft_graph::decode_account_metadata(
      testing::read_file(home.state_dir() / "microsoft" / "account.json"));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->expiresAt, refreshed.expiresAt);

  // A refresh the identity platform refuses: not connected.
  store_tokens(expired);
  answer_with([](std::size_t, const testing::HttpRequest&) {
    return testing::HttpResponse{.status = 400, .body = R"({"error":"invalid_grant"})"};
  });
  // The scope flag drops too, although the stored tokens still list Chat.ReadWrite.
  EXPECT_EQ(status(), status_of(true, true, false, false));
}

TEST_F(TeamsCommands, DisableNeverSetUpWritesTheSwitchedOffRecord) {
  const TeamsInvoked first = invoke("teams_disable");
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.answer, nlohmann::ordered_json(true));
  const std::string written = testing::read_file(config_file());
  const TeamsConfig once = parse_teams_config(written).value();
  // The two times come from the clock, so they are taken from the parsed record; every other byte
  // is fixed.
  EXPECT_EQ(written, "{\n  \"enabled\": false,\n  \"selfChatId\": null,\n  \"ownerUserId\": null,\n"
                     "  \"bindingGeneration\": null,\n  \"lastSeen\": null,\n  \"sentLedger\": [],\n"
                     "  \"createdAt\": " + std::to_string(once.createdAt) + ",\n  \"updatedAt\": " +
                         std::to_string(once.updatedAt) + "\n}");
  EXPECT_EQ(once.createdAt, once.updatedAt);

  const TeamsInvoked second = invoke("teams_disable");
  EXPECT_EQ(second.answer, nlohmann::ordered_json(true));
  TeamsConfig twice = parse_teams_config(testing::read_file(config_file())).value();
  EXPECT_GE(twice.updatedAt, once.updatedAt);
  // With the one field that may move set back, the whole comparison shows that a second disable
  // changes nothing else, createdAt included.
  twice.updatedAt = once.updatedAt;
  EXPECT_EQ(twice, once);
}

TEST_F(TeamsCommands, DisableKeepsTheBindingAndClearsOnlyTheSelfChatsHistory) {
  TeamsConfig bound = bound_config();
  bound.sentLedger = {"m1", "m2"};
  bound.createdAt = 100;
  seed(bound);
  // seed takes its own copy, so the updatedAt stamped by the save is missing from this variable
  // until the record is read back.
  bound = stored();
  const std::string teams_session = "teams:" + kSelfChat;
  channel_routing::append_channel_history(teams_session, "hi", "hello");
  channel_routing::append_channel_history("telegram:42", "hi", "hello");
  const auto teams_history = channel_routing::channel_history_path(teams_session).value();
  const auto telegram_history = channel_routing::channel_history_path("telegram:42").value();
  // Without this check, the missing file after the disable could just mean that none had been
  // written.
  ASSERT_TRUE(std::filesystem::exists(teams_history));

  const TeamsInvoked got = invoke("teams_disable");
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.answer, nlohmann::ordered_json(true));
  EXPECT_FALSE(std::filesystem::exists(teams_history));
  EXPECT_TRUE(std::filesystem::exists(telegram_history));
  TeamsConfig after = stored();
  EXPECT_FALSE(after.enabled);
  EXPECT_GE(after.updatedAt, bound.updatedAt);
  after.enabled = true;
  after.updatedAt = bound.updatedAt;
  EXPECT_EQ(after, bound);
  // Paired stays true because the chat and owner survive the disable, and the tokens are left
  // alone.
  EXPECT_EQ(status(), status_of(false, true, true, true));
}

TEST_F(TeamsCommands, DisableOfACorruptFileFailsAndLeavesIt) {
  // Well-formed apart from the repeated key, so the refusal can come from nothing else.
  const std::string corrupt = R"({"enabled": true, "enabled": false, "createdAt": 1, "updatedAt": 2})";
  testing::write_file(config_file(), corrupt);
  const TeamsInvoked got = invoke("teams_disable");
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_EQ(got.answer["kind"], "io");
  EXPECT_TRUE(got.answer["message"].get<std::string>().starts_with("parse config: duplicate field `enabled`"))
      << got.answer.dump();
  // Unlike the status, which reads such a file as the default record, disable must not replace it
  // with one.
  EXPECT_EQ(testing::read_file(config_file()), corrupt);
}

}  // namespace
}  // namespace orrivel::teams_remote::teams_testing
