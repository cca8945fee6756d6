// The application id and the account store, against a temporary HOME and the secret-tool
// stand-in (the real session keyring once, at the end).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "bridge/microsoft_graph.h"
#include "support/fake_secret_tool.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel::microsoft_graph {
namespace {

using testing::ScopedEnv;

// Covers where the application id comes from and how a signed-in account is kept in two places:
// the tokens as one JSON secret in the keyring, and a summary without them in account.json. Saving
// writes the secret first and the summary after it. The status call reads the secret to decide
// whether an account is connected and falls back to the summary for the last known one. The
// fixture gives its tests a temporary home and a scripted keyring, while the final test uses the
// session's own keyring under a lock.
constexpr std::string_view kStoreTestGuid = "0123abcd-4567-89ef-ABCD-0123456789ab";

class MicrosoftStore : public testing::TempHomeTest {
 protected:
  std::filesystem::path dir() const { return home.state_dir() / "microsoft"; }
  std::optional<std::string> stored_secret() const { return keyring.entry(kTokensService, kTokensAccount); }
  // The variable is cleared for the whole test because a value in it would win over the file and
  // the bundled id.
  ScopedEnv no_env{std::string(kClientIdEnv), std::nullopt};
  testing::FakeSecretTool keyring;
};

TEST(MicrosoftGuid, AcceptsOnlyTheBareThirtySixByteForm) {
  EXPECT_TRUE(is_guid(kStoreTestGuid));
  EXPECT_TRUE(is_guid("ABCDEF01-2345-6789-abcd-ef0123456789"));
  // Three rows are 36 bytes long and fail on one character: a 'g' among the hex digits, an
  // underscore for the last hyphen, a 0 for the first.
  for (std::string_view bad : {"{0123abcd-4567-89ef-abcd-0123456789ab}", "0123abcd-4567-89ef-abcd-0123456789ab\n",
                               " 0123abcd-4567-89ef-abcd-0123456789ab", "0123abcd-4567-89ef-abcd-0123456789ag",
                               "0123abcd-4567-89ef-abcd_0123456789ab", "0123abcd04567-89ef-abcd-0123456789ab", ""})
    EXPECT_FALSE(is_guid(bad)) << bad;
}

TEST_F(MicrosoftStore, ClientIdSourcesFollowTheirOrder) {
  const auto file = [&](std::string_view body) { testing::write_file(dir() / "client-id.json", body); };
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> file_body;
    std::string source;
    std::string id;
  };
  const std::string saved = R"({"clientId": "  )" + std::string(kStoreTestGuid) + R"(  ", "savedAt": 5, "extra": 1})";
  // The variable comes first, then the file, then the bundled id. A blank value passes to the next
  // source, but a nonblank one wins even when it is no GUID, as "not-a-guid" does. Ids are
  // trimmed, as the padded one in the file shows. The last row's negative savedAt makes the whole
  // file unusable, whatever its id.
  const std::vector<Case> cases = {
      {"   ", saved, "file", std::string(kStoreTestGuid)},
      {"   ", std::nullopt, "bundled", std::string(bundled_microsoft_client_id())},
      {" not-a-guid ", saved, "env", "not-a-guid"},
      {"\xff\xfe", saved, "file", std::string(kStoreTestGuid)},  // not UTF-8: the next source
      {std::nullopt, "not json", "bundled", std::string(bundled_microsoft_client_id())},
      {std::nullopt, R"({"clientId": " ", "savedAt": 1})", "bundled", std::string(bundled_microsoft_client_id())},
      {std::nullopt, R"({"clientId": "x", "savedAt": -1})", "bundled", std::string(bundled_microsoft_client_id())},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // The rows share one directory, so the file of the row before must go: the second row would
    // otherwise read the first row's file and report "file" instead of "bundled".
    std::filesystem::remove(dir() / "client-id.json", ec);
    ScopedEnv env(std::string(kClientIdEnv), c.env);
    if (c.file_body) file(*c.file_body);
    const std::string label = c.env.value_or("<unset>") + " / " + c.file_body.value_or("<no file>");
    EXPECT_EQ(resolve_microsoft_client_id(), c.id) << label;
    const MicrosoftClientIdStatus status = client_id_status();
    EXPECT_EQ(status.source, c.source) << label;
    // Being configured depends on the shape of the id, not on its source: "not-a-guid" comes from
    // the environment and still counts as a placeholder.
    EXPECT_EQ(status.configured, is_guid(c.id)) << label;
    EXPECT_EQ(status.usesPlaceholder, !status.configured) << label;
  }
}

TEST_F(MicrosoftStore, ThePreviewIsEightCharactersAndAnEllipsisAlways) {
  const auto preview = [](std::string env) {
    ScopedEnv set(std::string(kClientIdEnv), std::move(env));
    return client_id_status().clientIdPreview;
  };
  EXPECT_EQ(preview(std::string(kStoreTestGuid)), "0123abcd\u2026");
  EXPECT_EQ(preview("abcde"), "abcde\u2026");
  // The cut counts characters, not bytes: nine two-byte letters are 18 bytes, and eight of them,
  // 16 bytes, stay before the ellipsis. Cutting at byte 8 would keep four.
  EXPECT_EQ(preview("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026");
  EXPECT_EQ(orrivel::json::dump_compact(client_id_status_json(client_id_status())).substr(0, 14), "{\"configured\":");
}

TEST_F(MicrosoftStore, SavingAClientIdTrimsChecksAndWritesThePrettyFile) {
  EXPECT_EQ(save_client_id_config("  \t ").error(), invalid_error("client_id is empty"));
  EXPECT_EQ(save_client_id_config("{" + std::string(kStoreTestGuid) + "}").error().kind, "invalid");
  EXPECT_FALSE(std::filesystem::exists(dir() / "client-id.json"));

  ASSERT_TRUE(save_client_id_config("  " + std::string(kStoreTestGuid) + "\n"));
  const std::string written = testing::read_file(dir() / "client-id.json");
  const auto config = decode_client_id_config(written);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->clientId, kStoreTestGuid);
  EXPECT_EQ(written, encode_client_id_config(*config));
  EXPECT_TRUE(written.starts_with("{\n  \"clientId\": \"0123abcd"));
  EXPECT_FALSE(written.ends_with("\n"));
  // The text goes to a temporary file that is then renamed to the target, so a finished save
  // leaves no client-id.tmp behind.
  EXPECT_FALSE(std::filesystem::exists(dir() / "client-id.tmp"));
  EXPECT_EQ(client_id_status().source, "file");

  struct stat st {};
  ASSERT_EQ(::stat((dir() / "client-id.json").c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries and leaves the permission bits:
  // access for the owner alone, here and on the directory.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_TRUE(clear_client_id_config());
  EXPECT_FALSE(std::filesystem::exists(dir() / "client-id.json"));
  EXPECT_TRUE(clear_client_id_config());  // nothing to remove is fine
}

TEST_F(MicrosoftStore, TokensRoundTripByteForByteAndTheSummaryFollows) {
  StoredTokens tokens{"at-1", "rt-1", 1'700'000'600, "a@example.org", "\u00c5sa", 1'700'000'000, 1'700'000'100,
                      std::vector<std::string>{"offline_access", "Mail.Read"}};
  ASSERT_TRUE(save_microsoft_tokens(tokens));
  // The secret is compact JSON with its members in a fixed order. The indented summary further
  // down has five of the eight and leaves out both tokens and the scopes.
  EXPECT_EQ(stored_secret(),
            R"({"accessToken":"at-1","refreshToken":"rt-1","expiresAt":1700000600,"accountEmail":"a@example.org",)"
            "\"accountName\":\"\u00c5sa\",\"createdAt\":1700000000,\"updatedAt\":1700000100,"
            R"("grantedScopes":["offline_access","Mail.Read"]})");
  EXPECT_EQ(load_microsoft_tokens().value(), tokens);
  EXPECT_EQ(testing::read_file(dir() / "account.json"),
            "{\n  \"accountEmail\": \"a@example.org\",\n  \"accountName\": \"\u00c5sa\",\n  \"expiresAt\": 1700000600,"
            "\n  \"createdAt\": 1700000000,\n  \"updatedAt\": 1700000100\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "account.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  StoredTokens bare{"a", "", 5, std::nullopt, std::nullopt, 1, 2, std::nullopt};
  ASSERT_TRUE(save_microsoft_tokens(bare));
  EXPECT_EQ(stored_secret(), R"({"accessToken":"a","refreshToken":"","expiresAt":5,"accountEmail":null,)"
                             R"("accountName":null,"createdAt":1,"updatedAt":2,"grantedScopes":null})");
  EXPECT_EQ(load_microsoft_tokens().value(), bare);
  // Connected means that tokens are stored, not that they are still valid: an expiry of 5 lies far
  // in the past, and the status is true all the same.
  EXPECT_EQ(microsoft_connection_status(), (MicrosoftStatus{true, std::nullopt, std::nullopt, 5}));
}

TEST_F(MicrosoftStore, StrictReadsOfTheKeyringEntry) {
  const auto load_from = [&](std::string_view secret) {
    keyring.set_entry(kTokensService, kTokensAccount, secret);
    return load_microsoft_tokens();
  };
  // An empty secret, no entry and a failed lookup all read as no account, without an error. Text
  // that is present but malformed is an error, as the table further down shows.
  EXPECT_EQ(load_from("").value(), std::nullopt);
  EXPECT_EQ(load_microsoft_tokens().value(), std::nullopt) << "no entry at all";
  keyring.fail("lookup", "the keyring is locked");
  EXPECT_EQ(load_microsoft_tokens().value(), std::nullopt) << "a failed lookup reads as no account";
  keyring.fail("lookup", std::nullopt);

  const StoredTokens five{"a", "r", 9, std::nullopt, std::nullopt, 1, 2, std::nullopt};
  EXPECT_EQ(load_from(R"({"accessToken":"a","refreshToken":"r","expiresAt":9,"createdAt":1,"updatedAt":2})").value(),
            five);
  // For the optional members null equals absent, and an unknown member is ignored. An empty scope
  // list stays a list.
  EXPECT_EQ(load_from(R"({"accessToken":"a","refreshToken":"r","expiresAt":9,"createdAt":1,"updatedAt":2,)"
                      R"("grantedScopes":null,"accountEmail":null,"other":[1]})")
                .value(),
            five);
  EXPECT_EQ(load_from(R"({"accessToken":"a","refreshToken":"r","expiresAt":9,"createdAt":1,"updatedAt":2,)"
                      R"("grantedScopes":[]})")
                .value()
                ->grantedScopes,
            std::vector<std::string>{});

  struct Bad {
    std::string secret;
    std::string message;
  };
  // Each row breaks one rule. The repeated key is reported at column 32, the closing quote of its
  // second occurrence: 1 for the brace, 13 for the quoted key, 5 for colon, value and comma, 13
  // for the key again. Null, accepted for an optional member, is refused for a required one.
  const std::vector<Bad> bad = {
      {R"({"accessToken":"a","accessToken":"b","refreshToken":"r","expiresAt":9,"createdAt":1,"updatedAt":2})",
       "decode: duplicate field `accessToken` at line 1 column 32"},
      {R"({"accessToken":"a","expiresAt":9,"createdAt":1,"updatedAt":2})", "decode: missing field `refreshToken`"},
      {R"({"accessToken":"a","refreshToken":"r","expiresAt":-9,"createdAt":1,"updatedAt":2})",
       "decode: invalid value: integer `-9`, expected u64"},
      {R"({"accessToken":"a","refreshToken":"r","expiresAt":9.5,"createdAt":1,"updatedAt":2})",
       "decode: invalid type: floating point `9.5`, expected u64"},
      {R"({"accessToken":"a","refreshToken":null,"expiresAt":9,"createdAt":1,"updatedAt":2})",
       "decode: invalid type: null, expected a string"},
  };
  for (const Bad& b : bad) {
    auto loaded = load_from(b.secret);
    ASSERT_FALSE(loaded) << b.secret;
    EXPECT_EQ(loaded.error().kind, "parse") << b.secret;
    EXPECT_EQ(loaded.error().message, b.message) << b.secret;
  }
}

TEST_F(MicrosoftStore, AFailingStoreLeavesTheSummaryAsItWas) {
  const StoredTokens first{"a", "r", 100, "old@example.org", std::nullopt, 1, 1, std::nullopt};
  ASSERT_TRUE(save_microsoft_tokens(first));
  const std::string summary = testing::read_file(dir() / "account.json");
  // The failure is scripted after the first save, and the second save carries another address, so
  // a summary written before the keyring's answer would show up as a changed file.
  keyring.fail("store", "prompt dismissed");
  StoredTokens second = first;
  second.accountEmail = "new@example.org";
  auto saved = save_microsoft_tokens(second);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), io_error("System keyring rejected the request: prompt dismissed"));
  EXPECT_EQ(testing::read_file(dir() / "account.json"), summary);
  EXPECT_EQ(load_microsoft_tokens().value(), first);
}

TEST_F(MicrosoftStore, TheSummaryReadsStrictlyAndALostEntryShowsTheLastAccount) {
  EXPECT_EQ(load_account_metadata().value(), StoredAccountMetadata{});
  EXPECT_EQ(microsoft_connection_status(), MicrosoftStatus{});
  EXPECT_EQ(orrivel::json::dump_compact(microsoft_status_json(MicrosoftStatus{})),
            R"({"connected":false,"accountEmail":null,"accountName":null,"expiresAt":null})");

  std::filesystem::create_directories(dir() / "account.json");
  EXPECT_EQ(load_account_metadata().value(), StoredAccountMetadata{}) << "a directory reads as no file";
  std::filesystem::remove(dir() / "account.json");

  testing::write_file(dir() / "account.json", R"({"accountEmail":"a@example.org","expiresAt":0,"createdAt":1,"updatedAt":2})");
  // An expiresAt of 0 is shown as no expiry, while the address is kept. Without tokens the account
  // is not connected.
  EXPECT_EQ(microsoft_connection_status(), (MicrosoftStatus{false, "a@example.org", std::nullopt, std::nullopt}));
  testing::write_file(dir() / "account.json", R"({"expiresAt":1,"expiresAt":1,"createdAt":1,"updatedAt":2})");
  EXPECT_EQ(load_account_metadata().error(), parse_error("parse metadata: duplicate field `expiresAt` at line 1 column 26"));
  testing::write_file(dir() / "account.json", "");
  // An empty file is a parse error, while a missing one gives default metadata. The status call
  // below hides that error and reports nothing connected.
  EXPECT_EQ(load_account_metadata().error().kind, "parse");
  EXPECT_EQ(microsoft_connection_status(), MicrosoftStatus{});

  // Saved, then the keyring entry lost: the last account, not connected.
  ASSERT_TRUE(save_microsoft_tokens({"a", "r", 77, "b@example.org", "B", 1, 2, std::nullopt}));
  keyring.fail("clear", "unreachable");  // clear ignores the keyring's answer
  ASSERT_TRUE(save_client_id_config(kStoreTestGuid));
  // Clearing succeeds and deletes the summary although the keyring refuses, so a disconnect does
  // not depend on the keyring's answer.
  ASSERT_TRUE(clear_microsoft_account());
  EXPECT_FALSE(std::filesystem::exists(dir() / "account.json"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "client-id.json")) << "the application id outlives a disconnect";
  keyring.fail("clear", std::nullopt);

  ASSERT_TRUE(save_microsoft_tokens({"a", "r", 77, "b@example.org", "B", 1, 2, std::nullopt}));
  keyring.set_entry(kTokensService, kTokensAccount, "");
  EXPECT_EQ(microsoft_connection_status(), (MicrosoftStatus{false, "b@example.org", "B", 77}));
}

TEST_F(MicrosoftStore, NoHomeIsAnIoErrorOfEveryPath) {
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(microsoft_dir().error(), io_error("HOME/USERPROFILE not set"));
  EXPECT_EQ(save_client_id_config(kStoreTestGuid).error(), io_error("HOME/USERPROFILE not set"));
  EXPECT_EQ(load_client_id_config(), std::nullopt);
}

TEST_F(MicrosoftStore, AWriteThatCannotPublishKeepsThePartsTexts) {
  // A directory with content at the target path makes the rename fail, since a file cannot replace
  // a directory; the steps before it still succeed.
  std::filesystem::create_directories(dir() / "client-id.json" / "occupied");
  auto saved = save_client_id_config(kStoreTestGuid);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, "io");
  EXPECT_TRUE(saved.error().message.starts_with("rename: ")) << saved.error().message;
}

// The one round trip through the real session keyring: the entry is one per machine, so the
// tests of every process take the same lock.
TEST(MicrosoftSessionKeyring, SaveLoadAndClearTheRealEntry) {
  ORRIVEL_REQUIRE_SESSION_KEYRING();
  // Declared before the temporary home, the lock is released after it, at the end of the test,
  // when the real entry has already been cleared.
  testing::KeyringItemsLock slot("microsoft-tokens");
  testing::TempHome home;
  const StoredTokens tokens{"at", "rt", 42, "k@example.org", std::nullopt, 3, 4, std::vector<std::string>{"User.Read"}};
  ASSERT_TRUE(save_microsoft_tokens(tokens));
  // EXPECT rather than ASSERT lets the test go on after a mismatch, so the clear below still
  // removes the real entry.
  EXPECT_EQ(load_microsoft_tokens().value(), tokens);
  ASSERT_TRUE(clear_microsoft_account());
  EXPECT_EQ(load_microsoft_tokens().value(), std::nullopt);
}

}  // namespace
}  // namespace orrivel::microsoft_graph
