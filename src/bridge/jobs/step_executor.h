// How a plan step is carried out, kept apart from the driver's bookkeeping: the driver hands a step
// to a `StepExecutor` and books whatever `StepResult` comes back.
//
// `AgentStepExecutor` runs the step as one agent turn. A turn that fails is not an executor error:
// it becomes a result with `success` false, so the driver books and records it and reflection sees
// it. The executor fails only when it cannot begin the turn: the job's goal text or its owner
// source does not open (their errors unchanged).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/error.h"
#include "bridge/jobs.h"

namespace orrivel::jobs {

struct StepResult {
  std::string step_id{};
  std::string action_name{};
  std::string argument_summary{};
  std::string output{};
  std::optional<std::string> error{};
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t cost_cents = 0;
  bool success = false;
  bool operator==(const StepResult&) const = default;
};

// Runs one step. The job (as the driver holds it after marking the step running) and the step are
// borrowed for the call and not changed. Blocks until the step has ended.
class StepExecutor {
 public:
  virtual ~StepExecutor() = default;
  virtual Result<StepResult> execute_step(const Job& job, const PlanStep& step) = 0;
};

// The step's first tool, or "model_only" for a step without one.
std::string step_action_name(const PlanStep& step);

// The step's prompt around the goal text `goal`, with the job's inherited context block when it
// carries a context envelope.
std::string step_prompt(const Job& job, const PlanStep& step, std::string_view goal);

// The request-grant use number of the job's next step: (initial - remaining iterations, 0 when
// more remain) * 6 + the job's use offset, 4294967295 when that leaves 32 bits. Consecutive steps
// of one job use numbers 6 apart.
std::uint32_t step_use_number(const Job& job);

// One agent turn per step, in the session "task:<job id>" on the job's runtime backend (the only
// turn option it sets). The turn carries the owner's authorization only when the job has a request
// grant, an owner principal, a binding generation, a source digest and a sealed source that opens;
// any other job runs a plain turn, vouched for by nobody. Holds no state: one value serves every
// job at once.
class AgentStepExecutor final : public StepExecutor {
 public:
  Result<StepResult> execute_step(const Job& job, const PlanStep& step) override;
};

}  // namespace orrivel::jobs
