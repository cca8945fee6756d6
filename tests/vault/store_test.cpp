// The vault store against a real `vault.sqlite3` under a temporary HOME; rows that the product
// never writes (NULL tags, altered envelopes) are put there with SQL, as another program could.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>

#include "bridge/clock.h"
#include "bridge/vault.h"
#include "bridge/vault/key_cache.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::vault {
namespace {

using nlohmann::json;
using sqlite::Value;
using Blob = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A failed stat gives 0, which matches neither 0600 nor 0700, so a missing file fails the mode
// checks instead of passing by accident. The mask keeps the setuid, setgid and sticky bits too, so
// one of those set by mistake also breaks the equality.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Byte i is fill + i, cut to eight bits, so test_key(1) starts 1, 2, 3. Keys made from two
// different fills differ at every position, which is what the wrong-key cases rely on.
SecretBytes test_key(std::uint8_t fill) {
  SecretBytes key(kKeyBytes);
  for (std::size_t i = 0; i < kKeyBytes; ++i) key.data()[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

// The optional is engaged even for empty text: secret("") is a secret that is present and empty,
// while std::nullopt stands for no secret at all. EnvelopeEdges tests the two separately.
std::optional<SecretBytes> secret(std::string_view text) { return SecretBytes(text); }

// Sealing reports on two levels: the outer result says whether it worked, the inner optional
// whether there was anything to seal. A gtest ASSERT cannot be used in a function that returns a
// value, so a failure is recorded with EXPECT and an empty blob is handed back.
Blob seal(std::string_view text, const SecretBytes& key) {
  auto sealed = seal_vault_envelope(secret(text), key);
  EXPECT_TRUE(sealed && *sealed);
  return sealed && *sealed ? **sealed : Blob{};
}

// Tests seed rows through their own connections and then call the product functions, which open
// the same file under the temporary HOME. The key cache is shared by the whole process rather than
// owned by the fixture, so it is emptied on both sides of each test; a leftover key would break
// tests that expect a locked vault.
class VaultStore : public testing::TempHomeTest {
 protected:
  void SetUp() override { vault_key_cache().clear(); }
  void TearDown() override { vault_key_cache().clear(); }

  // Puts a key straight into the cache. A last_used in the past makes the key look idle for that
  // long, so expiry can be tested without sleeping.
  void unlock(std::uint8_t fill = 1, Clock::time_point last_used = Clock::now()) {
    const SecretBytes key = test_key(fill);
    vault_key_cache().put(std::span<const std::uint8_t, kKeyBytes>(key.data(), kKeyBytes), last_used);
  }

  // Runs the schema setup on every call, so a test can insert rows before any product function has
  // created the file. The connection sits inside the result object, so it has to be moved out
  // explicitly.
  sqlite::Connection db() {
    auto c = open_vault_db();
    EXPECT_TRUE(c) << c.error().message;
    EXPECT_TRUE(init_vault_schema(*c));
    return std::move(*c);
  }

  // A default Value is SQL NULL, so insert("x", Value{}) makes a row with NULL tags. The columns
  // last_used_at, url, username, totp_cipher and notes_cipher start as NULL as well; tests that
  // need them set them later with exec.
  void insert(const std::string& name, Value tags, Value password = Value{}, Value label = Value{},
              std::int64_t created = 1700000000) {
    auto c = db();
    // The numbered placeholders follow the column list, not the parameter order of this helper:
    // tags come second in the call but bind to ?4.
    auto r = c.execute(
        "INSERT INTO entries (name, label, url, username, password_cipher, totp_cipher, notes_cipher, tags, "
        "created_at) VALUES (?1, ?2, NULL, NULL, ?3, NULL, NULL, ?4, ?5)",
        {Value{name}, std::move(label), std::move(password), std::move(tags), Value{created}});
    ASSERT_TRUE(r) << r.error().text;
  }

  void exec(const std::string& sql, std::initializer_list<Value> params = {}) {
    auto c = db();
    auto r = c.execute(sql, params);
    // ASSERT leaves this helper but not the test that called it; the test is marked failed and
    // runs on.
    ASSERT_TRUE(r) << r.error().text;
  }

  // Keeps the order of the listing, so comparing the result with a vector checks the sorting as
  // well as the selection.
  std::vector<std::string> names(const std::optional<std::string>& filter) {
    auto listed = list_vault_entries(filter);
    EXPECT_TRUE(listed) << listed.error().message;
    std::vector<std::string> out;
    if (listed)
      for (const auto& s : *listed) out.push_back(s.name);
    return out;
  }

  // Expects one JSON object per line. A blank or broken line makes json::parse throw, which gtest
  // reports as a failure of the running test.
  std::vector<json> audits() const {
    std::vector<json> out;
    std::istringstream in(testing::read_file(home.state_dir() / "audit.log.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
};

TEST_F(VaultStore, FirstListOnAFreshHomeCreatesAPrivateDatabase) {
  // The listing runs as a separate program, and the modes are read before this process opens the
  // database, so they are the ones that program left behind.
  auto a = testing::run_program({ORRIVEL_INVOKE_PATH, "vault_list", "{}"});
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(a.out, "[]\n");
  const auto file = home.state_dir() / "vault.sqlite3";
  EXPECT_EQ(mode_of(home.state_dir()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // Opening again runs the schema batch again; the write-ahead files carry the file's mode.
  auto c = db();
  // ORDER BY puts entries before idx_entries_tags, so the two steps below can expect them in that
  // order.
  auto stmt = c.prepare("SELECT name FROM sqlite_master WHERE name IN ('entries', 'idx_entries_tags') ORDER BY name");
  ASSERT_TRUE(stmt);
  // The result of step is dereferenced to a bool that tells whether a row came back, so this fails
  // if the table is missing.
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_text(0), "entries");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_text(0), "idx_entries_tags");
  ASSERT_TRUE(c.execute("INSERT INTO entries (name, created_at) VALUES ('x', 1)"));
  // Must be checked while c is still open: SQLite normally deletes the -wal file when the last
  // connection closes.
  EXPECT_EQ(mode_of(file.string() + "-wal"), 0600u);
}

TEST_F(VaultStore, OpeningWithoutAHomeOrThroughALinkFails) {
  {
    // Both variables have to be gone, since either one can supply the home. They are restored at
    // the end of the block, because the second half needs the temporary home again.
    testing::ScopedEnv no_home("HOME", std::nullopt);
    testing::ScopedEnv no_profile("USERPROFILE", std::nullopt);
    auto r = list_vault_entries(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ErrorRecord{"io_failed", "neither HOME nor USERPROFILE set"}));
  }
  // No open has succeeded yet in this test, so the state directory has to be made by hand before a
  // link can be placed in it.
  std::filesystem::create_directories(home.state_dir());
  // The link target exists, and SQLite accepts an empty file as an empty database, so the failure
  // below comes from the link and not from a missing target.
  testing::write_file(home.path() / "elsewhere.sqlite3", "");
  std::filesystem::create_symlink(home.path() / "elsewhere.sqlite3", home.state_dir() / "vault.sqlite3");
  auto r = list_vault_entries(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "db_failed");
  // Compares just the prefix with the path; the reason that follows it is left open.
  EXPECT_TRUE(r.error().message.starts_with("open " + (home.state_dir() / "vault.sqlite3").string() + ": "))
      << r.error().message;
}

TEST_F(VaultStore, NameRules) {
  const std::string ok128(128, 'a');
  const std::string too_long(129, 'a');
  struct Case {
    std::string name;
    // No message means that the name must be accepted.
    std::optional<std::string> message;
  } cases[] = {
      {ok128, std::nullopt},
      {"A-z_0.9@x+y", std::nullopt},
      {"", "name must be 1..=128 chars"},
      {too_long, "name must be 1..=128 chars"},
      {"two words", "name two words contains characters outside [A-Za-z0-9._-@+]"},
      {"caf\xc3\xa9", "name caf\xc3\xa9 contains characters outside [A-Za-z0-9._-@+]"},
      {"a'b", "name a'b contains characters outside [A-Za-z0-9._-@+]"},
      {"a/b", "name a/b contains characters outside [A-Za-z0-9._-@+]"},
  };
  // The pair of 128 and 129 characters pins the upper limit, and the empty name the lower one. The
  // other refusals echo the name unchanged, including the two bytes of the accented letter.
  for (const auto& c : cases) {
    auto r = validate_vault_name(c.name);
    if (!c.message) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), (ErrorRecord{"invalid_request", *c.message}));
  }
}

TEST_F(VaultStore, TagsSplitTrimmedAndWithoutEmptyPieces) {
  // The pieces are " work ", "", " network" with an ideographic space, a tab, and "". Trimming
  // removes Unicode white space too, and the three pieces that end up empty are dropped, which
  // leaves two tags.
  EXPECT_EQ(split_vault_tags(" work ,, network\u3000,\t,"), (std::vector<std::string>{"work", "network"}));
  EXPECT_EQ(split_vault_tags(""), std::vector<std::string>{});
  // Joining does not escape commas, so a tag that contains one comes back as two, as the next
  // check shows.
  EXPECT_EQ(join_vault_tags({"a", "b,c"}), "a,b,c");
  EXPECT_EQ(split_vault_tags(join_vault_tags({"a", "b,c"})), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(VaultStore, EnvelopeEdges) {
  const SecretBytes key = test_key(7);
  const Blob empty = seal("", key);
  // An envelope is 28 bytes longer than its text: a 12-byte nonce in front and a 16-byte tag at
  // the end. Empty text therefore still gives a blob, distinct from the NULL of an absent secret.
  EXPECT_EQ(empty.size(), 28u);
  auto opened = open_vault_envelope(empty, key);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->view(), "");

  const Blob a = seal("hunter2", key);
  const Blob b = seal("hunter2", key);
  EXPECT_EQ(a.size(), 7u + 28u);
  EXPECT_NE(a, b) << "every seal draws a fresh nonce";
  EXPECT_EQ((*open_vault_envelope(a, key))->view(), "hunter2");
  // The star removes the outer result, so these two lines expect success with nothing inside: an
  // absent secret is not an error in either direction.
  EXPECT_FALSE(*open_vault_envelope(std::nullopt, key));
  EXPECT_FALSE(*seal_vault_envelope(std::nullopt, key));

  const std::string auth_failed = "decrypt (key mismatch? tampered?): authentication failed";
  struct Case {
    const char* what;
    Blob envelope;
    const SecretBytes* key;
    std::string message;
  };
  Blob flipped = a;
  // The text takes bytes 12 to 18 of the 35, so byte 15 lies in the ciphertext, while back() is
  // the last byte of the tag.
  flipped[15] ^= 0x01;
  Blob tag_flipped = a;
  tag_flipped.back() ^= 0x80;
  const SecretBytes other = test_key(8);
  // Below 12 bytes the length check answers. From 12 on decryption is tried, so 27 bytes, one
  // short of nonce and full tag, gives the same authentication error as a changed byte or a wrong
  // key.
  std::vector<Case> cases = {
      {"11 bytes", Blob(11, 0), &key, "envelope too short: 11 bytes; need at least 12"},
      {"12 bytes", Blob(12, 0), &key, auth_failed},
      {"27 bytes", Blob(a.begin(), a.begin() + 27), &key, auth_failed},
      {"changed ciphertext byte", flipped, &key, auth_failed},
      {"changed tag byte", tag_flipped, &key, auth_failed},
      {"wrong key", a, &other, auth_failed},
  };
  for (const auto& c : cases) {
    auto r = open_vault_envelope(c.envelope, *c.key);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), (ErrorRecord{"crypto_failed", c.message})) << c.what;
  }

  // This envelope is authentic, so decryption succeeds and the refusal comes from the text check
  // after it. 0xff cannot start a UTF-8 sequence, hence one bad byte at index 0.
  const Blob not_utf8 = seal("\xff\xfe", key);
  auto bad = open_vault_envelope(not_utf8, key);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (ErrorRecord{"crypto_failed", "decrypted bytes are not UTF-8: invalid utf-8 sequence of 1 "
                                                       "bytes from index 0"}));
}

TEST_F(VaultStore, KeyIdleTimeSlidesAndExpires) {
  auto none = vault_master_key();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (ErrorRecord{"keychain_failed", "vault master key not yet supported on this platform"}));

  const auto before = Clock::now();
  // At 299 seconds the key is one second short of the limit and must still be handed out.
  unlock(3, before - std::chrono::seconds(299));
  auto key = vault_master_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->view(), test_key(3).view());
  ASSERT_TRUE(vault_key_cache().last_used());
  // The key went in with a time 299 seconds before this mark, so a value at or after it proves
  // that the use itself set a new time.
  EXPECT_GE(*vault_key_cache().last_used(), before) << "a use restarts the idle time";

  // Exactly 300 seconds already counts as expired; the limit is not inclusive.
  unlock(3, Clock::now() - std::chrono::seconds(300));
  auto expired = vault_master_key();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, "keychain_failed");
  EXPECT_FALSE(vault_key_cached()) << "an idle key is wiped, not kept";
}

TEST_F(VaultStore, LockAuditsOnlyWhenAKeyWasCleared) {
  // Locking an empty cache is harmless but must leave no audit line, otherwise the single line
  // expected below would be two.
  lock_vault();
  EXPECT_TRUE(audits().empty());
  unlock();
  lock_vault();
  EXPECT_FALSE(vault_key_cached());
  auto lines = audits();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "vault.locked");
  EXPECT_EQ(lines[0]["summary"], "vault.locked: vault");
  EXPECT_EQ(lines[0]["surface"], "vault");
  EXPECT_EQ(lines[0]["details"], json::object());
}

TEST_F(VaultStore, TagFilterMatchesLikeTheListQuery) {
  // Inserted out of name order on purpose, so the expected lists also prove that the listing sorts
  // by name.
  insert("b-work", Value{std::string("work,network")});
  insert("a-none", Value{std::string("")});
  insert("c-home", Value{std::string("home")});
  // A NULL never satisfies LIKE, so this row is absent from every listing below, even the one
  // without a filter.
  insert("d-nulltags", Value{});
  insert("e-quote", Value{std::string("it's")});
  using Names = std::vector<std::string>;
  struct Case {
    std::optional<std::string> filter;
    Names expected;
  } cases[] = {
      {std::nullopt, {"a-none", "b-work", "c-home", "e-quote"}},
      {"", {"a-none", "b-work", "c-home", "e-quote"}},
      {"work", {"b-work"}},
      {"WORK", {"b-work"}},
      {"net", {"b-work"}},
      {"%", {"a-none", "b-work", "c-home", "e-quote"}},
      {"h_me", {"c-home"}},
      {"it's", {"e-quote"}},
      {"'; DROP TABLE entries; --", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.filter), c.expected) << c.filter.value_or("<none>");
  EXPECT_EQ(names(std::nullopt).size(), 4u) << "the table is still there";

  auto c = db();
  // Loading by name has no LIKE to hide the row, so the NULL reaches the column read and becomes
  // an error that names the column.
  auto missing = load_vault_summary(c, "d-nulltags");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, "db_failed");
  EXPECT_EQ(missing.error().message, "reload summary: Invalid column type Null at index: 7, name: tags");
  auto none = load_vault_summary(c, "zzz");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (ErrorRecord{"db_failed", "reload summary: Query returned no rows"}));
}

TEST_F(VaultStore, SummaryShowsPresenceAndNullsUntilFirstUse) {
  insert("site", Value{std::string("a,b")}, Value{}, Value{std::string("Label")});
  auto c = db();
  auto s = load_vault_summary(c, "site");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_FALSE(s->hasPassword);
  // nlohmann::json sorts object keys, so parsing and dumping both sides compares the content
  // without regard to order. The order is checked after this, on the unparsed object, by its first
  // and last keys.
  EXPECT_EQ(json::parse(vault_summary_json(*s).dump()).dump(),
            json::parse(R"({"name":"site","label":"Label","url":null,"username":null,"tags":["a","b"],
              "hasPassword":false,"hasTotp":false,"hasNotes":false,"createdAt":1700000000,"lastUsedAt":null})")
                .dump());
  EXPECT_EQ(vault_summary_json(*s).begin().key(), "name");
  EXPECT_EQ((--vault_summary_json(*s).end()).key(), "lastUsedAt");
}

TEST_F(VaultStore, IdentityIgnoresUseAndTagsButSeesEveryReviewedField) {
  unlock();
  const SecretBytes key = test_key(1);
  // Kept so that the same bytes can be stored again for each change. Sealing "pw" a second time
  // would draw another nonce and so give another identity.
  const Blob reviewed = seal("pw", key);
  insert("bank", Value{std::string("money")}, Value{reviewed}, Value{std::string("Bank")});
  insert("other", Value{std::string("")}, Value{seal("pw2", key)});
  auto first = vault_entry_identity("bank");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->secretMaterialSha256.size(), 64u);
  EXPECT_EQ(first->identitySha256, vault_identity_sha256(*first)) << "rebuildable from the nine fields";

  // Retrieval stamps last_used_at. Together with the tag update below, it shows that neither value
  // enters the identity.
  auto entry = vault_get_entry("bank");
  ASSERT_TRUE(entry) << entry.error().message;
  exec("UPDATE entries SET tags = 'changed,tags' WHERE name = 'bank'");
  EXPECT_EQ(*vault_entry_identity("bank"), *first);

  Blob one_byte = reviewed;
  // For a two-byte text, byte 20 lies in the tag. The identity covers the sealed bytes as stored,
  // so the change shows without opening anything.
  one_byte[20] ^= 0x01;
  struct Change {
    const char* what;
    const char* sql;
    std::optional<Blob> param = std::nullopt;
  } changes[] = {
      {"label", "UPDATE entries SET label = 'Bank2' WHERE name = 'bank'"},
      {"username", "UPDATE entries SET username = 'me' WHERE name = 'bank'"},
      {"url", "UPDATE entries SET url = 'https://x' WHERE name = 'bank'"},
      {"created_at", "UPDATE entries SET created_at = created_at + 1 WHERE name = 'bank'"},
      {"one sealed byte", "UPDATE entries SET password_cipher = ?1 WHERE name = 'bank'", one_byte},
      {"swapped envelope", "UPDATE entries SET password_cipher = (SELECT password_cipher FROM entries WHERE "
                           "name = 'other') WHERE name = 'bank'"},
      {"a secret added", "UPDATE entries SET notes_cipher = x'00' WHERE name = 'bank'"},
      {"a secret removed", "UPDATE entries SET password_cipher = NULL WHERE name = 'bank'"},
  };
  for (const auto& change : changes) {
    // Each change starts from the reviewed row.
    exec("DELETE FROM entries WHERE name = 'bank'");
    insert("bank", Value{std::string("money")}, Value{reviewed}, Value{std::string("Bank")});
    // Guards the loop: if the restored row did not give the first identity again, every inequality
    // below would hold for the wrong reason.
    ASSERT_EQ(*vault_entry_identity("bank"), *first);
    if (change.param)
      exec(change.sql, {Value{*change.param}});
    else
      exec(change.sql);
    auto now = vault_entry_identity("bank");
    ASSERT_TRUE(now) << change.what;
    EXPECT_NE(now->identitySha256, first->identitySha256) << change.what;
  }

  auto missing = vault_entry_identity("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (ErrorRecord{"not_found", "no vault entry named nobody"}));
  // The name rules are applied before the lookup, so a bad name is reported as such and not as a
  // missing entry.
  EXPECT_EQ(vault_entry_identity("bad name").error().kind, "invalid_request");
}

TEST_F(VaultStore, RetrievalOpensStampsAndAudits) {
  const SecretBytes key = test_key(1);
  insert("mail", Value{std::string("")}, Value{seal("s3cret", key)});
  // Notes that are sealed but empty, to show further down that they come back as present and
  // empty, unlike the TOTP secret, which was never stored.
  exec("UPDATE entries SET notes_cipher = ?1 WHERE name = 'mail'", {Value{seal("", key)}});

  auto locked = vault_get_entry("mail");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, "keychain_failed");

  unlock();
  const std::int64_t before = static_cast<std::int64_t>(now_secs());
  auto entry = vault_get_entry("mail");
  ASSERT_TRUE(entry) << entry.error().message;
  ASSERT_TRUE(entry->password);
  EXPECT_EQ(entry->password->view(), "s3cret");
  EXPECT_FALSE(entry->totpSecret);
  ASSERT_TRUE(entry->notes);
  EXPECT_EQ(entry->notes->view(), "");
  auto c = db();
  auto s = load_vault_summary(c, "mail");
  ASSERT_TRUE(s && s->lastUsedAt);
  EXPECT_GE(*s->lastUsedAt, before);
  auto lines = audits();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "vault.password.read");
  EXPECT_EQ(lines[0]["summary"], "vault.password.read: mail");
  // The audit details tell which secrets were there, not what they held; the notes are not
  // mentioned even though this entry has them.
  EXPECT_EQ(lines[0]["details"], (json{{"has_password", true}, {"has_totp", false}}));
  EXPECT_EQ(testing::read_file(home.state_dir() / "audit.log.jsonl").find("s3cret"), std::string::npos);

  EXPECT_EQ(vault_get_entry("gone").error(), (ErrorRecord{"not_found", "no vault entry named gone"}));

  // Under another key nothing opens, and nothing is stamped or audited.
  vault_key_cache().clear();
  unlock(9);
  // Clears the stamp of the first retrieval; otherwise a stamp written by the failing call could
  // not be told from the old one.
  exec("UPDATE entries SET last_used_at = NULL");
  auto wrong = vault_get_entry("mail");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), (ErrorRecord{"crypto_failed", "decrypt (key mismatch? tampered?): authentication failed"}));
  auto after = load_vault_summary(c, "mail");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->lastUsedAt);
  // Still the one line from the successful read: neither the missing name nor the failed
  // decryption added another.
  EXPECT_EQ(audits().size(), 1u);
}

}  // namespace
}  // namespace orrivel::vault
