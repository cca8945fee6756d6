// The DevTools client against Debian's Chromium, started headless with a profile of its own
// behind the proxy, speaking on its DevTools pipe: evaluation results (a lone surrogate among
// them), and a halt while a call waits for its reply.
#include <array>

#include "bridge/browser_automation.h"
#include "browser_automation/session_fixture.h"
#include "support/temp_home.h"

namespace orrivel::browser_automation_testing {
namespace {

class ChromiumTest : public testing::TempHomeTest {
 protected:
  void TearDown() override {
    browser_automation::teardown_browser_session();
    release_halt();
  }
};

TEST_F(ChromiumTest, EvaluatesScriptsAndAHaltEndsTheBrowserWhileACallWaits) {
  const std::filesystem::path chromium = "/usr/bin/chromium";
  ASSERT_TRUE(std::filesystem::exists(chromium)) << "scripts/install-deps.sh installs Debian's chromium";
  const auto profile = home.path() / "profile";
  auto lease = acquire_outbound_lease(LeaseForm::halt_bound);
  ASSERT_TRUE(lease.has_value());
  auto proxy = browser_proxy::start_browser_proxy(*lease);
  ASSERT_TRUE(proxy.has_value());
  auto ends = browser_automation::make_devtools_pipe_ends();
  ASSERT_TRUE(ends.has_value());
  const std::array<process::InheritedFd, 2> fds{process::InheritedFd{ends->browser_in.get(), 3},
                                                process::InheritedFd{ends->browser_out.get(), 4}};
  auto child = process::spawn({chromium.string(), "--headless=new", "--no-first-run", "--no-default-browser-check",
                               "--disable-gpu", "--disable-dev-shm-usage", "--user-data-dir=" + profile.string(),
                               "--remote-debugging-pipe", "--proxy-server=http://127.0.0.1:" +
                               std::to_string(proxy->address().port),
                               "--proxy-bypass-list=<-loopback>", "about:blank"},
                              fds);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  ends->browser_in.reset();
  ends->browser_out.reset();
  const pid_t browser_pid = child->pid();
  auto pipe = browser_automation::DevToolsPipe::open(std::move(ends->to_browser), std::move(ends->from_browser));
  ASSERT_TRUE(pipe.has_value());
  ASSERT_TRUE(browser_automation::store_browser_session(
                  std::make_unique<browser_automation::BrowserSession>(std::move(*proxy), *lease, std::move(*child),
                                                                       std::move(*pipe)),
                  *lease)
                  .has_value());
  ASSERT_TRUE(browser_automation::require_browser_session().has_value());

  Result<std::string> ws = std::unexpected(ErrorRecord{});
  ASSERT_TRUE(eventually([&] { return (ws = browser_automation::devtools_list_pages()).has_value(); }, 20s))
      << ws.error().kind << ": " << ws.error().message;

  EXPECT_EQ(browser_automation::cdp_runtime_evaluate(*ws, "1+1"), "2");
  auto thrown = browser_automation::cdp_runtime_evaluate(*ws, "throw new Error('boom')");
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind, "page_error");
  EXPECT_TRUE(thrown.error().message.starts_with("Error: boom")) << thrown.error().message;
  EXPECT_EQ(browser_automation::cdp_runtime_evaluate(*ws, "undefined"),
            std::unexpected(ErrorRecord{"page_error", "script returned no value"}));
  // A string the page holds with half a character crosses the pipe as it is; it reads as U+FFFD.
  EXPECT_EQ(browser_automation::cdp_runtime_evaluate(*ws, "'half \\ud83d'"), "half \xEF\xBF\xBD");
  EXPECT_EQ(browser_automation::cdp_runtime_evaluate(*ws, "'\\udc00' + 'x'"), "\xEF\xBF\xBD" "x");

  // A call that waits on a promise that never settles, and a halt while it waits.
  std::optional<Result<std::string>> waiting;
  std::chrono::steady_clock::time_point ended;
  std::thread call([&] {
    waiting = browser_automation::cdp_runtime_evaluate(*ws, "(window.__waiting = true, new Promise(() => {}))");
    ended = std::chrono::steady_clock::now();
  });
  const bool seen = eventually(
      [&] { return browser_automation::cdp_runtime_evaluate(*ws, "String(window.__waiting === true)") == "true"; }, 20s);
  const auto halted = std::chrono::steady_clock::now();
  engage_halt("test stop", false);
  const auto engaged = std::chrono::steady_clock::now();
  call.join();
  std::fprintf(stderr, "engage %lld ms, call ended %lld ms after the halt began\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(engaged - halted).count()),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - halted).count()));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*waiting, std::unexpected(ErrorRecord{"input_halted", "browser operation terminated by global halt"}));
  // Unloaded this is 150 to 250 ms, most of it the kernel tearing down the killed browser's address
  // space; the bound leaves room for a loaded machine.
  EXPECT_LT(ended - halted, std::chrono::seconds(2));
  EXPECT_FALSE(browser_automation::browser_session_present());
  EXPECT_TRUE(reaped(browser_pid));
}

}  // namespace
}  // namespace orrivel::browser_automation_testing
