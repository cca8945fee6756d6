// The task store on a temporary HOME: the directory, the written form, strict reading, listing a
// mixed directory, ids that name no task, removal, and saves killed mid-write.
#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge/clock.h"
#include "bridge/scheduled_tasks.h"
#include "support/temp_home.h"

namespace orrivel::scheduled_tasks {
namespace {

namespace stdfs = std::filesystem;
using orrivel::testing::read_file;
using orrivel::testing::ScopedEnv;
using orrivel::testing::TempHomeTest;
using orrivel::testing::write_file;

// The tests place raw JSON text or saved tasks in the store's directory, call the store, and check
// both its answer and the files it leaves. Files are written by hand where the store itself would
// not produce them, such as broken records or names that do not match. A task's file name comes
// from its id, and many cases turn on the two agreeing. Failures are compared by kind and message,
// which keeps a missing task, an unreadable record and a failed file operation apart.
unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  // A path that cannot be examined gives 0, which equals neither 0700 nor 0600, so a missing file
  // fails the mode checks instead of passing them.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  // The mask drops the file type but keeps the set-id and sticky bits, so an unexpected one of
  // those fails the comparison too.
  return st.st_mode & 07777;
}

// A record with every key, `id` and `createdAt` chosen by the caller.
std::string record(std::string_view id, int64_t created_at, std::string_view extra = "") {
  // The extra text is inserted as it stands in front of createdAt, so it has to bring its own
  // trailing comma. The id is not escaped either and must be plain.
  return R"({"id":")" + std::string(id) + R"(","goal":"g","scheduleExpr":"every 5 minutes","enabled":true,)" +
         R"("lastRunAt":null,"nextRunAt":null,"maxRuns":null,"runCount":0,"notes":null,)" + std::string(extra) +
         R"("createdAt":)" + std::to_string(created_at) + R"(,"updatedAt":)" + std::to_string(created_at) + "}";
}

// The order is kept, so comparing the result checks the sorting as well as which tasks were
// listed.
std::vector<std::string> ids_of(const std::vector<ScheduledTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.id);
  return out;
}

class TaskStore : public TempHomeTest {
 protected:
  // This builds the path without creating anything, which lets a test check that the directory is
  // not there yet.
  stdfs::path dir() const { return home.state_dir() / "scheduled-tasks"; }
};

TEST_F(TaskStore, DirectoryIsCreatedOwnerOnlyAndStartsEmpty) {
  ASSERT_FALSE(stdfs::exists(dir()));
  const auto d = scheduled_tasks_dir();
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(*d, dir());
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_TRUE(list_scheduled_tasks(*d)->empty());
  // A directory that is not there lists nothing rather than failing.
  EXPECT_TRUE(list_scheduled_tasks(dir() / "missing")->empty());
}

TEST_F(TaskStore, NoHomeDirectory) {
  // An unset variable and one holding just blanks must give the same error; a blank value must not
  // be taken as a path.
  for (const char* value : {static_cast<const char*>(nullptr), " \t"}) {
    ScopedEnv h("HOME", value ? std::optional<std::string>(value) : std::nullopt);
    // The second variable is cleared as well, because the error is due when neither of the two
    // gives a home.
    ScopedEnv u("USERPROFILE", std::nullopt);
    EXPECT_EQ(scheduled_tasks_dir().error(), (ErrorRecord{"io", "HOME/USERPROFILE not set"}));
  }
  // A data directory path blocked by a file.
  write_file(home.state_dir(), "not a directory");
  // The overrides ended with the loop, so HOME points at the temporary home again and the failure
  // comes from the file in the way.
  const auto d = scheduled_tasks_dir();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, "io");
  EXPECT_TRUE(d.error().message.starts_with("create_dir_all: ")) << d.error().message;
}

TEST_F(TaskStore, NewTaskIsFreshAndUnsaved) {
  const uint64_t before = now_secs();
  const ScheduledTask t = new_scheduled_task("Tidy the inbox", " Daily at 09:00");
  EXPECT_TRUE(std::regex_match(t.id, std::regex("st_[0-9a-f]{12}"))) << t.id;
  // Two tasks made one after the other must differ in id, since the id chooses the file and equal
  // ones would overwrite each other.
  EXPECT_NE(t.id, new_scheduled_task("g", "e").id);
  EXPECT_EQ(t.goal, "Tidy the inbox");
  // The expression is stored as typed, with its leading space and capital letter, so whatever
  // reads it later has to cope with both.
  EXPECT_EQ(t.scheduleExpr, " Daily at 09:00");
  EXPECT_TRUE(t.enabled);
  // The next run is empty at this point. The scheduler's pass treats such a task as due, so a
  // caller who wants it to wait has to set a time before saving.
  EXPECT_FALSE(t.lastRunAt || t.nextRunAt || t.maxRuns || t.notes);
  EXPECT_EQ(t.runCount, 0u);
  EXPECT_GE(t.createdAt, static_cast<int64_t>(before));
  EXPECT_EQ(t.updatedAt, t.createdAt);
  EXPECT_FALSE(stdfs::exists(dir()));
}

TEST_F(TaskStore, SavesTheElevenKeysInOrderAndReadsThemBack) {
  const auto d = *scheduled_tasks_dir();
  ScheduledTask t;
  t.id = "st_0123456789ab";
  t.goal = "Tidy \"the\" inbox\n";
  t.scheduleExpr = " Daily at 09:00";
  // Never is the largest signed 64-bit value. A double cannot hold it exactly, so the number has
  // to pass through the JSON as an integer to come back the same.
  t.nextRunAt = kNever;
  t.lastRunAt = -5;
  t.maxRuns = 4294967295u;
  t.runCount = 2;
  t.createdAt = 1799744400;
  // An old stamp, so the check after the save can tell that it was replaced.
  t.updatedAt = 1;
  const uint64_t before = now_secs();
  ASSERT_TRUE(save_scheduled_task(d, t).has_value());
  // The caller's copy is stamped; createdAt is left alone.
  EXPECT_GE(t.updatedAt, static_cast<int64_t>(before));
  EXPECT_EQ(t.createdAt, 1799744400);
  // The exact text is fixed: two spaces of indent, empty values written as null instead of being
  // left out, and no newline after the closing brace.
  const std::string want = "{\n"
                           "  \"id\": \"st_0123456789ab\",\n"
                           "  \"goal\": \"Tidy \\\"the\\\" inbox\\n\",\n"
                           "  \"scheduleExpr\": \" Daily at 09:00\",\n"
                           "  \"enabled\": true,\n"
                           "  \"lastRunAt\": -5,\n"
                           "  \"nextRunAt\": 9223372036854775807,\n"
                           "  \"maxRuns\": 4294967295,\n"
                           "  \"runCount\": 2,\n"
                           "  \"notes\": null,\n"
                           "  \"createdAt\": 1799744400,\n"
                           "  \"updatedAt\": " +
                           std::to_string(t.updatedAt) + "\n}";
  EXPECT_EQ(read_file(d / "st_0123456789ab.json"), want);
  EXPECT_EQ(mode_of(d / "st_0123456789ab.json"), 0600u);
  EXPECT_FALSE(stdfs::exists(d / "st_0123456789ab.tmp"));
  // The loaded task can equal the caller's copy because the save stamped that copy with the same
  // time it wrote to the file.
  EXPECT_EQ(*load_scheduled_task(d, t.id), t);
  // Two saves in one second stamp the same time.
  ScheduledTask again = t;
  ASSERT_TRUE(save_scheduled_task(d, again).has_value());
  // The stamps are whole seconds, so a second that ticks over between the saves may make them
  // differ by 1.
  EXPECT_LE(again.updatedAt - t.updatedAt, 1);
}

TEST_F(TaskStore, ReadingIsStrict) {
  const auto d = *scheduled_tasks_dir();
  struct Case {
    std::string name;
    std::string content;
    std::string kind;  // empty: accepted
  };
  // The id matches the file name t.json used below, so a refusal comes from the fault under test.
  // The outer braces are missing so that a case can append keys.
  const std::string base = R"("id":"t","goal":"g","scheduleExpr":"e","enabled":false,"createdAt":1,"updatedAt":2)";
  // Leaving runCount out is allowed and reads as 0, but null is not; the optional values accept
  // both. The number cases sit just past the limits: 4294967296 is 2 to the power of 32 and
  // 9223372036854775808 is 2 to the power of 63. A limit of 3.0 is refused although it is a whole
  // number.
  const Case cases[] = {
      {"only required keys", "{" + base + "}", ""},
      {"nulls for the optional values", "{" + base + R"(,"lastRunAt":null,"nextRunAt":null,"maxRuns":null,"notes":null})", ""},
      {"keys in another order", R"({"updatedAt":2,"createdAt":1,"enabled":false,"scheduleExpr":"e","goal":"g","id":"t"})", ""},
      {"runCount null", "{" + base + R"(,"runCount":null})", "parse"},
      {"runCount negative", "{" + base + R"(,"runCount":-1})", "parse"},
      {"runCount past 32 bits", "{" + base + R"(,"runCount":4294967296})", "parse"},
      {"maxRuns a float", "{" + base + R"(,"maxRuns":3.0})", "parse"},
      {"lastRunAt past 64 bits", "{" + base + R"(,"lastRunAt":9223372036854775808})", "parse"},
      {"createdAt missing", R"({"id":"t","goal":"g","scheduleExpr":"e","enabled":false,"updatedAt":2})", "parse"},
      {"enabled a string", R"({"id":"t","goal":"g","scheduleExpr":"e","enabled":"yes","createdAt":1,"updatedAt":2})", "parse"},
      {"a repeated key", "{" + base + R"(,"goal":"h"})", "parse"},
      {"text after the object", "{" + base + "} x", "parse"},
      {"not an object", "[]", "parse"},
      {"empty", "", "parse"},
  };
  for (const auto& c : cases) {
    write_file(d / "t.json", c.content);
    const auto got = load_scheduled_task(d, "t");
    if (c.kind.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->runCount, 0u) << c.name;
      EXPECT_FALSE(got->maxRuns.has_value()) << c.name;
      EXPECT_EQ(got->createdAt, 1) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind, c.kind) << c.name;
      EXPECT_TRUE(got.error().message.starts_with("parse: ")) << c.name << ": " << got.error().message;
    }
  }
}

TEST_F(TaskStore, ExtraKeyIsDroppedAtTheNextSave) {
  const auto d = *scheduled_tasks_dir();
  write_file(d / "a.json", record("a", 10, R"("colour":"blue",)"));
  auto t = load_scheduled_task(d, "a");
  ASSERT_TRUE(t.has_value()) << t.error().message;
  // The save writes from the task's own fields, which have no place for the unknown key, so
  // rewriting the file loses it.
  ASSERT_TRUE(save_scheduled_task(d, *t).has_value());
  const std::string after = read_file(d / "a.json");
  EXPECT_EQ(after.find("colour"), std::string::npos) << after;
  EXPECT_EQ(*load_scheduled_task(d, "a"), *t);
}

TEST_F(TaskStore, ListsOnlyLoadableJsonFiles) {
  const auto d = *scheduled_tasks_dir();
  write_file(d / "a.json", record("a", 10));
  write_file(d / "b.json", "not json");
  write_file(d / "c.txt", record("c", 10));
  // A directory with a fitting name must not be taken for a task. Loading it by id below reports a
  // missing task, not a read error.
  stdfs::create_directory(d / "d.json");
  write_file(d / "a.tmp", record("a", 10));
  write_file(d / ".json", record("dot", 10));
  // The ending is compared with its case. The id inside matches the stem, so the capital letters
  // are the reason this one is left out.
  write_file(d / "x.JSON", record("x", 10));
  write_file(d / "y.json.bak", record("y", 10));
  // The byte 0xff cannot occur in valid UTF-8, so this checks that a name which is not text does
  // not make the whole listing fail.
  write_file(d / std::string("\xff.json"), record("z", 10));
  const auto listed = list_scheduled_tasks(d);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(ids_of(*listed), std::vector<std::string>{"a"});
  const auto b = load_scheduled_task(d, "b");
  // The same broken file that the listing passes over in silence gives an error when it is asked
  // for by id.
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind, "parse");
  EXPECT_TRUE(b.error().message.starts_with("parse: ")) << b.error().message;
  EXPECT_EQ(load_scheduled_task(d, "d").error(), (ErrorRecord{"not_found", "task d"}));
  EXPECT_EQ(load_scheduled_task(d, "nope").error(), (ErrorRecord{"not_found", "task nope"}));
  // Listing rearranges nothing.
  EXPECT_EQ(read_file(d / "b.json"), "not json");
  EXPECT_TRUE(stdfs::exists(d / "a.tmp"));
}

TEST_F(TaskStore, SortedByCreationKeepingDirectoryOrderForTies) {
  const auto d = *scheduled_tasks_dir();
  // Enough ties that an unstable sort would reorder them (small ranges are sorted stably anyway).
  std::vector<std::pair<std::string, int64_t>> files{{"old", 5}, {"new", 90}, {"neg", -7}};
  for (int n = 0; n < 40; ++n) files.emplace_back("t" + std::to_string(n), 50);
  for (const auto& [id, at] : files) write_file(d / (id + ".json"), record(id, at));
  std::vector<std::string> ties;  // the order the directory itself gives
  // The directory is read directly to learn the order the system returns, as that order differs
  // between file systems. No file may be added or removed between this and the listing.
  DIR* raw = ::opendir(d.c_str());
  while (const dirent* e = ::readdir(raw)) {
    const std::string name = e->d_name;
    // The three files with times of their own start with o or n, so the letter t picks out just
    // the ties; 5 is the length of the ending.
    if (name.starts_with("t") && name.ends_with(".json")) ties.push_back(name.substr(0, name.size() - 5));
  }
  ::closedir(raw);
  // By creation time this is -7, 5, the forty ties at 50, then 90.
  std::vector<std::string> want{"neg", "old"};
  want.insert(want.end(), ties.begin(), ties.end());
  want.push_back("new");
  EXPECT_EQ(ids_of(*list_scheduled_tasks(d)), want);
}

// Saves go where the record's id points, so a record under another name is refused: listed, it
// would stay due in its own file for ever.
TEST_F(TaskStore, AFileHoldingAnotherIdIsRefusedButCanBeRemoved) {
  const auto d = *scheduled_tasks_dir();
  write_file(d / "a.json", record("b", 10));
  EXPECT_TRUE(list_scheduled_tasks(d)->empty());
  EXPECT_EQ(load_scheduled_task(d, "a").error(), (ErrorRecord{"parse", "parse: id b does not match the file name"}));
  // A lookup goes by file name and does not search the records, so the id inside a.json does not
  // make b known.
  EXPECT_EQ(load_scheduled_task(d, "b").error(), (ErrorRecord{"not_found", "task b"}));
  // Removal does not need a matching record, so a file that cannot be loaded can still be cleared
  // away by its name.
  EXPECT_EQ(remove_scheduled_task(d, "a"), true);
  EXPECT_FALSE(stdfs::exists(d / "a.json"));
}

TEST_F(TaskStore, RemoveTwice) {
  const auto d = *scheduled_tasks_dir();
  write_file(d / "a.json", record("a", 10));
  stdfs::create_directory(d / "dir.json");
  EXPECT_EQ(remove_scheduled_task(d, "a"), true);
  EXPECT_FALSE(stdfs::exists(d / "a.json"));
  // Removing a task that is gone is an ordinary result, false, and not an error.
  EXPECT_EQ(remove_scheduled_task(d, "a"), false);
  EXPECT_EQ(remove_scheduled_task(d, "dir"), false);
  EXPECT_TRUE(stdfs::is_directory(d / "dir.json"));
}

TEST_F(TaskStore, IdsThatNameNoTaskReachNothingOutside) {
  const auto d = *scheduled_tasks_dir();
  // Files the traversing ids would reach if they were used as names.
  write_file(d.parent_path() / "x.json", record("x", 10));
  write_file(d / "a" / "b.json", record("a", 10));
  // The explicit length of 3 keeps the zero byte inside the last id; built from the bare literal,
  // the string would end after the a. A backslash is refused although it is an ordinary character
  // in Linux file names.
  for (const std::string& id : std::vector<std::string>{"../x", "a/b", "", ".", "..", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_EQ(load_scheduled_task(d, id).error(), (ErrorRecord{"not_found", "task " + id})) << id;
    EXPECT_EQ(remove_scheduled_task(d, id), false) << id;
  }
  // Both files are still here after the removal calls, so the ids were not used as paths.
  EXPECT_TRUE(stdfs::exists(d.parent_path() / "x.json"));
  EXPECT_TRUE(stdfs::exists(d / "a" / "b.json"));
}

TEST_F(TaskStore, FileHoldingATraversingIdIsRefused) {
  const auto d = *scheduled_tasks_dir();
  // Here the file name is harmless and the id inside is what points outside, so the check has to
  // cover the content as well.
  write_file(d / "evil.json", record("../x", 10));
  write_file(d / "good.json", record("good", 20));
  EXPECT_EQ(ids_of(*list_scheduled_tasks(d)), std::vector<std::string>{"good"});
  const auto evil = load_scheduled_task(d, "evil");
  ASSERT_FALSE(evil.has_value());
  EXPECT_EQ(evil.error().kind, "parse");
  EXPECT_TRUE(evil.error().message.starts_with("parse: ")) << evil.error().message;
  // A caller holding such a record cannot make the store write outside the directory.
  ScheduledTask t = *load_scheduled_task(d, "good");
  t.id = "../x";
  // Saving applies the same id rule as loading and gives the same error, before a temporary or
  // final file appears in the parent directory.
  EXPECT_EQ(save_scheduled_task(d, t).error(), (ErrorRecord{"not_found", "task ../x"}));
  EXPECT_FALSE(stdfs::exists(d.parent_path() / "x.json"));
  EXPECT_FALSE(stdfs::exists(d.parent_path() / "x.tmp"));
}

TEST_F(TaskStore, WriteFailuresNameTheirStep) {
  const auto d = *scheduled_tasks_dir();
  ScheduledTask t = new_scheduled_task("g", "every 5 minutes");
  // A directory in the task file's place: the temporary file is written, the rename fails.
  stdfs::create_directory(d / (t.id + ".json"));
  // A file cannot be renamed over a directory, so the save gets through its writing step and fails
  // at the last one.
  write_file(d / (t.id + ".json") / "keep", "x");
  const auto renamed = save_scheduled_task(d, t);
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().kind, "io");
  EXPECT_TRUE(renamed.error().message.starts_with("rename: ")) << renamed.error().message;
  int left = 0;
  for (const auto& e : stdfs::directory_iterator(d)) left += e.path().filename().string().starts_with(t.id + ".tmp-");
  // The temporary file stays behind after a failed rename. Its name starts with the id and .tmp-
  // and so lacks the ending that the listing looks for.
  EXPECT_EQ(left, 1);
  // A directory that does not exist: the temporary file cannot be created.
  const auto missing = save_scheduled_task(d / "gone", t);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, "io");
  EXPECT_EQ(missing.error().message, "write tmp: No such file or directory");
}

TEST_F(TaskStore, SavesKilledMidWriteLeaveAReadableFile) {
  const auto d = *scheduled_tasks_dir();
  // The long goal makes a save take longer, so that the kill is more likely to land in the middle
  // of one.
  ScheduledTask t = new_scheduled_task(std::string(200000, 'g'), "every 5 minutes");
  ASSERT_TRUE(save_scheduled_task(d, t).has_value());
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not leave this block, or a second copy of the test run would go on. It saves
    // until it is killed, and a failed save ends it through _exit, which skips the exit handlers
    // inherited from the parent.
    if (child == 0) {
      ScheduledTask mine = t;
      for (uint32_t n = 0;; ++n) {
        mine.runCount = n;
        if (!save_scheduled_task(d, mine)) ::_exit(1);
      }
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 1500));
    ::kill(child, SIGKILL);
    // The parent waits for the child to end before reading, so nothing is still writing to the
    // file. The delay before the kill grows from 2 to 30.5 milliseconds over the rounds, which
    // spreads the kills over different points of a save.
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that ended by itself had a failed save, and the round would then prove nothing about
    // being killed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped on its own";
    const auto loaded = load_scheduled_task(d, t.id);
    ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error().message;
    // A full goal shows that the file is one whole record, from either the last finished save or
    // an earlier one. The run count is not compared, as nobody knows how many saves the child
    // completed.
    EXPECT_EQ(loaded->goal, t.goal);
    // A temporary file left by the kill does not stop the next save.
    ASSERT_TRUE(save_scheduled_task(d, t).has_value()) << "round " << round;
  }
}

}  // namespace
}  // namespace orrivel::scheduled_tasks
