// The active-surface probe: the desktop type, the trusted xprop's location, its environment and
// bounds, with a fake xprop set as the probe's program for the failures, and the real xprop on a
// private X server for the facts of real windows.
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "bridge/desktop_surface_policy.h"
#include "desktop_surface_policy/verdict.h"
#include "bridge/process.h"
#include "support/fake_program.h"
#include "support/surface_desktop.h"
#include "support/temp_home.h"

namespace orrivel::desktop_surface_policy {
namespace {

using testing::FakeAnswer;
using testing::FakeProgram;
using testing::ScopedEnv;

const std::string kNoActiveWindow =
    "surface_probe_unavailable: xprop did not report a non-zero _NET_ACTIVE_WINDOW; the session may be native "
    "Wayland or have no active window";

std::string window_answer(const std::string& id, std::uint32_t pid, const std::string& title_line) {
  return "_NET_ACTIVE_WINDOW(WINDOW): window id # " + id + "\n_NET_WM_PID(CARDINAL) = " + std::to_string(pid) +
         "\n" + title_line + "\n";
}

// A fake xprop as the probe's program; every query gets the same answer unless a test gives one
// call its own: the active window, this test process as its owner, the title "Notes".
class FakeXpropProbe : public testing::TempHomeTest {
 protected:
  FakeXpropProbe() : fake("xprop", {.stdout_text = window_answer("0x1e00007", ::getpid(), kNotes)}) {
    process::set_trusted_program_for_testing("xprop", fake.path());
  }
  ~FakeXpropProbe() override { process::set_trusted_program_for_testing("xprop", std::nullopt); }

  static constexpr const char* kNotes = "_NET_WM_NAME(UTF8_STRING) = \"Notes\"";
  ScopedEnv display{"DISPLAY", " :77 "};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv session{"XDG_SESSION_TYPE", std::nullopt};
  ScopedEnv xauthority{"XAUTHORITY", std::nullopt};
  FakeProgram fake;
};

// The shell the fake runs in adds these of its own.
std::map<std::string, std::string> child_env(const testing::FakeCall& call) {
  auto env = call.env;
  for (const char* own : {"PWD", "SHLVL", "_", "OLDPWD"}) env.erase(own);
  return env;
}

TEST_F(FakeXpropProbe, ThreeQueriesInAnEnvironmentOfTheirOwnGiveTheRawFacts) {
  auto probed = probe_active_x11_surface();
  ASSERT_TRUE(probed) << verdict(probed);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(*probed, (ActiveSurface{static_cast<std::uint32_t>(::getpid()), *path_basename(self), self, "Notes",
                                    std::string("0x1e00007"), std::nullopt}));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::vector<std::string> active = {"-len", "128", "-root", "_NET_ACTIVE_WINDOW"};
  EXPECT_EQ(calls[0].args, active);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-len", "16384", "-id", "0x1e00007", "_NET_WM_PID",
                                                     "_NET_WM_NAME", "WM_NAME"}));
  EXPECT_EQ(calls[2].args, active);
  // DISPLAY untrimmed, and HOME when there is no XAUTHORITY.
  const std::map<std::string, std::string> expected = {
      {"DISPLAY", " :77 "}, {"LC_ALL", "C"}, {"HOME", home.path().string()}};
  for (const auto& call : calls) EXPECT_EQ(child_env(call), expected);

  // XAUTHORITY, whatever it holds, in place of HOME.
  ScopedEnv set_auth("XAUTHORITY", "");
  ASSERT_TRUE(probe_active_x11_surface());
  EXPECT_EQ(child_env(fake.calls().back()),
            (std::map<std::string, std::string>{{"DISPLAY", " :77 "}, {"LC_ALL", "C"}, {"XAUTHORITY", ""}}));
}

TEST_F(FakeXpropProbe, TheDesktopTypeIsCheckedBeforeAnyXpropRuns) {
  const std::string wayland =
      "surface_probe_unavailable: active-window detection is unavailable on Wayland: xprop can observe only "
      "XWayland windows, not the compositor-wide foreground surface";
  const std::string no_display =
      "surface_probe_unavailable: X11 active-window detection is unavailable: DISPLAY is not set (native Wayland "
      "has no permitted read-only probe)";
  struct Case {
    const char* name;
    std::optional<std::string> wayland_display, session_type, display;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"blank WAYLAND_DISPLAY", "   ", std::nullopt, ":77", "ok"},
      {"X11 session type", std::nullopt, "x11", ":77", "ok"},
      {"WAYLAND_DISPLAY set", "wayland-0", std::nullopt, ":77", wayland},
      {"session type in capitals", std::nullopt, " WAYLAND ", ":77", wayland},
      {"non-UTF-8 WAYLAND_DISPLAY counts as unset", "\xff", std::nullopt, ":77", "ok"},
      {"no DISPLAY", std::nullopt, std::nullopt, std::nullopt, no_display},
      {"blank DISPLAY", std::nullopt, std::nullopt, " \t", no_display},
  };
  for (const auto& c : cases) {
    ScopedEnv w("WAYLAND_DISPLAY", c.wayland_display), s("XDG_SESSION_TYPE", c.session_type), d("DISPLAY", c.display);
    const std::size_t before = fake.call_count();
    EXPECT_EQ(verdict(probe_active_x11_surface()), c.outcome) << c.name;
    if (c.outcome != "ok") {
      EXPECT_EQ(fake.call_count(), before) << c.name;
    }
  }
}

TEST_F(FakeXpropProbe, EachFailureOfXpropEndsTheProbeWithItsOwnText) {
  const std::string notes = window_answer("0x1e00007", ::getpid(), kNotes);
  struct Case {
    const char* name;
    std::size_t call;
    FakeAnswer answer;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"fails with a message", 0, {.stderr_text = "  xprop: unable to open display ':77'\n", .exit_code = 1},
       "surface_probe_unavailable: xprop could not inspect the X11 surface: xprop: unable to open display ':77'"},
      {"fails silently", 1, {.exit_code = 3}, "surface_probe_unavailable: xprop exited unsuccessfully with exit code 3"},
      {"dies of a signal", 0, {.kill_signal = 9}, "surface_probe_unavailable: xprop exited unsuccessfully with signal 9"},
      {"prints 70,000 bytes", 1, {.stdout_text = notes + std::string(70'000, 'x')},
       "surface_metadata_invalid: xprop active-window output exceeded 64 KiB"},
      {"prints exactly 64 KiB", 1, {.stdout_text = notes + std::string(65'536 - notes.size(), ' ')}, "ok"},
      {"non-UTF-8 output", 1, {.stdout_text = notes + "\xc3\x28\n"},
       "surface_probe_unavailable: xprop returned non-UTF-8 window metadata"},
      {"a 17-digit first token", 0, {.stdout_text = "window id # 0x1234567890abcdef0 0x42\n"}, kNoActiveWindow},
      {"window 0x0", 0, {.stdout_text = "window id # 0x0\n"}, kNoActiveWindow},
      {"no pid", 1, {.stdout_text = "_NET_WM_PID:  not found.\n" + std::string(kNotes) + "\n"},
       "surface_probe_unavailable: xprop did not expose _NET_WM_PID for the active X11 window"},
      {"no title", 1, {.stdout_text = window_answer("0x1e00007", ::getpid(), "WM_NAME:  not found.")},
       "surface_probe_unavailable: xprop did not expose a readable _NET_WM_NAME or WM_NAME for the active X11 "
       "window"},
      {"a pid without a process", 1, {.stdout_text = window_answer("0x1e00007", 4194305, kNotes)},
       "surface_probe_unavailable: could not resolve /proc/4194305/exe for the active X11 process: No such file or "
       "directory"},
      {"the focus moves before the third query", 2, {.stdout_text = window_answer("0x2a00001", ::getpid(), kNotes)},
       "surface_probe_unavailable: the active X11 window changed during the surface check"},
      {"the third query finds no window", 2, {.stdout_text = "_NET_ACTIVE_WINDOW:  not found.\n"},
       "surface_probe_unavailable: the active X11 window changed during the surface check"},
  };
  for (const auto& c : cases) {
    FakeProgram one("xprop", {.stdout_text = notes});
    one.answer_call(c.call, c.answer);
    process::set_trusted_program_for_testing("xprop", one.path());
    // Output past a pipe's worth is read as it comes: refused for its size, never as a time-out.
    EXPECT_EQ(verdict(probe_active_x11_surface()), c.outcome) << c.name;
  }
}

TEST_F(FakeXpropProbe, AnXpropThatHangsIsKilledAfterTwoSeconds) {
  fake.answer_call(1, {.stdout_text = "never", .sleep_before_output = std::chrono::seconds(30)});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(verdict(probe_active_x11_surface()),
            "surface_probe_unavailable: xprop timed out after two seconds while inspecting the X11 surface");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(10000));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[1].finished);
  EXPECT_NE(::kill(calls[1].pid, 0), 0) << "the hung xprop was killed and reaped";
}

TEST_F(FakeXpropProbe, ARawControlInTheTitleIsRefusedByValidation) {
  fake.answer_call(1, {.stdout_text = window_answer("0x1e00007", ::getpid(), "_NET_WM_NAME(UTF8_STRING) = \"ding\a\"")});
  auto probed = probe_active_x11_surface();
  ASSERT_TRUE(probed) << verdict(probed);
  EXPECT_EQ(probed->window_title, "ding\a");
  EXPECT_EQ(verdict(validate_surface_facts(*probed)),
            "surface_metadata_invalid: window title contains control characters");
}

TEST(XpropLocation, TheFirstRootOwnedExecutableUnwritableCandidateIsUsed) {
  process::set_trusted_program_for_testing("xprop", std::nullopt);
  testing::TempHome home;
  const auto mine = home.path() / "xprop";
  testing::write_file(mine, "#!/bin/sh\n");
  std::filesystem::permissions(mine, std::filesystem::perms::owner_all);
  const auto link = home.path() / "linked" / "xprop";
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink("/usr/bin/xprop", link);
  using Paths = std::vector<std::filesystem::path>;
  // Owned by the test user (or, run as root, by root but then owner-only and still first).
  if (::geteuid() != 0) {
    EXPECT_EQ(find_trusted_xprop(Paths{mine, "/usr/bin/xprop"}), "/usr/bin/xprop");
  }
  // Root's, but without an execute bit.
  EXPECT_EQ(find_trusted_xprop(Paths{"/etc/passwd", "/bin/xprop"}), "/bin/xprop");
  EXPECT_EQ(find_trusted_xprop(Paths{"/nonexistent/xprop", "/bin/xprop"}), "/bin/xprop");
  // Links are followed to what they name.
  EXPECT_EQ(find_trusted_xprop(Paths{link}), link);
  EXPECT_EQ(find_trusted_xprop(Paths{"/nonexistent/xprop", "/etc/passwd"}), std::nullopt);
  EXPECT_EQ(find_trusted_xprop(), "/usr/bin/xprop");
}

// The real xprop against a private X server and real windows.
class RealDesktopProbe : public testing::TempHomeTest {
 protected:
  void SetUp() override { process::set_trusted_program_for_testing("xprop", std::nullopt); }
  testing::SurfaceDesktop desktop;
};

TEST_F(RealDesktopProbe, TheFactsOfTheActiveWindowAreItsOwn) {
  EXPECT_EQ(verdict(probe_active_x11_surface()), kNoActiveWindow) << "nothing active yet";
  desktop.activate("0x0");
  EXPECT_EQ(verdict(probe_active_x11_surface()), kNoActiveWindow);

  auto notes = desktop.open("notes-app", "Meeting \"notes\"  draft");
  desktop.activate(notes->id());
  auto probed = probe_active_x11_surface();
  ASSERT_TRUE(probed) << verdict(probed);
  EXPECT_EQ(*probed, (ActiveSurface{static_cast<std::uint32_t>(notes->pid()), "notes-app",
                                    (desktop.apps_dir() / "notes-app").string(), "Meeting \"notes\"  draft",
                                    notes->id(), std::nullopt}));
  auto valid = validate_surface_facts(*probed);
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->window_title, "Meeting \"notes\" draft");

  auto long_title = desktop.open("notes-app", std::string(4097, 'T'));
  desktop.activate(long_title->id());
  probed = probe_active_x11_surface();
  ASSERT_TRUE(probed) << verdict(probed);
  EXPECT_EQ(verdict(validate_surface_facts(*probed)), "surface_metadata_invalid: window title exceeds 4096 characters");
}

TEST_F(RealDesktopProbe, ADeletedExecutableIsRefused) {
  auto gone = desktop.open("scratch-app", "Scratch");
  std::filesystem::remove(desktop.apps_dir() / "scratch-app");
  desktop.activate(gone->id());
  auto probed = probe_active_x11_surface();
  ASSERT_TRUE(probed) << verdict(probed);
  EXPECT_TRUE(probed->executable_path.ends_with(" (deleted)")) << probed->executable_path;
  EXPECT_EQ(verdict(validate_surface_facts(*probed)),
            "surface_probe_unavailable: the active process executable has been replaced or deleted");
}

}  // namespace
}  // namespace orrivel::desktop_surface_policy
