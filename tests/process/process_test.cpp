#include "bridge/process.h"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_home.h"

namespace orrivel::process {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;

RunOptions sh(std::string script) {
  RunOptions o;
  o.argv = {"/bin/sh", "-c", std::move(script)};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.timeout = 30s;  // a hung runner fails the test instead of the suite's time limit
  return o;
}

// Deterministic bytes in which every position differs from its neighbours, so a shifted or
// reordered capture cannot match.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The process state letter from /proc, or none when the process no longer exists.
std::optional<char> proc_state(pid_t pid) {
  std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return std::nullopt;
  return stat[paren + 2];
}

// Dead: gone, or a zombie that is not ours to reap (an init that never waits leaves orphans so).
bool dead(pid_t pid) {
  auto state = proc_state(pid);
  return !state || *state == 'Z';
}

bool reaped_by_us(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

pid_t first_line_pid(const std::string& out) { return static_cast<pid_t>(std::atoi(out.c_str())); }

TEST(ProcessRunTest, ReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    auto r = run(sh(c.script));
    ASSERT_TRUE(r) << c.script << ": " << r.error().message;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r->signal, c.signal) << c.script;
    EXPECT_FALSE(r->timed_out || r->cancelled || r->group_survivors) << c.script;
    EXPECT_TRUE(reaped_by_us(r->pid));
  }
}

TEST(ProcessRunTest, StartFailuresAreErrorsNotExits) {
  testing::TempHome home;
  testing::write_file(home.path() / "not-executable", "#!/bin/sh\n");
  testing::write_file(home.path() / "a-file", "");
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    const char* kind;
  };
  const Case cases[] = {
      {{"/nonexistent/program"}, std::nullopt, "program_not_found"},
      {{"orrivel-no-such-program"}, std::nullopt, "program_not_found"},
      {{(home.path() / "not-executable").string()}, std::nullopt, "permission_denied"},
      {{"/bin/true"}, home.path() / "missing-dir", "cwd_unusable"},
      {{"/bin/true"}, home.path() / "a-file", "cwd_unusable"},
      {{}, std::nullopt, "invalid_args"},
      {{"/bin/echo", std::string("a\0b", 3)}, std::nullopt, "invalid_args"},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.argv = c.argv;
    o.cwd = c.cwd;
    auto r = run(o);
    ASSERT_FALSE(r) << (c.argv.empty() ? "" : c.argv[0]);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
  }
  RunOptions o;
  o.argv = {"/nonexistent/program"};
  EXPECT_EQ(run(o).error().message, "could not start /nonexistent/program: No such file or directory");

  RunOptions bad_env = sh("true");
  bad_env.env.emplace_back("A=B", "1");
  EXPECT_EQ(run(bad_env).error().kind, "invalid_args");
  RunOptions bad_fd = sh("true");
  bad_fd.inherit_fds = {{0, 1}};
  EXPECT_EQ(run(bad_fd).error().kind, "invalid_args");
}

TEST(ProcessRunTest, EnvironmentIsExactlyWhatWasGiven) {
  RunOptions o;
  o.argv = {"env", "-0"};  // found through the caller's PATH: the child's environment has none
  o.env = {{"A", "1"}, {"B", "two words\nand a line"}, {"A", "replaced"}};
  auto r = run(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out.bytes, std::string("A=replaced\0B=two words\nand a line\0", 34));

  ::setenv("ORRIVEL_PROCESS_TEST", "old", 1);
  o.inherit_env = true;
  o.env = {{"ORRIVEL_PROCESS_TEST", "new"}};
  r = run(o);
  ::unsetenv("ORRIVEL_PROCESS_TEST");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(r->out.bytes.find(std::string("\0ORRIVEL_PROCESS_TEST=new\0", 26)), std::string::npos);
  EXPECT_EQ(r->out.bytes.find("ORRIVEL_PROCESS_TEST=old"), std::string::npos);
  EXPECT_NE(r->out.bytes.find("PATH="), std::string::npos);
}

TEST(ProcessRunTest, ProgramIsLookedUpInTheChildsPath) {
  testing::TempHome home;
  auto bin = home.path() / "bin";
  testing::write_file(bin / "orrivel-hello", "#!/bin/sh\necho hello from \"$PWD\"\n");
  ::chmod((bin / "orrivel-hello").c_str(), 0755);
  RunOptions o;
  o.argv = {"orrivel-hello"};
  o.env = {{"PATH", "relative-dir::" + bin.string()}};
  o.cwd = home.path();
  auto r = run(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out.bytes, "hello from " + home.path().string() + "\n");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(ProcessRunTest, OnlyTheGivenDescriptorsReachTheChild) {
  // A descriptor opened without O_CLOEXEC, as another library might leave one.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  ASSERT_EQ(::dup2(leak, 40), 40);
  ::close(leak);
  int secret[2];
  ASSERT_EQ(::pipe2(secret, O_CLOEXEC), 0);

  RunOptions o = sh("echo \"$(cat <&5)\"; [ -e /proc/self/fd/40 ] && echo leaked || echo clean; "
                    "readlink /proc/self/fd/0");
  o.inherit_fds = {{secret[0], 5}};
  ASSERT_EQ(::write(secret[1], "s3cret", 6), 6);
  ::close(secret[1]);
  auto r = run(o);
  ::close(secret[0]);
  ::close(40);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out.bytes, "s3cret\nclean\n/dev/null\n");
}

TEST(ProcessRunTest, StdinOfSeveralMebibytesRoundTripsThroughCat) {
  const std::string data = pattern(8 << 20);
  RunOptions o = sh("cat");
  o.stdin_data = data;
  auto r = run(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->stdin_error);
  EXPECT_EQ(r->out.total_bytes, data.size());
  EXPECT_TRUE(r->out.bytes == data);

  // An empty text is a pipe that ends at once, not the null device.
  o = sh("readlink /proc/self/fd/0; cat");
  o.stdin_data = "";
  r = run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.bytes.rfind("pipe:", 0), 0u) << r->out.bytes;
}

TEST(ProcessRunTest, BothStreamsAreReadWhileStdinIsWritten) {
  // tee fills stderr while it still has stdin to read and stdout to write: a runner that served
  // one pipe at a time would deadlock here.
  const std::string data = pattern(4 << 20);
  RunOptions o = sh("tee /dev/stderr");
  o.stdin_data = data;
  auto r = run(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->out.bytes == data);
  EXPECT_TRUE(r->err.bytes == data);
}

TEST(ProcessRunTest, ChildThatIgnoresItsInputDoesNotHurtTheCaller) {
  RunOptions o = sh("exit 4");
  o.stdin_data = pattern(8 << 20);
  auto r = run(o);  // would die of SIGPIPE if the write were not guarded
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 4);
  ASSERT_TRUE(r->stdin_error);
  EXPECT_EQ(*r->stdin_error, "Broken pipe");
}

TEST(ProcessRunTest, CaptureKeepsHeadAndTailAndCountsEverything) {
  struct Case {
    std::size_t size, head, tail;
    std::uint64_t omitted;
  };
  const Case cases[] = {
      {100000, 32768, 32768, 34464},
      {65536, 32768, 32768, 0},
      {65537, 32768, 32768, 1},
      {100, 10, 0, 90},
      {0, 10, 10, 0},
      {3 << 20, 1000, 777, (3u << 20) - 1777},  // the tail ring wraps many times
  };
  for (const auto& c : cases) {
    const std::string data = pattern(c.size);
    std::string seen;
    RunOptions o = sh("cat");
    o.stdin_data = data;
    o.stdout_capture = {c.head, c.tail, [&](std::string_view chunk) { seen.append(chunk); }};
    auto r = run(o);
    ASSERT_TRUE(r) << r.error().message;
    const auto& s = r->out;
    const std::size_t head = std::min(c.size, c.head);
    const std::size_t tail = std::min(c.size - head, c.tail);
    EXPECT_EQ(s.total_bytes, c.size);
    EXPECT_TRUE(s.bytes == data.substr(0, head)) << c.size;
    EXPECT_TRUE(s.tail == data.substr(c.size - tail)) << c.size;
    EXPECT_EQ(s.omitted_bytes(), c.omitted);
    EXPECT_EQ(s.truncated(), c.omitted > 0);
    EXPECT_TRUE(seen == data) << "the chunk observer sees every byte";
  }
}

TEST(ProcessRunTest, RunsInTheGivenDirectory) {
  testing::TempHome home;
  RunOptions o = sh("pwd -P");
  o.cwd = home.path();
  auto r = run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.bytes, std::filesystem::canonical(home.path()).string() + "\n");
}

// The required case: a shell that started `sleep 100 &` and then waits on its own sleep. The
// whole group must die on time-out and on cancellation, promptly, with the shell reaped.
TEST(ProcessRunTest, DeadlineAndCancellationKillTheWholeGroup) {
  enum class Stop { timeout, cancel };
  struct Case {
    Stop stop;
    bool new_session;
  };
  const Case cases[] = {
      {Stop::timeout, false}, {Stop::cancel, false}, {Stop::timeout, true}, {Stop::cancel, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.stop == Stop::timeout ? "timeout" : "cancel")
                                      << (c.new_session ? " new session" : ""));
    RunOptions o = sh("sleep 100 & echo $!; sleep 100");
    o.new_session = c.new_session;
    runtime::CancelSource source;
    auto token = source.token();
    std::thread canceller;
    Clock::time_point stop_at;
    if (c.stop == Stop::timeout) {
      o.timeout = 250ms;
      stop_at = Clock::now() + 250ms;
    } else {
      o.timeout = 30s;
      o.cancel = &token;
      stop_at = Clock::now() + 250ms;
      canceller = std::thread([&] {
        std::this_thread::sleep_until(stop_at);
        source.cancel();
      });
    }
    auto r = run(o);
    const auto returned = Clock::now();
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(r) << r.error().message;
    // Far inside the shell's 100 s wait, and wide enough for a loaded machine.
    EXPECT_LT(returned - stop_at, 2s);
    EXPECT_EQ(r->timed_out, c.stop == Stop::timeout);
    EXPECT_EQ(r->cancelled, c.stop == Stop::cancel);
    EXPECT_EQ(r->exit_code, std::nullopt);
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_FALSE(r->group_survivors);
    EXPECT_TRUE(reaped_by_us(r->pid));
    const pid_t grandchild = first_line_pid(r->out.bytes);
    ASSERT_GT(grandchild, 0) << r->out.bytes;
    EXPECT_TRUE(dead(grandchild));
  }
}

TEST(ProcessRunTest, AlreadyCancelledStartsNothing) {
  runtime::CancelSource source;
  source.cancel();
  auto token = source.token();
  testing::TempHome home;
  RunOptions o = sh("touch started");
  o.cwd = home.path();
  o.cancel = &token;
  auto r = run(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "cancelled");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "started"));
}

// After the shell exits its background job still holds stdout open.
TEST(ProcessRunTest, DescendantsHoldingThePipesCannotHangTheRun) {
  struct Case {
    const char* script;
    bool kill_group_on_exit;
    bool reader_stopped;
    bool survives;  // outside the group, so out of the runner's reach
  };
  const Case cases[] = {
      {"sleep 100 & echo $!", true, false, false},
      {"sleep 100 & echo $!", false, true, false},
      {"setsid sleep 100 & echo $!; sleep 0.2", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.script << " kill_group_on_exit=" << c.kill_group_on_exit);
    RunOptions o = sh(c.script);
    o.kill_group_on_exit = c.kill_group_on_exit;
    // Long enough that a run which waited for the drain is told apart from one that did not,
    // even on a loaded machine.
    o.drain_timeout = 2500ms;
    const auto t0 = Clock::now();
    auto r = run(o);
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->out.reader_stopped, c.reader_stopped);
    EXPECT_EQ(r->out.truncated(), c.reader_stopped);
    EXPECT_LT(took, c.reader_stopped ? 6s : 2s);
    if (c.reader_stopped) {
      EXPECT_GE(took, 2500ms);
    }
    const pid_t background = first_line_pid(r->out.bytes);
    ASSERT_GT(background, 0) << r->out.bytes;
    EXPECT_EQ(dead(background), !c.survives);
    EXPECT_FALSE(r->group_survivors);
    if (c.survives) ::kill(background, SIGKILL);
  }
}

TEST(FindProgramTest, SearchesOnlyAbsoluteDirectoriesOfThePath) {
  testing::TempHome home;
  auto dir = home.path() / "bin";
  testing::write_file(dir / "tool", "#!/bin/sh\n");
  testing::write_file(dir / "plain", "");
  ::chmod((dir / "tool").c_str(), 0755);
  std::filesystem::create_directories(dir / "subdir");
  ::chmod((dir / "subdir").c_str(), 0755);

  EXPECT_EQ(find_program("tool", "::/nonexistent:" + dir.string()), dir / "tool");
  EXPECT_EQ(find_program("tool", dir.string() + "/"), dir / "tool");
  EXPECT_EQ(find_program("plain", dir.string()), std::nullopt);
  EXPECT_EQ(find_program("subdir", dir.string()), std::nullopt);
  EXPECT_EQ(find_program("tool", ""), std::nullopt);
  EXPECT_EQ(find_program("", dir.string()), std::nullopt);
  EXPECT_EQ(find_program((dir / "tool").string(), ""), dir / "tool");

  // A relative entry would mean the working directory: never searched.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(home.path());
  EXPECT_EQ(find_program("tool", "bin"), std::nullopt);
  std::filesystem::current_path(old);

  EXPECT_TRUE(find_program("sh"));
}

// The tests run as an ordinary user, so every file they make is someone else's than root's.
TEST(FindTrustedProgramTest, OnlyRootOwnedFilesNoOneElseCanWriteAndNeverThePath) {
  testing::TempHome home;
  const auto mine = home.path() / "git";
  testing::write_file(mine, "#!/bin/sh\n");
  ::chmod(mine.c_str(), 0755);
  const std::vector<std::filesystem::path> candidates = {mine, "/nonexistent/git", "/etc/passwd", "/usr/bin/git"};
  EXPECT_EQ(find_trusted_program(candidates), "/etc/passwd");
  EXPECT_EQ(find_trusted_program(candidates, {.require_execute = true}), "/usr/bin/git");
  EXPECT_EQ(find_trusted_program(std::vector<std::filesystem::path>{mine, "/nonexistent/git"}), std::nullopt);

  // The seam answers for its own name only, and only while it is set.
  set_trusted_program_for_testing("git", mine);
  EXPECT_EQ(find_trusted_program(std::vector<std::filesystem::path>{"/nonexistent/git"}), mine);
  EXPECT_EQ(find_trusted_program(std::vector<std::filesystem::path>{"/nonexistent/xprop"}), std::nullopt);
  set_trusted_program_for_testing("git", std::nullopt);
  EXPECT_EQ(find_trusted_program(std::vector<std::filesystem::path>{"/nonexistent/git"}), std::nullopt);
}

}  // namespace
}  // namespace orrivel::process

namespace orrivel::process {
namespace {

TEST(ProcessRunTest, ALauncherHandsItsGroupOverOnlyWhenItExitsByItself) {
  // The launcher's child keeps the pipes open, as a browser started by xdg-open would.
  RunOptions handed = sh("sleep 100 & echo $!");
  handed.leave_group_running = true;
  handed.drain_timeout = 10s;
  const auto t0 = Clock::now();
  auto r = run(handed);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(Clock::now() - t0, 5s) << "a hand-over must not wait for the pipes to drain";
  EXPECT_EQ(r->exit_code, 0);
  const pid_t browser = first_line_pid(r->out.bytes);
  ASSERT_GT(browser, 0) << r->out.bytes;
  EXPECT_FALSE(dead(browser));
  ::kill(browser, SIGKILL);

  RunOptions stuck = sh("sleep 100 & echo $!; sleep 100");
  stuck.leave_group_running = true;
  stuck.timeout = 200ms;
  auto killed = run(stuck);
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_TRUE(killed->timed_out);
  EXPECT_TRUE(dead(first_line_pid(killed->out.bytes)));
}

TEST(ProcessRunTest, DetachOnTimeoutStopsWaitingAndLeavesTheChildRunning) {
  // A child that keeps talking after the deadline: the dropped pipes would kill it with SIGPIPE.
  RunOptions o = sh("echo $$; while :; do echo tick; echo tock >&2; sleep 0.05; done");
  o.timeout = 300ms;
  o.detach_on_timeout = true;
  const auto t0 = Clock::now();
  auto r = run(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->exit_code || r->signal);
  const pid_t child = first_line_pid(r->out.bytes);
  ASSERT_GT(child, 0) << r->out.bytes;
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(dead(child)) << "the child must outlive the wait";
  ::kill(child, SIGKILL);
  // Reaped in the background once it ends: no zombie is left.
  const auto until = Clock::now() + 5s;
  while (!reaped_by_us(child) && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(reaped_by_us(child));

  // Without the flag the deadline still kills.
  RunOptions killed = sh("sleep 100");
  killed.timeout = 200ms;
  auto k = run(killed);
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->timed_out);
  EXPECT_EQ(k->signal, SIGKILL);
}

}  // namespace
}  // namespace orrivel::process

namespace orrivel::process {
namespace {

// The input is in the pipe, and its write end closed, before the child runs: a child that reads
// late gets every byte, one that exits at once costs no failed write, and input that could not
// be made whole in time is refused before anything starts.
TEST(ProcessRunTest, InputWrittenBeforeTheStartIsWholeWhenTheChildRuns) {
  const std::string data = pattern(200 << 10);
  RunOptions late = sh("sleep 0.2; cat");
  late.stdin_data = data;
  late.stdin_before_start = true;
  auto read = run(late);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->out.bytes, data);
  EXPECT_FALSE(read->stdin_error);

  RunOptions ignores = sh("exit 0");
  ignores.stdin_data = data;
  ignores.stdin_before_start = true;
  auto gone = run(ignores);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->stdin_error);

  RunOptions too_long = sh("touch never-ran");
  too_long.stdin_data = pattern((1 << 20) + 1);
  too_long.stdin_before_start = true;
  EXPECT_EQ(run(too_long).error().kind, "invalid_args");
}

// A caller killed while its child runs takes the child with it.
TEST(ProcessRunTest, AChildThatDiesWithItsParentDoesNotOutliveIt) {
  testing::TempHome home;
  const std::filesystem::path started = home.path() / "started", marker = home.path() / "outlived";
  for (bool die_with_parent : {false, true}) {
    SCOPED_TRACE(die_with_parent ? "dies with its parent" : "outlives its parent");
    std::filesystem::remove(started);
    std::filesystem::remove(marker);
    pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      RunOptions o = sh("touch '" + started.string() + "'; sleep 0.5; touch '" + marker.string() + "'");
      o.die_with_parent = die_with_parent;
      (void)run(o);
      ::_exit(0);
    }
    for (int i = 0; i < 1000 && !std::filesystem::exists(started); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(started));
    ::kill(caller, SIGKILL);
    ::waitpid(caller, nullptr, 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(std::filesystem::exists(marker), !die_with_parent);
  }
}

}  // namespace
}  // namespace orrivel::process
