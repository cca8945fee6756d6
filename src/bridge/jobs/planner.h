// The job planner and the job evaluator: the two model calls of the job side. The planner turns a
// goal into a `Plan` with one call; the evaluator reads a job's goal, plan and transcript tail and
// answers whether the goal is reached, which edits the plan needs and whether the person must step
// in. Both send a fixed system prompt and ask for a JSON object; neither touches the job store.
//
// The two replies are read by different rules on purpose: the planner's reader is lenient inside
// the object (every missing or ill-typed member takes a default) and strips trailing code fences
// only after an opening one; the evaluator's reader is strict (required keys, a repeated key
// refused) and always strips trailing fences.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/error.h"
#include "bridge/jobs.h"
#include "bridge/model_client.h"

namespace orrivel::jobs {

// ---- The planner ----

// What the caller knows of a job when it asks for its plan.
struct PlannerInput {
  std::string goal{};          // the request as the person gave it
  std::string goal_summary{};  // a one-line restatement; callers without one pass the goal again
  std::vector<std::string> available_tools{};  // may be empty
  std::optional<std::string> persona{};        // absent or blank means none
  bool single_step = false;
  GoalKind goal_kind = GoalKind::produce_artifact;
};

// The planner's system text: 30 lines, 1,561 bytes, no line feed after the last.
extern const std::string_view kPlannerPrompt;

// The user text: "[persona]" (only when the persona is not blank after trimming White_Space),
// "[goal]", "[goal_summary]", "[goal_kind]" and "[available_tools]" blocks, each a header line, the
// (trimmed) value and a blank line; tool names joined by ", " as given, or the fallback line for
// none; then the hint of the job's size, ending with its line feed. Cannot fail.
std::string planner_user_prompt(const PlannerInput& input);

// The plan in a reply, with revision 1 and every step pending. "```json" (exact bytes) or "```"
// opening the trimmed reply is dropped, and only then trailing fences. Exactly one of three texts
// on failure:
//   "response not JSON: <reader's message>; raw=<the reply as received>"
//   "missing steps array"      (not an object, no "steps", or "steps" not an array)
//   "plan has zero steps"
// Anything missing or ill-typed inside takes a default: goal summary "", goal kind
// produce_artifact (exact names only), step n "s<n>" / "Step <n>" / "" / no tools / 800 tokens
// (only a JSON integer of zero or more is taken); non-string tool names are skipped.
std::expected<Plan, std::string> parse_plan(std::string_view reply);

// The planning request: dunik and "single_step_planning" for a single-step job, pryx and
// "multi_step_planning" otherwise; the planner prompt, the user text, 1500 tokens, temperature
// 0.2, a JSON object asked for, no model and no context hash.
ModelRequest planner_request(const PlannerInput& input);

// One planning call. A model error is returned as it came; a reply `parse_plan` refuses becomes
// `model_parse_error` with its text unchanged. Blocks for the call; writes nothing.
ModelResult<Plan> plan_job(ModelClient& client, const PlannerInput& input);

// ---- The evaluator ----

namespace plan_change {
// Insert `step` after the first step whose id is `after`; at the end when none is given or none
// matches. The step keeps every field it was given, its status included.
struct AddStep {
  std::optional<std::string> after{};
  PlanStep step{};
  bool operator==(const AddStep&) const = default;
};
// Remove every step with this id.
struct RemoveStep {
  std::string step_id{};
  bool operator==(const RemoveStep&) const = default;
};
// Mark the first step with this id skipped.
struct SkipStep {
  std::string step_id{};
  bool operator==(const SkipStep&) const = default;
};
// Replace the detail of the first step with this id.
struct UpdateStepDetail {
  std::string step_id{};
  std::string new_detail{};
  bool operator==(const UpdateStepDetail&) const = default;
};
}  // namespace plan_change

using PlanChange = std::variant<plan_change::AddStep, plan_change::RemoveStep, plan_change::SkipStep,
                                plan_change::UpdateStepDetail>;

// The evaluator's answer.
struct ReflectionOutcome {
  bool goal_achieved = false;
  std::vector<PlanChange> plan_changes{};  // applied in order
  std::string notes{};                     // the reflection's note; the summary or waiting reason
  bool user_intervention_needed = false;
  bool operator==(const ReflectionOutcome&) const = default;
};

// A second opinion on a job. The three inputs are borrowed for the call and not changed; `events`
// is the transcript tail, oldest first.
class JobEvaluator {
 public:
  virtual ~JobEvaluator() = default;
  virtual Result<ReflectionOutcome> evaluate(const Job& job, const Plan& plan,
                                             std::span<const TranscriptEvent> events) = 0;
};

// The evaluator's system text: 25 lines, 961 bytes, ending with a line feed.
extern const std::string_view kEvaluatorPrompt;

// "[goal]\n", the goal `job_goal_text` gives (its error returned), "\n\n[plan]\n", one
// "- <id> (<Status>): <title>\n" line per step with the status capitalised, "\n[transcript_tail]\n"
// and each event's line form followed by "\n".
Result<std::string> evaluator_user_prompt(const Job& job, const Plan& plan, std::span<const TranscriptEvent> events);

// Complex when the plan has four steps or more or an event of the tail is a failed event (an
// action that carries an error is not one).
bool is_complex_reflection(const Plan& plan, std::span<const TranscriptEvent> events);

// The reflection request: kesto and "routine_reflection", or pryx and
// "complex_or_failed_reflection"; the evaluator prompt, the user text, 800 tokens, temperature
// 0.1, a JSON object asked for, no model and no context hash.
ModelRequest evaluator_request(std::string user, bool complex);

// The outcome in a reply. The trimmed reply loses an opening "```json" or "```", then every
// trailing fence, white space trimmed between. "goal_achieved" and "notes" are required, the other
// two default to none and false, unknown keys are skipped and a key given twice refuses the reply.
// A change's "kind" may stand anywhere in its object; a missing or unknown kind, or a missing key
// of its variant, refuses the whole reply. An added step reads like a step of `plan.json` and also
// takes "tool_affinity" and "estimated_tokens"; given both ways, the `plan.json` spelling counts.
// Errors: parse "response not JSON: <reader's message>; raw=<the reply as received>".
Result<ReflectionOutcome> read_reflection_reply(std::string_view reply);

// The program's evaluator: one model call per evaluation. Holds only the borrowed client, so one
// value serves every job at once. Errors: the goal text's; upstream "<kind>: <message>" for a model
// error; the reply reader's. Blocks for the call.
class ModelJobEvaluator final : public JobEvaluator {
 public:
  explicit ModelJobEvaluator(ModelClient& client) : client_(client) {}
  Result<ReflectionOutcome> evaluate(const Job& job, const Plan& plan,
                                     std::span<const TranscriptEvent> events) override;

 private:
  ModelClient& client_;
};

}  // namespace orrivel::jobs
