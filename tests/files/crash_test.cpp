// A writer killed at every durable step of a governed write: after the next start-up
// reconciliation the target holds its old bytes when the kill came before the commit and the new
// bytes after it, byte for byte, and nothing of the writer is left beside it.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <random>
#include <thread>

#include "bridge/files/internal.h"
#include "bridge/operator_authorization/device_identity.h"
#include "files/rollback_fixture.h"

namespace orrivel::files::testing {
namespace {

using orrivel::testing::read_file;
using orrivel::testing::write_file;

// Points passed by the latest probe write, in order. An index here is the kill position used
// later, so the child's write must pass the same points as the probe.
std::vector<std::string> g_points;
void record_point(std::string_view point) { g_points.emplace_back(point); }

// fetch_sub returns the value before the decrement, so a start of 3 yields 3, 2, 1 and the third
// point raises the signal. SIGKILL cannot be caught, so no destructor or cleanup runs in the
// child.
std::atomic<int> g_countdown{0};
void kill_at_countdown(std::string_view) {
  if (g_countdown.fetch_sub(1) == 1) ::raise(SIGKILL);
}

class CrashTest : public RollbackTest {
 protected:
  void SetUp() override {
    auto identity = ensure_device_identity();
    ASSERT_TRUE(identity) << identity.error().message;
    scope.deviceId = identity->deviceId;
    // Recovery of a pending contract needs this marker, and its tenant must be the one the writes
    // are made under.
    const stdfs::path marker = home.state_dir() / "active-tenant";
    write_file(marker, scope.tenantId);
    ::chmod(marker.c_str(), 0600);
  }

  // Runs one governed write in a child; `countdown` > 0 kills it at that journal point, 0 lets it
  // finish. Gives the child's wait status.
  int write_in_child(const std::string& path, const std::string& content, int countdown, bool random_kill = false,
                     std::chrono::microseconds delay = {}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Set after the fork, so the countdown and hook change only the child's copy and the parent
      // reconciles without being killed.
      g_countdown = countdown;
      detail::set_journal_hook_for_testing(countdown > 0 ? kill_at_countdown : nullptr);
      // _exit skips the exit handlers and fixture teardown inherited from the parent, which would
      // otherwise run in both processes.
      auto written = governed_write(path, content);
      ::_exit(written ? 0 : 1);
    }
    if (random_kill) {
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
    }
    // The child stays unreaped until here, so a late kill cannot hit a reused pid, and a write
    // that finished first still reports a normal exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  void expect_no_leftovers(const stdfs::path& dir) {
    for (auto& e : stdfs::directory_iterator(dir))
      EXPECT_FALSE(e.path().filename().native().starts_with(".lumivane-")) << e.path();
  }
};

TEST_F(CrashTest, SigkillAtEveryJournalPointOfAGovernedWrite) {
  // The two contents differ in length and bytes, so a truncated or mixed target equals neither.
  const std::string old_bytes = std::string(700000, 'o') + "old tail";
  std::string new_bytes(1048576, '\0');
  for (size_t i = 0; i < new_bytes.size(); ++i) new_bytes[i] = static_cast<char>(i * 7 + 3);

  for (bool existed : {true, false}) {
    // One uninterrupted write names the points and where the commit becomes durable.
    write_file(h() / "probe.bin", old_bytes);
    if (!existed) stdfs::remove(h() / "probe.bin");
    g_points.clear();
    detail::set_journal_hook_for_testing(record_point);
    ASSERT_TRUE(governed_write("probe.bin", new_bytes));
    detail::set_journal_hook_for_testing(nullptr);
    const auto last_rename = std::find(g_points.rbegin(), g_points.rend(), "manifest-renamed");
    ASSERT_NE(last_rename, g_points.rend());
    // The reverse search takes the last manifest rename. With 12 points and that rename at index
    // 9, rend minus the iterator is 10, and less one gives 9.
    const size_t commit_index = static_cast<size_t>(g_points.rend() - last_rename) - 1;
    // Guards against a hook that hardly fires, which would leave the kill loop with little or
    // nothing to check.
    ASSERT_GE(g_points.size(), 12u);

    for (int round = 0; round < 3; ++round) {
      for (size_t k = 0; k < g_points.size(); ++k) {
        const stdfs::path target = h() / "target.bin";
        stdfs::remove(target);
        if (existed) {
          write_file(target, old_bytes);
          ::chmod(target.c_str(), 0640);
        }
        // The countdown is one-based: k = 0 dies at the first point, and zero would mean no kill.
        const int status = write_in_child("target.bin", new_bytes, static_cast<int>(k) + 1);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "point " << g_points[k];

        auto report = reconcile_rollback_store();
        ASSERT_TRUE(report) << g_points[k] << ": " << verdict(report);
        const std::string context = std::string(existed ? "existing" : "new") + " target, killed at " +
                                    std::to_string(k) + " " + g_points[k];
        // Equality counts as committed because the point is reported once the rename has been
        // made.
        if (k >= commit_index) {
          EXPECT_EQ(read_file(target), new_bytes) << context;
        } else if (existed) {
          EXPECT_EQ(read_file(target), old_bytes) << context;
          EXPECT_EQ(mode_of(target), 0640u) << context;
        } else {
          EXPECT_FALSE(stdfs::exists(target)) << context;
        }
        expect_no_leftovers(h());
      }
    }
  }
}

TEST_F(CrashTest, SigkillAtRandomMomentsLeavesOldOrCommittedBytes) {
  const std::string old_bytes(300000, 'o');
  const std::string new_bytes(1048576, 'n');
  // The fixed seed repeats the delays, though scheduling still varies where each kill lands.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  for (int i = 0; i < 25; ++i) {
    const stdfs::path target = h() / "target.bin";
    write_file(target, old_bytes);
    const int status = write_in_child("target.bin", new_bytes, 0, true, std::chrono::microseconds(delay_us(random)));
    auto report = reconcile_rollback_store();
    ASSERT_TRUE(report) << verdict(report);
    const std::string now = read_file(target);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(now, new_bytes);
    } else {
      // A timed kill does not tell which side of the commit it hit, so either whole content
      // passes.
      EXPECT_TRUE(now == old_bytes || now == new_bytes) << "torn target of " << now.size() << " bytes";
    }
    expect_no_leftovers(h());
  }
}

}  // namespace
}  // namespace orrivel::files::testing
