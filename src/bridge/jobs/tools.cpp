/*
 * Turns a tool call's arguments into a job and answers with JSON summaries from the job store. The
 * three plain tools and the owner-authorized one first check the host pin, then hand a lambda to
 * run_job_tool_in_place, which runs it on the calling thread. Both ways of creating a job go
 * through job_policy_context, which works in memory, and end in create_job_dir. The
 * owner-authorized way adds its grant checks and the sealing of the owner's text between those two
 * steps, so the order of its statements matters.
 */
#include "bridge/jobs/tools.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "bridge/agent.h"
#include "bridge/instruction_retrieval.h"
#include "bridge/jobs/control.h"
#include "bridge/jobs/sealed_source.h"
#include "bridge/jobs/store.h"
#include "bridge/model_client.h"
#include "bridge/operator_authorization/request_grant.h"
#include "bridge/paths.h"
#include "bridge/runtime.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"
#include "bridge/turn_context.h"

namespace orrivel::jobs {

namespace {

// Runs the work here: on a pool worker inside a BlockingScope, so the pool's other tasks go on
// without this worker while the work writes files or waits on the store's lock.
template <class Op>
auto run_job_tool_in_place(Op&& op) {
  if (runtime::on_pool_worker()) {
    runtime::BlockingScope blocking;
    // The result is built while the scope is still alive, so all of the work counts as blocking;
    // the scope ends as the function returns.
    return op();
  }
  return op();
}

// An unknown class is not refused. "QUICK_REPLY" gives quick_reply, but " quick_reply" with its
// leading space matches nothing and becomes multi_step_job.
JobClass job_class_from(const std::optional<std::string>& text) {
  if (!text) return JobClass::multi_step_job;
  const std::string lowered = text::ascii_lower(*text);
  if (lowered == "quick_reply") return JobClass::quick_reply;
  if (lowered == "single_step" || lowered == "single_step_job") return JobClass::single_step_job;
  return JobClass::multi_step_job;
}

JobOrigin job_origin_from(const std::optional<std::string>& text) {
  if (!text) return JobOrigin::user_chat;
  const std::string lowered = text::ascii_lower(*text);
  if (lowered == "scheduled_task") return JobOrigin::scheduled_task;
  if (lowered == "telegram") return JobOrigin::telegram;
  if (lowered == "voice_session") return JobOrigin::voice_session;
  if (lowered == "resume") return JobOrigin::resume;
  return JobOrigin::user_chat;
}

// Blank text counts as not given: "  " becomes nullopt and " a " becomes "a". The result is a copy
// because the trimmed view points into the argument.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

JobContextEnvelope envelope_of(const turn_context::InstructionContext& context) {
  return JobContextEnvelope{
      .contextHash = context.contextHash,
      .kernelVersion = "brenic-context-v1",
      .registryVersion = "desktop-instructions.v1",
      .instructionIds = context.selectedInstructionIds,
      .modelRole = text::ascii_lower(model_role_name(context.route.role)),
      .modelId = context.route.officialModelId,
      .governedAction = context.route.governedAction,
      .runtimeBackend = "agent_session",
  };
}

std::string rollout_key() {
  const auto dir = state_dir();
  if (!dir) return {};
  return (*dir / "agent-runtime" / "workspace").string();
}

nlohmann::json one_job(const Job& job) { return nlohmann::json{{"job", job_summary_json(job)}}; }

ErrorRecord owner_refusal(std::string message) { return {"invalid", std::move(message)}; }

}  // namespace

Result<Job> job_policy_context(const JobCreateArgs& args) {
  const std::string_view goal = text::trim(args.goal);
  if (goal.empty()) return fail("invalid", "goal is empty");
  Job job = new_job(std::string(goal), job_class_from(args.classification), job_origin_from(args.origin));
  // The selection serves as a gate: its error text becomes the refusal, while a chosen value is
  // dropped and the fixed name below is stored.
  if (auto backend = agent::select_agent_runtime_backend(); !backend) return fail("invalid", backend.error());
  job.runtimeBackend = "agent_session";
  job.chatId = args.chatId;
  job.label = trimmed_or_absent(args.label);
  job.dependsOn = turn_context::collect_trimmed_nonempty(args.dependsOn);
  job.parentTaskId = trimmed_or_absent(args.parentTaskId);

  // A mode that is neither of the two tested here builds no context and leaves the job without an
  // envelope.
  const std::string mode = instruction_retrieval::resolve_context_mode(rollout_key());
  if (mode == instruction_retrieval::kExternalRetrieval) {
    auto context = turn_context::build_job_turn_context(job.goal);
    if (!context)
      return fail("invalid", "policy_context_unavailable: " + instruction_retrieval::fmt_context_error(context.error()));
    job.contextEnvelope = envelope_of(*context);
  } else if (mode == instruction_retrieval::kShadow) {
    // The same build as above, but its failure must not stop the job, so the caller gets no sign
    // of it in the result.
    if (auto context = turn_context::build_job_turn_context(job.goal); context) {
      job.contextEnvelope = envelope_of(*context);
    } else {
      const std::string line =
          "[brenic-context] job shadow context failed: " + instruction_retrieval::fmt_context_error(context.error()) + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }
  return job;
}

Result<Job> create_tool_job(const JobCreateArgs& args) {
  Job job = TRY(job_policy_context(args));
  // Opened after the policy step, so a refused job does not touch the store.
  JobStore store = TRY(open_default());
  return create_job_dir(store, std::move(job));
}

Result<nlohmann::json> jobs_status_tool(const local_tool_host::HostPin& pin, const std::optional<std::string>& job_id,
                                        std::uint32_t limit) {
  TRY(local_tool_host::verify_host_pin(pin));
  // A TRY inside the lambda leaves the lambda alone; its error then becomes the tool's result,
  // after the blocking scope has ended.
  return run_job_tool_in_place([&]() -> Result<nlohmann::json> {
    JobStore store = TRY(open_default());
    if (job_id) return cap_job_summary(one_job(TRY(load_job(store, *job_id))));
    std::vector<Job> jobs = TRY(list_jobs(store));
    nlohmann::json listed = nlohmann::json::array();
    // The limit cuts the listing after it is loaded: 3 jobs with a limit of 20 give 3 summaries,
    // and a limit of 0 gives an empty array.
    const std::size_t count = std::min<std::size_t>(jobs.size(), limit);
    for (std::size_t i = 0; i < count; ++i) listed.push_back(job_summary_json(jobs[i]));
    return cap_job_summary(nlohmann::json{{"jobs", std::move(listed)}});
  });
}

Result<nlohmann::json> jobs_cancel_tool(const local_tool_host::HostPin& pin, const std::string& job_id) {
  TRY(local_tool_host::verify_host_pin(pin));
  return run_job_tool_in_place([&]() -> Result<nlohmann::json> { return one_job(TRY(cancel_job(job_id))); });
}

Result<nlohmann::json> jobs_create_tool(const local_tool_host::HostPin& pin, const JobCreateArgs& args) {
  TRY(local_tool_host::verify_host_pin(pin));
  return run_job_tool_in_place([&]() -> Result<nlohmann::json> { return one_job(TRY(create_tool_job(args))); });
}

Result<nlohmann::json> authorized_jobs_create_tool(const local_tool_host::HostPin& pin, const JobCreateArgs& args,
                                                   const OwnerAuthorizedCreate& owner) {
  TRY(local_tool_host::verify_host_pin(pin));
  return run_job_tool_in_place([&]() -> Result<nlohmann::json> {
    Job job = TRY(job_policy_context(args));
    const RequestGrant& grant = owner.ownerGrant.grant;
    // Ties the text to the grant before anything is derived from either. The digest covers the
    // exact bytes, so even an added trailing space is refused.
    if (sha256_hex(owner.ownerText) != grant.sourceMessageSha256)
      return fail(owner_refusal("job authorization source text does not match the verified owner digest"));
    // Both bounds are exclusive: with a limit of 3, 2 consumed uses pass and 3 are refused; an
    // expiry equal to nowMs already counts as expired.
    if (grant.useLimit <= owner.usesConsumed || grant.expiresAtMs <= owner.nowMs)
      return fail(owner_refusal("parent owner authorization has no remaining lifetime or uses"));
    // Must come before the dereference below. A missing standing grant is reported as a stale
    // binding, like a failed freshness check.
    if (!owner.ctx.standingGrant)
      return fail(owner_refusal("owner binding is stale: request_binding_unavailable"));
    const StandingGrantHandle& standing = *owner.ctx.standingGrant;
    if (auto fresh = local_tool_broker::check_request_binding_fresh(owner.ownerGrant, standing.record.grantId); !fresh)
      return fail(owner_refusal("owner binding is stale: " + fresh.error().kind));
    // Passes the full limit, not the remainder, because the spent uses are stored separately as
    // the offset. With a limit of 5 and 2 consumed, the job gets 5 and offset 2; passing 3 here
    // would count the spent uses twice.
    auto derived = derive_request_grant(standing, grant, job.id, grant.useLimit, owner.nowMs);
    if (!derived) return fail(owner_refusal("derive job authorization: " + derived.error().kind));
    // One of the three already set is enough to refuse, so the assignments below cannot overwrite
    // an earlier authorization.
    if (job.requestGrant || job.authorizationSourceSha256 || job.authorizationSourceSealed)
      return fail(owner_refusal("job authorization is already attached and cannot be replaced"));
    // Declared outside the block so that the sealed text outlives the identity used to make it.
    std::optional<SealedText> sealed;
    {
      // The identity's seed lives in wiped storage and is released at the end of this block,
      // whether the seal succeeded or not.
      auto identity = load_device_identity();
      if (!identity) return fail(device_key_error(identity.error()));
      // The associated data binds the sealed text to this job's id and to the message digest, so
      // the id must not change after this point.
      auto made = seal_job_source(owner.ownerText,
                                  job_source_associated_data(job.id, grant.sourceMessageSha256), *identity);
      if (!made) return fail(seal_source_error(made.error()));
      sealed = std::move(*made);
    }
    // Replaced this late because job_policy_context needs the real goal to build the context. A
    // label from the arguments is lost here, while chatId, dependsOn and parentTaskId stay as
    // given.
    job.goal = std::string(kOwnerJobGoal);
    job.label = std::string(kOwnerJobLabel);
    job.summary = std::string(kOwnerJobSummary);
    job.requestGrant = std::move(*derived);
    job.authorizationOwnerPrincipal = owner.ownerGrant.owner_principal;
    job.authorizationBindingGeneration = grant.bindingGeneration;
    // Taken from the owner's grant, not from the derived one, which has just been moved into the
    // job.
    job.authorizationOriginMessageId = grant.rootGrantId;
    job.authorizationUseOffset = owner.usesConsumed;
    job.authorizationSourceSha256 = grant.sourceMessageSha256;
    job.authorizationSourceSealed = std::move(sealed);
    JobStore store = TRY(open_default());
    return one_job(TRY(create_job_dir(store, std::move(job))));
  });
}

}  // namespace orrivel::jobs
