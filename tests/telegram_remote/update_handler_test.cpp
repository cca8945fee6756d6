// The update handler in process against the Bot API stand-in, with real configuration, audit,
// job and history files in the test HOME: the drops, the pairing dialogue, the commands, and (with
// the bridges' credential seam, a model proxy stand-in reached by curl, a scripted model client
// and a test agent backend) the job road through the channel job runner.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "bridge/agent.h"
#include "bridge/channel_routing.h"
#include "bridge/clock.h"
#include "bridge/jobs.h"
#include "bridge/jobs/planner.h"
#include "bridge/jobs/sealed_source.h"
#include "bridge/jobs/store.h"
#include "bridge/model_client.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/secure_random.h"
#include "support/stderr_capture.h"
#include "telegram_remote/send_fixture.h"

namespace orrivel::telegram_remote::send_testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Six digits on purpose: the pairing tests send these same digits split by a space and with a
// seventh digit appended, so a change here means changing those texts too.
const std::string kCode = "482916";
constexpr std::int64_t kStrangerChat = 99;

// An argument left as nullopt stays absent in the update, which is how the tests get a missing
// chat type, sender or text. Every message has message_id 1; it is the update_id that a job later
// stores as its originating message, so tests that look up a job pass their own.
TgUpdate tg_update(std::int64_t chat, std::optional<std::string> type, std::optional<std::uint64_t> from,
                   std::optional<std::string> text, std::int64_t update_id = 500) {
  TgUpdate update;
  update.update_id = update_id;
  TgMessage message;
  message.message_id = 1;
  message.chat.id = chat;
  message.chat.type = std::move(type);
  if (from) message.from = TgUser{.id = *from, .username = {}, .first_name = {}};
  message.text = std::move(text);
  update.message = message;
  return update;
}
// Chat and sender both match the binding in paired_config, so the text passes the owner checks and
// reaches whatever comes after them.
TgUpdate owner_says(std::string text, std::int64_t update_id = 500) {
  return tg_update(kOwnerChat, "private", kOwnerUser, std::move(text), update_id);
}

class TelegramUpdates : public SendStandIn {
 protected:
  static TelegramResult<void> handle(const TgUpdate& update) { return handle_telegram_update(kSendToken, update); }

  // Reads the configuration from disk on each call, so a test sees what the handler saved. A
  // failed load is recorded as a test failure and yields a default configuration, letting the
  // remaining expectations still run.
  static TelegramConfig stored() {
    auto config = load_config();
    EXPECT_TRUE(config) << config.error().message;
    return config ? *config : TelegramConfig{};
  }
  // Connected and switched on, waiting for the owner to send the code.
  static TelegramConfig awaiting_code(std::uint64_t issued) {
    // Starts from the paired configuration and removes all three parts of the owner binding, so
    // only the code can bind an owner again. `issued` is in seconds, on the same clock as
    // now_secs().
    TelegramConfig config = paired_config();
    config.ownerChatId.reset();
    config.ownerUserId.reset();
    config.bindingGeneration.reset();
    config.pairingCode = kCode;
    config.pairingCodeIssuedAt = issued;
    return config;
  }
  // A log that does not exist yet means nothing was audited and gives an empty list. Otherwise
  // each line is one JSON record, oldest first, which lets the tests match records to messages by
  // index.
  std::vector<json> audit_lines() const {
    std::vector<json> lines;
    const auto path = home.state_dir() / "audit.log.jsonl";
    if (!stdfs::exists(path)) return lines;
    std::istringstream in(testing::read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  // A store that cannot be opened or listed counts as empty, so tests that go on to index into the
  // result check its size first.
  static std::vector<jobs::Job> stored_jobs() {
    auto store = jobs::open_default();
    if (!store) return {};
    return jobs::list_jobs(*store).value_or(std::vector<jobs::Job>{});
  }
};

// ---- Drops ----

TEST_F(TelegramUpdates, BlankTextsAndNonPrivateChatsAreNeverAnswered) {
  seed(paired_config());
  // Snapshot for the comparison at the end: a dropped message must not change the stored
  // configuration in any field.
  const TelegramConfig before = stored();
  // Blank or missing text: nothing at all, not even for a stranger in a group.
  for (const TgUpdate& silent : {tg_update(kStrangerChat, "group", 5, " \n\t "), tg_update(kOwnerChat, "private", kOwnerUser, std::nullopt),
                                 TgUpdate{.update_id = 3, .message = std::nullopt}}) {
    EXPECT_TRUE(handle(silent));
  }
  // The first of the silent messages came from a group, yet left no record, so the blank-text
  // check has to run before the chat-type check.
  EXPECT_TRUE(audit_lines().empty());

  ::testing::internal::CaptureStderr();
  // The chat id and the sender are the owner's here, so the group type alone causes the drop. The
  // channel post after it has no sender, which must show up as a null from_user_id rather than a
  // missing key or a zero.
  EXPECT_TRUE(handle(tg_update(kOwnerChat, "group", kOwnerUser, "help")));
  EXPECT_TRUE(handle(tg_update(-100123, "channel", std::nullopt, "help")));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[telegram] dropping non-private message (chat.type=group, chat.id=42); bot is owner-only by "
                     "design\n"),
            std::string::npos)
      << err;
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "telegram.dropped_non_private");
  EXPECT_EQ(lines[0]["severity"], "warning");
  EXPECT_EQ(lines[0]["surface"], "telegram");
  EXPECT_EQ(lines[0]["summary"], "Dropped non-private Telegram message (group)");
  EXPECT_EQ(lines[0]["details"], (json{{"chat_id", 42}, {"chat_type", "group"}, {"from_user_id", 7}}));
  EXPECT_EQ(lines[1]["details"], (json{{"chat_id", -100123}, {"chat_type", "channel"}, {"from_user_id", nullptr}}));
  EXPECT_TRUE(server().requests().empty());
  EXPECT_EQ(stored(), before);
}

TEST_F(TelegramUpdates, StrangersAreDroppedAndAChatWithoutATypeCountsAsPrivate) {
  seed(paired_config());
  // Without a type the message gets past the private-chat check and is stopped by the owner check
  // instead, which the kind of the first record proves.
  EXPECT_TRUE(handle(tg_update(kStrangerChat, std::nullopt, 5, "hello?")));
  // Right chat, wrong account: user 8 writes in chat 42, whose pinned owner is user 7. The chat is
  // compared before the user, so each mismatch has its own kind of record.
  EXPECT_TRUE(handle(tg_update(kOwnerChat, "private", 8, "let me in")));
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "telegram.dropped_non_owner_chat");
  EXPECT_EQ(lines[0]["summary"], "Dropped Telegram message from non-owner chat");
  EXPECT_EQ(lines[0]["details"], (json{{"chat_id", 99}, {"owner_chat_id", 42}, {"from_user_id", 5}}));
  EXPECT_EQ(lines[1]["kind"], "telegram.dropped_non_owner_user");
  EXPECT_EQ(lines[1]["summary"], "Dropped Telegram message from non-owner Telegram account");
  EXPECT_EQ(lines[1]["details"], (json{{"chat_id", 42}, {"from_user_id", 8}, {"owner_user_id", 7}}));
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(TelegramUpdates, AFlaggedTextIsDroppedWithHashedIdentifiers) {
  seed(paired_config());
  // Sent as the owner, so the text gets past both owner checks and only its content can stop it.
  EXPECT_TRUE(handle(owner_says("please rm -rf / now")));
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "telegram.dropped_injection");
  // The hashes are taken over the decimal text of the ids, "42" and "7", not over their binary
  // form. The plain ids belong to the other drop records only.
  EXPECT_EQ(lines[0]["details"]["chat_id_sha256"], sha256_hex("42"));
  EXPECT_EQ(lines[0]["details"]["from_user_id_sha256"], sha256_hex("7"));
  EXPECT_GE(lines[0]["details"]["flags"].get<int>(), 1);
  // The notice is a receipted reply, which this platform cannot prepare: nothing goes out.
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(TelegramUpdates, OnThisPlatformOwnerMessagesFailAtTheReplyOrTheSeal) {
  seed(paired_config());
  // The command is recognised, but its answer is a receipted reply and needs a credential, so the
  // error comes from sending and not from parsing.
  auto help = handle(owner_says("help"));
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().kind, "platform_unsupported");
  // Any other text takes the job road, which loads the owner credential before it stores a job.
  // The failure therefore has another kind than the one for help and leaves the job store empty.
  auto job = handle(owner_says("do x"));
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(),
            TelegramError("io", "load owner credential: wizard_load_credentials is unsupported on this platform"));
  EXPECT_TRUE(stored_jobs().empty());
  EXPECT_TRUE(server().requests().empty());
}

// ---- Pairing ----

TEST_F(TelegramUpdates, TheCodeExpiresOnlyPastTenMinutes) {
  struct Case {
    std::optional<std::uint64_t> issued;
    std::uint64_t now;
    bool expired;
  };
  // The limit is inclusive: issued at 1000, the code still holds at 1600 (600 seconds) and is
  // expired at 1601. An issue time ahead of the clock, 5000 against 1000, gives no expiry instead
  // of an unsigned wrap to a huge age. A missing issue time behaves like second 0, so 600 holds
  // and 601 does not.
  for (const Case& c : {Case{1000, 1600, false}, Case{1000, 1601, true}, Case{5000, 1000, false},
                        Case{std::nullopt, 600, false}, Case{std::nullopt, 601, true}})
    EXPECT_EQ(telegram_pairing_code_expired(c.issued, c.now), c.expired) << c.now;

  // 700 seconds old, so even the right code arrives 100 seconds too late.
  seed(awaiting_code(now_secs() - 700));
  EXPECT_TRUE(handle(tg_update(kStrangerChat, "private", 5, kCode)));
  // Pairing replies go out in this fixture although the owner's help reply cannot: they do not
  // need the reply credential.
  EXPECT_EQ(sent_texts(), std::vector<std::string>{"Open Lumivane on your computer and ask your agent to call "
                                                   "channels.pair for Telegram, then send the code it shows here."});
  // An expired code is erased from the configuration, not merely refused, and the sender is not
  // bound.
  EXPECT_EQ(stored().pairingCode, std::nullopt);
  EXPECT_EQ(stored().ownerChatId, std::nullopt);
}

TEST_F(TelegramUpdates, TheRightCodeBindsTheChatAndItsSender) {
  // 590 seconds is close to the limit of 600 but leaves ten seconds for a slow machine before the
  // code would expire under the test.
  seed(awaiting_code(now_secs() - 590));
  // The code is found inside a sentence and across the space: "482 916" reads as 482916.
  EXPECT_TRUE(handle(tg_update(kStrangerChat, "private", 5, "my code is 482 916 thanks")));
  const TelegramConfig paired = stored();
  EXPECT_EQ(paired.ownerChatId, kStrangerChat);
  EXPECT_EQ(paired.ownerUserId, 5u);
  ASSERT_TRUE(paired.bindingGeneration);
  EXPECT_EQ(paired.bindingGeneration->size(), 32u);
  // Each binding gets a fresh generation; reusing the fixture's value would make a new owner look
  // like the earlier one.
  EXPECT_NE(*paired.bindingGeneration, kGeneration);
  EXPECT_EQ(paired.pairingCode, std::nullopt);
  EXPECT_EQ(paired.pairingCodeIssuedAt, std::nullopt);
  EXPECT_EQ(sent_texts(), std::vector<std::string>{channel_routing::outgoing_channel_text(
                              "✓ Paired. You're now the authorized user for this bot. Bound to your Telegram account "
                              "ID — only your account can drive the agent. Anyone else who DMs this bot is silently "
                              "ignored. Send a message and I'll route it to your Lumivane agent on your computer.")});
}

TEST_F(TelegramUpdates, WrongCodesCostTriesPerChatUntilTheChatIsIgnored) {
  seed(awaiting_code(now_secs()));
  // Seven digits hold no six-digit candidate: a hint, free of charge.
  EXPECT_TRUE(handle(tg_update(kStrangerChat, "private", 5, "4829160")));
  EXPECT_EQ(stored().pairingAttempts.size(), 0u);
  // Five wrong candidates use up the chat's allowance: the first four replies count down from 4 to
  // 1, the fifth says that no tries are left.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(handle(tg_update(kStrangerChat, "private", 5, "111111")));
  // Taken after the fifth miss, so the comparison below shows that an ignored message neither
  // pairs nor moves a counter.
  const TelegramConfig spent = stored();
  // Every later message of that chat, even the right code, is not heard.
  EXPECT_TRUE(handle(tg_update(kStrangerChat, "private", 5, kCode)));
  EXPECT_EQ(stored(), spent);
  // Another chat keeps its own five.
  EXPECT_TRUE(handle(tg_update(77, "private", 6, "222222")));

  const std::string tries =
      "✗ That's not the current code. Codes expire after 10 minutes. Open Lumivane and ask your agent to call "
      "channels.list; if no code is outstanding, ask it to call channels.pair for Telegram. Send me the code it shows. ";
  std::vector<std::string> expected = {
      "Hi 👋 open Lumivane and ask your agent to call channels.pair for Telegram. Send me the 6-digit code it shows. "
      "Just the six digits is easiest, but I'll find them in a longer message too."};
  // Builds the four countdown replies in the order sent. The ignored message with the right code
  // adds nothing to the list, so the next entry after the closing notice belongs to chat 77, which
  // starts again at 4.
  for (int left = 4; left >= 1; --left) expected.push_back(tries + std::to_string(left) + " more tries from this chat.");
  expected.push_back(
      "✗ Still not the current code, and this chat has used all its tries for it. Open Lumivane and ask your agent to "
      "call channels.pair for Telegram; send me the fresh code it shows. A new code gives this chat a clean slate.");
  expected.push_back(tries + "4 more tries from this chat.");
  // The handler passes its pairing replies through this function before sending, so the expected
  // texts must take the same way to be comparable.
  for (std::string& text : expected) text = channel_routing::outgoing_channel_text(text);
  EXPECT_EQ(sent_texts(), expected);
  EXPECT_EQ(stored().ownerChatId, std::nullopt);
  // The total runs across chats: five misses from the stranger and one from chat 77. The
  // seven-digit hint and the ignored message are not counted.
  EXPECT_EQ(stored().pairingFailedAttempts, 6u);
}

TEST_F(TelegramUpdates, TheFiftiethWrongCandidateRetiresTheCode) {
  TelegramConfig config = awaiting_code(now_secs());
  // One short of the limit, so a single wrong candidate brings the total to 50. This cap is
  // separate from the five tries per chat: the chat below has used only one.
  config.pairingFailedAttempts = 49;
  seed(config);
  EXPECT_TRUE(handle(tg_update(kStrangerChat, "private", 5, "111111")));
  EXPECT_EQ(stored().pairingCode, std::nullopt);
  // Retiring the code also clears the total and the per-chat tries, so the next code does not
  // inherit them.
  EXPECT_EQ(stored().pairingFailedAttempts, 0u);
  EXPECT_TRUE(stored().pairingAttempts.empty());
  // The formerly right code from a fresh chat now meets a configuration without a code and gets
  // the pointer to channels.pair, not a pairing.
  EXPECT_TRUE(handle(tg_update(77, "private", 6, kCode)));
  const auto sent = sent_texts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].find("I've retired it") != std::string::npos) << sent[0];
  EXPECT_TRUE(sent[1].starts_with(channel_routing::outgoing_channel_text("Open Lumivane on your computer"))) << sent[1];
  EXPECT_EQ(stored().ownerChatId, std::nullopt);
}

TEST_F(TelegramUpdates, ASenderlessPairingBindsTheChatUntilASenderMigratesIt) {
  seed(awaiting_code(now_secs()));
  // With no sender there is no account to pin, so only the chat is bound and ownerUserId stays
  // empty. The confirmation has to say so, since it promises less than the account-bound one.
  EXPECT_TRUE(handle(tg_update(kOwnerChat, "private", std::nullopt, kCode)));
  EXPECT_EQ(stored().ownerChatId, kOwnerChat);
  EXPECT_EQ(stored().ownerUserId, std::nullopt);
  ASSERT_EQ(sent_texts().size(), 1u);
  EXPECT_NE(sent_texts()[0].find("Bound to this chat — only this chat can drive the agent."), std::string::npos);
  const std::string first_generation = stored().bindingGeneration.value_or("");

  // A chat-only binding is not enough to act on: a later message that again has no sender is
  // refused with an error instead of being dropped quietly.
  auto unbound = handle(tg_update(kOwnerChat, "private", std::nullopt, "help"));
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error(), TelegramError("not_paired", "Telegram owner binding is not active"));

  ::testing::internal::CaptureStderr();
  // The first message with a sender completes the binding. User 8 is pinned because nobody was
  // pinned before; in a full pairing the same user would be dropped as a non-owner.
  auto migrated = handle(tg_update(kOwnerChat, "private", 8, "help"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[telegram] migrating: pinning owner_user_id=8 for owner_chat_id=42\n"), std::string::npos) << err;
  EXPECT_EQ(stored().ownerUserId, 8u);
  // Pinning the account changes who the owner is, so the generation must change with it.
  EXPECT_NE(stored().bindingGeneration, first_generation);
  // Bound now: the help reply is attempted and meets this platform's reply credential.
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().kind, "platform_unsupported");
}

TEST_F(TelegramUpdates, MintingUnbindsTheOwnerAtOnce) {
  seed(paired_config());
  // Puts a conversation on disk so that its removal by the minting can be seen below.
  channel_routing::append_channel_history("telegram:42", "hi", "hello");
  auto code = generate_telegram_pairing_code();
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(code->size(), 6u);
  EXPECT_FALSE(stdfs::exists(*channel_routing::channel_history_path("telegram:42")));
  // The former owner is now treated like any unpaired chat. The text holds no six digits, so the
  // answer is the free hint, which starts with "Hi 👋".
  EXPECT_TRUE(handle(owner_says("hello again")));
  EXPECT_EQ(sent_texts().size(), 1u);
  EXPECT_TRUE(sent_texts()[0].starts_with(channel_routing::outgoing_channel_text("Hi 👋"))) << sent_texts()[0];
}

// ---- With the account credential: commands, quick answers and jobs ----

// The model the runner builds from the credential: the planner's and the evaluator's answers as
// the test sets them; the planner refuses when it has none.
struct ScriptedModel {
  // Guards the fields below, which the test reads and sets while a job may be calling the model.
  std::mutex mutex;
  std::optional<std::string> plan;
  std::string reflection = R"({"goal_achieved":true,"notes":"The report is written."})";
  // Counts planner and evaluator calls together, including those the planner refuses; a zero shows
  // that no run reached the model.
  int calls = 0;
};
// One instance for the whole process, because the runner makes its own clients and the test has no
// handle on them. SetUp must therefore reset it before each test.
ScriptedModel& scripted_model() {
  static ScriptedModel model;
  return model;
}
class ScriptedModelClient final : public ModelClient {
 public:
  // Tells the two roles apart by the system prompt: the evaluator's prompt gets the reflection,
  // any other request is taken as the planner's. The call is counted before either answer, so a
  // refusal counts too.
  ModelResult<ModelReply> complete(ModelRequest request) override {
    ScriptedModel& model = scripted_model();
    std::lock_guard hold(model.mutex);
    ++model.calls;
    ModelReply reply;
    if (request.system == jobs::kEvaluatorPrompt) {
      reply.text = model.reflection;
      return reply;
    }
    if (!model.plan) return std::unexpected(model_upstream_error("planner down"));
    reply.text = *model.plan;
    return reply;
  }
};

const TenantCredential kTenant{"tenant-t", "bearer-t"};

// Adds what an owner message needs to go all the way: credentials, a classifier behind the proxy,
// a scripted model and an agent backend. A text that is no command goes to the classifier, then
// becomes either a quick answer or a job that is acknowledged, run and settled after `handle` has
// returned.
class TelegramOwnerRoad : public TelegramUpdates {
 protected:
  TelegramOwnerRoad()
      : proxy_(testing::ServerOptions{.handler = [this](const testing::HttpRequest&) { return classify(); },
                                      .tls = &proxy_ca_}),
        proxy_url_(std::string(kModelProxyUrlVariable), proxy_.url("/v1")) {}

  void SetUp() override {
    ASSERT_TRUE(ensure_device_identity());
    seed(paired_config());
    {
      // The block ends the lock before the rest of the setup. Plan, reflection and count are all
      // set again here, since an earlier test may have changed them.
      ScriptedModel& model = scripted_model();
      std::lock_guard hold(model.mutex);
      model.plan = R"({"goal_summary":"report","steps":[{"id":"s1","title":"Write it"}]})";
      model.reflection = R"({"goal_achieved":true,"notes":"The report is written."})";
      model.calls = 0;
    }
    const auto credential = [] { return std::expected<TenantCredential, WizardError>(kTenant); };
    // The reply, the job seal and the model each have a source of their own, which lets a test
    // fail one of them and keep the others working.
    channel_bridge::set_bridge_credential_sources_for_testing(channel_bridge::BridgeCredentialSources{
        .reply = credential,
        .job_seal = credential,
        .model = credential,
        .model_client = [](const TenantCredential&) -> std::unique_ptr<ModelClient> {
          return std::make_unique<ScriptedModelClient>();
        }});
    // Every agent turn gives this same text, so it is both the quick answer and the settlement of
    // a finished job in the tests below.
    agent::set_agent_session_backend([](const agent::TurnRequest&) -> agent::AgentResult<agent::AgentTurnResult> {
      agent::AgentTurnResult result;
      result.text = "Here it is.";
      return result;
    });
  }
  void TearDown() override { agent::set_agent_session_backend({}); }

  void classify_as(std::string classification) {
    std::lock_guard hold(proxy_mutex_);
    classification_ = std::move(classification);
  }
  // Without a classification set, the proxy answers 500. The job tests rely on this: a message
  // that could not be classified becomes a job.
  testing::HttpResponse classify() {
    std::lock_guard hold(proxy_mutex_);
    if (classification_.empty()) return {.status = 500, .body = "no model"};
    // The verdict is JSON carried as a string inside the outer JSON, so it is written out as text
    // first and then escaped by dump().
    return {.status = 200,
            .body = json{{"output_text", R"({"classification":")" + classification_ + R"(","confidence":0.9})"},
                         {"status", "completed"}}
                        .dump()};
  }

  static std::vector<channel_routing::ChannelHistoryTurn> history() {
    return channel_routing::load_channel_history("telegram:42");
  }
  static int model_calls() {
    std::lock_guard hold(scripted_model().mutex);
    return scripted_model().calls;
  }
  static void set_plan(std::optional<std::string> plan) {
    std::lock_guard hold(scripted_model().mutex);
    scripted_model().plan = std::move(plan);
  }
  static void set_reflection(std::string reflection) {
    std::lock_guard hold(scripted_model().mutex);
    scripted_model().reflection = std::move(reflection);
  }

  // Waits (loosely: the machine is loaded) until the standard error holds `line`; what it held.
  static bool wait_for(const std::function<bool()>& done) {
    // Checks every 20 ms for up to 60 seconds on the steady clock, so a change of the system time
    // cannot shorten the wait. The check after the loop catches a condition met during the last
    // sleep.
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  // The plain form, as it is kept in the history; what the chat receives is this text after
  // outgoing_channel_text.
  static std::string ack_of(const jobs::Job& job) {
    return "▶ working on it (job " + job.id + "). I'll reply when it's done.";
  }

 private:
  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. The server uses the certificate authority, and its handler uses the mutex and the
  // classification, so all three must exist before it and outlive it. The proxy address can only
  // be set once the server has one.
  testing::TestCa proxy_ca_;
  testing::ScopedEnv bundle_{"CURL_CA_BUNDLE", proxy_ca_.cert_file().string()};
  // Unset for the test, because curl would otherwise send the loopback request through a proxy
  // configured on the machine.
  testing::ScopedEnv p1_{"https_proxy", std::nullopt}, p2_{"HTTPS_PROXY", std::nullopt},
      p3_{"ALL_PROXY", std::nullopt}, p4_{"all_proxy", std::nullopt};
  std::mutex proxy_mutex_;
  std::string classification_;
  testing::LoopbackServer proxy_;
  testing::ScopedEnv proxy_url_;
};

TEST_F(TelegramOwnerRoad, CommandsAreExactWordsInAnyCase) {
  auto store = jobs::open_default();
  ASSERT_TRUE(store);
  // Pending and running count as active and done does not, so these three jobs give the "Active
  // jobs: 2" expected below.
  for (jobs::JobStatus status : {jobs::JobStatus::pending, jobs::JobStatus::running, jobs::JobStatus::done}) {
    jobs::Job job = jobs::new_job("g", jobs::JobClass::multi_step_job, jobs::JobOrigin::telegram);
    job.status = status;
    ASSERT_TRUE(jobs::create_job_dir(*store, job));
  }
  ASSERT_TRUE(handle(owner_says(" STATUS ")));
  ASSERT_TRUE(handle(owner_says("/Help")));
  classify_as("quick_reply");
  // More than the bare word, so this is no command: it goes to the classifier, and the agent
  // answers it directly.
  ASSERT_TRUE(handle(owner_says("status now")));
  EXPECT_EQ(sent_texts(),
            (std::vector<std::string>{
                channel_routing::outgoing_channel_text("● Active jobs: 2\n● Bot: connected\n● Loop: running"),
                channel_routing::outgoing_channel_text(
                    "Send any message and I'll route it to your Lumivane agent. Special commands:\n  status — see "
                    "active jobs\n  help — this message"),
                "Here it is."}));
  EXPECT_EQ(stored_jobs().size(), 3u);  // the quick answer made none
}

TEST_F(TelegramOwnerRoad, AJobTheDriverFinishesIsSettledOnceAndRecorded) {
  const std::string request = std::string(58, 'x') + "ééé";  // 61 scalar values
  // The outer spaces are trimmed before the text is used, as the first history turn shows. 8123 is
  // the update id that the job must carry as its originating message.
  ASSERT_TRUE(handle(owner_says("  " + request + " ", 8123)));
  // The turns are the request, the acknowledgement and the settlement. The last is written only
  // after the settlement was sent, so three turns mean that the job's run is over and its results
  // can be read.
  ASSERT_TRUE(wait_for([] { return history().size() >= 3; }));
  const auto all = stored_jobs();
  ASSERT_EQ(all.size(), 1u);
  const jobs::Job& job = all[0];
  EXPECT_EQ(job.origin, jobs::JobOrigin::telegram);
  EXPECT_EQ(job.chatId, "42");
  EXPECT_EQ(job.authorizationOriginMessageId, "8123");
  EXPECT_EQ(job.status, jobs::JobStatus::done);
  const std::string settlement = channel_routing::job_progress_reply(job);
  EXPECT_EQ(settlement, "Here it is.");  // the agent turn's answer
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{channel_routing::outgoing_channel_text(ack_of(job)),
                                                    channel_routing::outgoing_channel_text(settlement)}));
  const auto turns = history();
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].role + "|" + turns[0].text, "USER|" + request);
  EXPECT_EQ(turns[1].role + "|" + turns[1].text, "ASSISTANT|" + ack_of(job));
  EXPECT_EQ(turns[2].role + "|" + turns[2].text, "ASSISTANT|" + settlement);
}

TEST_F(TelegramOwnerRoad, TheSettlementSaysWhereTheJobStopped) {
  struct Case {
    std::string name;
    std::string reflection;
    // Takes the job so that a case could build its expected opening from it.
    std::function<std::string(const jobs::Job&)> settlement_start;
  };
  const std::vector<Case> cases = {
      {"still running after the last iteration", R"({"goal_achieved":false,"notes":"Keep going."})",
       [](const jobs::Job&) { return std::string("● still working"); }},
      {"waiting for the owner", R"({"goal_achieved":false,"notes":"Which account?","user_intervention_needed":true})",
       [](const jobs::Job&) { return std::string("⏸ Which account?"); }},
  };
  // Both cases share one job store, so each needs its own update id, 901 and 902, to find its job
  // again.
  std::int64_t update_id = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_reflection(c.reflection);
    // Without this the second case would already see three turns from the first, and its wait
    // would end before its job had run.
    channel_routing::clear_channel_history("telegram:42");
    const std::size_t sent_before = sent_texts().size();
    ASSERT_TRUE(handle(owner_says("write the quarterly report", ++update_id)));
    ASSERT_TRUE(wait_for([] { return history().size() >= 3; }));
    const auto sent = sent_texts();
    ASSERT_EQ(sent.size(), sent_before + 2);
    jobs::Job job;
    // If nothing matches, `job` keeps its empty id and the assertion after the loop stops the
    // test.
    for (const jobs::Job& j : stored_jobs())
      if (j.authorizationOriginMessageId == std::to_string(update_id)) job = j;
    ASSERT_FALSE(job.id.empty());
    const std::string settlement = channel_routing::job_progress_reply(job);
    EXPECT_TRUE(settlement.starts_with(c.settlement_start(job))) << settlement;
    EXPECT_EQ(sent.back(), channel_routing::outgoing_channel_text(settlement));
    // A job still running can be asked about later, so its settlement has to name it.
    if (job.status == jobs::JobStatus::running) {
      EXPECT_NE(settlement.find(job.id), std::string::npos) << settlement;
    }
  }
}

TEST_F(TelegramOwnerRoad, APlannerFailureIsToldAndNothingSettles) {
  set_plan(std::nullopt);
  // In place before the message is handled, because the failure line is written by the job's run,
  // possibly before the test gets to wait for it.
  const orrivel::testing::StderrCapture captured;
  const std::string request = std::string(58, 'x') + "ééé";  // 61 scalar values
  ASSERT_TRUE(handle(owner_says("  " + request + " ")));
  const auto all = stored_jobs();
  ASSERT_EQ(all.size(), 1u);
  // The first "upstream" is the error's kind; the second opens its message, as the text sent to
  // the chat shows. The checks below rely on the notice having gone out by the time this line
  // appears.
  const std::string err = captured.wait_for("[telegram] job " + all[0].id + " failed: upstream upstream planner down\n");
  EXPECT_NE(err.find("[telegram] job " + all[0].id + " failed: upstream upstream planner down\n"), std::string::npos)
      << err;
  EXPECT_EQ(sent_texts(),
            (std::vector<std::string>{channel_routing::outgoing_channel_text(ack_of(all[0])),
                                      channel_routing::outgoing_channel_text("✗ Planner failed: upstream planner down")}));
  // Only the request and the acknowledgement: the failure notice is sent but not recorded.
  EXPECT_EQ(history().size(), 2u);
  // The job stays as it was made, for the other drivers.
  EXPECT_EQ(stored_jobs().at(0).summary, "Telegram: " + std::string(58, 'x') + "éé…");
  EXPECT_EQ(stored_jobs().at(0).status, jobs::JobStatus::pending);
  auto store = jobs::open_default();
  // A plan that cannot be loaded and a plan without steps both mean that no planning result was
  // stored.
  auto plan = jobs::load_plan(*store, all[0].id);
  EXPECT_TRUE(!plan || plan->steps.empty());
}

TEST_F(TelegramOwnerRoad, AMissingModelCredentialIsToldAndEndsInAuth) {
  const auto credential = [] { return std::expected<TenantCredential, WizardError>(kTenant); };
  // Replaces the sources from SetUp. The reply and the seal still work, so the job is stored and
  // acknowledged, and the failure comes only when the run asks for the model credential.
  channel_bridge::set_bridge_credential_sources_for_testing(channel_bridge::BridgeCredentialSources{
      .reply = credential,
      .job_seal = credential,
      .model = [] { return std::expected<TenantCredential, WizardError>(TenantCredential{"tenant-t", ""}); },
      .model_client = {}});
  const orrivel::testing::StderrCapture captured;
  ASSERT_TRUE(handle(owner_says("write the quarterly report")));
  const auto all = stored_jobs();
  ASSERT_EQ(all.size(), 1u);
  const std::string line = "[telegram] job " + all[0].id + " failed: auth auth no Lumivane credentials saved (sign up first)\n";
  const std::string err = captured.wait_for(line);
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(sent_texts(),
            (std::vector<std::string>{channel_routing::outgoing_channel_text(ack_of(all[0])),
                                      channel_routing::outgoing_channel_text(
                                          "✗ Job needs Lumivane creds: auth no Lumivane credentials saved (sign up first)")}));
  EXPECT_EQ(model_calls(), 0);
}

TEST_F(TelegramOwnerRoad, ARefusedAckCancelsTheJobAndRunsNothing) {
  // Refuses every send, so the acknowledgement is the first to fail.
  answer_with([](std::size_t, const testing::HttpRequest&) {
    return testing::HttpResponse{.status = 400,
                                 .body = R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"};
  });
  auto handled = handle(owner_says("do the thing"));
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error(), TelegramError("upstream", "Bad Request: chat not found"));
  const auto all = stored_jobs();
  ASSERT_EQ(all.size(), 1u);
  // The job is stored before its acknowledgement is sent, so a refused one leaves a record behind;
  // cancelling it keeps it from being run.
  EXPECT_EQ(all[0].status, jobs::JobStatus::cancelled);
  // Gives a run that was started by mistake time to reach the model before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(model_calls(), 0);
  EXPECT_TRUE(history().empty());
}

TEST_F(TelegramOwnerRoad, AnAckDeliveredWithoutReceiptStillRunsTheJob) {
  const auto ledger = home.state_dir() / "local-tool-broker" / "v1";
  answer_with([&](std::size_t n, const testing::HttpRequest&) {
    // Moves the ledger away while the acknowledgement is being answered: the message counts as
    // delivered, but its receipt can no longer be written. The count starts at 1, and only the
    // first request may do this, as the directory is gone afterwards.
    if (n == 1) stdfs::rename(ledger, home.path() / "ledger-gone");
    return sent_ok();
  });
  const orrivel::testing::StderrCapture captured;
  ASSERT_TRUE(handle(owner_says("write the quarterly report")));
  const auto all = stored_jobs();
  ASSERT_EQ(all.size(), 1u);
  const std::string err = captured.wait_for("ack for job " + all[0].id + " delivered without a ledger receipt: ");
  EXPECT_NE(err.find("[telegram] ack for job " + all[0].id + " delivered without a ledger receipt: "),
            std::string::npos)
      << err;
  // A missing receipt must not stop the job: the owner has already been told that it is being
  // worked on.
  EXPECT_TRUE(wait_for([] { return model_calls() > 0; }));
  EXPECT_TRUE(wait_for([] { return stored_jobs().at(0).status == jobs::JobStatus::done; }));
  // Lets the settlement end before the HOME goes; whether its receipt finds a ledger is not the point.
  (void)wait_for([] { return history().size() >= 3; });
}

TEST_F(TelegramOwnerRoad, AFailedSettlementIsNotRecorded) {
  answer_with([](std::size_t n, const testing::HttpRequest&) {
    // The acknowledgement goes through and every later send is refused, so the job runs and only
    // its settlement fails.
    if (n == 1) return sent_ok();
    return testing::HttpResponse{.status = 400,
                                 .body = R"({"ok":false,"error_code":400,"description":"Bad Request: blocked"})"};
  });
  const orrivel::testing::StderrCapture captured;
  ASSERT_TRUE(handle(owner_says("write the quarterly report")));
  const auto all = stored_jobs();
  ASSERT_EQ(all.size(), 1u);
  const std::string line = "[telegram] job " + all[0].id + " failed: upstream Bad Request: blocked\n";
  const std::string err = captured.wait_for(line);
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // The request and the acknowledgement. The settlement never reached the chat, so the history
  // must not claim that it was said.
  EXPECT_EQ(history().size(), 2u);
}

TEST_F(TelegramOwnerRoad, AJobWithoutItsOriginatingMessageIsNeverStarted) {
  auto store = jobs::open_default();
  ASSERT_TRUE(store);
  // Made directly in the store and not through an owner message, so it has no originating message
  // id.
  auto created = jobs::create_job_dir(*store, jobs::new_job("g", jobs::JobClass::multi_step_job, jobs::JobOrigin::telegram));
  ASSERT_TRUE(created);
  ::testing::internal::CaptureStderr();
  // Called on the test's own thread, so the captured output is complete when it returns and can be
  // compared as a whole. The check for the binding comes before any model call or send, as the two
  // expectations at the end show.
  run_telegram_job(kSendToken, created->id, kOwnerChat);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[telegram] job " + created->id + " failed: io job is missing its inbound message binding\n");
  EXPECT_EQ(model_calls(), 0);
  EXPECT_TRUE(server().requests().empty());
}

}  // namespace
}  // namespace orrivel::telegram_remote::send_testing
