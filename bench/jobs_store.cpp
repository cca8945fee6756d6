// The job store: `list_jobs` over 100, 1,000 and 10,000 jobs beside the floor of reading and
// parsing the same `state.json` files with the strict parser alone; and `append_transcript_event`
// beside one durable write of the same `state.json`, the larger part of what an append costs.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bridge/fsutil.h"
#include "bridge/jobs.h"
#include "bridge/jobs/store.h"
#include "bridge/json_strict.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel::jobs;

stdfs::path bench_temp_root() {
  char pattern[] = "/tmp/orrivel-bench-store-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  return stdfs::path(pattern);
}

// A realistic record: a goal of a few sentences, a label, progress, a handoff.
Job sample_job(std::size_t i) {
  Job job = new_job("Find the three cheapest trains from Bern to Zurich next Friday morning and draft a note "
                    "to the team with the times, prices and a recommendation.",
                    JobClass::multi_step_job, JobOrigin::telegram);
  job.id = "job_" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
  job.status = static_cast<JobStatus>(i % 8);
  job.updatedAt = 1765000000 + (i * 7919) % 100000;
  job.label = "Trains to Zurich";
  job.progress = "step 2 of 5: comparing prices";
  job.handoffQueue.push_back({HandoffKind::update, "Found 12 connections", 1765000000, true});
  return job;
}

// One store per job count, written once for the whole run.
const JobStore& bench_store(std::int64_t jobs) {
  static std::map<std::int64_t, JobStore> stores;
  auto it = stores.find(jobs);
  if (it != stores.end()) return it->second;
  JobStore store{bench_temp_root() / "jobs"};
  // Written plainly, without the store's flushes: only the listing is measured, and 10,000 durable
  // creations would cost minutes before the first run.
  for (std::int64_t i = 0; i < jobs; ++i) {
    Job job = sample_job(static_cast<std::size_t>(i));
    job.transcriptCount = 1;
    stdfs::create_directories(store.root / job.id);
    std::ofstream(store.root / job.id / "state.json") << write_job(job);
    std::ofstream(store.root / job.id / "transcript.jsonl")
        << write_transcript_event({event::UserPrompt{job.goal}, job.createdAt, 0}) << "\n";
  }
  if (stores.empty())
    std::atexit([] {
      for (auto& [n, s] : stores) stdfs::remove_all(s.root.parent_path());
    });
  return stores.emplace(jobs, store).first->second;
}

// Mean seconds per iteration of each baseline, by argument; the measured runs come after theirs.
std::map<std::int64_t, double>& baseline_means() {
  static std::map<std::int64_t, double> means;
  return means;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The floor: the same directory walked and every state.json read and parsed, nothing checked.
void BM_ReadAndParseStateFiles(benchmark::State& state) {
  const JobStore& store = bench_store(state.range(0));
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::size_t parsed = 0;
    for (const auto& entry : stdfs::directory_iterator(store.root)) {
      auto bytes = orrivel::fs::read_file_bounded(entry.path() / "state.json", 1 << 20);
      if (!bytes) continue;
      auto doc = orrivel::json::parse_strict(*bytes);
      if (doc) ++parsed;
      benchmark::DoNotOptimize(doc);
    }
    if (parsed != static_cast<std::size_t>(state.range(0))) state.SkipWithError("parse failed");
  }
  baseline_means()[state.range(0)] = seconds_since(t0) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadAndParseStateFiles)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ListJobs(benchmark::State& state) {
  const JobStore& store = bench_store(state.range(0));
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto jobs = list_jobs(store);
    if (!jobs || jobs->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(jobs);
  }
  const double mean = seconds_since(t0) / static_cast<double>(state.iterations());
  if (double base = baseline_means()[state.range(0)]; base > 0) state.counters["ratio_to_parse_alone"] = mean / base;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListJobs)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The baseline: one durable replacement of the same state.json, as every append ends with.
void BM_DurableStateWrite(benchmark::State& state) {
  const JobStore& store = bench_store(1);
  const Job job = *load_job(store, sample_job(0).id);
  const std::string text = write_job(job);
  const stdfs::path target = store.root / job.id / "state.json";
  orrivel::fs::DurableWrite options;
  options.temp_path = store.root / job.id / "state.tmp";
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!orrivel::fs::write_durable(target, text, options)) state.SkipWithError("write failed");
  }
  baseline_means()[-1] = seconds_since(t0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DurableStateWrite)->Unit(benchmark::kMicrosecond);

void BM_AppendTranscriptEvent(benchmark::State& state) {
  const JobStore& store = bench_store(1);
  Job job = *load_job(store, sample_job(0).id);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto event = append_transcript_event(
        store, job, {event::Action{"s2", "search_web", "trains Bern Zurich", 1200, 800, 0, std::string(300, 'o'), {}}, 0, 0});
    if (!event) state.SkipWithError("append failed");
  }
  const double mean = seconds_since(t0) / static_cast<double>(state.iterations());
  if (double base = baseline_means()[-1]; base > 0) state.counters["ratio_to_durable_write"] = mean / base;
}
BENCHMARK(BM_AppendTranscriptEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
