// The command line of the one executable. Every start passes `cli_dispatch` before anything else
// of the system runs: it refuses every mode name outside the allow-list, runs at most one of the
// allowed modes and gives its exit status, or gives none so that the desktop application starts.
//
// Every mode runs on the calling (main) thread with ordinary blocking calls and returns as soon as
// its one piece of work is done; none builds an event loop or a private runtime of its own, so no
// mode can fail for want of one. `--smoke-check` alone touches the shared worker pool.
//
// Exit statuses: 0 success; 1 a failed operation, written as one line on standard error,
// "<operation> failed: <message> (<kind>)" (or "serialize: <error>"); 2 a refusal by the gate or
// a usage error ("usage: ..."). Results go to standard output, diagnostics to standard error,
// every line ended by a line feed.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrivel::cli {

// The only mode names the gate lets through, compared as whole byte strings. Their order plays
// no part in which mode runs (that is the dispatcher's own table).
inline constexpr std::array<std::string_view, 15> allowed_cli_modes = {
    "--cli-send",          "--cli-instructions-context", "--cli-librarian-status", "--cli-tasks-list",
    "--cli-tasks-status",  "--cli-mcp-list",             "--cli-mcp-tools",        "--cli-mcp-providers",
    "--cli-skill-list",    "--cli-tool-list",            "--cli-agent-list",       "--cli-self-healing-list",
    "--cli-tool-approvals", "--cli-vault-list",          "--smoke-check",
};

// The text after a refused argument.
inline constexpr std::string_view kGateRefusalSuffix =
    " must be performed through the running Lumivane app so tenant binding, exact-action review, owner "
    "approval, audit, and emergency stop all apply.";

// Whether the gate treats `arg` as a mode name: at least 6 bytes beginning "--cli-", or exactly
// "--reset-wizard". Bytes only: "--CLI-send" and "--cli" are no mode names.
bool is_mode_name(std::string_view arg);

// The first argument (program path included) that is a mode name outside the allow-list, or none.
std::optional<std::size_t> first_refused_argument(const std::vector<std::string>& args);

// The index of the first argument equal to `name` byte for byte (no prefix, no "name=value"), the
// program path included; none without one.
std::optional<std::size_t> find_arg(const std::vector<std::string>& args, std::string_view name);

// The argument right after the first `name`, or none when `name` is absent or last.
std::optional<std::string> value_after(const std::vector<std::string>& args, std::string_view name);

// The whole dispatcher over the process's arguments, the program path first. The gate runs over
// every argument before any mode is looked for; a refused one writes "<arg><kGateRefusalSuffix>"
// and a line feed on standard error and gives 2. Otherwise the first mode of the dispatch table
// (not the first on the command line) that is present runs and its status is returned. None, with
// nothing written, when no mode is named.
std::optional<int> cli_dispatch(const std::vector<std::string>& args);

// `--smoke-check`: one task posted to the shared worker pool, waited for at most 3 seconds
// (steady clock) whatever becomes of it, then exactly {"smoke":"ok","skills":40} and a line feed on
// standard output. Always 0.
int cli_smoke_check();

}  // namespace orrivel::cli
