/*
 * Tests the file helpers against real files in a temporary home, by setting up the trouble they
 * must withstand: a writer killed midway, links planted in the way, directories where files
 * belong, wrong modes and files over the limit. The crash test relies on contents that carry their
 * own hash, so the parent can judge what the dead child left without knowing how far it got. The
 * other tests compare error values, exact text, modes and directory entries.
 */
#include <csignal>
#include <iterator>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge/fsutil.h"
#include "bridge/secure_random.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

using testing::read_file;
using testing::TempHomeTest;
using testing::write_file;

// Each version is self-checking: "<n>:<sha256 of body>:<body>", with bodies of varying length so a
// torn write cannot pass for a whole one.
std::string version_bytes(int n) {
  // The length runs from 1000 to 200999 bytes: version 0 is 1000 times 'a', version 1 is 1000 +
  // 7919 = 8919 times 'b'. Neighbouring versions thus differ in both length and letter.
  std::string body(static_cast<size_t>(1000 + (n * 7919) % 200000), static_cast<char>('a' + n % 26));
  return std::to_string(n) + ":" + sha256_hex(body) + ":" + body;
}

// Splits at the first two colons and hashes everything after the second. Empty or cut-off input
// without both colons is rejected, and a shortened body no longer matches its hash. The version
// number itself is not compared.
bool is_whole_version(const std::string& bytes) {
  auto first = bytes.find(':');
  if (first == std::string::npos) return false;
  auto second = bytes.find(':', first + 1);
  if (second == std::string::npos) return false;
  return bytes.substr(first + 1, second - first - 1) == sha256_hex(bytes.substr(second + 1));
}

using FsUtil = TempHomeTest;

TEST_F(FsUtil, KilledWriterNeverLeavesATornOrEmptyTarget) {
  const auto target = home.path() / "state.json";
  // A whole version must exist before the first kill, since the child may die before finishing any
  // write.
  ASSERT_TRUE(fs::write_file_atomic(target, version_bytes(0)));
  // The fixed seed repeats the same delays on each run, though where a kill lands still depends on
  // scheduling.
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int n = 1;; ++n) {
        // The child loops until killed. _exit avoids running the parent's test and exit handlers
        // in the copy, and the normal exit makes WIFSIGNALED false below, so a write error is not
        // mistaken for a kill.
        if (!fs::write_file_atomic(target, version_bytes(n))) _exit(3);
      }
    }
    // Waits 1 to 40 ms, to hit different points of the write.
    usleep(std::uniform_int_distribution<int>(1000, 40000)(rng));
    kill(child, SIGKILL);
    int status = 0;
    // Reaps the child, so no write is still going on when the target is read.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own in round " << round;
    const std::string left = read_file(target);
    ASSERT_FALSE(left.empty()) << "round " << round;
    ASSERT_TRUE(is_whole_version(left)) << "torn file in round " << round;
  }
}

TEST_F(FsUtil, AtomicWriteUsesTheTmpNameAndReportsItsPaths) {
  const auto target = home.path() / "jobs" / "state.json";
  auto missing_dir = fs::write_file_atomic(target, "x");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind, "io");
  // The temporary's name replaces the .json extension and ends in 16 hex digits, so the pattern
  // leaves those open and fixes the rest.
  EXPECT_TRUE(std::regex_match(missing_dir.error().message,
                               std::regex("write " + (home.path() / "jobs").string() +
                                          "/state\\.tmp-[0-9a-f]{16}: No such file or directory")))
      << missing_dir.error().message;

  std::filesystem::create_directories(target.parent_path());
  // A link where the temporary used to be is not written through, and stays.
  write_file(home.path() / "thesis.txt", "chapter one");
  std::filesystem::create_symlink(home.path() / "thesis.txt", home.path() / "jobs" / "state.tmp");
  ASSERT_TRUE(fs::write_file_atomic(target, "hello"));
  EXPECT_EQ(read_file(target), "hello");
  // symlink_status does not follow links, so this tells a real file from a link to one.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
  EXPECT_EQ(read_file(home.path() / "thesis.txt"), "chapter one");
  EXPECT_TRUE(std::filesystem::is_symlink(home.path() / "jobs" / "state.tmp"));
  // Exactly the target and the planted link: a successful write leaves no temporary.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 2);

  // A directory in the target's place makes the rename fail; the temporary file stays.
  const auto blocked = home.path() / "blocked.json";
  std::filesystem::create_directories(blocked / "inner");
  auto failed = fs::write_file_atomic(blocked, "data");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("rename " + blocked.string() + ": ", 0), 0u) << failed.error().message;
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(home.path()))
    if (e.path().filename().string().starts_with("blocked.tmp-")) left.push_back(read_file(e.path()));
  // The leftover holds the full data, so the failure came after the contents were written.
  EXPECT_EQ(left, std::vector<std::string>{"data"});
}

TEST_F(FsUtil, DurableWriteSetsTheExactModeWhateverTheUmask) {
  const auto target = home.path() / "secret.json";
  // With no umask, any extra permission bit used at creation would show. The mask belongs to the
  // whole process, so it is restored right after the write.
  mode_t old = umask(0);
  ASSERT_TRUE(fs::write_durable(target, "s", {.mode = 0600}));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(target), "s");
}

TEST_F(FsUtil, OwnerOnlyReadRefusals) {
  const auto dir = home.path() / "owner";
  // A true value from this call means an error, so success is asserted with FALSE.
  ASSERT_FALSE(fs::ensure_private_dir(dir));
  const auto good = dir / "good.json";
  ASSERT_TRUE(fs::write_durable(good, "{}", {.mode = 0600}));
  ASSERT_TRUE(fs::read_owner_only_file(good).has_value());

  // Success maps to an empty optional, which equals no fault, so a read that wrongly succeeds
  // fails the comparison.
  auto fault_of = [](const std::filesystem::path& p, fs::OwnerFileRules rules = {}) {
    auto r = fs::read_owner_only_file(p, rules);
    return r ? std::optional<fs::OwnerFault>{} : std::optional<fs::OwnerFault>{r.error().fault};
  };
  EXPECT_EQ(fault_of(dir / "absent.json"), fs::OwnerFault::missing);

  std::filesystem::create_symlink(good, dir / "link.json");
  EXPECT_EQ(fault_of(dir / "link.json"), fs::OwnerFault::symlink);

  // The second name raises the link count of good.json itself. It is removed again, as the mode is
  // put back below, so each check meets one fault at a time.
  std::filesystem::create_hard_link(good, dir / "hard.json");
  EXPECT_EQ(fault_of(good), fs::OwnerFault::multiple_links);
  std::filesystem::remove(dir / "hard.json");

  chmod(good.c_str(), 0640);
  EXPECT_EQ(fault_of(good), fs::OwnerFault::bad_mode);
  chmod(good.c_str(), 0600);

  // The file "{}" has two bytes, one over this limit.
  EXPECT_EQ(fault_of(good, {.mode = 0600, .max_bytes = 1}), fs::OwnerFault::too_large);
  EXPECT_EQ(fault_of(dir), fs::OwnerFault::not_regular);

  // Kept last so that the checks above still run as root, for whom a root-owned file is not
  // foreign.
  if (geteuid() == 0) GTEST_SKIP() << "the foreign-owner check needs a non-root test user";
  EXPECT_EQ(fault_of("/etc/hostname"), fs::OwnerFault::foreign_owner);
}

TEST_F(FsUtil, PrivateDirsAreCreatedOneLevelAtATimeAndRefuseLinks) {
  ASSERT_FALSE(fs::ensure_private_dirs(home.path(), "a/b/c"));
  struct stat st {};
  // Each level is checked, not just the last, because the parents must be private too.
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    ASSERT_EQ(lstat((home.path() / p).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  std::filesystem::create_directory_symlink(home.path() / "a", home.path() / "alias");
  // The link points to a directory that just passed, so the refusal is due to the link alone.
  EXPECT_TRUE(fs::ensure_private_dir(home.path() / "alias"));
}

TEST_F(FsUtil, BoundedReadRefusesLargerFiles) {
  write_file(home.path() / "f", std::string(10, 'x'));
  // The limit is inclusive: 10 bytes pass with 10, and with 9 the read fails instead of returning
  // a shortened text.
  EXPECT_EQ(fs::read_file_bounded(home.path() / "f", 10).value(), std::string(10, 'x'));
  EXPECT_EQ(fs::read_file_bounded(home.path() / "f", 9).error(), std::errc::file_too_large);
}

}  // namespace
}  // namespace orrivel
