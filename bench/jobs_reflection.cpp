// Reflection with an evaluator whose model answers at once, beside the store writes one reflection
// with a plan change makes (the plan saved, two events appended, the state saved) done alone: what
// the tail, the prompt, the reply reading and the plan edit add to the durable writes.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bridge/jobs.h"
#include "bridge/jobs/driver.h"
#include "bridge/jobs/planner.h"
#include "bridge/jobs/store.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;
using namespace orrivel::jobs;

// Answers every request with the same reply, without a wait.
class InstantModel final : public ModelClient {
 public:
  ModelResult<ModelReply> complete(ModelRequest request) override {
    benchmark::DoNotOptimize(request.user.data());
    ModelReply reply;
    reply.text =
        R"({"goal_achieved":false,"plan_changes":[{"kind":"skip_step","step_id":"s9"}],)"
        R"("notes":"Keep comparing prices.","user_intervention_needed":false})";
    return reply;
  }
};

struct BenchJob {
  JobStore store;
  Job job;
  Plan plan;
};

// A running job of five steps with 40 events already in its transcript.
BenchJob bench_job() {
  char pattern[] = "/tmp/orrivel-bench-reflect-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  BenchJob b{JobStore{stdfs::path(pattern) / "jobs"}, {}, {}};
  auto created = create_job_dir(b.store, new_job("Find the three cheapest trains from Bern to Zurich and draft a note",
                                                 JobClass::multi_step_job, JobOrigin::telegram));
  if (!created) std::abort();
  b.job = *created;
  b.job.status = JobStatus::running;
  for (int i = 0; i < 40; ++i)
    if (!append_transcript_event(b.store, b.job,
                                 {event::Action{"s2", "search_web", "trains Bern Zurich", 1200, 0, 0,
                                                std::string(300, 'o'), std::nullopt}}))
      std::abort();
  b.plan = {"Trains", GoalKind::bounded_enumeration, {}, 1};
  for (int i = 1; i <= 5; ++i)
    b.plan.steps.push_back({"s" + std::to_string(i), "Step title " + std::to_string(i),
                            "What done looks like for this step, in two sentences.", {"search_web"},
                            i < 3 ? PlanStepStatus::done : PlanStepStatus::pending, 1200});
  if (!save_plan(b.store, b.job.id, b.plan)) std::abort();
  return b;
}

double& baseline_mean() {
  static double mean = 0;
  return mean;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The baseline: the four writes alone.
void BM_ReflectionWritesAlone(benchmark::State& state) {
  BenchJob b = bench_job();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ++b.plan.revision;
    bool ok = save_plan(b.store, b.job.id, b.plan).has_value();
    ok = ok && append_transcript_event(b.store, b.job, {event::PlanUpdated{b.plan.revision, "~s9"}}).has_value();
    ok = ok && append_transcript_event(b.store, b.job, {event::Reflection{b.plan.revision, false, "Keep comparing prices."}})
                   .has_value();
    ok = ok && save_job_state(b.store, b.job).has_value();
    if (!ok) state.SkipWithError("write failed");
  }
  baseline_mean() = seconds_since(t0) / static_cast<double>(state.iterations());
  stdfs::remove_all(b.store.root.parent_path());
}
BENCHMARK(BM_ReflectionWritesAlone)->Unit(benchmark::kMicrosecond);

void BM_ReflectOnJob(benchmark::State& state) {
  BenchJob b = bench_job();
  InstantModel model;
  ModelJobEvaluator evaluator(model);
  const DiagnosticsLauncher no_diagnostics = [](const std::string&) {};
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto outcome = reflect_on_job(b.store, b.job, b.plan, evaluator, no_diagnostics);
    if (!outcome || !outcome->did_reflect) state.SkipWithError("reflection failed");
  }
  const double mean = seconds_since(t0) / static_cast<double>(state.iterations());
  if (baseline_mean() > 0) state.counters["ratio_to_writes_alone"] = mean / baseline_mean();
  stdfs::remove_all(b.store.root.parent_path());
}
BENCHMARK(BM_ReflectOnJob)->Unit(benchmark::kMicrosecond);

}  // namespace
