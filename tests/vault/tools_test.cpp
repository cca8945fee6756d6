// The four vault tool executors called directly, as the tool dispatcher will call them, with a
// host pin over a copy of a real binary, a real database under a temporary HOME and, where a path
// needs the master key, a key put into the cache by the test.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "bridge/clock.h"
#include "bridge/input_halt.h"
#include "bridge/vault.h"
#include "bridge/vault/key_cache.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::vault {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Byte i is fill XOR 7i, cut to eight bits; fill 1 gives 1, 6, 15 and so on. Different fills
// differ in every byte, so a key made with fill 2 cannot open what fill 1 sealed.
SecretBytes tool_test_key(std::uint8_t fill) {
  SecretBytes key(kKeyBytes);
  for (std::size_t i = 0; i < kKeyBytes; ++i) key.data()[i] = static_cast<std::uint8_t>(fill ^ (i * 7));
  return key;
}

// Each tool takes the host pin as its first argument, so the fixture makes one in SetUp and the
// tests pass it along. Three things outlive a fixture object because they belong to the process:
// the key cache, the approval latch and the input halt. They are reset around the tests, or one
// test's halt would make the next one's saves fail.
class VaultTools : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    vault_key_cache().clear();
    close_approval_input_latch();
    exe_ = home.path() / "host-copy";
    // A private copy, because break_pin alters the file and must not touch the system's own
    // binary.
    stdfs::copy_file("/bin/true", exe_);
    auto pin = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(exe_));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an unset pin.
    ASSERT_TRUE(pin) << pin.error().message;
    pin_ = *pin;
  }
  void TearDown() override {
    vault_key_cache().clear();
    close_approval_input_latch();
    // Some tests end with the halt still engaged and count on this release.
    release_halt();
  }

  // A last_used in the past stands in for idle time, so the 300-second limit can be reached
  // without waiting.
  void unlock(std::uint8_t fill = 1, Clock::time_point last_used = Clock::now()) {
    const SecretBytes key = tool_test_key(fill);
    vault_key_cache().put(std::span<const std::uint8_t, kKeyBytes>(key.data(), kKeyBytes), last_used);
  }

  // Moves the pinned file's modification time, as a replaced binary would.
  void break_pin() {
    // The two entries are access and modification time, both set to 1000 seconds after the epoch,
    // a time that a file copied moments ago will not have. The contents stay the same, so the time
    // alone must be enough to break the pin.
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, exe_.c_str(), times, 0), 0);
  }

  // Creates the schema when needed, so a statement can run before any tool has opened the
  // database. The connection closes on return, leaving the tools to open their own.
  void sql(const std::string& statement, std::initializer_list<sqlite::Value> params = {}) {
    auto db = open_vault_db();
    ASSERT_TRUE(db);
    ASSERT_TRUE(init_vault_schema(*db));
    auto r = db->execute(statement, params);
    ASSERT_TRUE(r) << r.error().text;
  }

  // Reads the sealed bytes as stored, without a key. Comparing them shows whether an entry was
  // rewritten, even with the same text, since each seal uses a new nonce.
  std::vector<std::uint8_t> password_cipher(const std::string& name) {
    auto db = open_vault_db();
    EXPECT_TRUE(db);
    auto stmt = db->prepare("SELECT password_cipher FROM entries WHERE name = ?1");
    EXPECT_TRUE(stmt && stmt->bind(1, sqlite::Value{name}) && *stmt->step());
    return stmt->column_blob(0);
  }

  // Lines come back in the order they were written, so back() is the latest event.
  std::vector<json> audits() const {
    std::vector<json> out;
    std::istringstream in(testing::read_file(home.state_dir() / "audit.log.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  // Captures the identity as it is now, in the role of what a person saw when giving consent.
  // Tests take it before altering the row and hand it to vault_get_tool afterwards.
  VaultEntryIdentity reviewed(const std::string& name) {
    auto id = vault_entry_identity(name);
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : VaultEntryIdentity{};
  }

  // For saves that must succeed. After a failure it returns a null JSON value, so the caller's
  // checks fail too instead of reading a result that is not there.
  json saved(const json& args) {
    auto r = vault_save_tool(pin_, args);
    EXPECT_TRUE(r) << args.dump() << " -> " << r.error().kind << " " << r.error().message;
    return r ? *r : json();
  }

  stdfs::path exe_;
  local_tool_host::HostPin pin_;
};

// The same error answers both for a key that was never there and for one that has been idle too
// long.
const ErrorRecord kNoKey{"keychain_failed", "vault master key not yet supported on this platform"};

TEST_F(VaultTools, AChangedHostRefusesEveryToolFirst) {
  break_pin();
  const ErrorRecord changed{"host_integrity_failed", "read-only host executable identity changed"};
  // The number 5 is no valid argument record and would give invalid_args, so getting the host
  // error shows which check runs first.
  EXPECT_EQ(vault_save_tool(pin_, json(5)).error(), changed) << "before the arguments are read";
  EXPECT_EQ(vault_list_tool(pin_, std::nullopt).error(), changed);
  EXPECT_EQ(vault_lock_tool(pin_).error(), changed);
  EXPECT_EQ(vault_get_tool(pin_, VaultEntryIdentity{.name = "x"}).error(), changed);
  // None of the four calls got as far as opening the database, which would have created the file.
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "vault.sqlite3"));
}

TEST_F(VaultTools, WithoutAKeyListAndLockWorkAndSecretsAreRefused) {
  // The arguments are valid, so the save passes its other checks and stops at the missing key.
  auto save = vault_save_tool(pin_, {{"name", "mail"}, {"password", "pw"}});
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error(), kNoKey);
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "vault.sqlite3")) << "the key is asked for before the database";

  // Listing needs no key because it reports which secrets exist without opening them.
  auto list = vault_list_tool(pin_, std::nullopt);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(*list, (json{{"assetId", "vault:entries"}, {"count", 0}, {"entries", json::array()}, {"decrypted", false}}));

  auto lock = vault_lock_tool(pin_);
  ASSERT_TRUE(lock);
  EXPECT_EQ(*lock, (json{{"assetId", "vault:master-key"}, {"locked", true}, {"wasUnlocked", false}}));
  // There was no key to clear, so locking succeeds but leaves no audit line.
  EXPECT_TRUE(audits().empty());

  // A single zero byte could not be decrypted, but it does not have to be: the identity is taken
  // over the stored bytes, and the key is asked for before anything is opened.
  sql("INSERT INTO entries (name, password_cipher, created_at) VALUES ('mail', x'00', 1)");
  EXPECT_EQ(vault_get_tool(pin_, reviewed("mail")).error(), kNoKey) << "after the identity check passed";
  // An unknown name is reported even without a key, so the lookup comes before the key as well.
  EXPECT_EQ(vault_get_tool(pin_, VaultEntryIdentity{.name = "gone"}).error(),
            (ErrorRecord{"not_found", "no vault entry named gone"}));
}

// No key is cached here, and yet no case ends with the key error, so all these checks come before
// the key is asked for. Cases with two faults at once fix the order further: a halted save with a
// bad name must report the halt, and an open latch likewise wins over the name.
TEST_F(VaultTools, SaveChecksInItsOrder) {
  struct Case {
    const char* what;
    json args;
    // An empty message means that just the kind is compared.
    ErrorRecord expected;
    bool halted = false;
    bool latch = false;
  } cases[] = {
      {"missing name", {{"password", "pw"}}, {"invalid_args", "missing field `name`"}},
      {"wrong type", {{"name", "a"}, {"password", 5}}, {"invalid_args", "invalid type: integer `5`, expected a string"}},
      {"tags not a list", {{"name", "a"}, {"tags", "x"}},
       {"invalid_args", "invalid type: string \"x\", expected a sequence"}},
      {"short array", json::array({"a", nullptr}),
       {"invalid_args", "invalid length 2, expected struct VaultSaveArgs with 8 elements"}},
      {"long array", json(std::vector<json>(9, nullptr)), {"invalid_args", "invalid length 9, expected fewer elements in array"}},
      {"not a record", json("a"), {"invalid_args", "invalid type: string \"a\", expected struct VaultSaveArgs"}},
      {"halted, bad name", {{"name", "bad name"}, {"password", "pw"}}, {"input_halted", ""}, true},
      {"latch open, bad name", {{"name", "bad name"}, {"password", "pw"}}, {"approval_pending", ""}, false, true},
      {"bad name, no key", {{"name", "bad name"}, {"password", "pw"}},
       {"invalid_request", "name bad name contains characters outside [A-Za-z0-9._-@+]"}},
      {"no secret", {{"name", "a"}, {"label", "L"}, {"tags", {"t"}}},
       {"invalid_request", "a vault entry needs a password, TOTP secret, or notes to store"}},
      {"only empty secrets", {{"name", "a"}, {"password", ""}, {"notes", ""}, {"totpSecretBase32", nullptr}},
       {"invalid_request", "a vault entry needs a password, TOTP secret, or notes to store"}},
  };
  for (const auto& c : cases) {
    if (c.halted) engage_halt("test", false);
    if (c.latch) open_approval_input_latch();
    auto r = vault_save_tool(pin_, c.args);
    // Both states are undone before the assertions, so the next case starts without them.
    release_halt();
    close_approval_input_latch();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.expected.kind) << c.what << ": " << r.error().message;
    if (!c.expected.message.empty()) {
      EXPECT_EQ(r.error().message, c.expected.message) << c.what;
    }
  }
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "vault.sqlite3"));
}

TEST_F(VaultTools, SaveListGetRoundTripWithAKey) {
  unlock();
  const std::int64_t before = static_cast<std::int64_t>(now_secs());
  // Two details matter here: the unknown field is ignored instead of refused, and the empty notes
  // are accepted because the password already satisfies the rule that some secret must be given.
  json first = saved({{"name", "bank@home"},
                      {"label", "Bank"},
                      {"username", "me"},
                      {"password", "correct horse"},
                      {"notes", ""},
                      {"tags", {"money", "work"}},
                      {"unknown", 1}});
  EXPECT_EQ(first["assetId"], "vault-entry:bank@home");
  EXPECT_EQ(first["secretStoredEncrypted"], true);
  EXPECT_EQ(first["hasPassword"], true);
  EXPECT_EQ(first["hasNotes"], true) << "an empty text beside a password is sealed too";
  EXPECT_EQ(first["hasTotp"], false);
  EXPECT_EQ(first["url"], nullptr);
  EXPECT_EQ(first["tags"], (json{"money", "work"}));
  EXPECT_GE(first["createdAt"].get<std::int64_t>(), before);
  EXPECT_EQ(first["lastUsedAt"], nullptr);
  // The ten summary fields plus assetId and secretStoredEncrypted.
  EXPECT_EQ(first.size(), 12u);
  // 13 bytes of text and 28 of nonce and tag make 41.
  EXPECT_EQ(password_cipher("bank@home").size(), std::string("correct horse").size() + 28);

  // The array form, all eight values in order.
  json second = saved(json::array({"mail", nullptr, "https://mail.example", nullptr, nullptr, "JBSWY3DP", nullptr, nullptr}));
  // The TOTP secret is the sixth value and the address the third, as the audit line for this save
  // confirms. A null in the tags position becomes an empty list.
  EXPECT_EQ(second["hasTotp"], true);
  EXPECT_EQ(second["tags"], json::array());

  auto writes = audits();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]["kind"], "vault.write");
  EXPECT_EQ(writes[0]["summary"], "vault.write: bank@home");
  // Lists the names of the given fields, not their values. The empty notes count as set, while the
  // unknown field is left out.
  EXPECT_EQ(writes[0]["details"], (json{{"fields_set", {"label", "username", "password", "notes", "tags"}}, {"insertOnly", true}}));
  EXPECT_EQ(writes[1]["details"]["fields_set"], (json{"url", "totp"}));

  // An existing name is refused and the stored entry stays as it was.
  const auto sealed = password_cipher("bank@home");
  auto again = vault_save_tool(pin_, {{"name", "bank@home"}, {"password", "other"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (ErrorRecord{"vault_entry_exists",
                                        "a vault entry named bank@home already exists; choose a distinct name \u2014 "
                                        "replacing a stored credential is not an agent action"}));
  // Even a rewrite with the old password would show here, because it would carry a new nonce.
  EXPECT_EQ(password_cipher("bank@home"), sealed);

  // Stored as "work": the tool's filter ignores case just like the store's listing.
  auto listed = vault_list_tool(pin_, std::string("WORK"));
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["count"], 1);
  EXPECT_EQ((*listed)["entries"][0]["name"], "bank@home");
  EXPECT_EQ((*vault_list_tool(pin_, std::string("")))["count"], 2);

  // The page's command sees the same entries, in name order, keys in declared order.
  auto page = testing::run_program({ORRIVEL_INVOKE_PATH, "vault_list", R"({"tagFilter":""})"});
  ASSERT_EQ(page.exit_code, 0) << page.out << page.err;
  // ordered_json keeps the keys in the order they were printed; plain json would sort them and
  // make the check of the key order below meaningless.
  const auto rows = nlohmann::ordered_json::parse(page.out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "bank@home");
  EXPECT_EQ(rows[1]["name"], "mail");
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "label", "url", "username", "tags", "hasPassword", "hasTotp",
                                            "hasNotes", "createdAt", "lastUsedAt"}));
  auto work = testing::run_program({ORRIVEL_INVOKE_PATH, "vault_list", R"({"tagFilter":"work"})"});
  EXPECT_EQ(nlohmann::json::parse(work.out).size(), 1u);

  const VaultEntryIdentity id = reviewed("bank@home");
  auto got = vault_get_tool(pin_, id);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)["assetId"], "vault-entry:bank@home");
  EXPECT_EQ((*got)["label"], "Bank");
  EXPECT_EQ((*got)["url"], nullptr);
  // The notes were stored as a sealed empty text, so hasNotes was true at the save, yet here they
  // are reported as not retrieved: an empty secret does not count as one.
  EXPECT_EQ((*got)["retrieved"], (json{{"password", true}, {"totp", false}, {"notes", false}}));
  EXPECT_EQ((*got)["consented"], true);
  EXPECT_EQ((*got)["secretDisplayed"], false);
  EXPECT_EQ((*got)["secretHeldHostSideOnly"], true);
  EXPECT_GE((*got)["retrievedAtUnix"].get<std::int64_t>(), before);
  EXPECT_EQ((*got)["nextStep"],
            "The secret was decrypted and verified inside Lumivane and is not available to the agent; call vault.lock "
            "when the task is finished.");
  // The answer goes to the agent, so it must describe the secret without containing it. The audit
  // log is held to the same rule on the next line.
  EXPECT_EQ(got->dump().find("correct horse"), std::string::npos);
  EXPECT_EQ(testing::read_file(home.state_dir() / "audit.log.jsonl").find("correct horse"), std::string::npos);
  EXPECT_EQ(audits().back()["kind"], "vault.password.read");

  // The stamp of the use changes nothing the review saw: the same approval still matches.
  EXPECT_TRUE(vault_get_tool(pin_, id));
  // The first row is bank@home by name order. Its stamp is set by now, which shows that the second
  // retrieval above was accepted on a row that had changed since the identity was taken.
  EXPECT_EQ((*vault_list_tool(pin_, std::nullopt))["entries"][0]["lastUsedAt"].is_number(), true);
}

TEST_F(VaultTools, GetRefusesAnEntryThatChangedAfterReview) {
  unlock();
  saved({{"name", "bank"}, {"password", "pw-bank"}, {"tags", {"a"}}});
  saved({{"name", "shop"}, {"password", "pw-shop"}});
  // Taken once, before any change, and used for every call in this test.
  const VaultEntryIdentity id = reviewed("bank");
  const auto original = password_cipher("bank");
  const ErrorRecord drifted{"vault_entry_drifted", "vault entry bank changed after review; ask again for consent"};

  std::vector<std::uint8_t> flipped = original;
  // Byte 14 is past the 12-byte nonce, inside the ciphertext of the seven-byte password.
  // Decryption would fail as well, but the expected error is the drift, so the identity must be
  // compared first.
  flipped[14] ^= 0x20;
  struct Case {
    const char* what;
    std::string statement;
    std::optional<std::vector<std::uint8_t>> blob;
  } cases[] = {
      {"label", "UPDATE entries SET label = 'Bank' WHERE name = 'bank'", std::nullopt},
      {"username", "UPDATE entries SET username = 'other' WHERE name = 'bank'", std::nullopt},
      {"url", "UPDATE entries SET url = 'https://evil.example' WHERE name = 'bank'", std::nullopt},
      {"one envelope byte", "UPDATE entries SET password_cipher = ?1 WHERE name = 'bank'", flipped},
      {"swapped row", "UPDATE entries SET password_cipher = (SELECT password_cipher FROM entries WHERE name = 'shop') "
                      "WHERE name = 'bank'", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.blob)
      sql(c.statement, {sqlite::Value{*c.blob}});
    else
      sql(c.statement);
    EXPECT_EQ(vault_get_tool(pin_, id).error(), drifted) << c.what;
    // Puts back the reviewed state, in which label, username and url were NULL, so the next case
    // fails because of its own change alone. The accepted retrieval after the loop depends on this
    // too.
    sql("UPDATE entries SET label = NULL, username = NULL, url = NULL, password_cipher = ?1 WHERE name = 'bank'",
        {sqlite::Value{original}});
  }
  // A tag change alone is not a change of what was reviewed.
  sql("UPDATE entries SET tags = 'b,c' WHERE name = 'bank'");
  EXPECT_TRUE(vault_get_tool(pin_, id));
  // A captured identity whose own digest was forged is refused too.
  VaultEntryIdentity forged = id;
  // All other fields are still right, so the refusal shows that the digest itself is compared and
  // not just the fields it was made from.
  forged.identitySha256 = std::string(64, '0');
  EXPECT_EQ(vault_get_tool(pin_, forged).error(), drifted);

  engage_halt("test", false);
  // The same identity was accepted a few lines earlier, so the halt is what stops it now.
  EXPECT_EQ(vault_get_tool(pin_, id).error().kind, "input_halted");
}

TEST_F(VaultTools, AWrongKeyRevealsNothingAndAnIdleKeyLocks) {
  unlock(1);
  saved({{"name", "bank"}, {"password", "pw-bank"}});
  const VaultEntryIdentity id = reviewed("bank");

  vault_key_cache().clear();
  unlock(2);
  // The save above has already written its audit line, so the test compares with a count taken
  // here and not with zero.
  const std::size_t audit_lines = audits().size();
  auto wrong = vault_get_tool(pin_, id);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), (ErrorRecord{"crypto_failed", "decrypt (key mismatch? tampered?): authentication failed"}));
  EXPECT_EQ(audits().size(), audit_lines) << "nothing was read, so nothing is audited";

  // A key idle for 300 seconds is gone at its next use; locking still reports that one was held.
  unlock(1, Clock::now() - std::chrono::seconds(300));
  EXPECT_EQ(vault_get_tool(pin_, id).error(), kNoKey);
  // The failed use also removed the idle key; it is not left in the cache for a later call.
  EXPECT_FALSE(vault_key_cached());

  unlock(1, Clock::now() - std::chrono::seconds(301));
  engage_halt("test", false);
  auto lock = vault_lock_tool(pin_);
  ASSERT_TRUE(lock) << "locking works while halted";
  // Locking looks at whether a key is held and not at its age, so a key past the limit still
  // counts as held and its removal is audited.
  EXPECT_EQ((*lock)["wasUnlocked"], true);
  EXPECT_FALSE(vault_key_cached());
  EXPECT_EQ(audits().back()["kind"], "vault.locked");
}

TEST_F(VaultTools, ConcurrentSavesOfOneNameStoreExactlyOne) {
  unlock();
  constexpr int kWriters = 8;
  // Starts every slot with an error kind that the tool does not return, so a writer that stored no
  // result would fail the check below. The vector has its full size before the threads start, and
  // each thread writes just its own slot, so no lock is needed.
  std::vector<Result<json>> results(kWriters, fail("unset", ""));
  {
    // The jthreads join when this vector is destroyed at the end of the block, so all results are
    // written before they are read.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        results[i] = vault_save_tool(pin_, {{"name", "shared"}, {"password", "pw-" + std::to_string(i)}});
      });
  }
  int stored = 0;
  for (const auto& r : results) {
    if (r) {
      ++stored;
      continue;
    }
    // A writer that loses the race must get the same answer as a later duplicate save, not a
    // database error about locking.
    EXPECT_EQ(r.error().kind, "vault_entry_exists") << r.error().message;
  }
  EXPECT_EQ(stored, 1);
  // Counts the stored rows as well, since the return values alone would not reveal a second row.
  EXPECT_EQ((*vault_list_tool(pin_, std::nullopt))["count"], 1);
}

}  // namespace
}  // namespace orrivel::vault
