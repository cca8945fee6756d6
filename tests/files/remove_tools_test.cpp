// files.trash and files.delete on a temporary HOME, called as the dispatcher calls them: the
// delete preflight at admission, then the execution with the captured facts.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/files/tools.h"
#include "bridge/input_halt.h"
#include "tool_fixture.h"

namespace orrivel::files::test {
namespace {

using nlohmann::ordered_json;
using orrivel::testing::read_file;
using orrivel::testing::ScopedEnv;
using orrivel::testing::write_file;

class RemoveToolsTest : public FileToolTest {
 protected:
  // The halt is state outside the fixture, so it is released here too in case an assertion ends a
  // test while it is engaged.
  void TearDown() override { release_halt(); }
  stdfs::path trash() const { return h() / ".local/share/Trash"; }
  // Runs both halves of a delete: the preflight gathers the facts a person would approve, and the
  // tool then acts on those facts. The callback stands for whatever happens between approval and
  // execution. If the preflight fails, TRY returns its error and neither the callback nor the
  // delete runs.
  Result<ordered_json> approved_delete(const std::string& path, bool recursive,
                                       const std::function<void()>& between = {}) {
    const DeleteTargetFacts facts = TRY(files_delete_preflight(pin(), path, recursive));
    // Without an argument the function object is empty, and calling an empty one would throw.
    if (between) between();
    return files_delete_tool(pin(), facts);
  }
};

TEST_F(RemoveToolsTest, TrashMovesIntoTheFreedesktopLayoutWithNumberedNames) {
  write_file(h() / "my docs/café.txt", "one");
  auto first = files_trash_tool(pin(), "my docs/café.txt");
  ASSERT_TRUE(first) << first.error().message;
  // ordered_json keeps insertion order, so comparing the dumps checks the order of the keys as
  // well as the values.
  EXPECT_EQ(first->dump(), ordered_json({{"originalPath", (h() / "my docs/café.txt").string()},
                                         {"trashPath", (trash() / "files/café.txt").string()},
                                         {"recoverable", true}})
                               .dump());
  EXPECT_FALSE(stdfs::exists(h() / "my docs/café.txt"));
  EXPECT_EQ(read_file(trash() / "files/café.txt"), "one");

  const std::string record = read_file(trash() / "info/café.txt.trashinfo");
  std::string encoded_home;
  // Builds the expected encoding of the home path, which differs from run to run. Letters, digits
  // and - . / _ ~ stay, and any other byte becomes % with two uppercase hex digits. The loop uses
  // unsigned char because isalnum is undefined for negative values and %02X would print a negative
  // one too long.
  for (unsigned char c : h().string()) {
    if (isalnum(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~') encoded_home += static_cast<char>(c);
    else {
      // Room for the percent sign, two digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      encoded_home += buf;
    }
  }
  const std::string head = "[Trash Info]\nPath=" + encoded_home + "/my%20docs/caf%C3%A9.txt\nDeletionDate=";
  ASSERT_TRUE(record.starts_with(head)) << record;
  // The date depends on the clock, so only its length is checked: 19 characters such as
  // 2026-03-04T09:05:07 and the newline.
  EXPECT_EQ(record.size(), head.size() + 20);
  EXPECT_EQ(record.back(), '\n');
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 mean March 2026. The single-digit
  // values show that the record pads each part with a zero.
  t.tm_year = 126, t.tm_mon = 2, t.tm_mday = 4, t.tm_hour = 9, t.tm_min = 5, t.tm_sec = 7;
  EXPECT_EQ(trash_info_record("/a b", t), "[Trash Info]\nPath=/a%20b\nDeletionDate=2026-03-04T09:05:07\n");

  struct stat st {};
  ASSERT_EQ(::stat((trash() / "info/café.txt.trashinfo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* d : {"", "files", "info"}) {
    ASSERT_EQ(::stat((trash() / d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }

  write_file(h() / "my docs/café.txt", "two");
  auto second = files_trash_tool(pin(), "my docs/café.txt");
  ASSERT_TRUE(second);
  // The number goes after the whole name, extension included, and the info record takes the same
  // numbered name so that the two stay a pair.
  EXPECT_EQ((*second)["trashPath"], (trash() / "files/café.txt.1").string());
  EXPECT_TRUE(stdfs::exists(trash() / "info/café.txt.1.trashinfo"));

  // A relative XDG_DATA_HOME is ignored.
  ScopedEnv relative("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(*trash_dir(), h() / ".local/share/Trash");
}

TEST_F(RemoveToolsTest, TrashRefusalsLeaveTheItemInPlace) {
  write_file(h() / ".ssh/id_rsa", "k");
  write_file(h() / ".config/gh/hosts.yml", "token");
  write_file(h() / "f.txt", "x");
  stdfs::create_symlink(h() / "f.txt", h() / "link");
  struct Case {
    // An empty message means that only the error kind is compared for that case.
    std::string path, kind, message;
  };
  for (const Case& c : std::vector<Case>{
           {".ssh/id_rsa", "protected_path",
            "refusing to trash " + (h() / ".ssh/id_rsa").string() + " because it is inside credential-sensitive root " +
                (h() / ".ssh").string()},
           {"~", "protected_path", "refusing to trash the whole home directory. Name the workspace item you mean."},
           {"/", "protected_path", "refusing to trash filesystem root /. Name a child path."},
           // The parent of a protected place goes nowhere either.
           {".config", "protected_path", ""},
           {"link", "symlink_refused", ""},
       }) {
    auto r = files_trash_tool(pin(), c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path << ": " << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  EXPECT_TRUE(stdfs::exists(h() / ".config/gh/hosts.yml"));

  // A trash "files" that is a link is not used.
  stdfs::create_directories(trash());
  // The link leads to a real folder in the same home, where a move would work. The refusal is
  // therefore about the link itself.
  stdfs::create_directories(h() / "elsewhere");
  stdfs::create_directory_symlink(h() / "elsewhere", trash() / "files");
  auto unsafe = files_trash_tool(pin(), "f.txt");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().kind, "unsafe_trash_destination");
  EXPECT_EQ(read_file(h() / "f.txt"), "x");
  // Taken away again so that the halt and cross-device checks below fail for their own reasons and
  // not because of this link.
  stdfs::remove(trash() / "files");

  engage_halt("test", false);
  EXPECT_EQ(kind_of(files_trash_tool(pin(), "f.txt")), "input_halted");
  release_halt();
  EXPECT_EQ(read_file(h() / "f.txt"), "x");

  // Across filesystems the move is refused, never copied and deleted.
  if (stdfs::is_directory("/dev/shm")) {
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array.
    char tmpl[] = "/dev/shm/orrivel-trash-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const stdfs::path shm = tmpl;
    write_file(shm / "far.txt", "far");
    struct stat a {}, b {};
    ::stat(shm.c_str(), &a);
    ::stat(h().c_str(), &b);
    // If the temporary home is on the same filesystem there is no device boundary to cross, and
    // the check is left out.
    if (a.st_dev != b.st_dev) {
      auto cross = files_trash_tool(pin(), (shm / "far.txt").string());
      ASSERT_FALSE(cross);
      EXPECT_EQ(cross.error().kind, "cross_device_trash_unsupported");
      EXPECT_EQ(read_file(shm / "far.txt"), "far");
      // No trash call has succeeded in this test, so a record found here would describe an item
      // that never arrived.
      EXPECT_TRUE(stdfs::is_empty(trash() / "info"));
    }
    stdfs::remove_all(shm);
  }
}

TEST_F(RemoveToolsTest, DeleteRemovesWhatWasReviewed) {
  write_file(h() / "d/a.txt", "aaa");
  write_file(h() / "d/sub/b.txt", "bb");
  auto facts = files_delete_preflight(pin(), "d", true);
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(facts->kind, "directory");
  // The three entries are a.txt, sub and sub/b.txt, without the folder d itself; the bytes are 3 +
  // 2. The delete below reports 4 because it counts d as well.
  EXPECT_EQ(facts->entries, 3u);
  EXPECT_EQ(facts->bytes, 5u);
  EXPECT_EQ(facts->digest.size(), 64u);
  auto removed = files_delete_tool(pin(), *facts);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(removed->dump(),
            ordered_json({{"path", (h() / "d").string()}, {"kind", "dir"}, {"entriesRemoved", 4}}).dump());
  EXPECT_FALSE(stdfs::exists(h() / "d"));

  write_file(h() / "full/x", "x");
  auto not_empty = approved_delete("full", false);
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error().message,
            (h() / "full").string() + " is not empty. Pass recursive to delete it and everything in it.");

  // A link is removed, never its target.
  write_file(h() / "target.txt", "t");
  stdfs::create_symlink(h() / "target.txt", h() / "alias");
  auto link = approved_delete("alias", false);
  ASSERT_TRUE(link) << link.error().message;
  EXPECT_EQ((*link)["kind"], "symlink");
  EXPECT_EQ((*link)["entriesRemoved"], 1);
  EXPECT_EQ(read_file(h() / "target.txt"), "t");
}

TEST_F(RemoveToolsTest, DeleteRefusesChangesAfterReviewAndProtectedPlaces) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> change;
  };
  // The changes get harder to notice: the first alters the size, the second keeps three bytes but
  // puts a new file under the name, and the third puts a link to keep.txt there. Comparing sizes
  // alone would miss the second, and following the link would put keep.txt at risk.
  for (const Case& c : std::vector<Case>{
           {"grew", [](const stdfs::path& p) { write_file(p, "abcd"); }},
           {"same-size-swap",
            [](const stdfs::path& p) {
              write_file(p.string() + ".new", "xyz");
              stdfs::rename(p.string() + ".new", p);
            }},
           {"link-swap",
            [](const stdfs::path& p) {
              stdfs::remove(p);
              stdfs::create_symlink(p.parent_path() / "keep.txt", p);
            }},
       }) {
    const stdfs::path dir = h() / c.name;
    write_file(dir / "t.txt", "abc");
    write_file(dir / "keep.txt", "keep");
    auto r = approved_delete((dir / "t.txt").string(), false, [&] { c.change(dir / "t.txt"); });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, "target_changed") << c.name << ": " << r.error().message;
    // symlink_status looks at the name without following it, so in the link case it is the link
    // that must still be there.
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(dir / "t.txt"))) << c.name;
    EXPECT_EQ(read_file(dir / "keep.txt"), "keep");
  }

  // A second hard link made after review: only the named entry goes.
  write_file(h() / "hl/t.txt", "abc");
  // The extra link raises the file's link count but changes neither its identity nor its content,
  // so the delete goes ahead.
  auto hl = approved_delete((h() / "hl/t.txt").string(), false,
                            [&] { ::link((h() / "hl/t.txt").c_str(), (h() / "hl/other").c_str()); });
  ASSERT_TRUE(hl) << hl.error().message;
  EXPECT_EQ(read_file(h() / "hl/other"), "abc");

  write_file(h() / ".ssh/id_rsa", "k");
  write_file(h() / ".config/gh/hosts.yml", "token");
  write_file(h() / "real/x.txt", "x");
  // Here the link is a folder on the way to the target, which is refused. A link that is itself
  // the named target can be deleted, as the alias in the previous test shows.
  stdfs::create_directory_symlink(h() / "real", h() / "via");
  struct Refusal {
    std::string path, kind;
  };
  for (const Refusal& c : std::vector<Refusal>{{".ssh/id_rsa", "protected_path"},
                                               {".config", "protected_path"},
                                               {"via/x.txt", "symlink_refused"},
                                               {"~", "invalid_args"},
                                               {"/", "invalid_args"}}) {
    EXPECT_EQ(kind_of(files_delete_preflight(pin(), c.path, true)), c.kind) << c.path;
    // The outcome query has to refuse the same paths with the same kinds as the preflight, so that
    // neither can be used where the other says no.
    EXPECT_EQ(kind_of(removal_outcome_json(c.path, true)), c.kind) << c.path;
  }
  EXPECT_TRUE(stdfs::exists(h() / "real/x.txt"));
  EXPECT_TRUE(stdfs::exists(h() / ".config/gh/hosts.yml"));

  write_file(h() / "h.txt", "x");
  // The facts are gathered before the halt is engaged, so the refusal must come from the execution
  // step.
  auto facts = files_delete_preflight(pin(), "h.txt", false);
  ASSERT_TRUE(facts);
  engage_halt("test", false);
  EXPECT_EQ(kind_of(files_delete_tool(pin(), *facts)), "input_halted");
  release_halt();
  EXPECT_TRUE(stdfs::exists(h() / "h.txt"));
}

}  // namespace
}  // namespace orrivel::files::test
