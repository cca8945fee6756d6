// The one runner of every channel's jobs: plan, a bounded drive, and one settlement text.
#include <cstdio>
#include <memory>
#include <string>

#include "bridge/channel_bridge.h"
#include "bridge/channel_routing.h"
#include "bridge/jobs/driver.h"
#include "bridge/jobs/planner.h"
#include "bridge/jobs/sealed_source.h"
#include "bridge/jobs/step_executor.h"
#include "bridge/jobs/store.h"
#include "bridge/model_client.h"

namespace orrivel::channel_bridge {
namespace {

// Keeps the runner's own kind and moves the cause's kind into the message: kind "io" with the
// cause "parse", "bad plan" is logged as "failed: io parse bad plan".
ErrorRecord runner_error(std::string kind, const std::string& cause_kind, const std::string& cause_message) {
  return ErrorRecord{std::move(kind), cause_kind + " " + cause_message};
}

bool still_active(jobs::JobStatus status) {
  return status == jobs::JobStatus::pending || status == jobs::JobStatus::planning ||
         status == jobs::JobStatus::running;
}

// Runs the whole job in order: load it, get the credential, plan, drive, reload, reply, record.
// The first step that returns an error ends the run, and run_channel_job logs that error. From the
// credential on, tell_failure may also inform the owner; earlier errors reach only the log.
Status run_channel_job_steps(const ChannelJobRow& row, const std::string& job_id) {
  auto store = jobs::open_default();
  if (!store) return fail(runner_error("io", store.error().kind, store.error().message));
  auto job = jobs::load_job(*store, job_id);
  if (!job) return fail(runner_error("io", job.error().kind, job.error().message));
  auto goal = jobs::job_goal_text(*job);
  if (!goal) return fail(runner_error("io", goal.error().kind, goal.error().message));
  // Must come before the dereference below. request_id refers into `job`, which therefore has to
  // stay alive and unchanged until the settlement is sent.
  if (!job->authorizationOriginMessageId) return fail("io", "job is missing its inbound message binding");
  const std::string& request_id = *job->authorizationOriginMessageId;

  // The owner may not see a failure text; the runner ends with its own error either way.
  auto tell_failure = [&](const std::string& text) {
    if (row.failure_replies && row.reply) (void)row.reply(request_id, *goal, "failure", text);
  };

  // One copy serves the whole run, so the credential loader and the client factory come from the
  // same set even if a test replaces the sources meanwhile.
  const BridgeCredentialSources sources = bridge_credential_sources();
  auto bearer = load_model_credentials(sources.model);
  if (!bearer) {
    tell_failure("✗ Job needs Lumivane creds: " + bearer.error().kind + " " + bearer.error().message);
    return fail(runner_error(row.credential_kind, bearer.error().kind, bearer.error().message));
  }
  // The default factory reads only the bearer token, so the tenant id is left empty.
  std::unique_ptr<ModelClient> client = sources.model_client(TenantCredential{.tenant_id = {}, .bearer_token = *bearer});
  if (!client) return fail("upstream", "no model client for the account credential");

  const jobs::PlannerInput input{.goal = *goal,
                                 .goal_summary = *goal,
                                 .available_tools = {},
                                 .persona = std::nullopt,
                                 .single_step = false,
                                 .goal_kind = jobs::GoalKind::produce_artifact};
  auto plan = jobs::plan_job(*client, input);
  if (!plan) {
    tell_failure("✗ Planner failed: " + plan.error().kind + " " + plan.error().message);
    return fail(runner_error("upstream", plan.error().kind, plan.error().message));
  }
  // A failed save is logged and does not end the run. The drive below is given the store and the
  // job id, not `plan`.
  if (Status saved = jobs::save_plan(*store, job_id, *plan); !saved)
    std::fputs((row.log_prefix + " save_plan: " + saved.error().kind + " " + saved.error().message + "\n").c_str(),
               stderr);

  jobs::AgentStepExecutor executor;
  jobs::ModelJobEvaluator evaluator(*client);
  // Reaching the bound is not an error: a job still active after 25 passes leaves the loop as a
  // finished one does, and the owner is sent its current status as the settlement.
  for (int i = 0; i < kChannelJobIterations; ++i) {
    auto outcome = jobs::drive_job(*store, job_id, executor, evaluator);
    if (!outcome) {
      tell_failure("✗ Job failed: " + outcome.error().kind + " " + outcome.error().message);
      return fail(runner_error("upstream", outcome.error().kind, outcome.error().message));
    }
    if (!still_active(outcome->status)) break;
  }

  // `job` was read before planning, so the settlement text needs a fresh load to show what the
  // drive left in the store.
  auto settled = jobs::load_job(*store, job_id);
  if (!settled) return fail(runner_error("io", settled.error().kind, settled.error().message));
  const std::string text = channel_routing::job_progress_reply(*settled);
  if (!row.reply) return fail("unsupported", "no reply operation for this channel");
  // TRY returns when sending fails, so the history never records a settlement whose sending
  // reported an error. The append passes no owner text and adds at most an ASSISTANT turn; its own
  // failures do not change the result.
  TRY(row.reply(request_id, *goal, "settlement", text));
  channel_routing::append_channel_history(row.session_key, std::nullopt, text);
  return {};
}

}  // namespace

void run_channel_job(const ChannelJobRow& row, const std::string& job_id) {
  if (Status done = run_channel_job_steps(row, job_id); !done)
    std::fputs(
        (row.log_prefix + " job " + job_id + " failed: " + done.error().kind + " " + done.error().message + "\n").c_str(),
        stderr);
}

}  // namespace orrivel::channel_bridge
