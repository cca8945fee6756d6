// Connecting a bot, the Telegram commands and the poller as the page and the application meet
// them: `invoke --net` with the Bot API stand-in and the secret-tool stand-in (`test_telegram_poll`
// runs the poller's own body with its pauses recorded), and in process the halt and a switch-on
// that lands while a poller is leaving.
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/channel_routing.h"
#include "bridge/clock.h"
#include "bridge/secure_random.h"
#include "lib/core/commands.h"
#include "pairing_budget/pairing_message_cases.h"
#include "support/fake_program.h"
#include "support/fake_secret_tool.h"
#include "telegram_remote/send_fixture.h"

namespace orrivel::telegram_remote::send_testing::poll_testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Parentheses matter: they give 35 copies of 'h', the length the token shape asks for, while
// braces would make a two-character string. The tokens below are built from this one, so it has to
// stay above them.
const std::string kHash(35, 'h');
const std::string kConnectToken = "123456:" + kHash;
const std::string kBot = "send_test_bot";
constexpr std::int64_t kStranger = 99;
const std::string kCode = "482916";

const std::string kConflictText = "Conflict: terminated by other getUpdates request; make sure that only one bot instance is running";
const std::string kRejectedText =
    "Telegram rejected this bot token (Unauthorized). Copy it again from @BotFather (/mybots → your bot → API Token) "
    "and paste the whole `<id>:<hash>` string; if you revoked it there, use the new one.";
const std::string kShapeText =
    "bot_token must look like `<bot_id>:<35-char-hash>` — paste the whole token from @BotFather (/mybots → your bot → "
    "API Token)";

testing::HttpResponse tg_reply(int status, json body) { return {.status = status, .body = body.dump()}; }
// The wait is an optional rather than a plain number, so a refusal that asks for 0 seconds still
// carries retry_after and differs from one that names no wait.
testing::HttpResponse tg_refusal(int status, const std::string& description, std::optional<std::uint64_t> retry = {}) {
  json body = {{"ok", false}, {"error_code", status}, {"description", description}};
  if (retry) body["parameters"] = {{"retry_after", *retry}};
  return tg_reply(status, body);
}
testing::HttpResponse conflict() { return tg_refusal(409, kConflictText); }
// In a private chat the sender's id is the chat's, as Telegram gives them.
json private_message(std::int64_t update_id, std::int64_t chat, const std::string& text,
                     std::optional<std::uint64_t> from = {}) {
  // The update id doubles as the message id. Without an explicit sender the chat id is cast to
  // unsigned, which suits positive ids; a chat of -7 would give 18446744073709551609, so such a
  // chat needs its sender spelled out.
  return {{"update_id", update_id},
          {"message", {{"message_id", update_id}, {"from", {{"id", from.value_or(static_cast<std::uint64_t>(chat))}}},
                       {"chat", {{"id", chat}, {"type", "private"}}},
                       {"text", text}}}};
}
// An empty list becomes "result":[], which is a successful poll with nothing in it, not an error.
testing::HttpResponse updates(std::vector<json> list) { return tg_reply(200, {{"ok", true}, {"result", list}}); }

// Output that is not JSON leaves a discarded value in answer instead of throwing, so comparisons
// fail with stderr at hand in err.
struct Invoked {
  int exit_code = -1;
  json answer;
  std::string err;
};

// The search resumes one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class TelegramPoll : public SendStandIn {
 protected:
  TelegramPoll() {
    answer_with([this](std::size_t, const testing::HttpRequest& request) { return route(request); });
  }
  // Clears the hook even when a failed ASSERT left the test early, so it cannot fire in a later
  // test after the variables it refers to are gone.
  ~TelegramPoll() override { set_telegram_poller_exit_hook_for_testing(nullptr); }

  // getUpdates answers in order; past the script, an empty batch.
  void script(std::vector<testing::HttpResponse> answers) {
    std::lock_guard hold(mutex_);
    // Replaces whatever is left of the previous script; answers not yet used are dropped, not
    // queued behind the new ones.
    updates_.assign(answers.begin(), answers.end());
  }
  // Unlike the getUpdates script, this answer is not used up: it serves each getMe until it is
  // replaced.
  void get_me(testing::HttpResponse answer) {
    std::lock_guard hold(mutex_);
    get_me_ = std::move(answer);
  }
  // Runs on the stand-in's thread as each request arrives.
  void on_request(std::function<void(const testing::HttpRequest&)> watch) {
    // There is room for one watcher, so a second call replaces the first.
    std::lock_guard hold(mutex_);
    watch_ = std::move(watch);
  }

  Invoked invoke(const std::string& name, const std::string& args = "{}") {
    const testing::ProgramResult run = testing::run_program({ORRIVEL_INVOKE_PATH, "--net", net_file(), name, args}, {}, 60s);
    // The false argument turns off parse exceptions, so a command that printed something else than
    // JSON is reported by the caller's checks.
    return {run.exit_code, json::parse(run.out, nullptr, false), run.err};
  }
  // The count is an upper limit of rounds: the answer tells how many were run, whether the poller
  // ended by itself, and the pauses it asked for in seconds.
  Invoked poll(int cycles) { return invoke("test_telegram_poll", json{{"cycles", cycles}}.dump()); }
  Invoked connect(const std::string& token) { return invoke("telegram_connect", json{{"args", {{"bot_token", token}}}}.dump()); }

  // The token is filed under kBot whatever the config says, so a config naming another bot ends up
  // with no token to find.
  void seed_connected(TelegramConfig config) {
    seed(std::move(config));
    keyring.set_entry(telegram_token_service(kBot), kBot, kSendToken);
  }
  // Chat, user and generation make up one binding and are cleared together; the bot and the rest
  // of the paired config stay.
  static TelegramConfig unpaired_config() {
    TelegramConfig config = paired_config();
    config.ownerChatId.reset();
    config.ownerUserId.reset();
    config.bindingGeneration.reset();
    return config;
  }
  // Reads the file afresh at each call, so it shows what a child process has just written. A file
  // that fails to load marks the test as failed and yields a default config, so the test can go
  // on.
  static TelegramConfig stored() {
    auto config = load_config();
    EXPECT_TRUE(config) << config.error().message;
    return config ? *config : TelegramConfig{};
  }
  std::vector<json> audit_lines() const {
    std::vector<json> lines;
    const auto path = home.state_dir() / "audit.log.jsonl";
    // No file counts as no audit entries, so a test can expect an empty list without knowing
    // whether the log was ever created.
    if (!stdfs::exists(path)) return lines;
    std::istringstream in(testing::read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  // Matches by substring. Callers pass "/getUpdates?" with its question mark and get the whole
  // target back, token and offset included.
  std::vector<std::string> targets_with(std::string_view method) {
    std::vector<std::string> out;
    for (const auto& request : server().requests())
      if (request.target.find(method) != std::string::npos) out.push_back(request.target);
    return out;
  }
  // Gathers the replies from the whole test, not from the last poll, so a test with several polls
  // counts from where it stood or expects running totals.
  std::vector<std::string> sent_messages() {
    std::vector<std::string> out;
    for (const auto& request : server().requests())
      if (request.target.ends_with("/sendMessage")) out.push_back(json::parse(request.body)["text"].get<std::string>());
    return out;
  }
  // Looks at the calls rather than the entries, so a token that was stored and then removed again
  // would still be noticed.
  bool keyring_stored() const {
    for (const auto& call : keyring.calls())
      if (call.verb == "store") return true;
    return false;
  }

  testing::FakeSecretTool keyring;

 private:
  // Picks the answer under the lock but runs the watcher after letting it go. A watcher may
  // therefore call script() or get_me() without deadlocking, though the answer to the current
  // request is already chosen.
  testing::HttpResponse route(const testing::HttpRequest& request) {
    std::function<void(const testing::HttpRequest&)> watch;
    // The default for targets that are neither getMe nor getUpdates, sendMessage among them.
    testing::HttpResponse answer = sent_ok();
    {
      std::lock_guard hold(mutex_);
      watch = watch_;
      if (request.target.ends_with("/getMe")) {
        answer = get_me_;
      } else if (request.target.find("/getUpdates?") != std::string::npos) {
        // Taking the front of an empty deque is undefined behaviour, so the end of the script is
        // checked first.
        if (updates_.empty()) {
          answer = updates({});
        } else {
          answer = updates_.front();
          updates_.pop_front();
        }
      }
    }
    // Runs before the answer goes back, so the caller is still waiting: what the watcher reads
    // from the config is the state before this request had any effect.
    if (watch) watch(request);
    return answer;
  }

  std::mutex mutex_;
  std::deque<testing::HttpResponse> updates_;
  // The id equals the number before the colon in kConnectToken, and the username differs from
  // kBot, so a plain connect over a kBot config is a change of bot.
  testing::HttpResponse get_me_ = tg_reply(200, {{"ok", true}, {"result", {{"id", 123456}, {"username", "orri_bot"}}}});
  std::function<void(const testing::HttpRequest&)> watch_;
  testing::ScopedEnv test_commands_{"ORRIVEL_INVOKE_TEST_COMMANDS", "1"};
};

// ---- Connecting ----

// The poller a connect starts stays in its long poll while the process ends.
testing::HttpResponse held_poll() { return {.never_answer = true}; }

TEST_F(TelegramPoll, ConnectReducesAPastedAddressOrPrefixToTheTokenAndStoresIt) {
  for (const std::string& pasted : {" https://api.telegram.org/bot" + kConnectToken + "/getMe ", "bot" + kConnectToken}) {
    // Without this the second round would be a reconnect of the bot stored by the first, not a
    // first connect.
    stdfs::remove(*telegram_config_path());
    script({held_poll()});
    const std::size_t before = server().requests().size();
    const Invoked got = connect(pasted);
    ASSERT_EQ(got.exit_code, 0) << got.answer.dump() << got.err;
    // Plain json sorts its keys, so this compares contents and not their order; the order is
    // covered by the status command's own tests.
    EXPECT_EQ(got.answer.dump(), json::parse(R"({"botUsername":"orri_bot","botId":123456,"ownerChatId":null,
        "enabled":true,"paired":false,"awaitingPairingCode":false,"disabledReason":null,"disabledAtSecs":null,
        "competingReaderDetected":false,"legacyTokenRejected":false})").dump()) << pasted;
    const auto seen = server().requests();
    // More than, not exactly one: the poller that the connect started may or may not have sent its
    // first getUpdates before the process ended. The request at index before is the getMe in
    // either case.
    ASSERT_GT(seen.size(), before) << pasted;
    EXPECT_EQ(seen[before].method, "GET");
    EXPECT_EQ(seen[before].target, "/bot" + kConnectToken + "/getMe");
    // The service name is written out instead of built with telegram_token_service, which pins the
    // name itself: a change to it would leave tokens that are already stored out of reach.
    EXPECT_EQ(keyring.entry("ai.orrivel.studio.telegram.bot.orri_bot", "orri_bot"), kConnectToken);
    const TelegramConfig config = stored();
    EXPECT_EQ(config.botUsername, "orri_bot");
    EXPECT_TRUE(config.enabled);
  }
}

// Needs no server or keyring, as the function works on text alone. An expected value of nullopt
// stands for a refusal, and then the whole error is compared, message included.
TEST(TelegramTokenText, OnlyTheTokenOfAPastedTextIsKept) {
  const std::string token = "123456:" + kHash;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"\t" + token + " \n", token},
      {"https://api.telegram.org/bot" + token + "/getUpdates?offset=1", token},
      {"bot" + token + "/sendMessage", token},
      {"bot 123456:" + kHash, std::nullopt},   // a space is not a digit: the "bot" stays
      {"bot:" + kHash, std::nullopt},          // no digits before the colon
      {"bot12x3:" + kHash, std::nullopt},
      {"https://api.telegram.org/bot/bot" + token, std::nullopt},  // the first "/bot" counts
      {token + "!", std::nullopt},
  };
  for (const auto& [pasted, expected] : cases) {
    auto got = normalize_telegram_bot_token(pasted);
    if (expected) {
      EXPECT_EQ(got, *expected) << pasted;
    } else {
      ASSERT_FALSE(got) << pasted;
      EXPECT_EQ(got.error(), TelegramError("invalid", kShapeText)) << pasted;
    }
  }
}

TEST_F(TelegramPoll, RefusedTokensReachNeitherTelegramNorTheKeyring) {
  // None of these has the token's shape. Blank text gets its own message, and " \t\n" gets the
  // same one as "", so trimming comes before the check for emptiness.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"botabc:" + kHash, kShapeText},
      {"123:short", kShapeText},
      {"https://api.telegram.org/bot/getMe", kShapeText},
      {"", "bot_token is empty"},
      {" \t\n", "bot_token is empty"},
  };
  for (const auto& [token, message] : cases) {
    const Invoked got = connect(token);
    EXPECT_EQ(got.exit_code, 1) << token;
    EXPECT_EQ(got.answer, (json{{"kind", "invalid"}, {"message", message}})) << token;
  }
  // Has to stand before the next connect: the well-formed token used from there on does reach
  // getMe.
  EXPECT_TRUE(server().requests().empty());

  get_me(tg_refusal(401, "Unauthorized"));
  const Invoked rejected = connect(kConnectToken);
  // Telegram's bare "Unauthorized" is replaced by a text that tells the user what to do, and the
  // kind changes to auth.
  EXPECT_EQ(rejected.answer, (json{{"kind", "auth"}, {"message", kRejectedText}}));
  // A bot without a username cannot be stored under one.
  get_me(tg_reply(200, {{"ok", true}, {"result", {{"id", 5}}}}));
  EXPECT_EQ(connect(kConnectToken).answer, (json{{"kind", "upstream"}, {"message", "bot has no username"}}));
  // Holds for all seven attempts above: the five malformed tokens, the rejected one and the bot
  // without a username.
  EXPECT_FALSE(stdfs::exists(*telegram_config_path()));
  EXPECT_FALSE(keyring_stored());
}

TEST_F(TelegramPoll, ReconnectingTheSameBotKeepsItsOwnerUnderAFreshGeneration) {
  TelegramConfig config = paired_config("orri_bot");
  // Id and username both match what getMe answers by default, which makes this a reconnect; the
  // sibling test below changes both.
  config.botId = 123456;
  config.lastUpdateId = 70;
  config.enabled = false;
  config.disabledReason = kRejectedText;
  config.disabledAt = 5;
  config.competingReaderDetectedAt = 6;
  config.competingReaderDetail = kConflictText;
  seed(config);
  script({held_poll()});
  const Invoked got = connect(kConnectToken);
  ASSERT_EQ(got.exit_code, 0) << got.answer.dump() << got.err;
  EXPECT_TRUE(got.answer["paired"].get<bool>());
  EXPECT_TRUE(got.answer["disabledReason"].is_null());
  const TelegramConfig after = stored();
  EXPECT_EQ(after.ownerChatId, kOwnerChat);
  EXPECT_EQ(after.ownerUserId, kOwnerUser);
  // Kept so that polling resumes at 71 and messages up to 70 are not fetched again.
  EXPECT_EQ(after.lastUpdateId, 70);
  ASSERT_TRUE(after.bindingGeneration);
  EXPECT_EQ(after.bindingGeneration->size(), 32u);
  // The owner stays, but the binding counts as a new one: what was tied to the old generation no
  // longer matches.
  EXPECT_NE(after.bindingGeneration, kGeneration);
  EXPECT_TRUE(after.enabled);
  // Each of these is an optional, so the joined condition is false only when all four are empty.
  // Connecting clears the old reason for being off together with the old conflict report.
  EXPECT_FALSE(after.disabledReason || after.disabledAt || after.competingReaderDetectedAt || after.competingReaderDetail);
}

TEST_F(TelegramPoll, AnotherBotForgetsTheOwnerTheOffsetAndTheOldEntry) {
  TelegramConfig config = paired_config();  // send_test_bot, id 424242
  config.lastUpdateId = 70;
  config.pairingAttempts = {{"99", 2}};
  config.pairingFailedAttempts = 2;
  // Belongs to the earlier bot's story and goes with it when another bot is connected; a
  // disconnect, by contrast, keeps this record.
  config.legacyTokenRejectedSha256 = std::string(64, 'c');
  config.legacyTokenRejectedAt = 9;
  seed_connected(config);
  channel_routing::append_channel_history("telegram:42", "hello", "hi");
  script({held_poll()});
  const Invoked got = connect(kConnectToken);
  ASSERT_EQ(got.exit_code, 0) << got.answer.dump() << got.err;
  EXPECT_FALSE(got.answer["paired"].get<bool>());
  const TelegramConfig after = stored();
  EXPECT_EQ(after.botUsername, "orri_bot");
  EXPECT_EQ(after.botId, 123456u);
  // An offset left over from the old bot would make the new bot's poll skip updates, since each
  // bot numbers its own. An owner left over would be bound to a bot they never paired with.
  EXPECT_FALSE(after.ownerChatId || after.ownerUserId || after.bindingGeneration || after.lastUpdateId ||
               after.pairingCode || after.legacyTokenRejectedSha256 || after.legacyTokenRejectedAt);
  EXPECT_TRUE(after.pairingAttempts.empty());
  EXPECT_EQ(after.pairingFailedAttempts, 0u);
  EXPECT_FALSE(stdfs::exists(*channel_routing::channel_history_path("telegram:42")));
  // The old token is removed from the keyring as well; otherwise a credential would stay behind
  // that no config points to.
  EXPECT_FALSE(keyring.entry(telegram_token_service(kBot), kBot));
  EXPECT_EQ(keyring.entry(telegram_token_service("orri_bot"), "orri_bot"), kConnectToken);
  // The new bot's updates are asked for from the beginning, with its own token.
  script({updates({})});
  // Counted after the connect, because the poller it started may already have sent one getUpdates
  // of its own.
  const std::size_t before = targets_with("/getUpdates?").size();
  poll(1);
  const auto polls = targets_with("/getUpdates?");
  ASSERT_EQ(polls.size(), before + 1);
  // The "&" after offset=1 keeps an offset such as 11 or 71 from passing.
  EXPECT_TRUE(polls.back().starts_with("/bot" + kConnectToken + "/getUpdates?offset=1&")) << polls.back();
}

TEST_F(TelegramPoll, AFailedTokenStoreLeavesTheFileAsItWas) {
  seed(paired_config());
  const std::string before = testing::read_file(*telegram_config_path());
  // The keyring refuses while the file is still the old one. Had the config been written first, it
  // would now name a bot whose token was never stored.
  keyring.fail("store", "no keyring daemon");
  const Invoked got = connect(kConnectToken);
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_EQ(got.answer["kind"], "io") << got.answer.dump();
  EXPECT_EQ(testing::read_file(*telegram_config_path()), before);
}

// ---- The poller ----

TEST_F(TelegramPoll, TheFirstPollAsksFromOffsetOneAndAnUnreadableSetUpWaits) {
  seed_connected(unpaired_config());
  const Invoked got = poll(1);
  EXPECT_EQ(got.answer, json::parse(R"({"cycles":1,"ended":false,"pauses":[]})")) << got.err;
  // The encoded part reads ["message"], so Telegram is asked for no other kind of update. With no
  // recorded id the offset is 1, and timeout=30 lets each request wait up to 30 seconds for news.
  EXPECT_EQ(targets_with("/getUpdates?"),
            std::vector<std::string>{"/bot" + kSendToken +
                                     "/getUpdates?offset=1&timeout=30&allowed_updates=%5B%22message%22%5D"});
  EXPECT_NE(got.err.find("[telegram] poller starting\n"), std::string::npos) << got.err;

  // A file that does not load: 5 s without a word; a token that is not there: 30 s with one.
  testing::write_file(*telegram_config_path(), "{ broken");
  const Invoked unreadable = poll(2);
  EXPECT_EQ(unreadable.answer["pauses"], json::parse("[5,5]")) << unreadable.err;
  EXPECT_EQ(occurrences(unreadable.err, "[telegram]"), 1u) << unreadable.err;
  // Uses seed, not seed_connected, so the config loads but its bot has no keyring entry. That is
  // the longer pause of the two.
  TelegramConfig tokenless_bot = unpaired_config();
  tokenless_bot.botUsername = "bot_without_entry";
  seed(tokenless_bot);
  const Invoked tokenless = poll(1);
  EXPECT_EQ(tokenless.answer["pauses"], json::parse("[30]")) << tokenless.err;
  EXPECT_NE(tokenless.err.find("[telegram] poller: token unavailable (io token not found); pausing 30s\n"),
            std::string::npos)
      << tokenless.err;
  // Still the single request of the first poll: neither an unreadable file nor a missing token
  // gets as far as Telegram.
  EXPECT_EQ(targets_with("/getUpdates?").size(), 1u);
}

TEST_F(TelegramPoll, ThreeConflictsInARowAreReportedOnceUntilAPollSucceeds) {
  seed_connected(unpaired_config());
  // Stays empty if a fourth poll never arrives, so the later comparison with true also proves that
  // the watcher got that far.
  std::optional<bool> pair_set_before_success;
  std::size_t polls_seen = 0;
  on_request([&](const testing::HttpRequest& request) {
    if (request.target.find("/getUpdates?") == std::string::npos) return;
    // The fourth request arrives once three conflicts have been dealt with and before its own good
    // answer is sent. That is the moment when the report must be in the file; after the success it
    // is gone again.
    if (++polls_seen == 4) pair_set_before_success = stored().competingReaderDetectedAt.has_value();
  });
  script({conflict(), conflict(), conflict(), updates({})});
  const Invoked got = poll(4);
  // Three conflicts give three pauses of 15 seconds; the good fourth poll adds none.
  EXPECT_EQ(got.answer, json::parse(R"({"cycles":4,"ended":false,"pauses":[15,15,15]})")) << got.err;
  EXPECT_EQ(pair_set_before_success, true);
  const std::string reported = "[telegram] poller: 3 consecutive conflicts; another process is reading this bot (" +
                               kConflictText + "); still polling\n";
  EXPECT_EQ(occurrences(got.err, reported), 1u) << got.err;
  EXPECT_EQ(occurrences(got.err, "[telegram] poller: conflict " + kConflictText + "; retrying in 15s\n"), 3u) << got.err;
  // The report comes before the third pause's line, and the all-clear after it.
  const std::size_t third_pause = got.err.rfind("; retrying in 15s\n");
  EXPECT_LT(got.err.find(reported), third_pause);
  EXPECT_GT(got.err.find("[telegram] poller: polls succeeding again; competing reader is gone\n"), third_pause)
      << got.err;
  const auto audits = audit_lines();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0]["kind"], "telegram.competing_reader_detected");
  EXPECT_EQ(audits[0]["severity"], "warning");
  EXPECT_EQ(audits[0]["surface"], "telegram");
  EXPECT_EQ(audits[0]["summary"], "Another process is long-polling the same Telegram bot");
  EXPECT_EQ(audits[0]["details"], (json{{"consecutiveConflicts", 3}, {"telegramDescription", kConflictText},
                                        {"pollerStillRunning", true}}));
  const TelegramConfig after = stored();
  EXPECT_FALSE(after.competingReaderDetectedAt || after.competingReaderDetail);

  // Another error breaks the run of conflicts but does not re-arm the report; five in a row
  // report once.
  script({conflict(), conflict(), conflict(), tg_refusal(502, "Bad Gateway"), conflict(), conflict(), conflict(),
          conflict()});
  const Invoked again = poll(8);
  // The third conflict reports, the 502 pauses 5 seconds instead of 15, and the four conflicts
  // after it reach three in a row again without a second report, as no poll has succeeded in
  // between.
  EXPECT_EQ(again.answer["pauses"], json::parse("[15,15,15,5,15,15,15,15]")) << again.err;
  EXPECT_NE(again.err.find("[telegram] poller: upstream Bad Gateway; retrying in 5s\n"), std::string::npos);
  EXPECT_EQ(occurrences(again.err, "consecutive conflicts"), 1u) << again.err;
  // One entry from the first run and one from this run, since the log keeps growing through the
  // test.
  EXPECT_EQ(audit_lines().size(), 2u);
  // A new process finds the pair in the file and clears it after its first good poll.
  ASSERT_TRUE(stored().competingReaderDetail);
  // The script is used up, so this poll gets an empty batch, which counts as a success. The new
  // process saw no conflict itself and can know of the earlier ones only from the file.
  const Invoked later = poll(1);
  EXPECT_NE(later.err.find("competing reader is gone"), std::string::npos) << later.err;
  EXPECT_FALSE(stored().competingReaderDetectedAt);
}

TEST_F(TelegramPoll, ARateLimitWaitsAsLongAsTelegramAsksWithinBounds) {
  seed_connected(unpaired_config());
  struct Case {
    std::optional<std::uint64_t> retry_after;
    std::uint64_t pause;
  };
  // The wait is held between 1 and 300 seconds: 0 becomes 1, so the poller does not spin, 1000
  // becomes 300, and 42 passes unchanged. With no wait named it is 30.
  for (const Case c : {Case{0, 1}, Case{1000, 300}, Case{std::nullopt, 30}, Case{42, 42}}) {
    script({tg_refusal(429, "Too Many Requests", c.retry_after)});
    const Invoked got = poll(1);
    EXPECT_EQ(got.answer["pauses"], json::array({c.pause})) << got.err;
    EXPECT_NE(got.err.find("[telegram] poller: rate_limited Too Many Requests; retrying in " + std::to_string(c.pause) +
                           "s\n"),
              std::string::npos)
        << got.err;
  }
}

TEST_F(TelegramPoll, ARejectedTokenSwitchesTheBridgeOffUntilItIsSwitchedOn) {
  seed_connected(paired_config());
  script({tg_refusal(401, "Unauthorized")});
  const std::uint64_t before = now_secs();
  const Invoked got = poll(3);
  // Three cycles were allowed and one was used: a rejected token ends the poller, since trying
  // again with the same token cannot help.
  EXPECT_EQ(got.answer, json::parse(R"({"cycles":1,"ended":true,"pauses":[]})")) << got.err;
  // Both log lines are searched as one string, so nothing may be logged between stopping and
  // exiting.
  EXPECT_NE(got.err.find("[telegram] poller: auth error (" + kRejectedText + "); stopping\n[telegram] poller exited\n"),
            std::string::npos)
      << got.err;
  const TelegramConfig off = stored();
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.disabledReason, kRejectedText);
  ASSERT_TRUE(off.disabledAt);
  EXPECT_GE(*off.disabledAt, before);
  // Switching itself off leaves the pairing alone, so a later switch-on finds the same owner.
  EXPECT_EQ(off.ownerChatId, kOwnerChat);
  const auto audits = audit_lines();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0]["kind"], "telegram.poller_self_disabled");
  EXPECT_EQ(audits[0]["summary"], "Telegram poller switched itself off: " + kRejectedText);
  EXPECT_TRUE(audits[0]["details"].is_null());
  const Invoked status = invoke("telegram_status");
  EXPECT_EQ(status.answer["disabledReason"], kRejectedText);
  EXPECT_EQ(status.answer["disabledAtSecs"], *off.disabledAt);
  EXPECT_FALSE(status.answer["enabled"].get<bool>());

  // Switched on again: the reason goes and a poller starts (it stays in its long poll).
  script({held_poll()});
  const Invoked on = invoke("telegram_set_enabled", R"({"args":{"enabled":true}})");
  // The command answers with the new state, so true means switched on; switching off answers
  // false.
  EXPECT_EQ(on.answer, true) << on.err;
  const TelegramConfig after = stored();
  EXPECT_TRUE(after.enabled);
  EXPECT_FALSE(after.disabledReason || after.disabledAt);
}

TEST_F(TelegramPoll, EachUpdateIsHandledThenRecorded) {
  seed_connected(unpaired_config());
  // Takes down the recorded update id as it stood when each reply was sent. The optional tells
  // "nothing recorded yet" apart from any id.
  std::vector<std::optional<std::int64_t>> offsets_at_send;
  on_request([&](const testing::HttpRequest& request) {
    if (request.target.ends_with("/sendMessage")) offsets_at_send.push_back(stored().lastUpdateId);
  });
  script({updates({private_message(10, kStranger, "hello")})});
  const Invoked first = poll(1);
  EXPECT_EQ(first.answer["pauses"], json::array()) << first.err;
  ASSERT_EQ(sent_messages().size(), 1u);
  EXPECT_EQ(sent_messages()[0],
            "Open Lumivane on your computer and ask your agent to call channels.pair for Telegram, then send the code "
            "it shows here.");
  EXPECT_EQ(stored().lastUpdateId, 10);

  TelegramConfig awaiting = stored();
  // The code is put straight into the file, so the test knows it without having to mint one. It
  // gets a fresh issue time along with it.
  awaiting.pairingCode = kCode;
  awaiting.pairingCodeIssuedAt = now_secs();
  seed(awaiting);
  // A wrong code and the right one arrive in the same batch, so the second must be judged against
  // what the first left in the file.
  script({updates({private_message(11, kStranger, "111111"), private_message(12, kStranger, kCode)})});
  const Invoked second = poll(1);
  // The last handled id was 10, so the next request starts at 11; asking from 11 on also tells
  // Telegram that 10 is done with.
  EXPECT_TRUE(targets_with("/getUpdates?").back().find("?offset=11&") != std::string::npos);
  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 3u) << second.err;
  // One wrong code out of five tries for a chat leaves four.
  EXPECT_TRUE(sent[1].ends_with(" 4 more tries from this chat.")) << sent[1];
  EXPECT_TRUE(sent[2].starts_with("✓ Paired. ")) << sent[2];
  // Each reply went out before its own update was recorded.
  EXPECT_EQ(offsets_at_send, (std::vector<std::optional<std::int64_t>>{std::nullopt, 10, 11}));
  const TelegramConfig paired = stored();
  EXPECT_EQ(paired.ownerChatId, kStranger);
  EXPECT_EQ(paired.lastUpdateId, 12);
  // Messages from a stranger while no owner is bound are ordinary pairing traffic and leave no
  // audit entry.
  EXPECT_TRUE(audit_lines().empty());
}

TEST_F(TelegramPoll, APairingMessageTriesNoMoreCodesThanItsSenderAndTheCodeHaveLeft) {
  const std::string sender = std::to_string(kStranger);
  // Grows through all cases, so no case reuses an update id that an earlier one has consumed.
  std::int64_t update = 100;
  for (const auto& c : pairing_budget::testing::pairing_message_cases(kCode)) {
    SCOPED_TRACE(c.label);
    TelegramConfig awaiting = unpaired_config();
    awaiting.pairingCode = kCode;
    awaiting.pairingCodeIssuedAt = now_secs();
    // A sender with no wrong tries has no record at all, not one that says 0.
    if (c.sender_wrong) awaiting.pairingAttempts = {{sender, c.sender_wrong}};
    awaiting.pairingFailedAttempts = c.code_wide;
    awaiting.lastUpdateId.reset();
    seed_connected(awaiting);
    // The replies of earlier cases stay in the server's list, so this mark is where the current
    // case's own replies begin.
    const std::size_t sent_before = sent_messages().size();
    script({updates({private_message(++update, kStranger, c.text)})});
    const Invoked got = poll(1);
    ASSERT_EQ(got.exit_code, 0) << got.err;
    const TelegramConfig after = stored();
    const auto sent = sent_messages();
    // The checks themselves live with the shared cases and get the state before and after. The
    // three texts are this bridge's openings for paired, for a chat out of tries and for a code
    // out of guesses.
    expect_pairing_end(c,
                       {.replies = {sent.begin() + static_cast<std::ptrdiff_t>(sent_before), sent.end()},
                        .owner_bound = after.ownerChatId.has_value(),
                        .code_kept = after.pairingCode.has_value(),
                        .attempts_before = awaiting.pairingAttempts,
                        .attempts = after.pairingAttempts,
                        .failed_total_before = awaiting.pairingFailedAttempts,
                        .failed_total = after.pairingFailedAttempts},
                       {"✓ Paired. ", "✗ Still not the current code, and this chat has used all its tries",
                        "✗ That code is wrong, and this code has now been guessed at"});
  }
}

TEST_F(TelegramPoll, AnUpdateAtOrBelowTheRecordedIdIsNeverHandledAgain) {
  // The next offset would be this value plus one, which does not fit the type, so the offset alone
  // cannot stop the update from coming back.
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  TelegramConfig awaiting = unpaired_config();
  awaiting.pairingCode = kCode;
  awaiting.pairingCodeIssuedAt = now_secs();
  seed_connected(awaiting);
  // The offset cannot move past the largest id: Telegram sends that update at every poll.
  const testing::HttpResponse stuck = updates({private_message(kLast, kStranger, "111111")});
  script({stuck, stuck, stuck, stuck});
  const Invoked got = poll(4);
  // The first poll handles the update and goes on at once. The other three bring nothing new and
  // wait 5 seconds each; without that wait, a batch that Telegram repeats immediately would turn
  // the poller into a busy loop.
  EXPECT_EQ(got.answer["pauses"], json::parse("[5,5,5]")) << got.err;
  ASSERT_EQ(sent_messages().size(), 1u) << got.err;
  EXPECT_TRUE(sent_messages()[0].ends_with(" 4 more tries from this chat.")) << sent_messages()[0];
  TelegramConfig after = stored();
  // Four deliveries of the same wrong guess cost the sender one try, not four.
  EXPECT_EQ(after.pairingAttempts, (std::vector<PairingAttemptRecord>{{std::to_string(kStranger), 1}}));
  EXPECT_EQ(after.lastUpdateId, kLast);

  // In one batch, only what lies above the recorded id is handled.
  after.lastUpdateId = 50;
  after.pairingAttempts.clear();
  after.pairingFailedAttempts = 0;
  seed(after);
  // Against a recorded 50, the updates 49 and 50 are skipped. The first 51 is handled and
  // recorded, which puts the second 51 at the recorded id, so it is skipped as well.
  script({updates({private_message(49, kStranger, "222222"), private_message(50, kStranger, "333333"),
                   private_message(51, kStranger, "444444"), private_message(51, kStranger, "555555")})});
  const Invoked batch = poll(1);
  EXPECT_EQ(batch.answer["pauses"], json::array()) << batch.err;
  // One reply from the first half of the test and one for "444444".
  EXPECT_EQ(sent_messages().size(), 2u) << batch.err;
  EXPECT_EQ(stored().pairingFailedAttempts, 1u);
  EXPECT_EQ(stored().lastUpdateId, 51);
}

TEST_F(TelegramPoll, AFailedUpdateIsReportedAndStillRecorded) {
  seed_connected(paired_config());
  // The first message comes from the owner and fails, as the owner credential cannot be loaded
  // here. The second shows whether the batch survives that failure.
  script({updates({private_message(20, kOwnerChat, "do x", kOwnerUser), private_message(21, kStranger, "hi")})});
  const Invoked got = poll(1);
  EXPECT_EQ(got.answer["pauses"], json::array()) << got.err;
  const std::string line = "[telegram] inbound update 20 failed: io load owner credential: ";
  ASSERT_NE(got.err.find(line), std::string::npos) << got.err;
  const auto audits = audit_lines();
  ASSERT_FALSE(audits.empty());
  EXPECT_EQ(audits[0]["kind"], "telegram.inbound.failed");
  EXPECT_EQ(audits[0]["summary"], "Telegram inbound message was not answered");
  EXPECT_EQ(audits[0]["details"]["errorKind"], "io");
  EXPECT_TRUE(audits[0]["details"]["errorMessage"].get<std::string>().starts_with("load owner credential: "));
  // The audit log holds a hash of the id's decimal text, so an entry can be matched to a known
  // update without naming it.
  EXPECT_EQ(audits[0]["details"]["updateIdSha256"], sha256_hex("20"));
  // The batch went on: the stranger's update was dropped and recorded too.
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[1]["kind"], "telegram.dropped_non_owner_chat");
  // The failed update 20 counts as done too. Leaving it unrecorded would fetch and fail it again
  // at each poll.
  EXPECT_EQ(stored().lastUpdateId, 21);
}

// ---- The other commands ----

TEST_F(TelegramPoll, DisconnectForgetsTheBotAndKeepsTheLegacyRecord) {
  TelegramConfig config = paired_config();
  config.lastUpdateId = 9;
  config.pairingCode = kCode;
  config.pairingAttempts = {{"99", 1}};
  config.pairingFailedAttempts = 1;
  config.competingReaderDetectedAt = 3;
  config.disabledReason = "earlier";
  config.legacyTokenRejectedSha256 = std::string(64, 'c');
  config.legacyTokenRejectedAt = 9;
  seed_connected(config);
  channel_routing::append_channel_history("telegram:42", "hello", "hi");
  const Invoked got = invoke("telegram_disconnect");
  EXPECT_EQ(got.answer, true) << got.err;
  const TelegramConfig after = stored();
  // All of these must be empty for the condition to be false: the bot, the binding, the offset,
  // the pairing code and both reports.
  EXPECT_FALSE(after.botUsername || after.botId || after.ownerChatId || after.ownerUserId || after.bindingGeneration ||
               after.lastUpdateId || after.pairingCode || after.pairingCodeIssuedAt || after.disabledReason ||
               after.disabledAt || after.competingReaderDetectedAt || after.competingReaderDetail);
  EXPECT_FALSE(after.enabled);
  EXPECT_TRUE(after.pairingAttempts.empty());
  EXPECT_EQ(after.pairingFailedAttempts, 0u);
  // Survives because it does not describe the bot being disconnected; connecting another bot is
  // what clears it.
  EXPECT_EQ(after.legacyTokenRejectedSha256, config.legacyTokenRejectedSha256);
  EXPECT_EQ(after.legacyTokenRejectedAt, 9u);
  EXPECT_FALSE(keyring.entry(telegram_token_service(kBot), kBot));
  EXPECT_FALSE(stdfs::exists(*channel_routing::channel_history_path("telegram:42")));

  // An unreadable file is replaced by a disconnected one.
  testing::write_file(*telegram_config_path(), "{ broken");
  // Disconnecting needs nothing from the old file, so it can go ahead where switching on must
  // refuse.
  EXPECT_EQ(invoke("telegram_disconnect").answer, true);
  EXPECT_FALSE(stored().botUsername);
}

TEST_F(TelegramPoll, SetEnabledLeavesAnUnreadableFileAndSwitchingOffStartsNothing) {
  testing::write_file(*telegram_config_path(), "{ broken");
  const Invoked refused = invoke("telegram_set_enabled", R"({"args":{"enabled":true}})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.answer["kind"], "parse");
  EXPECT_TRUE(refused.answer["message"].get<std::string>().starts_with("parse config: ")) << refused.answer.dump();
  // Switching on has to keep the rest of the config, which it cannot read here, so it refuses and
  // leaves the bytes alone.
  EXPECT_EQ(testing::read_file(*telegram_config_path()), "{ broken");

  TelegramConfig config = paired_config();
  config.disabledReason = kRejectedText;
  config.disabledAt = 5;
  seed_connected(config);
  const Invoked off = invoke("telegram_set_enabled", R"({"args":{"enabled":false}})");
  EXPECT_EQ(off.answer, false) << off.err;
  EXPECT_EQ(off.err.find("[telegram] poller starting"), std::string::npos) << off.err;
  const TelegramConfig after = stored();
  // The old reason goes when the user switches off as well: the bridge is now off by choice, and
  // an earlier token error would mislead.
  EXPECT_FALSE(after.enabled || after.disabledReason || after.disabledAt);
  EXPECT_TRUE(server().requests().empty());
}

// ---- In process ----

TEST_F(TelegramPoll, UnderTheHaltThePollerRetriesEveryFiveSecondsAndSendsNothing) {
  seed_connected(unpaired_config());
  engage_halt("test halt", false);
  ::testing::internal::CaptureStderr();
  // Runs the poller's body on this thread and collects its pauses instead of sleeping, so three
  // rounds pass at once.
  const poll_pacing::PollRun run = telegram_poller(poll_pacing::recorded(3));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.pauses, (std::vector<std::uint64_t>{5, 5, 5}));
  // A halt is not an end: the poller stays and looks again, so it can resume without being
  // restarted once the halt is lifted.
  EXPECT_FALSE(run.ended);
  EXPECT_EQ(occurrences(err, "[telegram] poller: halted "), 3u) << err;
  EXPECT_EQ(occurrences(err, "; retrying in 5s\n"), 3u) << err;
  // Not even getUpdates goes out under the halt, so waiting messages are neither fetched nor
  // acknowledged.
  EXPECT_TRUE(server().requests().empty());
}

// A switch-on that lands while the poller is on its way out finds the flag still set; the leaving
// poller then starts the next one itself.
TEST_F(TelegramPoll, ASwitchOnDuringThePollersExitIsNotLost) {
  seed_connected(unpaired_config());
  // Every poll is answered after the bridge was switched off behind it, so each poller leaves at
  // its next cycle.
  on_request([](const testing::HttpRequest& request) {
    if (request.target.find("/getUpdates?") == std::string::npos) return;
    TelegramConfig off = stored();
    off.enabled = false;
    (void)save_telegram_config(off);
  });
  std::mutex mutex;
  std::condition_variable changed;
  int exits = 0;
  bool released = false;
  std::string thread_name;
  // Called on the leaving poller's thread. The first exit is held here until the test releases it,
  // which keeps the gap open for the switch-on; the second one passes straight through.
  set_telegram_poller_exit_hook_for_testing([&] {
    // pthread_getname_np fails with a buffer under 16 bytes, the longest thread name with its
    // terminating zero.
    std::array<char, 32> name{};
    pthread_getname_np(pthread_self(), name.data(), name.size());
    std::unique_lock hold(mutex);
    thread_name = name.data();
    ++exits;
    changed.notify_all();
    // Waiting gives up the mutex, so the test thread can look at exits and set released. The time
    // limit keeps a failed test from hanging the poller for good.
    if (exits == 1) changed.wait_for(hold, 30s, [&] { return released; });
  });
  commands::CommandRegistry registry;
  register_telegram_remote_commands(registry);

  ::testing::internal::CaptureStderr();
  start();
  {
    std::unique_lock hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, 30s, [&] { return exits == 1; }));
  }
  // The poller has decided to leave but still counts as running, which is what makes the switch-on
  // below decline to start another.
  EXPECT_TRUE(telegram_poller_running());
  // Writes enabled to the file and finds a poller running. Nothing but the leaving poller's own
  // second look at the file can now bring polling back.
  auto on = registry.invoke_text("telegram_set_enabled", R"({"args":{"enabled":true}})");
  ASSERT_TRUE(on) << on.error().message;
  {
    std::lock_guard hold(mutex);
    // Set under the mutex, so the change cannot slip in between the waiter's check and its sleep.
    released = true;
    changed.notify_all();
  }
  {
    std::unique_lock hold(mutex);
    // The second exit belongs to the poller started by the first. It polls once, is switched off
    // by the watcher in the same way and leaves.
    EXPECT_TRUE(changed.wait_for(hold, 30s, [&] { return exits == 2; }));
  }
  // The running flag is cleared some time after the hook returns, so the test looks repeatedly, up
  // to a limit, instead of once.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (telegram_poller_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(telegram_poller_running());
  // Together the three counts tell the story: one start declined, two pollers started, one poll
  // made by each.
  EXPECT_EQ(occurrences(err, "[telegram] poller already running\n"), 1u) << err;
  EXPECT_EQ(occurrences(err, "[telegram] poller starting\n"), 2u) << err;
  EXPECT_EQ(targets_with("/getUpdates?").size(), 2u);
  // A thread of its own, its whole name within the kernel's 15 bytes.
  EXPECT_EQ(thread_name, "telegram-poller");
  // Done here and not left to the destructor, since the hook refers to this function's mutex and
  // counters.
  set_telegram_poller_exit_hook_for_testing(nullptr);
}

TEST_F(TelegramPoll, StartIsSilentUnlessTheFileIsUnreadable) {
  TelegramConfig switched_off = paired_config();
  switched_off.enabled = false;
  // Switched on but with no bot to poll for, which is a normal state and not worth a log line.
  TelegramConfig no_bot;
  no_bot.enabled = true;
  struct Case {
    // An empty value stands for a file that does not parse.
    std::optional<TelegramConfig> seeded;
    std::string err;
  };
  const std::vector<Case> cases = {
      {switched_off, ""},
      {no_bot, ""},
      {std::nullopt, "[telegram] start: load_config failed (parse parse config: "},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, so the cases do not depend on each other's order.
    if (c.seeded) seed(*c.seeded);
    else testing::write_file(*telegram_config_path(), "{ broken");
    ::testing::internal::CaptureStderr();
    start();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
    } else {
      // "parse parse config" is no slip: the first word is the error's kind, the rest the start of
      // its message. What lies between start and end is the JSON library's own wording and is left
      // open.
      EXPECT_TRUE(err.starts_with(c.err)) << err;
      EXPECT_TRUE(err.ends_with("); skipping\n")) << err;
    }
    EXPECT_FALSE(telegram_poller_running());
  }
  EXPECT_TRUE(server().requests().empty());
}

}  // namespace
}  // namespace orrivel::telegram_remote::send_testing::poll_testing
