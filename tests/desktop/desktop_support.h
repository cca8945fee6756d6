// Shared helpers of the desktop tests: GTK start, main-loop pumping, running script in a page,
// and the lock that keeps tests using process-wide desktop resources (the single-instance bus
// name, the global key grabs, the application binary) from running at the same time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "lib/assets.h"
#include "lib/core/commands.h"
#include "lib/desktop/desktop_app.h"

namespace orrivel::testing {

// gtk_init_check once per process; false without a display.
bool gtk_ready();

// Skips (outside scripts/test.sh) or fails (inside it) when there is no display.
#define ORRIVEL_REQUIRE_DISPLAY()                                                        \
  do {                                                                                   \
    if (!::orrivel::testing::gtk_ready()) {                                              \
      if (std::getenv("ORRIVEL_TEST_SESSION")) FAIL() << "the test session has no display"; \
      GTEST_SKIP() << "no display";                                                      \
    }                                                                                    \
  } while (0)

// Iterates the default main context until `done` holds or the time runs out; gives `done()`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Iterates the main context for a while.
void pump_for(std::chrono::milliseconds time);

struct JsOutcome {
  bool ok = false;
  nlohmann::json value;  // the function's result, as JSON
  std::string error;     // the exception's message
};
// Runs `body` as the body of an async function in the page (it may await) and gives its result.
JsOutcome run_js(WebKitWebView* view, const std::string& body,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The configuration and embedded pages of the real application, or other pages in their place.
desktop::DesktopOptions app_options(std::span<const assets::Asset> pages = assets::all(),
                                    const commands::CommandRegistry* registry = nullptr);
// Waits until both windows' pages have announced their bridge.
bool wait_for_pages(desktop::DesktopApp& app);

// An exclusive lock shared by every test process of the run.
class DesktopResourceLock {
 public:
  DesktopResourceLock();
  ~DesktopResourceLock();
  DesktopResourceLock(const DesktopResourceLock&) = delete;
  DesktopResourceLock& operator=(const DesktopResourceLock&) = delete;

 private:
  int fd_ = -1;
};

// The window ids of visible top-level windows of a process whose title matches `name` (a
// regular expression), as xdotool finds them.
std::vector<std::string> visible_windows(int pid, const std::string& name);

// The application binary running in the background with the test's environment (plus
// `extra_env`), its standard error in a file; killed at the end.
class RunningApp {
 public:
  RunningApp(const std::vector<std::string>& args, const std::vector<std::string>& extra_env);
  ~RunningApp();
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;
  int pid() const { return pid_; }
  std::string err() const;
  // True once it has ended; its wait status is then in status().
  bool exited();
  int status() const { return status_; }

 private:
  int pid_ = -1;
  int status_ = 0;
  std::filesystem::path err_path_;
};

// Asks the window to close the way a window manager does: a WM_DELETE_WINDOW message.
void close_like_window_manager(const std::string& xid);

// The processes started by `pid` and by its children, as they are now.
std::vector<int> descendants(int pid);
// True once the process has ended (a zombie counts as ended).
bool process_gone(int pid);

// Waits until the app shows a window of that title; false when it ends first or after a minute.
bool wait_for_window(RunningApp& app, const std::string& title);

}  // namespace orrivel::testing
