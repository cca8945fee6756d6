// The legacy bot adoption and the start-up containment task against the Bot API stand-in and the
// session keyring: the adoption's outcomes in process, then the whole task as start-up runs it,
// one `invoke --net test_startup_containment` per start on a fixture HOME.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "bridge/secure_random.h"
#include "support/fake_program.h"
#include "support/fake_secret_tool.h"
#include "support/keyring.h"
#include "telegram_remote/send_fixture.h"

namespace orrivel::telegram_remote::send_testing {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Kind = LegacyAdoptionOutcome::Kind;

// Must equal the username in get_me_ok: the adoption stores the token and the configuration under
// the name getMe returns, while the expectations and the keyring clean-up use this constant.
const std::string kAdoptBot = "adopt_test_bot";
// Has the shape telegram_token_shape accepts, digits, a colon and 35 letters, so the adoption gets
// as far as the request.
const std::string kLegacyToken = "5550001:" + std::string(35, 'L');

// The id and username given here are what the tests later expect as botId and botUsername.
testing::HttpResponse get_me_ok() {
  return {.status = 200, .body = R"({"ok":true,"result":{"id":5550001,"is_bot":true,"username":"adopt_test_bot"}})"};
}

class LegacyAdoption : public SendStandIn {
 protected:
  void SetUp() override {
    ORRIVEL_REQUIRE_SESSION_KEYRING();
    // getUpdates is held open, as a long poll with nothing new is.
    answer_with([](std::size_t, const testing::HttpRequest& r) {
      // Matched by substring because the token is part of the request path. Whatever is neither
      // getMe nor getUpdates is answered as a sent message, which the start-up tests need for
      // their notice.
      if (r.target.find("/getMe") != std::string::npos) return get_me_ok();
      if (r.target.find("/getUpdates") != std::string::npos) return testing::HttpResponse{.never_answer = true};
      return sent_ok();
    });
  }
  // The keyring entry is not part of the temporary home, so it has to be removed explicitly. Doing
  // it in the destructor covers tests that stop at a failed assertion, and keyring_lock is still
  // held, because members are destroyed only after this body.
  ~LegacyAdoption() override { delete_telegram_bot_token(kAdoptBot); }

  stdfs::path studio_file() const { return home.state_dir() / "agent-runtime" / "openclaw.json"; }
  stdfs::path telegram_file() const { return home.state_dir() / "telegram" / "config.json"; }
  // Replaces the whole file, so nothing of an earlier entry survives into the next case of a loop.
  void legacy_entry(const json& telegram) { testing::write_file(studio_file(), json{{"channels", {{"telegram", telegram}}}}.dump()); }
  void legacy_bot(const json& allow_from, bool enabled = true) {
    // The token is wrapped in blanks and a newline on purpose. The tests expect the bare
    // kLegacyToken in the keyring and in the digest, so the adoption has to trim it first.
    legacy_entry({{"botToken", "  " + kLegacyToken + "\n"}, {"allowFrom", allow_from}, {"enabled", enabled}});
  }
  static TelegramConfig stored() {
    auto config = load_config();
    EXPECT_TRUE(config) << config.error().message;
    // After a failed load the caller gets an empty configuration: the failure is already recorded,
    // and the remaining expectations run without dereferencing an error.
    return config ? *config : TelegramConfig{};
  }
  std::vector<json> audit_lines() const {
    std::vector<json> lines;
    std::istringstream in(testing::read_file(home.state_dir() / "audit.log.jsonl"));
    // A line that is not valid JSON makes parse throw and so fails the test; the log must hold one
    // complete object per line.
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  // Shows whether a token was sent out at all, which the returned outcome alone cannot tell.
  std::size_t get_me_calls() {
    std::size_t n = 0;
    for (const auto& r : server().requests()) n += r.target.find("/getMe") != std::string::npos;
    return n;
  }

  // Tests of this fixture share one bot name in one session keyring, so two running at once could
  // delete each other's entry. The lock lasts as long as the fixture object.
  testing::KeyringItemsLock keyring_lock{"telegram-legacy-adoption"};
};

TEST(LegacyPrePairing, OnlyOneSigned64BitDecimalNamesTheOwnerChat) {
  struct Case {
    std::vector<std::string> allow;
    std::optional<std::int64_t> owner;
  };
  // 9223372036854775807 is 2^63 - 1 and still fits; one more must give no owner instead of
  // wrapping to a negative id. A leading sign is accepted, but not without digits, and blanks are
  // not trimmed as they are for the token. Two entries name no owner even when both are numbers,
  // since nothing says which one it is.
  const Case cases[] = {
      {{"123456789"}, 123456789},
      {{"+42"}, 42},
      {{"-1001"}, -1001},
      {{"9223372036854775807"}, INT64_MAX},
      {{"-9223372036854775808"}, INT64_MIN},
      {{"9223372036854775808"}, std::nullopt},
      {{"123", "456"}, std::nullopt},
      {{"name"}, std::nullopt},
      {{"tg:123"}, std::nullopt},
      {{"12.5"}, std::nullopt},
      {{"+"}, std::nullopt},
      {{""}, std::nullopt},
      {{" 12"}, std::nullopt},
      {{}, std::nullopt},
  };
  // The message looks at allow[0] only after checking for the empty list, which is one of the
  // rows.
  for (const Case& c : cases)
    EXPECT_EQ(legacy_pre_paired_chat(c.allow), c.owner) << (c.allow.empty() ? "(none)" : c.allow[0]);
}

// An allow list that names no single chat does not stop the adoption; it only leaves the owner
// chat unset. Entries may be JSON numbers or strings, as the rows with 123456789 and "name" show.
TEST_F(LegacyAdoption, AdoptsTheBotWithTheOwnerChatOnlyFromOneNumericEntry) {
  struct Case {
    json allow;
    std::optional<std::int64_t> owner;
  };
  // A group id stays the owner chat: only private chats ever reach the handler's owner checks.
  const Case cases[] = {{json::array({123456789}), 123456789},
                        {json::array({"123", "456"}), std::nullopt},
                        {json::array({"name"}), std::nullopt},
                        {json::array({-1001}), -1001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allow.dump());
    // With the previous row's configuration still there, the adoption would return
    // AlreadyConfigured at once. The audit log goes too, so that one line per row can be expected.
    stdfs::remove(telegram_file());
    stdfs::remove(home.state_dir() / "audit.log.jsonl");
    legacy_bot(c.allow);
    const LegacyAdoptionOutcome got = adopt_legacy_telegram_bot();
    // Compares the whole outcome, so the message has to be empty on success.
    EXPECT_EQ(got, (LegacyAdoptionOutcome{.kind = Kind::Adopted, .username = kAdoptBot, .pre_paired = c.owner.has_value()}));
    const TelegramConfig config = stored();
    EXPECT_EQ(config.botUsername, kAdoptBot);
    EXPECT_EQ(config.botId, 5550001u);
    EXPECT_EQ(config.ownerChatId, c.owner);
    // The legacy entry names at most a chat, never a user. With the user unset, load_config does
    // not treat the file as paired and adds no bindingGeneration.
    EXPECT_EQ(config.ownerUserId, std::nullopt);
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(load_telegram_bot_token(kAdoptBot).value_or(""), kLegacyToken);
    const auto audit = audit_lines();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["kind"], "telegram.legacy_adopted");
    EXPECT_EQ(audit[0]["severity"], "info");
    EXPECT_EQ(audit[0]["surface"], "telegram");
    EXPECT_EQ(audit[0]["summary"], "Adopted pre-cutover Telegram bot @adopt_test_bot");
    EXPECT_EQ(audit[0]["details"],
              (json{{"botUsername", kAdoptBot}, {"legacyChannelEnabled", true}, {"prePaired", c.owner.has_value()}}));
    EXPECT_EQ(legacy_adoption_line(got), "[telegram] adopted pre-cutover bot @adopt_test_bot (pre-paired: " +
                                             std::string(c.owner ? "true" : "false") + ")\n");
  }
  // Connected now: the next start does not look again.
  EXPECT_EQ(adopt_legacy_telegram_bot().kind, Kind::AlreadyConfigured);
  // One request for each of the four rows and none for the extra call above: the check for a
  // connected bot comes before the network.
  EXPECT_EQ(get_me_calls(), 4u);
}

TEST_F(LegacyAdoption, NoUsableEntryIsNothingToAdoptWithoutARequestOrAuditOrLine) {
  // In turn: a token without a colon, one with five characters after the colon, a number in place
  // of text, and an array where the entry should be an object.
  const json cases[] = {
      json{{"botToken", "5550001" + std::string(35, 'L')}},  // no colon
      json{{"botToken", "5550001:short"}},
      json{{"botToken", 5550001}},
      json::array({kLegacyToken}),
  };
  for (const json& entry : cases) {
    legacy_entry(entry);
    const LegacyAdoptionOutcome got = adopt_legacy_telegram_bot();
    EXPECT_EQ(got.kind, Kind::NothingToAdopt) << entry;
    EXPECT_EQ(legacy_adoption_line(got), std::nullopt);
  }
  // A file cut off in the middle and, after it, no file at all count as nothing to adopt, not as a
  // failure, so neither would write a line at start-up.
  testing::write_file(studio_file(), "{\"channels\":");
  EXPECT_EQ(adopt_legacy_telegram_bot().kind, Kind::NothingToAdopt);
  stdfs::remove(studio_file());
  EXPECT_EQ(adopt_legacy_telegram_bot().kind, Kind::NothingToAdopt);
  EXPECT_EQ(get_me_calls(), 0u);
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "audit.log.jsonl"));
  EXPECT_FALSE(stdfs::exists(telegram_file()));
}

TEST_F(LegacyAdoption, ARejectedTokenIsRememberedAndNotTriedAgain) {
  // Replaces the answers from SetUp; a 401 is Telegram's definite refusal of a token.
  answer_with([](std::size_t, const testing::HttpRequest&) {
    return testing::HttpResponse{.status = 401, .body = R"({"ok":false,"error_code":401,"description":"Unauthorized"})"};
  });
  legacy_bot(json::array({42}));
  const LegacyAdoptionOutcome first = adopt_legacy_telegram_bot();
  ASSERT_EQ(first.kind, Kind::Failed);
  EXPECT_TRUE(first.message.starts_with("getMe rejected the legacy token: ")) << first.message;
  // The digest is taken over the trimmed token and ties the refusal to exactly this one, without
  // writing the token itself into the configuration.
  EXPECT_EQ(stored().legacyTokenRejectedSha256, sha256_hex(kLegacyToken));
  EXPECT_TRUE(stored().legacyTokenRejectedAt.has_value());
  // The configuration file now exists but names no bot, so the next call is not stopped as
  // AlreadyConfigured and reaches the comparison with the digest.
  EXPECT_EQ(stored().botUsername, std::nullopt);
  auto audit = audit_lines();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["kind"], "telegram.legacy_adoption_failed");
  EXPECT_EQ(audit[0]["severity"], "warning");
  EXPECT_EQ(audit[0]["summary"], first.message);
  EXPECT_EQ(audit[0]["details"], nullptr);

  // The second call fails from the stored digest alone. It still returns a message and a start-up
  // line, but sends no request and adds no audit record, so repeated starts do not fill the log.
  const LegacyAdoptionOutcome second = adopt_legacy_telegram_bot();
  EXPECT_EQ(second, (LegacyAdoptionOutcome{
                        .kind = Kind::Failed,
                        .message = "the pre-cutover token was rejected by Telegram earlier; a new token is needed"}));
  EXPECT_EQ(legacy_adoption_line(second),
            "[telegram] legacy adoption failed: the pre-cutover token was rejected by Telegram earlier; a new token is "
            "needed\n");
  EXPECT_EQ(get_me_calls(), 1u);
  EXPECT_EQ(audit_lines().size(), 1u);
}

// A time-out is no verdict on the token: audited, but the next start tries again.
TEST_F(LegacyAdoption, ASilentBotApiIsAFailureWithoutADigest) {
  // The request is accepted but gets no reply, so the adoption has to run into its own time limit.
  answer_with([](std::size_t, const testing::HttpRequest&) { return testing::HttpResponse{.never_answer = true}; });
  legacy_bot(json::array());
  const LegacyAdoptionOutcome got = adopt_legacy_telegram_bot();
  ASSERT_EQ(got.kind, Kind::Failed);
  // The message begins as it does for a real refusal; only the absent digest below tells the two
  // cases apart.
  EXPECT_TRUE(got.message.starts_with("getMe rejected the legacy token: ")) << got.message;
  EXPECT_EQ(stored().legacyTokenRejectedSha256, std::nullopt);
  const auto audit = audit_lines();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["kind"], "telegram.legacy_adoption_failed");
}

// The username is the key for both the keyring entry and the configuration, so without it nothing
// can be stored. No configuration file appears, hence no digest either: the token itself was not
// refused.
TEST_F(LegacyAdoption, ABotWithoutUsernameFails) {
  answer_with([](std::size_t, const testing::HttpRequest&) {
    return testing::HttpResponse{.status = 200, .body = R"({"ok":true,"result":{"id":5550001,"is_bot":true}})"};
  });
  legacy_bot(json::array());
  EXPECT_EQ(adopt_legacy_telegram_bot(),
            (LegacyAdoptionOutcome{.kind = Kind::Failed, .message = "legacy bot has no username"}));
  EXPECT_EQ(audit_lines().size(), 1u);
  EXPECT_FALSE(stdfs::exists(telegram_file()));
}

TEST_F(LegacyAdoption, ACorruptConfigurationCountsAsEmptyAndIsReplaced) {
  // Cut-off JSON, which load_config reports as a parse error. The adoption must not stop at that
  // error, or a damaged file would block it at each start.
  testing::write_file(telegram_file(), "{\"botUsername\": ");
  legacy_bot(json::array({"77"}), false);
  EXPECT_EQ(adopt_legacy_telegram_bot().kind, Kind::Adopted);
  // stored() itself checks that the file loads again, so the broken text was replaced and not
  // extended.
  const TelegramConfig config = stored();
  EXPECT_EQ(config.botUsername, kAdoptBot);
  EXPECT_EQ(config.ownerChatId, 77);
  EXPECT_TRUE(config.enabled);  // the legacy entry's own switch is only reported
  EXPECT_EQ(audit_lines().at(0)["details"]["legacyChannelEnabled"], false);
}

// The failures after getMe, with the stand-in of `secret-tool` in place of the session keyring.
class LegacyAdoptionStore : public SendStandIn {
 protected:
  // The keyring member is constructed before this body runs. Any request gets the getMe success,
  // so a failure in these tests can only come from a later step.
  LegacyAdoptionStore() {
    answer_with([](std::size_t, const testing::HttpRequest&) { return get_me_ok(); });
    testing::write_file(home.state_dir() / "agent-runtime" / "openclaw.json",
                        json{{"channels", {{"telegram", {{"botToken", kLegacyToken}, {"allowFrom", {1}}}}}}}.dump());
  }
  std::vector<json> audit_lines() const {
    std::vector<json> lines;
    std::istringstream in(testing::read_file(home.state_dir() / "audit.log.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  // Its entries can be read directly and its operations told to fail. The session keyring is not
  // involved, so these tests need neither the lock nor the clean-up of LegacyAdoption.
  testing::FakeSecretTool keyring;
};

TEST_F(LegacyAdoptionStore, AKeyringFailureStopsBeforeTheConfiguration) {
  // Only the store operation is made to fail, the first step after a successful getMe.
  keyring.fail("store", "no keyring daemon");
  const LegacyAdoptionOutcome got = adopt_legacy_telegram_bot();
  ASSERT_EQ(got.kind, Kind::Failed);
  EXPECT_TRUE(got.message.starts_with("keychain write failed: ")) << got.message;
  // The token is stored before the configuration is written. In the opposite order this failure
  // would leave a configuration naming a bot whose token cannot be found.
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "telegram" / "config.json"));
  const auto audit = audit_lines();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["summary"], got.message);
}

// The token stays in the keyring: the next start, with a writable file, adopts the bot.
TEST_F(LegacyAdoptionStore, AConfigurationWriteFailureKeepsTheStoredToken) {
  // A regular file where the directory belongs makes the write fail for root as well, which
  // permission bits would not do.
  testing::write_file(home.state_dir() / "telegram", "not a directory");
  const LegacyAdoptionOutcome got = adopt_legacy_telegram_bot();
  ASSERT_EQ(got.kind, Kind::Failed);
  EXPECT_TRUE(got.message.starts_with("config write failed: ")) << got.message;
  // Failure does not roll the keyring back: the entry stays under the service and account that a
  // later load would use.
  EXPECT_EQ(keyring.entry(telegram_token_service(kAdoptBot), kAdoptBot), kLegacyToken);
  EXPECT_EQ(audit_lines().size(), 1u);
}

// ---- The start-up task ----

struct Started {
  // Stays -1 until a run has filled it in, so an unused value cannot pass for a successful exit.
  int exit_code = -1;
  json answer;
  std::string err;
};

class StartupContainment : public LegacyAdoption {
 protected:
  // Written in mixed case while the planted legacy account says house_test_bot, so the two match
  // only if case is ignored.
  static constexpr const char* kStudioBot = "House_Test_Bot";

  Started start_up() {
    const testing::ProgramResult run =
        testing::run_program({ORRIVEL_INVOKE_PATH, "--net", net_file(), "test_startup_containment", "{}"}, {}, 60s);
    // Without exceptions, unreadable output becomes a discarded value, so the test can still
    // report the exit code and the error text.
    return {run.exit_code, json::parse(run.out, nullptr, false), run.err};
  }
  stdfs::path legacy_file() const { return home.path() / ".openclaw" / "openclaw.json"; }
  stdfs::path env_dir() const { return home.path() / ".openclaw" / "service-env"; }
  stdfs::path plugin_dir() const { return home.state_dir() / "agent-runtime" / "plugins" / "brenic-context"; }
  static mode_t mode_of(const stdfs::path& path) {
    struct stat st {};
    // Gives 0 for a missing file without recording a failure; a comparison with 0600 then fails by
    // itself.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // Every regular file below HOME with its bytes and mode.
  std::map<std::string, std::pair<std::string, mode_t>> files() const {
    // Only regular files are collected, so an added or removed empty directory does not show in
    // the comparison. net.json is left out as well.
    std::map<std::string, std::pair<std::string, mode_t>> out;
    for (const auto& e : stdfs::recursive_directory_iterator(home.path()))
      if (e.is_regular_file() && e.path().filename() != "net.json")
        out[e.path().string()] = {testing::read_file(e.path()), mode_of(e.path())};
    return out;
  }
  std::vector<std::string> backups_of(const stdfs::path& file) const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(file.parent_path()))
      if (e.path().filename().string().starts_with(file.filename().string() + ".pre-")) out.push_back(e.path().string());
    // A directory is listed in no fixed order. Sorting by name puts the copies in the order of
    // their suffixes, and the test takes the first as the oldest.
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::ScopedEnv test_commands_{"ORRIVEL_INVOKE_TEST_COMMANDS", "1"};
};

// Plants each kind of legacy trace and starts twice. The first start has to clear them, report
// once and inform the owner; the second has to find nothing left to do.
TEST_F(StartupContainment, AContainedInstallationIsQuietAtTheNextStartAndThePollerStarts) {
  // A connected and paired bot rules out adoption and provides both the chat for the notice and
  // the bot the poller needs.
  TelegramConfig config = paired_config(kStudioBot);
  seed(config);
  ASSERT_TRUE(store_telegram_bot_token(kStudioBot, kSendToken));
  const std::string studio_plugin = plugin_dir().string();
  testing::write_file(plugin_dir() / "index.js", "x");
  // The same traces go into both configuration files. That is why the report counts two
  // deregistered paths but one plugin directory, and lists each of the two pins twice.
  const json plugin_traces = {{"plugins", {{"load", {{"paths", {studio_plugin}}}}, {"entries", {{"brenic-context", {{"enabled", true}}}}}}},
                              {"env", {{"ORRIVEL_STUDIO_BIN", "/opt/x"}, {"ORRIVEL_STUDIO_BIN_SHA256", "ab"}}}};
  testing::write_file(studio_file(), plugin_traces.dump());
  json legacy = plugin_traces;
  // Account a uses the studio's own bot, by name and token, and is the reader to disable. Account
  // b belongs to another bot and must stay enabled, as must the channel as a whole.
  legacy["channels"]["telegram"] = {{"enabled", true},
                                    {"accounts",
                                     {{"a", {{"name", "house_test_bot"}, {"enabled", true}, {"botToken", kSendToken}}},
                                      {"b", {{"name", "another_bot"}, {"enabled", true}}}}}};
  // The hook is only reported, not removed: it stays in the expected file, sets gmailHookPresent
  // and adds the Gmail paragraph to the notice.
  legacy["hooks"]["gmail"] = {{"account", "me@example.com"}};
  testing::write_file(legacy_file(), legacy.dump());
  // One file for each treatment: .env is already owner-only and not counted, gateway.env is
  // tightened from 0644, and the copy with a number at the end is deleted.
  const std::pair<const char*, mode_t> env_files[] = {{".env", 0600}, {"gateway.env", 0644}, {"gateway.env.1700000000", 0644}};
  for (const auto& [name, mode] : env_files) {
    // The mode is set explicitly after the write, because the mode of a newly created file depends
    // on the umask.
    testing::write_file(env_dir() / name, "TOKEN=secret");
    ::chmod((env_dir() / name).c_str(), mode);
  }
  const std::string studio_before = testing::read_file(studio_file());
  const std::string legacy_before = testing::read_file(legacy_file());

  const Started first = start_up();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.answer, (json{{"pollerStarted", true}}));
  EXPECT_NE(first.err.find("[legacy-gateway] contained the legacy runtime (plugin dirs=1, deregistered=2, readers "
                           "disabled=1, secrets deleted=1, permissions tightened=1); restart: not supervised here\n"),
            std::string::npos)
      << first.err;

  // Both files rewritten in byte order, each after an owner-only copy of what it held.
  json want_legacy = json::parse(legacy_before);
  // The expectation is the original with just these places changed, so any other edit by the task
  // fails the comparison. Emptied containers stay as [] and {} and are not dropped.
  want_legacy["plugins"]["load"]["paths"] = json::array();
  want_legacy["plugins"]["entries"] = json::object();
  want_legacy["env"] = json::object();
  want_legacy["channels"]["telegram"]["accounts"]["a"]["enabled"] = false;
  EXPECT_EQ(testing::read_file(legacy_file()), orrivel::json::dump_pretty(want_legacy));
  EXPECT_EQ(json::parse(testing::read_file(studio_file())),
            (json{{"plugins", {{"load", {{"paths", json::array()}}}, {"entries", json::object()}}}, {"env", json::object()}}));
  const auto legacy_copies = backups_of(legacy_file());
  ASSERT_EQ(legacy_copies.size(), 2u);  // the cull's, then the reader's
  // The oldest copy must hold the untouched original. A copy taken after the cull would already
  // lack the plugin entries.
  EXPECT_EQ(testing::read_file(legacy_copies[0]), legacy_before);
  const auto studio_copies = backups_of(studio_file());
  ASSERT_EQ(studio_copies.size(), 1u);
  EXPECT_EQ(testing::read_file(studio_copies[0]), studio_before);
  for (const auto& copy : legacy_copies) EXPECT_EQ(mode_of(copy), 0600u) << copy;
  EXPECT_EQ(mode_of(studio_copies[0]), 0600u);
  EXPECT_FALSE(stdfs::exists(plugin_dir()));
  EXPECT_FALSE(stdfs::exists(env_dir() / "gateway.env.1700000000"));
  EXPECT_EQ(mode_of(env_dir() / "gateway.env"), 0600u);
  EXPECT_EQ(mode_of(env_dir() / ".env"), 0600u);
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "weak-entropy-rotation-v1.json"));  // switched off here

  const auto audit = audit_lines();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["kind"], "runtime.legacy_gateway_contained");
  // Lists with doubled values hold one entry per configuration file. configError and
  // gatewayRestart are null, as no configuration error arose and no gateway was restarted.
  EXPECT_EQ(audit[0]["details"],
            (json{{"clearedPins", {"ORRIVEL_STUDIO_BIN", "ORRIVEL_STUDIO_BIN_SHA256", "ORRIVEL_STUDIO_BIN",
                                   "ORRIVEL_STUDIO_BIN_SHA256"}},
                  {"configError", nullptr},
                  {"deregisteredPaths", {studio_plugin, studio_plugin}},
                  {"gatewayRestart", nullptr},
                  {"gmailHookPresent", true},
                  {"permissionsTightened", {(env_dir() / "gateway.env").string()}},
                  {"readersDisabled", {legacy_file().string()}},
                  {"removedConfigEntry", true},
                  {"removedDirectories", {studio_plugin}},
                  {"secretsDeleted", {(env_dir() / "gateway.env.1700000000").string()}}}));

  // The owner heard of it, Gmail paragraph included, from the studio's own bot.
  std::vector<std::string> notices;
  // Selects by the full path with the studio bot's token, so the poller's own requests are ignored
  // and a notice sent through another bot would not count.
  for (const auto& r : server().requests())
    if (r.target == "/bot" + kSendToken + "/sendMessage") notices.push_back(json::parse(r.body)["text"]);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("Housekeeping: another process on this machine was reading the same Telegram bot"));
  EXPECT_TRUE(notices[0].ends_with("\n\nOne thing that rode on it: the scheduled Gmail digest was delivered by that "
                                   "process, so it will stop arriving. Ask me to set it up again and I will run it "
                                   "natively."));
  EXPECT_EQ(get_me_calls(), 0u);  // a bot was connected: nothing to adopt

  // Taken after the first start, so it includes the audit log and the backup copies. Equality
  // after the second start therefore also rules out another audit line, another copy or a changed
  // mode.
  const auto before = files();
  const Started second = start_up();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.answer, (json{{"pollerStarted", true}}));
  EXPECT_EQ(second.err.find("[legacy-gateway]"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("[telegram] adopted"), std::string::npos) << second.err;
  EXPECT_EQ(files(), before);
}

TEST_F(StartupContainment, TheAdoptedBotIsServedAtOnceAndItsLineWritten) {
  // No Telegram configuration is planted, so the poller can start only if the adoption in the same
  // run has finished before it looks for a bot.
  legacy_bot(json::array({123456789}));
  const Started started = start_up();
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.answer, (json{{"pollerStarted", true}}));
  EXPECT_NE(started.err.find("[telegram] adopted pre-cutover bot @adopt_test_bot (pre-paired: true)\n"),
            std::string::npos)
      << started.err;
  // Read in the test process from the file the started program wrote, which shows that the
  // adoption was saved and not just announced.
  EXPECT_EQ(stored().ownerChatId, 123456789);
}

TEST_F(StartupContainment, WithoutAHomeOnlyThePollersStartSpeaks) {
  // Fetched while HOME is still set. start_up would ask for it only after the variable is gone, so
  // the run is spelled out here.
  const std::string net = net_file();
  testing::ScopedEnv no_home("HOME", std::nullopt);
  const testing::ProgramResult run =
      testing::run_program({ORRIVEL_INVOKE_PATH, "--net", net, "test_startup_containment", "{}"}, {}, 60s);
  // A missing home is no failure of the task: it ends normally and merely reports that no poller
  // was started.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(json::parse(run.out, nullptr, false), (json{{"pollerStarted", false}}));
  EXPECT_TRUE(run.err.starts_with("[telegram] start: load_config failed (")) << run.err;
  // The first newline must be the last character, which means exactly one line: neither the
  // containment nor the adoption may add one of its own.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
}

}  // namespace
}  // namespace orrivel::telegram_remote::send_testing
