// Fake outside programs: a script put first on PATH that records every call (arguments, stdin,
// environment) and answers as the test told it. Also a small runner for real child processes, so
// tests can drive programs (curl, secret-tool, the fakes) without the code under test.
#pragma once

#include <spawn.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orrivel::testing {

// What a fake program does when it runs, in this order: read stdin, wait for a file, sleep, write
// stdout then stderr, sleep again, then exit with exit_code or die of kill_signal.
struct FakeAnswer {
  std::string stdout_text{};
  std::string stderr_text{};
  int exit_code = 0;
  std::chrono::milliseconds sleep_before_output{0};  // a slow or hung program
  std::chrono::milliseconds sleep_after_output{0};   // one that talks, then hangs
  int kill_signal = 0;                               // non-zero: dies of it instead of exiting
  bool read_stdin = true;  // false: never reads stdin, like a program that ignores its input
  // Set: before its output, waits (up to 20 s) until this file exists, so that a test can act
  // while the program is known to be running and let it answer afterwards.
  std::filesystem::path wait_for_file{};
};

struct FakeCall {
  std::vector<std::string> args{};  // argv[1..], exactly as received
  std::string stdin_bytes{};
  std::map<std::string, std::string> env{};
  int pid = 0;
  bool finished = false;  // got through its answer; false when it was killed or is still running
};

// Creating one puts a script named `name` in a fresh bin directory at the front of PATH; the
// destructor takes that entry out again (in any order, when several fakes are alive) and removes
// the files. Create it on the test's main thread before the code under test starts: PATH is
// process-wide and setenv is not thread-safe.
class FakeProgram {
 public:
  explicit FakeProgram(std::string name, const FakeAnswer& answer = {});
  ~FakeProgram();
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;

  // The answer of every call that has none of its own.
  void answer(const FakeAnswer& answer);
  // The answer of the call with this 0-based number only.
  void answer_call(std::size_t index, const FakeAnswer& answer);

  // Every call so far, in the order the calls started.
  std::vector<FakeCall> calls() const;
  std::size_t call_count() const;

  const std::string& name() const { return name_; }
  const std::filesystem::path& bin_dir() const { return bin_dir_; }
  std::filesystem::path path() const { return bin_dir_ / name_; }

 private:
  void write_answer(const std::filesystem::path& dir, const FakeAnswer& answer) const;

  std::string name_{};
  std::filesystem::path base_;
  std::filesystem::path bin_dir_;
  bool path_was_set_ = false;
};

struct ProgramResult {
  int exit_code = -1;    // -1 when the program died of a signal or could not start
  int term_signal = 0;   // the signal it died of, if any
  bool timed_out = false;  // the deadline passed and its process group was killed
  std::string out{};
  std::string err{};
};

// Makes `attr` start a child as it would start from a shell: a test process may block or ignore
// signals (a server thread blocks SIGPIPE), so no signal is blocked and SIGPIPE, SIGINT and SIGTERM
// are at their defaults; with own_group the child leads a process group of its own.
void shell_like_spawn_attributes(posix_spawnattr_t& attr, bool own_group);

// Runs argv[0] (searched on the current PATH) in its own process group with the current
// environment, feeds it `input` on stdin and then closes it, and collects stdout and stderr.
// At the deadline the whole group is killed. A program that cannot start yields exit code 127.
ProgramResult run_program(const std::vector<std::string>& argv, std::string_view input = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace orrivel::testing
