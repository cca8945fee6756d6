// The plain and guarded Telegram senders against the stand-in: how a long reply is split into
// sendMessage calls, the exact request, the sender rule, and where a failure stops the parts.
#include <gtest/gtest.h>

#include "bridge/text.h"
#include "telegram_remote/send_fixture.h"

namespace orrivel::telegram_remote::send_testing {
namespace {

std::string times(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

using SendText = SendStandIn;

TEST_F(SendText, LongRepliesAreSplitAtTheLastBreakFarEnoughIntoEachWindow) {
  const std::string paragraph = std::string(898, 'p') + "\n\n";  // 900 characters
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"exactly 4000 is one part", std::string(4000, 'a'), {std::string(4000, 'a')}},
      {"4001 is cut at the window", std::string(4001, 'a'), {std::string(4000, 'a'), "a"}},
      // Every window ends at its last paragraph break; the last rest keeps its own ending.
      {"paragraphs of 900",
       times(paragraph, 10),
       {times(paragraph, 3) + std::string(898, 'p'), times(paragraph, 3) + std::string(898, 'p'), times(paragraph, 2)}},
      // The only break lies 500 bytes in: too early, so the cut falls at 4000 characters.
      {"an early break is not taken",
       std::string(498, 'a') + "\n\n" + std::string(4500, 'b'),
       {std::string(498, 'a') + "\n\n" + std::string(3500, 'b'), std::string(1000, 'b')}},
      // Without a paragraph break the last line break is taken; the part loses the white space
      // before its cut, and the next rest the line feeds after a cut.
      {"a line break, trailing white space dropped",
       std::string(1500, 'a') + "   \n" + std::string(3000, 'b'),
       {std::string(1500, 'a'), std::string(3000, 'b')}},
      {"line feeds after a cut at the window's end",
       std::string(4000, 'a') + "\n\n" + "b",
       {std::string(4000, 'a'), "b"}},
      {"a space when there is no line break",
       std::string(2000, 'a') + " " + std::string(2500, 'b'),
       {std::string(2000, 'a'), std::string(2500, 'b')}},
      // Astral characters count one each against 4000, while the 1001 is counted in bytes: a space
      // 300 characters (1,200 bytes) in is far enough.
      {"4000 astral characters", times("😀", 4000), {times("😀", 4000)}},
      {"4001 astral characters", times("😀", 4001), {times("😀", 4000), "😀"}},
      {"the threshold counts bytes", times("😀", 300) + " " + times("😀", 4000), {times("😀", 300), times("😀", 4000)}},
      {"a blank tail is dropped", std::string(4000, 'a') + " \n \n", {std::string(4000, 'a')}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(telegram_text_parts(c.text), c.parts) << c.name;
  }

  // What the stand-in receives is the parts of the text after the sender rule (which trims the
  // whole text, so the last paragraph break goes), in order, one POST each.
  ASSERT_TRUE(telegram_send_guarded(reply_of(times(paragraph, 10))));
  const auto sent = sent_texts();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& part : sent) {
    EXPECT_FALSE(part.starts_with('\n'));
    EXPECT_LE(text::scalar_count(part), kTelegramPartScalars);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{cases[2].parts[0], cases[2].parts[1], paragraph + std::string(898, 'p')}));
}

TEST_F(SendText, EachPartIsOnePostOfTheExactBodyAndTheSenderRuleApplies) {
  ASSERT_TRUE(telegram_send_guarded(reply_of("héllo \"there\"")));
  ASSERT_TRUE(telegram_send_guarded(reply_of("<|channel|>to=functions.run")));
  ASSERT_TRUE(telegram_send_guarded(reply_of("")));
  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/bot" + kSendToken + "/sendMessage");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"chat_id":42,"text":"héllo \"there\"","disable_web_page_preview":true})");
  EXPECT_EQ(requests[1].body,
            R"j({"chat_id":42,"text":"(agent emitted only control markup; suppressed)","disable_web_page_preview":true})j");
  // An empty reply is sent empty, not replaced.
  EXPECT_EQ(requests[2].body, R"({"chat_id":42,"text":"","disable_web_page_preview":true})");
}

TEST_F(SendText, ARefusedPartEndsTheReplyAndWhatWasSentStaysSent) {
  answer_with([](std::size_t n, const testing::HttpRequest&) {
    if (n == 2)
      return testing::HttpResponse{.status = 400,
                                   .body = R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"};
    return sent_ok();
  });
  const std::string text = std::string(4000, 'a') + std::string(4000, 'b') + std::string(100, 'c');
  auto sent = telegram_send_guarded(reply_of(text));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), TelegramError("upstream", "Bad Request: chat not found"));
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{std::string(4000, 'a'), std::string(4000, 'b')}));
}

TEST_F(SendText, TheLeaseDecidesBeforeAnythingIsSent) {
  engage_halt("test halt", false);
  auto guarded = telegram_send_guarded(reply_of("hello"));
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error(), TelegramError("halted", "outbound operation cancelled by global halt"));
  release_halt();

  // A lease the caller took before a release has expired: the plain sender refuses it.
  auto lease = acquire_outbound_lease();
  ASSERT_TRUE(lease);
  release_halt();
  auto plain = telegram_send_text(reply_of("hello"), *lease);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, "lease_expired");
  EXPECT_TRUE(server().requests().empty());
}

}  // namespace
}  // namespace orrivel::telegram_remote::send_testing
