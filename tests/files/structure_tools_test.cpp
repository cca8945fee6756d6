// files.mkdir, files.move and files.copy on a temporary HOME, called as the dispatcher calls them.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/files/internal.h"
#include "bridge/files/tools.h"
#include "bridge/input_halt.h"
#include "bridge/secure_random.h"
#include "tool_fixture.h"

namespace orrivel::files::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using orrivel::testing::read_file;
using orrivel::testing::write_file;

class StructureToolsTest : public FileToolTest {
 protected:
  // Runs even when a failed ASSERT has left the test body early, so neither the journal hook nor
  // an engaged halt carries over into the next test.
  void TearDown() override {
    detail::set_journal_hook_for_testing(nullptr);
    release_halt();
  }
  RollbackScope scope{"tenant-1", "device-1", "turn-1"};
  // Takes the phase from the manifest on disk. An unreadable manifest is reported and yields
  // snapshotted, which does not match the committed phase the callers expect.
  RollbackPhase phase_of(const std::string& reference) const {
    auto m = parse_rollback_manifest(read_file(home.state_dir() / "private-rollback-v2" / reference / "manifest.json"));
    EXPECT_TRUE(m) << reference;
    return m ? m->phase : RollbackPhase::snapshotted;
  }
  // Gives a fresh directory on a different filesystem from the temporary home, or nothing where
  // the machine has none, so callers must be ready to skip. The caller removes the directory.
  std::optional<stdfs::path> other_filesystem_dir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/dev/shm/orrivel-move-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::nullopt;
    struct stat a {}, b {};
    ::stat(tmpl, &a);
    ::stat(h().c_str(), &b);
    // Equal device numbers mean that a rename between the two would simply work, so the directory
    // is of no use for a cross-device test and is removed.
    if (a.st_dev == b.st_dev) {
      stdfs::remove_all(tmpl);
      return std::nullopt;
    }
    return stdfs::path(tmpl);
  }
};

TEST_F(StructureToolsTest, Mkdir) {
  auto made = files_mkdir_tool(pin(), "a/b/c");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->dump(), ordered_json({{"path", (h() / "a/b/c").string()}, {"created", true}}).dump());
  // A directory that already exists is a success with created set to false, so repeating the call
  // is harmless.
  EXPECT_EQ((*files_mkdir_tool(pin(), "a/b"))["created"], false);
  write_file(h() / "f", "x");
  EXPECT_EQ(files_mkdir_tool(pin(), "f").error().message, (h() / "f").string() + " exists and is a file");
  // The link leads to a real directory, so both refusals below are due to the link itself, once as
  // the final name and once as a parent.
  stdfs::create_directory_symlink(h() / "a", h() / "alink");
  EXPECT_EQ(kind_of(files_mkdir_tool(pin(), "alink")), "symlink_refused");
  EXPECT_EQ(kind_of(files_mkdir_tool(pin(), "alink/new")), "symlink_refused");
  EXPECT_EQ(kind_of(files_mkdir_tool(pin(), ".ssh/new")), "protected_path");
  // Placed last because the halt makes later calls fail; TearDown releases it.
  engage_halt("test", false);
  EXPECT_EQ(kind_of(files_mkdir_tool(pin(), "z")), "input_halted");
  EXPECT_FALSE(stdfs::exists(h() / "z"));
}

TEST_F(StructureToolsTest, RoutineMoveRenamesAndNeverReplaces) {
  write_file(h() / "src.txt", "s");
  write_file(h() / "taken.txt", "t");
  auto refused = files_move_tool(pin(), scope, 60s, "src.txt", "taken.txt", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, (h() / "taken.txt").string() + " already exists; routine move never replaces it");
  EXPECT_EQ(read_file(h() / "taken.txt"), "t");

  // The parents new/dir do not exist beforehand; the move creates them.
  auto moved = files_move_tool(pin(), scope, 60s, "src.txt", "new/dir/dst.txt", false);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->dump(), ordered_json({{"from", (h() / "src.txt").string()},
                                         {"to", (h() / "new/dir/dst.txt").string()},
                                         {"copied", false}})
                               .dump());
  EXPECT_EQ(read_file(h() / "new/dir/dst.txt"), "s");

  write_file(h() / "tree/x/y.txt", "y");
  EXPECT_TRUE(files_move_tool(pin(), scope, 60s, "tree", "tree2", false));
  EXPECT_EQ(read_file(h() / "tree2/x/y.txt"), "y");

  // The two spellings differ, but after the home shorthand and the trailing slash are resolved
  // they name the same path.
  EXPECT_EQ(files_move_tool(pin(), scope, 60s, "tree2", "~/tree2/", false).error().message,
            "from and to are the same path");
  EXPECT_EQ(kind_of(files_move_tool(pin(), scope, 60s, "missing", "x", false)), "path_not_found");

  // The parent of a protected place does not move; neither does anything through a link.
  write_file(h() / ".config/gh/hosts.yml", "token");
  EXPECT_EQ(kind_of(files_move_tool(pin(), scope, 60s, ".config", "cfg", false)), "protected_path");
  EXPECT_TRUE(stdfs::exists(h() / ".config/gh/hosts.yml"));
  stdfs::create_directory_symlink(h() / "tree2", h() / "via");
  // tree2/x exists behind the link, so this is not a missing path. The next line tries the link
  // itself as the source.
  EXPECT_EQ(kind_of(files_move_tool(pin(), scope, 60s, "via/x", "x", false)), "symlink_refused");
  EXPECT_EQ(kind_of(files_move_tool(pin(), scope, 60s, "via", "v2", false)), "symlink_refused");

  // A routine move across filesystems is refused and does not fall back to copy and delete: the
  // source stays, and nothing appears at the destination.
  if (auto shm = other_filesystem_dir()) {
    write_file(*shm / "far.txt", "far");
    auto cross = files_move_tool(pin(), scope, 60s, (*shm / "far.txt").string(), "far.txt", false);
    ASSERT_FALSE(cross);
    EXPECT_EQ(cross.error().kind, "cross_device_move_refused");
    EXPECT_EQ(read_file(*shm / "far.txt"), "far");
    EXPECT_FALSE(stdfs::exists(h() / "far.txt"));
    stdfs::remove_all(*shm);
  }
}

TEST_F(StructureToolsTest, OverwritingMoveIsUnderAContractAndRollsBack) {
  write_file(h() / "a.txt", "new content");
  write_file(h() / "b.txt", "old");
  ::chmod((h() / "b.txt").c_str(), 0640);
  auto r = files_move_tool(pin(), scope, 60s, "a.txt", "b.txt", true);
  ASSERT_TRUE(r) << r.error().message;
  const std::string ref = (*r)["rollbackReference"];
  EXPECT_EQ(read_file(h() / "b.txt"), "new content");
  EXPECT_FALSE(stdfs::exists(h() / "a.txt"));
  // A finished overwrite leaves its contract committed, with the reference in the result for a
  // later restore.
  EXPECT_EQ(phase_of(ref), RollbackPhase::committed);

  // Halted while the rename ran: the dispatcher's rollback puts both names back.
  write_file(h() / "c.txt", "incoming");
  // The halt starts at the "prepared" point inside the move, so the call gets past its start
  // before it is stopped. Engaging it beforehand would only test the refusal at entry.
  detail::set_journal_hook_for_testing([](std::string_view point) {
    if (point == "prepared") engage_halt("test", false);
  });
  auto halted = files_move_tool(pin(), scope, 60s, "c.txt", "b.txt", true);
  detail::set_journal_hook_for_testing(nullptr);
  ASSERT_FALSE(halted);
  EXPECT_EQ(halted.error().kind, "input_halted");
  EXPECT_EQ(read_file(h() / "c.txt"), "incoming");
  // The next move would otherwise be refused as halted.
  release_halt();

  // Repeats the same move without a halt, then undoes it through its reference, as opposed to the
  // undo within the call above.
  auto done = files_move_tool(pin(), scope, 60s, "c.txt", "b.txt", true);
  ASSERT_TRUE(done);
  auto contract = open_rollback_reference((*done)["rollbackReference"].get<std::string>(), scope);
  ASSERT_TRUE(contract);
  ASSERT_TRUE(restore_under_rollback_lock(*contract, scope));
  EXPECT_EQ(read_file(h() / "c.txt"), "incoming");
  // The restore returns to the state just before this move, so b.txt holds what the first move put
  // there and not its earlier "old".
  EXPECT_EQ(read_file(h() / "b.txt"), "new content");

  stdfs::create_directories(h() / "dir");
  EXPECT_FALSE(files_move_tool(pin(), scope, 60s, "dir", "b.txt", true));
  EXPECT_EQ(read_file(h() / "b.txt"), "new content");
}

TEST_F(StructureToolsTest, CopyPublishesANewFileOnly) {
  // The explicit length keeps the zero byte, which would otherwise end the string after "a". It
  // shows that size, hash and content cover all three bytes.
  write_file(h() / "src.bin", std::string("a\0b", 3));
  auto r = files_copy_tool(pin(), scope, 60s, "src.bin", "dst.bin");
  ASSERT_TRUE(r) << r.error().message;
  // The reference is new for each call, so it is taken from the result itself; the other fields
  // are pinned, as is their order.
  EXPECT_EQ(r->dump(), ordered_json({{"from", (h() / "src.bin").string()},
                                     {"to", (h() / "dst.bin").string()},
                                     {"bytes", 3},
                                     {"assetId", "local-file:sha256:" + sha256_hex(std::string("a\0b", 3))},
                                     {"rollbackReference", (*r)["rollbackReference"]}})
                           .dump());
  EXPECT_EQ(read_file(h() / "dst.bin"), std::string("a\0b", 3));
  EXPECT_EQ(phase_of((*r)["rollbackReference"]), RollbackPhase::committed);

  EXPECT_EQ(files_copy_tool(pin(), scope, 60s, "src.bin", "dst.bin").error().message,
            (h() / "dst.bin").string() + " already exists; routine copy never replaces it (choose a new name)");
  stdfs::create_directories(h() / "d");
  EXPECT_EQ(kind_of(files_copy_tool(pin(), scope, 60s, "d", "d2")), "not_a_file");
  EXPECT_EQ(files_copy_tool(pin(), scope, 60s, "src.bin", "src.bin").error().message, "from and to are the same path");
  // One byte over the limit: 33554432 + 1 gives the 33554433 in the message.
  write_file(h() / "huge.bin", std::string(kCopyMaxBytes + 1, 'x'));
  EXPECT_EQ(files_copy_tool(pin(), scope, 60s, "huge.bin", "h2").error().message,
            (h() / "huge.bin").string() + " is 33554433 bytes; files.copy handles files up to 33554432 bytes");
  write_file(h() / "one", "1");
  // Both names now share one file with a link count of two, and a source like that is refused.
  ASSERT_EQ(::link((h() / "one").c_str(), (h() / "two").c_str()), 0);
  EXPECT_EQ(kind_of(files_copy_tool(pin(), scope, 60s, "one", "three")), "hardlink_refused");

  // A target that appears after the checks is never replaced, and the contract ends restored so
  // that start-up does not try to take back a file the copy never wrote.
  static stdfs::path raced;
  // Static, so the lambda below can use it without a capture. The value is assigned separately
  // because a static initializer would run once only, while each run has its own home.
  raced = h() / "raced.bin";
  // Creates the target at the "prepared" point, after the check that it does not exist, so only
  // the final publishing step can notice it.
  detail::set_journal_hook_for_testing([](std::string_view point) {
    if (point == "prepared") write_file(raced, "theirs");
  });
  auto race = files_copy_tool(pin(), scope, 60s, "src.bin", "raced.bin");
  detail::set_journal_hook_for_testing(nullptr);
  ASSERT_FALSE(race);
  EXPECT_EQ(race.error().kind, "already_exists");
  EXPECT_EQ(read_file(raced), "theirs");
  bool found_restored = false;
  // The failed copy returns no reference, so its entry is found by target path among those left by
  // the earlier copies.
  for (const auto& e : stdfs::directory_iterator(home.state_dir() / "private-rollback-v2")) {
    auto m = parse_rollback_manifest(read_file(e.path() / "manifest.json"));
    if (m && m->targets.size() == 1 && m->targets[0].target == raced.string()) {
      EXPECT_EQ(m->phase, RollbackPhase::restored);
      found_restored = true;
    }
  }
  // Without this the loop could find no matching entry and the test would still pass.
  EXPECT_TRUE(found_restored);
  // No temporary file with this prefix may remain in the top level of the home, whether the copy
  // succeeded or failed.
  for (const auto& e : stdfs::directory_iterator(h())) EXPECT_FALSE(e.path().filename().string().starts_with(".lumivane-"));
}

}  // namespace
}  // namespace orrivel::files::test
