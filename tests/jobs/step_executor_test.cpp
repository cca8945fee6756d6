// The agent step executor: the step prompt byte for byte, the grant use number, the turn it hands
// the agent-session backend (authorized or plain) and the result of a failed turn.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "bridge/agent.h"
#include "bridge/jobs/driver.h"
#include "bridge/jobs/sealed_source.h"
#include "bridge/jobs/step_executor.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/secure_random.h"
#include "samples.h"
#include "store_fixtures.h"

namespace orrivel::jobs {
namespace {

using orrivel::testing::TempHomeTest;

// Checks how one plan step becomes one agent turn and how that turn becomes one step result. The
// text and number helpers are tested directly on small jobs. The fixture tests swap the
// agent-session backend for a function that records each request, so the prompt, session id and
// authorization can be compared with what the job holds. That function points into the fixture, so
// it has to be removed before the fixture goes away. The last test also runs the store and the
// driver, to follow an executor error into the saved plan and transcript.
const PlanStep kStep{"s2", "Draft the note", "Three lines, plain text.", {}, PlanStepStatus::running, 900};

Job prompt_job() {
  Job job = new_job("Compare trains", JobClass::multi_step_job, JobOrigin::user_chat);
  // Replaces the id new_job chose, so that session ids and context ids can be written out as
  // constants below.
  job.id = "job_00000000abcd";
  return job;
}

TEST(StepPrompt, IsThePinnedTextWithAndWithoutTheInheritedContext) {
  Job job = prompt_job();
  // The closing text is kept apart because it comes last in both forms, after the inherited
  // context when there is one.
  const std::string tail =
      "\n\nExecute this step. Use tools as needed. When done, summarize what you produced in one sentence.";
  // The job's own goal is "Compare trains", yet the prompt shows the third argument: the caller
  // decides which goal text is used.
  EXPECT_EQ(step_prompt(job, kStep, "Find trains \u2014 cheap"),
            "[goal]\nFind trains \u2014 cheap\n\n[step s2]\nDraft the note\n\nThree lines, plain text." + tail);

  // With no instruction ids the "instructions=" line is still printed, with nothing after the
  // equals sign.
  job.contextEnvelope = JobContextEnvelope{"ctx-1", "kernel-v2", "registry-v3", {}, "planner", "model-x", false, "x"};
  EXPECT_EQ(step_prompt(job, kStep, "G"),
            "[goal]\nG\n\n[step s2]\nDraft the note\n\nThree lines, plain text.\n\n[inherited_context]\nhash=ctx-1"
            "\nkernel=kernel-v2\nregistry=registry-v3\ninstructions=\nrole=planner\nmodel=model-x\ngoverned=false" +
                tail);
  job.contextEnvelope->instructionIds = {"policy.a", "policy.b"};
  job.contextEnvelope->governedAction = true;
  const std::string with_ids = step_prompt(job, kStep, "G");
  // Searching with the neighbouring line included pins the position of the list as well as its
  // comma, which has no space after it.
  EXPECT_NE(with_ids.find("\ninstructions=policy.a,policy.b\nrole=planner"), std::string::npos);
  EXPECT_NE(with_ids.find("\ngoverned=true\n\nExecute"), std::string::npos);
}

TEST(StepUseNumber, IsSixPerStepTakenPlusTheOffsetAndSaturates) {
  constexpr std::uint32_t kMost = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::uint32_t initial, remaining, offset, expected;
  };
  // The number is (initial - remaining) * 6 + offset, so the first row is 3 * 6 + 2 = 20. When
  // remaining exceeds initial the difference counts as 0 instead of wrapping round. 715827882 * 6
  // is 4294967292, the largest multiple of six that fits in 32 bits, and adding 3 gives exactly
  // the 32-bit maximum.
  const std::vector<Case> cases = {
      {20, 17, 2, 20},                // three steps taken
      {5, 9, 7, 7},                   // more remaining than initial: the offset alone
      {10, 10, 0, 0},
      {kMost, 0, 0, kMost},           // the product leaves 32 bits
      {715827882, 0, 3, 4294967295},  // 4294967292 + 3 is just too many
      {715827882, 0, 0, 4294967292},
      {1, 0, kMost, kMost},           // the sum leaves 32 bits
  };
  for (const Case& c : cases) {
    Job job = prompt_job();
    job.budget.initialIterations = c.initial;
    job.budget.iterationsRemaining = c.remaining;
    job.authorizationUseOffset = c.offset;
    EXPECT_EQ(step_use_number(job), c.expected) << c.initial << " " << c.remaining << " " << c.offset;
  }
}

TEST(StepActionName, IsTheFirstToolOrModelOnly) {
  EXPECT_EQ(step_action_name(kStep), "model_only");
  PlanStep tools = kStep;
  tools.toolAffinity = {"search_web", "read_files"};
  EXPECT_EQ(step_action_name(tools), "search_web");
}

// Records every turn request and answers it.
struct StepTurns : TempHomeTest {
  // Copies in order of arrival, so back() is the latest turn and a request can be examined after
  // the call has returned.
  std::vector<agent::TurnRequest> seen;
  StepTurns() {
    // Captures this, so the backend may be called only while the fixture lives; the destructor
    // puts an empty function in its place.
    agent::set_agent_session_backend([this](const agent::TurnRequest& r) -> agent::AgentResult<agent::AgentTurnResult> {
      seen.push_back(r);
      agent::AgentTurnResult result;
      result.text = "Drafted the note.";
      return result;
    });
  }
  ~StepTurns() override { agent::set_agent_session_backend({}); }

  // A job with an owner's grant and fields; `sealed` adds the owner's words sealed to this device.
  Job owner_job(bool sealed) {
    Job job = prompt_job();
    job.runtimeBackend = "agent_session_v2";
    // 20 - 17 = 3 steps taken, times 6, plus the offset 2 set below, gives the use_offset of 20
    // expected of the turn.
    job.budget.initialIterations = 20;
    job.budget.iterationsRemaining = 17;
    job.authorizationUseOffset = 2;
    job.requestGrant = samples::grant(job.id);
    job.requestGrant->ingress = RequestIngress::paired_telegram;
    job.authorizationOwnerPrincipal = "owner-1";
    job.authorizationBindingGeneration = "gen-7";
    const std::string words = "book the cheapest train";
    // A real digest of the words, unlike the patterned one in the sample grant; it also goes into
    // the associated data the words are sealed with.
    job.authorizationSourceSha256 = sha256_hex(words);
    if (sealed) {
      // The identity is created in the temporary home. The executor is not handed it, so it has to
      // find the same one there to open the text.
      auto identity = ensure_device_identity();
      EXPECT_TRUE(identity);
      auto text = seal_job_source(words, job_source_associated_data(job.id, *job.authorizationSourceSha256), *identity);
      EXPECT_TRUE(text);
      job.authorizationSourceSealed = *text;
    }
    return job;
  }
};

TEST_F(StepTurns, AnOwnerJobCarriesItsAuthorizationAndAnyOtherRunsPlain) {
  AgentStepExecutor executor;
  const Job owner = owner_job(true);
  auto result = executor.execute_step(owner, kStep);
  ASSERT_TRUE(result) << result.error().message;
  // The 900 matches the last member of kStep, as the backend's answer sets nothing but the text; a
  // failed turn reports 0 in that place.
  EXPECT_EQ(*result, (StepResult{"s2", "model_only", "Draft the note", "Drafted the note.", std::nullopt, 900, 0, 0, true}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].prompt, step_prompt(owner, kStep, "book the cheapest train"));
  EXPECT_EQ(seen[0].session_id, "task:job_00000000abcd");
  agent::AgentSendOpts opts;
  opts.runtime_backend = "agent_session_v2";
  EXPECT_EQ(seen[0].opts, opts);
  agent::TurnAuthorization expected;
  expected.source_sha256 = *owner.authorizationSourceSha256;
  expected.request_grant = owner.requestGrant;
  expected.owner_principal = "owner-1";
  // Comes from the job, not from its grant, which says "gen-1"; the different values show which of
  // the two the turn uses.
  expected.binding_generation = "gen-7";
  expected.source_text = "book the cheapest train";
  expected.context_id = "job_00000000abcd";
  expected.use_offset = 20;
  expected.ingress = RequestIngress::paired_telegram;
  EXPECT_EQ(seen[0].authorization, expected);

  // A grant without a sealed source, and a sealed source without a grant: plain turns.
  Job plain = owner_job(false);
  Job no_grant = owner;
  no_grant.requestGrant.reset();
  for (const Job& job : {plain, no_grant}) {
    ASSERT_TRUE(executor.execute_step(job, kStep));
    EXPECT_FALSE(seen.back().authorization);
    EXPECT_EQ(seen.back().session_id, "task:job_00000000abcd");
  }
  // back() is the job without a grant, since it runs second. Its sealed words still supply the
  // goal text although the turn carries no authorization.
  EXPECT_EQ(seen.back().prompt, step_prompt(no_grant, kStep, "book the cheapest train"));
}

TEST_F(StepTurns, AFailedTurnIsAResultAndAnUnopenableSourceAnError) {
  agent::set_agent_session_backend({});
  AgentStepExecutor executor;
  auto result = executor.execute_step(owner_job(false), kStep);
  ASSERT_TRUE(result);
  // The call itself succeeds: the turn's error travels inside the result, with empty output and a
  // false last flag.
  EXPECT_EQ(*result, (StepResult{"s2", "model_only", "Draft the note", "",
                                 "platform_unsupported: agent runtime is only wired for macOS + Windows in v0", 0, 0, 0,
                                 false}));

  // Through the driver, the sealed text that does not open is a failed step and the job lives on.
  JobStore store = *open_default();
  Job job = *create_job_dir(store, new_job("Compare trains", JobClass::multi_step_job, JobOrigin::user_chat));
  // With an identity in place, the failure to open comes from the sealed text and not from a
  // missing identity.
  ASSERT_TRUE(ensure_device_identity());
  job.authorizationSourceSha256 = std::string(64, 'a');
  job.authorizationSourceSealed = SealedText{1, std::string(32, 'A'), "AAAA"};
  ASSERT_TRUE(save_job_state(store, job));
  ASSERT_TRUE(save_plan(store, job.id, Plan{"T", GoalKind::produce_artifact, {kStep}, 1}));
  Plan plan = *load_plan(store, job.id);
  // kStep is marked running, so the saved plan is loaded and its step set to pending to give the
  // driver a step to start.
  plan.steps[0].status = PlanStepStatus::pending;
  ASSERT_TRUE(save_plan(store, job.id, plan));
  struct Keep final : JobEvaluator {
    Result<ReflectionOutcome> evaluate(const Job&, const Plan&, std::span<const TranscriptEvent>) override {
      // A fixed answer with both flags false, after which the job is expected to be still running.
      return ReflectionOutcome{false, {}, "Retry later.", false};
    }
  } evaluator;
  auto outcome = drive_job(store, job.id, executor, evaluator, [](const std::string&) {});
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->status, JobStatus::running);
  const auto events = fixtures::transcript(store, job.id);
  ASSERT_GE(events.size(), 2u);
  // Event 0 is the user prompt written when the job was created, so the failure is event 1.
  // std::get throws if another kind stands there.
  const std::string reason = std::get<event::Failed>(events.at(1).payload).reason;
  // Only the start and the end are pinned; the detail between them belongs to the code that opens
  // the text.
  EXPECT_TRUE(reason.starts_with("executor: invalid (open owner job source: ")) << reason;
  EXPECT_TRUE(reason.ends_with(")")) << reason;
  EXPECT_EQ(load_plan(store, job.id)->steps[0].status, PlanStepStatus::failed);
}

}  // namespace
}  // namespace orrivel::jobs
