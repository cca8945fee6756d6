// shell.run as the agent meets it: calls through the whole dispatcher with the application's
// routing, real commands, and the kept output read back through files.read.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <string>

#include <signal.h>
#include <sys/stat.h>

#include "bridge/runtime.h"
#include "dispatcher/dispatcher_support.h"

namespace orrivel::dispatch_testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using ShellDispatch = DispatchTest;

TEST_F(ShellDispatch, ProgramModeAndShellLineMode) {
  auto program = run("shell.run", {{"command", "printf"}, {"args", {"%s|%s", "a b", "$HOME"}}});
  ASSERT_EQ(kind_of(program.outcome), "completed") << message_of(program.outcome);
  EXPECT_EQ(program.rows.back(), kCompleted);
  EXPECT_EQ(program.output()["stdout"], "a b|$HOME");  // no shell saw the arguments
  EXPECT_EQ(program.output()["exitCode"], 0);
  EXPECT_FALSE(program.output().contains("shellLine"));
  EXPECT_EQ(program.output()["cwd"], home.path().string());

  auto line = run("shell.run", {{"command", "echo one two | tr o 0 && exit 3"}});
  ASSERT_EQ(kind_of(line.outcome), "completed") << message_of(line.outcome);
  EXPECT_EQ(line.output()["stdout"], "0ne tw0\n");
  EXPECT_EQ(line.output()["exitCode"], 3);  // a failing command is an outcome, not an error
  EXPECT_EQ(line.output()["shellLine"], "echo one two | tr o 0 && exit 3");
  EXPECT_EQ(line.rows.back(), kCompleted);
}

TEST_F(ShellDispatch, TheWorkingDirectoryIsCheckedBeforeAdmissionAndRunIn) {
  fs::create_directories(home.path() / "work");
  testing::write_file(home.path() / "notes.txt", "x");
  auto there = run("shell.run", {{"command", "pwd"}, {"cwd", "~/work"}});
  ASSERT_EQ(kind_of(there.outcome), "completed") << message_of(there.outcome);
  EXPECT_EQ(there.output()["stdout"], (home.path() / "work").string() + "\n");
  EXPECT_EQ(there.output()["cwd"], (home.path() / "work").string());

  auto file = run("shell.run", {{"command", "pwd"}, {"cwd", "~/notes.txt"}});
  EXPECT_EQ(kind_of(file.outcome), "not_a_directory");
  // An argument error: the attempt stays the call's only record.
  EXPECT_EQ(file.rows, (std::vector<Row>{{"attempted", "dispatch_attempted", "-"}}));
}

TEST_F(ShellDispatch, TimeoutBoundsAndTheTimeoutNote) {
  for (int out_of_range : {999, 7200001}) {
    auto refused = run("shell.run", {{"command", "true"}, {"timeoutMs", out_of_range}});
    EXPECT_EQ(kind_of(refused.outcome), "invalid_args") << out_of_range;
    EXPECT_EQ(refused.rows, (std::vector<Row>{{"attempted", "dispatch_attempted", "-"},
                                              {"rejected", "dispatch_rejected", "invalid_args"}}));
  }
  auto timed = run("shell.run", {{"command", "sleep"}, {"args", {"5"}}, {"timeoutMs", 1000}});
  ASSERT_EQ(kind_of(timed.outcome), "completed") << message_of(timed.outcome);
  EXPECT_EQ(timed.output()["timedOut"], true);
  EXPECT_TRUE(timed.output()["exitCode"].is_null());
  EXPECT_EQ(timed.output()["stderr"],
            "[lumivane] killed after the 1000ms timeout. Re-run with a larger timeoutMs if it needed longer.");
  EXPECT_LT(timed.output()["durationMs"].get<std::uint64_t>(), 4000u);
}

TEST_F(ShellDispatch, LongOutputIsKeptAndReadBackThroughFilesRead) {
  // Both streams at the inline limit reach the caller whole: the output envelope cuts nothing.
  auto at_limit = run("shell.run", {{"command", "head -c 98304 /dev/zero | tr '\\0' a; "
                                                 "head -c 98304 /dev/zero | tr '\\0' b >&2"}});
  ASSERT_EQ(kind_of(at_limit.outcome), "completed") << message_of(at_limit.outcome);
  EXPECT_EQ(at_limit.output()["stdout"], std::string(98304, 'a'));
  EXPECT_EQ(at_limit.output()["stderr"], std::string(98304, 'b'));
  EXPECT_EQ(at_limit.output()["truncated"], false);

  auto ran = run("shell.run", {{"command", "seq 1 20000"}});  // 108,894 bytes
  ASSERT_EQ(kind_of(ran.outcome), "completed") << message_of(ran.outcome);
  const json& out = ran.output();
  EXPECT_EQ(out["truncated"], true);
  EXPECT_EQ(out["stdoutBytes"], 108894u);
  ASSERT_TRUE(out["stdoutPath"].is_string());
  const fs::path kept = out["stdoutPath"].get<std::string>();
  EXPECT_EQ(kept.parent_path().parent_path(), home.state_dir() / "shell-output");
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto tail = run("files.read", {{"path", kept.string()}, {"offset", 19999}, {"limit", 2}});
  ASSERT_EQ(kind_of(tail.outcome), "completed") << message_of(tail.outcome);
  EXPECT_EQ(tail.output()["content"], "19999\n20000\n");
  // Beside the kept output, the data directory stays closed to the file tools.
  auto beside = run("files.read", {{"path", (home.state_dir() / "device.json").string()}});
  EXPECT_EQ(kind_of(beside.outcome), "protected_path");
}

// Within the inline bound but not within the envelope once written as JSON (a line feed takes
// two bytes, another control byte six): the stream is kept whole all the same.
TEST_F(ShellDispatch, AStreamTheEnvelopeWouldCutIsKeptWhole) {
  std::string yes, no;
  for (int i = 0; i < 98304 / 2; ++i) yes += "y\n", no += "n\n";
  struct Case {
    std::string command;
    std::string out, err;
  };
  const Case cases[] = {
      {"yes | head -c 98304; yes n | head -c 98304 >&2", yes, no},
      {"head -c 98304 /dev/zero | tr '\\0' '\\001'", std::string(98304, '\x01'), ""},
  };
  for (const Case& c : cases) {
    auto ran = run("shell.run", {{"command", c.command}});
    ASSERT_EQ(kind_of(ran.outcome), "completed") << c.command << ": " << message_of(ran.outcome);
    const json& out = ran.output();
    EXPECT_EQ(out["truncated"], true) << c.command;
    for (auto [name, bytes] : {std::pair{"stdout", &c.out}, std::pair{"stderr", &c.err}}) {
      if (bytes->empty()) continue;
      ASSERT_TRUE(out[std::string(name) + "Path"].is_string()) << c.command << " " << name;
      const std::string kept = out[std::string(name) + "Path"];
      EXPECT_EQ(testing::read_file(kept), *bytes) << c.command << " " << name;
      if (bytes->front() != '\x01') {
        auto last = run("files.read", {{"path", kept}, {"offset", 49152}, {"limit", 5}});
        ASSERT_EQ(kind_of(last.outcome), "completed") << message_of(last.outcome);
        EXPECT_EQ(last.output()["content"], bytes->substr(0, 2)) << name;
      }
    }
  }
}

// Dead: no such process, or a zombie left to an init that reaps late (a container's).
bool gone(pid_t pid) {
  if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
  std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(ShellDispatch, AHaltWhileTheCommandRunsEndsItAndTheCallAsIndeterminate) {
  // The command says it runs by writing its background job's id; then the halt is engaged.
  const fs::path pid_file = home.path() / "background.pid";
  const fs::path ready = home.path() / "background.ready";
  auto prepared = host_call(
      "shell.run", {{"command", "sleep 100 & echo $! > '" + pid_file.string() + "'; mv '" + pid_file.string() + "' '" +
                                    ready.string() + "'; wait"}});
  auto running = std::async(std::launch::async, [&] { return DispatchProducer::run(prepared); });
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(ready));
  const auto engaged = std::chrono::steady_clock::now();
  engage_halt("test", false);
  auto outcome = running.get();
  const auto took = std::chrono::steady_clock::now() - engaged;

  EXPECT_EQ(kind_of(outcome), "effect_outcome_indeterminate") << message_of(outcome);
  // Far inside the command's 100 s wait, and wide enough for a loaded machine.
  EXPECT_LT(took, 2s);
  EXPECT_EQ(rows(prepared).back(), (Row{"indeterminate", "effect_lease_cancelled_after_dispatch", "input_halted"}));
  // The command's background job went with its group.
  EXPECT_TRUE(gone(std::stoi(testing::read_file(ready))));
}

// Off the application's pool the command runs on a thread of its own, named for the tool; a
// pool worker runs it itself. The command lists its parent's threads to show which.
TEST_F(ShellDispatch, TheCommandRunsOnTheShellRunThreadUnlessOnAPoolWorker) {
  const json list_threads = {{"command", "cat /proc/$PPID/task/*/comm"}};
  auto direct = run("shell.run", list_threads);
  ASSERT_EQ(kind_of(direct.outcome), "completed") << message_of(direct.outcome);
  EXPECT_NE(direct.output()["stdout"].get<std::string>().find("shell-run\n"), std::string::npos);

  auto prepared = host_call("shell.run", list_threads);
  auto submitted = runtime::default_pool().submit([&] { return DispatchProducer::run(prepared); });
  ASSERT_TRUE(submitted);
  auto on_worker = submitted->get();
  ASSERT_EQ(kind_of(on_worker), "completed") << message_of(on_worker);
  EXPECT_EQ(std::get<CompletedToolCall>(on_worker).output["stdout"].get<std::string>().find("shell-run"),
            std::string::npos);
}

}  // namespace
}  // namespace orrivel::dispatch_testing
