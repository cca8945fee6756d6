/*
 * Provides the shared output helpers and the modes that report on local stores: the librarian
 * index, jobs, vault, self-healing entries and tool approvals. Each mode follows the same path:
 * open or locate its store, read it, and on the first error hand the record to `report_failure`,
 * whose 1 becomes the exit status. Nothing reaches standard output until the reads a report
 * depends on have succeeded, so a failed read leaves no half-written report.
 */
#include "main/cli/modes.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/authored_tools.h"
#include "bridge/jobs.h"
#include "bridge/jobs/store.h"
#include "bridge/json_strict.h"
#include "bridge/librarian.h"
#include "bridge/self_healing.h"
#include "bridge/sqlite.h"
#include "bridge/text.h"
#include "bridge/vault.h"

namespace orrivel::cli {

namespace {

// Writes by length and without a format string, so a "%" or a zero byte in the text goes out
// unchanged.
void write_line(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
}

// Pretty JSON and a line feed on standard output; 0, or 1 after "serialize: " should the writer
// throw (it replaces invalid UTF-8 itself, so with these values it does not).
template <class Json>
int print_json(const Json& value) {
  // The text is complete before any of it is printed, which keeps standard output empty when
  // serializing fails.
  std::string text;
  try {
    text = json::dump_pretty(value);
  } catch (const std::exception& e) {
    print_err_line(std::string("serialize: ") + e.what());
    return 1;
  }
  print_out_line(text);
  return 0;
}

// Gives null for a missing value, so the key stays in the report.
nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// ---- Librarian ----

struct LibrarianStatus {
  // The zero defaults and the empty list are themselves the report for an absent index.
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::vector<std::string> roots;
};

Result<LibrarianStatus> read_librarian_status(const std::filesystem::path& db_path) {
  LibrarianStatus status;
  struct stat st {};
  // Any failure to look counts as no index: the report never creates one.
  if (::stat(db_path.c_str(), &st) != 0) return status;

  sqlite::Connection db = TRY(librarian::open_librarian_db(db_path));
  TRY(librarian::init_librarian_schema(db));
  // Must precede the counting, or rows about to be purged would still enter the totals.
  TRY(librarian::purge_protected_index_rows(db));

  // SUM over no rows is NULL in SQL; COALESCE turns that into 0 for an empty table.
  auto totals = db.prepare("SELECT COUNT(*), COALESCE(SUM(size_bytes), 0) FROM files");
  if (!totals) return fail(db_failed_error("status query: " + totals.error().text));
  auto row = totals->step();
  if (!row) return fail(db_failed_error("status query: " + row.error().text));
  if (*row) {
    status.total_files = static_cast<std::uint64_t>(totals->column_int(0));
    status.total_bytes = static_cast<std::uint64_t>(totals->column_int(1));
  }

  auto roots = db.prepare("SELECT path FROM indexed_roots ORDER BY indexed_at DESC");
  if (!roots) return fail(db_failed_error("status roots: " + roots.error().text));
  while (true) {
    auto next = roots->step();
    if (!next) return fail(db_failed_error("status roots query: " + next.error().text));
    // A step has three outcomes: an error, handled above; false once the rows are used up; true
    // with a row to read.
    if (!*next) break;
    status.roots.push_back(roots->column_text(0));
  }
  return status;
}

}  // namespace

int report_failure(std::string_view operation, const ErrorRecord& error) {
  print_err_line(std::string(operation) + " failed: " + error.message + " (" + error.kind + ")");
  return 1;
}

void print_out_line(std::string_view line) { write_line(stdout, line); }
void print_err_line(std::string_view line) { write_line(stderr, line); }

// Two overloads, because converting an `ordered_json` to `json` would sort its members and lose
// the order the modes chose.
int print_json_out(const nlohmann::json& value) { return print_json(value); }
int print_json_out(const nlohmann::ordered_json& value) { return print_json(value); }

int cli_librarian_status() {
  auto db_path = librarian::librarian_db_path();
  if (!db_path) return report_failure("status", db_path.error());
  auto status = read_librarian_status(*db_path);
  if (!status) return report_failure("status", status.error());

  // Members print in the order they are assigned below.
  nlohmann::ordered_json out;
  out["db_path"] = db_path->string();  // invalid UTF-8 becomes U+FFFD when written
  out["total_files"] = status->total_files;
  out["total_bytes"] = status->total_bytes;
  // Set explicitly, so an index without roots still shows an empty array instead of lacking the
  // key.
  out["indexed_roots"] = nlohmann::ordered_json::array();
  for (const std::string& root : status->roots) out["indexed_roots"].push_back(root);
  return print_json(out);
}

int cli_tasks_list() {
  auto store = jobs::open_default();
  if (!store) return report_failure("tasks-list", store.error());
  auto listed = jobs::list_jobs(*store);
  if (!listed) return report_failure("tasks-list", listed.error());

  // Starts as an array rather than null, so a store without jobs reports an empty list.
  nlohmann::json tasks = nlohmann::json::array();
  for (const jobs::Job& job : *listed) {
    // A braced list whose items are all pairs led by a string becomes a JSON object. The keys are
    // sorted by the type in any case, so reordering these lines changes nothing in the output.
    tasks.push_back({
        {"createdAt", job.createdAt},
        {"label", jobs::job_display_label(job)},
        {"progress", optional_text(job.progress)},
        {"status", jobs::fmt_job_status(job.status)},
        {"taskId", job.id},
        {"updatedAt", job.updatedAt},
        {"waitingReason", optional_text(job.waitingReason)},
    });
  }
  // The inner braces make one key and value pair, giving an object. With a single pair of braces
  // the result would be a two-element array.
  return print_json(nlohmann::json{{"tasks", std::move(tasks)}});
}

int cli_tasks_status(const std::optional<std::string>& task_id) {
  // Before anything else: a usage error touches no file and makes no jobs directory.
  if (!task_id || text::trim(*task_id).empty()) {
    print_err_line("usage: --cli-tasks-status TASK_ID");
    return 2;
  }
  auto store = jobs::open_default();
  if (!store) return report_failure("tasks-status", store.error());
  auto job = jobs::load_job(*store, *task_id);
  if (!job) return report_failure("tasks-status", job.error());

  // Both counts stay 0 unless the store opens again and the plan loads.
  std::uint64_t steps_done = 0;
  std::uint64_t steps_total = 0;
  // A plan that cannot be read leaves the report without progress, not without the job.
  if (auto again = jobs::open_default()) {
    if (auto plan = jobs::load_plan(*again, job->id)) {
      // Only steps marked done are counted: a plan of 5 steps with 2 done reports stepsDone 2 and
      // stepsTotal 5.
      steps_total = plan->steps.size();
      for (const jobs::PlanStep& step : plan->steps)
        if (step.status == jobs::PlanStepStatus::done) ++steps_done;
    }
  }
  return print_json(nlohmann::json{
      {"goal", job->goal},
      {"label", jobs::job_display_label(*job)},
      {"progress", optional_text(job->progress)},
      {"status", jobs::fmt_job_status(job->status)},
      {"stepsDone", steps_done},
      {"stepsTotal", steps_total},
      {"taskId", job->id},
      {"waitingReason", optional_text(job->waitingReason)},
  });
}

int cli_vault_list(const std::optional<std::string>& tag_filter) {
  auto entries = vault::list_vault_entries(tag_filter);
  if (!entries) return report_failure("vault list", entries.error());
  // Entries keep the order in which the vault listing returned them.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const vault::VaultEntrySummary& entry : *entries) out.push_back(vault::vault_summary_json(entry));
  return print_json(out);
}

// `kind` goes to the listing unchanged: the dispatch table passes "skill", "tool" or "agent", or
// no value for the mode that lists them all.
int cli_self_healing_list(std::optional<std::string_view> kind) {
  auto entries = self_healing::list_self_healing_entries(kind);
  if (!entries) return report_failure("list", entries.error());
  return print_json(self_healing::self_healing_list_value(*entries));
}

int cli_tool_approvals() {
  auto dir = authored_tools::tools_studio_dir();
  if (!dir) return report_failure("tool-approvals", dir.error());
  auto ledger = authored_tools::read_approval_ledger(*dir);
  if (!ledger) return report_failure("tool-approvals", ledger.error());

  // A notice, not an early exit: the approvals on record are still listed after it.
  if (ledger->executionDisabled) print_out_line("authored tool execution is DISABLED for this install");
  if (ledger->approvals.empty()) print_out_line("no authored tools are approved");
  // Each approval prints as its name and three indented lines, with the labels padded so that the
  // values start in the same column.
  for (const auto& [name, approval] : ledger->approvals) {
    print_out_line(name);
    print_out_line("  sha256: " + approval.contentSha256);
    print_out_line("  origin: " + approval.origin);
    print_out_line("  what:   " + approval.description);
  }
  return 0;
}

}  // namespace orrivel::cli
