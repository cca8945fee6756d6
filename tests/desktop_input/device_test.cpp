// The device layer, the display measurement and the executors in process: concurrent first sends,
// partial writes, the display programs' output, and what the executors refuse on their own
// (arguments the tool rules let through, a spoiled host pin) or at the last moment before writing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge/codec.h"
#include "bridge/cursor.h"
#include "bridge/desktop_surface_policy.h"
#include "bridge/input_halt.h"
#include "bridge/keyboard.h"
#include "bridge/linux_display.h"
#include "bridge/process.h"
#include "bridge/uinput.h"
#include "bridge/uinput_calls.h"
#include "support/fake_program.h"
#include "support/surface_desktop.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

using nlohmann::json;

// The calls of the stand-in's log with their threads: "call\tthread".
std::vector<std::string> logged(const std::filesystem::path& file) {
  std::vector<std::string> out;
  const std::string text = testing::read_file(file);
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = text.substr(at, nl - at);
    line = line.substr(line.find(' ') + 1);
    out.push_back(line.substr(0, line.rfind('\t')));
  }
  return out;
}

std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

constexpr std::size_t kCreationCalls = 1 + 4 + 130 + 2 + 2 + 2 + 1 + 1;

class Device : public testing::TempHomeTest {
 protected:
  // The device an earlier test made is closed before this test's log is set, so the log holds this
  // test's calls alone and begins with the device's creation.
  void SetUp() override {
    uinput::close_device_for_testing();
    uinput::set_test_seam(uinput::TestSeam{.log = log, .fail_call = fail_call, .fail_errno = fail_errno});
  }
  void TearDown() override { uinput::set_test_seam(std::nullopt); }
  std::filesystem::path log = home.path() / "uinput.log";
  std::uint64_t fail_call = 0;
  int fail_errno = 0;
};

TEST_F(Device, FirstSendsAtOnceCreateOneDeviceAndBatchesStayWhole) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (std::uint16_t t = 0; t < 8; ++t)
    threads.emplace_back([t, &failures] {
      const uinput::Batch batch{{uinput::kEvKey, static_cast<std::uint16_t>(30 + t), 1},
                                {uinput::kEvKey, static_cast<std::uint16_t>(30 + t), 0}, uinput::kSynReport};
      if (!uinput::uinput_send(batch)) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  const auto lines = logged(log);
  EXPECT_EQ(count_prefix(lines, "open "), 1u);
  ASSERT_EQ(lines.size(), kCreationCalls + 8 * 3);
  // Each batch's three records follow one another: press, release and report of one key.
  for (std::size_t at = kCreationCalls; at < lines.size(); at += 3) {
    const std::string press = lines[at].substr(0, lines[at].find('\t'));
    const std::string code = press.substr(6 + 32 + 4, 4);
    EXPECT_EQ(lines[at + 1].substr(6 + 32 + 4, 4), code) << lines[at + 1];
    EXPECT_TRUE(lines[at + 2].starts_with("write 00000000000000000000000000000000" "0000000000000000"))
        << lines[at + 2];
  }
}

TEST_F(Device, ABatchStopsAtItsFailedWriteAndAnEmptyOneStillCreatesTheDevice) {
  EXPECT_TRUE(uinput::uinput_send({}));
  auto lines = logged(log);
  EXPECT_EQ(lines.size(), kCreationCalls);
  uinput::set_test_seam(uinput::TestSeam{.log = log, .fail_call = 3, .fail_errno = EIO});
  const uinput::Batch move{{uinput::kEvAbs, 0, 5}, {uinput::kEvAbs, 1, 6}, uinput::kSynReport};
  auto sent = uinput::uinput_send(move);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "write input_event: Input/output error (os error 5)");
  lines = logged(log);
  ASSERT_EQ(lines.size(), 3u);  // the device stays: two delivered, the third refused
  EXPECT_NE(lines[2].find(" -> EIO"), std::string::npos);
  // The device is still there for the next send.
  EXPECT_TRUE(uinput::uinput_send(move));
  EXPECT_EQ(logged(log).size(), 6u);
}

TEST_F(Device, AWriteFailingInsideAKeyBatchReleasesWhatIsHeld) {
  ASSERT_TRUE(uinput::uinput_send({}));
  uinput::set_test_seam(uinput::TestSeam{.log = log, .fail_call = 3, .fail_errno = EIO});
  auto hold = uinput::DeviceHold::acquire();
  ASSERT_TRUE(hold);
  // Shift and the key are down when the key's release fails.
  const uinput::Batch shifted{{1, 42, 1}, {1, 35, 1}, {1, 35, 0}, {1, 42, 0}, uinput::kSynReport};
  const std::vector<uinput::Batch> batches{shifted};
  EXPECT_FALSE(uinput::write_releasing_on_failure(*hold, batches));
  const auto lines = logged(log);
  auto ev = [](int code, int value) {
    return "write " + std::string(32, '0') + "0100" + fmt::format("{:02x}00", code) + fmt::format("{:02x}000000", value);
  };
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[2].starts_with(ev(35, 0) + " -> EIO")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with(ev(35, 0))) << lines[3];
  EXPECT_TRUE(lines[4].starts_with(ev(42, 0))) << lines[4];
  EXPECT_TRUE(lines[5].starts_with("write " + std::string(48, '0'))) << lines[5];
}

// ---- Display ----

TEST(Display, DimensionsComeFromTheFirstUsableLine) {
  using linux_display::ScreenSize;
  struct Case {
    std::string output;
    std::optional<ScreenSize> size;
  };
  const std::vector<Case> xdpyinfo = {
      {"screen #0:\n  dimensions:    1280x1024 pixels (338x270 millimeters)\n", ScreenSize{1280, 1024}},
      {"  dimensions:    0x0 pixels\r\n  dimensions:    2560x1440 pixels\n", ScreenSize{2560, 1440}},
      // A first word without "x" abandons the program at once.
      {"  dimensions:    wide pixels\n  dimensions:    2560x1440 pixels\n", std::nullopt},
      {"  dimensions:\n", std::nullopt},
      {"  Dimensions:    800x600 pixels\n", std::nullopt},
      {"  dimensions:    8a0x600 pixels\n", std::nullopt},
  };
  for (const auto& c : xdpyinfo) EXPECT_EQ(linux_display::parse_xdpyinfo_dimensions(c.output), c.size) << c.output;
  const std::vector<Case> xrandr = {
      {"Screen 0: minimum 8 x 8, current 1920 x 1200, maximum 32767 x 32767\n", ScreenSize{1920, 1200}},
      {"Screen 0: minimum 8 x 8, current 0 x 0, maximum 1 x 1\nScreen 1: current 800 x 600, maximum 9 x 9\n",
       ScreenSize{800, 600}},
      // "by" in place of "x" ends in the fallback, whatever follows.
      {"Screen 0: current 1920 by 1080, max\nScreen 1: current 800 x 600\n", std::nullopt},
      {"Screen 0: current 1920\n", std::nullopt},
      {"Screen 0: minimum 8 x 8\n", std::nullopt},
  };
  for (const auto& c : xrandr) EXPECT_EQ(linux_display::parse_xrandr_current(c.output), c.size) << c.output;
}

TEST(Display, AQueryThatHangsOrFailsGivesNoAnswerWithinItsBound) {
  testing::FakeProgram hung("xdpyinfo", {.stdout_text = "  dimensions: 10x10 pixels\n",
                                         .sleep_before_output = std::chrono::seconds(60)});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(linux_display::run_display_query("xdpyinfo", std::nullopt), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, linux_display::kQueryTimeLimit + std::chrono::seconds(3));

  testing::FakeProgram failing("xrandr", {.stdout_text = "Screen 0: current 800 x 600\n", .exit_code = 1});
  EXPECT_EQ(linux_display::run_display_query("xrandr", "--current"), std::nullopt);
  failing.answer({.stdout_text = "Screen 0: current 800 x 600\n"});
  EXPECT_EQ(linux_display::run_display_query("xrandr", "--current"), "Screen 0: current 800 x 600\n");
  EXPECT_EQ(failing.calls().back().args, std::vector<std::string>{"--current"});
  // The whole measurement: xdpyinfo hangs, then xrandr answers; kept for the process.
  EXPECT_EQ(linux_display::display_size(), (linux_display::ScreenSize{800, 600}));
  failing.answer({.stdout_text = "Screen 0: current 640 x 480\n"});
  EXPECT_EQ(linux_display::display_size(), (linux_display::ScreenSize{800, 600}));
}

// ---- Executors ----

class Executors : public Device {
 protected:
  void SetUp() override {
    Device::SetUp();
    // An earlier test's private X server may have had this one's display number.
    desktop_surface_policy::forget_screen_counts_for_testing();
    exe = home.path() / ".host-copy";
    std::filesystem::copy_file("/bin/true", exe);
    auto made = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(exe));
    ASSERT_TRUE(made) << made.error().message;
    pin = *made;
    window = desktop.open("notes-app", "Draft");
    desktop.activate(window->id());
    auto vetted = desktop_surface_policy::vet_foreground_surface();
    ASSERT_TRUE(vetted) << vetted.error().message;
    expected = *vetted;
    // No seat manager unless a test says so, whatever runs on the machine.
    std::filesystem::create_directories(seats);
    desktop_surface_policy::set_seats_dir_for_testing(seats);
  }
  void TearDown() override {
    desktop_surface_policy::set_grab_read_for_testing(nullptr);
    desktop_surface_policy::set_seats_dir_for_testing(std::nullopt);
    release_halt();
    Device::TearDown();
  }
  const std::filesystem::path seats = home.path() / "seats";
  std::filesystem::path exe;
  local_tool_host::HostPin pin;
  testing::SurfaceDesktop desktop;
  std::unique_ptr<testing::SurfaceWindow> window;
  desktop_surface_policy::ExpectedSurface expected;

  // A fake set as the trusted copy of a read-only X11 tool for the test's length.
  struct TrustedFake {
    explicit TrustedFake(const char* name) : name(name), fake(name) {
      process::set_trusted_program_for_testing(name, fake.path());
    }
    ~TrustedFake() { process::set_trusted_program_for_testing(name, std::nullopt); }
    std::string name;
    testing::FakeProgram fake;
  };
  // The seven input tools, each asked once, in this order: keys typed and pressed, a move, a
  // relative move, a click, a scroll and a drag, all to safe places.
  std::vector<std::string> input_tools() {
    return {verdict(keyboard::keyboard_type_tool(pin, "ls", &expected)),
            verdict(keyboard::keyboard_press_tool(pin, "enter", std::nullopt, &expected)),
            verdict(cursor::cursor_move_tool(pin, 650, 50, &expected)),
            verdict(cursor::cursor_move_relative_tool(pin, 10, 0, &expected)),
            verdict(cursor::cursor_click_tool(pin, "left", &expected)),
            verdict(cursor::cursor_scroll_tool(pin, 0, 120, &expected)),
            verdict(cursor::cursor_drag_tool(pin, 650, 50, "left", &expected))};
  }
  // One answer of the fake and what the tools then answer.
  struct Case {
    const char* name;
    testing::FakeAnswer answer;
    std::string outcome;
  };
  static std::string verdict(const Result<json>& r) {
    return r ? std::string("ok") : r.error().kind + ": " + r.error().message;
  }
  // The fake's last call was asked as xprop is: these words, in an environment of the display and
  // the locale alone.
  void expect_asked_as_xprop(const testing::FakeProgram& fake, const std::vector<std::string>& args) const {
    const auto calls = fake.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().args, args);
    auto env = calls.back().env;
    for (const char* own : {"PWD", "SHLVL", "_", "OLDPWD"}) env.erase(own);  // the fake's shell adds these
    EXPECT_EQ(env, (std::map<std::string, std::string>{
                       {"DISPLAY", desktop.display()}, {"LC_ALL", "C"}, {"HOME", home.path().string()}}));
  }
};

TEST_F(Executors, TheirOwnChecksAnswerWhatTheToolRulesLetThrough) {
  auto refused = [](const Result<json>& r) { return r ? std::string("ok") : r.error().kind + ": " + r.error().message; };
  EXPECT_EQ(refused(cursor::cursor_click_tool(pin, "primary", &expected)),
            "invalid_args: unknown mouse button primary; use left|right|middle");
  EXPECT_EQ(refused(cursor::cursor_scroll_tool(pin, 0, 0, &expected)),
            "invalid_args: scroll needs a non-zero horizontal or vertical amount");
  EXPECT_EQ(refused(cursor::cursor_scroll_tool(pin, 20000, 50000, &expected)),
            "invalid_args: horizontal scroll of 20000 exceeds the 10000 limit");
  EXPECT_EQ(refused(cursor::cursor_move_relative_tool(pin, 20000.5, 0, &expected)),
            "invalid_args: relative movement exceeds 20000 points");
  EXPECT_EQ(refused(cursor::cursor_move_tool(pin, std::nan(""), 1, &expected)),
            "invalid_args: cursor coordinates must be finite");
  EXPECT_EQ(refused(keyboard::keyboard_type_tool(pin, std::string(4001, 'a'), &expected)),
            "invalid_args: text must be 1..=4000 characters");
  for (std::string key : {std::string(33, 'a'), std::string("   ")})
    EXPECT_EQ(refused(keyboard::keyboard_press_tool(pin, key, std::nullopt, &expected)),
              "invalid_args: key must be 1..=32 characters");
  EXPECT_EQ(logged(log), std::vector<std::string>{});

  // " Right " is the right button; a 32-character key is still a key (unknown here).
  EXPECT_EQ(cursor::cursor_click_tool(pin, " Right ", &expected), (json{{"clicked", true}}));
  auto lines = logged(log);
  ASSERT_EQ(lines.size(), kCreationCalls + 4);
  EXPECT_TRUE(lines[kCreationCalls].starts_with("write " + std::string(32, '0') + "01001101" "01000000"))
      << lines[kCreationCalls];
  EXPECT_EQ(refused(keyboard::keyboard_press_tool(pin, std::string(32, 'a'), std::nullopt, &expected)),
            "uinput: unknown key \"" + std::string(32, 'a') + "\"");
  EXPECT_EQ(keyboard::keyboard_type_tool(pin, std::string(4000, 'a'), &expected), (json{{"typedChars", 4000}}));
}

TEST_F(Executors, ASpoiledHostPinEndsEveryToolFirst) {
  testing::write_file(exe, "changed");
  std::vector<Result<json>> answers{
      cursor::cursor_position_tool(pin),
      cursor::cursor_move_tool(pin, std::nan(""), 0, &expected),
      cursor::cursor_click_tool(pin, "primary", &expected),
      cursor::cursor_scroll_tool(pin, 0, 0, &expected),
      cursor::cursor_move_relative_tool(pin, 1e9, 0, &expected),
      cursor::cursor_drag_tool(pin, std::nan(""), 0, "primary", &expected),
      keyboard::keyboard_type_tool(pin, "", &expected),
      keyboard::keyboard_press_tool(pin, "   ", std::nullopt, &expected),
  };
  for (const auto& a : answers) {
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, "host_integrity_failed") << a.error().message;
  }
  EXPECT_EQ(logged(log), std::vector<std::string>{});
}

// A click and a scroll read the real pointer with the trusted xdotool, here a fake set as that
// program; whatever keeps the position from being read refuses both, and nothing is written.
TEST_F(Executors, AClickOrAScrollWhosePointerCannotBeReadWritesNothing) {
  auto terminal = desktop.open("xterm", "Home", {"--at", "300,10,200,100"});
  TrustedFake trusted("xdotool");
  testing::FakeProgram& xdotool = trusted.fake;
  const std::string unread = "surface_probe_unavailable: the pointer's position could not be read: ";
  const std::string location = "X=350\nY=50\nSCREEN=0\nWINDOW=1\n";
  const std::vector<Case> cases = {
      {"fails with a message", {.stderr_text = "Error: Can't open display: :9\n", .exit_code = 1},
       unread + "xdotool could not inspect the X11 surface: Error: Can't open display: :9"},
      {"no Y", {.stdout_text = "X=350\nSCREEN=0\n"}, unread + "xdotool did not report X and Y"},
      {"a Y that is no number", {.stdout_text = "X=650\nY=5O\nY=50\n"}, unread + "xdotool did not report X and Y"},
      {"hangs", {.stdout_text = location, .sleep_before_output = std::chrono::seconds(30)},
       unread + "xdotool timed out after two seconds while inspecting the X11 surface"},
      {"over the terminal", {.stdout_text = location},
       "surface_blocked: real-host desktop control is blocked while the window under the pointer is a terminal, "
       "shell, or scripting host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xdotool.answer(c.answer);
    EXPECT_EQ(verdict(cursor::cursor_click_tool(pin, "left", &expected)), c.outcome);
    EXPECT_EQ(verdict(cursor::cursor_scroll_tool(pin, 0, 120, &expected)), c.outcome);
  }
  EXPECT_EQ(logged(log), std::vector<std::string>{});
  expect_asked_as_xprop(xdotool, std::vector<std::string>{"getmouselocation", "--shell"});

  // The answer of a safe point lets both through.
  xdotool.answer({.stdout_text = "X=650\nY=50\n"});
  EXPECT_EQ(cursor::cursor_click_tool(pin, "left", &expected), (json{{"clicked", true}}));
}

// The pointer tools count the display's X screens with the trusted xdpyinfo, here a fake set as
// that program: a count that cannot be read refuses every pointer tool, and nothing is written.
TEST_F(Executors, APointerToolWhoseScreenCountCannotBeReadWritesNothing) {
  TrustedFake trusted("xdpyinfo");
  testing::FakeProgram& xdpyinfo = trusted.fake;
  const std::string unread = "surface_probe_unavailable: the number of X screens could not be read: ";
  const std::string head = "name of display:    " + desktop.display() + "\n";
  const std::vector<Case> cases = {
      {"fails with a message", {.stderr_text = "xdpyinfo:  unable to open display\n", .exit_code = 1},
       unread + "xdpyinfo could not inspect the X11 surface: xdpyinfo:  unable to open display"},
      {"no count", {.stdout_text = head + "default screen number:    0\n"},
       unread + "xdpyinfo did not report the number of screens"},
      {"hangs", {.stdout_text = head + "number of screens:    1\n", .sleep_before_output = std::chrono::seconds(30)},
       unread + "xdpyinfo timed out after two seconds while inspecting the X11 surface"},
      // Past the display measurement's 1 MiB, the head is not taken for the whole.
      {"too long", {.stdout_text = head + "number of screens:    1\n" + std::string(1 << 20, 'v')},
       unread + "xdpyinfo display description exceeded 1 MiB"},
      {"two screens", {.stdout_text = head + "number of screens:    2\n"},
       "surface_probe_unavailable: desktop control judges one X screen, and this display has 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xdpyinfo.answer(c.answer);
    EXPECT_EQ(verdict(cursor::cursor_move_tool(pin, 650, 50, &expected)), c.outcome);
    EXPECT_EQ(verdict(cursor::cursor_drag_tool(pin, 650, 50, "left", &expected)), c.outcome);
    EXPECT_EQ(verdict(cursor::cursor_click_tool(pin, "left", &expected)), c.outcome);
    EXPECT_EQ(verdict(cursor::cursor_scroll_tool(pin, 0, 120, &expected)), c.outcome);
  }
  EXPECT_EQ(logged(log), std::vector<std::string>{});
  expect_asked_as_xprop(xdpyinfo, std::vector<std::string>{});
  // The position asks for no count.
  EXPECT_TRUE(cursor::cursor_position_tool(pin));
}

// Keys read the X input focus with the trusted xdotool, here a fake set as that program; whatever
// keeps the focus from being read refuses typing and pressing alike, and nothing is written.
TEST_F(Executors, AKeyboardFocusThatCannotBeReadWritesNothing) {
  TrustedFake trusted("xdotool");
  testing::FakeProgram& xdotool = trusted.fake;
  // The focus on the active window, as xdotool writes it: in decimal.
  const std::string focused = std::to_string(std::stoull(window->id(), nullptr, 16)) + "\n";
  const std::string unread = "surface_probe_unavailable: the keyboard focus could not be read: ";
  const std::string no_number = unread + "xdotool did not report one window number";
  const std::vector<Case> cases = {
      {"fails with a message", {.stderr_text = "Error: Can't open display: :9\n", .exit_code = 1},
       unread + "xdotool could not inspect the X11 surface: Error: Can't open display: :9"},
      {"silent", {}, no_number},
      {"the window in hexadecimal", {.stdout_text = window->id() + "\n"}, no_number},
      {"the window twice", {.stdout_text = focused + focused}, no_number},
      {"a word after the window", {.stdout_text = focused.substr(0, focused.size() - 1) + " focused\n"}, no_number},
      {"hangs", {.stdout_text = focused, .sleep_before_output = std::chrono::seconds(30)},
       unread + "xdotool timed out after two seconds while inspecting the X11 surface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xdotool.answer(c.answer);
    EXPECT_EQ(verdict(keyboard::keyboard_type_tool(pin, "ls", &expected)), c.outcome);
    EXPECT_EQ(verdict(keyboard::keyboard_press_tool(pin, "enter", std::nullopt, &expected)), c.outcome);
  }
  EXPECT_EQ(logged(log), std::vector<std::string>{});
  expect_asked_as_xprop(xdotool, std::vector<std::string>{"getwindowfocus", "-f"});

  // The active window's number lets both through.
  xdotool.answer({.stdout_text = focused});
  EXPECT_EQ(keyboard::keyboard_type_tool(pin, "ls", &expected), (json{{"typedChars", 2}}));
  EXPECT_EQ(keyboard::keyboard_press_tool(pin, "enter", std::nullopt, &expected),
            (json{{"key", "enter"}, {"pressed", true}}));
}

// The grabs are read in process; here the read's seam stands in for the server. Whatever keeps
// them from being judged refuses all seven tools, and nothing is written.
TEST_F(Executors, GrabsThatCannotBeReadWriteNothing) {
  using desktop_surface_policy::InputGrabs;
  const std::string unread = "surface_probe_unavailable: the keyboard and pointer grabs could not be read: ";
  const InputGrabs free{desktop_surface_policy::kGrabNotViewable, desktop_surface_policy::kGrabNotViewable};
  struct GrabCase {
    const char* name;
    Result<InputGrabs> read;
    std::string outcome;
  };
  InputGrabs granted = free;
  granted.pointer_status = 0;
  const std::vector<GrabCase> cases = {
      {"fails",
       fail("surface_probe_unavailable", "the keyboard and pointer grabs could not be read: the X server refused "
                                         "GrabKeyboard (error 3)"),
       unread + "the X server refused GrabKeyboard (error 3)"},
      {"an unexpected status", granted, unread + "the X server answered the pointer grab with Success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_surface_policy::set_grab_read_for_testing([read = c.read](std::string_view) { return read; });
    EXPECT_EQ(input_tools(), std::vector<std::string>(7, c.outcome));
  }
  EXPECT_EQ(logged(log), std::vector<std::string>{});

  // A read that hangs: the first tool waits its two seconds, the others find it still waiting.
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  desktop_surface_policy::set_grab_read_for_testing([answered, free](std::string_view) -> Result<InputGrabs> {
    answered.wait_for(std::chrono::seconds(60));
    return free;
  });
  std::vector<std::string> hung(7, unread + "an earlier read of the display has not finished");
  hung[0] = unread + "the X server did not answer within two seconds";
  EXPECT_EQ(input_tools(), hung);
  EXPECT_EQ(logged(log), std::vector<std::string>{});
  answer.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Result<json> typed = json();
  do typed = keyboard::keyboard_type_tool(pin, "ls", &expected);
  while (!typed && typed.error().message.ends_with("has not finished") && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(typed, (json{{"typedChars", 2}}));
}

// Where a seat manager runs (the seats folder holds an entry), the login session is read with the
// trusted loginctl, here a fake set as that program: only the active, unlocked session of seat0 on
// DISPLAY's display lets input through.
TEST_F(Executors, InputGoesAheadOnlyFromTheUnlockedLoginSessionInFrontOfItsSeat) {
  TrustedFake trusted("loginctl");
  testing::FakeProgram& loginctl = trusted.fake;
  const std::string display = desktop.display();
  const std::string front = "Active=yes\nLockedHint=no\nSeat=seat0\nDisplay=" + display + "\n";
  // Each refused tool asks once, at its guard.
  auto three_tools = [&] {
    return std::vector<std::string>{verdict(keyboard::keyboard_type_tool(pin, "ls", &expected)),
                                    verdict(cursor::cursor_click_tool(pin, "left", &expected)),
                                    verdict(cursor::cursor_move_tool(pin, 650, 50, &expected))};
  };
  const std::string blocked = "surface_blocked: real-host desktop control is blocked ";
  const std::string unread = "surface_probe_unavailable: the login session could not be read: ";
  const std::string bad_answer = unread + "loginctl did not answer Active, LockedHint, Seat and Display once each";
  const std::vector<Case> cases = {
      {"not in front", {.stdout_text = "Active=no\nLockedHint=no\nSeat=seat0\nDisplay=" + display + "\n"},
       blocked + "while this login session is not the one in front of its seat"},
      {"locked", {.stdout_text = "Active=yes\nLockedHint=yes\nSeat=seat0\nDisplay=" + display + "\n"},
       blocked + "while this login session is locked"},
      {"no seat", {.stdout_text = "Active=yes\nLockedHint=no\nSeat=\nDisplay=\n"},
       blocked + "from a login session without a seat, which the input device never reaches"},
      {"another seat", {.stdout_text = "Active=yes\nLockedHint=no\nSeat=seat1\nDisplay=" + display + "\n"},
       blocked + "while this login session is not the one in front of its seat"},
      {"another display", {.stdout_text = "Active=yes\nLockedHint=no\nSeat=seat0\nDisplay=:4242\n"},
       blocked + "on a display other than this login session's own (" + display + ", the session's :4242)"},
      {"a key twice", {.stdout_text = front + "Active=no\n"}, bad_answer},
      {"fails", {.stderr_text = "Could not get properties: Unit name auto is not valid.\n", .exit_code = 1},
       unread + "loginctl could not inspect the X11 surface: Could not get properties: Unit name auto is not valid."},
      {"hangs", {.stdout_text = front, .sleep_before_output = std::chrono::seconds(30)},
       unread + "loginctl timed out after two seconds while inspecting the X11 surface"},
  };
  testing::write_file(seats / "seat0", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loginctl.answer(c.answer);
    EXPECT_EQ(three_tools(), std::vector<std::string>(3, c.outcome));
  }
  EXPECT_EQ(logged(log), std::vector<std::string>{});
  expect_asked_as_xprop(loginctl, {"show-session", "auto", "-p", "Active", "-p", "LockedHint", "-p", "Seat", "-p",
                                   "Display"});

  // The session in front, its lines in either order, goes ahead: asked at the guard and again at
  // the re-check.
  for (const std::string& answer : {front, "Display=" + display + "\nSeat=seat0\nLockedHint=no\nActive=yes\n"}) {
    loginctl.answer({.stdout_text = answer});
    const std::size_t before = loginctl.call_count();
    EXPECT_EQ(three_tools(), std::vector<std::string>(3, "ok"));
    EXPECT_EQ(loginctl.call_count(), before + 6);
  }
  // Without a seat manager nothing is asked.
  std::filesystem::remove(seats / "seat0");
  loginctl.answer({.exit_code = 1});
  const std::size_t before = loginctl.call_count();
  EXPECT_EQ(three_tools(), std::vector<std::string>(3, "ok"));
  EXPECT_EQ(loginctl.call_count(), before);
}

// The halt engaged while the re-check's last read runs (the session's loginctl, a fake that waits
// until the test has engaged it), after the device was made: the gate comes after every read, so
// nothing is written.
TEST_F(Executors, AHaltDuringTheReChecksReadsWritesNothing) {
  TrustedFake trusted("loginctl");
  testing::FakeProgram& loginctl = trusted.fake;
  testing::write_file(seats / "seat0", "");
  const std::string front = "Active=yes\nLockedHint=no\nSeat=seat0\nDisplay=" + desktop.display() + "\n";
  loginctl.answer({.stdout_text = front});
  const std::vector<std::pair<const char*, std::function<Result<json>()>>> tools = {
      {"keyboard.press", [&] { return keyboard::keyboard_press_tool(pin, "a", std::nullopt, &expected); }},
      {"cursor.click", [&] { return cursor::cursor_click_tool(pin, "left", &expected); }},
  };
  int round = 0;
  for (const auto& [name, tool] : tools) {
    SCOPED_TRACE(name);
    // The guard asks first; the re-check's call is the next.
    const std::size_t recheck = loginctl.call_count() + 1;
    const std::filesystem::path halted = home.path() / ("halted-" + std::to_string(round++));
    loginctl.answer_call(recheck, {.stdout_text = front, .wait_for_file = halted});
    std::thread halter([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (loginctl.call_count() <= recheck && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (loginctl.call_count() > recheck) engage_halt("test halt", false);
      testing::write_file(halted, "");
    });
    const auto answer = tool();
    halter.join();
    ASSERT_FALSE(answer) << *answer;
    EXPECT_EQ(answer.error().kind, "input_halted") << answer.error().message;
    EXPECT_EQ(logged(log).size(), kCreationCalls) << "written after the device was made";
    release_halt();
  }
}

// Waits until the log holds a line starting with `prefix` (the stand-in writes each as it happens).
void wait_for_line(const std::filesystem::path& log, const std::string& prefix) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count_prefix(logged(log), prefix) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no " << prefix;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

const std::string kLeftPress = "write " + std::string(32, '0') + "01001001" "01000000";
const std::string kLeftRelease = "write " + std::string(32, '0') + "01001001" "00000000";

TEST_F(Executors, AKeyBatchDuringADragLandsAfterItsRelease) {
  std::thread drag([&] { EXPECT_TRUE(cursor::cursor_drag_tool(pin, 100, 100, "left", &expected)); });
  wait_for_line(log, kLeftPress);
  std::thread key([&] { EXPECT_TRUE(keyboard::keyboard_press_tool(pin, "a", std::nullopt, &expected)); });
  drag.join();
  key.join();
  const auto lines = logged(log);
  std::size_t release = 0, first_key = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(kLeftRelease)) release = i;
    if (!first_key && lines[i].ends_with("\tkeyboard-keyboard.press")) first_key = i;
  }
  ASSERT_GT(release, 0u);
  EXPECT_EQ(first_key, release + 2);
  EXPECT_EQ(lines.size(), release + 2 + 3);
}

TEST_F(Executors, AFocusChangeWhileACallWaitsBehindADragRefusesItBeforeItWrites) {
  auto other = desktop.open("paint-app", "Canvas");
  // The drag's release waits until the focus has moved, so the key press, however slow its own
  // surface check, is queued behind a drag that still holds the device.
  std::promise<void> focus_moved;
  std::shared_future<void> moved = focus_moved.get_future().share();
  const std::string release_record = kLeftRelease.substr(std::string_view("write ").size());
  uinput::set_test_seam(uinput::TestSeam{.log = log, .before_write = [&](std::span<const std::uint8_t> record) {
    if (hex_encode(record) == release_record) moved.wait_for(std::chrono::seconds(60));
  }});
  std::thread drag([&] { EXPECT_TRUE(cursor::cursor_drag_tool(pin, 100, 100, "left", &expected)); });
  wait_for_line(log, kLeftPress);
  Result<json> pressed = json();
  std::thread key([&] { pressed = keyboard::keyboard_press_tool(pin, "a", std::nullopt, &expected); });
  // Its guard passed on the vetted window; it now waits for the device.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (uinput::device_waiters() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::size_t waiting = uinput::device_waiters();
  if (waiting == 1u) desktop.activate(other->id());
  focus_moved.set_value();
  drag.join();
  key.join();
  ASSERT_EQ(waiting, 1u) << "the key press never queued behind the drag";
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error().kind, "surface_probe_unavailable");
  EXPECT_EQ(pressed.error().message, "the active X11 window changed during the surface check");
  const auto lines = logged(log);
  EXPECT_TRUE(lines.back().starts_with("write " + std::string(48, '0'))) << lines.back();
  EXPECT_EQ(count_prefix(lines, kLeftRelease), 1u);
  for (const auto& l : lines) EXPECT_FALSE(l.ends_with("\tkeyboard-keyboard.press")) << l;
}

// The focus moved once a key press holds the device (at the device's creation, after its guard):
// its re-check reads the focus again, and anything but the focus its guard judged refuses it
// before it writes. The fixture closes the device first, so that each case creates it.
struct FocusMove {
  const char* name;
  bool pointer_root;  // the keys follow the pointer, which starts over the active window
  std::function<void(const testing::SurfaceDesktop&, const testing::SurfaceWindow& active,
                     const testing::SurfaceWindow& terminal)>
      move;
};
// The case's name, which gtest shows in the test's name; its bytes would hold addresses.
void PrintTo(const FocusMove& c, std::ostream* os) { *os << c.name; }

std::vector<FocusMove> focus_moves() {
  using Desktop = const testing::SurfaceDesktop&;
  using Window = const testing::SurfaceWindow&;
  return {
      {"ToATerminal", false, [](Desktop d, Window, Window terminal) { d.focus(terminal.id()); }},
      // Inside the active window as well, but not the window the guard judged.
      {"InsideTheActiveWindow", false, [](Desktop d, Window active, Window) { d.focus(active.child_id()); }},
      {"UnderPointerRootToTheTerminal", true, [](Desktop d, Window, Window) { d.place_pointer(350, 50); }},
  };
}

class KeyboardReCheck : public Executors, public ::testing::WithParamInterface<FocusMove> {};

TEST_P(KeyboardReCheck, AFocusMovedAfterTheGuardIsRefusedBeforeTheFirstWrite) {
  const FocusMove& c = GetParam();
  auto terminal = desktop.open("xterm", "Home", {"--at", "300,10,200,100"});
  if (c.pointer_root) {
    desktop.focus("pointerroot");
    desktop.place_pointer(50, 50);
  }
  uinput::set_test_seam(uinput::TestSeam{.log = log, .after_call = [&](std::uint64_t number) {
    if (number == kCreationCalls) c.move(desktop, *window, *terminal);
  }});
  const auto pressed = keyboard::keyboard_press_tool(pin, "a", std::nullopt, &expected);
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error().kind, "surface_blocked");
  EXPECT_EQ(pressed.error().message,
            "real-host desktop control is blocked while the keyboard focus is on a window other than the active window");
  EXPECT_EQ(logged(log).size(), kCreationCalls) << "written after the device's creation";
}

INSTANTIATE_TEST_SUITE_P(Executors, KeyboardReCheck, ::testing::ValuesIn(focus_moves()),
                         [](const ::testing::TestParamInfo<FocusMove>& info) { return std::string(info.param.name); });

// Another program takes both grabs once an operation holds the device (at the device's creation,
// after its guard): its re-check reads the grabs again and refuses before the first write.
struct GrabbingTool {
  const char* name;
  const char* device;  // whose grab refuses it
  std::function<Result<json>(const local_tool_host::HostPin&, const desktop_surface_policy::ExpectedSurface*)> run;
};
void PrintTo(const GrabbingTool& c, std::ostream* os) { *os << c.name; }

class GrabReCheck : public Executors, public ::testing::WithParamInterface<GrabbingTool> {};

TEST_P(GrabReCheck, AGrabTakenAfterTheGuardIsRefusedBeforeTheFirstWrite) {
  std::unique_ptr<testing::SurfaceWindow> prompt;
  uinput::set_test_seam(uinput::TestSeam{.log = log, .after_call = [&](std::uint64_t number) {
    if (number == kCreationCalls) prompt = desktop.open("prompt-app", "Question", {"--at", "400,400,200,100", "--grab"});
  }});
  const auto answer = GetParam().run(pin, &expected);
  ASSERT_TRUE(prompt) << "the device was not made";
  ASSERT_FALSE(answer) << *answer;
  EXPECT_EQ(verdict(answer), std::string("surface_blocked: real-host desktop control is blocked while a program holds ") +
                                 GetParam().device +
                                 " (a lock screen, a password prompt or an open menu, the active application's own too)");
  EXPECT_EQ(logged(log).size(), kCreationCalls) << "written after the device's creation";
}

INSTANTIATE_TEST_SUITE_P(
    Executors, GrabReCheck,
    ::testing::Values(
        GrabbingTool{"KeyboardPress", "the keyboard",
                     [](const auto& pin, const auto* expected) {
                       return keyboard::keyboard_press_tool(pin, "a", std::nullopt, expected);
                     }},
        GrabbingTool{"CursorClick", "the pointer",
                     [](const auto& pin, const auto* expected) { return cursor::cursor_click_tool(pin, "left", expected); }},
        GrabbingTool{"CursorDrag", "the pointer",
                     [](const auto& pin, const auto* expected) {
                       return cursor::cursor_drag_tool(pin, 650, 50, "left", expected);
                     }}),
    [](const ::testing::TestParamInfo<GrabbingTool>& info) { return std::string(info.param.name); });

// ---- The real device, where this machine lets the test user write it ----

TEST(RealDevice, OneDeviceIsListedAndABatchReadsBack) {
  if (::access("/dev/uinput", W_OK) != 0)
    GTEST_SKIP() << "/dev/uinput is not writable here (" << std::strerror(errno) << "); the stand-in covers the calls";
  // A device the stand-in made for an earlier test would be taken for the real one.
  uinput::close_device_for_testing();
  ASSERT_TRUE(uinput::uinput_send({}));
  const std::string devices = testing::read_file("/proc/bus/input/devices");
  std::size_t count = 0;
  for (std::size_t at = devices.find(uinput::kDeviceName); at != std::string::npos;
       at = devices.find(uinput::kDeviceName, at + 1))
    ++count;
  EXPECT_EQ(count, 1u);
  // The handler of our device: its event node, read back after one key batch.
  const std::size_t name_at = devices.find(uinput::kDeviceName);
  const std::size_t handlers = devices.find("Handlers=", name_at);
  const std::size_t event = devices.find("event", handlers);
  ASSERT_NE(event, std::string::npos);
  const std::string node = "/dev/input/" + devices.substr(event, devices.find_first_of(" \n", event) - event);
  const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << node;
  ASSERT_TRUE(uinput::uinput_send(uinput::Batch{{uinput::kEvKey, 30, 1}, {uinput::kEvKey, 30, 0}, uinput::kSynReport}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::array<std::uint8_t, 24 * 8> buffer{};
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  ASSERT_GE(n, 24 * 3);
  EXPECT_EQ(buffer[16], 1);
  EXPECT_EQ(buffer[18], 30);
  EXPECT_EQ(buffer[20], 1);
}

}  // namespace
}  // namespace orrivel
