// The managed browser's launch in process: the executable checks and the profile checks without a
// browser; Debian's Chromium with a stand-in for a program its launcher script runs, for the
// start-up wait on the DevTools pipe; the profile's owner lock and a browser left on the profile.
#include <sys/file.h>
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
  // Zeroed, so a failed stat is reported and then yields mode 0, without ending the test.
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission and special bits: a directory's 040700
  // becomes 0700.
  return st.st_mode & 07777;
}

TEST_F(BrowserLaunch, RefusedExecutablesStartNothingAndAreNotFallenBackFrom) {
  const fs::path link = home.path() / "chromium-link";
  fs::create_symlink("/usr/bin/env", link);
  const fs::path own = home.path() / "own-browser";
  testing::write_file(own, "#!/bin/sh\n");
  // The file is regular and executable, so what is left to refuse is its place below the temporary
  // home.
  fs::permissions(own, fs::perms(0755));
  auto digest = testing::run_program({"sha256sum", "/usr/sbin/nologin"});
  ASSERT_EQ(digest.exit_code, 0) << digest.err;
  // sha256sum prints 64 hex digits before the file name. The digest is taken at run time because
  // the program differs between systems.
  const std::string nologin_sha = digest.out.substr(0, 64);

  const std::string not_found =
      "no Chromium-family browser found. Install Google Chrome, Microsoft Edge, Brave, or Chromium — Safari and "
      "Firefox cannot be driven this way.";
  struct Case {
    std::vector<fs::path> candidates;
    ErrorRecord expected;
  };
  // An absent path and a directory are passed over, which ends like an empty list. A file that
  // exists but fails a check ends the launch with that check's error. The last candidate gets past
  // the path checks and is refused by its digest.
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
    // The empty list needs its own label, since front() on an empty vector is undefined.
    SCOPED_TRACE(c.candidates.empty() ? std::string("no candidate") : c.candidates.front().string());
    EXPECT_EQ(ba::launch_browser_session(c.candidates), std::unexpected(c.expected));
    EXPECT_FALSE(ba::browser_session_present());
    // The profile's parent must not exist yet: an executable is refused before anything is made on
    // disk.
    EXPECT_FALSE(fs::exists(home.state_dir() / "browser-automation"));
  }
}

TEST_F(BrowserLaunch, ProfileIsNarrowedToTheOwnerAndRefusedThroughALink) {
  fs::create_directories(profile());
  // Opened up first, so that the 0700 found afterwards can only come from the preparation.
  for (const auto& dir : {profile(), profile().parent_path(), home.state_dir()}) fs::permissions(dir, fs::perms(0755));
  ASSERT_EQ(ba::browser_profile_dir(), profile());
  EXPECT_TRUE(ba::prepare_browser_profile(profile()).has_value());
  for (const auto& dir : {profile(), profile().parent_path(), home.state_dir()}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  // The home itself need only keep its owner's bits; group and other bits are masked out of the
  // check.
  EXPECT_EQ(mode_of(home.path()) & 0700u, 0700u);

  // HOME naming a link: the walk from the profile never meets the canonical home.
  const fs::path linked_home = home.path().parent_path() / (home.path().filename().string() + "-link");
  // The link lies beside the temporary home, not in it, so it is removed by hand below, once HOME
  // is restored.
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
  // The link's target holds a real profile directory, so the path resolves and the link alone is
  // the reason for the refusal.
  fs::create_directories(home.path() / "elsewhere" / "profile");
  fs::create_directory_symlink(home.path() / "elsewhere", home.state_dir() / "browser-automation");
  EXPECT_EQ(ba::prepare_browser_profile(profile()),
            std::unexpected(ErrorRecord{"launch_failed", "managed browser profile must not contain symlink ancestors"}));

  testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(ba::browser_profile_dir(), std::unexpected(ErrorRecord{"launch_failed", "no HOME / USERPROFILE"}));
}

// A link planted at either level: the launch refuses it and makes nothing in the link's target.
TEST_F(BrowserLaunch, AProfileThroughAPlantedLinkIsRefusedAndItsTargetUntouched) {
  const fs::path target = home.path() / "target";
  // The first round links the profile's parent, the second the profile itself below a real parent.
  for (const fs::path& link : {profile().parent_path(), profile()}) {
    SCOPED_TRACE(link.filename().string());
    // remove_all deletes a link itself and does not follow it, so the target needs its own
    // removal.
    fs::remove_all(home.state_dir() / "browser-automation");
    fs::remove_all(target);
    fs::create_directories(link.parent_path());
    fs::create_directory(target);
    // A mode other than 0700, so that narrowing permissions through the link would show in the
    // check below.
    fs::permissions(target, fs::perms(0755));
    fs::create_directory_symlink(target, link);
    EXPECT_EQ(ba::launch_browser_session(),
              std::unexpected(ErrorRecord{"launch_failed", "managed browser profile must not contain symlink ancestors"}));
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_EQ(mode_of(target), 0755u);
    // The refusal must also leave the link in place and not put a directory there.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(ba::browser_session_present());
  }
}

// Another process holding the profile's owner lock: refused at once, nothing started.
TEST_F(BrowserLaunch, AProfileOwnedByAnotherProcessIsRefusedAtOnce) {
  fs::create_directories(profile());
  // The lock file lies beside the profile, not in it. An flock belongs to the open file
  // description, so this descriptor conflicts with another open of the same file even within one
  // process, and can play the other owner.
  const int held = ::open((profile().parent_path() / "owner.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ba::launch_browser_session(),
            std::unexpected(ErrorRecord{"launch_failed", "the managed browser profile is in use by another process"}));
  // The short bound tells an immediate refusal from a wait for the lock.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(browser_processes(profile()).empty());
  ::close(held);
}

TEST(BrowserLaunchValues, TheEighteenArguments) {
  // The address given here must reappear as the proxy's. The vectors are compared whole, so order
  // counts as well as content. The bypass rule `<-loopback>` takes away Chromium's built-in
  // exception for loopback addresses, which would otherwise go round the proxy.
  const auto args = ba::browser_launch_args("/h/p", SocketAddress{IpAddress::v4(127, 0, 0, 1), 4321});
  const std::vector<std::string> expected{"--remote-debugging-pipe",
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

// Debian's launcher script runs `uname` from PATH before it starts the browser: a stand-in that
// hangs makes a browser that never answers on its pipe, one that answers an unsupported machine
// makes the script exit, closing it. Neither leaves a process behind; a halt ends the wait.
TEST_F(BrowserLaunch, TheStartUpWaitEndsAtItsLimitAtTheCloseAndAtAHalt) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "scripts/install-deps.sh installs Debian's chromium";
  testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  {
    testing::FakeProgram uname("uname", {.stdout_text = "armv7l\n"});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ba::launch_browser_session(),
              std::unexpected(ErrorRecord{"launch_failed", "browser closed its DevTools pipe during start-up"}));
    // Well under the 20s limit, so it was the closed pipe that ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(uname.call_count(), 1u);
  }
  testing::FakeProgram uname("uname", {.stdout_text = "x86_64\n", .sleep_before_output = 600s});
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = ba::launch_browser_session();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(timed_out, std::unexpected(ErrorRecord{"timeout", "browser did not answer on its DevTools pipe within 20s"}));
  // At least 20s shows that the limit ended the wait; the room up to 40s is for cleaning up on a
  // slow machine.
  EXPECT_GE(waited, 20s);
  EXPECT_LT(waited, 40s);
  ASSERT_EQ(uname.call_count(), 1u);
  EXPECT_TRUE(eventually([&] { return process_ended(uname.calls()[0].pid); }, 5s));
  EXPECT_FALSE(ba::browser_session_present());

  std::thread halter([&] {
    // The timed-out launch made the first call, so a count of 2 means the second launch has
    // reached its wait. If that call never comes, no halt is engaged and the error check below
    // fails.
    if (eventually([&] { return uname.call_count() == 2; }, 15s)) engage_halt("test stop", false);
  });
  auto halted = ba::launch_browser_session();
  // Joined before the next ASSERT, which may return from the test: destroying a joinable
  // std::thread terminates the process.
  halter.join();
  EXPECT_EQ(halted, std::unexpected(ErrorRecord{"input_halted", "browser operation terminated by global halt"}));
  ASSERT_EQ(uname.call_count(), 2u);
  EXPECT_TRUE(eventually([&] { return process_ended(uname.calls()[1].pid); }, 5s));
  EXPECT_FALSE(ba::browser_session_present());
}

// A browser left running on the profile by a run that was killed: the next launch ends it and
// starts its own, which answers on its pipe.
TEST_F(BrowserLaunch, ABrowserLeftOnTheProfileIsEndedByTheNextLaunch) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "scripts/install-deps.sh installs Debian's chromium";
  testing::PrivateXServer x;
  testing::ScopedEnv display("DISPLAY", x.display());
  set_test_network(browser_proxy_testing::proxy_test_network());
  fs::create_directories(profile());
  // Started directly and not through the session, so the launch has to discover it from the
  // profile.
  auto left = process::spawn({"/usr/bin/chromium", "--user-data-dir=" + profile().string(), "--no-first-run",
                              "--no-default-browser-check", "about:blank"});
  ASSERT_TRUE(left.has_value()) << left.error().message;
  // Chromium makes this link once it has taken the profile. Its target is a host name and process
  // id, not a file, so is_symlink is the test that works; exists() would follow the link and
  // answer false.
  ASSERT_TRUE(eventually([&] { return fs::is_symlink(profile() / "SingletonLock"); }, 20s));
  const pid_t left_pid = main_browser_process(profile());
  ASSERT_GT(left_pid, 0);

  auto launched = ba::launch_browser_session();
  ASSERT_TRUE(launched.has_value()) << launched.error().kind << ": " << launched.error().message;
  // The old browser was started by this process and may stay a zombie until it is waited for, so
  // an exit status from try_wait counts as ended too. An error from try_wait counts as not ended.
  EXPECT_TRUE(process_ended(left_pid) || left->try_wait().value_or(std::nullopt).has_value());
  auto page = ba::devtools_list_pages();
  ASSERT_TRUE(page.has_value()) << page.error().message;
  // An evaluated expression proves that the new browser serves a page over its pipe, beyond merely
  // having started.
  EXPECT_EQ(ba::cdp_runtime_evaluate(*page, "1+1"), "2");
  EXPECT_NE(main_browser_process(profile()), left_pid);
  set_test_network(std::nullopt);
}

}  // namespace
}  // namespace orrivel::browser_automation_testing
