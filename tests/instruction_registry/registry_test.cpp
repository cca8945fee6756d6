// Opening the registry on a temporary HOME with real skills folders, checked on the rows of
// `instructions.sqlite3` afterwards; the first group runs through the `invoke` test command.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <latch>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "bridge/instruction_registry.h"
#include "bridge/json_strict.h"
#include "bridge/secure_random.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::instruction_registry {
namespace {

namespace fsys = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask 07777 drops
// the file type and keeps the permission, set-id and sticky bits. A path that can't be read gives
// 0, which fails a comparison with 0600 or 0700.
mode_t mode_of(const fsys::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The helpers read the database file through connections of their own, opened and closed within
// each call. They therefore see what was committed to disk, not what an open registry holds in
// memory.
class RegistryTest : public testing::TempHomeTest {
 protected:
  fsys::path db_path() const { return home.state_dir() / "instructions.sqlite3"; }
  fsys::path skills() const { return home.state_dir() / "skills"; }
  fsys::path workspace_skills() const { return home.state_dir() / "agent-runtime/workspace/skills"; }

  // A second connection, as a person inspecting the file with SQLite would open it.
  sqlite::Connection inspect() const {
    auto db = sqlite::Connection::open(db_path());
    EXPECT_TRUE(db);
    return std::move(*db);
  }
  // Expects a query whose first column is an integer. A query without rows gives -1, which no
  // count(*) can return, so the two can't be confused.
  std::int64_t count(const std::string& sql) const {
    auto db = inspect();
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    return stmt->step().value() ? stmt->column_int(0) : -1;
  }
  // Returns one record as text keyed by column, or an empty map when the id has no row; a caller's
  // at() then throws. A NULL embedding column becomes the word NULL, so it can be compared like
  // the other values.
  std::map<std::string, std::string> row(const std::string& id) const {
    auto db = inspect();
    auto stmt = db.prepare(
                      "SELECT row_id, name, namespace, trust, scope, content_hash, aliases, "
                      "coalesce(embedding_model, 'NULL'), coalesce(embedding_json, 'NULL'), provenance_json "
                      "FROM instruction_records WHERE instruction_id = ?1")
                    .value();
    (void)stmt.bind(1, id);
    std::map<std::string, std::string> out;
    if (!stmt.step().value()) return out;
    // The names pair with the SELECT columns by position, so both lists and the loop bound of 10
    // must change together.
    const char* names[] = {"row_id",          "name",           "namespace",      "trust",     "scope",
                           "content_hash",    "aliases",        "embedding_model", "embedding_json", "provenance"};
    for (int i = 0; i < 10; ++i) out[names[i]] = stmt.column_text(i);
    return out;
  }
  // Takes the row id as the text that row() returns and joins the four indexed columns with bars,
  // so one string comparison can look at the end, where the content stands. A missing index row
  // gives an empty string.
  std::string fts_of(const std::string& row_id) const {
    auto db = inspect();
    auto stmt = db.prepare("SELECT instruction_id || '|' || name || '|' || aliases || '|' || content "
                           "FROM instruction_fts WHERE rowid = ?1")
                    .value();
    (void)stmt.bind(1, std::stoll(row_id));
    return stmt.step().value() ? stmt.column_text(0) : "";
  }

  // Opens the registry inside the test process, unlike invoke(). The result is moved out because
  // it carries the database connection along with the records.
  static InstructionRegistry open() {
    auto opened = open_instruction_registry();
    EXPECT_TRUE(opened) << opened.error().message;
    return std::move(*opened);
  }

  // Runs the open in a child process, which has ended and released its connection when this
  // returns. The environment variable has to stay set until the child has run, hence the scoped
  // object at the top. Output that isn't JSON makes parse throw and fails the test.
  nlohmann::json invoke() const {
    ScopedEnv test_commands("ORRIVEL_INVOKE_TEST_COMMANDS", "1");
    auto run = testing::run_program({ORRIVEL_INVOKE_PATH, "test_instruction_registry"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    return nlohmann::json::parse(run.out);
  }
};

// With no skills folders in the fresh home, the 20 rows are the built-in records alone. The later
// tests count from this number.
TEST_F(RegistryTest, FreshHomeGetsTwentyPrivateRowsAndASecondOpenWritesNothing) {
  const auto first = invoke();
  EXPECT_EQ(first["written"], 20);
  ASSERT_EQ(first["records"].size(), 20u);
  EXPECT_EQ(first["records"][0]["id"], "capability.authored-tools");  // sorted by id
  EXPECT_EQ(count("SELECT count(*) FROM instruction_records"), 20);
  EXPECT_EQ(count("SELECT count(*) FROM instruction_fts"), 20);
  // Equal totals in the two tables would not show that the rows belong together. This join counts
  // a pair only when row id, instruction id and content agree, so an index entry stored under the
  // wrong row id brings it below 20.
  EXPECT_EQ(count("SELECT count(*) FROM instruction_records r JOIN instruction_fts f ON f.rowid = r.row_id "
                  "AND f.instruction_id = r.instruction_id AND f.content = r.content"),
            20);
  EXPECT_EQ(mode_of(db_path()), 0600u);
  EXPECT_EQ(mode_of(home.state_dir()), 0700u);
  const auto adherence = row("policy.instruction-adherence");
  // The content hash is the SHA-256 of the record's text, so any edit to this built-in text, even
  // of one space, needs a new value here.
  EXPECT_EQ(adherence.at("content_hash"), "25397ee3faa89c7d0ff8c8fd010dc9469eab4e717646e09f686982d4d1d6ccdf");
  EXPECT_EQ(adherence.at("namespace"), "policy");
  // Trust is stored as a number: 6 for this policy, 5 for the capability checked below, and 3 for
  // records read from a person's skill files.
  EXPECT_EQ(adherence.at("trust"), "6");
  EXPECT_EQ(adherence.at("scope"), "global");
  // The three alias phrases are joined with single spaces, so the column no longer shows where one
  // phrase ends and the next begins.
  EXPECT_EQ(adherence.at("aliases"), "instruction adherence follow instructions user constraints");
  EXPECT_EQ(adherence.at("embedding_json"), "NULL");
  EXPECT_EQ(row("capability.screen-vision").at("trust"), "5");
  // SQLite's length() counts characters for text. The cast to BLOB makes it count bytes, which
  // differ as soon as the content holds a non-ASCII character.
  EXPECT_EQ(count("SELECT count(*) FROM instruction_records WHERE length(CAST(content AS BLOB)) = 2435 AND "
                  "content_hash = 'ca2de36857d2411675b5b2293701dae9bd1e2246c3f7dc6ac743470f05e3e111'"),
            1);

  // Matching by name prefix also takes in any journal or write-ahead files that SQLite keeps
  // beside the database, so a write that had reached only one of those would still show.
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fsys::directory_iterator(home.state_dir()))
      if (entry.path().filename().string().starts_with("instructions.sqlite3"))
        files[entry.path().filename().string()] = read_file(entry.path());
    return files;
  };
  // Taken after the helper connections above have closed, so the second run is the one thing that
  // happens between the two snapshots.
  const auto before = snapshot();
  const auto second = invoke();
  EXPECT_EQ(second["written"], 0);
  EXPECT_EQ(second["records"], first["records"]);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RegistryTest, AChangedHashRewritesTheRowUnderItsRowIdAndEmbeddingsFollowTheModel) {
  { auto registry = open(); }
  const std::string id = "capability.durable-memory";
  {
    // The stale hash is what makes the next open rewrite the row. The other columns and the index
    // text are spoiled as well, so that the checks can tell which of them the rewrite restores.
    // The block closes this connection before the registry is opened again.
    auto db = inspect();
    ASSERT_TRUE(db.execute("UPDATE instruction_records SET content_hash = 'stale', embedding_model = 'm', "
                           "embedding_json = '[1.0]', name = 'renamed' WHERE instruction_id = ?1",
                           {id}));
    ASSERT_TRUE(db.execute("UPDATE instruction_fts SET content = 'stale' WHERE instruction_id = ?1", {id}));
  }
  // Kept from before the reopen because the text index is tied to the record by this number.
  // Deleting and reinserting the record could give it a new one and leave the old index entry
  // without an owner.
  const auto row_id = row(id).at("row_id");
  auto registry = open();
  auto at = std::find_if(registry.records.begin(), registry.records.end(),
                         [&](const InstructionRecord& r) { return r.instruction_id == id; });
  ASSERT_NE(at, registry.records.end());
  // A copy, because the end of the test changes its fields while the registry's own list should
  // stay as it was loaded.
  InstructionRecord record = *at;
  // The other 19 rows still have matching hashes, so they are left alone.
  EXPECT_EQ(registry.rows_written, 1u);
  auto now = row(id);
  EXPECT_EQ(now.at("row_id"), row_id);
  EXPECT_EQ(now.at("name"), "durable-memory");
  EXPECT_EQ(now.at("content_hash"), sha256_hex(record.content));
  // A vector made from the old text doesn't describe the new one, so a rewrite without an
  // embedding clears both the model and the vector.
  EXPECT_EQ(now.at("embedding_model"), "NULL");
  EXPECT_EQ(now.at("embedding_json"), "NULL");
  // The content is the last part of the joined string, so this shows that the index text was
  // renewed too. The total of 20 below shows that the new entry replaced the old one and didn't
  // join it.
  EXPECT_TRUE(fts_of(row_id).ends_with("|" + record.content));
  EXPECT_EQ(count("SELECT count(*) FROM instruction_fts"), 20);

  // Values that are awkward to write as JSON: 0.1f must come out as 0.1 and not as the longer
  // digits of its double value, 1.0 keeps its fraction, 3e-7 has an unpadded exponent, and NaN and
  // infinity become null because JSON has no number for them.
  const float vector[] = {0.1f, -2.5f, 1.0f, 3e-7f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity()};
  const std::string model = "openai/text-embedding-3-large";
  // The hash is already current here, so it is the change of model from NULL to this name that
  // causes the write. The returned true means that a row was written; repeating the same call
  // gives false.
  EXPECT_EQ(upsert_instruction_record(registry.connection, record, model, vector), true);
  EXPECT_EQ(row(id).at("embedding_json"), "[0.1,-2.5,1.0,3e-7,null,null]");
  EXPECT_EQ(row(id).at("embedding_model"), model);
  EXPECT_EQ(upsert_instruction_record(registry.connection, record, model, vector), false);
  EXPECT_EQ(upsert_instruction_record(registry.connection, record), false);  // no model: the hash decides
  EXPECT_EQ(row(id).at("embedding_model"), model);
  // A new model without a vector still counts as a change. The old vector is cleared with it,
  // since it would otherwise stand under the name of a model that didn't produce it.
  EXPECT_EQ(upsert_instruction_record(registry.connection, record, std::string_view("other/model"), std::nullopt), true);
  EXPECT_EQ(row(id).at("embedding_json"), "NULL");

  // A changed name, aliases, trust or provenance alone is not stored; the list carries it.
  record.name = "memory";
  record.aliases = {"new alias"};
  record.trust = InstructionTrust::User;
  record.provenance.signer.reset();
  EXPECT_EQ(upsert_instruction_record(registry.connection, record), false);
  EXPECT_EQ(row(id).at("name"), "durable-memory");
  EXPECT_EQ(row(id).at("row_id"), row_id);
  EXPECT_EQ(count("SELECT count(*) FROM instruction_records"), 20);
}

TEST_F(RegistryTest, TwoOpensAtOnceOnAFreshHomeLoseNothing) {
  // Each thread waits here until both have arrived. Without the latch the first open could finish
  // before the second began, and the test would pass without the two ever overlapping.
  std::latch start(2);
  auto opener = [&] {
    start.arrive_and_wait();
    return open_instruction_registry();
  };
  // The async policy is required. A deferred task would start only inside get(), and the first one
  // would then wait at the latch for a second that had not been started.
  auto a = std::async(std::launch::async, opener);
  auto b = std::async(std::launch::async, opener);
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  // Either thread may write a given row, and both may write the same one, so the sum can exceed 20
  // but can't be less. The counts below show that such double work leaves no duplicates.
  EXPECT_GE(first->rows_written + second->rows_written, 20u);
  EXPECT_EQ(count("SELECT count(*) FROM instruction_records"), 20);
  EXPECT_EQ(count("SELECT count(*) FROM instruction_records r JOIN instruction_fts f ON f.rowid = r.row_id "
                  "AND f.instruction_id = r.instruction_id"),
            20);
  EXPECT_EQ(count("SELECT count(*) FROM instruction_fts"), 20);
}

TEST_F(RegistryTest, ErrorsCarryTheirPrefixes) {
  {
    // Both variables have to be unusable to reach this error. USERPROFILE is set to two spaces to
    // show that a blank value counts the same as an unset one.
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv no_profile("USERPROFILE", "  ");
    auto opened = open_instruction_registry();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, "io_failed");
    EXPECT_EQ(opened.error().message, "instruction index I/O failed: HOME and USERPROFILE are unset or blank");
  }
  // No open has succeeded in this home yet, so the state folder is made by hand, with the mode
  // that a successful open leaves behind. That way the failure comes from the database path.
  fsys::create_directories(home.state_dir());
  ::chmod(home.state_dir().c_str(), 0700);
  fsys::create_directory(db_path());  // a directory where the database belongs
  auto opened = open_instruction_registry();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, "db_failed");
  // Just the prefix is compared, since the rest of the text describes the underlying database
  // failure.
  EXPECT_TRUE(opened.error().message.starts_with("instruction index database failed: ")) << opened.error().message;
}

// ---- Skills ----

class SkillsTest : public RegistryTest {
 protected:
  fsys::path skill(const fsys::path& dir, const std::string& name, std::string_view text) {
    write_file(dir / name / "SKILL.md", text);
    return dir / name / "SKILL.md";
  }
  // The last part of a user record's id: the first 12 hex digits of the SHA-256 of the file's
  // resolved path. The same skill name in two folders thus gets two ids, and editing a file keeps
  // its id. canonical() throws for a missing file, so this must be called before the file is
  // removed.
  static std::string tag(const fsys::path& skill_file) { return sha256_hex(fsys::canonical(skill_file).string()).substr(0, 12); }

  // The user records of the list, by id.
  static std::map<std::string, InstructionRecord> user_records(const InstructionRegistry& registry) {
    // The map puts the ids in order, which the tests rely on when they compare lists. Two records
    // with the same id would merge here, but the check on the size of the full list would still
    // notice them.
    std::map<std::string, InstructionRecord> out;
    for (const auto& r : registry.records)
      if (r.instruction_id.starts_with("user-")) out[r.instruction_id] = r;
    return out;
  }

  // The provenance is passed by value because PATH in it is replaced with the file's resolved
  // path, which isn't known until the temporary home exists.
  void expect_row(const std::string& id, const fsys::path& file, const std::string& ns, std::string provenance) {
    SCOPED_TRACE(id);
    const auto stored = row(id);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.at("namespace"), ns);
    EXPECT_EQ(stored.at("scope"), "workspace");
    EXPECT_EQ(stored.at("trust"), "3");
    const std::string path = fsys::canonical(file).string();
    for (auto at = provenance.find("PATH"); at != std::string::npos; at = provenance.find("PATH"))
      provenance.replace(at, 4, path);
    // Compared as text, so the order of the keys, the explicit nulls and the absence of spaces are
    // part of what is checked.
    EXPECT_EQ(stored.at("provenance"), provenance);
    // The hash covers the file's bytes as they stand, including the final newline.
    EXPECT_EQ(stored.at("content_hash"), sha256_hex(read_file(file)));
    EXPECT_FALSE(fts_of(stored.at("row_id")).empty());
  }
};

// An unknown id gives an empty string, which can't equal a stored hash, so a renamed built-in
// record shows up as a failed comparison.
std::string builtin_hash(std::string_view id) {
  for (const auto& r : builtin_instruction_records())
    if (r.instruction_id == id) return r.content_hash;
  return "";
}

// Names are compared in normalised form. "My Notes" becomes "my notes", matches no built-in and
// gives a user-skill record. "Local Files" becomes "local files", which is also what local-files
// normalises to, so it becomes a fork, and its id carries the parent's own spelling.
TEST_F(SkillsTest, UserSkillsAndForksFromTheFixtureList) {
  const std::string adherence = std::string(*builtin_skill_text("instruction-adherence"));
  const std::string reve = std::string(*builtin_skill_text("reve-image"));
  const auto notes = skill(skills(), "My Notes", "# Notes\nKeep notes short.\n");
  const auto local = skill(skills(), "Local Files", "my own file rules\n");
  const auto edited = skill(skills(), "instruction-adherence", adherence + "\nAlso be brief.\n");
  // Unchanged built-in skills: exact, and trimmed with the closing fence.
  skill(workspace_skills(), "instruction-adherence", adherence);
  // Differs from the built-in text by its last byte and an added fence line, yet it still has to
  // be recognised as unchanged and give no record.
  skill(workspace_skills(), "reve-image", reve.substr(0, reve.size() - 1) + "\n```\n");
  // The same skill in both folders: a user skill first, then a fork of it.
  const auto first = skill(workspace_skills(), "twice", "from the workspace\n");
  const auto second = skill(skills(), "twice", "from the skills folder\n");

  auto registry = open();
  const auto users = user_records(registry);
  // The parent hash of a fork is that of the text it was forked from, not of the edited file on
  // disk.
  const std::string adherence_hash = sha256_hex(adherence);
  const std::map<std::string, std::pair<fsys::path, std::string>> expected = {
      {"user-skill.my notes." + tag(notes),
       {notes, R"({"source":"workspace_user_skill","sourcePath":"PATH","forkedFrom":null,)"
               R"("sourceVersion":"user-skill.v1","parentVersion":null,"parentHash":null,"signer":null})"}},
      {"user-fork.local-files." + tag(local),
       {local, R"({"source":"workspace_user_fork","sourcePath":"PATH","forkedFrom":"capability.local-files",)"
               R"("sourceVersion":"user-fork.v1","parentVersion":"1.0.0","parentHash":")" +
                   builtin_hash("capability.local-files") + R"(","signer":null})"}},
      {"user-fork.instruction-adherence." + tag(edited),
       {edited, R"({"source":"workspace_user_fork","sourcePath":"PATH",)"
                R"("forkedFrom":"policy.instruction-adherence","sourceVersion":"user-fork.v1",)"
                R"("parentVersion":"1.0.0","parentHash":")" +
                    adherence_hash + R"(","signer":null})"}},
      {"user-skill.twice." + tag(first),
       {first, R"({"source":"workspace_user_skill","sourcePath":"PATH","forkedFrom":null,)"
               R"("sourceVersion":"user-skill.v1","parentVersion":null,"parentHash":null,"signer":null})"}},
      {"user-fork.twice." + tag(second),
       {second, R"({"source":"workspace_user_fork","sourcePath":"PATH","forkedFrom":"user-skill.twice.)" + tag(first) +
                    R"(","sourceVersion":"user-fork.v1","parentVersion":"user-skill.v1","parentHash":")" +
                    sha256_hex("from the workspace\n") + R"(","signer":null})"}},
  };
  std::vector<std::string> got, want;
  for (const auto& [id, _] : users) got.push_back(id);
  for (const auto& [id, _] : expected) want.push_back(id);
  EXPECT_EQ(got, want);
  // The 20 built-in records plus the five expected above. The two unchanged copies in the
  // workspace folder add nothing.
  EXPECT_EQ(registry.records.size(), 25u);
  EXPECT_TRUE(std::is_sorted(registry.records.begin(), registry.records.end(),
                             [](const auto& a, const auto& b) { return a.instruction_id < b.instruction_id; }));

  // A fork takes the namespace of its parent, while a skill without a parent goes to "behavior".
  // The fork of "twice" is in "behavior" because its parent is itself a user skill.
  const std::map<std::string, std::string> namespaces = {
      {"user-skill.my notes.", "behavior"}, {"user-fork.local-files.", "capability"},
      {"user-fork.instruction-adherence.", "policy"}, {"user-skill.twice.", "behavior"},
      {"user-fork.twice.", "behavior"}};
  for (const auto& [id, file_and_provenance] : expected) {
    // Cuts off the 12-digit tag but leaves the dot before it, so "user-skill.twice." plus its tag
    // gives the map key "user-skill.twice.".
    const std::string prefix = id.substr(0, id.size() - 12);
    expect_row(id, file_and_provenance.first, namespaces.at(prefix), file_and_provenance.second);
  }
  // A fork takes its parent's phrases and requirements, none of its tools, and is never mandatory.
  const auto& fork = users.at("user-fork.instruction-adherence." + tag(edited));
  EXPECT_EQ(fork.aliases, (std::vector<std::string>{"instruction adherence", "follow instructions", "user constraints"}));
  EXPECT_EQ(fork.trigger_phrases, (std::vector<std::string>{"every turn", "scope control"}));
  EXPECT_FALSE(fork.mandatory);
  EXPECT_EQ(fork.priority, 100);
  EXPECT_EQ(fork.version, "user-fork.v1");
  const auto& local_fork = users.at("user-fork.local-files." + tag(local));
  EXPECT_TRUE(local_fork.tools.empty());
  // The member ends in an underscore because requires is a keyword in C++20.
  EXPECT_EQ(local_fork.requires_, (std::vector<std::string>{"policy.instruction-adherence", "policy.governed-action"}));
  EXPECT_EQ(users.at("user-skill.my notes." + tag(notes)).priority, 0);
  EXPECT_EQ(count("SELECT count(*) FROM instruction_records"), 25);

  // A skill that disappears keeps its row but leaves the list.
  fsys::remove_all(skills() / "My Notes");
  auto again = open();
  // The four remaining skill files have unchanged hashes, and dropping the fifth from the list is
  // not itself a write.
  EXPECT_EQ(again.rows_written, 0u);
  EXPECT_EQ(again.records.size(), 24u);
  EXPECT_EQ(count("SELECT count(*) FROM instruction_records"), 25);
}

TEST_F(SkillsTest, UnusableSkillsAreIgnoredAndManifestsDecideTheParent) {
  // Both link targets hold readable, non-empty text, so when they are left out the reason is the
  // link and not the content.
  const fsys::path outside = home.path() / "elsewhere";
  write_file(outside / "SKILL.md", "a skill outside the skills folder\n");
  write_file(outside / "real" / "SKILL.md", "target of a link\n");
  fsys::create_directories(skills() / "linked-file");
  fsys::create_symlink(outside / "SKILL.md", skills() / "linked-file" / "SKILL.md");
  fsys::create_directory_symlink(outside / "real", skills() / "linked-folder");
  skill(skills(), "empty", "");
  // One byte over the limit, the smallest size that has to be refused.
  skill(skills(), "oversized", std::string(kMaxSkillFileBytes + 1, 'x'));
  skill(skills(), "not-utf8", "bad \xff byte\n");
  fsys::create_directories(skills() / "fifo");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. Code that
  // opened it in the ordinary blocking way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((skills() / "fifo" / "SKILL.md").c_str(), 0600), 0);
  fsys::create_directories(skills() / "folder-instead" / "SKILL.md");
  write_file(skills() / "loose-file.md", "not a skill directory\n");
  // Beside an edited copy, a manifest that vouches for the built-in text it was installed from.
  const std::string reve = std::string(*builtin_skill_text("reve-image"));
  const auto edited = skill(skills(), "reve-image", reve + "\nEdited by the person.\n");
  // The hash matches the built-in text and not the edited file, so the manifest is accepted and
  // its version 2.1.0 becomes the parent version. The unknown key "extra" does no harm.
  write_file(skills() / "reve-image" / ".lumivane-base.json",
             R"({"contentHash":")" + sha256_hex(reve) + R"(","version":"2.1.0","extra":1})");
  // A manifest that vouches for the disk text itself, which is not a built-in text, is no proof.
  const auto vouched = skill(workspace_skills(), "instruction-adherence", "my own adherence\n");
  // Because this manifest is not accepted, its 9.9.9 must not appear: the parent version checked
  // below is the built-in record's 1.0.0, and the parent hash is that of the built-in text.
  write_file(workspace_skills() / "instruction-adherence" / ".lumivane-base.json",
             R"({"contentHash":")" + sha256_hex("my own adherence\n") + R"(","version":"9.9.9"})");

  auto registry = open();
  const auto users = user_records(registry);
  std::vector<std::string> got;
  for (const auto& [id, _] : users) got.push_back(id);
  EXPECT_EQ(got, (std::vector<std::string>{"user-fork.instruction-adherence." + tag(vouched),
                                           "user-fork.reve-image." + tag(edited)}));
  expect_row("user-fork.reve-image." + tag(edited), edited, "capability",
             R"({"source":"workspace_user_fork","sourcePath":"PATH","forkedFrom":"capability.reve-image",)"
             R"("sourceVersion":"user-fork.v1","parentVersion":"2.1.0","parentHash":")" +
                 sha256_hex(reve) + R"(","signer":null})");
  expect_row("user-fork.instruction-adherence." + tag(vouched), vouched, "policy",
             R"({"source":"workspace_user_fork","sourcePath":"PATH","forkedFrom":"policy.instruction-adherence",)"
             R"("sourceVersion":"user-fork.v1","parentVersion":"1.0.0","parentHash":")" +
                 sha256_hex(*builtin_skill_text("instruction-adherence")) + R"(","signer":null})");
}

// Separates two outcomes: no manifest at all, for a file that is missing, unparsable, too large or
// a link, and a manifest with empty fields, for valid JSON that lacks usable values.
TEST(BaseManifest, Forms) {
  testing::TempHome home;
  const fsys::path dir = home.path() / "skill";
  fsys::create_directories(dir);
  auto manifest_of = [&](std::string_view text) {
    write_file(dir / ".lumivane-base.json", text);
    return read_base_manifest(dir);
  };
  // Has to come before the first manifest_of call, which creates the file.
  EXPECT_FALSE(read_base_manifest(dir));
  EXPECT_FALSE(manifest_of("{not json"));
  EXPECT_FALSE(manifest_of(std::string(kMaxBaseManifestBytes + 1, ' ')));
  auto array = manifest_of("[1,2]");
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->contentHash || array->version);
  // A field of the wrong type is dropped by itself without spoiling the rest, and of two equal
  // keys the last one counts, hence 1.3.0.
  auto typed = manifest_of(R"({"contentHash":5,"version":"1.2.0","version":"1.3.0"})");
  ASSERT_TRUE(typed);
  EXPECT_FALSE(typed->contentHash);
  EXPECT_EQ(typed->version, "1.3.0");
  // The regular file has to go first, because create_symlink fails on a path that exists. The
  // link's target is a valid manifest, so the refusal is due to the link.
  fsys::remove(dir / ".lumivane-base.json");
  write_file(home.path() / "target.json", R"({"version":"1"})");
  fsys::create_symlink(home.path() / "target.json", dir / ".lumivane-base.json");
  EXPECT_FALSE(read_base_manifest(dir));
}

}  // namespace
}  // namespace orrivel::instruction_registry
