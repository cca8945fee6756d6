// Turning the Teams channel on, in process against the Graph stand-in: the refusals, the choice
// of the self-chat, and a set-up that binds the channel and starts its loop. (The consent in the
// browser is played in the sign-in suite, which holds the callback ports.)
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bridge/channel_routing.h"
#include "bridge/clock.h"
#include "microsoft_graph/teams_fixture.h"
#include "support/fake_program.h"

namespace orrivel::teams_remote::teams_testing {
namespace {

using namespace std::chrono_literals;

const std::string kPerson = "person-1";
const std::string kMeTarget = "/v1.0/me?$select=id";
const std::string kChatsTarget = "/v1.0/me/chats?$expand=members&$top=50";
const std::string kNotFound =
    "Couldn't find your Teams self-chat. Ask the user to open Microsoft Teams, search for their own name, and send "
    "themselves any message (it becomes the notes-to-self chat), then call channels.connect for teams again.";

// An absent `members` leaves the key out of the chat, which is a different input from an empty
// array; the cases below try both.
nlohmann::json chat_json(std::string id, std::string type, std::optional<nlohmann::json> members) {
  nlohmann::json chat{{"id", std::move(id)}, {"chatType", std::move(type)}};
  if (members) chat["members"] = *members;
  return chat;
}
// A nullopt id gives a member that has a display name but no `userId`.
nlohmann::json members_of(std::vector<std::optional<std::string>> ids) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& id : ids) out.push_back(id ? nlohmann::json{{"userId", *id}} : nlohmann::json{{"displayName", "x"}});
  return out;
}

class TeamsSetup : public TeamsStandIn {
 protected:
  // Graph answering the person's id and the given chats; the loop's pages are empty.
  void serve_chats(nlohmann::json chats, std::function<void()> on_me = {}) {
    // `on_me` runs before the `/me` reply is returned, so whatever it writes is on disk before
    // set-up learns the person's id and goes on.
    answer_with([chats = std::move(chats), on_me](std::size_t, const testing::HttpRequest& request) {
      if (request.target == kMeTarget) {
        if (on_me) on_me();
        return testing::HttpResponse{.body = nlohmann::json{{"id", kPerson}}.dump()};
      }
      // Each chat reply carries a link to a next page, so a set-up that followed it would show up
      // as an extra request.
      if (request.target == kChatsTarget)
        return testing::HttpResponse{
            .body = nlohmann::json{{"value", chats}, {"@odata.nextLink", "https://graph.microsoft.test/next"}}.dump()};
      return graph_page({});
    });
  }
  // Each comparison adds 0 or 1, so this counts exact matches, query included.
  std::size_t requests_to(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.target == target;
    return n;
  }
};

TEST_F(TeamsSetup, RefusedOnceConfiguredAndWithoutAnAccount) {
  // The bound record is seeded and then disabled: a channel that is off but still has its binding
  // counts as configured and is refused.
  seed(bound_config());
  ASSERT_TRUE(teams_disable());
  // Read after the disable has rewritten the record, so the later comparison covers the refused
  // set-up alone.
  const std::string before = testing::read_file(config_file());
  auto got = setup_teams_channel();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), invalid_error("Teams is already configured; account, scope, or owner replacement requires "
                                       "exact-action settings approval."));
  EXPECT_EQ(testing::read_file(config_file()), before);

  // With the record gone the first refusal can't apply, and clearing the keyring entry leaves the
  // missing account as the only reason to refuse.
  std::filesystem::remove(config_file());
  ASSERT_EQ(testing::run_program({"secret-tool", "clear", "service", std::string(microsoft_graph::kTokensService),
                                  "account", std::string(microsoft_graph::kTokensAccount)})
                .exit_code,
            0);
  got = setup_teams_channel();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), invalid_error("Ask the user to complete Microsoft OAuth in Settings \u2192 Microsoft account. "
                                       "Teams rides on that connection; once it is connected, call channels.connect "
                                       "for teams again."));
  // Nothing resets the request list between the two attempts, so this covers both: each refusal
  // comes before Graph is asked anything.
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(TeamsSetup, TheSelfChatIsTheFirstOneOnOneOfThePersonAlone) {
  const auto other = std::optional<std::string>("someone-else");
  const auto me = std::optional<std::string>(kPerson);
  // `chosen` is the id of the expected chat, or nullopt where no chat in the list may be taken.
  struct Case {
    std::string name;
    nlohmann::json chats;
    std::optional<std::string> chosen;
  };
  // Fifty chats, each with a second person in it: a full page with no self-chat.
  nlohmann::json fifty = nlohmann::json::array();
  for (int i = 0; i < 50; ++i) fifty.push_back(chat_json("c" + std::to_string(i), "oneOnOne", members_of({me, other})));
  // To be chosen, a chat needs the exact type "oneOnOne" and at least one member, with the
  // person's id on each. In "the first of two", "x" fails on its other member, "first" passes
  // although it lists the person twice, and "second" would pass too but comes later.
  const std::vector<Case> cases = {
      {"a group of one", nlohmann::json::array({chat_json("g", "group", members_of({me}))}), std::nullopt},
      {"empty members", nlohmann::json::array({chat_json("e", "oneOnOne", nlohmann::json::array())}), std::nullopt},
      {"no members", nlohmann::json::array({chat_json("n", "oneOnOne", std::nullopt)}), std::nullopt},
      {"a member without userId", nlohmann::json::array({chat_json("u", "oneOnOne", members_of({me, std::nullopt}))}),
       std::nullopt},
      {"another type case", nlohmann::json::array({chat_json("t", "OneOnOne", members_of({me}))}), std::nullopt},
      {"the first of two", nlohmann::json::array({chat_json("x", "oneOnOne", members_of({me, other})),
                                                  chat_json("first", "oneOnOne", members_of({me, me})),
                                                  chat_json("second", "oneOnOne", members_of({me}))}),
       "first"},
      // Only the first page of 50 is looked at; the link to the next is not followed.
      {"beyond the 50th", fifty, std::nullopt},
  };
  // The cases go through the decoder as text, which shows that a missing `members` or `userId` is
  // still a readable list; it is the choice that turns such a chat down.
  for (const Case& c : cases) {
    auto list = decode_graph_chat_list(nlohmann::json{{"value", c.chats}}.dump());
    ASSERT_TRUE(list) << c.name;
    EXPECT_EQ(choose_self_chat(*list, kPerson), c.chosen) << c.name;
  }
  // A chat without an `id` is different: it makes the whole list unreadable.
  EXPECT_FALSE(decode_graph_chat_list(R"({"value":[{"chatType":"oneOnOne"}]})"));

  // The refusal as set-up answers it, from the one page asked for.
  serve_chats(fifty);
  auto got = setup_teams_channel();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), invalid_error(kNotFound));
  // One request for the person's id and one for the chats make up the whole of this set-up's
  // traffic.
  EXPECT_EQ(requests_to(kMeTarget), 1u);
  EXPECT_EQ(requests_to(kChatsTarget), 1u);
  EXPECT_EQ(requests().size(), 2u);  // no consent, no second page
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(TeamsSetup, SetUpBindsTheChannelAndStartsTheLoop) {
  // A record written by someone else meanwhile: its conversation's history goes with it.
  channel_routing::append_channel_history("teams:19:old", "old words", "old answer");
  // The record is seeded from inside the `/me` reply. The already-configured refusal comes before
  // any request, as the first test shows, so this record appears only after that check has passed
  // and set-up must merge with it when it stores the binding.
  serve_chats(nlohmann::json::array({chat_json("19:mine", "oneOnOne", members_of({kPerson}))}), [this] {
    TeamsConfig stale;
    stale.selfChatId = "19:old";
    stale.sentLedger = {"kept"};
    stale.createdAt = 77;
    seed(stale);
  });
  // Clock readings on both sides of the call bracket the `lastSeen` that set-up writes.
  const std::uint64_t before = now_secs();
  auto got = setup_teams_channel();
  const std::uint64_t after = now_secs();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (TeamsStatus{.enabled = true, .paired = true, .scopeGranted = true, .microsoftConnected = true}));

  const TeamsConfig bound = stored();
  EXPECT_TRUE(bound.enabled);
  EXPECT_EQ(bound.selfChatId, "19:mine");
  EXPECT_EQ(bound.ownerUserId, kPerson);
  ASSERT_TRUE(bound.bindingGeneration);
  EXPECT_EQ(bound.bindingGeneration->size(), 32u);
  // The ledger and creation time come from the record written meanwhile, while the chat id above
  // was replaced: 19:old became 19:mine, and 77 stayed 77.
  EXPECT_EQ(bound.sentLedger, std::vector<std::string>{"kept"});
  EXPECT_EQ(bound.createdAt, 77u);
  ASSERT_TRUE(bound.lastSeen);
  // Timestamps in this one format sort as text in time order. The bounds are inclusive because a
  // quick set-up can start and end within the same second.
  EXPECT_GE(*bound.lastSeen, format_iso8601_secs(static_cast<std::int64_t>(before)));
  EXPECT_LE(*bound.lastSeen, format_iso8601_secs(static_cast<std::int64_t>(after)));
  EXPECT_TRUE(channel_routing::load_channel_history("teams:19:old").empty());

  // The loop reads the new self-chat.
  const std::string page = page_target("19:mine");
  // The loop runs apart from the set-up call, so its first read is awaited, checking every 10 ms
  // for at most 20 s. If none comes, the count below is 0 and the test fails there.
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       requests_to(page) == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(requests_to(page), 1u);
}

}  // namespace
}  // namespace orrivel::teams_remote::teams_testing
