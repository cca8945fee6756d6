#include "bridge/shell/runner.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge/input_halt.h"
#include "bridge/shell/kept_output.h"
#include "bridge/shell/login_env.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempHomeTest;
using testing::write_file;

ShellRunRequest req(std::string command, std::vector<std::string> args = {}) {
  ShellRunRequest r;
  r.command = std::move(command);
  r.args = std::move(args);
  return r;
}

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Dead: no such process, or a zombie left to an init that reaps late (a container's).
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class ShellRun : public TempHomeTest {
 protected:
  ShellRunOutcome run_ok(const ShellRunRequest& r) {
    auto out = run_shell_command(r);
    EXPECT_TRUE(out) << out.error().kind << ": " << out.error().message;
    return out ? *out : ShellRunOutcome{};
  }
  ErrorRecord run_err(const ShellRunRequest& r) {
    auto out = run_shell_command(r);
    EXPECT_FALSE(out) << r.command;
    return out ? ErrorRecord{} : out.error();
  }
};

TEST_F(ShellRun, ProgramModeAndShellLineMode) {
  ShellRunOutcome program = run_ok(req("echo", {"hi", "there"}));
  EXPECT_TRUE(program.command.ends_with("/echo")) << program.command;
  EXPECT_EQ(program.args, (std::vector<std::string>{"hi", "there"}));
  EXPECT_EQ(program.stdout_text, "hi there\n");
  EXPECT_EQ(program.exitCode, 0);
  EXPECT_FALSE(program.shellLine);
  EXPECT_EQ(program.cwd, home.path().string());

  const std::string line = "echo a && echo b | tr a-z A-Z; exit 3";
  ShellRunOutcome shell = run_ok(req(line));
  EXPECT_EQ(shell.command, login_shell_path());
  EXPECT_EQ(shell.args, (std::vector<std::string>{"-c", line}));
  EXPECT_EQ(shell.shellLine, line);
  EXPECT_EQ(shell.stdout_text, "a\nB\n");
  EXPECT_EQ(shell.exitCode, 3);
  EXPECT_EQ(shell.stderr_text, "");

  ShellRunRequest login = req("echo", {"x"});
  login.loginShell = true;
  ShellRunOutcome via_login = run_ok(login);
  EXPECT_EQ(via_login.command, login_shell_path());
  ASSERT_EQ(via_login.args.size(), 5u);
  EXPECT_EQ(via_login.args[2], "exec \"$0\" \"$@\"");
  EXPECT_EQ(via_login.args[3], program.command);
  EXPECT_EQ(via_login.shellLine, program.command + " x");
  EXPECT_EQ(via_login.stdout_text, "x\n");
}

TEST_F(ShellRun, RefusalsBeforeAnythingStarts) {
  write_file(home.path() / "work" / "plain.txt", "x");
  write_file(home.path() / "work" / "build.sh", "#!/bin/sh\necho built\n");
  ::chmod((home.path() / "work" / "build.sh").c_str(), 0755);
  write_file(home.path() / "work" / "noexec.sh", "#!/bin/sh\necho no\n");
  ::chmod((home.path() / "work" / "noexec.sh").c_str(), 0644);
  const std::string work = (home.path() / "work").string();

  ShellRunRequest relative = req("./build.sh");
  relative.cwd = work;
  EXPECT_EQ(run_ok(relative).stdout_text, "built\n");

  struct Case {
    ShellRunRequest request;
    std::string kind;
    std::string message;  // the start of it
  };
  ShellRunRequest in_work = req("./missing.sh");
  in_work.cwd = work;
  ShellRunRequest noexec = req("./noexec.sh");
  noexec.cwd = work;
  ShellRunRequest file_cwd = req("true");
  file_cwd.cwd = work + "/plain.txt";
  const Case cases[] = {
      {req("   "), "invalid_args", "command is empty"},
      {req(std::string("ec\0ho", 5)), "invalid_args", "command contains a NUL byte"},
      {req("echo", {std::string("a\0b", 3)}), "invalid_args", "an argument contains a NUL byte"},
      {req("/no/such/program"), "command_not_found", "/no/such/program does not exist"},
      {in_work, "command_not_found", "./missing.sh does not exist under " + work},
      {req("echo hi", {"x"}), "command_not_found", "echo hi is not on the user's PATH ("},
      {noexec, "permission_denied", work + "/./noexec.sh exists but is not executable by this user"},
      {file_cwd, "not_a_directory", work + "/plain.txt is not a directory to run in"},
  };
  for (const Case& c : cases) {
    ErrorRecord error = run_err(c.request);
    EXPECT_EQ(error.kind, c.kind) << c.request.command;
    EXPECT_TRUE(error.message.starts_with(c.message)) << error.message;
  }

  engage_halt("test", false);
  ErrorRecord halted = run_err(req("true"));
  release_halt();
  EXPECT_EQ(halted, error_of_kind("input_halted", "the emergency stop is engaged, so no command may be started. Release "
                                                  "it from the Lumivane window to continue."));
}

TEST_F(ShellRun, StandardInputAndWorkingDirectory) {
  ShellRunRequest with_input = req("cat");
  with_input.stdin_text = "abc";
  EXPECT_EQ(run_ok(with_input).stdout_text, "abc");
  with_input.stdin_text = "";
  EXPECT_EQ(run_ok(with_input).stdout_text, "");
  EXPECT_EQ(run_ok(req("cat")).stdout_text, "");  // the null device

  ShellRunRequest blank_cwd = req("pwd");
  blank_cwd.cwd = "   ";
  EXPECT_EQ(run_ok(blank_cwd).stdout_text, home.path().string() + "\n");
}

TEST_F(ShellRun, TheGroupIsKilledAndNothingIsInherited) {
  // A background job of a shell line dies with its group once the shell exits.
  ShellRunOutcome job = run_ok(req("sleep 100 & echo $!"));
  pid_t pid = std::stoi(job.stdout_text);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(job.stderr_text.find("[lumivane]"), std::string::npos);

  // A descriptor the application holds open without close-on-exec does not reach the command.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  ShellRunOutcome fds = run_ok(req("ls", {"/proc/self/fd"}));
  ::close(leaked);
  EXPECT_EQ(fds.stdout_text, "0\n1\n2\n3\n");  // 3 is the listing's own handle
}

TEST_F(ShellRun, TimeoutAndEmergencyStop) {
  ShellRunRequest slow = req("sleep", {"5"});
  slow.timeoutMs = 10;  // clamped to one second
  ShellRunOutcome timed = run_ok(slow);
  EXPECT_TRUE(timed.timedOut);
  EXPECT_FALSE(timed.halted);
  EXPECT_FALSE(timed.exitCode);
  EXPECT_EQ(timed.stderr_text,
            "[lumivane] killed after the 1000ms timeout. Re-run with a larger timeoutMs if it needed longer.");
  EXPECT_GE(timed.durationMs, 1000u);

  // The line runs in the home directory; the flag says its first output is written.
  auto running =
      std::async(std::launch::async, [] { return run_shell_command(req("echo started; : > started.flag; sleep 30")); });
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!stdfs::exists(home.path() / "started.flag") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  auto engaged = std::chrono::steady_clock::now();
  engage_halt("test", false);
  auto halted = running.get();
  auto took = std::chrono::steady_clock::now() - engaged;
  release_halt();
  ASSERT_TRUE(halted);
  EXPECT_TRUE(halted->halted);
  EXPECT_FALSE(halted->exitCode);
  EXPECT_EQ(halted->stdout_text, "started\n");
  EXPECT_EQ(halted->stderr_text, "[lumivane] killed by the emergency stop");
  EXPECT_LT(took, 300ms);
}

TEST_F(ShellRun, LongOutputIsKeptWholeInAPrivateFile) {
  ShellRunOutcome fits = run_ok(req("head -c 98304 /dev/zero | tr '\\0' a"));
  EXPECT_EQ(fits.stdout_text.size(), 98304u);
  EXPECT_FALSE(fits.truncated);
  EXPECT_FALSE(fits.stdoutPath);

  ShellRunOutcome cut = run_ok(req("head -c 98305 /dev/zero | tr '\\0' a; echo err >&2"));
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.stdoutBytes, 98305u);
  ASSERT_TRUE(cut.stdoutPath);
  EXPECT_FALSE(cut.stderrPath);
  EXPECT_EQ(cut.stderr_text, "err\n");
  const stdfs::path file = *cut.stdoutPath;
  EXPECT_EQ(file.filename(), "stdout.log");
  EXPECT_EQ(file.parent_path().parent_path(), home.state_dir() / "shell-output");
  EXPECT_EQ(read_file(file), std::string(98305, 'a'));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file.parent_path().parent_path()), 0700u);
  EXPECT_EQ(cut.stdout_text, std::string(16384, 'a') + "\n… 1 of 98305 bytes omitted here; the complete stdout is at " +
                                 file.string() + " — read it with files.read (offset/limit) or files.search …\n" +
                                 std::string(81920, 'a'));

  // A stream far larger than the inline limit never sits whole in memory but is kept whole.
  ShellRunOutcome big = run_ok(req("head -c 20000000 /dev/zero"));
  EXPECT_EQ(big.stdoutBytes, 20000000u);
  EXPECT_EQ(stdfs::file_size(*big.stdoutPath), 20000000u);
}

TEST_F(ShellRun, OutcomeJsonKeyOrder) {
  ShellRunOutcome outcome;
  outcome.command = "/bin/true";
  outcome.cwd = "/";
  outcome.shellLine = "true";
  EXPECT_EQ(shell_run_outcome_json(outcome).dump(),
            R"({"command":"/bin/true","args":[],"cwd":"/","exitCode":null,"stdout":"","stderr":"","timedOut":false,)"
            R"("halted":false,"approvalPending":false,"truncated":false,"durationMs":0,"stdoutBytes":0,)"
            R"("stderrBytes":0,"shellLine":"true"})");
  nlohmann::json parsed = {{"command", "ls"}, {"args", {"-l", 3, "x"}}, {"timeoutMs", -5}, {"loginShell", "yes"},
                           {"stdin", ""}, {"allowNetwork", true}};
  ShellRunRequest read = parse_shell_run_args(parsed);
  EXPECT_EQ(read.args, (std::vector<std::string>{"-l", "x"}));
  EXPECT_FALSE(read.timeoutMs);
  EXPECT_FALSE(read.loginShell);
  EXPECT_EQ(read.stdin_text, "");
}

class KeptOutput : public TempHomeTest {};

TEST_F(KeptOutput, CutsOnCharacterBoundariesAndPrunesOldEntries) {
  // "é" is two bytes: one straddles byte 16384, another the tail start.
  std::string bytes(16383, 'h');
  bytes += "éé";
  bytes += std::string(81919, 't');
  ASSERT_EQ(bytes.size(), 98306u);
  KeptRunDir slot;
  auto kept = keep_stream_output(bytes, "stderr", slot);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->text.starts_with(std::string(16383, 'h') + "\n… "));
  EXPECT_TRUE(kept->text.ends_with("…\n" + std::string(81919, 't')));
  // Omitted: from the head end (16383) to the tail start moved past the continuation byte.
  EXPECT_NE(kept->text.find("… 4 of 98306 bytes omitted"), std::string::npos) << kept->text.substr(16383, 80);
  EXPECT_EQ(read_file(*kept->path), bytes);

  // Invalid UTF-8 is replaced inline only; an empty stream is empty.
  auto invalid = keep_stream_output("a\xff", "stdout", slot);
  EXPECT_EQ(invalid->text, "a\xEF\xBF\xBD");
  EXPECT_EQ(keep_stream_output("", "stdout", slot)->text, "");

  // A later run prunes entries older than seven days, of any kind, and keeps future-dated ones.
  const stdfs::path base = home.state_dir() / "shell-output";
  write_file(base / "old-file", "x");
  stdfs::create_directories(base / "old-dir" / "inner");
  write_file(base / "future", "x");
  auto set_age = [](const stdfs::path& p, std::int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(::time(nullptr) - seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  set_age(base / "old-file", 604801);
  set_age(base / "old-dir", 700000);
  set_age(base / "future", -3600);
  KeptRunDir next;
  ASSERT_TRUE(keep_stream_output(std::string(98305, 'x'), "stdout", next));
  EXPECT_FALSE(stdfs::exists(base / "old-file"));
  EXPECT_FALSE(stdfs::exists(base / "old-dir"));
  EXPECT_TRUE(stdfs::exists(base / "future"));
  EXPECT_TRUE(stdfs::exists(*slot.dir));
}

TEST(KeptOutputNoHome, ShortStreamsNeedNoHome) {
  testing::ScopedEnv home("HOME", std::nullopt), profile("USERPROFILE", std::nullopt);
  KeptRunDir slot;
  EXPECT_EQ(keep_stream_output("short", "stdout", slot)->text, "short");
  EXPECT_EQ(keep_stream_output(std::string(98305, 'x'), "stdout", slot).error(),
            error_of_kind("no_home", "no HOME/USERPROFILE to keep command output under"));
}

}  // namespace
}  // namespace orrivel
