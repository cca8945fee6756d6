// tools.authored.run: one of the agent's saved script tools run as a child program of the user,
// with the interpreter its "#!" line or its extension names, through the shell runner.
//
// Every saved tool runs while the install's execution switch is on, whether the owner approved it
// or not: the ledger is read for its switch only. The hash reported is of the bytes read before
// the run, which is what runs unless the file changes before the child starts; the file itself
// is run (not a copy), so the script keeps its own path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_host.h"

namespace orrivel::authored_tools {

struct AuthoredToolRunOutcome {
  std::string tool;           // the name asked for, unchanged
  std::string contentSha256;  // of the bytes read before the run
  std::optional<int> exitCode;  // none: killed by a signal, the time-out or the emergency stop
  bool timedOut = false;
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  std::uint64_t durationMs = 0;  // around the shell runner's call, on the steady clock
  std::optional<std::string> stdoutPath;
  std::optional<std::string> stderrPath;
};

// One program an extension may be run with, and the arguments that go before the script's path.
struct AuthoredToolInterpreter {
  std::string_view program;
  std::vector<std::string_view> fixed_args;
};

// The candidates for a lower-cased extension, in the order they are tried; empty when none is
// known (the match is exact: "tsx" and "jsx" have no row).
std::span<const AuthoredToolInterpreter> authored_tool_interpreters(std::string_view extension);

// Finds, hashes and runs the tool `name` (a file name in `tools` of the data directory) with
// `args` after its path, in the home directory, without stdin, for at most two hours; the first
// failure ends it. Errors: tools_studio_dir's, find_authored_tool's, read_approval_ledger's;
// execution_disabled when the switch is off; invalid_argument "<name> has no extension to pick an
// interpreter from", "no interpreter is known for .<ext>; start the tool with a #! line naming
// one"; unavailable "no interpreter for .<ext> is on the user's PATH (looked for <names>); install
// one or start the tool with a #! line naming the one to use"; then run_shell_command's unchanged.
// A non-zero exit is an outcome.
Result<AuthoredToolRunOutcome> run_authored_tool(std::string_view name, const std::vector<std::string>& args);

// {contentSha256, durationMs, exitCode (or null), stderr, stdout, timedOut, tool, truncated}, and
// stdoutPath and stderrPath only where the stream was kept whole in a file.
nlohmann::json authored_tool_run_outcome_json(const AuthoredToolRunOutcome& outcome);

// The executor: the host pin first (its error unchanged, nothing read or run), then the run off
// the caller's loop (in place on a pool worker, else on a thread "authored-tool-run", see
// run_on_runner_thread), as the outcome's JSON value.
Result<nlohmann::json> exec_tools_authored_run(const local_tool_host::HostPin& pin, std::string name,
                                               std::vector<std::string> args);

}  // namespace orrivel::authored_tools
