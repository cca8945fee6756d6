/*
 * Checks a scripted program that is found through PATH under a real tool's name, together with the
 * runner that starts it. A test builds a FakeProgram, sets its answers, starts the name with
 * `run_program` and compares two views of the call: the ProgramResult that the caller got, and the
 * FakeCall record of arguments, input and environment. The object has to live while programs run
 * and until its records are read, because its destruction takes it off PATH again. Calls are
 * numbered from zero in the order they start. The process group check reads /proc and so depends
 * on Linux.
 */
#include "support/fake_program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_home.h"

namespace orrivel::testing {
namespace {

using namespace std::chrono_literals;

// Counts the processes in a group that still run. For "42 (a) b) S 1 42" the text after the last
// ')' gives state S, parent 1 and group 42. States Z and X are left out because a killed process
// keeps its entry until it is reaped.
int living_members_of_group(int pgid) {
  int living = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string stat = read_file(entry.path() / "stat");
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses, so parse after the last ')'.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z' && state != 'X') ++living;
  }
  return living;
}

TEST(FakeProgram, RecordsEveryArgumentStdinByteAndTheEnvironment) {
  FakeProgram fake("curl");
  // Arguments that careless shell quoting would change: empty, a glob, expansions, a trailing
  // newline. The last literal is split because "d" and "e" are hex digits and would otherwise
  // extend the \xb6 escape.
  const std::vector<std::string> args = {
      "with space", "line\nbreak", "", "tab\there", "quote's \"$HOME\" `id` \\", "*", "-", "--",
      "trailing newline\n", "\xc3\xbcnic\xc3\xb6" "de"};
  // The explicit length carries the input past the embedded NUL, where conversion from a C string
  // would stop.
  const std::string input("binary\0stdin\r\nwithout a final newline", 38);
  // Set before the run so that the child inherits it. The value has its own '=', so a record must
  // be split at the first one only.
  setenv("ORRIVEL_FAKE_PROBE", "seen = here", 1);
  std::vector<std::string> argv = {"curl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramResult r = run_program(argv, input);
  // Removed before the first ASSERT, which could leave the test early with the variable still set.
  unsetenv("ORRIVEL_FAKE_PROBE");

  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<FakeCall> calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, args);
  EXPECT_EQ(calls[0].stdin_bytes, input);
  EXPECT_EQ(calls[0].env["ORRIVEL_FAKE_PROBE"], "seen = here");
  EXPECT_TRUE(calls[0].finished);
}

TEST(FakeProgram, AnswersEachCallAsToldAndOthersWithTheDefault) {
  const std::string binary("bin\0ary, no newline", 19);
  FakeProgram fake("secret-tool", {.stdout_text = "default\n", .exit_code = 3});
  // Indexes start at zero: call 0 gets the default, calls 1 and 2 these answers, and call 3 the
  // default again.
  fake.answer_call(1, {.stdout_text = binary, .stderr_text = "warning\n", .exit_code = 0});
  fake.answer_call(2, {.stdout_text = "last words", .kill_signal = SIGKILL});
  struct Expected {
    std::string out, err;
    int exit_code, term_signal;
  };
  // Death by signal is reported as exit code -1 with the signal beside it, and output written
  // before it is kept.
  const Expected expected[] = {
      {"default\n", "", 3, 0}, {binary, "warning\n", 0, 0}, {"last words", "", -1, SIGKILL}, {"default\n", "", 3, 0}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    ProgramResult r = run_program({"secret-tool", std::to_string(i)});
    EXPECT_EQ(r.out, expected[i].out);
    EXPECT_EQ(r.err, expected[i].err);
    EXPECT_EQ(r.exit_code, expected[i].exit_code);
    EXPECT_EQ(r.term_signal, expected[i].term_signal);
  }
  std::vector<FakeCall> calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].args, std::vector<std::string>{std::to_string(i)});
}

TEST(FakeProgram, AHungProgramIsKilledWithItsWholeGroupAtTheDeadline) {
  FakeProgram fake("pdftotext", {.stdout_text = "partial", .sleep_after_output = 60s});
  const auto start = std::chrono::steady_clock::now();
  ProgramResult r = run_program({"pdftotext"}, {}, 500ms);
  // Far above the 500ms deadline but far below the 60s sleep, so a slow machine passes and a
  // runner that waits for the sleep does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.out, "partial");

  std::vector<FakeCall> calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].finished);
  // The script's `sleep` child shares its group; a runner that killed only the script would
  // leave it behind. SIGKILL takes effect when the victim is next scheduled, and killed orphans
  // stay zombies until init reaps them: allow a moment, and count only living members.
  int living = 0;
  // Looks up to 100 times, 50ms apart, so about five seconds at most, and stops once the count is
  // zero. The recorded pid serves as the group id, which requires the program to lead its group.
  for (int i = 0; i < 100 && (living = living_members_of_group(calls[0].pid)) > 0; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(living, 0);
}

TEST(FakeProgram, AProgramThatIgnoresItsInputNeitherStallsNorKillsTheCaller) {
  FakeProgram fake("lsof", {.stdout_text = "ok", .read_stdin = false});
  // 8 MiB is far more than a pipe holds by default on Linux, so the runner meets a full pipe and
  // then one with no reader, where an unhandled SIGPIPE would end the test process.
  ProgramResult r = run_program({"lsof"}, std::string(8 << 20, 'z'), 20s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ok");
  ASSERT_EQ(fake.call_count(), 1u);
  EXPECT_EQ(fake.calls()[0].stdin_bytes, "");
}

TEST(FakeProgram, ConcurrentCallsEachGetTheirOwnRecord) {
  FakeProgram fake("git");
  std::vector<std::thread> threads;
  // Argument and input carry the same number, so a record that mixed two calls would not match
  // itself.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] { run_program({"git", std::to_string(i)}, "stdin of " + std::to_string(i)); });
  for (auto& t : threads) t.join();

  // A set, because the order in which concurrent calls start is not fixed.
  std::set<std::string> seen;
  for (const FakeCall& call : fake.calls()) {
    ASSERT_EQ(call.args.size(), 1u);
    EXPECT_EQ(call.stdin_bytes, "stdin of " + call.args[0]);
    seen.insert(call.args[0]);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
}

// Answers replaced while calls run: each call meets an answer's files whole, never the gap of
// a rewrite (an empty output, an exit code missing).
TEST(FakeProgram, AnAnswerReplacedWhileCallsRunIsNeverMetHalfWritten) {
  FakeProgram fake("pactl", {.stdout_text = "first", .exit_code = 3});
  std::atomic<bool> calling{true};
  // Only the caller thread touches this until the join.
  std::vector<ProgramResult> results;
  std::thread caller([&] {
    for (int i = 0; i < 20; ++i) results.push_back(run_program({"pactl"}));
    calling = false;
  });
  // Even rounds install "second" with code 4, odd rounds "first" with code 3, until the caller has
  // made its 20 calls.
  for (int i = 0; calling; ++i)
    fake.answer(i % 2 ? FakeAnswer{.stdout_text = "first", .exit_code = 3}
                      : FakeAnswer{.stdout_text = "second", .exit_code = 4});
  caller.join();

  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    EXPECT_THAT(results[i].out, ::testing::AnyOf("first", "second"));
    EXPECT_THAT(results[i].exit_code, ::testing::AnyOf(3, 4)) << results[i].err;
  }
}

TEST(FakeProgram, ShadowsByNameAndRestoresPathInAnyOrder) {
  // Copied into a string, since later changes to PATH may invalidate the pointer from `getenv`.
  const std::string before = std::getenv("PATH");
  auto older = std::make_unique<FakeProgram>("xdg-open");
  auto newer = std::make_unique<FakeProgram>("xdg-open", FakeAnswer{.stdout_text = "newer"});
  EXPECT_EQ(run_program({"xdg-open"}).out, "newer");
  // Destroyed out of order: the older one must remove only its own entry and leave the newer one
  // in front.
  older.reset();
  EXPECT_EQ(run_program({"xdg-open"}).out, "newer");
  EXPECT_EQ(newer->call_count(), 2u);
  newer.reset();
  EXPECT_EQ(std::getenv("PATH"), before);
}

}  // namespace
}  // namespace orrivel::testing
