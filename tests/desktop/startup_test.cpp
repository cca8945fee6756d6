// The application binary started under the test display with the temporary HOME.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_support.h"
#include "support/temp_home.h"

extern char** environ;

namespace orrivel::testing {
namespace {

using namespace std::chrono_literals;

// The application running in the background, its standard error in a file; killed at the end.
class RunningApp {
 public:
  RunningApp(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    err_path_ = std::filesystem::temp_directory_path() / ("orrivel-app-err-" + std::to_string(getpid()) + ".txt");
    std::vector<std::string> argv = {ORRIVEL_APP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = extra_env;
    auto named = [&](std::string_view entry) {
      std::string_view name = entry.substr(0, entry.find('='));
      for (const std::string& e : extra_env)
        if (e.substr(0, e.find('=')) == name) return true;
      return false;
    };
    for (char** e = environ; *e; ++e)
      if (!named(*e)) env.emplace_back(*e);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~RunningApp() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove(err_path_, ec);
  }
  int pid() const { return pid_; }
  std::string err() const { return read_file(err_path_); }
  bool exited() {
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == pid_ ? (pid_ = -1, true) : false;
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path err_path_;
};

bool wait_for_window(RunningApp& app, const std::string& title) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!visible_windows(app.pid(), title).empty()) return true;
    if (app.exited()) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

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
