// The read-only listing modes through the executable: the librarian's status, the tasks, the vault,
// the saved skills, tools and agents, and the authored-tool approvals, over data written the way
// the application writes it (the stores' own writers, the sqlite3 program for database rows).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/authored_tools.h"
#include "bridge/jobs.h"
#include "bridge/jobs/store.h"
#include "bridge/librarian.h"
#include "cli/cli_run.h"

namespace orrivel::testing {
namespace {

namespace stdfs = std::filesystem;

// Runs SQL on a database file through the sqlite3 program, as another writer would.
void sqlite3_exec(const stdfs::path& db, const std::string& sql) {
  // ASSERT_EQ in a void helper returns from the helper alone. The calling test goes on after a
  // failed statement, though it is already marked as failed.
  ProgramResult r = run_program({"sqlite3", db.string(), sql});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Uses EXPECT because ASSERT needs a function returning void. Callers whose run may have failed
// check the exit code first, since parse throws on text that is not JSON. ordered_json keeps the
// keys in printed order.
nlohmann::ordered_json parse_out(const ProgramResult& r) {
  EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
  return nlohmann::ordered_json::parse(r.out);
}

// Returns the keys as printed, so comparing with a list checks their order as well as their
// presence.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// ---- Librarian ----

class CliLibrarianTest : public CliTest {
 protected:
  stdfs::path db() const { return home.state_dir() / "librarian.sqlite3"; }
  // An index with the real schema, then rows written by another process.
  void make_index(const std::string& rows_sql) {
    // The path is computed in the test process and has to agree with the one the executable uses.
    // Both derive it from the same environment, so the fixture's home must already be in place.
    auto path = librarian::librarian_db_path();
    ASSERT_TRUE(path);
    {
      // The inner scope ends the connection's lifetime before the sqlite3 program opens the file,
      // so the rows are added from outside with no handle of this process still held.
      auto conn = librarian::open_librarian_db(*path);
      ASSERT_TRUE(conn) << conn.error().message;
      ASSERT_TRUE(librarian::init_librarian_schema(*conn));
    }
    sqlite3_exec(db(), rows_sql);
  }
};

TEST_F(CliLibrarianTest, WithoutAnIndexReportsZerosAndCreatesNone) {
  ProgramResult r = run_cli({"--cli-librarian-status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "{\n  \"db_path\": \"" + db().string() +
                       "\",\n  \"total_files\": 0,\n  \"total_bytes\": 0,\n  \"indexed_roots\": []\n}\n");
  // The status run creates the data directory but not the database, so asking for the status does
  // not leave an empty index behind.
  EXPECT_TRUE(stdfs::is_directory(home.state_dir()));
  EXPECT_FALSE(stdfs::exists(db()));
}

TEST_F(CliLibrarianTest, CountsSumsAndListsRootsNewestFirstAfterThePurge) {
  // The three ordinary files add up to 10 + 20 + 30 = 60 bytes. The .env row has 5000 bytes so
  // that counting it would show at once, as 4 files and 5060 bytes. The roots are inserted out of
  // time order, so neither insertion order nor path order gives the expected 300, 200, 100.
  make_index(
      "INSERT INTO files (path, display_name, size_bytes, mtime_unix, indexed_at) VALUES"
      " ('/h/a.txt', 'a.txt', 10, 1, 1), ('/h/b.txt', 'b.txt', 20, 1, 1), ('/h/c.md', 'c.md', 30, 1, 1),"
      " ('/h/project/.env', '.env', 5000, 1, 1);"
      "INSERT INTO indexed_roots (path, indexed_at) VALUES ('/h/old', 100), ('/h/newest', 300), ('/h/middle', 200);");
  ProgramResult r = run_cli({"--cli-librarian-status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto out = parse_out(r);
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"db_path", "total_files", "total_bytes", "indexed_roots"}));
  EXPECT_EQ(out["total_files"], 3) << "the .env row is purged before counting";
  EXPECT_EQ(out["total_bytes"], 60);
  EXPECT_EQ(out["indexed_roots"], (nlohmann::ordered_json{"/h/newest", "/h/middle", "/h/old"}));
}

TEST_F(CliLibrarianTest, AnIndexedDeviceIdentityFailsEveryRun) {
  make_index(
      "INSERT INTO files (path, display_name, size_bytes, mtime_unix, indexed_at) VALUES"
      " ('" + (home.state_dir() / "device-identity.json").string() + "', 'device-identity.json', 300, 1, 1);");
  // The second run matters because the message says the protected rows were purged. The failure
  // has to outlast the rows that caused it, so a repeated run must not report a healthy index.
  for (int run = 0; run < 2; ++run) {
    ProgramResult r = run_cli({"--cli-librarian-status"});
    EXPECT_EQ(r.exit_code, 1) << run;
    EXPECT_EQ(r.out, "") << run;
    EXPECT_EQ(r.err,
              "[librarian-security] device identity index exposure detected; rotation required\n"
              "status failed: A device-identity private key was present in the librarian index. Protected rows were "
              "purged, but the device identity must be rotated before librarian search or embedding can continue. "
              "(security_rotation_required)\n")
        << run;
  }
}

TEST_F(CliLibrarianTest, FailuresNameTheirKind) {
  stdfs::create_directories(home.state_dir());
  // The file stands where the index belongs but is no SQLite database, so the failure is of the
  // database kind, db_failed. The detail in the middle is left unchecked and only the prefix and
  // the kind are fixed.
  write_file(db(), "this is not a database, only some text that is long enough to fill a header page");
  ProgramResult garbage = run_cli({"--cli-librarian-status"});
  EXPECT_EQ(garbage.exit_code, 1);
  EXPECT_EQ(garbage.out, "");
  EXPECT_TRUE(garbage.err.starts_with("status failed: ") && garbage.err.ends_with(" (db_failed)\n")) << garbage.err;

  stdfs::remove_all(home.state_dir());
  // A plain file now takes the place of the data directory, so creating the directory fails before
  // any database is opened and the kind changes to io_failed.
  write_file(home.state_dir(), "a file where the data directory belongs");
  ProgramResult blocked = run_cli({"--cli-librarian-status"});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(blocked.out, "");
  EXPECT_TRUE(blocked.err.starts_with("status failed: mkdir state dir: ") && blocked.err.ends_with(" (io_failed)\n"))
      << blocked.err;

  // Comes last because the earlier cases need a home to write into. The expected message also
  // relies on USERPROFILE being unset in the test's environment.
  ScopedEnv no_home("HOME", std::nullopt);
  ProgramResult homeless = run_cli({"--cli-librarian-status"});
  EXPECT_EQ(homeless.exit_code, 1);
  EXPECT_EQ(homeless.out, "");
  EXPECT_EQ(homeless.err, "status failed: neither HOME nor USERPROFILE set (invalid_path)\n");
}

// ---- Tasks ----

class CliTasksTest : public CliTest {
 protected:
  // A job written by the store, then given its status, times and texts as a running application
  // would leave them.
  jobs::Job add_job(const std::string& goal, jobs::JobStatus status, std::uint64_t updated,
                    std::optional<std::string> label = std::nullopt, std::optional<std::string> progress = std::nullopt,
                    std::optional<std::string> waiting = std::nullopt) {
    auto store = jobs::open_default();
    EXPECT_TRUE(store);
    auto job = jobs::create_job_dir(*store, jobs::new_job(goal, jobs::JobClass::multi_step_job, jobs::JobOrigin::user_chat));
    EXPECT_TRUE(job) << job.error().message;
    job->status = status;
    job->createdAt = updated - 1;
    job->updatedAt = updated;
    job->label = std::move(label);
    job->progress = std::move(progress);
    job->waitingReason = std::move(waiting);
    // Overwrites the record made by create_job_dir. The listing reads this file, so changing the
    // job in memory alone would have no effect on the executable.
    write_file(store->root / job->id / "state.json", jobs::write_job(*job));
    return *job;
  }
  stdfs::path jobs_dir() const { return home.state_dir() / "jobs"; }
};

TEST_F(CliTasksTest, AnEmptyStoreListsInThreeLines) {
  ProgramResult r = run_cli({"--cli-tasks-list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"tasks\": []\n}\n");
  EXPECT_EQ(r.err, "");
  // Unlike the librarian's status, which leaves its database uncreated, listing tasks creates the
  // jobs folder.
  EXPECT_TRUE(stdfs::is_directory(jobs_dir()));
}

TEST_F(CliTasksTest, ListsByGroupThenNewestWithDisplayNamesAndLabels) {
  // The label limit is 48 characters, so this goal is shown whole and the next one is cut.
  const std::string goal48(48, 'g');
  const std::string goal49 = "\xC3\xA9" + std::string(48, 'h');  // 49 characters, 50 bytes
  // Jobs are added in an order that differs from the expected one, so creation order cannot pass
  // for sorting.
  const auto done = add_job("finished", jobs::JobStatus::done, 50);
  const auto cancelled = add_job("stopped", jobs::JobStatus::cancelled, 500);
  // A goal of blanks with no label leaves nothing to show, and the expected label is an empty
  // string, not null.
  const auto paused = add_job("   ", jobs::JobStatus::paused, 400);
  const auto older = add_job(goal48, jobs::JobStatus::running, 200, std::nullopt, "step 2 of 5");
  // A label of blanks counts as no label, so the display name falls back to the goal.
  const auto newer = add_job(goal49, jobs::JobStatus::pending, 300, "   ");
  // A label with text wins over the goal "ask" and is shown with its outer blanks removed.
  const auto waiting = add_job("ask", jobs::JobStatus::waiting_user, 100, "  Trip plan  ", std::nullopt, "which day?");
  // Left out without a word: a plain file, a folder without a record, a record that is not JSON.
  write_file(jobs_dir() / "stray.txt", "x");
  stdfs::create_directories(jobs_dir() / "job_empty");
  write_file(jobs_dir() / "job_broken" / "state.json", "{not json");

  ProgramResult r = run_cli({"--cli-tasks-list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto tasks = parse_out(r)["tasks"];
  // ASSERT stops here when the count is wrong, because the loop below indexes six elements.
  ASSERT_EQ(tasks.size(), 6u) << r.out;
  EXPECT_EQ(keys_of(tasks[0]), (std::vector<std::string>{"createdAt", "label", "progress", "status", "taskId",
                                                          "updatedAt", "waitingReason"}));
  // progress and waiting are JSON values so that one field can hold either text or null, and the
  // comparison tells null from an empty string.
  struct Row {
    std::string id, label, status;
    nlohmann::ordered_json progress, waiting;
    std::uint64_t updated;
  };
  // Time alone would put the cancelled job, at 500, first. Instead the waiting job leads with 100,
  // then pending 300 and running 200, then paused 400, and the finished ones close the list. The
  // cut label keeps 49 bytes, which is the two-byte first letter plus 47 more, or 48 characters,
  // followed by the three bytes of an ellipsis. Cutting by bytes would lose one letter.
  const std::vector<Row> expected = {
      {waiting.id, "Trip plan", "WaitingUser", nullptr, "which day?", 100},
      {newer.id, goal49.substr(0, 49) + "\xE2\x80\xA6", "Pending", nullptr, nullptr, 300},
      {older.id, goal48, "Running", "step 2 of 5", nullptr, 200},
      {paused.id, "", "Paused", nullptr, nullptr, 400},
      {cancelled.id, "stopped", "Cancelled", nullptr, nullptr, 500},
      {done.id, "finished", "Done", nullptr, nullptr, 50},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Row& want = expected[i];
    EXPECT_EQ(tasks[i]["taskId"], want.id) << i;
    EXPECT_EQ(tasks[i]["label"], want.label) << i;
    EXPECT_EQ(tasks[i]["status"], want.status) << i;
    EXPECT_EQ(tasks[i]["progress"], want.progress) << i;
    EXPECT_EQ(tasks[i]["waitingReason"], want.waiting) << i;
    EXPECT_EQ(tasks[i]["updatedAt"], want.updated) << i;
    EXPECT_EQ(tasks[i]["createdAt"], want.updated - 1) << i;
  }
}

TEST_F(CliTasksTest, StatusCountsDoneStepsOfThePlanNamedByTheRecord) {
  auto store = jobs::open_default();
  ASSERT_TRUE(store);
  const auto job = add_job("  plan a trip \n", jobs::JobStatus::running, 10, std::nullopt, "booking");
  jobs::Plan plan;
  // Two of these five steps are done. Skipped, running and failed steps count towards the total
  // but not as done, which gives 2 of 5.
  for (auto s : {jobs::PlanStepStatus::done, jobs::PlanStepStatus::skipped, jobs::PlanStepStatus::done,
                 jobs::PlanStepStatus::running, jobs::PlanStepStatus::failed})
    plan.steps.push_back(jobs::PlanStep{"s", "t", "d", {}, s, 0});
  ASSERT_TRUE(jobs::save_plan(*store, job.id, plan));

  ProgramResult r = run_cli({"--cli-tasks-status", job.id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto out = parse_out(r);
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"goal", "label", "progress", "status", "stepsDone", "stepsTotal",
                                                    "taskId", "waitingReason"}));
  // The goal keeps its blanks and newline exactly, while the label derived from it is trimmed.
  EXPECT_EQ(out["goal"], "  plan a trip \n") << "the goal as stored";
  EXPECT_EQ(out["label"], "plan a trip");
  EXPECT_EQ(out["progress"], "booking");
  EXPECT_EQ(out["status"], "Running");
  EXPECT_EQ(out["stepsDone"], 2);
  EXPECT_EQ(out["stepsTotal"], 5);
  EXPECT_EQ(out["waitingReason"], nullptr);

  // A record under another folder's name: reported and looked up by the id it holds.
  stdfs::create_directories(jobs_dir() / "renamed");
  stdfs::copy_file(jobs_dir() / job.id / "state.json", jobs_dir() / "renamed" / "state.json");
  // Without this removal the plan stored under job.id would still be there to give 2 of 5.
  stdfs::remove(jobs_dir() / job.id / "plan.json");
  ProgramResult moved = run_cli({"--cli-tasks-status", "renamed"});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  const auto moved_out = parse_out(moved);
  EXPECT_EQ(moved_out["taskId"], job.id);
  EXPECT_EQ(moved_out["stepsDone"], 0) << "its plan is gone: no progress, no failure";
  EXPECT_EQ(moved_out["stepsTotal"], 0);
}

TEST_F(CliTasksTest, StatusRefusesMissingAndForeignIds) {
  // A missing id and one made of blanks both count as a usage error with status 2, unlike an id
  // that is given but not found, which ends with status 1.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--cli-tasks-status"}, {"--cli-tasks-status", "  \t "}}) {
    ProgramResult r = run_cli(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: --cli-tasks-status TASK_ID\n");
  }
  // Must be checked before add_job below, which creates the data directory.
  EXPECT_FALSE(stdfs::exists(home.state_dir())) << "a usage error touches nothing";

  const auto job = add_job("x", jobs::JobStatus::running, 10);
  // With a valid record at that place, following "../x" out of the jobs folder would succeed and
  // print a task, so the not_found result shows that the path was refused and not merely empty.
  write_file(home.state_dir() / "x" / "state.json", jobs::write_job(job));  // what "../x" would reach
  // The id is taken literally. A leading blank is not trimmed away, and a trailing slash is
  // refused although the file system would resolve it to the job's own folder. The message repeats
  // the id as typed.
  for (const std::string& id : std::vector<std::string>{" " + job.id, "../x", "/etc", "..", ".", job.id + "/"}) {
    ProgramResult r = run_cli({"--cli-tasks-status", id});
    EXPECT_EQ(r.exit_code, 1) << id;
    EXPECT_EQ(r.out, "") << id;
    EXPECT_EQ(r.err, "tasks-status failed: no job dir: " + id + " (not_found)\n") << id;
  }
}

// ---- Vault ----

class CliVaultTest : public CliTest {
 protected:
  stdfs::path db() const { return home.state_dir() / "vault.sqlite3"; }
  // Runs a listing and keeps the names in printed order. A failed run leaves no JSON on stdout,
  // and parse_out then throws and ends the test.
  std::vector<std::string> names(const std::vector<std::string>& args) {
    ProgramResult r = run_cli(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> out;
    for (const auto& e : parse_out(r)) out.push_back(e["name"]);
    return out;
  }
};

TEST_F(CliVaultTest, AFreshVaultIsMadeAndEmpty) {
  ProgramResult r = run_cli({"--cli-vault-list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_EQ(r.err, "");
  // Reads the schema with the separate sqlite3 program, so the check does not depend on the
  // application's own reading code. The listing alone has to have created the file and its single
  // table.
  ProgramResult tables = run_program({"sqlite3", db().string(), "SELECT name FROM sqlite_master WHERE type='table'"});
  EXPECT_EQ(tables.out, "entries\n");
}

TEST_F(CliVaultTest, ListsSummariesWithoutSecretsAndFiltersByTag) {
  // The first listing creates the database and its table, which the INSERT below needs.
  ASSERT_EQ(run_cli({"--cli-vault-list"}).exit_code, 0);
  // The ciphers hold readable marker text, so a search for SECRET finds any leak. Tags are stored
  // as one comma-separated string with stray blanks and an empty item. Row d has a created_at that
  // SQLite cannot turn into a number and keeps as text.
  sqlite3_exec(db(),
               "INSERT INTO entries (name, label, url, username, password_cipher, totp_cipher, notes_cipher, tags, "
               "created_at, last_used_at) VALUES"
               " ('a', 'Bank', 'https://bank.example', 'me', CAST('SECRETPW' AS BLOB), NULL, NULL, ' travel, ,bank ', 100, NULL),"
               " ('B', NULL, NULL, NULL, NULL, CAST('SECRETOTP' AS BLOB), CAST('SECRETNOTE' AS BLOB), 'work', 200, 300),"
               " ('c', NULL, NULL, NULL, NULL, NULL, NULL, 'abc', 300, NULL),"
               " ('d', NULL, NULL, NULL, NULL, NULL, NULL, 'work', 'yesterday', NULL);");
  ProgramResult r = run_cli({"--cli-vault-list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Searches the raw output, not the parsed fields, so a secret would be found under any key.
  EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << r.out;
  const auto out = parse_out(r);
  ASSERT_EQ(out.size(), 3u) << "the row with a text created_at is left out";
  // Upper-case B is byte 0x42 and a is 0x61, so B comes first. An order ignoring case would start
  // with a.
  EXPECT_EQ(out[0]["name"], "B") << "byte order";
  // Compares the whole entry, so an added field would fail the test. The three has fields stand in
  // for the ciphers: B has no password but has a one-time code and notes.
  EXPECT_EQ(out[0], (nlohmann::ordered_json{{"name", "B"}, {"label", nullptr}, {"url", nullptr}, {"username", nullptr},
                                            {"tags", {"work"}}, {"hasPassword", false}, {"hasTotp", true},
                                            {"hasNotes", true}, {"createdAt", 200}, {"lastUsedAt", 300}}));
  EXPECT_EQ(keys_of(out[1]), keys_of(out[0]));
  // " travel, ,bank " is split at the commas, each part is trimmed and the blank one is dropped,
  // leaving two tags.
  EXPECT_EQ(out[1]["tags"], (nlohmann::ordered_json{"travel", "bank"}));
  EXPECT_EQ(out[1]["hasPassword"], true);
  EXPECT_EQ(out[1]["hasTotp"], false);
  EXPECT_EQ(out[1]["hasNotes"], false);
  EXPECT_EQ(out[1]["lastUsedAt"], nullptr);

  using Names = std::vector<std::string>;
  // Row d is tagged work too, but its created_at keeps it out of filtered listings as well.
  EXPECT_EQ(names({"--cli-vault-list", "--tag", "WORK"}), (Names{"B"}));
  // The filter matches part of a tag and ignores case, so both "WORK" and "ork" find B.
  EXPECT_EQ(names({"--cli-vault-list", "--tag", "ork"}), (Names{"B"}));
  // The underscore acts as a wildcard for one character, so "a_c" finds the tag "abc".
  EXPECT_EQ(names({"--cli-vault-list", "--tag", "a_c"}), (Names{"c"}));
  // Were this text joined into the SQL, the OR would be true for each row and the listing would
  // return them all. Bound as a value it is merely a tag nobody has.
  EXPECT_EQ(names({"--cli-vault-list", "--tag", "x' OR 1=1 --"}), (Names{})) << "the filter is a value";
  EXPECT_EQ(names({"--tag", "bank", "--cli-vault-list"}), (Names{"a"})) << "the tag may stand before the mode";
  // --tag without a value and --tag with an empty one both mean no filter, so neither is an error.
  EXPECT_EQ(names({"--cli-vault-list", "--tag"}), (Names{"B", "a", "c"}));
  EXPECT_EQ(names({"--cli-vault-list", "--tag", ""}), (Names{"B", "a", "c"}));
}

// ---- Saved skills, tools and agents ----

class CliSelfHealingTest : public CliTest {
 protected:
  // The time is set after the write because writing the file would reset it to now. Fixed times
  // make the newest-first order repeatable.
  void save(const stdfs::path& file, const std::string& text, std::time_t modified) {
    write_file(file, text);
    utimbuf times{modified, modified};
    ::utime(file.c_str(), &times);
  }
  // Joins kind, name and source into one string per entry, so a single vector comparison checks
  // content and order together.
  std::vector<std::string> listed(const std::string& mode) {
    ProgramResult r = run_cli({mode});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> out;
    for (const auto& e : parse_out(r)) out.push_back(e["kind"].get<std::string>() + ":" + e["name"].get<std::string>() +
                                                     ":" + e["source"].get<std::string>());
    return out;
  }
};

TEST_F(CliSelfHealingTest, EachModeListsItsKindNewestFirst) {
  ProgramResult empty = run_cli({"--cli-self-healing-list"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "[]\n");

  const stdfs::path dir = home.state_dir();
  // The times run against the order of creation and of kinds, so the combined listing has to sort
  // by time: 4000, 3000, 2000, 1000.
  save(dir / "skills" / "alpha" / "SKILL.md", "---\nname: alpha\ndescription: Sorts the inbox\n---\nbody\n", 3000);
  save(dir / "tools" / "cleanup.sh", "#!/bin/sh\nRemoves old files\n", 4000);
  save(dir / "agents" / "helper" / "AGENT.md", "# Helper\nHelps \"quoted\"\n", 1000);
  // Skills under the runtime's workspace are listed along with the user's own, and are told apart
  // by the source "bundled".
  save(dir / "agent-runtime" / "workspace" / "skills" / "bundled" / "SKILL.md", "Ships with the runtime\n", 2000);
  // A skill folder without a SKILL.md is expected to be missing from the listings below.
  stdfs::create_directories(dir / "skills" / "no-file");

  EXPECT_EQ(listed("--cli-skill-list"), (std::vector<std::string>{"skill:alpha:user", "skill:bundled:bundled"}));
  EXPECT_EQ(listed("--cli-tool-list"), (std::vector<std::string>{"tool:cleanup.sh:user"}));
  EXPECT_EQ(listed("--cli-agent-list"), (std::vector<std::string>{"agent:helper:user"}));
  EXPECT_EQ(listed("--cli-self-healing-list"),
            (std::vector<std::string>{"tool:cleanup.sh:user", "skill:alpha:user", "skill:bundled:bundled",
                                      "agent:helper:user"}));

  // The tool mode is named first but the skills are printed. Both folders hold entries here, so
  // the two outputs differ and the comparison can tell which mode ran.
  ProgramResult first_named = run_cli({"--cli-tool-list", "--cli-skill-list"});
  EXPECT_EQ(first_named.out, run_cli({"--cli-skill-list"}).out) << "the dispatcher's order, not the position";

  ProgramResult agents = run_cli({"--cli-agent-list"});
  const std::string agent_md = (dir / "agents" / "helper" / "AGENT.md").string();
  // Fixes the exact layout and key order. The file has 9 bytes in its heading line and 15 in the
  // next, 24 in all. The headline skips the heading and takes the following line, with its quotes
  // escaped for JSON.
  EXPECT_EQ(agents.out, "[\n  {\n    \"kind\": \"agent\",\n    \"name\": \"helper\",\n    \"path\": \"" + agent_md +
                            "\",\n    \"bytes\": 24,\n    \"modifiedUnix\": 1000,\n    \"headline\": \"Helps \\\"quoted\\\"\",\n"
                            "    \"source\": \"user\"\n  }\n]\n");
}

TEST_F(CliSelfHealingTest, AListingThatCannotReadAFolderFails) {
  // The folder needs a file before its permissions are removed, since nothing could be written
  // into it afterwards.
  write_file(home.state_dir() / "tools" / "a.sh", "x\n");
  ::chmod((home.state_dir() / "tools").c_str(), 0);
  ProgramResult r = run_cli({"--cli-tool-list"});
  ::chmod((home.state_dir() / "tools").c_str(), 0700);
  // Stands after the permissions are restored, because GTEST_SKIP returns from the test and a
  // locked folder would otherwise be left behind. Root ignores the permission bits, so the run
  // would succeed and the checks below would not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any folder";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("list failed: read " + (home.state_dir() / "tools").string() + ": ") &&
              r.err.ends_with(" (io_failed)\n"))
      << r.err;
}

// ---- Approvals ----

class CliApprovalsTest : public CliTest {
 protected:
  stdfs::path ledger() const { return authored_tools::approval_ledger_path(home.state_dir()); }
};

TEST_F(CliApprovalsTest, PrintsTheLedgerAsLines) {
  ProgramResult none = run_cli({"--cli-tool-approvals"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "no authored tools are approved\n");
  // Checked before any ledger is written, since write_approval_ledger below puts its file in this
  // directory.
  EXPECT_FALSE(stdfs::exists(home.state_dir())) << "the approvals mode creates nothing";

  authored_tools::ApprovalLedger disabled;
  disabled.executionDisabled = true;
  ASSERT_TRUE(authored_tools::write_approval_ledger(home.state_dir(), disabled));
  // The disabled notice comes in addition to the line about approvals and does not replace it.
  EXPECT_EQ(run_cli({"--cli-tool-approvals"}).out,
            "authored tool execution is DISABLED for this install\nno authored tools are approved\n");

  authored_tools::ApprovalLedger two;
  // The values are, in order, the hash, a number that the listing does not print, the description
  // and the origin. The output puts the origin before the description.
  two.approvals["beta"] = {"bbbb", 5, "second\nline", "agent"};
  two.approvals["Alpha"] = {"aaaa", 6, "lists \"things\"", "owner upload"};
  ASSERT_TRUE(authored_tools::write_approval_ledger(home.state_dir(), two));
  ProgramResult r = run_cli({"--cli-tool-approvals"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // This mode prints plain text, not JSON: the quotes stay unescaped and the newline inside beta's
  // description breaks the line, leaving "line" without an indent. Alpha comes first although beta
  // was added first.
  EXPECT_EQ(r.out,
            "Alpha\n  sha256: aaaa\n  origin: owner upload\n  what:   lists \"things\"\n"
            "beta\n  sha256: bbbb\n  origin: agent\n  what:   second\nline\n");
}

TEST_F(CliApprovalsTest, ALedgerThatCannotBeReadFailsClosed) {
  // The JSON breaks off in the middle. Treating that as an empty ledger would print that no tools
  // are approved, so the mode must fail and name the file instead.
  write_file(ledger(), "{\"approvals\": [");
  ProgramResult corrupt = run_cli({"--cli-tool-approvals"});
  EXPECT_EQ(corrupt.exit_code, 1);
  EXPECT_EQ(corrupt.out, "");
  EXPECT_TRUE(corrupt.err.starts_with("tool-approvals failed: the approval ledger at " + ledger().string() +
                                      " is unreadable (") &&
              corrupt.err.ends_with("); no authored tool will run until it is repaired or deleted (io_error)\n"))
      << corrupt.err;

  // If read, this ledger would print the disabled notice, and if taken as missing, the line that
  // no tools are approved. Empty output therefore rules out both.
  write_file(ledger(), "{\"approvals\": {}, \"executionDisabled\": true}");
  ::chmod(ledger().c_str(), 0);
  ProgramResult unreadable = run_cli({"--cli-tool-approvals"});
  ::chmod(ledger().c_str(), 0600);
  // Root can read the file whatever its mode. Leaving out just these checks, instead of skipping
  // the test, lets the case without a home still run.
  if (::geteuid() != 0) {
    EXPECT_EQ(unreadable.exit_code, 1) << unreadable.out;
    EXPECT_EQ(unreadable.out, "") << "an unreadable ledger claims nothing either way";
  }

  ScopedEnv no_home("HOME", std::nullopt);
  ProgramResult homeless = run_cli({"--cli-tool-approvals"});
  EXPECT_EQ(homeless.exit_code, 1);
  // The same missing home that the librarian's status reports as invalid_path is an io_error here,
  // with its own wording.
  EXPECT_EQ(homeless.err, "tool-approvals failed: no HOME/USERPROFILE in the environment (io_error)\n");
}

}  // namespace
}  // namespace orrivel::testing
