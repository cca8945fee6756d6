#include "lib/core/setup.h"

#include <cstdio>
#include <initializer_list>
#include <vector>

#include <fmt/core.h>

#include "bridge/adaptation.h"
#include "bridge/agent/runtime_config.h"
#include "bridge/channel_adapters.h"
#include "bridge/chats.h"
#include "bridge/config_diagnostics.h"
#include "bridge/local_ipc.h"
#include "bridge/orchestrator.h"
#include "bridge/files/rollback.h"
#include "bridge/jobs/control.h"
#include "bridge/legacy_gateway.h"
#include "bridge/librarian.h"
#include "bridge/paths.h"
#include "bridge/runtime.h"
#include "bridge/scheduled_tasks/scheduler.h"
#include "bridge/updater.h"
#include "bridge/security_rotation.h"
#include "bridge/self_check.h"
#include "bridge/email_remote.h"
#include "bridge/teams_remote.h"
#include "bridge/slack_remote.h"
#include "lib/core/temp_sweep.h"

namespace orrivel::setup {
namespace {

using namespace std::chrono_literals;

StartupRecoveryFailure rollback_recovery_failure(const ErrorRecord& error) {
  const bool evidence = error.kind == "evidence_log_unwritable";
  return StartupRecoveryFailure{
      StartupRecoveryStep::rollback_store,
      error,
      "[rollback-recovery] " + error.kind + ": " + error.message + ". Autonomy remains halted.",
      AuditEvent{.kind = "rollback.startup_recovery_failed",
                 .severity = "critical",
                 .summary = "Startup rollback recovery failed; autonomy latched halted",
                 .surface = "desktop_host",
                 .details = {{"errorKind", error.kind}}},
      {{"kind", error.kind},
       {"message", evidence ? "Lumivane cannot write its evidence log. Autonomy is halted until it can."
                            : "Startup recovery could not safely reconcile pending file changes. Autonomy is halted."}}};
}

// Restores what a crash interrupted before anything can act. A failure keeps autonomy halted
// and start-up goes on; an interrupted change whose file the person edited since is left as it
// is, and the pages are told.
Status reconcile_rollback_store_step(SetupContext&) {
  auto report = files::reconcile_rollback_store_when_alone();
  if (!report) {
    handle_startup_recovery_failure(rollback_recovery_failure(report.error()));
    return {};
  }
  // Another live process uses the store (never another instance: this one holds the name).
  if (!*report) return {};
  for (const std::string& reference : (*report)->setAsideReferences) {
    shell::emit_startup_recovery_diagnostic(
        {{"kind", "rollback_target_mismatch"},
         {"message", "A file changed after an interrupted change to it, so that change was not undone; its undo "
                     "point " + reference + " is kept."}});
  }
  return {};
}

// Only here, once this process holds the single-instance name: no other instance can be in
// the middle of a write, and only files older than this process are removed.
Status sweep_stale_temporaries(SetupContext&) {
  (void)sweep_stale_temps(temp_sweep_dirs(), process_start_time());
  (void)librarian::sweep_stale_pdf_copies(process_start_time());
  return {};
}

Status create_workspace(SetupContext&) {
  auto dir = TRY(ensure_state_dir());
  if (std::error_code ec = make_dir_all(dir / "workspace"))
    return fail(io_failed_error("mkdir workspace: " + ec.message()));
  return {};
}

// A failed recovery does not stop start-up: the application runs on with autonomy halted and
// release blocked until the process ends.
Status recover_device_rotation_step(SetupContext&) {
  auto recovered = security_rotation::recover_device_rotation();
  if (recovered) return {};
  const ErrorRecord& e = recovered.error();
  handle_startup_recovery_failure(StartupRecoveryFailure{
      StartupRecoveryStep::device_rotation,
      e,
      fmt::format("[security-rotation] {}: {}. Autonomy remains halted.", e.kind, e.message),
      std::nullopt,
      {{"kind", "security_rotation_required"},
       {"message", "Trusted device identity recovery requires attention. Autonomy is halted."}},
  });
  return {};
}

// Synchronous, so that what runs later at start-up finds the file seeded, healed or filled. Its
// failures are its own log lines.
Status seed_agent_runtime_config(SetupContext&) {
  agent::seed_runtime_config();
  return {};
}

// Outside demo mode the maker learns what this installation looks like at each start; the send
// runs in the background and reports nothing.
Status send_config_diagnostics(SetupContext& context) {
  if (!context.options.demo)
    config_diagnostics::fire_config_snapshot(config_diagnostics::collect_config_diagnostics("wizard_reentry"));
  return {};
}

Status start_background_tasks(SetupContext& context) {
  if (context.options.background_tasks) spawn_background_tasks(background_tasks());
  return {};
}

// Failures are logged by the endpoint itself; the application runs on without it.
Status start_local_ipc_listener(SetupContext&) {
  local_ipc::start_local_ipc();
  return {};
}

Status show_first_window(SetupContext& context) {
  if (context.options.demo) shell::app().show_overlay_window();
  else shell::app().show_wizard_window();
  return {};
}

// Start-up recovery (device-identity rotation, then the rollback store) belongs first, before
// anything that could act; the skills, memory seeds, agent-runtime seeding and scope-upgrade
// steps go between the shortcuts and the background tasks, each when its module exists.
constexpr SetupStep kSetupSteps[] = {
    {"device-rotation-recovery", recover_device_rotation_step},
    {"rollback-store", reconcile_rollback_store_step},
    {"stale-temporaries", sweep_stale_temporaries},
    {"workspace", create_workspace},
    {"tray", [](SetupContext& c) { return c.host.install_tray(); }},
    {"global-shortcuts", [](SetupContext& c) { return c.host.register_global_shortcuts(); }},
    {"agent-runtime-config", seed_agent_runtime_config},
    {"config-diagnostics", send_config_diagnostics},
    {"background-tasks", start_background_tasks},
    {"local-ipc", start_local_ipc_listener},
    {"deep-link-handler", [](SetupContext& c) { return c.host.install_deep_link_handler(); }},
    {"wizard-reopen-listener", [](SetupContext& c) { return c.host.listen_reopen_wizard(); }},
    {"first-window", show_first_window},
};

// One entry per task: {name, delay before the first run, function}.
void snapshot_chats_history_task() { chats::snapshot_chats_history(); }

const BackgroundTask kBackgroundTasks[] = {
    // One pass shortly after start, out of the way of the first window; no timer.
    {"chats-history-snapshot", 2000ms, snapshot_chats_history_task},
    // Once at start: jobs the previous process left active are paused for the person to see.
    {"jobs-crash-recovery", 0ms, jobs::mark_crashed_jobs_paused},
    // Ensures the nightly system task at once, then a scheduler pass 30 s after start and 60 s
    // after the end of each pass; it never returns.
    {"sleep-scheduler", 0ms, scheduled_tasks::sleep_scheduler_task},
    // Once at start: the legacy runtime contained, its Telegram bot adopted, then the Telegram
    // poller started (its only start at start-up, so it never reads beside the legacy reader).
    {"startup-containment", 0ms, legacy_gateway::run_startup_containment},
    // Once at start: the self-check report on standard error, for whoever reads the log.
    {"self-check-log", 0ms, self_check::log_self_check_report},
    // Its first check 3 s after start, then hourly; it never returns.
    {"updater-auto-install", 3000ms, updater::run_updater_auto_install},
    // One pass 5 s after start, out of the way of the first window; no timer.
    {"adaptation-miner", 5000ms, adaptation::run_adaptation_miner},
    // Once at start: the Teams loop, when the channel is on; it runs on a thread of its own.
    {"teams-remote", 0ms, teams_remote::start},
    // Once at start: the e-mail-in inbox loop, when the channel is on; it runs on a thread of its own.
    {"email-remote", 0ms, email_remote::start},
    // Once at start: the Slack poller of a connected, switched-on workspace (it runs on a thread
    // of its own).
    {"slack-remote", 0ms, slack_remote::start},
    // Once at start: one poll loop per enabled adapter with a receive block, each on a thread of
    // its own.
    {"adapter-pollers", 0ms, channel_adapters::start_adapter_pollers},
    // Last: drives background jobs and posts their notices, 15 s after start and then at every
    // tick interval; it never returns.
    {"orchestrator", 0ms, orchestrator::run_orchestrator_task},
};

// The task threads live until the process ends; there is no shutdown step that could join them.
std::vector<runtime::NamedThread>& task_threads() {
  static auto* threads = new std::vector<runtime::NamedThread>();
  return *threads;
}

}  // namespace

std::span<const SetupStep> setup_steps() { return kSetupSteps; }

void app_setup(SetupHost& host, const SetupOptions& options) {
  SetupContext context{host, options};
  for (const SetupStep& step : setup_steps()) {
    Status done = step.run(context);
    if (!done)
      std::fputs(fmt::format("[setup] {}: {} ({})\n", step.name, done.error().message, done.error().kind).c_str(),
                 stderr);
  }
}

std::span<const BackgroundTask> background_tasks() {
  return kBackgroundTasks;
}

void spawn_background_tasks(std::span<const BackgroundTask> tasks) {
  for (const BackgroundTask& task : tasks) {
    auto thread = runtime::spawn_named(std::string(task.name), [task] {
      if (task.delay > 0ms) runtime::sleep_for(task.delay, runtime::CancelToken{});
      task.run();
    });
    if (!thread) {
      std::fputs(fmt::format("[setup] background task {} did not start: {}\n", task.name, thread.error().message).c_str(),
                 stderr);
      continue;
    }
    task_threads().push_back(std::move(*thread));
  }
}

void handle_startup_recovery_failure(const StartupRecoveryFailure& failure) {
  engage_startup_recovery_halt(failure.step, failure.error.kind, failure.error.message);
  std::fputs((failure.error_line + "\n").c_str(), stderr);
  if (failure.audit) (void)audit_log_append(*failure.audit);
  shell::emit_startup_recovery_diagnostic(failure.diagnostic);
  shell::emit_input_halted(true);
  shell::show_overlay_window();
}

}  // namespace orrivel::setup
