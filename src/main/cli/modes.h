// The entry operations of the command-line modes that `cli_dispatch` runs. Each takes what the
// dispatch table hands it, does its own printing and returns the process's exit status. None of
// them takes a lock of the application's: they rely on the database engine's locking and on
// writers that replace files whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/error.h"

namespace orrivel::cli {

// ---- Output shared by the modes ----

// "<operation> failed: <message> (<kind>)" and a line feed on standard error; gives 1.
int report_failure(std::string_view operation, const ErrorRecord& error);
// A line of text and a line feed on standard output / standard error.
void print_out_line(std::string_view line);
void print_err_line(std::string_view line);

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

// A mode of the allow-list whose module is not in this build: "<mode> is not part of this build"
// on standard error, 1.
int cli_unbuilt_mode(std::string_view mode);

}  // namespace orrivel::cli
