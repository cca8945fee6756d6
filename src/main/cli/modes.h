// The entry operations of the command-line modes that `cli_dispatch` runs. Each takes what the
// dispatch table hands it, does its own printing and returns the process's exit status. None of
// them takes a lock of the application's: they rely on the database engine's locking and on
// writers that replace files whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"

namespace orrivel::cli {

// ---- Output shared by the modes ----

// "<operation> failed: <message> (<kind>)" and a line feed on standard error; gives 1.
int report_failure(std::string_view operation, const ErrorRecord& error);
// A line of text and a line feed on standard output / standard error.
void print_out_line(std::string_view line);
void print_err_line(std::string_view line);
// Pretty JSON (two-space indentation) and a line feed on standard output; 0, or 1 after
// "serialize: <error>" on standard error, with nothing on standard output.
int print_json_out(const nlohmann::json& value);
int print_json_out(const nlohmann::ordered_json& value);

// ---- Modes ----

// `--cli-send TEXT`: posts the text to `/send` of the running application's local IPC endpoint.
// 0 "ok: sent <n> chars to overlay" (n the text's Unicode scalar values; a byte sequence that is
// not UTF-8 counts, and is sent, as U+FFFD); 1 on any failure, on standard error:
//   "--cli-send: cannot read protected local IPC endpoint: <why>" and
//     "Is Lumivane running? Start it with `orrivel-studio --demo` first."
//   "--cli-send: connect to 127.0.0.1:<port> failed: <why>"
//   "--cli-send: write failed: <why>"           (a peer that closes early included: no SIGPIPE)
//   "--cli-send: server returned: <response>"   (anything but "HTTP/1.1 200" in its first 12 bytes)
// 2 `usage: --cli-send "TEXT"` without a text. The connect has no time-out of its own; each read
// waits at most 5 seconds.
int cli_send(const std::optional<std::string>& text);

// `--cli-librarian-status`: {db_path, total_files, total_bytes, indexed_roots}. An absent index is
// neither opened nor created (zeros and []); an existing one is opened read-write, its schema
// brought up to date and its protected rows purged before counting. Failures: "status failed: ".
int cli_librarian_status();

// `--cli-tasks-list`: {"tasks": [...]} with createdAt, label, progress, status, taskId, updatedAt
// and waitingReason per job, in the store's listing order. Failures: "tasks-list failed: ".
int cli_tasks_list();

// `--cli-tasks-status TASK_ID`: goal, label, progress, status, stepsDone, stepsTotal, taskId and
// waitingReason of one job. A missing or blank id is a usage error before anything is touched; the
// id is otherwise used unchanged. A plan that cannot be read counts 0 of 0. Failures:
// "tasks-status failed: ".
int cli_tasks_status(const std::optional<std::string>& task_id);

// `--cli-vault-list [--tag T]`: the vault's summaries (no secret, no key needed) in name order.
// Creates the vault and its schema when missing. Failures: "vault list failed: ".
int cli_vault_list(const std::optional<std::string>& tag_filter);

// The four listing modes: the saved skills, tools or agents (one kind, or all without one), newest
// first, in the listing's entry form. Failures: "list failed: ".
int cli_self_healing_list(std::optional<std::string_view> kind);

// `--cli-tool-approvals`: the approval ledger as plain lines; creates nothing. A ledger that exists
// but cannot be read or parsed fails ("tool-approvals failed: "): no approval is claimed or denied
// on a file nobody can read.
int cli_tool_approvals();

// `--cli-instructions-context PROMPT` (or with `--stdin` anywhere, which reads the prompt from
// standard input and ignores the value): the governed context an agent turn on the prompt would
// carry, as one compact line. Unlike the other modes every failure is {"error":…,"ok":false} on
// standard output with status 2, and nothing is written on standard error. A prompt that is blank
// (White_Space only) is refused; any other is passed on untrimmed.
int cli_instructions_context(const std::vector<std::string>& args, const std::optional<std::string>& value);

// `--cli-mcp-list`: {config_path, servers} of the MCP registry, made with its default content when
// missing. Credential references show where a secret lives ("env:", "keychain:") and never a secret:
// a "literal:" one prints "literal:[redacted]", any other "[redacted]"; headers whose names mark
// them as secrets print "[redacted]". Failures: "mcp_list_servers failed: ".
int cli_mcp_list();

// `--cli-mcp-tools SERVER`: one `tools/list` to the first server of that exact name, under an
// outbound lease checked after the answer and again after reading it; {server, tools}. An error
// answer lists no tools (status 0). Failures: "mcp_list_tools failed: "; no value: usage, 2.
int cli_mcp_tools(const std::optional<std::string>& server);

// `--cli-mcp-providers`: the built-in provider catalogue, one entry form each. Always 0.
int cli_mcp_providers();

}  // namespace orrivel::cli
