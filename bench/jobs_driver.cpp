// One driver iteration of a plain step, with an executor and an evaluator that answer at once,
// beside the reads and writes such an iteration makes done alone (the job and plan loaded, the plan
// saved twice, the state saved twice, one event appended): what the iteration's own logic, the
// per-job guard and the expected-status checks add to the durable writes.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bridge/jobs.h"
#include "bridge/jobs/driver.h"
#include "bridge/jobs/step_executor.h"
#include "bridge/jobs/store.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;
using namespace orrivel::jobs;

class InstantStep final : public StepExecutor {
 public:
  Result<StepResult> execute_step(const Job&, const PlanStep& step) override {
    return StepResult{step.id, step_action_name(step), step.title, "Found three trains under 40 CHF.", std::nullopt,
                      step.estimatedTokens, 0, 0, true};
  }
};

class InstantEvaluator final : public JobEvaluator {
 public:
  Result<ReflectionOutcome> evaluate(const Job&, const Plan&, std::span<const TranscriptEvent>) override {
    return ReflectionOutcome{false, {}, "Keep going.", false};
  }
};

struct DriverBench {
  JobStore store;
  Job job;
  Plan plan;
};

// A running job with a large budget and a five-step plan whose third step is next.
DriverBench driver_bench() {
  char pattern[] = "/tmp/orrivel-bench-driver-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  DriverBench b{JobStore{stdfs::path(pattern) / "jobs"}, {}, {}};
  auto created = create_job_dir(b.store, new_job("Find the three cheapest trains from Bern to Zurich and draft a note",
                                                 JobClass::multi_step_job, JobOrigin::user_chat));
  if (!created) std::abort();
  b.job = *created;
  b.job.status = JobStatus::running;
  b.job.budget.iterationsRemaining = 4000000000u;
  b.job.budget.tokensRemaining = 1ull << 60;
  b.plan = {"Trains", GoalKind::bounded_enumeration, {}, 1};
  for (int i = 1; i <= 5; ++i)
    b.plan.steps.push_back({"s" + std::to_string(i), "Step title " + std::to_string(i),
                            "What done looks like for this step, in two sentences.", {"search_web"},
                            i < 3 ? PlanStepStatus::done : PlanStepStatus::pending, 1200});
  return b;
}

// Puts the job back where an iteration starts: the third step pending, a transcript count that
// does not call for reflection after the step.
void reset(DriverBench& b) {
  b.job.transcriptCount = 2;
  if (!save_job_state(b.store, b.job) || !save_plan(b.store, b.job.id, b.plan)) std::abort();
}

double& driver_baseline_mean() {
  static double mean = 0;
  return mean;
}

void BM_IterationWritesAlone(benchmark::State& state) {
  DriverBench b = driver_bench();
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset(b);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    Job job = *load_job(b.store, b.job.id);
    Plan plan = *load_plan(b.store, b.job.id);
    plan.steps[2].status = PlanStepStatus::running;
    bool ok = save_plan(b.store, job.id, plan).has_value();
    ok = ok && save_job_state(b.store, job, JobStatus::running).has_value();
    ok = ok && append_transcript_event(b.store, job,
                                       {event::Action{"s3", "search_web", "Step title 3", 1200, 0, 0,
                                                      "Found three trains under 40 CHF.", std::nullopt}},
                                       JobStatus::running)
                   .has_value();
    plan.steps[2].status = PlanStepStatus::done;
    ok = ok && save_plan(b.store, job.id, plan).has_value();
    ok = ok && save_job_state(b.store, job, JobStatus::running).has_value();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) state.SkipWithError("write failed");
  }
  driver_baseline_mean() = total / static_cast<double>(state.iterations());
  stdfs::remove_all(b.store.root.parent_path());
}
BENCHMARK(BM_IterationWritesAlone)->Unit(benchmark::kMicrosecond);

void BM_DriveJob(benchmark::State& state) {
  DriverBench b = driver_bench();
  InstantStep executor;
  InstantEvaluator evaluator;
  const DiagnosticsLauncher no_diagnostics = [](const std::string&) {};
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset(b);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto outcome = drive_job(b.store, b.job.id, executor, evaluator, no_diagnostics);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!outcome || outcome->step_id != "s3" || outcome->did_reflect) state.SkipWithError("iteration failed");
  }
  const double mean = total / static_cast<double>(state.iterations());
  if (driver_baseline_mean() > 0) state.counters["ratio_to_writes_alone"] = mean / driver_baseline_mean();
  stdfs::remove_all(b.store.root.parent_path());
}
BENCHMARK(BM_DriveJob)->Unit(benchmark::kMicrosecond);

}  // namespace
