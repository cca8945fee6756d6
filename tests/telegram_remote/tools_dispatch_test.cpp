// telegram.status and telegram.notify as the agent meets them: one governed call per `dispatch`
// process against the test HOME, through the whole dispatcher and the application's routing,
// the answer on stdout, the receipt in the ledger and, for notify, what the stand-in received
// over the test network of --net. A HOME admits 20 notify calls a minute; each test stays below.
#include <gtest/gtest.h>

#include "bridge/local_tool_ledger.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "telegram_remote/send_fixture.h"
#include "support/dispatch_producer.h"

namespace orrivel::telegram_remote::send_testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kNotifyBot = "notify_dispatch_test_bot";

struct Answer {
  int exit_code = -1;
  std::string text;  // stdout as printed
  json out;
};

class TelegramToolsDispatch : public SendStandIn {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }

  Answer dispatch(const std::string& tool, const json& args) {
    auto r = testing::run_program({ORRIVEL_DISPATCH_PATH, "--net", net_file(), tool, args.dump()}, {}, 60s);
    Answer a{r.exit_code, r.out, json()};
    auto parsed = ::orrivel::json::parse_strict(r.out);
    EXPECT_TRUE(parsed) << r.out << r.err;
    if (parsed) a.out = *parsed;
    return a;
  }

  // The terminal outcome and error kind of the last record in the ledger.
  std::pair<std::string, std::string> last_receipt() const {
    return ::orrivel::testing::last_ledger_receipt(home.state_dir());
  }

  // The paired bot of `config` with its token in the session keyring for this test.
  void connect(const TelegramConfig& config) {
    seed(config);
    if (config.botUsername) {
      ASSERT_TRUE(store_telegram_bot_token(*config.botUsername, kSendToken));
    }
  }
  ~TelegramToolsDispatch() override { delete_telegram_bot_token(kNotifyBot); }

  testing::KeyringItemsLock keyring_lock{"telegram-notify-dispatch"};
};

TEST_F(TelegramToolsDispatch, StatusOnAFreshHomeIsTheDisconnectedBridgeWithSortedKeys) {
  auto status = dispatch("telegram.status", json::object());
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.text,
            "{\"awaitingPairingCode\":false,\"botId\":null,\"botUsername\":null,\"competingReaderDetected\":false,"
            "\"disabledAtSecs\":null,\"disabledReason\":null,\"enabled\":false,\"legacyTokenRejected\":false,"
            "\"ownerChatId\":null,\"paired\":false}\n");
  EXPECT_EQ(last_receipt(), (std::pair<std::string, std::string>{"completed", "-"}));

  // A paired bridge reports itself.
  seed(paired_config(kNotifyBot));
  auto paired = dispatch("telegram.status", json::object());
  EXPECT_EQ(paired.out["paired"], true);
  EXPECT_EQ(paired.out["ownerChatId"], kOwnerChat);
  EXPECT_EQ(paired.out["botUsername"], kNotifyBot);
}

TEST_F(TelegramToolsDispatch, NotifyDeliversToTheOwnerChatAndCountsTheTextAsGiven) {
  connect(paired_config(kNotifyBot));
  auto sent = dispatch("telegram.notify", {{"text", "héllo"}});
  EXPECT_EQ(sent.exit_code, 0);
  EXPECT_EQ(sent.text, "{\"chars\":5,\"chatId\":42,\"delivered\":true}\n");
  auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/bot" + kSendToken + "/sendMessage");
  EXPECT_EQ(requests[0].body, R"({"chat_id":42,"text":"héllo","disable_web_page_preview":true})");
  EXPECT_EQ(last_receipt(), (std::pair<std::string, std::string>{"completed", "-"}));

  // Only control markup: the notice goes out, the count is of what the agent gave.
  auto markup = dispatch("telegram.notify", {{"text", "<|end|>"}});
  EXPECT_EQ(markup.out, (json{{"chars", 7}, {"chatId", 42}, {"delivered", true}}));

  // 4000 astral characters are one message of 4000 characters.
  std::string faces;
  for (int i = 0; i < 4000; ++i) faces += "😀";
  auto long_text = dispatch("telegram.notify", {{"text", faces}});
  EXPECT_EQ(long_text.out, (json{{"chars", 4000}, {"chatId", 42}, {"delivered", true}}));

  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"héllo", "(agent emitted only control markup; suppressed)", faces}));
}

TEST_F(TelegramToolsDispatch, NotifyRefusesAnUnusableBridgeInOrderAndSendsNothing) {
  struct Case {
    std::string name;
    std::function<void(TelegramConfig&)> change;
    std::string kind;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"no owner chat", [](TelegramConfig& c) { c.ownerChatId.reset(); }, "not_paired", kTelegramNotPairedSentence},
      {"neither paired nor on", [](TelegramConfig& c) { c.ownerChatId.reset(), c.enabled = false; }, "not_paired",
       kTelegramNotPairedSentence},
      {"switched off", [](TelegramConfig& c) { c.enabled = false; }, "disabled", kTelegramDisabledSentence},
      {"off and no bot", [](TelegramConfig& c) { c.enabled = false, c.botUsername.reset(); }, "disabled",
       kTelegramDisabledSentence},
      {"no bot", [](TelegramConfig& c) { c.botUsername.reset(); }, "invalid", kTelegramNotConnectedSentence},
  };
  for (const auto& c : cases) {
    TelegramConfig config = paired_config(kNotifyBot);
    c.change(config);
    connect(config);
    auto refused = dispatch("telegram.notify", {{"text", "hello"}});
    EXPECT_EQ(refused.exit_code, 1) << c.name;
    EXPECT_EQ(refused.out, (json{{"kind", c.kind}, {"message", std::string(c.message)}})) << c.name;
    EXPECT_EQ(last_receipt(), (std::pair<std::string, std::string>{"failed", c.kind})) << c.name;
  }
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(TelegramToolsDispatch, ARejectedSendIsTheBotApisErrorWithItsDescription) {
  connect(paired_config(kNotifyBot));
  answer_with([](std::size_t, const testing::HttpRequest&) {
    return testing::HttpResponse{
        .status = 400, .body = R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"};
  });
  auto refused = dispatch("telegram.notify", {{"text", "hello"}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, (json{{"kind", "upstream"}, {"message", "Bad Request: chat not found"}}));
  EXPECT_EQ(server().requests().size(), 1u);
}

}  // namespace
}  // namespace orrivel::telegram_remote::send_testing
