// The planner and the evaluator: their fixed prompts, their user texts, their requests and the
// reading of their replies.
#include "bridge/jobs/planner.h"

#include <algorithm>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/jobs/internal.h"
#include "bridge/jobs/sealed_source.h"
#include "bridge/json_strict.h"
#include "bridge/text.h"

namespace orrivel::jobs {

// Builds the model requests that plan a job and judge its progress, and turns the replies into a
// `Plan` or a `ReflectionOutcome`. `plan_job` sends `planner_request` and reads the reply with
// `parse_plan`, which is lenient: beyond a non-empty steps array, what is missing or of the wrong
// type gets a default. `ModelJobEvaluator::evaluate` follows the same path with its own prompt and
// request, but its reply is read through member tables, where a missing required member or a wrong
// type fails the whole reply.
const std::string_view kPlannerPrompt =
    R"PROMPT(You are the planning layer of a goal-completion AI agent. Given a user goal and the list of tools available to the executor, produce a Spec-Kit-style plan that the executor can run autonomously.

Process internally:
1. Constitution: keep privacy + safety guarantees implicit (no destructive actions in pre-approved steps).
2. Specify: re-state the goal as a concrete user-visible outcome.
3. Clarify: skip unless an ambiguity makes the plan unbuildable. (Do NOT ask the user mid-plan; flag it in step 0 if needed.)
4. Plan: enumerate ordered steps with tool affinity.
5. Tasks: linearize plan into runnable units.

Step rules:
- Each step is one concrete action with a verifiable outcome.
- Use `tool_affinity` to list 1-2 tools the executor should reach for: read_files, write_to_workspace, search_web, draft_email, send_email_immediately, delete_files, run_arbitrary_code, open_browser, run_local_ide, get_calendar, set_calendar, get_contacts, run_skill_<name>.
- estimated_tokens is your best guess for that step's LLM usage.
- Order matters: depend on prior steps.
- Aim for 4-8 steps for multi_step jobs, 1-3 steps for single_step jobs.

Return STRICTLY this JSON shape:
{
  "goal_summary": "<one-line restatement>",
  "goal_kind": "produce_artifact" | "mutate_state" | "bounded_enumeration" | "open_ended_exploration" | "reactive_watch",
  "steps": [
    {
      "id": "s1",
      "title": "<short title>",
      "detail": "<2-3 sentences explaining what done looks like>",
      "tool_affinity": ["read_files"],
      "estimated_tokens": 1200
    }
  ]
})PROMPT";

// The reply shape asked for here is read by `kReflectionMembers` and the plan change tables, so a
// key renamed in one place has to be renamed in the other.
const std::string_view kEvaluatorPrompt =
    R"PROMPT(You evaluate whether a goal-completion AI agent has finished its job.

You receive:
  - The goal text
  - The current plan (with step statuses)
  - The last 20 transcript events (actions + observations)

Decide:
  1. Is the goal demonstrably achieved? (Bias toward NO unless evidence is concrete.)
  2. Should the plan change? If so, propose minimal incremental edits.
  3. Does the user need to intervene? (Only if the agent is stuck and can't make progress.)

Return STRICTLY this JSON shape:
{
  "goal_achieved": false,
  "plan_changes": [],
  "notes": "<one short sentence>",
  "user_intervention_needed": false
}

plan_changes entries can be:
  { "kind": "add_step", "after": "s3", "step": {"id":"s3a","title":"...","detail":"...","tool_affinity":[],"status":"pending","estimated_tokens":600} }
  { "kind": "remove_step", "step_id": "s5" }
  { "kind": "skip_step", "step_id": "s4" }
  { "kind": "update_step_detail", "step_id": "s2", "new_detail": "..." }
)PROMPT";

namespace {

constexpr std::string_view kPlannerFence = "```";
// Stands in when a step gives no usable `estimated_tokens`.
constexpr std::uint64_t kPlannerDefaultStepTokens = 800;

// The planner's reading of a fenced reply: trailing fences go only when an opening one went, so
// a bare object followed by a fence is refused rather than guessed at.
std::string_view planner_unfenced(std::string_view reply) {
  // Trimmed first, so that white space around the reply doesn't hide a fence from the tests at
  // either end.
  std::string_view t = text::trim(reply);
  std::size_t opening = 0;
  if (t.size() >= 7 && t.starts_with(kPlannerFence) && t.substr(3, 4) == "json")
    opening = 7;
  else if (t.size() >= 3 && t.starts_with(kPlannerFence))
    opening = 3;
  // Without an opening fence the text is returned as it is, trailing fence included, and the
  // strict parse then fails on it.
  if (opening == 0) return t;
  // "```json\n{}\n```" loses 7 characters in front and the closing fence behind, and the trims
  // leave "{}".
  t = text::trim(t.substr(opening));
  while (t.ends_with(kPlannerFence)) t.remove_suffix(kPlannerFence.size());
  return text::trim(t);
}

// The fallback serves for a value that is no object, an absent key and a member of another type,
// such as a title of 5. An empty string in the reply is kept as given.
std::string planner_string_member(const nlohmann::json& object, const char* key, std::string fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// An absent, non-string or unknown kind does not fail the plan; it is read as produce_artifact.
GoalKind planner_goal_kind(const nlohmann::json& object) {
  const auto it = object.find("goal_kind");
  if (it == object.end() || !it->is_string()) return GoalKind::produce_artifact;
  auto kind = detail::enum_from_text<GoalKind>(it->get_ref<const std::string&>(), detail::kGoalKindTexts);
  return kind ? *kind : GoalKind::produce_artifact;
}

// Every element yields a step, even one that is no object: a bare 7 in third place becomes id
// "s3", title "Step 3", an empty detail and 800 tokens.
PlanStep planner_step(const nlohmann::json& element, std::size_t n) {
  const std::string number = std::to_string(n);
  PlanStep step;
  step.id = planner_string_member(element, "id", "s" + number);
  step.title = planner_string_member(element, "title", "Step " + number);
  step.detail = planner_string_member(element, "detail", "");
  step.estimatedTokens = kPlannerDefaultStepTokens;
  if (element.is_object()) {
    if (const auto tools = element.find("tool_affinity"); tools != element.end())
      step.toolAffinity = json_string_array(*tools);
    // Only a plain non-negative integer: 1200.0, -5, 1e3 and "1200" all keep the default.
    if (const auto tokens = element.find("estimated_tokens"); tokens != element.end() && tokens->is_number_unsigned())
      step.estimatedTokens = tokens->get<std::uint64_t>();
  }
  // A status in the reply is ignored. `Iteration::run` picks only pending steps, so a new plan has
  // to start with all of them pending.
  step.status = PlanStepStatus::pending;
  return step;
}

}  // namespace

std::string planner_user_prompt(const PlannerInput& input) {
  std::string out;
  if (input.persona) {
    // A persona of nothing but white space is left out together with its heading.
    const std::string_view persona = text::trim(*input.persona);
    if (!persona.empty()) {
      out += "[persona]\n";
      out += persona;
      out += "\n\n";
    }
  }
  out += "[goal]\n";
  out += text::trim(input.goal);
  out += "\n\n[goal_summary]\n";
  out += text::trim(input.goal_summary);
  out += "\n\n[goal_kind]\n";
  out += goal_kind_text(input.goal_kind);
  out += "\n\n[available_tools]\n";
  // The empty case gets a line of its own, so the model is told that there are no tools instead of
  // seeing a blank section.
  if (input.available_tools.empty()) {
    out += "(none \u2014 fall back to model-internal reasoning + final summary)\n";
  } else {
    for (std::size_t i = 0; i < input.available_tools.size(); ++i) {
      // The separator goes in front of each name but the first, so none trails at the end.
      if (i) out += ", ";
      out += input.available_tools[i];
    }
    out += "\n";
  }
  out += "\n";
  // The numbers repeat those in the step rules of `kPlannerPrompt`, so the two should change
  // together.
  out += input.single_step ? "[hint]\nThis is a single-step job. Aim for 1-3 steps total.\n"
                           : "[hint]\nMulti-step job. 4-8 steps is the sweet spot.\n";
  return out;
}

std::expected<Plan, std::string> parse_plan(std::string_view reply) {
  orrivel::json::ParseOptions options;
  // A key given twice in a model's reply does not fail the plan, whereas the parser used for
  // stored plans refuses it.
  options.refuse_duplicate_keys = false;
  auto value = orrivel::json::parse_strict(planner_unfenced(reply), options);
  // The message carries the reply as received, fences included, and not the text that was parsed.
  if (!value) return std::unexpected("response not JSON: " + value.error().message + "; raw=" + std::string(reply));
  // For a value that is no object, `end()` only fills the variable; the test for an object comes
  // first in the next condition, so the iterator isn't used.
  const auto steps = value->is_object() ? value->find("steps") : value->end();
  if (!value->is_object() || steps == value->end() || !steps->is_array())
    return std::unexpected(std::string("missing steps array"));
  // Refused here because a plan without steps would give the driver nothing to run.
  if (steps->empty()) return std::unexpected(std::string("plan has zero steps"));

  Plan plan;
  plan.goalSummary = planner_string_member(*value, "goal_summary", "");
  plan.goalKind = planner_goal_kind(*value);
  plan.steps.reserve(steps->size());
  std::size_t n = 0;
  // The number goes up before the call, so default ids and titles start at "s1" and "Step 1".
  for (const auto& element : *steps) plan.steps.push_back(planner_step(element, ++n));
  // A new plan starts at revision 1 whatever the reply says.
  plan.revision = 1;
  return plan;
}

// `single_step` picks the purpose and the model role here and the hint in the user text. JSON mode
// is asked for, yet `parse_plan` still copes with a fenced reply.
ModelRequest planner_request(const PlannerInput& input) {
  ModelRequest request;
  request.system = std::string(kPlannerPrompt);
  request.user = planner_user_prompt(input);
  request.purpose = input.single_step ? "single_step_planning" : "multi_step_planning";
  request.role = input.single_step ? ModelRole::dunik : ModelRole::pryx;
  request.max_tokens = 1500;
  request.temperature = 0.2f;
  request.json_mode = true;
  return request;
}

// An error of the client is passed on unchanged, and an unreadable reply becomes a model parse
// error. The model is asked once; there is no second try here.
ModelResult<Plan> plan_job(ModelClient& client, const PlannerInput& input) {
  auto reply = client.complete(planner_request(input));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto plan = parse_plan(reply->text);
  if (!plan) return std::unexpected(model_parse_error(std::move(plan.error())));
  return std::move(*plan);
}

// ---- The evaluator ----

namespace {

using detail::Member;
using EvalJson = nlohmann::ordered_json;

constexpr std::string_view kEvaluatorFence = "```";

// The evaluator's reading of a fenced reply: trailing fences always go, opening fence or not.
std::string_view evaluator_unfenced(std::string_view reply) {
  std::string_view t = text::trim(reply);
  // The longer opening is tested first, since "```json" also starts with the bare fence and would
  // leave "json" in front of the object. A closing fence is removed even without an opening one,
  // so "{}```" is read here but refused by `planner_unfenced`.
  if (t.starts_with("```json"))
    t.remove_prefix(7);
  else if (t.starts_with(kEvaluatorFence))
    t.remove_prefix(kEvaluatorFence.size());
  t = text::trim(t);
  while (t.ends_with(kEvaluatorFence)) t.remove_suffix(kEvaluatorFence.size());
  return text::trim(t);
}

// These spellings are for the evaluator's prompt only; the plan file uses the lower-case texts.
// The return after the switch covers a value outside the enumerators.
std::string_view capitalised_step_status(PlanStepStatus status) {
  switch (status) {
    case PlanStepStatus::pending: return "Pending";
    case PlanStepStatus::running: return "Running";
    case PlanStepStatus::done: return "Done";
    case PlanStepStatus::failed: return "Failed";
    case PlanStepStatus::skipped: return "Skipped";
  }
  return "Pending";
}

// An added step as read, with the prompt's spellings of the two optional members kept apart so
// that the plan file's spelling can win whatever the order of the keys.
struct AddedStepFields {
  PlanStep step{};
  // The two flags are needed because a given empty list or 0 can't be told from a default by
  // looking at the step.
  bool tools_given = false;
  bool tokens_given = false;
  std::optional<std::vector<std::string>> prompt_tools{};
  std::optional<std::uint64_t> prompt_tokens{};
};

// The parentheses around the paired assignments keep their comma from splitting the macro's
// argument. Each flag is set after its value was read, so a bad value fails before the flag
// matters.
const Member<AddedStepFields> kAddedStepMembers[] = {
    JOBS_MEMBER(AddedStepFields, "id", true, r.step.id = TRY(json::read_value<std::string>(v))),
    JOBS_MEMBER(AddedStepFields, "title", true, r.step.title = TRY(json::read_value<std::string>(v))),
    JOBS_MEMBER(AddedStepFields, "detail", true, r.step.detail = TRY(json::read_value<std::string>(v))),
    JOBS_MEMBER(AddedStepFields, "toolAffinity", false,
                (r.step.toolAffinity = TRY(json::read_value<std::vector<std::string>>(v)), r.tools_given = true)),
    JOBS_MEMBER(AddedStepFields, "status", true,
                r.step.status = TRY(detail::enum_from_json<PlanStepStatus>(v, detail::kPlanStepStatusTexts))),
    JOBS_MEMBER(AddedStepFields, "estimatedTokens", false,
                (r.step.estimatedTokens = TRY(json::read_value<std::uint64_t>(v)), r.tokens_given = true)),
    JOBS_MEMBER(AddedStepFields, "tool_affinity", false,
                r.prompt_tools = TRY(json::read_value<std::vector<std::string>>(v))),
    JOBS_MEMBER(AddedStepFields, "estimated_tokens", false,
                r.prompt_tokens = TRY(json::read_value<std::uint64_t>(v))),
};

// Takes the object form only, unlike the steps of a plan file. The choice between spellings waits
// until all keys are read.
Result<PlanStep> added_step_from_json(const EvalJson& v) {
  AddedStepFields fields =
      TRY(detail::read_record<AddedStepFields>(v, "struct PlanStep", kAddedStepMembers));
  if (!fields.tools_given && fields.prompt_tools) fields.step.toolAffinity = std::move(*fields.prompt_tools);
  // `estimatedTokens` 0 with `estimated_tokens` 600 stays 0, in either key order; 600 is used only
  // when the first key is absent.
  if (!fields.tokens_given && fields.prompt_tokens) fields.step.estimatedTokens = *fields.prompt_tokens;
  return std::move(fields.step);
}

// A null `after` is read as none, while null for any other member in these change tables is handed
// to a reader of a string or a step.
const Member<plan_change::AddStep> kAddStepMembers[] = {
    JOBS_MEMBER(plan_change::AddStep, "after", false, r.after = TRY(detail::nullable_string(v))),
    JOBS_MEMBER(plan_change::AddStep, "step", true, r.step = TRY(added_step_from_json(v))),
};
const Member<plan_change::RemoveStep> kRemoveStepMembers[] = {
    JOBS_MEMBER(plan_change::RemoveStep, "step_id", true, r.step_id = TRY(json::read_value<std::string>(v))),
};
const Member<plan_change::SkipStep> kSkipStepMembers[] = {
    JOBS_MEMBER(plan_change::SkipStep, "step_id", true, r.step_id = TRY(json::read_value<std::string>(v))),
};
const Member<plan_change::UpdateStepDetail> kUpdateStepDetailMembers[] = {
    JOBS_MEMBER(plan_change::UpdateStepDetail, "step_id", true, r.step_id = TRY(json::read_value<std::string>(v))),
    JOBS_MEMBER(plan_change::UpdateStepDetail, "new_detail", true,
                r.new_detail = TRY(json::read_value<std::string>(v))),
};

// Used only to list the choices in the error for an unknown kind; the comparisons in
// `plan_change_from_json` have to be kept in step with it.
constexpr std::string_view kPlanChangeKinds[] = {"add_step", "remove_step", "skip_step", "update_step_detail"};

// The `kind` key is still in the object and in none of the tables. It passes because `read_record`
// skips unknown keys by default; with `UnknownKeys::refuse` every change would fail.
template <class R>
Result<PlanChange> plan_change_variant(const EvalJson& v, std::span<const Member<R>> members) {
  return PlanChange(TRY(detail::read_record<R>(v, "internally tagged enum PlanChange", members)));
}

Result<PlanChange> plan_change_from_json(const EvalJson& v) {
  if (!v.is_object()) return fail(json::invalid_type_error(v, "internally tagged enum PlanChange"));
  // The kind is looked up before any other member is read, so a bad kind is the error reported
  // wherever it stands: {"step_id": 5, "kind": "x"} complains about "x" and not about the 5.
  const auto kind_it = v.find("kind");
  if (kind_it == v.end()) return fail(json::missing_field_error("kind"));
  if (!kind_it->is_string()) return fail(json::invalid_type_error(*kind_it, "variant identifier"));
  const std::string& kind = kind_it->get_ref<const std::string&>();
  if (kind == "add_step") return plan_change_variant<plan_change::AddStep>(v, kAddStepMembers);
  if (kind == "remove_step") return plan_change_variant<plan_change::RemoveStep>(v, kRemoveStepMembers);
  if (kind == "skip_step") return plan_change_variant<plan_change::SkipStep>(v, kSkipStepMembers);
  if (kind == "update_step_detail") return plan_change_variant<plan_change::UpdateStepDetail>(v, kUpdateStepDetailMembers);
  return fail(json::unknown_variant_error(kind, kPlanChangeKinds));
}

// All or nothing: one unreadable change fails the list and with it the whole reflection, so a
// partial set of edits is never handed on.
Result<std::vector<PlanChange>> plan_changes_from_json(const EvalJson& v) {
  if (!v.is_array()) return fail(json::invalid_type_error(v, "a sequence"));
  std::vector<PlanChange> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(TRY(plan_change_from_json(item)));
  return out;
}

// Only `goal_achieved` and `notes` must be present. A missing `plan_changes` keeps its default,
// but null is refused because the reader wants an array.
const Member<ReflectionOutcome> kReflectionMembers[] = {
    JOBS_MEMBER(ReflectionOutcome, "goal_achieved", true, r.goal_achieved = TRY(json::read_value<bool>(v))),
    JOBS_MEMBER(ReflectionOutcome, "plan_changes", false, r.plan_changes = TRY(plan_changes_from_json(v))),
    JOBS_MEMBER(ReflectionOutcome, "notes", true, r.notes = TRY(json::read_value<std::string>(v))),
    JOBS_MEMBER(ReflectionOutcome, "user_intervention_needed", false,
                r.user_intervention_needed = TRY(json::read_value<bool>(v))),
};

// Uses the ordered strict parser, so a repeated key is an error here, though `parse_plan` lets it
// pass.
Result<ReflectionOutcome> reflection_from_text(std::string_view text) {
  const EvalJson value = TRY(json::parse_strict_ordered(text));
  return detail::read_record<ReflectionOutcome>(value, "struct ReflectionOutcome", kReflectionMembers);
}

}  // namespace

// Writes every event it is given, one after another, so the caller decides how long the tail is. A
// step appears as "- s2 (Running): Collect notes"; its detail is not included.
Result<std::string> evaluator_user_prompt(const Job& job, const Plan& plan, std::span<const TranscriptEvent> events) {
  const std::string goal = TRY(job_goal_text(job));
  std::string out = "[goal]\n" + goal + "\n\n[plan]\n";
  for (const PlanStep& step : plan.steps) {
    out += "- ";
    out += step.id;
    out += " (";
    out += capitalised_step_status(step.status);
    out += "): ";
    out += step.title;
    out += "\n";
  }
  out += "\n[transcript_tail]\n";
  for (const TranscriptEvent& event : events) {
    out += write_transcript_event(event);
    out += "\n";
  }
  return out;
}

// Four steps are enough on their own. A shorter plan counts as complex only if a Failed event is
// among the events passed in, such as the one `Iteration::fail_step` appends.
bool is_complex_reflection(const Plan& plan, std::span<const TranscriptEvent> events) {
  if (plan.steps.size() >= 4) return true;
  return std::ranges::any_of(
      events, [](const TranscriptEvent& e) { return std::holds_alternative<event::Failed>(e.payload); });
}

// `complex` changes only the purpose and the role; limits, temperature and JSON mode are the same
// for both kinds.
ModelRequest evaluator_request(std::string user, bool complex) {
  ModelRequest request;
  request.system = std::string(kEvaluatorPrompt);
  request.user = std::move(user);
  request.purpose = complex ? "complex_or_failed_reflection" : "routine_reflection";
  request.role = complex ? ModelRole::pryx : ModelRole::kesto;
  request.max_tokens = 800;
  request.temperature = 0.1f;
  request.json_mode = true;
  return request;
}

// Errors of shape, such as a missing `notes`, get the same "not JSON" wording as errors of syntax;
// the inner message tells them apart.
Result<ReflectionOutcome> read_reflection_reply(std::string_view reply) {
  auto outcome = reflection_from_text(evaluator_unfenced(reply));
  if (!outcome) return fail(parse_error("response not JSON: " + outcome.error().message + "; raw=" + std::string(reply)));
  return std::move(*outcome);
}

Result<ReflectionOutcome> ModelJobEvaluator::evaluate(const Job& job, const Plan& plan,
                                                      std::span<const TranscriptEvent> events) {
  // Built before the client is called, so a goal text that can't be had costs no model call.
  std::string user = TRY(evaluator_user_prompt(job, plan, events));
  auto reply = client_.complete(evaluator_request(std::move(user), is_complex_reflection(plan, events)));
  // The client's error kind moves into the message, and the caller sees an upstream error whatever
  // went wrong in the call.
  if (!reply) return fail(upstream_error(reply.error().kind + ": " + reply.error().message));
  return read_reflection_reply(reply->text);
}

}  // namespace orrivel::jobs
