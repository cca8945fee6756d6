// One orchestrator tick over 1,000 and 10,000 jobs, ten of them done with a notice to deliver into
// their chats and none ready for a worker, beside its floor: the two bare listings of the same
// store that the tick's two passes make.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bridge/chats.h"
#include "bridge/jobs.h"
#include "bridge/jobs/store.h"
#include "bridge/orchestrator.h"
#include "lib/core/shell.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel::jobs;

constexpr std::int64_t kNoticeJobs = 10;

struct Fixture {
  stdfs::path home;
  JobStore store;
  std::vector<Job> notice_jobs;  // as written, before any tick delivered their notices
};

Job bench_job(std::int64_t i) {
  Job job = new_job("Find the three cheapest trains from Bern to Zurich next Friday morning and draft a note.",
                    JobClass::multi_step_job, JobOrigin::user_chat);
  job.id = "job_" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
  job.updatedAt = 1765000000 + static_cast<std::uint64_t>((i * 7919) % 100000);
  // Runnable ones carry a heartbeat in the future: never eligible, so no worker starts.
  static constexpr JobStatus kStatuses[] = {JobStatus::pending, JobStatus::running, JobStatus::paused,
                                            JobStatus::cancelled, JobStatus::failed, JobStatus::waiting_user};
  job.status = kStatuses[i % 6];
  job.lastHeartbeat = 4000000000;
  job.label = "Trains to Zurich";
  job.handoffQueue.push_back({HandoffKind::update, "Found 12 connections", 1765000000, true});
  return job;
}

orrivel::chats::Chat bench_chat(const std::string& id) {
  orrivel::chats::Chat chat{.id = id, .title = "Trains", .projectId = std::nullopt,
                            .createdAt = "2026-12-01T10:00:00Z", .updatedAt = "2026-12-01T10:00:00Z", .messages = {}};
  for (int m = 0; m < 20; ++m) {
    orrivel::chats::ChatMessage message;
    message.role = m % 2 ? "assistant" : "user";
    message.text = "A message of a few words about trains and prices, number " + std::to_string(m);
    message.ts = "2026-12-01T10:00:00Z";
    chat.messages.push_back(std::move(message));
  }
  return chat;
}

void write_plain(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The ten jobs and their chats put back as they were before the tick.
void reset_notices(const Fixture& fixture) {
  for (const Job& job : fixture.notice_jobs) {
    write_plain(fixture.store.root / job.id / "state.json", write_job(job));
    write_plain(fixture.home / ".orrivel-studio" / "chats" / (*job.chatId + ".json"),
                orrivel::chats::encode_chat_pretty(bench_chat(*job.chatId)));
  }
}

// One HOME per job count, written once for the whole run; the tick reads the process's HOME.
const Fixture& fixture(std::int64_t jobs) {
  static std::map<std::int64_t, Fixture> fixtures;
  auto it = fixtures.find(jobs);
  if (it == fixtures.end()) {
    char pattern[] = "/tmp/orrivel-bench-orchestrator-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    Fixture made{stdfs::path(pattern), JobStore{stdfs::path(pattern) / ".orrivel-studio" / "jobs"}, {}};
    // Written plainly, without the store's flushes: only the tick is measured.
    for (std::int64_t i = 0; i < jobs; ++i) {
      Job job = bench_job(i);
      if (i < kNoticeJobs) {
        job.status = JobStatus::done;
        job.summary = "Three trains found; the note is in the chat.";
        job.chatId = "chat-" + std::to_string(i);
        made.notice_jobs.push_back(job);
      }
      write_plain(made.store.root / job.id / "state.json", write_job(job));
    }
    if (fixtures.empty())
      std::atexit([] {
        for (auto& [n, f] : fixtures) stdfs::remove_all(f.home);
      });
    it = fixtures.emplace(jobs, std::move(made)).first;
  }
  ::setenv("HOME", it->second.home.c_str(), 1);
  return it->second;
}

// Mean seconds per iteration of each baseline, by job count.
std::map<std::int64_t, double>& baseline_means() {
  static std::map<std::int64_t, double> means;
  return means;
}

void BM_TwoListings(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  reset_notices(f);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int pass = 0; pass < 2; ++pass) {
      auto jobs = list_jobs(f.store);
      if (!jobs || jobs->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("list failed");
      benchmark::DoNotOptimize(jobs);
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  baseline_means()[state.range(0)] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TwoListings)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_OrchestratorTick(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  orrivel::shell::RecordingShell app;
  double total = 0;
  std::size_t events_before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_notices(f);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    orrivel::orchestrator::run_tick(app);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    const std::size_t events = app.events().size();
    if (events - events_before != static_cast<std::size_t>(kNoticeJobs)) state.SkipWithError("notices not delivered");
    if (!orrivel::orchestrator::in_flight_snapshot().empty()) state.SkipWithError("a worker started");
    events_before = events;
    state.ResumeTiming();
  }
  const double mean = total / static_cast<double>(state.iterations());
  if (double base = baseline_means()[state.range(0)]; base > 0) state.counters["ratio_to_two_listings"] = mean / base;
}
BENCHMARK(BM_OrchestratorTick)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
