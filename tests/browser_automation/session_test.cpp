// The session slot with a real child as its browser: each way a session dies, what dropping it
// does to the process group, the child and the proxy's tunnels, the halt through the watcher and
// the browser's end of the pipe through the pipe's reader.
#include <array>

#include "browser_automation/session_fixture.h"
#include "support/temp_home.h"

namespace orrivel::browser_automation_testing {
namespace {

using browser_proxy_testing::CaptureServer;
using browser_proxy_testing::Client;

// Drives the process-wide session slot with sessions from shell_browser, each made of a shell, a
// proxy and a fake pipe peer. Most tests open a tunnel through the proxy, move the session into
// the slot, cause one kind of end and then check the slot, the process group, the shell and the
// tunnel. ShellBrowser keeps the pids and the peer after its session has been moved out, so these
// checks still have something to look at. The last test leaves the slot alone and checks spawning,
// waiting and reaping directly.
class SessionTest : public testing::TempHomeTest {
 protected:
  void SetUp() override { set_test_network(browser_proxy_testing::proxy_test_network()); }
  // The slot, the halt and the test network outlive a single test, so all three are put back even
  // when a test stops early at an ASSERT.
  void TearDown() override {
    browser_automation::teardown_browser_session();
    release_halt();
    set_test_network(std::nullopt);
  }

  // An open tunnel through the session's proxy to a server that holds it.
  std::unique_ptr<Client> open_tunnel(std::uint16_t proxy_port) {
    auto tunnel = std::make_unique<Client>(proxy_port);
    EXPECT_TRUE(tunnel->send("CONNECT site.test:" + std::to_string(holding_.port()) + " HTTP/1.1\r\n\r\n"));
    // Reads the reply to its exact length, so that any byte read later is unexpected and the "" in
    // expect_ended means that nothing more came.
    EXPECT_EQ(tunnel->read_exact(browser_proxy::kConnectReply.size()), browser_proxy::kConnectReply);
    return tunnel;
  }

  // Reads only the pids, because the session has already been moved away. The grandchild is not a
  // child of the test, so its end is looked up in /proc; the shell is one, so waitpid can tell
  // reaped (ECHILD) from merely killed.
  void expect_ended(const ShellBrowser& browser, Client& tunnel) {
    EXPECT_FALSE(browser_automation::browser_session_present());
    EXPECT_TRUE(eventually([&] { return process_ended(browser.grandchild); })) << "the group outlived the session";
    EXPECT_TRUE(reaped(browser.shell));
    bool closed = false;
    EXPECT_EQ(tunnel.read_to_close(closed, 5s), "");
    EXPECT_TRUE(closed) << "the tunnel outlived the session";
  }

  // With hold set the server never answers or closes by itself while it runs, so a tunnel that
  // closes was closed on the proxy's side.
  CaptureServer holding_{true};
};

// Each case breaks one part while the test still owns the session, checks that liveness turns
// false, then stores the dead session and expects the slot to report none.
TEST_F(SessionTest, EachLivenessFailureDropsTheSession) {
  struct Case {
    const char* name;
    void (*fail)(ShellBrowser&);
  };
  const Case cases[] = {
      {"browser killed from outside",
       [](ShellBrowser& b) {
         ::kill(b.shell, SIGKILL);
         // The signal goes to the shell's pid alone, so the grandchild lives on until the session
         // ends the group. The wait is needed because kill returns before the process has died.
         ASSERT_TRUE(eventually([&] { return process_ended(b.shell); }));
       }},
      {"proxy loop ended",
       [](ShellBrowser& b) {
         b.session->proxy.signal_stop();
         // signal_stop only asks; liveness is checked once the loop has really finished.
         ASSERT_TRUE(eventually([&] { return b.session->proxy.finished(); }));
       }},
      {"leases expired",
       [](ShellBrowser&) {
         // The halt is over again before liveness is checked, so the session must count as dead
         // because of its lease and not because a halt is still on.
         engage_halt("test stop", false);
         release_halt();
       }},
      {"its DevTools pipe closed", [](ShellBrowser& b) {
         b.peer->close();
         ASSERT_TRUE(eventually([&] { return b.session->pipe.ended(); }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index names the file, "0.pid" to "3.pid". A reused file would still hold the previous
    // case's pid, and shell_browser would take that as the new grandchild.
    auto browser = shell_browser(home.path() / (std::to_string(&c - cases) + ".pid"));
    ASSERT_TRUE(browser.session);
    ASSERT_GT(browser.grandchild, 0);
    auto tunnel = open_tunnel(browser.session->proxy.address().port);
    // Taken before the failure, so in the halt case this lease is as old as the session's; storing
    // is still expected to succeed.
    auto launch = acquire_outbound_lease(LeaseForm::halt_bound);
    ASSERT_TRUE(launch.has_value());
    ASSERT_TRUE(browser_automation::browser_session_is_live(*browser.session));
    c.fail(browser);
    EXPECT_FALSE(browser_automation::browser_session_is_live(*browser.session));
    ASSERT_TRUE(browser_automation::store_browser_session(std::move(browser.session), *launch).has_value());
    EXPECT_EQ(browser_automation::require_browser_session().error(),
              (ErrorRecord{"no_session", "no browser session is open. Call browser.navigate first."}));
    expect_ended(browser, *tunnel);
  }
}

TEST_F(SessionTest, ALiveSessionIsKeptAndAReplacementEndsTheOldOne) {
  auto first = shell_browser(home.path() / "first.pid");
  ASSERT_TRUE(first.session);
  auto tunnel = open_tunnel(first.session->proxy.address().port);
  ASSERT_TRUE(browser_automation::store_browser_session(std::move(first.session),
                                                        *acquire_outbound_lease(LeaseForm::halt_bound))
                  .has_value());
  EXPECT_TRUE(browser_automation::require_browser_session().has_value());
  EXPECT_TRUE(browser_automation::live_browser_session());

  auto second = shell_browser(home.path() / "second.pid");
  ASSERT_TRUE(second.session);
  ASSERT_TRUE(browser_automation::store_browser_session(std::move(second.session),
                                                        *acquire_outbound_lease(LeaseForm::halt_bound))
                  .has_value());
  EXPECT_TRUE(browser_automation::require_browser_session().has_value());
  // The slot now holds the second session, so expect_ended would fail on its first check; the old
  // session's parts are checked one by one instead. The first peer is still open, so a closed pipe
  // cannot be what ended it.
  EXPECT_TRUE(eventually([&] { return process_ended(first.grandchild); }));

  EXPECT_TRUE(reaped(first.shell));
  bool closed = false;
  EXPECT_EQ(tunnel->read_to_close(closed, 5s), "");
  EXPECT_TRUE(closed);

  // The close path: the slot is emptied and the browser ended.
  browser_automation::set_flagged_page(browser_automation::FlaggedPage{"https://x.example/", ScanSeverity::high});
  // True tells that there was a session to drop; the second call finds the slot empty and returns
  // false.
  EXPECT_TRUE(browser_automation::drop_browser_session());
  EXPECT_FALSE(browser_automation::drop_browser_session());
  EXPECT_TRUE(eventually([&] { return process_ended(second.grandchild); }));
  EXPECT_TRUE(reaped(second.shell));
  // Teardown without a session only clears the marker.
  browser_automation::teardown_browser_session();
  EXPECT_EQ(browser_automation::flagged_page(), std::nullopt);
}

TEST_F(SessionTest, AHaltEndsTheSessionThroughTheWatcherWithNoCallInFlight) {
  auto browser = shell_browser(home.path() / "halt.pid");
  ASSERT_TRUE(browser.session);
  auto tunnel = open_tunnel(browser.session->proxy.address().port);
  // Set beforehand so that the check after the halt can see that the marker was cleared along with
  // the slot.
  browser_automation::set_flagged_page(browser_automation::FlaggedPage{"https://x.example/", ScanSeverity::high});
  ASSERT_TRUE(browser_automation::store_browser_session(std::move(browser.session),
                                                        *acquire_outbound_lease(LeaseForm::halt_bound))
                  .has_value());
  // The test avoids require_browser_session from here on, since the liveness test expects no
  // session from that call after a failure, which would hide a watcher that did nothing.
  engage_halt("test stop", false);
  // Nobody calls into the browser layer: the watcher alone empties the slot.
  EXPECT_TRUE(eventually([] { return !browser_automation::browser_session_present(); }, 5s));
  EXPECT_EQ(browser_automation::flagged_page(), std::nullopt);
  expect_ended(browser, *tunnel);
}

TEST_F(SessionTest, TheBrowserClosingItsPipeEndsTheSessionWithNoCallInFlight) {
  auto browser = shell_browser(home.path() / "pipe.pid");
  ASSERT_TRUE(browser.session);
  auto tunnel = open_tunnel(browser.session->proxy.address().port);
  ASSERT_TRUE(browser_automation::store_browser_session(std::move(browser.session),
                                                        *acquire_outbound_lease(LeaseForm::halt_bound))
                  .has_value());
  // Only the pipe closes: the shell and its child are still running, so the end must come from the
  // pipe and not from a dead process.
  browser.peer->close();
  EXPECT_TRUE(eventually([] { return !browser_automation::browser_session_present(); }, 5s));
  expect_ended(browser, *tunnel);
}

TEST_F(SessionTest, AReviewDoesNotEndTheSession) {
  auto browser = shell_browser(home.path() / "review.pid");
  ASSERT_TRUE(browser.session);
  ASSERT_TRUE(browser_automation::store_browser_session(std::move(browser.session),
                                                        *acquire_outbound_lease(LeaseForm::halt_bound))
                  .has_value());
  // Unlike a halt, an open latch must leave the session usable, both while it is open and after it
  // closes.
  open_approval_input_latch();
  EXPECT_TRUE(browser_automation::require_browser_session().has_value());
  close_approval_input_latch();
  EXPECT_TRUE(browser_automation::require_browser_session().has_value());
}

TEST(SpawnedChild, TryWaitKillAndReap) {
  auto child = process::spawn({"/bin/sh", "-c", "exit 3"});
  ASSERT_TRUE(child.has_value());
  std::optional<int> status;
  ASSERT_TRUE(eventually([&] {
    auto waited = child->try_wait();
    // The outer value is empty on an error and the inner one while the child still runs, so both
    // are tested before the status is kept.
    if (waited && *waited) status = **waited;
    return status.has_value();
  }));
  EXPECT_TRUE(WIFEXITED(*status));
  // The status is in waitpid's raw form: on Linux exit 3 arrives as 3 * 256 = 768, and the macro
  // takes the 3 out again.
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_TRUE(child->reaped());

  // Started from a thread that ends at once, as a launch's per-call thread does: the death signal
  // the child armed must not follow that thread. Its pipe ends are at 3 and 4.
  auto ends = browser_automation::make_devtools_pipe_ends();
  ASSERT_TRUE(ends.has_value());
  Result<process::Child> echo = std::unexpected(ErrorRecord{});
  std::thread([&] {
    const std::array<process::InheritedFd, 2> fds{process::InheritedFd{ends->browser_in.get(), 3},
                                                  process::InheritedFd{ends->browser_out.get(), 4}};
    // The final exec keeps the same pid alive after the echo, so a later try_wait can tell a
    // running child from a dead one.
    echo = process::spawn({"/bin/sh", "-c", "read line <&3; echo \"got $line\" >&4; exec sleep 600"}, fds);
  }).join();
  ASSERT_TRUE(echo.has_value()) << echo.error().message;
  // With the test's copies closed, only the child holds these ends; if it has died, the read below
  // sees end of file instead of blocking forever.
  ends->browser_in.reset();
  ends->browser_out.reset();
  // Gives a death signal tied to the finished thread time to arrive before the child is used.
  std::this_thread::sleep_for(100ms);
  process::SigpipeBlock no_sigpipe;  // a child that died would end the test here
  ASSERT_EQ(::write(ends->to_browser.get(), "ping\n", 5), 5);
  std::string heard(16, '\0');
  const ssize_t n = ::read(ends->from_browser.get(), heard.data(), heard.size());
  EXPECT_EQ(heard.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0), "got ping\n");
  auto running = echo->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value()) << "the child died with the thread that started it";
  // The child would sleep for 600 seconds, so it is killed before it is reaped.
  echo->kill_group();
  echo->reap();

  // A program that cannot be started must show up as an error from spawn itself, not as a child
  // that exits later.
  auto missing = process::spawn({"/nonexistent/browser"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, "program_not_found");
}

}  // namespace
}  // namespace orrivel::browser_automation_testing
