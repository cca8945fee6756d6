// The mutating file tools on a temporary HOME, called as the dispatcher calls them, with the
// rollback store's own view of each call.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/files/internal.h"
#include "bridge/files/tools.h"
#include "bridge/input_halt.h"
#include "tool_fixture.h"

namespace orrivel::files::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using orrivel::testing::read_file;
using orrivel::testing::write_file;

// lstat reports on the name itself, so a link gives its own mode and not its target's. If the call
// fails, the zeroed struct makes the result 0, which matches none of the modes the tests expect.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Each test calls a tool with the same scope, then checks the file on disk and the entry the call
// left in the rollback store. The reference in a tool's result is also the name of that entry's
// folder.
class WriteToolsTest : public FileToolTest {
 protected:
  // The hook and the halt outlive a test body, and a failed ASSERT returns early. Clearing both
  // here keeps one test's halt from refusing the calls of the next.
  void TearDown() override {
    detail::set_journal_hook_for_testing(nullptr);
    release_halt();
  }
  RollbackScope scope{"tenant-1", "device-1", "turn-1"};
  stdfs::path store() const { return home.state_dir() / "private-rollback-v2"; }
  // A store that does not exist yet sets the error code and gives an empty list, so a test may
  // count entries before the first call has made one.
  std::vector<stdfs::path> entries() const {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (auto it = stdfs::directory_iterator(store(), ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
      out.push_back(it->path());
    return out;
  }
  // ASSERT cannot be used in a function that returns a value, so an unreadable manifest records a
  // failure and falls back to snapshotted. That also differs from the committed and restored
  // phases the callers expect.
  RollbackPhase phase_of(const std::string& reference) const {
    auto m = parse_rollback_manifest(read_file(store() / reference / "manifest.json"));
    EXPECT_TRUE(m) << reference;
    return m ? m->phase : RollbackPhase::snapshotted;
  }
  // What the dispatcher does with a result when the emergency stop engaged during the effect.
  Status roll_back(const ordered_json& result) const {
    // The reference is opened under the scope the call was made with, and a failure in either step
    // is returned to the test as the status.
    const RollbackContract c = TRY(open_rollback_reference(result["rollbackReference"].get<std::string>(), scope));
    TRY(restore_under_rollback_lock(c, scope));
    return {};
  }
  // Looks only at the direct children of the folder, so pass the one that holds the target.
  bool no_temp_files(const stdfs::path& dir) const {
    for (const auto& e : stdfs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".lumivane-")) return false;
    return true;
  }
};

TEST_F(WriteToolsTest, WriteCreatesOwnerOnlyAndReplacesKeepingTheMode) {
  auto created = files_write_tool(pin(), scope, 60s, "notes/a.txt", "hello");
  ASSERT_FALSE(created);  // the parent must exist
  stdfs::create_directories(h() / "notes");
  created = files_write_tool(pin(), scope, 60s, "notes/a.txt", "hello");
  ASSERT_TRUE(created) << created.error().message;
  const std::string ref = (*created)["rollbackReference"];
  EXPECT_TRUE(std::regex_match(ref, std::regex("rollback-v2-[0-9a-f-]{36}")));
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(created->dump(), ordered_json({{"path", (h() / "notes/a.txt").string()},
                                           {"bytes", 5},
                                           {"created", true},
                                           {"rollbackReference", ref}})
                                 .dump());
  EXPECT_EQ(mode_of(h() / "notes/a.txt"), 0600u);
  EXPECT_EQ(phase_of(ref), RollbackPhase::committed);

  ::chmod((h() / "notes/a.txt").c_str(), 0644);
  // The mode was just changed to 0644, which differs from the 0600 a new file gets, so the check
  // below can tell a kept mode from a fresh one. The path is also spelled with ~/ here, and names
  // the same file as the relative form.
  auto replaced = files_write_tool(pin(), scope, 60s, "~/notes/a.txt", "goodbye!");
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ((*replaced)["created"], false);
  // The size of the old content: "hello" is 5 bytes, while "goodbye!" is 8.
  EXPECT_EQ((*replaced)["replacedBytes"], 5);
  EXPECT_EQ(read_file(h() / "notes/a.txt"), "goodbye!");
  EXPECT_EQ(mode_of(h() / "notes/a.txt"), 0644u);
  EXPECT_EQ(phase_of((*replaced)["rollbackReference"]), RollbackPhase::committed);
  EXPECT_TRUE(no_temp_files(h() / "notes"));
}

TEST_F(WriteToolsTest, WriteRefusals) {
  write_file(h() / "a.txt", "old");
  // Two-byte characters: within the catalogue's character count, over the byte cap.
  std::string wide;
  for (int i = 0; i < 600000; ++i) wide += "é";
  auto big = files_write_tool(pin(), scope, 60s, "a.txt", wide);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "1200000 bytes exceeds the 1048576-byte cap for a single write");
  EXPECT_EQ(read_file(h() / "a.txt"), "old");

  write_file(h() / ".ssh/config", "Host x\n");
  // Counted after the oversized write, so the comparison below covers just the two path refusals:
  // neither may leave an entry in the store.
  const std::size_t before = entries().size();
  EXPECT_EQ(kind_of(files_write_tool(pin(), scope, 60s, ".ssh/config", "x")), "protected_path");
  stdfs::create_directories(h() / "real");
  stdfs::create_directory_symlink(h() / "real", h() / "via");
  // The link leads to an ordinary folder inside HOME, so it is the link in the path that is
  // refused, not the place it leads to.
  EXPECT_EQ(kind_of(files_write_tool(pin(), scope, 60s, "via/b.txt", "x")), "symlink_refused");
  EXPECT_EQ(entries().size(), before);
  EXPECT_FALSE(stdfs::exists(h() / "real/b.txt"));

  engage_halt("test", false);
  EXPECT_EQ(kind_of(files_write_tool(pin(), scope, 60s, "a.txt", "new")), "input_halted");
  release_halt();
  EXPECT_EQ(read_file(h() / "a.txt"), "old");
}

// A link or another file swapped in after the contract was minted, a second hard link, and a
// same-size change of the content: each is refused and the file is left as it was.
TEST_F(WriteToolsTest, WriteRefusesTargetsChangedAfterTheCheck) {
  // An empty kind marks the case where no refusal is expected; it leaves the loop before the error
  // checks.
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> change;
    std::string kind;
  };
  // Static, so that the hook's lambda can reach it without a capture.
  static std::function<void()> pending;
  const std::vector<Case> cases = {
      {"link", [](const stdfs::path& p) {
         // The link points at a sibling file, whose content is checked after the call: a write
         // that followed the link would show there.
         stdfs::remove(p);
         stdfs::create_symlink(p.parent_path() / "other.txt", p);
       }, "symlink_refused"},
      {"same-size", [](const stdfs::path& p) { write_file(p, "OLD"); }, "rollback_prestate_mismatch"},
      {"hardlink", [](const stdfs::path& p) { ::link(p.c_str(), (p.string() + ".2").c_str()); }, ""},
  };
  for (const Case& c : cases) {
    const stdfs::path dir = h() / c.name;
    stdfs::create_directories(dir);
    write_file(dir / "t.txt", "old");
    write_file(dir / "other.txt", "other");
    pending = [&] { c.change(dir / "t.txt"); };
    detail::set_journal_hook_for_testing([](std::string_view point) {
      // The exchange empties pending before running the change, so it happens once even if the
      // point is passed again.
      if (point == "minted" && pending) std::exchange(pending, nullptr)();
    });
    auto r = files_write_tool(pin(), scope, 60s, (dir / "t.txt").string(), "new");
    detail::set_journal_hook_for_testing(nullptr);
    EXPECT_EQ(read_file(dir / "other.txt"), "other") << c.name;
    EXPECT_TRUE(no_temp_files(dir)) << c.name;
    if (c.kind.empty()) {
      // The write replaces the name it was given; the other name keeps the old bytes.
      EXPECT_EQ(read_file(dir / "t.txt.2"), "old");
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    // What is read depends on the case: "other" through the swapped-in link, "OLD" after the
    // same-size change. Only "new" would mean that the refused write took effect.
    EXPECT_NE(read_file(dir / "t.txt"), "new") << c.name;
    EXPECT_TRUE(no_temp_files(dir)) << c.name;
  }
}

TEST_F(WriteToolsTest, HaltDuringTheEffectIsRolledBackThroughTheReference) {
  write_file(h() / "doc.txt", "before");
  ::chmod((h() / "doc.txt").c_str(), 0640);
  detail::set_journal_hook_for_testing([](std::string_view point) {
    // At this point the new content is already in place, so the call still succeeds and hands back
    // the reference that the rollback needs.
    if (point == "publish-renamed") engage_halt("test", false);
  });
  auto r = files_write_tool(pin(), scope, 60s, "doc.txt", "after, longer");
  detail::set_journal_hook_for_testing(nullptr);
  ASSERT_TRUE(r) << r.error().message;
  // The halt is still engaged when the rollback runs, so restoring has to work during a halt.
  ASSERT_TRUE(is_halted());
  EXPECT_EQ(read_file(h() / "doc.txt"), "after, longer");
  ASSERT_TRUE(roll_back(*r));
  EXPECT_EQ(read_file(h() / "doc.txt"), "before");
  EXPECT_EQ(mode_of(h() / "doc.txt"), 0640u);
  EXPECT_EQ(phase_of((*r)["rollbackReference"]), RollbackPhase::restored);

  // Stopped before publication: nothing written, the contract left for start-up recovery.
  release_halt();
  // The halt now comes at an earlier point, and the call fails instead of returning a reference.
  // The first halt had to be released before this, or the call could be refused without reaching
  // the hook.
  detail::set_journal_hook_for_testing([](std::string_view point) {
    if (point == "prepared") engage_halt("test", false);
  });
  auto stopped = files_write_tool(pin(), scope, 60s, "doc.txt", "never");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, "input_halted");
  EXPECT_EQ(read_file(h() / "doc.txt"), "before");
}


TEST_F(WriteToolsTest, EditAppliesInOrderAllOrNothing) {
  std::string text;
  for (int i = 1; i <= 12; ++i) text += "line " + std::to_string(i) + "\n";
  text += "aaa\n";
  write_file(h() / "e.txt", text);
  ::chmod((h() / "e.txt").c_str(), 0644);

  // Each edit works on the result of the ones before it: "INSERTED" exists only because the first
  // edit put it there. With the last field false, oldText must match exactly once.
  auto r = files_edit_tool(pin(), scope, 60s, "e.txt",
                           {{"line 10\n", "line ten\nINSERTED\n", false},
                            {"INSERTED", "second", false},
                            {"line 4\n", "line four\n", false},
                            {"aa", "b", false}});
  ASSERT_TRUE(r) << r.error().message;
  const std::string edited = read_file(h() / "e.txt");
  EXPECT_NE(edited.find("line ten\nsecond\n"), std::string::npos);
  EXPECT_NE(edited.find("line four\n"), std::string::npos);
  EXPECT_NE(edited.find("\nba\n"), std::string::npos);  // "aaa" holds one non-overlapping "aa"
  EXPECT_EQ(r->dump(), ordered_json({{"path", (h() / "e.txt").string()},
                                     {"replacements", 4},
                                     {"bytes", edited.size()},
                                     {"firstLine", 4},
                                     {"rollbackReference", (*r)["rollbackReference"]}})
                           .dump());
  EXPECT_EQ(mode_of(h() / "e.txt"), 0644u);
  EXPECT_EQ(phase_of((*r)["rollbackReference"]), RollbackPhase::committed);

  // With the flag true every match is replaced. Twelve lines still begin with "line", counting
  // "line ten" and "line four"; "second" and "ba" do not.
  auto all = files_edit_tool(pin(), scope, 60s, "e.txt", {{"line", "LINE", true}});
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["replacements"], 12);
  EXPECT_EQ((*all)["firstLine"], 1);

  const std::string before = read_file(h() / "e.txt");
  struct Case {
    std::vector<TextEdit> edits;
    std::string kind, message;
  };
  const std::string shown = (h() / "e.txt").string();
  for (const Case& c : std::vector<Case>{
           {{}, "invalid_args", "edits is empty; nothing to change"},
           {{{"LINE 1\n", "x", false}, {"", "y", false}}, "invalid_args", "edit 2 has an empty oldText"},
           {{{"same", "same", false}}, "invalid_args", "edit 1 has identical oldText and newText"},
           {{{"LINE 1\n", "x", false}, {"missing", "y", false}}, "no_match",
            "edit 2 oldText does not appear in " + shown + "; no edits were applied"},
           {{{"LINE 2\n", "x", false}, {"LINE", "y", false}}, "ambiguous_match",
            "edit 2 oldText appears 11 times in " + shown + "; no edits were applied"},
           {{{"ba", std::string(1048577, 'z'), false}}, "invalid_args",
            "the edit would make the file " + std::to_string(before.size() - 2 + 1048577) +
                " bytes, over the 1048576-byte cap"},
       }) {
    auto bad = files_edit_tool(pin(), scope, 60s, "e.txt", c.edits);
    ASSERT_FALSE(bad) << c.message;
    EXPECT_EQ(bad.error().kind, c.kind);
    EXPECT_EQ(bad.error().message, c.message);
    EXPECT_EQ(read_file(h() / "e.txt"), before);
  }
  // Exactly at the cap is written.
  write_file(h() / "cap.txt", "x");
  // The single byte "x" is replaced by 1048576 bytes, so the result is the cap itself and not one
  // byte over.
  EXPECT_TRUE(files_edit_tool(pin(), scope, 60s, "cap.txt", {{"x", std::string(1048576, 'y'), false}}));

  // The byte 0xff never occurs in valid UTF-8. The text "ok" is present, so the refusal comes from
  // the content and not from a missing match.
  write_file(h() / "bin.txt", "ok\xff");
  EXPECT_EQ(kind_of(files_edit_tool(pin(), scope, 60s, "bin.txt", {{"ok", "no", false}})), "binary_file");
  EXPECT_EQ(kind_of(files_edit_tool(pin(), scope, 60s, "absent.txt", {{"a", "b", false}})), "path_not_found");
  engage_halt("test", false);
  // An empty edit list gives invalid_args when nothing is halted, so this kind shows that the halt
  // is checked first. TearDown releases it.
  EXPECT_EQ(kind_of(files_edit_tool(pin(), scope, 60s, "e.txt", {})), "input_halted");
}

TEST_F(WriteToolsTest, EditRefusesATargetChangedAfterTheSnapshot) {
  write_file(h() / "e.txt", "abc\n");
  static stdfs::path target;
  target = h() / "e.txt";
  detail::set_journal_hook_for_testing([](std::string_view point) {
    // The same length as "abc\n", so only the content gives the change away. The final read checks
    // that this outside write survives the refused edit.
    if (point == "minted") write_file(target, "xyz\n");
  });
  auto r = files_edit_tool(pin(), scope, 60s, "e.txt", {{"abc", "def", false}});
  detail::set_journal_hook_for_testing(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "rollback_prestate_mismatch");
  EXPECT_EQ(read_file(h() / "e.txt"), "xyz\n");

  write_file(h() / "one.txt", "abc\n");
  // Here the second name exists before the call, and the edit is refused outright. Both names
  // share one file, so reading two.txt also shows that one.txt was not changed in place.
  ASSERT_EQ(::link((h() / "one.txt").c_str(), (h() / "two.txt").c_str()), 0);
  EXPECT_EQ(kind_of(files_edit_tool(pin(), scope, 60s, "one.txt", {{"abc", "def", false}})), "hardlink_refused");
  EXPECT_EQ(read_file(h() / "two.txt"), "abc\n");
}

}  // namespace
}  // namespace orrivel::files::test
