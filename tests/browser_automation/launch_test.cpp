// The managed browser's launch in process: the executable checks and the profile checks without a
// browser, then Debian's Chromium on a private X server for the DevTools port wait.
#include <sys/stat.h>

#include "bridge/browser_automation.h"
#include "browser_automation/session_fixture.h"
#include "support/fake_program.h"
#include "support/private_x_server.h"
#include "support/temp_home.h"

namespace orrivel::browser_automation_testing {
namespace {

namespace ba = browser_automation;
namespace fs = std::filesystem;

class BrowserLaunch : public testing::TempHomeTest {
 protected:
  void TearDown() override {
    ba::end_browser_session_at_exit();
    release_halt();
  }
  fs::path profile() const { return home.state_dir() / "browser-automation" / "profile"; }
};

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(BrowserLaunch, RefusedExecutablesStartNothingAndAreNotFallenBackFrom) {
  const fs::path link = home.path() / "chromium-link";
  fs::create_symlink("/usr/bin/env", link);
  const fs::path own = home.path() / "own-browser";
  testing::write_file(own, "#!/bin/sh\n");
  fs::permissions(own, fs::perms(0755));
  auto digest = testing::run_program({"sha256sum", "/usr/sbin/nologin"});
  ASSERT_EQ(digest.exit_code, 0) << digest.err;
  const std::string nologin_sha = digest.out.substr(0, 64);

  const std::string not_found =
      "no Chromium-family browser found. Install Google Chrome, Microsoft Edge, Brave, or Chromium — Safari and "
      "Firefox cannot be driven this way.";
  struct Case {
    std::vector<fs::path> candidates;
    ErrorRecord expected;
  };
  const std::vector<Case> cases{
      {{}, {"browser_not_found", not_found}},
      {{home.path() / "absent", home.path()}, {"browser_not_found", not_found}},
      // The link is chosen and refused; the regular file after it is never tried.
      {{link, "/usr/bin/env"}, {"launch_failed", "browser executable candidate must not contain symlink ancestors"}},
      {{own}, {"launch_failed", "browser executable has a symlinked or writable ancestor"}},
      {{"/usr/sbin/nologin"},
       {"launch_failed", "browser executable requires exact-action attestation (sha256 " + nologin_sha + ")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidates.empty() ? std::string("no candidate") : c.candidates.front().string());
    EXPECT_EQ(ba::launch_browser_session(c.candidates), std::unexpected(c.expected));
    EXPECT_FALSE(ba::browser_session_present());
    EXPECT_FALSE(fs::exists(home.state_dir() / "browser-automation"));
  }
}

TEST_F(BrowserLaunch, ProfileIsNarrowedToTheOwnerAndRefusedThroughALink) {
  fs::create_directories(profile());
  for (const auto& dir : {profile(), profile().parent_path(), home.state_dir()}) fs::permissions(dir, fs::perms(0755));
  ASSERT_EQ(ba::browser_profile_dir(), profile());
  EXPECT_TRUE(ba::prepare_browser_profile(profile()).has_value());
  for (const auto& dir : {profile(), profile().parent_path(), home.state_dir()}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(home.path()) & 0700u, 0700u);

  // HOME naming a link: the walk from the profile never meets the canonical home.
  const fs::path linked_home = home.path().parent_path() / (home.path().filename().string() + "-link");
  fs::create_directory_symlink(home.path(), linked_home);
  {
    testing::ScopedEnv env("HOME", linked_home.string());
    auto linked_profile = ba::browser_profile_dir();
    ASSERT_TRUE(linked_profile.has_value());
    EXPECT_EQ(ba::prepare_browser_profile(*linked_profile),
              std::unexpected(ErrorRecord{"launch_failed", "managed browser profile must not contain symlink ancestors"}));
  }
  fs::remove(linked_home);

  // A link between the home and the profile.
  fs::remove_all(home.state_dir() / "browser-automation");
  fs::create_directories(home.path() / "elsewhere" / "profile");
  fs::create_directory_symlink(home.path() / "elsewhere", home.state_dir() / "browser-automation");
  EXPECT_EQ(ba::prepare_browser_profile(profile()),
            std::unexpected(ErrorRecord{"launch_failed", "managed browser profile must not contain symlink ancestors"}));

  testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(ba::browser_profile_dir(), std::unexpected(ErrorRecord{"launch_failed", "no HOME / USERPROFILE"}));
}

TEST(BrowserLaunchValues, PortFileLinesAndTheEighteenArguments) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> files{
      {"9222\nws://x\n", 9222}, {"  +9222  \r\n/devtools", 9222}, {"9222", 9222}, {"", std::nullopt},
      {"port\n", std::nullopt}, {"\n9222\n", std::nullopt},       {"65536\n", std::nullopt}, {"++1\n", std::nullopt},
      {"-1\n", std::nullopt},   {"12 34\n", std::nullopt},
  };
  for (const auto& [text, port] : files) EXPECT_EQ(ba::parse_devtools_port_file(text), port) << text;

  const auto args = ba::browser_launch_args("/h/p", SocketAddress{IpAddress::v4(127, 0, 0, 1), 4321});
  const std::vector<std::string> expected{"--remote-debugging-port=0",
                                          "--user-data-dir=/h/p",
                                          "--no-first-run",
                                          "--no-default-browser-check",
                                          "--disable-background-networking",
                                          "--disable-quic",
                                          "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                                          "--proxy-server=http://127.0.0.1:4321",
                                          "--proxy-bypass-list=<-loopback>",
                                          "--disable-sync",
                                          "--disable-features=ExternalProtocolDialog,IntentPicker",
                                          "--disable-extensions",
                                          "--no-service-autorun",
                                          "--password-store=basic",
                                          "--use-mock-keychain",
                                          "--window-size=1280,900",
                                          "--new-window",
                                          "about:blank"};
  EXPECT_EQ(args, expected);
}

// The port file made a non-empty directory: the browser never announces a port. One launch waits
// out the limit; in a second a halt ends the wait. Neither leaves a process behind.
TEST_F(BrowserLaunch, ChromiumPortWaitEndsAtItsLimitAndAtAHalt) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "scripts/install-deps.sh installs Debian's chromium";
  testing::PrivateXServer x;
  testing::ScopedEnv display("DISPLAY", x.display());
  fs::create_directories(profile() / "DevToolsActivePort" / "blocker");

  const auto started = std::chrono::steady_clock::now();
  auto timed_out = ba::launch_browser_session();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(timed_out, std::unexpected(ErrorRecord{"timeout", "browser did not expose a DevTools port within 20s"}));
  EXPECT_GE(waited, 20s);
  EXPECT_LT(waited, 60s);
  EXPECT_TRUE(eventually([&] { return browser_processes(profile()).empty(); }, 10s));
  EXPECT_FALSE(ba::browser_session_present());

  std::thread halter([&] {
    if (eventually([&] { return main_browser_process(profile()) > 0; }, 15s)) engage_halt("test stop", false);
  });
  auto halted = ba::launch_browser_session();
  halter.join();
  EXPECT_EQ(halted, std::unexpected(ErrorRecord{"input_halted", "browser operation terminated by global halt"}));
  EXPECT_TRUE(eventually([&] { return browser_processes(profile()).empty(); }, 10s));
  EXPECT_FALSE(ba::browser_session_present());
}

}  // namespace
}  // namespace orrivel::browser_automation_testing
