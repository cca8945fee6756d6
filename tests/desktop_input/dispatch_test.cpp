// The pointer and keyboard tools through the `dispatch` driver on a private X server with an
// ordinary window in front: what each call writes to the virtual input device, as the uinput
// stand-in logs it (set-up requests with their records, then the 24-byte events), and what it
// answers.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <fmt/format.h>

#include "bridge/json_strict.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/surface_desktop.h"

extern char** environ;

namespace orrivel {
namespace strict = ::orrivel::json;
namespace {

using nlohmann::json;

// One line of the stand-in's log: the call as logged, the thread that made it and when.
struct LogLine {
  std::uint64_t number = 0;
  std::string call;
  std::string thread;
  std::int64_t ns = 0;
};

std::vector<LogLine> read_log(const std::filesystem::path& file) {
  std::vector<LogLine> out;
  const std::string text = testing::read_file(file);
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = text.substr(at, nl - at);
    const auto space = line.find(' '), tab1 = line.find('\t'), tab2 = line.rfind('\t');
    EXPECT_TRUE(space != std::string::npos && tab1 != std::string::npos && tab2 > tab1) << line;
    if (tab2 <= tab1) continue;
    out.push_back({std::stoull(line.substr(0, space)), line.substr(space + 1, tab1 - space - 1),
                   line.substr(tab1 + 1, tab2 - tab1 - 1), std::stoll(line.substr(tab2 + 1))});
  }
  return out;
}

std::vector<std::string> calls(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.call);
  return out;
}

std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += fmt::format("{:02x}", (value >> (8 * i)) & 0xff);
  return out;
}

std::string ev(int type, int code, std::int32_t value) {
  return "write " + std::string(32, '0') + le(type, 2) + le(code, 2) + le(static_cast<std::uint32_t>(value), 4);
}
const std::string kSyn = ev(0, 0, 0);

// What creating the device asks of the system, in order.
std::vector<std::string> creation() {
  std::vector<std::string> out{"open /dev/uinput"};
  for (int type : {1, 3, 2, 0}) out.push_back(fmt::format("ioctl 0x40045564 {}", type));
  for (int code = 1; code <= 127; ++code) out.push_back(fmt::format("ioctl 0x40045565 {}", code));
  for (int code : {272, 273, 274}) out.push_back(fmt::format("ioctl 0x40045565 {}", code));
  out.push_back("ioctl 0x40045566 8");
  out.push_back("ioctl 0x40045566 6");
  out.push_back("ioctl 0x40045567 0");
  out.push_back("ioctl 0x40045567 1");
  for (int axis : {0, 1})
    out.push_back("ioctl 0x401c5504 " + le(axis, 2) + "0000" + le(0, 4) + le(0, 4) + le(32767, 4) + le(0, 4) +
                  le(0, 4) + le(0, 4));
  std::string name;
  for (char c : std::string("Lumivane Virtual Input")) name += fmt::format("{:02x}", c);
  name.resize(160, '0');
  out.push_back("ioctl 0x405c5503 0600" "0912" "1de7" "0100" + name + "00000000");
  out.push_back("ioctl 0x5501");
  return out;
}

// Compares two logs and names the first line where they part.
void expect_calls(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i)
    if (actual[i] != expected[i]) {
      ADD_FAILURE() << "line " << i << ": " << actual[i] << "\n  expected: " << expected[i];
      return;
    }
  EXPECT_EQ(actual.size(), expected.size()) << (actual.size() > expected.size() ? actual[expected.size()] : "");
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> abs_batch(int x, int y) { return {ev(3, 0, x), ev(3, 1, y), kSyn}; }


std::string path_without_display_programs(const std::filesystem::path& dir);
const std::string kCallerPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

class DesktopInput : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    ORRIVEL_REQUIRE_SESSION_KEYRING();
    window = desktop.open("notes-app", "Draft");
    desktop.activate(window->id());
  }

  // The answers of a --session run, one per call line.
  std::vector<json> session(const std::vector<std::string>& lines, std::vector<std::string> options = {}) {
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    std::vector<std::string> argv{ORRIVEL_DISPATCH_PATH, "--session", "--uinput-log", log.string()};
    if (std::ranges::find(options, "--seats-dir") == options.end())
      argv.insert(argv.end(), {"--seats-dir", testing::no_seat_manager()});
    argv.insert(argv.end(), options.begin(), options.end());
    auto r = testing::run_program(argv, input, std::chrono::seconds(120));
    std::vector<json> out;
    for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      auto parsed = strict::parse_strict(r.out.substr(at, nl - at));
      EXPECT_TRUE(parsed) << r.out << r.err;
      out.push_back(parsed ? *parsed : json());
    }
    EXPECT_EQ(out.size(), lines.size()) << r.out << r.err;
    return out;
  }

  std::vector<std::string> log_calls() { return calls(read_log(log)); }

  testing::SurfaceDesktop desktop;
  std::unique_ptr<testing::SurfaceWindow> window;
  const std::filesystem::path log = home.path() / "uinput.log";
  // Neither display program is on this PATH: the screen is the fallback 1920 x 1080.
  testing::ScopedEnv path{"PATH", path_without_display_programs(home.path() / "bin")};
};

// The caller's PATH as one folder of links to its programs, less the two display programs.
std::string path_without_display_programs(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t colon = std::min(path.find(':', at), path.size());
    const std::filesystem::path entry = path.substr(at, colon - at);
    at = colon + 1;
    std::error_code ec;
    if (entry.empty() || !std::filesystem::is_directory(entry, ec)) continue;
    for (const auto& program : std::filesystem::directory_iterator(entry, ec)) {
      const auto name = program.path().filename();
      if (name == "xdpyinfo" || name == "xrandr" || std::filesystem::exists(dir / name, ec)) continue;
      std::filesystem::create_symlink(program.path(), dir / name, ec);
    }
  }
  return dir.string();
}

json err(std::string_view kind, std::string_view message) { return {{"kind", kind}, {"message", message}}; }

TEST_F(DesktopInput, MovesScaleToTheDeviceRangeAndThePositionTracksThem) {
  auto answers = session({R"(cursor.position {})", R"(cursor.move {"x":960,"y":540})",
                          R"(cursor.move {"x":-50,"y":2000})", R"(cursor.position {})"});
  EXPECT_EQ(answers, (std::vector<json>{{{"x", 960.0}, {"y", 540.0}},
                                        {{"x", 960.0}, {"y", 540.0}},
                                        {{"x", -50.0}, {"y", 2000.0}},
                                        {{"x", -50.0}, {"y", 2000.0}}}));
  const auto lines = read_log(log);
  // The position created no device; the first move did, and both moves went out whole.
  expect_calls(calls(lines), join(join(creation(), abs_batch(16384, 16384)), abs_batch(0, 32767)));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].number, i + 1);
    EXPECT_EQ(lines[i].thread, "cursor-cursor.move");
  }
  // The 120 ms pause after creation comes before the first event.
  const std::size_t first_event = creation().size();
  ASSERT_GT(lines.size(), first_event);
  EXPECT_GE(lines[first_event].ns - lines[first_event - 1].ns, 120'000'000) << lines[first_event].call;
}

TEST_F(DesktopInput, ThePositionOfAFreshProcessIsTheCentreOfTheMeasuredScreen) {
  // The private server is 1280 x 1024, and the real xdpyinfo measures it.
  testing::ScopedEnv real_path("PATH", kCallerPath);
  EXPECT_EQ(session({R"(cursor.position {})"}), (std::vector<json>{{{"x", 640.0}, {"y", 512.0}}}));
  expect_calls(log_calls(), {});
}

TEST_F(DesktopInput, RelativeMovesClampScrollTurnsDetentsAndClickPressesTheButton) {
  auto answers = session({
      R"(cursor.moveRelative {"dx":100,"dy":0})",
      R"(cursor.moveRelative {"dx":-5000,"dy":0})",
      R"(cursor.scroll {"horizontal":30,"vertical":-360})",
      R"(cursor.scroll {"vertical":119})",
      R"(cursor.scroll {"vertical":120})",
      R"(cursor.scroll {"vertical":239})",
      R"(cursor.scroll {"vertical":240})",
      R"(cursor.scroll {"vertical":-1})",
      R"(cursor.scroll {"vertical":-250})",
      R"(cursor.click {"button":"right"})",
  });
  EXPECT_EQ(answers[0], (json{{"x", 1060.0}, {"y", 540.0}}));
  EXPECT_EQ(answers[1], (json{{"x", 0.0}, {"y", 540.0}}));
  EXPECT_EQ(answers[2], (json{{"horizontal", 30}, {"scrolled", true}, {"vertical", -360}}));
  EXPECT_EQ(answers[8], (json{{"horizontal", 0}, {"scrolled", true}, {"vertical", -250}}));
  EXPECT_EQ(answers[9], (json{{"clicked", true}}));
  std::vector<std::string> expected = creation();
  expected = join(expected, abs_batch(18090, 16384));  // 1060 / 1920 * 32767 = 18090.3
  expected = join(expected, abs_batch(0, 16384));
  expected = join(expected, {ev(2, 8, -3), ev(2, 6, 1), kSyn});
  for (int detents : {1, 1, 1, 2, -1, -2}) expected = join(expected, {ev(2, 8, detents), kSyn});
  expected = join(expected, {ev(1, 273, 1), kSyn, ev(1, 273, 0), kSyn});
  expect_calls(log_calls(), expected);
}

TEST_F(DesktopInput, ADragHoldsTheDeviceFromItsPressToItsRelease) {
  auto answers = session({R"(cursor.drag {"toX":3000,"toY":540,"button":"left"})"});
  EXPECT_EQ(answers[0], (json{{"dragged", true}, {"x", 1920.0}, {"y", 540.0}}));
  const auto lines = read_log(log);
  std::vector<std::string> expected = join(creation(), abs_batch(16384, 16384));
  expected = join(expected, {ev(1, 272, 1), kSyn});
  for (int i = 1; i <= 24; ++i) {
    const double x = 960.0 + (i / 24.0) * 960.0;
    expected = join(expected, abs_batch(static_cast<int>(std::round(x / 1920.0 * 32767)), 16384));
  }
  expected = join(expected, {ev(1, 272, 0), kSyn});
  expect_calls(calls(lines), expected);
  const std::size_t press = creation().size() + 3;
  ASSERT_EQ(lines.size(), press + 2 + 24 * 3 + 2);
  EXPECT_GE(lines.back().ns - lines[press].ns, 192'000'000);
  for (const auto& l : lines) EXPECT_EQ(l.thread, "cursor-cursor.drag");
}

const json kTerminalUnderPointer =
    err("surface_blocked",
        "real-host desktop control is blocked while the window under the pointer is a terminal, shell, or scripting "
        "host");
const json kAt50 = {{"x", 50.0}, {"y", 50.0}};

// A session whose calls are sent one at a time, so that the desktop can change between them.
class StepwiseSession {
 public:
  explicit StepwiseSession(const std::filesystem::path& log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = ORRIVEL_DISPATCH_PATH, session = "--session", option = "--uinput-log", file = log.string(),
                seats_option = "--seats-dir", seats = testing::no_seat_manager();
    char* argv[] = {program.data(), session.data(), option.data(), file.data(), seats_option.data(), seats.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("could not start the dispatch driver");
  }
  ~StepwiseSession() {
    ::close(in_);
    ::close(out_);
    ::waitpid(pid_, nullptr, 0);
  }
  json call(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const std::string answer = testing::read_first_line(out_, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    auto parsed = strict::parse_strict(answer);
    EXPECT_TRUE(parsed) << answer;
    return parsed ? *parsed : json();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

TEST_F(DesktopInput, PointerInputIsJudgedByTheWindowWhereItLands) {
  {
    // Above the focused window at the point: the move, and a drag ending there.
    auto terminal = desktop.open("xterm", "Home", {"--at", "30,30,100,60"});
    EXPECT_EQ(session({R"(cursor.move {"x":50,"y":50})", R"(cursor.drag {"toX":50,"toY":50,"button":"left"})"}),
              (std::vector<json>{kTerminalUnderPointer, kTerminalUnderPointer}));
    expect_calls(log_calls(), {});
  }
  std::filesystem::remove(log);
  {
    // A click lands where the pointer is, whatever has appeared there since the move put it there.
    StepwiseSession stepwise(log);
    EXPECT_EQ(stepwise.call(R"(cursor.move {"x":50,"y":50})"), kAt50);
    desktop.place_pointer(50, 50);
    auto terminal = desktop.open("xterm", "Home", {"--at", "30,30,100,60"});
    EXPECT_EQ(stepwise.call(R"(cursor.click {"button":"left"})"), kTerminalUnderPointer);
    expect_calls(log_calls(), join(creation(), abs_batch(853, 1517)));
  }
  // Unmapped, below the focused window, or elsewhere: the point is the focused window's.
  auto unmapped = desktop.open("xterm", "Home", {"--at", "30,30,100,60", "--unmapped"});
  auto elsewhere = desktop.open("xterm", "Home", {"--at", "600,600,100,60"});
  EXPECT_EQ(session({R"(cursor.move {"x":50,"y":50})"}), std::vector<json>{kAt50});
  auto below = desktop.open("xterm", "Home", {"--at", "30,30,100,60"});
  auto above = desktop.open("notes-app", "Draft", {"--at", "0,0,300,300"});
  desktop.activate(above->id());
  desktop.place_pointer(50, 50);
  EXPECT_EQ(session({R"(cursor.move {"x":50,"y":50})", R"(cursor.click {"button":"left"})"}),
            (std::vector<json>{kAt50, {{"clicked", true}}}));

  // With a window manager's stacking list (bottom to top), that order decides over the server's.
  desktop.stack({below->id(), above->id()});
  EXPECT_EQ(session({R"(cursor.move {"x":50,"y":50})"}), std::vector<json>{kAt50});
  desktop.stack({above->id(), below->id()});
  EXPECT_EQ(session({R"(cursor.move {"x":50,"y":50})"}), std::vector<json>{kTerminalUnderPointer});
  // A window gone since the list was written is passed over.
  std::string gone = desktop.open("notes-app", "Gone")->id();
  desktop.stack({below->id(), above->id(), gone});
  EXPECT_EQ(session({R"(cursor.move {"x":50,"y":50})"}), std::vector<json>{kAt50});
}

TEST_F(DesktopInput, AClickOrAScrollIsJudgedWhereThePersonsPointerIs) {
  // The focus stays on the notes window at 10,10; only the person's pointer moves.
  auto terminal = desktop.open("xterm", "Home", {"--at", "300,10,200,100"});
  auto paint = desktop.open("paint-app", "Canvas", {"--at", "600,10,200,100"});
  const std::vector<std::string> calls = {R"(cursor.click {"button":"middle"})", R"(cursor.scroll {"vertical":-120})"};
  const json clicked = {{"clicked", true}}, scrolled = {{"horizontal", 0}, {"scrolled", true}, {"vertical", -120}};
  struct Case {
    std::string over;
    int x, y;
    bool allowed;
  };
  for (const Case& c : {Case{"a terminal", 350, 50, false}, Case{"another safe window", 650, 50, true},
                        Case{"the focused window", 50, 50, true}, Case{"the bare root", 1000, 900, true}}) {
    SCOPED_TRACE(c.over);
    desktop.place_pointer(c.x, c.y);
    const auto answers = session(calls);
    if (!c.allowed) {
      EXPECT_EQ(answers, (std::vector<json>{kTerminalUnderPointer, kTerminalUnderPointer}));
      expect_calls(log_calls(), {});
      continue;
    }
    EXPECT_EQ(answers, (std::vector<json>{clicked, scrolled}));
    expect_calls(log_calls(), join(creation(), {ev(1, 274, 1), kSyn, ev(1, 274, 0), kSyn, ev(2, 8, -1), kSyn}));
  }

  // A move over a safe window, the pointer put there as the device puts it: the click lands there.
  desktop.place_pointer(350, 50);
  StepwiseSession stepwise(log);
  EXPECT_EQ(stepwise.call(R"(cursor.move {"x":650,"y":50})"), (json{{"x", 650.0}, {"y", 50.0}}));
  desktop.place_pointer(650, 50);
  EXPECT_EQ(stepwise.call(R"(cursor.click {"button":"left"})"), clicked);
}

// The device's absolute range spans every X screen of a display, while the windows judged are
// those of DISPLAY's screen: on a display of two screens no pointer tool writes, wherever the
// person's pointer is.
TEST_F(DesktopInput, OnADisplayOfTwoScreensNoPointerInputIsWritten) {
  testing::SurfaceDesktop two(2);
  auto notes = two.open("notes-app", "Draft");
  two.activate(notes->id());
  auto terminal = two.open_on_screen(1, "xterm", "Home", {"--at", "10,10,200,100"});
  two.place_pointer(50, 50, 1);
  const json one_screen = err("surface_probe_unavailable", "desktop control judges one X screen, and this display has 2");
  EXPECT_EQ(session({R"(cursor.click {"button":"middle"})", R"(cursor.scroll {"vertical":-120})",
                     R"(cursor.move {"x":50,"y":50})", R"(cursor.moveRelative {"dx":10,"dy":0})",
                     R"(cursor.drag {"toX":50,"toY":50,"button":"left"})", R"(cursor.position {})"}),
            (std::vector<json>{one_screen, one_screen, one_screen, one_screen, one_screen,
                               {{"x", 960.0}, {"y", 540.0}}}));
  expect_calls(log_calls(), {});
}

const json kFocusElsewhere =
    err("surface_blocked",
        "real-host desktop control is blocked while the keyboard focus is on a window other than the active window");

// Keys follow the focus to any screen of the display, and under PointerRoot the pointer, whose
// window is judged on DISPLAY's screen alone: on two screens only a focus inside the active
// window types.
TEST_F(DesktopInput, OnADisplayOfTwoScreensKeysGoOnlyToAFocusInTheActiveWindow) {
  testing::SurfaceDesktop two(2);
  auto notes = two.open("notes-app", "Draft");
  two.activate(notes->id());
  auto terminal = two.open_on_screen(1, "xterm", "Home", {"--at", "10,10,200,100"});
  const std::vector<std::string> calls = {R"(keyboard.type {"text":"ls\n"})", R"(keyboard.press {"key":"enter"})"};
  const json one_screen = err("surface_probe_unavailable", "desktop control judges one X screen, and this display has 2");
  struct Case {
    std::string name, focus;
    std::optional<json> refusal;  // none: both go ahead
  };
  for (const Case& c : {Case{"the active window", notes->id(), std::nullopt},
                        Case{"the other screen's terminal", terminal->id(), kFocusElsewhere},
                        Case{"PointerRoot", "pointerroot", one_screen}}) {
    SCOPED_TRACE(c.name);
    two.focus(c.focus);
    const auto answers = session(calls);
    if (c.refusal) {
      EXPECT_EQ(answers, (std::vector<json>{*c.refusal, *c.refusal}));
      expect_calls(log_calls(), {});
      continue;
    }
    EXPECT_EQ(answers, (std::vector<json>{{{"typedChars", 3}}, {{"key", "enter"}, {"pressed", true}}}));
    std::vector<std::string> expected = creation();
    for (int code : {38, 31, 28, 28}) expected = join(expected, {ev(1, code, 1), ev(1, code, 0), kSyn});
    expect_calls(log_calls(), expected);
  }
}

// The root window's id, as xwininfo names it.
std::string root_window_id() {
  auto r = testing::run_program({"xwininfo", "-root"}, {}, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string mark = "Window id: ";
  const std::size_t at = r.out.find(mark);
  if (at == std::string::npos) return "0x0";
  const std::size_t from = at + mark.size();
  return r.out.substr(from, r.out.find(' ', from) - from);
}

// The keys go to the X input focus, whatever the window manager names as active: the notes window
// at 10,10 stays active throughout, and only the focus (or, under PointerRoot, the person's
// pointer) moves.
TEST_F(DesktopInput, KeysGoAheadOnlyWhileTheKeyboardFocusIsInTheActiveWindow) {
  auto terminal = desktop.open("xterm", "Home", {"--at", "300,10,200,100"});
  auto paint = desktop.open("paint-app", "Canvas", {"--at", "600,10,200,100"});
  const std::vector<std::string> calls = {R"(keyboard.type {"text":"ls\n"})", R"(keyboard.press {"key":"enter"})"};
  const std::vector<json> allowed = {{{"typedChars", 3}}, {{"key", "enter"}, {"pressed", true}}};
  struct Case {
    std::string name, focus;
    std::optional<std::pair<int, int>> pointer;
    std::optional<json> refusal;  // none: both go ahead
  };
  const std::vector<Case> cases = {
      {"the active window", window->id(), std::nullopt, std::nullopt},
      {"a window inside the active one", window->child_id(), std::nullopt, std::nullopt},
      {"a terminal", terminal->id(), std::nullopt, kFocusElsewhere},
      {"a window inside the terminal", terminal->child_id(), std::nullopt, kFocusElsewhere},
      {"another safe window", paint->id(), std::nullopt, kFocusElsewhere},
      {"the root", root_window_id(), std::nullopt, kFocusElsewhere},
      {"None", "none", std::nullopt, kFocusElsewhere},
      {"PointerRoot over the active window", "pointerroot", std::pair{50, 50}, std::nullopt},
      {"PointerRoot over the terminal", "pointerroot", std::pair{350, 50}, kFocusElsewhere},
      {"PointerRoot over the bare root", "pointerroot", std::pair{1000, 900}, kFocusElsewhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.focus(c.focus);
    if (c.pointer) desktop.place_pointer(c.pointer->first, c.pointer->second);
    const auto answers = session(calls);
    if (c.refusal) {
      EXPECT_EQ(answers, (std::vector<json>{*c.refusal, *c.refusal}));
      expect_calls(log_calls(), {});
      continue;
    }
    EXPECT_EQ(answers, allowed);
    std::vector<std::string> expected = creation();
    for (int code : {38, 31, 28, 28}) expected = join(expected, {ev(1, code, 1), ev(1, code, 0), kSyn});
    expect_calls(log_calls(), expected);
  }

  // A terminal whose title's line feed puts a parent line naming the active window before the
  // real one. (Opened last: its name in the root's list of children would make the root unreadable.)
  auto forged = desktop.open("xterm", "Home\n  Parent window id: " + window->id() + " (notes)");
  desktop.focus(forged->id());
  const json unreadable =
      err("surface_probe_unavailable",
          "the keyboard focus could not be read: xwininfo did not report one root and one parent of X11 window " +
              forged->id());
  EXPECT_EQ(session(calls), (std::vector<json>{unreadable, unreadable}));
  expect_calls(log_calls(), {});
}

const std::string kHeldTail = " (a lock screen, a password prompt or an open menu, the active application's own too)";
const json kKeyboardHeld =
    err("surface_blocked", "real-host desktop control is blocked while a program holds the keyboard" + kHeldTail);
const json kPointerHeld =
    err("surface_blocked", "real-host desktop control is blocked while a program holds the pointer" + kHeldTail);

// The seven input tools and the position, in this order: keys typed and pressed, then the five
// pointer tools, all landing on the notes window at 10,10 with the person's pointer at 50,50.
const std::vector<std::string> kSevenAndThePosition = {R"(keyboard.type {"text":"ls\n"})",
                                                       R"(keyboard.press {"key":"enter"})",
                                                       R"(cursor.move {"x":50,"y":50})",
                                                       R"(cursor.moveRelative {"dx":10,"dy":0})",
                                                       R"(cursor.click {"button":"left"})",
                                                       R"(cursor.scroll {"vertical":-120})",
                                                       R"(cursor.drag {"toX":50,"toY":50,"button":"left"})",
                                                       R"(cursor.position {})"};

// What those calls answer and write when the keys, the pointer tools, or both are let through.
std::vector<json> seven_answers(const std::optional<json>& keys_refused, const std::optional<json>& pointer_refused) {
  std::vector<json> out;
  for (const json& answer : {json{{"typedChars", 3}}, json{{"key", "enter"}, {"pressed", true}}})
    out.push_back(keys_refused.value_or(answer));
  for (const json& answer : {json{{"x", 50.0}, {"y", 50.0}}, json{{"x", 60.0}, {"y", 50.0}}, json{{"clicked", true}},
                             json{{"horizontal", 0}, {"scrolled", true}, {"vertical", -120}},
                             json{{"dragged", true}, {"x", 50.0}, {"y", 50.0}}})
    out.push_back(pointer_refused.value_or(answer));
  out.push_back(pointer_refused ? json{{"x", 960.0}, {"y", 540.0}} : json{{"x", 50.0}, {"y", 50.0}});
  return out;
}

std::vector<std::string> seven_writes(bool keys, bool pointer) {
  if (!keys && !pointer) return {};
  auto at = [](double x, double y) {
    return abs_batch(static_cast<int>(std::round(x / 1920 * 32767)), static_cast<int>(std::round(y / 1080 * 32767)));
  };
  std::vector<std::string> out = creation();
  if (keys)
    for (int code : {38, 31, 28, 28}) out = join(out, {ev(1, code, 1), ev(1, code, 0), kSyn});
  if (pointer) {
    out = join(join(out, at(50, 50)), at(60, 50));
    out = join(out, {ev(1, 272, 1), kSyn, ev(1, 272, 0), kSyn, ev(2, 8, -1), kSyn});
    out = join(join(out, at(60, 50)), {ev(1, 272, 1), kSyn});
    for (int i = 1; i <= 24; ++i) out = join(out, at(60 - (i / 24.0) * 10, 50));
    out = join(out, {ev(1, 272, 0), kSyn});
  }
  return out;
}

// While a client holds the keyboard's grab the server sends it every key, and while one holds the
// pointer's every button and motion, whatever the focus, the active window and the windows on top
// say; no request names the holder. The notes window at 10,10 is active and focused unless a case
// makes one of its own windows so, the pointer over it; each case's windows are of processes of
// their own.
TEST_F(DesktopInput, UnderADevicesGrabNoToolOfThatDeviceWrites) {
  struct Opening {
    std::string program, title;
    std::vector<std::string> words;
  };
  const Opening prompt{"prompt-app", "Question", {"--at", "400,400,200,100", "--grab"}};
  const Opening lowered_prompt{"prompt-app", "Question", {"--at", "400,400,200,100", "--lower", "--grab"}};
  struct Case {
    std::string name;
    std::vector<Opening> windows;
    std::optional<std::size_t> active;  // the one of `windows` made active in place of the notes
    bool keys_refused, pointer_refused;
  };
  const std::vector<Case> cases = {
      {"another program's prompt on top holds both", {prompt}, std::nullopt, true, true},
      {"the prompt lowered below the active window", {lowered_prompt}, std::nullopt, true, true},
      {"a full-screen locker of another program",
       {{"locker-app", "Locked", {"--at", "0,0,1280,1024", "--override-redirect", "--grab"}}}, std::nullopt, true, true},
      {"another program holds the keyboard alone",
       {{"prompt-app", "Question", {"--at", "400,400,200,100", "--grab-keyboard"}}}, std::nullopt, true, false},
      {"another program holds the pointer alone",
       {{"prompt-app", "Question", {"--at", "400,400,200,100", "--grab-pointer"}}}, std::nullopt, false, true},
      {"the active application holds both with its menu open",
       {{"notes-app", "Draft", {"--grab", "--popup", "POPUP_MENU"}}}, 0, true, true},
      {"its own menu open and holding nothing over another program's lowered prompt holding both",
       {{"notes-app", "Draft", {"--popup", "POPUP_MENU"}}, lowered_prompt}, 0, true, true},
      {"its own drop-down mapped over a prompt that took both first",
       {prompt, {"notes-app", "Draft", {"--popup", "DROPDOWN_MENU"}}}, 1, true, true},
      {"its tooltip on top while another program holds both", {{"notes-app", "Draft", {"--popup", "TOOLTIP"}}, lowered_prompt},
       0, true, true},
      {"no grab, another program's tooltip on top away from the pointer",
       {{"tip-app", "Tip", {"--at", "600,600,100,30", "--override-redirect"}}}, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<testing::SurfaceWindow>> windows;
    for (const Opening& o : c.windows) windows.push_back(desktop.open(o.program, o.title, o.words));
    desktop.activate(c.active ? windows[*c.active]->id() : window->id());
    desktop.place_pointer(50, 50);
    EXPECT_EQ(session(kSevenAndThePosition), seven_answers(c.keys_refused ? std::optional(kKeyboardHeld) : std::nullopt,
                                                           c.pointer_refused ? std::optional(kPointerHeld) : std::nullopt));
    expect_calls(log_calls(), seven_writes(!c.keys_refused, !c.pointer_refused));
  }
}

// Under a window manager, whose stacking list names only the windows it manages: an
// override-redirect window at a landing (a prompt's own, another program's menu) is the one the
// input lands on, while a frame holding the listed window is that window's. The notes window at
// 10,10 is active and focused and the list names it; the pointer is at 50,50.
TEST_F(DesktopInput, AnOverrideRedirectWindowAtALandingIsJudgedUnderAWindowManager) {
  const json password_under_pointer =
      err("surface_blocked",
          "real-host desktop control is blocked while the window under the pointer is a password, keychain, "
          "credential, or authentication window");
  desktop.place_pointer(50, 50);
  {
    // The active application's own popup, with neither a title nor a _NET_WM_PID, as a suggestion
    // list may be: a click over it goes ahead, without the list and with it.
    auto notes = desktop.open("notes-app", "Draft", {"--popup", "POPUP_MENU", "--untitled-popup"});
    desktop.activate(notes->id());
    for (bool listed : {false, true}) {
      SCOPED_TRACE(listed ? "with the list" : "without the list");
      if (listed) desktop.stack({notes->id()});
      EXPECT_EQ(session({R"(cursor.click {"button":"left"})"}), (std::vector<json>{{{"clicked", true}}}));
      expect_calls(log_calls(), join(creation(), {ev(1, 272, 1), kSyn, ev(1, 272, 0), kSyn}));
    }
  }
  desktop.activate(window->id());
  {
    auto prompt = desktop.open("prompt-app", "Enter password", {"--at", "30,30,100,60", "--override-redirect"});
    desktop.stack({window->id()});
    EXPECT_EQ(session({R"(cursor.click {"button":"left"})", R"(cursor.scroll {"vertical":-120})",
                       R"(cursor.move {"x":50,"y":50})", R"(cursor.drag {"toX":50,"toY":50,"button":"left"})"}),
              std::vector<json>(4, password_under_pointer));
    expect_calls(log_calls(), {});
    // Keys that follow the pointer go to that window, which is not the active one.
    desktop.focus("pointerroot");
    EXPECT_EQ(session({R"(keyboard.type {"text":"ls"})"}), std::vector<json>{kFocusElsewhere});
    expect_calls(log_calls(), {});
    desktop.activate(window->id());
  }
  {
    // As i3 frames a client: another process's override-redirect frame holds the notes window. It
    // is titled so that judging the frame in the window's place would refuse.
    auto frame = desktop.open("wm-frame", "Enter password", {"--at", "5,5,204,122", "--override-redirect", "--reparent", window->id()});
    desktop.activate(window->id());
    desktop.stack({window->id()});
    EXPECT_EQ(session({R"(cursor.click {"button":"left"})", R"(cursor.scroll {"vertical":-120})",
                       R"(cursor.move {"x":50,"y":50})", R"(cursor.drag {"toX":60,"toY":60,"button":"left"})",
                       R"(keyboard.type {"text":"ls"})"}),
              (std::vector<json>{{{"clicked", true}},
                                 {{"horizontal", 0}, {"scrolled", true}, {"vertical", -120}},
                                 {{"x", 50.0}, {"y", 50.0}},
                                 {{"dragged", true}, {"x", 60.0}, {"y", 60.0}},
                                 {{"typedChars", 2}}}));
    EXPECT_FALSE(log_calls().empty());
  }
}

// Another program takes both grabs once an operation holds the device (the driver pauses at the
// device's creation, after the guard, while the test opens the prompt): the re-check reads the
// grabs again and refuses before the first write.
TEST_F(DesktopInput, AGrabTakenAfterTheGuardIsRefusedBeforeTheFirstWrite) {
  int round = 0;
  for (auto [call, grabbed] : {std::pair{std::string(R"(keyboard.type {"text":"ls"})"), kKeyboardHeld},
                               std::pair{std::string(R"(cursor.click {"button":"left"})"), kPointerHeld},
                               std::pair{std::string(R"(cursor.drag {"toX":50,"toY":50,"button":"left"})"), kPointerHeld}}) {
    SCOPED_TRACE(call);
    const std::filesystem::path paused = home.path() / ("paused-" + std::to_string(round++));
    std::vector<json> answers;
    std::thread driver([&] {
      answers = session({call}, {"--uinput-pause-after", std::to_string(creation().size()) + ":" + paused.string()});
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(paused) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::unique_ptr<testing::SurfaceWindow> prompt;
    if (std::filesystem::exists(paused)) prompt = desktop.open("prompt-app", "Question", {"--at", "400,400,200,100", "--grab"});
    std::filesystem::remove(paused);
    driver.join();
    ASSERT_TRUE(prompt) << "the driver never paused";
    EXPECT_EQ(answers, std::vector<json>{grabbed});
    expect_calls(log_calls(), creation());
  }
}

// The halt engaged once an operation holds the device (here at the device's creation, after the
// guard): the operation's re-check refuses, and nothing is written.
TEST_F(DesktopInput, AHaltAfterTheGuardStopsTheOperationBeforeItsFirstWrite) {
  for (std::string call : {R"(cursor.click {"button":"left"})", R"(cursor.drag {"toX":10,"toY":10,"button":"left"})",
                           R"(keyboard.type {"text":"ls"})"}) {
    SCOPED_TRACE(call);
    const auto answers = session({call}, {"--uinput-halt-after", std::to_string(creation().size())});
    EXPECT_EQ(answers[0]["kind"], "input_halted") << answers[0];
    expect_calls(log_calls(), creation());
  }
}

TEST_F(DesktopInput, AHaltDuringADragStopsTheDragQueuedBehindIt) {
  // The halt lands after the first drag's seventh point, once the second waits for the device;
  // either may take the device first.
  constexpr int kPointsBeforeHalt = 7;
  const std::size_t halt_call = creation().size() + 3 + 2 + kPointsBeforeHalt * 3;
  const auto answers = session(
      {R"({"together":[{"tool":"cursor.drag","args":{"toX":900,"toY":100,"button":"left"}},)"
       R"({"tool":"cursor.drag","args":{"toX":100,"toY":900,"button":"right"}}]})"},
      {"--uinput-halt-after", std::to_string(halt_call) + ":1"});
  const auto lines = log_calls();
  ASSERT_GT(lines.size(), creation().size() + 4);
  const bool left_first = lines[creation().size() + 3] == ev(1, 272, 1);
  const int code = left_first ? 272 : 273;
  const double to_x = left_first ? 900 : 100, to_y = left_first ? 100 : 900;
  std::vector<std::string> expected = join(join(creation(), abs_batch(16384, 16384)), {ev(1, code, 1), kSyn});
  for (int i = 1; i <= kPointsBeforeHalt; ++i) {
    const double x = 960 + (i / 24.0) * (to_x - 960), y = 540 + (i / 24.0) * (to_y - 540);
    expected = join(expected, abs_batch(static_cast<int>(std::round(x / 1920 * 32767)),
                                        static_cast<int>(std::round(y / 1080 * 32767))));
  }
  expected = join(expected, {ev(1, code, 0), kSyn});
  expect_calls(lines, expected);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].is_array() && answers[0].size() == 2) << answers[0];
  // The first ran, halted on the way; the second wrote nothing.
  EXPECT_EQ(answers[0][left_first ? 0 : 1]["kind"], "effect_outcome_indeterminate") << answers[0];
  EXPECT_EQ(answers[0][left_first ? 1 : 0]["kind"], "input_halted") << answers[0];
}

TEST_F(DesktopInput, AHaltDuringADragStopsItsPointsAndReleasesTheButton) {
  // The halt lands once the drag's press is out, on the device's own count of writes rather than a
  // delay: how long the guard's reads take before the press varies with the machine's load by more
  // than the drag's 24 points take, so no delay is sure to fall inside the drag.
  const std::size_t after_press = creation().size() + 3 + 3 + 2;
  const auto answers = session({R"(cursor.move {"x":100,"y":100})",
                                R"(cursor.drag {"toX":900,"toY":100,"button":"left"})"},
                               {"--uinput-halt-after", std::to_string(after_press)});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (json{{"x", 100}, {"y", 100}}));
  EXPECT_EQ(answers[1]["kind"], "effect_outcome_indeterminate") << answers[1];
  const auto at_start = abs_batch(static_cast<int>(std::round(100.0 / 1920 * 32767)),
                                  static_cast<int>(std::round(100.0 / 1080 * 32767)));
  // No point follows the press: the button is released where the drag began.
  expect_calls(log_calls(), join(join(join(creation(), at_start), at_start),
                                 {ev(1, 272, 1), kSyn, ev(1, 272, 0), kSyn}));
}

TEST_F(DesktopInput, TypingAndPressingWriteUsKeyPositions) {
  auto answers = session({
      R"(keyboard.type {"text":"caf\u00e9"})",
      R"(keyboard.type {"text":"a\rb"})",
      R"(keyboard.type {"text":"Hello, World!"})",
      R"(keyboard.press {"key":" Enter "})",
      R"(keyboard.press {"key":"A"})",
      R"(keyboard.press {"key":"A","modifiers":{"shift":true}})",
      R"(keyboard.press {"key":"t","modifiers":{"command":true,"shift":true}})",
      R"(keyboard.press {"key":"F13"})",
  });
  const std::string tail =
      " on Linux: synthetic keyboard input is sent as physical key positions, and this character is not on the US "
      "layout the mapping assumes. Paste it instead, or ask the user to type it.";
  EXPECT_EQ(answers[0], err("unsupported_character", "Cannot type '\u00e9'" + tail));
  EXPECT_EQ(answers[1], err("unsupported_character", "Cannot type '\\r'" + tail));
  EXPECT_EQ(answers[2], (json{{"typedChars", 13}}));
  EXPECT_EQ(answers[3], (json{{"key", " Enter "}, {"pressed", true}}));
  EXPECT_EQ(answers[7], err("uinput", "unknown key \"F13\""));

  // The refused texts wrote nothing, not even the device: it appears with "Hello, World!".
  const auto lines = read_log(log);
  auto key = [](int code) { return std::vector<std::string>{ev(1, code, 1), ev(1, code, 0), kSyn}; };
  auto shifted = [](int code) {
    return std::vector<std::string>{ev(1, 42, 1), ev(1, code, 1), ev(1, code, 0), ev(1, 42, 0), kSyn};
  };
  std::vector<std::string> expected = creation();
  for (auto batch : {shifted(35), key(18), key(38), key(38), key(24), key(51), key(57), shifted(17), key(24), key(19),
                     key(38), key(32), shifted(2)})
    expected = join(expected, batch);
  expected = join(expected, key(28));
  expected = join(expected, key(30));
  expected = join(expected, shifted(30));
  expected = join(expected, {ev(1, 42, 1), ev(1, 125, 1), ev(1, 20, 1), ev(1, 20, 0), ev(1, 125, 0), ev(1, 42, 0), kSyn});
  expect_calls(calls(lines), expected);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().thread, "keyboard-keyboard.type");
  EXPECT_EQ(lines.back().thread, "keyboard-keyboard.press");
}

TEST_F(DesktopInput, DeviceFailuresAreRetriedAndAFailedDragReleasesItsButton) {
  // Call 133 is the declaration of BTN_LEFT: open, four types, keys 1 to 127, then 272.
  auto answers = session({R"(cursor.click {"button":"left"})", R"(cursor.click {"button":"left"})"},
                         {"--uinput-fail", "133:EINVAL"});
  EXPECT_EQ(answers[0], err("uinput", "ioctl 0x40045565 bit 272: Invalid argument (os error 22)"));
  EXPECT_EQ(answers[1], (json{{"clicked", true}}));
  auto lines = log_calls();
  ASSERT_EQ(lines.size(), 133u + creation().size() + 4);
  EXPECT_EQ(lines[132], "ioctl 0x40045565 272 -> EINVAL");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 133, lines.end()),
            join(creation(), {ev(1, 272, 1), kSyn, ev(1, 272, 0), kSyn}));

  const std::string hint =
      "No permission to open /dev/uinput. Install the udev rule from packaging/linux/99-lumivane-uinput.rules and "
      "add yourself to the `input` group, then log out and back in.";
  EXPECT_EQ(hint.size(), 167u);
  for (std::string e : {"EACCES", "EPERM"}) {
    answers = session({R"(cursor.move {"x":1,"y":1})"}, {"--uinput-fail", "1:" + e});
    EXPECT_EQ(answers[0], err("uinput", hint));
    expect_calls(log_calls(), std::vector<std::string>{"open /dev/uinput -> " + e});
  }

  // The drag's first write after its press fails: the release follows, the first error is the answer.
  const std::size_t after_press = creation().size() + 3 + 2 + 1;
  answers = session({R"(cursor.drag {"toX":10,"toY":10,"button":"left"})"}, {"--uinput-fail", fmt::format("{}:EIO", after_press)});
  EXPECT_EQ(answers[0], err("uinput", "write input_event: Input/output error (os error 5)"));
  lines = log_calls();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(creation().size()), lines.end()),
            join(join(abs_batch(16384, 16384), {ev(1, 272, 1), kSyn}),
                 {ev(3, 0, static_cast<int>(std::round((960.0 - 950.0 / 24) / 1920 * 32767))) + " -> EIO", ev(1, 272, 0), kSyn}));
}

}  // namespace
}  // namespace orrivel
