// The plan of a job: its reader (object or array form, for the plan and each step) and writer.
#include "bridge/jobs.h"
#include "bridge/jobs/internal.h"
#include "bridge/json_strict.h"

namespace orrivel::jobs {
namespace {

using detail::Json;
using detail::Member;

// Turns a plan into JSON text and back. Reading goes from `read_plan` through `plan_from_json` to
// the member tables, which accept a plan and each of its steps as an object or as an array of
// values. Writing goes through `plan_to_json` and produces the object form only.
constexpr std::string_view kStepRecord = "struct PlanStep";
constexpr std::string_view kPlanRecord = "struct Plan";

// The order is part of the format, since the array form is read by position. Five values leave
// `estimatedTokens` at its default, but `toolAffinity` can't be left out there because the
// required `status` follows it: three values fail as too short for 6 elements.
const Member<PlanStep> kStepMembers[] = {
    JOBS_MEMBER(PlanStep, "id", true, r.id = TRY(json::read_value<std::string>(v))),
    JOBS_MEMBER(PlanStep, "title", true, r.title = TRY(json::read_value<std::string>(v))),
    JOBS_MEMBER(PlanStep, "detail", true, r.detail = TRY(json::read_value<std::string>(v))),
    JOBS_MEMBER(PlanStep, "toolAffinity", false, r.toolAffinity = TRY(json::read_value<std::vector<std::string>>(v))),
    JOBS_MEMBER(PlanStep, "status", true,
                r.status = TRY(detail::enum_from_json<PlanStepStatus>(v, detail::kPlanStepStatusTexts))),
    JOBS_MEMBER(PlanStep, "estimatedTokens", false, r.estimatedTokens = TRY(json::read_value<std::uint64_t>(v))),
};

// Either form of a record; every other value names the record expected.
template <class R>
Result<R> read_either_form(const Json& v, std::string_view record, std::span<const Member<R>> members) {
  if (v.is_array()) return detail::read_record_array<R>(v, record, members);
  return detail::read_record<R>(v, record, members);
}

// One bad step fails the whole list. An empty list is accepted, unlike in `parse_plan`.
Result<std::vector<PlanStep>> steps_from_json(const Json& v) {
  if (!v.is_array()) return fail(json::invalid_type_error(v, "a sequence"));
  std::vector<PlanStep> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(TRY(read_either_form<PlanStep>(item, kStepRecord, kStepMembers)));
  return out;
}

// `revision` stands last, so an array of three values is still a complete plan. A new required
// member placed after it would make such arrays fail.
const Member<Plan> kPlanMembers[] = {
    JOBS_MEMBER(Plan, "goalSummary", true, r.goalSummary = TRY(json::read_value<std::string>(v))),
    JOBS_MEMBER(Plan, "goalKind", true, r.goalKind = TRY(detail::enum_from_json<GoalKind>(v, detail::kGoalKindTexts))),
    JOBS_MEMBER(Plan, "steps", true, r.steps = TRY(steps_from_json(v))),
    JOBS_MEMBER(Plan, "revision", false, r.revision = TRY(json::read_value<std::uint32_t>(v))),
};


// `ordered_json` keeps the order of insertion, so the order of these assignments is the order of
// the keys in the file.
Json step_json(const PlanStep& s) {
  Json out = Json::object();
  out["id"] = s.id;
  out["title"] = s.title;
  out["detail"] = s.detail;
  // Created up front so that a step without tools is written with `[]`; the loop alone would leave
  // the key out.
  out["toolAffinity"] = Json::array();
  for (const auto& name : s.toolAffinity) out["toolAffinity"].push_back(name);
  out["status"] = plan_step_status_text(s.status);
  out["estimatedTokens"] = s.estimatedTokens;
  return out;
}

}  // namespace

// The value must be a declared enumerator, because `enum_text` uses it as an index with no range
// check.
std::string_view goal_kind_text(GoalKind kind) { return detail::enum_text(kind, detail::kGoalKindTexts); }
std::string_view plan_step_status_text(PlanStepStatus status) {
  return detail::enum_text(status, detail::kPlanStepStatusTexts);
}

nlohmann::ordered_json plan_to_json(const Plan& plan) {
  Json out = Json::object();
  out["goalSummary"] = plan.goalSummary;
  out["goalKind"] = goal_kind_text(plan.goalKind);
  // Set before the loop for the same reason as a step's tools: a plan without steps still gets the
  // required `steps` member.
  out["steps"] = Json::array();
  for (const auto& step : plan.steps) out["steps"].push_back(step_json(step));
  out["revision"] = plan.revision;
  return out;
}

std::string write_plan(const Plan& plan, Rendering rendering) {
  Json value = plan_to_json(plan);
  return rendering == Rendering::pretty ? json::dump_pretty(value) : json::dump_compact(value);
}

Result<Plan> plan_from_json(const nlohmann::ordered_json& value) {
  return read_either_form<Plan>(value, kPlanRecord, kPlanMembers);
}

// Syntax errors come from the parser and errors of shape from the tables; both reach the caller
// through the same Result.
Result<Plan> read_plan(std::string_view text) {
  const Json value = TRY(json::parse_strict_ordered(text));
  return plan_from_json(value);
}

}  // namespace orrivel::jobs
