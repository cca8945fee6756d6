// The e-mail-in configuration file as its readers and writers meet it: the exact owner-only
// bytes, the strict loader with its migration, the read-change-saves that must not lose one
// another, the owner binding and the status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <thread>

#include "bridge/email_remote.h"
#include "microsoft_graph/teams_fixture.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::email_remote {
namespace {

using EmailInConfigFile = testing::TempHomeTest;

// The path is spelled out instead of asked of the code under test, so moving the file by accident
// would fail these tests.
std::filesystem::path email_file(const testing::TempHome& home) {
  return home.state_dir() / "email-in" / "config.json";
}

// A complete set-up: switched on, with token, owner and generation. Tests spoil one part at a
// time. The times keep their defaults, so the first save stamps them.
EmailInConfig configured_email() {
  EmailInConfig config;
  config.enabled = true;
  config.secretToken = "abcdefgh";
  config.ownerAddress = "Owner@Example.test";
  config.bindingGeneration = std::string(32, 'a');
  return config;
}

// Permission bits only. A failed stat records a failure and returns 0 from the zeroed struct.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(EmailInConfigFile, NoFileIsTheDefaultRecordAndAPrivateDirectory) {
  // With mask 022 a plain 0777 directory would come out as 0755 and a plain 0666 file as 0644. The
  // 0700 and 0600 expected below can then come only from the code, not from a strict mask in the
  // surrounding shell.
  const mode_t was = ::umask(022);
  auto loaded = load_config();
  ASSERT_TRUE(loaded) << loaded.error().message;
  // A missing file is no error. Loading creates the directory but no file, so merely reading
  // leaves no configuration behind.
  EXPECT_EQ(*loaded, EmailInConfig{});
  EXPECT_EQ(mode_of(email_file(home).parent_path()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(email_file(home)));

  EmailInConfig config;
  config.ownerAddress = "owner@example.test";
  config.createdAt = 7;
  // The result is checked only after the mask is restored, because the umask belongs to the whole
  // process.
  const Status saved = save_email_in_config(config);
  ::umask(was);
  ASSERT_TRUE(saved) << saved.error().message;
  // The save writes its stamps into the record passed in. A creation time that is already set
  // stays, while updatedAt takes the current time; the bound rules out a 0 left over from the
  // defaults.
  EXPECT_EQ(config.createdAt, 7u);
  EXPECT_GE(config.updatedAt, 1'700'000'000u);
  // Pins the exact layout: two-space indent, absent texts written as null rather than left out, no
  // newline at the end.
  EXPECT_EQ(testing::read_file(email_file(home)),
            "{\n  \"enabled\": false,\n  \"secretToken\": null,\n  \"ownerAddress\": \"owner@example.test\",\n"
            "  \"bindingGeneration\": null,\n  \"createdAt\": 7,\n  \"updatedAt\": " +
                std::to_string(config.updatedAt) + "\n}");
  EXPECT_EQ(mode_of(email_file(home)), 0600u);
  // The save goes through a temporary file, which must not remain after a success.
  EXPECT_FALSE(std::filesystem::exists(email_file(home).parent_path() / "config.tmp"));
  EXPECT_EQ(load_config().value(), config);

  // A first save stamps both times alike.
  EmailInConfig fresh;
  ASSERT_TRUE(save_email_in_config(fresh));
  EXPECT_EQ(fresh.createdAt, fresh.updatedAt);
}

TEST_F(EmailInConfigFile, TheLoaderReadsStrictly) {
  // Ends the object with two valid times, so that a case using it differs only in the part before.
  const std::string tail = R"("createdAt": 1, "updatedAt": 2})";
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> error;  // the message; none: loads
    EmailInConfig expected{};
  };
  // A missing text counts the same as null and unknown keys are ignored, but the switch and both
  // times are required. Columns count from 1: in the repeated-key case the first character after
  // the brace is column 2, the second "enabled" opens at column 20, and its closing quote is
  // column 28, where the duplicate is reported.
  const std::vector<Case> cases = {
      {"three texts missing", R"({"enabled": false, )" + tail, std::nullopt, {.createdAt = 1, .updatedAt = 2}},
      {"nulls and unknown keys", R"({"enabled": false, "secretToken": null, "extra": [1], "ownerAddress": "o@x", )" + tail,
       std::nullopt, {.ownerAddress = "o@x", .createdAt = 1, .updatedAt = 2}},
      {"missing enabled", R"({"createdAt": 1, "updatedAt": 2})", "parse config: missing field `enabled`"},
      {"missing createdAt", R"({"enabled": false, "updatedAt": 2})", "parse config: missing field `createdAt`"},
      {"missing updatedAt", R"({"enabled": false, "createdAt": 1})", "parse config: missing field `updatedAt`"},
      {"negative time", R"({"enabled": false, "createdAt": -1, "updatedAt": 2})",
       "parse config: invalid value: integer `-1`, expected u64"},
      {"token of another type", R"({"enabled": false, "secretToken": 5, )" + tail,
       "parse config: invalid type: integer `5`, expected a string"},
      {"repeated key", R"({"enabled": false, "enabled": true, )" + tail,
       "parse config: duplicate field `enabled` at line 1 column 28"},
      {"not JSON", "{ nope", "parse config: key must be a string at line 1 column 3"},
  };
  for (const Case& c : cases) {
    testing::write_file(email_file(home), c.bytes);
    auto loaded = load_config();
    if (!c.error) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message;
      EXPECT_EQ(*loaded, c.expected) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      // Malformed content carries the kind io, the same as a failed write; only the message tells
      // them apart.
      EXPECT_EQ(loaded.error().kind, "io") << c.name;
      EXPECT_EQ(loaded.error().message, *c.error) << c.name;
    }
    // No load rewrites a file that needs no migration.
    EXPECT_EQ(testing::read_file(email_file(home)), c.bytes) << c.name;
  }
}

TEST_F(EmailInConfigFile, AConfiguredFileWithoutAGenerationGetsOneSavedAtOnce) {
  const std::string before =
      R"({"enabled": true, "secretToken": "abcdefgh", "ownerAddress": "o@x", "createdAt": 5, "updatedAt": 6})";
  testing::write_file(email_file(home), before);
  // The load itself does the migration: a switched-on record with a token but no generation gets a
  // new one, and it is saved before the load returns.
  const EmailInConfig migrated = load_config().value();
  ASSERT_TRUE(migrated.bindingGeneration);
  EXPECT_TRUE(std::regex_match(*migrated.bindingGeneration, std::regex("[0-9a-f]{32}"))) << *migrated.bindingGeneration;
  EXPECT_EQ(migrated.createdAt, 5u);
  const std::string after = testing::read_file(email_file(home));
  // The caller and the file must hold the same generation. The second load has to return it
  // unchanged; minting again on each read would make every earlier binding stale.
  EXPECT_EQ(after, serialize_email_in_config(migrated));
  EXPECT_EQ(load_config().value(), migrated);
  EXPECT_EQ(testing::read_file(email_file(home)), after);

  // Switched off, or without a token, nothing is minted.
  for (std::string bytes :
       {R"({"enabled": false, "secretToken": "abcdefgh", "ownerAddress": "o@x", "createdAt": 5, "updatedAt": 6})",
        R"({"enabled": true, "ownerAddress": "o@x", "createdAt": 5, "updatedAt": 6})"}) {
    // Both records lack something the migration requires, so the bytes must stay exactly as they
    // were.
    testing::write_file(email_file(home), bytes);
    EXPECT_FALSE(load_config().value().bindingGeneration) << bytes;
    EXPECT_EQ(testing::read_file(email_file(home)), bytes);
  }
}

TEST_F(EmailInConfigFile, AMigrationThatCannotBeSavedFailsTheLoad) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
  const std::string before =
      R"({"enabled": true, "secretToken": "abcdefgh", "ownerAddress": "o@x", "createdAt": 5, "updatedAt": 6})";
  testing::write_file(email_file(home), before);
  // The lock file an earlier writer left: only the write itself is refused.
  testing::write_file(email_file(home).parent_path() / "config.lock", "");
  // The file can still be read, so the load gets as far as the migration and fails only when it
  // has to create the temporary file.
  std::filesystem::permissions(email_file(home).parent_path(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto loaded = load_config();
  std::filesystem::permissions(email_file(home).parent_path(), std::filesystem::perms::owner_all);
  // The load fails instead of returning the new generation, because a value that is not on disk
  // would be replaced by a different one at the next load.
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, "io");
  EXPECT_TRUE(loaded.error().message.starts_with("write tmp: ")) << loaded.error().message;
  EXPECT_EQ(testing::read_file(email_file(home)), before);
}

TEST_F(EmailInConfigFile, AnUnreadableFileIsKeptOrReplacedAsTheUpdateAsks) {
  testing::write_file(email_file(home), "{ broken");
  bool changed = false;
  // Without the second argument an unreadable file stops the update before the change runs, so a
  // routine update cannot overwrite contents it did not understand.
  auto refused = update_email_in_config([&](EmailInConfig&) -> Status {
    changed = true;
    return {};
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("parse config: ")) << refused.error().message;
  EXPECT_FALSE(changed);
  EXPECT_EQ(testing::read_file(email_file(home)), "{ broken");

  // Set-up and disable start from the defaults and replace the file.
  auto replaced = update_email_in_config(
      [](EmailInConfig& c) -> Status {
        // The change receives the plain defaults, with nothing salvaged from the broken text.
        EXPECT_EQ(c, EmailInConfig{});
        c.ownerAddress = "o@x";
        return {};
      },
      UnreadableConfig::start_from_defaults);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(load_config().value().ownerAddress, "o@x");

  // A change that refuses writes nothing.
  const std::string kept = testing::read_file(email_file(home));
  // The error from the change comes back unaltered, and the save is skipped.
  auto no = update_email_in_config([](EmailInConfig&) -> Status { return fail(invalid_error("no")); });
  EXPECT_EQ(no.error(), invalid_error("no"));
  EXPECT_EQ(testing::read_file(email_file(home)), kept);
}

TEST_F(EmailInConfigFile, ASwitchOffRacingADisableNeverBringsTheTokenBack) {
  // Repeated because the order of the two threads differs from run to run; every round starts
  // again from a complete set-up.
  for (int round = 0; round < 20; ++round) {
    EmailInConfig start = configured_email();
    ASSERT_TRUE(save_email_in_config(start));
    // This update changes only the switch but saves the whole record. Had it read before the
    // disable and written after it, its old copy would restore the token, so reading, changing and
    // saving must happen as one step.
    std::thread poller([] {
      ASSERT_TRUE(update_email_in_config([](EmailInConfig& c) -> Status {
        c.enabled = false;
        return {};
      }));
    });
    ASSERT_TRUE(update_email_in_config([](EmailInConfig& c) -> Status {
      c.enabled = false;
      c.secretToken.reset();
      c.bindingGeneration.reset();
      return {};
    }));
    poller.join();
    // Whichever update comes first, the result is the same: off, no token, no generation, owner
    // kept.
    const EmailInConfig end = load_config().value();
    ASSERT_FALSE(end.enabled) << round;
    ASSERT_FALSE(end.secretToken) << round;
    ASSERT_FALSE(end.bindingGeneration) << round;
    ASSERT_EQ(end.ownerAddress, "Owner@Example.test") << round;
  }
}

TEST_F(EmailInConfigFile, TheBindingIsActiveOnlyWhenComplete) {
  struct Case {
    std::string name;
    std::function<void(EmailInConfig&)> change;
    bool active;
  };
  const std::vector<Case> cases = {
      {"configured", [](EmailInConfig&) {}, true},
      {"switched off", [](EmailInConfig& c) { c.enabled = false; }, false},
      {"no token", [](EmailInConfig& c) { c.secretToken.reset(); }, false},
      {"no owner", [](EmailInConfig& c) { c.ownerAddress.reset(); }, false},
  };
  for (const Case& c : cases) {
    EmailInConfig config = configured_email();
    config.ownerAddress = " \tOwner@Example.TEST ";
    c.change(config);
    ASSERT_TRUE(save_email_in_config(config));
    // Two levels: the outer result says whether the configuration could be read, the inner
    // optional whether a binding is active. An incomplete set-up is a valid answer without a
    // binding, not an error.
    auto binding = email_owner_binding();
    ASSERT_TRUE(binding) << c.name;
    ASSERT_EQ(binding->has_value(), c.active) << c.name;
    if (!c.active) continue;
    EXPECT_EQ((*binding)->principal, "email:owner@example.test");
    EXPECT_EQ((*binding)->bindingGeneration, std::string(32, 'a'));
  }
  testing::write_file(email_file(home), "{ broken");
  // A broken file must not look like a channel that is merely switched off, so it is reported as
  // an error.
  EXPECT_EQ(email_owner_binding().error().kind, "io");
}

TEST_F(EmailInConfigFile, ARequestGrantIsCheckedAgainstTheLiveBinding) {
  EmailInConfig config = configured_email();
  ASSERT_TRUE(save_email_in_config(config));
  // Ingress, generation and principal all match the saved configuration, so the first verdict can
  // only change through the file.
  local_tool_broker::ValidatedRequestGrant validated;
  validated.grant.ingress = RequestIngress::paired_email;
  validated.grant.bindingGeneration = std::string(32, 'a');
  validated.owner_principal = "email:owner@example.test";
  // Turns the result into one word, fresh or the error kind. The grant stays the same throughout,
  // so differing verdicts show that the file is read again at each check.
  auto verdict = [&] {
    auto checked = local_tool_broker::check_request_binding_fresh(validated, "standing-1");
    return checked ? std::string("fresh") : checked.error().kind;
  };
  EXPECT_EQ(verdict(), "fresh");
  // Only the generation differs now; the owner is the same, and the grant is stale all the same.
  config.bindingGeneration = std::string(32, 'b');
  ASSERT_TRUE(save_email_in_config(config));
  EXPECT_EQ(verdict(), "request_binding_stale");
  // A binding that cannot be read gets a kind of its own: the grant is refused, but not called
  // stale, since nothing was compared.
  testing::write_file(email_file(home), "{ broken");
  EXPECT_EQ(verdict(), "request_binding_unavailable");
}

// ---- The status ----

class EmailInStatusQuery : public teams_remote::teams_testing::TeamsStandIn {};

TEST_F(EmailInStatusQuery, TheFileAndWhetherMicrosoftTokensAreStored) {
  EmailInConfig config = configured_email();
  ASSERT_TRUE(save_email_in_config(config));
  const EmailInStatus on = email_in_status_of();
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.ownerAddress, "Owner@Example.test");
  EXPECT_TRUE(on.hasToken);
  EXPECT_TRUE(on.microsoftConnected);
  EXPECT_EQ(email_in_status_json(on).dump(),
            R"({"enabled":true,"ownerAddress":"Owner@Example.test","hasToken":true,"microsoftConnected":true})");
  // Stored tokens count even when long expired: nothing is refreshed or asked over the network.
  microsoft_graph::StoredTokens stale = fresh_tokens();
  // One second after the epoch, so certainly expired. The empty request list then shows that no
  // refresh was tried.
  stale.expiresAt = 1;
  store_tokens(stale);
  EXPECT_TRUE(email_in_status_of().microsoftConnected);
  EXPECT_TRUE(requests().empty());

  // The status has no way to report an error, so an unreadable file appears as a channel that is
  // off, without owner or token.
  testing::write_file(home.state_dir() / "email-in" / "config.json", "{ broken");
  ASSERT_EQ(testing::run_program({"secret-tool", "clear", "service", std::string(microsoft_graph::kTokensService),
                                  "account", std::string(microsoft_graph::kTokensAccount)})
                .exit_code,
            0);
  const EmailInStatus off = email_in_status_of();
  EXPECT_FALSE(off.enabled);
  EXPECT_FALSE(off.ownerAddress);
  EXPECT_FALSE(off.hasToken);
  EXPECT_FALSE(off.microsoftConnected);
  EXPECT_EQ(email_in_status_json(off).dump(),
            R"({"enabled":false,"ownerAddress":null,"hasToken":false,"microsoftConnected":false})");
}

}  // namespace
}  // namespace orrivel::email_remote
