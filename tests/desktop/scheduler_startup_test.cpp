// The application's start-up makes the nightly system task canonical: written afresh on a new
// HOME, set back when it was changed (keeping the person's pause), left alone when canonical.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "bridge/clock.h"
#include "bridge/scheduled_tasks.h"
#include "bridge/scheduled_tasks/scheduler.h"
#include "desktop/desktop_support.h"
#include "support/temp_home.h"

namespace orrivel::testing {
namespace {

using namespace std::chrono_literals;
namespace st = orrivel::scheduled_tasks;

class SchedulerStartupTest : public TempHomeTest {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_DISPLAY(); }
  ScopedEnv zone{"TZ", "America/New_York"};

  std::filesystem::path system_file() const {
    return home.state_dir() / "scheduled-tasks" / "sleep-cycle-system.json";
  }

  // Starts the application and waits for the system task's line; gives standard error.
  static std::string start_until_ensured() {
    DesktopResourceLock lock;
    RunningApp app({}, {"ORRIVEL_DEMO=0"});
    EXPECT_GT(app.pid(), 0);
    for (int i = 0; i < 300 && app.err().find("[sleep-scheduler]") == std::string::npos && !app.exited(); ++i)
      std::this_thread::sleep_for(100ms);
    return app.err();
  }
};

bool reads_local_three_oclock(int64_t secs) {
  ::tzset();
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm.tm_hour == 3 && tm.tm_min == 0 && tm.tm_sec == 0;
}

TEST_F(SchedulerStartupTest, CreatedOnAFreshHomeSetBackWhenChangedAndLeftWhenCanonical) {
  const int64_t before = static_cast<int64_t>(now_secs());
  std::string err = start_until_ensured();
  EXPECT_NE(err.find("[sleep-scheduler] system task: Created (next fire: 3am local)\n"), std::string::npos) << err;
  const auto dir = *st::scheduled_tasks_dir();
  auto created = st::load_scheduled_task(dir, "sleep-cycle-system");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->goal, st::kSystemTaskGoal);
  EXPECT_EQ(created->scheduleExpr, "daily at 03:00");
  EXPECT_EQ(created->notes, st::kSystemTaskNotes);
  EXPECT_TRUE(created->enabled);
  ASSERT_TRUE(created->nextRunAt);
  EXPECT_TRUE(reads_local_three_oclock(*created->nextRunAt)) << *created->nextRunAt;
  EXPECT_GE(*created->nextRunAt, before);
  EXPECT_LT(*created->nextRunAt, static_cast<int64_t>(now_secs()) + 25 * 3600);

  // Paused by the person and given another time: the time goes back, the pause stays.
  st::ScheduledTask changed = *created;
  changed.scheduleExpr = "daily at 04:00";
  changed.enabled = false;
  changed.nextRunAt = 1;
  ASSERT_TRUE(st::save_scheduled_task(dir, changed));
  err = start_until_ensured();
  EXPECT_NE(err.find("[sleep-scheduler] system task: Updated (next fire: 3am local)\n"), std::string::npos) << err;
  auto updated = st::load_scheduled_task(dir, "sleep-cycle-system");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->scheduleExpr, "daily at 03:00");
  EXPECT_FALSE(updated->enabled);
  ASSERT_TRUE(updated->nextRunAt);
  EXPECT_TRUE(reads_local_three_oclock(*updated->nextRunAt)) << *updated->nextRunAt;

  // Canonical with no next run: not written at all.
  st::ScheduledTask canonical = *updated;
  canonical.nextRunAt = std::nullopt;
  ASSERT_TRUE(st::save_scheduled_task(dir, canonical));
  const std::string bytes = read_file(system_file());
  err = start_until_ensured();
  EXPECT_NE(err.find("[sleep-scheduler] system task: AlreadyCanonical (next fire: 3am local)\n"), std::string::npos)
      << err;
  EXPECT_EQ(read_file(system_file()), bytes);
}

}  // namespace
}  // namespace orrivel::testing
