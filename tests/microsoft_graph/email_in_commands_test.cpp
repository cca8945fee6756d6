// Turning the e-mail-in channel on and off as the pages meet it: email_in_enable, email_in_status
// and email_in_disable through `invoke --net` on a fresh HOME with the secret-tool and Graph
// stand-ins, and in process the token's alphabet, a set-up whose save fails, and the purge
// holding the history lock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "bridge/channel_routing.h"
#include "bridge/email_remote/internal.h"
#include "bridge/secure_random.h"
#include "microsoft_graph/email_in_fixture.h"
#include "support/fake_program.h"

namespace orrivel::email_remote::email_testing {
namespace {

using namespace std::chrono_literals;

const std::string kAccountOwner = "Owner@Example.Test";
// The refusal texts are compared whole, so a change of wording in the command has to be repeated
// here.
const std::string kNotConnectedText =
    "Ask the user to complete Microsoft OAuth in Settings → Microsoft account. Email-in polls their own mailbox "
    "through that connection; once it is connected, call channels.connect for email-in again.";
const std::string kNoEmailText =
    "Microsoft connection has no account email. Ask the user to reconnect it in Settings → Microsoft account, then "
    "call channels.connect for email-in again.";
const std::string kConfiguredText =
    "Email-in is already configured. Token rotation or owner replacement requires the existing exact-action settings "
    "boundary.";

// Standard error is kept beside the answer because the tests check it too: the token must not
// appear there, and disabling must leave it empty.
struct MailInvoked {
  int exit_code = -1;
  nlohmann::ordered_json answer;
  std::string err;
};

// The mask drops the file type and leaves the permission bits. If stat fails, the zeroed struct
// gives mode 0, which matches none of the expected modes.
mode_t mail_mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Both the exact length and the alphabet count: npos means that no character outside the alphabet
// was found.
bool is_token(const std::string& text) {
  return text.size() == kEmailInTokenLength && text.find_first_not_of(kEmailInTokenAlphabet) == std::string::npos;
}

class EmailInCommands : public EmailStandIn {
 protected:
  EmailInCommands() { write_microsoft_account(kAccountOwner); }

  MailInvoked invoke(std::string_view name) {
    const testing::ProgramResult run =
        testing::run_program({ORRIVEL_INVOKE_PATH, "--net", net_file(), std::string(name)}, {}, 60s);
    auto parsed = json::parse_strict_ordered(run.out);
    EXPECT_TRUE(parsed) << run.out << run.err;
    return {run.exit_code, parsed ? *parsed : nlohmann::ordered_json(), run.err};
  }
  // Compares the complete error object, so an additional member would fail as surely as a wrong
  // kind or message.
  void expect_refused(std::string_view name, const std::string& kind, const std::string& message) {
    const MailInvoked got = invoke(name);
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_EQ(got.answer, (nlohmann::ordered_json{{"kind", kind}, {"message", message}})) << got.answer.dump();
  }
  // Removes the entry with the secret-tool program itself, so the application gets no notice. An
  // ASSERT that fails in here leaves only this helper; the calling test goes on.
  void clear_tokens() const {
    const testing::ProgramResult cleared =
        testing::run_program({"secret-tool", "clear", "service", std::string(microsoft_graph::kTokensService),
                              "account", std::string(microsoft_graph::kTokensAccount)});
    ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
  }
  std::filesystem::path mail_config_file() const { return home.state_dir() / "email-in" / "config.json"; }
};

TEST_F(EmailInCommands, EnableRefusesWithoutAUsableMicrosoftAccount) {
  // The account file still has its address here, so the missing tokens alone must lead to the
  // refusal.
  clear_tokens();
  expect_refused("email_in_enable", "invalid", kNotConnectedText);
  EXPECT_FALSE(std::filesystem::exists(mail_config_file()));

  // Now the other way round: tokens are present and the address is missing, which answers the kind
  // upstream instead of invalid.
  store_tokens(fresh_tokens());
  write_microsoft_account(std::nullopt);
  expect_refused("email_in_enable", "upstream", kNoEmailText);
  // An unreadable account.json counts as an account without an address.
  testing::write_file(microsoft_graph::account_metadata_path().value(), "{ broken");
  expect_refused("email_in_enable", "upstream", kNoEmailText);
  EXPECT_FALSE(std::filesystem::exists(mail_config_file()));
}

TEST_F(EmailInCommands, EnableIssuesTheTokenOnceAndStatusNeverShowsIt) {
  const MailInvoked got = invoke("email_in_enable");
  ASSERT_EQ(got.exit_code, 0) << got.answer.dump() << got.err;
  ASSERT_TRUE(got.answer.is_string()) << got.answer.dump();
  const std::string token = got.answer.get<std::string>();
  EXPECT_TRUE(is_token(token)) << token;
  // The answer is the one place where the token may appear; a log line that repeated it would fail
  // here.
  EXPECT_EQ(got.err.find(token), std::string::npos) << got.err;

  EXPECT_EQ(mail_mode_of(mail_config_file()), 0600u);
  EXPECT_EQ(mail_mode_of(mail_config_file().parent_path()), 0700u);
  // Read back from the file, to show that the token given to the user is the one later mail is
  // compared with and that the owner kept the account's spelling.
  const EmailInConfig saved = stored_mail();
  EXPECT_TRUE(saved.enabled);
  EXPECT_EQ(saved.secretToken, token);
  EXPECT_EQ(saved.ownerAddress, kAccountOwner);
  ASSERT_TRUE(saved.bindingGeneration);
  EXPECT_TRUE(std::regex_match(*saved.bindingGeneration, std::regex("[0-9a-f]{32}"))) << *saved.bindingGeneration;

  const MailInvoked status = invoke("email_in_status");
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.answer.dump(),
            R"({"enabled":true,"ownerAddress":"Owner@Example.Test","hasToken":true,"microsoftConnected":true})");

  // A second set-up is refused, and the whole record is compared to show that neither the token
  // nor the generation was replaced on the way.
  expect_refused("email_in_enable", "invalid", kConfiguredText);
  EXPECT_EQ(stored_mail(), saved);

  // The connection is looked up at each status call and not stored in the configuration: with the
  // tokens gone only microsoftConnected changes.
  clear_tokens();
  EXPECT_EQ(invoke("email_in_status").answer.dump(),
            R"({"enabled":true,"ownerAddress":"Owner@Example.Test","hasToken":true,"microsoftConnected":false})");
}

// Four processes on one home folder enabling at once: one issues the token, and that token is
// the one stored; the others find the channel configured.
TEST_F(EmailInCommands, FourProcessesEnablingAtOnceIssueOneTokenTheOneStored) {
  // Several rounds, because the processes interleave differently each time. Removing the
  // configuration puts the channel back to never set up; in the first round there is nothing to
  // remove, which is no error.
  for (int round = 0; round < 3; ++round) {
    std::filesystem::remove(mail_config_file());
    std::array<std::future<MailInvoked>, 4> runs;
    // invoke blocks until its process ends, so each call needs a thread of its own.
    // std::launch::async forces that; a deferred call would run only at get() and the four would
    // take turns.
    for (auto& run : runs) run = std::async(std::launch::async, [this] { return invoke("email_in_enable"); });
    std::vector<std::string> shown;
    for (auto& run : runs) {
      const MailInvoked got = run.get();
      if (got.exit_code == 0 && got.answer.is_string()) {
        shown.push_back(got.answer.get<std::string>());
        continue;
      }
      // A loser must see the finished set-up. A timeout, a save error or a second token would not
      // match this object.
      EXPECT_EQ(got.answer, (nlohmann::ordered_json{{"kind", "invalid"}, {"message", kConfiguredText}}))
          << round << ": " << got.answer.dump() << got.err;
    }
    // Two winners would mean that the check for an existing set-up and the save are not one step.
    // The next comparison catches the other failure, a token shown to the user and then
    // overwritten by another process.
    ASSERT_EQ(shown.size(), 1u) << round;
    EXPECT_EQ(stored_mail().secretToken, shown[0]) << round;
  }
}

TEST_F(EmailInCommands, ACorruptFileShowsAsOffAndSetUpReplacesIt) {
  // The repeated key makes the strict loader refuse the file, although both values say true.
  // Status therefore reports the channel as off rather than trusting either of them.
  testing::write_file(mail_config_file(), R"({"enabled": true, "enabled": true, "createdAt": 1, "updatedAt": 2})");
  EXPECT_EQ(invoke("email_in_status").answer.dump(),
            R"({"enabled":false,"ownerAddress":null,"hasToken":false,"microsoftConnected":true})");
  // Set-up treats the unreadable file as if there were no configuration, so damage cannot block
  // the user from enabling again.
  const MailInvoked got = invoke("email_in_enable");
  ASSERT_EQ(got.exit_code, 0) << got.answer.dump();
  const EmailInConfig saved = stored_mail();
  EXPECT_TRUE(saved.enabled);
  EXPECT_EQ(saved.secretToken, got.answer.get<std::string>());
}

TEST_F(EmailInCommands, DisableForgetsOnlyTheMailConversationsAndKeepsTheOwner) {
  EmailInConfig config = configured();
  // A recognisable creation time, so the check after the disable can tell a kept value from a new
  // stamp.
  config.createdAt = 100;
  seed_mail(config);
  // Two mail sessions, one by thread and one by message, among three of other channels. Only
  // sessions that start with the mail prefix may go.
  for (const char* key : {"email:thread:T1", "email:m1", "telegram:42", "slack:C1", "teams:19:x"})
    channel_routing::append_channel_history(key, "hi", "hello");
  const auto history = [](std::string_view key) { return channel_routing::channel_history_path(key).value(); };
  const std::filesystem::path dir = channel_routing::channel_history_dir().value();
  // The session inside the file decides, never its name: a mail conversation under another name
  // goes, a Telegram one under a mail key's name stays; a mail file without the extension stays.
  channel_routing::ChannelHistoryFile moved{.sessionId = "email:thread:T2", .turns = {}};
  testing::write_file(dir / "renamed.json", channel_routing::write_channel_history_file(moved));
  testing::write_file(dir / "kept.txt", channel_routing::write_channel_history_file(moved));
  channel_routing::ChannelHistoryFile foreign{.sessionId = "telegram:7", .turns = {}};
  testing::write_file(history("email:m2"), channel_routing::write_channel_history_file(foreign));
  // Its session cannot be read, so nothing shows that it belongs to mail, and it has to stay.
  testing::write_file(dir / "notes.json", "not json at all");
  // A FIFO is refused at once instead of waiting for a writer that never comes.
  ASSERT_EQ(::mkfifo((dir / "x.json").c_str(), 0600), 0);

  const MailInvoked got = invoke("email_in_disable");
  EXPECT_EQ(got.exit_code, 0) << got.answer.dump();
  EXPECT_EQ(got.answer, nlohmann::ordered_json(true));
  // The unparseable file and the FIFO are passed over silently; neither turns into an error or a
  // message.
  EXPECT_EQ(got.err, "");
  for (const char* gone : {"email:thread:T1", "email:m1"}) EXPECT_FALSE(std::filesystem::exists(history(gone))) << gone;
  EXPECT_FALSE(std::filesystem::exists(dir / "renamed.json"));
  // email:m2 is in this list because the file under that name holds the session telegram:7.
  for (const char* kept : {"telegram:42", "slack:C1", "teams:19:x", "email:m2"})
    EXPECT_TRUE(std::filesystem::exists(history(kept))) << kept;
  for (const char* kept : {"kept.txt", "notes.json", "x.json"}) EXPECT_TRUE(std::filesystem::exists(dir / kept)) << kept;
  // One append with a question and a reply makes two turns, so the contents survived and not just
  // the file.
  EXPECT_EQ(channel_routing::load_channel_history("telegram:42").size(), 2u);

  // Disabling clears the token and the generation, which ends the old binding, while the owner and
  // the creation time stay. The kept owner is also what makes the later enable answer that the
  // channel is configured.
  const EmailInConfig after = stored_mail();
  EXPECT_FALSE(after.enabled);
  EXPECT_EQ(after.ownerAddress, kMailOwner);
  EXPECT_FALSE(after.secretToken);
  EXPECT_FALSE(after.bindingGeneration);
  EXPECT_EQ(after.createdAt, 100u);
  EXPECT_EQ(invoke("email_in_status").answer.dump(),
            R"({"enabled":false,"ownerAddress":"Owner@Example.test","hasToken":false,"microsoftConnected":true})");
  // The owner stays stored: set-up does not come back.
  expect_refused("email_in_enable", "invalid", kConfiguredText);
}

TEST_F(EmailInCommands, DisableNeverSetUpWritesTheSwitchedOffRecord) {
  const MailInvoked got = invoke("email_in_disable");
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.answer, nlohmann::ordered_json(true));
  const std::string written = testing::read_file(mail_config_file());
  // The two times cannot be known beforehand, so they are read from the file and put into the
  // expected text. Everything else is still compared byte for byte, including the missing newline
  // at the end.
  const EmailInConfig once = parse_email_in_config(written).value();
  EXPECT_EQ(written, "{\n  \"enabled\": false,\n  \"secretToken\": null,\n  \"ownerAddress\": null,\n"
                     "  \"bindingGeneration\": null,\n  \"createdAt\": " + std::to_string(once.createdAt) +
                         ",\n  \"updatedAt\": " + std::to_string(once.updatedAt) + "\n}");
  // Disabling without a record has to stamp a new one: 0 would mean the time was never set, and
  // unequal times that creation and change were stamped apart.
  EXPECT_GT(once.createdAt, 0u);
  EXPECT_EQ(once.createdAt, once.updatedAt);
  // Never set up, nothing stored: set-up is still open.
  const MailInvoked enabled = invoke("email_in_enable");
  EXPECT_EQ(enabled.exit_code, 0) << enabled.answer.dump();
}

TEST(EmailInToken, EachByteModulo31IndexesTheAlphabet) {
  // The alphabet has 31 characters, a at index 0 and 9 at index 30. 0, 31, 62 and 248 (8 times 31)
  // leave 0 and give a; 255 leaves 7 and gives h, as 7 does; 8 gives j, because i is left out.
  const std::array<std::uint8_t, 8> fixed{0, 30, 31, 248, 255, 7, 8, 62};
  EXPECT_EQ(email_in_token_from_bytes(fixed), "a9aahhja");

  std::set<char> seen;
  // An int, because an 8-bit counter would wrap to 0 and never reach 256.
  for (int b = 0; b < 256; ++b) {
    std::array<std::uint8_t, 8> bytes{};
    // All eight bytes are alike, so the first character stands for the whole token.
    bytes.fill(static_cast<std::uint8_t>(b));
    const std::string token = email_in_token_from_bytes(bytes);
    ASSERT_TRUE(is_token(token)) << b;
    seen.insert(token.front());
  }
  // The set sorts its characters, which puts the digits before the letters; this is not the order
  // of the alphabet itself. The five characters 0, 1, i, l and o never come up.
  EXPECT_EQ(std::string(seen.begin(), seen.end()), "23456789abcdefghjkmnpqrstuvwxyz");
}

using EmailInSetUp = EmailStandIn;

TEST_F(EmailInSetUp, ASaveThatFailsIsAnsweredAndStartsNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
  microsoft_graph::StoredAccountMetadata metadata;
  metadata.accountEmail = kAccountOwner;
  testing::write_file(microsoft_graph::account_metadata_path().value(),
                      microsoft_graph::encode_account_metadata(metadata));
  const std::filesystem::path dir = email_in_config_path().value().parent_path();
  // The lock file an earlier writer left: only the write itself is refused.
  testing::write_file(dir / "config.lock", "");
  // Read and execute still let the code find and open what is there, while creating a new file in
  // the directory is refused.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  bool started = false;
  // The callback stands for starting the channel. It may run only after the save has succeeded, or
  // a channel would run with a token that is stored nowhere.
  auto got = detail::connect_email_in_with([&] { started = true; });
  // Given back before the first ASSERT, which would leave the test at once and the directory
  // read-only.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, "io");
  EXPECT_TRUE(got.error().message.starts_with("write tmp: ")) << got.error().message;
  EXPECT_FALSE(started);
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));

  // The same call now succeeds, so the failed attempt left nothing behind that blocks a retry.
  auto again = detail::connect_email_in_with([&] { started = true; });
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(started);
  EXPECT_EQ(stored_mail().secretToken, *again);
}

TEST_F(EmailInSetUp, ThePurgeHoldsTheHistoryLockForTheWholeWalk) {
  channel_routing::append_channel_history("email:thread:T1", "hi", "hello");
  // Declared outside the callback because a future from std::async waits in its destructor.
  // Inside, it would wait for the append, the append for the history lock, and the lock for the
  // callback to return: a deadlock.
  std::future<void> late;
  std::atomic<bool> written{false};
  // The callback runs while the purge already holds the lock and before it looks at the files,
  // which gives the test a fixed moment for the competing append.
  detail::purge_email_channel_histories([&] {
    late = std::async(std::launch::async, [&] {
      // The append needs another thread, since it blocks until the purge lets go. It has no reply,
      // so it stores a single turn, the one counted at the end.
      channel_routing::append_channel_history("email:thread:late", "later", std::nullopt);
      written = true;
    });
    // Generous: the append must still be waiting for the lock when the walk begins.
    EXPECT_EQ(late.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(written);
  });
  // Proves that the callback ran; calling get() on a future that was never assigned is undefined.
  ASSERT_TRUE(late.valid());
  late.get();
  EXPECT_FALSE(std::filesystem::exists(channel_routing::channel_history_path("email:thread:T1").value()));
  // Written once the walk was over, so the purge never saw it.
  EXPECT_EQ(channel_routing::load_channel_history("email:thread:late").size(), 1u);
}

}  // namespace
}  // namespace orrivel::email_remote::email_testing
