// The agent's shell.run: a program with its arguments, or a shell line through the user's
// shell, run as the user in the login-shell environment, in a session of its own, with a
// time-out, the emergency stop and complete capture; whatever the command left in its process
// group is killed when it ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_host.h"
#include "bridge/runtime.h"

namespace orrivel {

inline constexpr std::uint64_t kShellMinTimeoutMs = 1000;
inline constexpr std::uint64_t kShellMaxTimeoutMs = 7'200'000;
inline constexpr std::uint64_t kShellDefaultTimeoutMs = 600'000;

struct ShellRunRequest {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeoutMs;
  std::optional<std::string> stdin_text;
  bool loginShell = false;
};

struct ShellRunOutcome {
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  std::optional<int> exitCode;
  std::string stdout_text;
  std::string stderr_text;
  bool timedOut = false;
  bool halted = false;
  bool approvalPending = false;  // nothing stops a shell run for a pending approval
  bool truncated = false;
  std::uint64_t durationMs = 0;
  std::uint64_t stdoutBytes = 0;
  std::uint64_t stderrBytes = 0;
  std::optional<std::string> shellLine;
  std::optional<std::string> stdoutPath;
  std::optional<std::string> stderrPath;
};

// The tool call's arguments as the runner reads them; the legacy keys are ignored.
ShellRunRequest parse_shell_run_args(const nlohmann::json& args);

// Runs one command to its end on the calling thread (the child wait frees a pool worker's place).
Result<ShellRunOutcome> run_shell_command(const ShellRunRequest& request);

// The executor: the host pin first, then the run, as the outcome's JSON object. On a pool worker
// the run takes the calling thread (its place in the pool freed while it waits); on any other
// thread it runs on a thread of its own named "shell-run" while the caller waits. Errors of its
// own: "io_error" with "spawn runner thread: <error>" or "runner thread died: <error>".
Result<nlohmann::ordered_json> shell_run_tool(const local_tool_host::HostPin& pin, const ShellRunRequest& request);

// The outcome in its fixed key order; the three optional keys only when present.
nlohmann::ordered_json shell_run_outcome_json(const ShellRunOutcome& outcome);

// Runs `work`, which gives a Result, to its end away from the caller's loop, as the executors that
// wait on a child program do: a pool worker runs it itself, its place freed while it waits; any
// other caller hands it to a thread named `thread_name` and waits, so that the wait never holds up
// a thread the caller's loop needs and the run's threads are told apart from the caller's. Errors
// of its own: "io_error" with "spawn runner thread: <error>" or "runner thread died: <error>"
// ("receiving on a closed channel" when the thread ended without a result).
template <class F>
std::invoke_result_t<F&> run_on_runner_thread(std::string thread_name, F&& work) {
  using R = std::invoke_result_t<F&>;
  if (runtime::on_pool_worker()) return runtime::run_blocking(work);
  // The thread is joined before this returns, so it may use the caller's slot and work in place.
  std::optional<R> slot;
  auto thread = runtime::spawn_named(std::move(thread_name), [&slot, &work] { slot.emplace(work()); });
  if (!thread) return R(fail(error_of_kind("io_error", "spawn runner thread: " + thread.error().message)));
  if (auto joined = thread->join(); !joined)
    return R(fail(error_of_kind("io_error", "runner thread died: " + joined.error().message)));
  if (!slot) return R(fail(error_of_kind("io_error", "runner thread died: receiving on a closed channel")));
  return std::move(*slot);
}

}  // namespace orrivel
