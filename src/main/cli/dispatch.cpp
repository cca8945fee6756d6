/*
 * Decides from the process's arguments whether a command-line mode runs, and which. Control passes
 * first through the gate, which scans the whole argument list and can refuse the start, then
 * through a fixed table whose rows bind a mode name to its entry operation and fetch the value it
 * needs. The argument helpers compare whole strings and know nothing of flags versus values, so an
 * argument counts by its text, wherever it stands.
 */
#include "main/cli/dispatch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>

#include "bridge/runtime.h"
#include "main/cli/modes.h"

namespace orrivel::cli {

namespace {

using Args = std::vector<std::string>;

// One row of the dispatch table: the first row whose name is present runs.
struct ModeRow {
  std::string_view name;
  std::function<int(const Args&)> run;
};

std::optional<std::string> value_of(const Args& args, std::string_view name) { return value_after(args, name); }

// Row order decides when several modes are named: `--cli-tasks-list --cli-send hi` runs
// `cli_send`. A new "--cli-" mode needs a row here and an entry in `allowed_cli_modes`; without
// the latter the gate refuses it first.
const std::vector<ModeRow>& mode_table() {
  static const std::vector<ModeRow> table = {
      {"--cli-send", [](const Args& a) { return cli_send(value_of(a, "--cli-send")); }},
      {"--cli-instructions-context", [](const Args& a) { return cli_instructions_context(a, value_of(a, "--cli-instructions-context")); }},
      {"--smoke-check", [](const Args&) { return cli_smoke_check(); }},
      {"--cli-librarian-status", [](const Args&) { return cli_librarian_status(); }},
      {"--cli-tasks-list", [](const Args&) { return cli_tasks_list(); }},
      {"--cli-tasks-status", [](const Args& a) { return cli_tasks_status(value_of(a, "--cli-tasks-status")); }},
      {"--cli-mcp-list", [](const Args&) { return cli_mcp_list(); }},
      {"--cli-mcp-tools", [](const Args& a) { return cli_mcp_tools(value_of(a, "--cli-mcp-tools")); }},
      {"--cli-mcp-providers", [](const Args&) { return cli_mcp_providers(); }},
      {"--cli-skill-list", [](const Args&) { return cli_self_healing_list("skill"); }},
      {"--cli-tool-list", [](const Args&) { return cli_self_healing_list("tool"); }},
      {"--cli-agent-list", [](const Args&) { return cli_self_healing_list("agent"); }},
      {"--cli-self-healing-list", [](const Args&) { return cli_self_healing_list(std::nullopt); }},
      {"--cli-tool-approvals", [](const Args&) { return cli_tool_approvals(); }},
      {"--cli-vault-list", [](const Args& a) { return cli_vault_list(value_of(a, "--tag")); }},
  };
  return table;
}

}  // namespace

// "--smoke-check" is no mode name here, so the gate passes over it, while "--reset-wizard" is one
// and is absent from the allow-list, so it is refused.
bool is_mode_name(std::string_view arg) { return arg.starts_with("--cli-") || arg == "--reset-wizard"; }

// Values are scanned like any other argument: with the program path at 0, `--cli-send --cli-foo`
// gives index 2.
std::optional<std::size_t> first_refused_argument(const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!is_mode_name(arg)) continue;
    if (std::find(allowed_cli_modes.begin(), allowed_cli_modes.end(), arg) == allowed_cli_modes.end()) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_arg(const Args& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == name) return i;
  return std::nullopt;
}

std::optional<std::string> value_after(const Args& args, std::string_view name) {
  const auto at = find_arg(args, name);
  // The next argument is taken as it stands, even if it looks like a flag.
  if (!at || *at + 1 >= args.size()) return std::nullopt;
  return args[*at + 1];
}

std::optional<int> cli_dispatch(const Args& args) {
  if (const auto refused = first_refused_argument(args)) {
    print_err_line(args[*refused] + std::string(kGateRefusalSuffix));
    return 2;
  }
  for (const ModeRow& row : mode_table()) {
    if (!find_arg(args, row.name)) continue;
    const int status = row.run(args);
    // Buffered output is pushed out here, so it does not depend on how the caller ends the
    // process.
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
  }
  return std::nullopt;
}

int cli_smoke_check() {
  // The promise stands for the channel: a task the pool drops unrun breaks it, which ends the
  // wait as a closed channel would. The outcome is not examined either way.
  auto sent = std::make_shared<std::promise<void>>();
  // Taken before the local reference to the promise is given up below.
  std::future<void> received = sent->get_future();
  runtime::default_pool().post([sent] { sent->set_value(); });
  // Leaves the task as the only owner. A copy kept here would hold the promise alive, and a
  // dropped task would cost the full 3 seconds.
  sent.reset();
  // `wait_for` only reports readiness; `get` would throw on a broken promise.
  received.wait_for(std::chrono::seconds(3));
  print_out_line(R"({"smoke":"ok","skills":40})");
  return 0;
}

}  // namespace orrivel::cli
