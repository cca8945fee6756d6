// The application binary started under the test display with the temporary HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_support.h"
#include "support/fake_program.h"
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

// What killed writers left: each of this program's temporary names, in the directories it writes
// them to, goes at the next start; files that only look alike, links and others' names stay.
TEST_F(StartupTest, RemovesTheStaleTemporariesOfItsOwnWritersAtStart) {
  const std::filesystem::path home = std::getenv("HOME");
  const std::filesystem::path data = home / ".orrivel-studio";
  const std::filesystem::path images = home / "Applications";
  const std::string uuid = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  const std::vector<std::filesystem::path> stale = {
      data / "active-tenant.tmp-0123456789abcdef",
      data / ("." + std::string("device-identity.json.4242.") + uuid + ".tmp"),
      data / "state" / (".operator-autonomy-grant.json.77." + uuid + ".tmp"),
      data / "security-rotation" / (".rotation-journal.json." + uuid + ".tmp"),
      data / "agent-runtime" / ".openclaw.json.0123456789ab.tmp",
      images / ".Orrivel.AppImage.update-0123456789abcdef",
  };
  const std::vector<std::filesystem::path> kept = {
      data / "notes.tmp-draft",
      data / ".openclaw.json.tmp",
      data / "agent-runtime" / "openclaw.json.0123456789ab.tmp",
      data / "workspace-notes.tmp",
      images / ".Other.AppImage.update-0123456789abcdef",
      images / "download.tmp-0123456789abcdef",
  };
  for (const auto& dir : {data, data / "state", data / "security-rotation", data / "agent-runtime", images}) {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
  const auto an_hour_ago = std::filesystem::file_time_type::clock::now() - 1h;
  for (const auto& p : stale) write_file(p, "left by a killed writer");
  for (const auto& p : kept) write_file(p, "not a temporary of this program");
  write_file(images / "Orrivel.AppImage", "the image");
  const auto link = data / (".linked.json." + uuid + ".tmp");
  std::filesystem::create_symlink(data / "notes.tmp-draft", link);
  for (const auto& p : stale) std::filesystem::last_write_time(p, an_hour_ago);
  for (const auto& p : kept) std::filesystem::last_write_time(p, an_hour_ago);

  // The application counts as running from that image when its own binary lies under APPDIR.
  const auto app_dir = std::filesystem::canonical(ORRIVEL_APP_PATH).parent_path();
  DesktopResourceLock lock;
  RunningApp app({}, {"APPIMAGE=" + (images / "Orrivel.AppImage").string(), "APPDIR=" + app_dir.string()});
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(wait_for_window(app, "^Orrivel Studio Setup$")) << app.err();
  for (const auto& p : stale) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

}  // namespace
}  // namespace orrivel::testing
