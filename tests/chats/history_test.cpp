// The history snapshots: the day file and its same-day rule, pruning, the list, the integrity
// check and the restore, the commands run through the real `invoke` driver.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/chats.h"
#include "bridge/json_strict.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::chats {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using orrivel::testing::read_file;
using orrivel::testing::TempHomeTest;
using orrivel::testing::write_file;

// Passes are given this fixed moment instead of the clock, so file names and `savedAt` can be
// written out in the tests. At 09:05 the offsets of up to 7400 seconds used below stay within the
// same UTC day.
constexpr std::int64_t kMar7 = 1772874300;  // 2026-03-07T09:05:00Z
constexpr std::int64_t kDay = 86400;

// Runs one command that must succeed. The driver's standard error goes into the failure message,
// and output that is not JSON becomes a discarded value instead of an exception.
json invoke_ok(const std::string& name, const json& args = json::object()) {
  auto r = orrivel::testing::run_program({ORRIVEL_INVOKE_PATH, name, args.dump()});
  EXPECT_EQ(r.exit_code, 0) << name << " -> " << r.out << r.err;
  return json::parse(r.out, nullptr, false);
}

// The counterpart for refused calls: the exit code must be 1, and the error record printed on
// standard output is returned.
json invoke_error(const std::string& name, const json& args) {
  auto r = orrivel::testing::run_program({ORRIVEL_INVOKE_PATH, name, args.dump()});
  EXPECT_EQ(r.exit_code, 1) << name << " -> " << r.out;
  return json::parse(r.out, nullptr, false);
}

// Sorted, because a directory is read in no fixed order. A directory that does not exist gives an
// empty list, since the error code form of the iterator does not throw.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Snapshots are taken inside the test process, where the time can be chosen, while the commands
// run through the driver. Both work on the same store under the temporary HOME, so a test can mix
// them freely.
class History : public TempHomeTest {
 protected:
  stdfs::path root() const { return home.state_dir(); }
  stdfs::path hist() const { return root() / "chats-history"; }

  // A chat with `messages` messages, at the top level or in a project.
  void add_chat(const std::string& id, int messages, std::optional<std::string> project = std::nullopt) {
    Chat c{id, "chat " + id, project, "2026-03-01T00:00:00Z", "2026-03-01T00:00:00Z", {}};
    for (int i = 0; i < messages; ++i)
      c.messages.push_back({"user", "m" + std::to_string(i), "t", {}, json::parse(R"([{"z":0,"a":1}])"), {}, {}});
    const stdfs::path dir = project ? root() / "projects" / *project / "chats" : *chats_dir();
    // The project's directory is made here because `write_chat` refuses a project that has no
    // place on disk. No `project.json` is written, so a test can have chats in a directory that is
    // not a listed project. Calling again with the same id overwrites the chat.
    stdfs::create_directories(dir);
    ASSERT_TRUE(write_chat(dir / (id + ".json"), c));
  }
  void add_project(const std::string& id, const std::string& name) {
    // Written directly so that the test chooses the id, which is also the directory name;
    // `projects_create` hands out ids of its own.
    write_file(root() / "projects" / id / "project.json", encode_project_pretty(Project{id, name, "be brief", "2026-03-01T00:00:00Z"}));
  }
  stdfs::path pass(std::int64_t when) {
    // Takes a snapshot as if the clock showed `when` and returns the path of that day's file. On
    // an error the test is marked as failed and an empty path comes back.
    auto day = snapshot_chats_history_at(when);
    // The streamed message is evaluated only when the expectation fails, so `error()` is not
    // touched on a successful result.
    EXPECT_TRUE(day) << day.error().message;
    return day ? *day : stdfs::path();
  }
};

TEST_F(History, AFirstPassOnAnEmptyStoreWritesEmptyArrays) {
  const stdfs::path day = pass(kMar7);
  // The file is named after the UTC day of the moment passed in.
  EXPECT_EQ(day, hist() / "2026-03-07.json");
  // Fixes the exact text: key order, two-space indent, empty arrays on one line and no newline at
  // the end. The version is spelled out here and in the next test, so both have to follow when it
  // changes.
  EXPECT_EQ(read_file(day), R"({
  "savedAt": "2026-03-07T09:05:00Z",
  "orrivelVersion": "0.2.76",
  "chats": [],
  "projects": []
})");
  // The mask keeps the permission bits alone. The snapshot holds the text of the chats, so the
  // file and its directory are for the owner only.
  struct stat st {};
  ASSERT_EQ(::stat(day.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(hist().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The day file is the one entry, so no temporary file is left over from writing it.
  EXPECT_EQ(names_in(hist()), std::vector<std::string>{"2026-03-07.json"});
}

// The file is assembled record by record, on several threads for a large store; it must equal
// the whole document pretty-printed, chats in the order load_all_chats finds them.
TEST_F(History, TheDayFileIsThePrettyDocumentOfEveryChatAndProject) {
  add_project("p", "Plans");
  add_chat("a", 2);
  add_chat("b", 1, "p");
  // Brings the store to 302 chats, enough for the work to be shared out, where a wrong join or a
  // changed order between the parts would show in the text.
  for (int i = 0; i < 300; ++i) {
    Chat c{"bulk" + std::to_string(i), "t", {}, "c", "u", {{"user", std::to_string(i), "t", {}, {}, {}, {}}}};
    write_file(root() / "chats" / (c.id + ".json"), encode_chat_pretty(c));
  }
  // Skipped by the pass and by `load_all_chats` alike, so it must not leave a gap or a stray comma
  // in the array.
  write_file(root() / "chats" / "broken.json", "{");
  const stdfs::path day = pass(kMar7);
  // The ordered form keeps keys as they are inserted; plain `json` would sort them and `chats`
  // would come before `savedAt`.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["savedAt"] = "2026-03-07T09:05:00Z";
  doc["orrivelVersion"] = "0.2.76";
  doc["chats"] = nlohmann::ordered_json::array();
  // The store has not changed since the pass, so loading it again gives the chats in the order the
  // day file must have.
  const auto live = load_all_chats();
  ASSERT_TRUE(live);
  for (const auto& c : *live) doc["chats"].push_back(chat_to_json(c));
  doc["projects"] = nlohmann::ordered_json::array({project_to_json(*parse_project_json(read_file(root() / "projects/p/project.json")))});
  EXPECT_EQ(read_file(day), orrivel::json::dump_pretty(doc));
}

TEST_F(History, TheSameDayKeepsTheFileUnlessTheStoreHoldsMore) {
  add_chat("a", 2);
  add_chat("b", 2);
  const stdfs::path day = pass(kMar7);
  const std::string morning = read_file(day);

  // Fewer chats later that day: the morning's copy stays as it was.
  ASSERT_TRUE(invoke_ok("chats_delete", {{"chatId", "b"}}).is_null());
  // The file holds 2 chats with 4 messages and the store now has 1 chat with 2. Neither number is
  // larger, so the fuller copy is kept and the deleted chat can still be restored from it.
  pass(kMar7 + 3600);
  EXPECT_EQ(read_file(day), morning);

  // Fewer chats but more messages: replaced.
  add_chat("a", 5);
  // Now 1 chat with 5 messages stands against 2 chats with 4. A larger message count is enough on
  // its own, even though the new file lists fewer chats.
  pass(kMar7 + 7200);
  auto replaced = json::parse(read_file(day));
  EXPECT_EQ(replaced["savedAt"], "2026-03-07T11:05:00Z");
  EXPECT_EQ(replaced["chats"].size(), 1u);

  // More chats: replaced.
  add_chat("c", 0);
  add_chat("d", 0);
  // The two added chats are empty, so the messages stay at 5 and the rise from 1 chat to 3 is what
  // causes the replacement.
  pass(kMar7 + 7300);
  EXPECT_EQ(json::parse(read_file(day))["chats"].size(), 3u);

  // A corrupt day file is replaced by a fresh snapshot.
  write_file(day, "{\"savedAt\":");
  // A file that cannot be read gives no counts to compare with. Keeping it would leave the day
  // without a usable snapshot.
  pass(kMar7 + 7400);
  EXPECT_EQ(json::parse(read_file(day))["chats"].size(), 3u);

  // A new day gets its own file.
  EXPECT_EQ(pass(kMar7 + kDay), hist() / "2026-03-08.json");
  EXPECT_EQ(names_in(hist()), (std::vector<std::string>{"2026-03-07.json", "2026-03-08.json"}));
}

TEST_F(History, PruningKeepsTheThirtyNewestDayFilesOnly) {
  ASSERT_TRUE(history_dir());
  const std::string valid = R"({"savedAt":"s","orrivelVersion":"v","chats":[],"projects":[]})";
  // Pads the day to two digits, so 3 becomes `2026-01-03.json` and the names sort by date.
  const auto january = [](int d) { return "2026-01-" + std::string(d < 10 ? "0" : "") + std::to_string(d) + ".json"; };
  for (int d = 2; d <= 30; ++d) write_file(hist() / january(d), valid);
  // Three files that are not named after a day. `abcdefghij` has the ten characters of a date
  // without being one, so length alone must not make a file count towards the thirty or be
  // deleted.
  write_file(hist() / "abcdefghij.json", valid);
  write_file(hist() / "notes.json", valid);
  write_file(hist() / "2026-01-00.json.tmp", valid);

  // 29 files and the day's own: 30 dated files, nothing deleted.
  pass(kMar7);
  // 29 January files, the 3 others and the new day file make 33.
  EXPECT_EQ(names_in(hist()).size(), 33u);

  // A 31st: the oldest goes, on a pass that keeps the day's file as well.
  write_file(hist() / january(1), valid);
  // Before this pass there are 34 files, 31 of them dated, so one has to go. The store has not
  // grown, so the day file is not rewritten, which shows that pruning does not depend on a new
  // snapshot being written.
  pass(kMar7 + 60);
  const auto names = names_in(hist());
  EXPECT_EQ(names.size(), 33u);
  EXPECT_EQ(std::count(names.begin(), names.end(), january(1)), 0);
  for (const char* kept : {"2026-01-02.json", "2026-03-07.json", "abcdefghij.json", "notes.json"})
    EXPECT_EQ(std::count(names.begin(), names.end(), kept), 1) << kept;
}

TEST_F(History, ListsReadableSnapshotsNewestFirst) {
  // Asked before the first pass: having no history is an empty list, not an error.
  EXPECT_EQ(invoke_ok("chats_history_snapshots"), json::array());
  add_project("p", "Plans");
  add_chat("a", 3);
  add_chat("b", 1, "p");
  // Three passes on the 6th, 7th and 8th. The chat with 3 messages is deleted before the last one,
  // so the newest snapshot holds less than the other two.
  pass(kMar7 - kDay);
  pass(kMar7);
  ASSERT_TRUE(invoke_ok("chats_delete", {{"chatId", "a"}}).is_null());
  pass(kMar7 + kDay);
  // A readable copy under a name of ten characters is listed, with `date` taken from the file
  // name. The name `2026-3-9` has only eight characters and stays out in spite of its good
  // content, and `2026-03-09` stays out because it cannot be parsed.
  write_file(hist() / "abcdefghij.json", read_file(hist() / "2026-03-07.json"));
  write_file(hist() / "2026-03-09.json", "not a snapshot");
  write_file(hist() / "2026-3-9.json", read_file(hist() / "2026-03-07.json"));

  const json list = invoke_ok("chats_history_snapshots");
  ASSERT_EQ(list.size(), 4u) << list.dump();
  // Newest first means descending order of the names, and letters sort after digits, so this entry
  // comes before the real dates.
  EXPECT_EQ(list[0]["date"], "abcdefghij");
  EXPECT_EQ(list[1]["date"], "2026-03-08");
  EXPECT_EQ(list[2]["date"], "2026-03-07");
  EXPECT_EQ(list[3]["date"], "2026-03-06");
  // Chats `a` and `b` bring 3 + 1 = 4 messages. The size is read from the file itself, so the
  // expectation follows the format.
  EXPECT_EQ(list[2], json({{"date", "2026-03-07"},
                           {"savedAt", "2026-03-07T09:05:00Z"},
                           {"chatCount", 2},
                           {"messageCount", 4},
                           {"projectCount", 1},
                           {"fileSizeBytes", stdfs::file_size(hist() / "2026-03-07.json")}}));
  EXPECT_EQ(list[1]["chatCount"], 1);
}

TEST_F(History, IntegrityComparesTheLiveChatsWithTheNewestSnapshot) {
  for (const char* id : {"a", "b", "c"}) add_chat(id, 2);
  pass(kMar7);
  add_chat("d", 0);
  add_chat("e", 1, "p");
  json report = invoke_ok("chats_integrity_check");
  EXPECT_EQ(report["liveChatCount"], 5);
  EXPECT_EQ(report["liveMessageCount"], 7);
  // The snapshot's 3 chats less the 5 live ones. The number is signed: a store that has grown
  // gives a negative value, and that is no sign of loss. The 7 messages are 3 times 2, plus 0,
  // plus 1.
  EXPECT_EQ(report["missingChatCount"], -2);
  EXPECT_EQ(report["potentialDataLoss"], false);
  EXPECT_EQ(report["latestSnapshot"]["date"], "2026-03-07");

  // Leaves `b` and `c`, so 3 - 2 = 1 chat is missing and the warning is raised.
  for (const char* id : {"a", "d", "e"}) ASSERT_TRUE(invoke_ok("chats_delete", {{"chatId", id}}).is_null());
  report = invoke_ok("chats_integrity_check");
  EXPECT_EQ(report["liveChatCount"], 2);
  EXPECT_EQ(report["missingChatCount"], 1);
  EXPECT_EQ(report["potentialDataLoss"], true);
  // The key order is the report's declared order.
  EXPECT_EQ(nlohmann::ordered_json::parse(orrivel::testing::run_program({ORRIVEL_INVOKE_PATH, "chats_integrity_check", "{}"}).out)
                .begin()
                .key(),
            "liveChatCount");
}

TEST_F(History, RestoreWritesBackWhatIsMissing) {
  add_project("p", "Plans");
  add_chat("a", 2);
  add_chat("b", 1, "p");
  add_chat("c", 1, "gone");  // filed in a project directory without a project.json
  // The snapshot holds three chats but one project: `gone` has no `project.json`, so it is not
  // recorded as a project.
  pass(kMar7);

  // Nothing missing: every chat skipped, nothing written.
  EXPECT_EQ(invoke_ok("chats_history_restore", {{"args", {{"date", "2026-03-07"}}}}),
            json({{"chatsRestored", 0}, {"projectsRestored", 0}, {"chatsSkipped", 3}}));

  // Takes away both project directories with the chats in them; the next line removes the one
  // top-level chat. Each of the three chats is then missing.
  stdfs::remove_all(root() / "projects");
  stdfs::remove(root() / "chats" / "a.json");
  // includeProjects false: no project comes back, but project chats go to their directories.
  EXPECT_EQ(invoke_ok("chats_history_restore", {{"args", {{"date", "2026-03-07"}, {"includeProjects", false}}}}),
            json({{"chatsRestored", 3}, {"projectsRestored", 0}, {"chatsSkipped", 0}}));
  // The directory of `p` is needed for its chat and comes back, but without a `project.json`, as
  // the caller declined the projects.
  EXPECT_FALSE(stdfs::exists(root() / "projects" / "p" / "project.json"));
  EXPECT_TRUE(stdfs::exists(root() / "projects" / "p" / "chats" / "b.json"));
  EXPECT_TRUE(stdfs::exists(root() / "projects" / "gone" / "chats" / "c.json"));
  // The restored file must equal its own content encoded again, which means it is written in the
  // normal pretty format.
  EXPECT_EQ(read_file(root() / "chats" / "a.json"), encode_chat_pretty(*parse_chat_json(read_file(root() / "chats" / "a.json"))));

  // includeProjects omitted: projects come back too.
  EXPECT_EQ(invoke_ok("chats_history_restore", json::parse(R"({"args":["2026-03-07"]})")),
            json({{"chatsRestored", 0}, {"projectsRestored", 1}, {"chatsSkipped", 3}}));
  // The chats were put back by the call before, so this one skips all 3 and adds just the project
  // record.
  EXPECT_EQ(json::parse(read_file(root() / "projects" / "p" / "project.json"))["name"], "Plans");
  struct stat st {};
  // A restored chat gets the same owner-only mode as other private files of the store.
  ASSERT_EQ(::stat((root() / "projects" / "p" / "chats" / "b.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(History, RestoreSkipsAChatThatLivesElsewhereInTheStore) {
  add_project("p", "Plans");
  add_chat("a", 2);
  pass(kMar7);
  // Filed into the project after the snapshot: the snapshot's path is free, the chat is not gone.
  ASSERT_EQ(invoke_ok("chats_update", {{"args", {{"chatId", "a"}, {"projectId", "p"}}}})["projectId"], "p");
  // A restore looks for the id in the whole store, not just at the path the snapshot implies.
  // Otherwise `a` would end up both in the project and at the top level.
  EXPECT_EQ(invoke_ok("chats_history_restore", {{"args", {{"date", "2026-03-07"}}}}),
            json({{"chatsRestored", 0}, {"projectsRestored", 0}, {"chatsSkipped", 1}}));
  EXPECT_FALSE(stdfs::exists(root() / "chats" / "a.json"));
  // Once it is really gone, it comes back.
  invoke_ok("chats_delete", {{"chatId", "a"}});
  // The chat returns as the snapshot knew it, at the top level and not in the project it was moved
  // to later.
  EXPECT_EQ(invoke_ok("chats_history_restore", {{"args", {{"date", "2026-03-07"}}}})["chatsRestored"], 1);
  EXPECT_EQ(parse_chat_json(read_file(root() / "chats" / "a.json"))->messages.size(), 2u);
}

TEST_F(History, RestoreSkipsRecordsWhoseIdsBreakTheRule) {
  const std::string bad_chat = R"({"id":"..","title":"t","createdAt":"c","updatedAt":"u","messages":[]})";
  const std::string long_chat =
      R"({"id":")" + std::string(65, 'a') + R"(","title":"t","createdAt":"c","updatedAt":"u","messages":[]})";
  const std::string escaping = R"({"id":"ok","title":"t","projectId":"../../x","createdAt":"c","updatedAt":"u","messages":[]})";
  // Written by hand, since it holds ids that the commands refuse. Two chats have bad ids of their
  // own, one has a good id with a bad `projectId`, and the single project has a bad id.
  write_file(root() / "chats-history" / "2026-03-07.json",
             R"({"savedAt":"s","orrivelVersion":"v","chats":[)" + bad_chat + "," + long_chat + "," + escaping +
                 R"(],"projects":[{"id":"../up","name":"n","createdAt":"c"}]})");
  // Chats with a bad id of their own are dropped without being counted as skipped, so
  // `chatsSkipped` stands for chats that are still in the store. One bad record does not stop the
  // rest from being restored.
  EXPECT_EQ(invoke_ok("chats_history_restore", {{"args", {{"date", "2026-03-07"}}}}),
            json({{"chatsRestored", 1}, {"projectsRestored", 0}, {"chatsSkipped", 0}}));
  // The chat with a malformed projectId goes to the top-level chats directory.
  EXPECT_EQ(names_in(root() / "chats"), std::vector<std::string>{"ok.json"});
  EXPECT_FALSE(stdfs::exists(home.path() / "x"));
  // Joined to `projects`, the id `../up` would name this place in the root of the store.
  EXPECT_FALSE(stdfs::exists(root() / "up"));
}

TEST_F(History, RestoreRefusesDatesThatAreNotDaysAndDaysWithoutAFile) {
  pass(kMar7);
  // The names in the root are compared again after the loop, so a refused date must not leave
  // anything new there.
  const auto before = names_in(root());
  // The form is checked before the date becomes part of a file name. It has to be exact: a
  // one-digit month, slashes, a trailing space and full-width digits are refused along with the
  // path.
  for (const std::string date : {"2026-1-07", "../../../etc/passwd", "2026/03/07", "2026-03-07 ", "２０２６-03-07", ""}) {
    EXPECT_EQ(invoke_error("chats_history_restore", {{"args", {{"date", date}}}}),
              json({{"kind", "invalid_input"}, {"message", "date must be YYYY-MM-DD"}}))
        << date;
  }
  EXPECT_EQ(names_in(root()), before);
  // A well-formed day without a file is a different error from a malformed date, so a caller can
  // tell the two apart.
  EXPECT_EQ(invoke_error("chats_history_restore", {{"args", {{"date", "2026-03-08"}}}}),
            json({{"kind", "not_found"}, {"message", "snapshot \"2026-03-08\" does not exist"}}));
  // Valid JSON of the wrong shape: an array where the snapshot object belongs is reported as a
  // parse failure, not taken for an empty snapshot.
  write_file(hist() / "2026-03-09.json", "[]");
  const json broken = invoke_error("chats_history_restore", {{"args", {{"date", "2026-03-09"}}}});
  EXPECT_EQ(broken["kind"], "io_failed");
  EXPECT_EQ(broken["message"].get<std::string>().rfind("parse snapshot: ", 0), 0u);
}

TEST_F(History, TheStartUpTaskLogsOneLine) {
  ::testing::internal::CaptureStderr();
  // This form uses the current time, so the day in the path is not known to the test. The
  // expectation stops at the slash after the history directory.
  snapshot_chats_history();
  const std::string ok_line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok_line.rfind("[chats-history] snapshot OK at " + hist().string() + "/", 0), 0u) << ok_line;
  EXPECT_EQ(std::count(ok_line.begin(), ok_line.end(), '\n'), 1);

  stdfs::remove_all(hist());
  // A regular file now has the name of the history directory, so creating the directory must fail.
  write_file(hist(), "a file where the directory belongs");
  ::testing::internal::CaptureStderr();
  // The failure goes to the log and the call returns normally, so a broken history does not keep
  // the program from starting.
  snapshot_chats_history();
  const std::string failed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.rfind("[chats-history] snapshot failed (non-fatal): create history dir: ", 0), 0u) << failed;
  // The line closes with the error's kind in brackets, after a message whose wording comes from
  // elsewhere and is not checked.
  EXPECT_NE(failed.find(" (io_failed)\n"), std::string::npos);
}

}  // namespace
}  // namespace orrivel::chats
