// The agent-turn step executor: the step prompt, the turn's authorization and its result.
#include "bridge/jobs/step_executor.h"

#include <limits>
#include <utility>

#include "bridge/agent.h"
#include "bridge/jobs/sealed_source.h"

namespace orrivel::jobs {
namespace {

// Starts with its own blank line, so a job without an envelope adds nothing to the prompt.
// Instruction ids keep their order and are joined by commas: "a" and "b" give "a,b".
std::string inherited_context_block(const Job& job) {
  if (!job.contextEnvelope) return {};
  const JobContextEnvelope& c = *job.contextEnvelope;
  std::string ids;
  for (const std::string& id : c.instructionIds) {
    if (!ids.empty()) ids += ",";
    ids += id;
  }
  return "\n\n[inherited_context]\nhash=" + c.contextHash + "\nkernel=" + c.kernelVersion +
         "\nregistry=" + c.registryVersion + "\ninstructions=" + ids + "\nrole=" + c.modelRole +
         "\nmodel=" + c.modelId + "\ngoverned=" + (c.governedAction ? "true" : "false");
}

// Guards the optionals that `execute_step` dereferences when it fills in the authorization. The
// sealed text is not tested here; the caller checks that through the opened source.
bool carries_owner_authorization(const Job& job) {
  return job.requestGrant && job.authorizationOwnerPrincipal && job.authorizationBindingGeneration &&
         job.authorizationSourceSha256;
}

}  // namespace

std::string step_action_name(const PlanStep& step) {
  return step.toolAffinity.empty() ? std::string("model_only") : step.toolAffinity.front();
}

std::string step_prompt(const Job& job, const PlanStep& step, std::string_view goal) {
  std::string prompt = "[goal]\n";
  prompt += goal;
  prompt += "\n\n[step " + step.id + "]\n" + step.title + "\n\n" + step.detail + inherited_context_block(job);
  prompt += "\n\nExecute this step. Use tools as needed. When done, summarize what you produced in one sentence.";
  return prompt;
}

std::uint32_t step_use_number(const Job& job) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
  const JobBudget& b = job.budget;
  // The comparison keeps the unsigned difference from wrapping when more iterations remain than
  // the job began with. With 20 initial, 17 remaining and an offset of 4, `taken` is 3 and the
  // result is 3 * 6 + 4 = 22.
  const std::uint64_t taken = b.initialIterations > b.iterationsRemaining ? b.initialIterations - b.iterationsRemaining : 0;
  // Both factors fit in 32 bits, so the 64-bit product and sum cannot wrap.
  const std::uint64_t use = taken * 6 + job.authorizationUseOffset;
  return static_cast<std::uint32_t>(use > kMost ? kMost : use);
}

Result<StepResult> AgentStepExecutor::execute_step(const Job& job, const PlanStep& step) {
  const std::string goal = TRY(job_goal_text(job));
  std::string prompt = step_prompt(job, step, goal);
  std::string session = "task:" + job.id;
  // Opened separately because `job_goal_text` also returns plain goals, and its string does not
  // tell which kind it is. Only text that was really sealed may go into an authorization.
  const std::optional<std::string> source = TRY(open_owner_job_source(job));

  agent::AgentSendOpts opts;
  opts.runtime_backend = job.runtimeBackend;
  std::optional<agent::TurnAuthorization> authorization;
  if (source && carries_owner_authorization(job)) {
    agent::TurnAuthorization a;
    a.source_sha256 = *job.authorizationSourceSha256;
    a.request_grant = *job.requestGrant;
    a.owner_principal = *job.authorizationOwnerPrincipal;
    a.binding_generation = *job.authorizationBindingGeneration;
    a.source_text = *source;
    a.context_id = job.id;
    // Derived from the iterations left in the budget, so the number moves on only once the job's
    // remaining iterations have been lowered.
    a.use_offset = step_use_number(job);
    a.ingress = job.requestGrant->ingress;
    authorization = std::move(a);
  }
  // An empty `authorization` starts a plain turn; the job still runs, without the owner's grant.
  auto turn = agent::begin_turn(std::move(prompt), std::move(session), std::move(opts), std::nullopt,
                                std::move(authorization));

  StepResult result;
  result.step_id = step.id;
  result.action_name = step_action_name(step);
  result.argument_summary = step.title;
  if (turn) {
    result.output = std::move(turn->text);
    // This is the plan's estimate, not a measured count. Output tokens and cost keep their zero
    // defaults, and a failed turn reports zero input tokens as well.
    result.tokens_in = step.estimatedTokens;
    result.success = true;
  } else {
    result.error = agent::agent_error_text(turn.error());
  }
  return result;
}

}  // namespace orrivel::jobs
