// The application binary started under the test display with the temporary HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_support.h"
#include "support/temp_home.h"

namespace orrivel::testing {
namespace {

using namespace std::chrono_literals;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_DISPLAY(); }
};

TEST_F(StartupTest, ShowsTheWizardOrInDemoModeTheOverlay) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* shown;
    const char* hidden;
  };
  const Case cases[] = {
      {{}, {"ORRIVEL_DEMO=0"}, "^Orrivel Studio Setup$", "^Orrivel Studio$"},
      {{"--demo"}, {}, "^Orrivel Studio$", "^Orrivel Studio Setup$"},
      {{}, {"ORRIVEL_DEMO=1"}, "^Orrivel Studio$", "^Orrivel Studio Setup$"},
  };
  for (const Case& c : cases) {
    DesktopResourceLock lock;
    RunningApp app(c.args, c.env);
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(wait_for_window(app, c.shown)) << c.shown << "\n" << app.err();
    EXPECT_TRUE(visible_windows(app.pid(), c.hidden).empty()) << c.hidden;
    // Without an indicator host the tray says so in one line and start-up goes on.
    std::string err = app.err();
    EXPECT_NE(err.find("[tray] no StatusNotifierWatcher on the session bus"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(std::getenv("HOME")) / ".orrivel-studio/workspace"));
  }
}

}  // namespace
}  // namespace orrivel::testing
