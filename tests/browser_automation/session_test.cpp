// The session slot with a real child as its browser: each way a session dies, what dropping it
// does to the process group, the child and the proxy's tunnels, and the halt through the watcher.
#include "browser_automation/session_fixture.h"
#include "support/temp_home.h"

namespace orrivel::browser_automation_testing {
namespace {

using browser_proxy_testing::CaptureServer;
using browser_proxy_testing::Client;

class SessionTest : public testing::TempHomeTest {
 protected:
  void SetUp() override { set_test_network(browser_proxy_testing::proxy_test_network()); }
  void TearDown() override {
    browser_automation::teardown_browser_session();
    release_halt();
    set_test_network(std::nullopt);
  }

  // An open tunnel through the session's proxy to a server that holds it.
  std::unique_ptr<Client> open_tunnel(std::uint16_t proxy_port) {
    auto tunnel = std::make_unique<Client>(proxy_port);
    EXPECT_TRUE(tunnel->send("CONNECT site.test:" + std::to_string(holding_.port()) + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(tunnel->read_exact(browser_proxy::kConnectReply.size()), browser_proxy::kConnectReply);
    return tunnel;
  }

  void expect_ended(const ShellBrowser& browser, Client& tunnel) {
    EXPECT_FALSE(browser_automation::browser_session_present());
    EXPECT_TRUE(eventually([&] { return process_ended(browser.grandchild); })) << "the group outlived the session";
    EXPECT_TRUE(reaped(browser.shell));
    bool closed = false;
    EXPECT_EQ(tunnel.read_to_close(closed, 5s), "");
    EXPECT_TRUE(closed) << "the tunnel outlived the session";
  }

  CaptureServer holding_{true};
};

TEST_F(SessionTest, EachLivenessFailureDropsTheSession) {
  struct Case {
    const char* name;
    void (*fail)(ShellBrowser&);
  };
  const Case cases[] = {
      {"browser killed from outside",
       [](ShellBrowser& b) {
         ::kill(b.shell, SIGKILL);
         ASSERT_TRUE(eventually([&] { return process_ended(b.shell); }));
       }},
      {"proxy loop ended",
       [](ShellBrowser& b) {
         b.session->proxy.signal_stop();
         ASSERT_TRUE(eventually([&] { return b.session->proxy.finished(); }));
       }},
      {"leases expired",
       [](ShellBrowser&) {
         engage_halt("test stop", false);
         release_halt();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto browser = shell_browser(home.path() / (std::to_string(&c - cases) + ".pid"), 4242);
    ASSERT_TRUE(browser.session);
    ASSERT_GT(browser.grandchild, 0);
    auto tunnel = open_tunnel(browser.session->proxy.address().port);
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

TEST_F(SessionTest, ALiveSessionAnswersItsPortAndAReplacementEndsTheOldOne) {
  auto first = shell_browser(home.path() / "first.pid", 1111);
  ASSERT_TRUE(first.session);
  auto tunnel = open_tunnel(first.session->proxy.address().port);
  ASSERT_TRUE(browser_automation::store_browser_session(std::move(first.session),
                                                        *acquire_outbound_lease(LeaseForm::halt_bound))
                  .has_value());
  EXPECT_EQ(browser_automation::require_browser_session().value(), 1111);
  EXPECT_EQ(browser_automation::live_browser_port(), 1111);

  auto second = shell_browser(home.path() / "second.pid", 2222);
  ASSERT_TRUE(second.session);
  ASSERT_TRUE(browser_automation::store_browser_session(std::move(second.session),
                                                        *acquire_outbound_lease(LeaseForm::halt_bound))
                  .has_value());
  EXPECT_EQ(browser_automation::require_browser_session().value(), 2222);
  EXPECT_TRUE(eventually([&] { return process_ended(first.grandchild); }));
  EXPECT_TRUE(reaped(first.shell));
  bool closed = false;
  EXPECT_EQ(tunnel->read_to_close(closed, 5s), "");
  EXPECT_TRUE(closed);

  // The close path: the slot is emptied and the browser ended.
  browser_automation::set_flagged_page(browser_automation::FlaggedPage{"https://x.example/", ScanSeverity::high});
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
  browser_automation::set_flagged_page(browser_automation::FlaggedPage{"https://x.example/", ScanSeverity::high});
  ASSERT_TRUE(browser_automation::store_browser_session(std::move(browser.session),
                                                        *acquire_outbound_lease(LeaseForm::halt_bound))
                  .has_value());
  engage_halt("test stop", false);
  // Nobody calls into the browser layer: the watcher alone empties the slot.
  EXPECT_TRUE(eventually([] { return !browser_automation::browser_session_present(); }, 5s));
  EXPECT_EQ(browser_automation::flagged_page(), std::nullopt);
  expect_ended(browser, *tunnel);
}

TEST_F(SessionTest, AReviewDoesNotEndTheSession) {
  auto browser = shell_browser(home.path() / "review.pid", 3333);
  ASSERT_TRUE(browser.session);
  ASSERT_TRUE(browser_automation::store_browser_session(std::move(browser.session),
                                                        *acquire_outbound_lease(LeaseForm::halt_bound))
                  .has_value());
  open_approval_input_latch();
  EXPECT_EQ(browser_automation::require_browser_session().value(), 3333);
  close_approval_input_latch();
  EXPECT_EQ(browser_automation::require_browser_session().value(), 3333);
}

TEST(SpawnedChild, TryWaitKillAndReap) {
  auto child = process::spawn({"/bin/sh", "-c", "exit 3"});
  ASSERT_TRUE(child.has_value());
  std::optional<int> status;
  ASSERT_TRUE(eventually([&] {
    auto waited = child->try_wait();
    if (waited && *waited) status = **waited;
    return status.has_value();
  }));
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_TRUE(child->reaped());

  auto missing = process::spawn({"/nonexistent/browser"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, "program_not_found");
}

}  // namespace
}  // namespace orrivel::browser_automation_testing
