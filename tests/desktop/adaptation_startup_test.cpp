// The application's start runs one adaptation pass a few seconds in: on a fresh HOME it finds no
// turn log, so its only trace is the adaptation directory, and it writes no line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "desktop/desktop_support.h"
#include "support/temp_home.h"

namespace orrivel::testing {
namespace {

using namespace std::chrono_literals;

class AdaptationStartup : public TempHomeTest {};

TEST_F(AdaptationStartup, AFreshStartMakesTheDirectoryAndSaysNothing) {
  ORRIVEL_REQUIRE_DISPLAY();
  const std::filesystem::path dir = home.state_dir() / "adaptation";
  DesktopResourceLock lock;
  RunningApp app({}, {"ORRIVEL_DEMO=0"});
  ASSERT_GT(app.pid(), 0);
  // The pass comes 5 s after the start; the bound is generous for a loaded machine.
  for (int i = 0; i < 300 && !std::filesystem::is_directory(dir) && !app.exited(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << app.err();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_EQ(app.err().find("[adaptation]"), std::string::npos) << app.err();
}

}  // namespace
}  // namespace orrivel::testing
