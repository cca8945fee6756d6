// Jobs written by the store into a temporary HOME, then set to a chosen status and times, and the
// `invoke` driver's answers for the command tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/jobs.h"
#include "bridge/jobs/store.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::jobs::fixtures {

namespace stdfs = std::filesystem;

// A job created by the store, then given `status` and the times with its record written as is
// (a save would set the times to now).
inline Job put_job(const JobStore& store, JobStatus status, std::uint64_t updated_at, std::uint64_t heartbeat = 0,
                   std::string goal = "Tidy the downloads folder") {
  auto created = create_job_dir(store, new_job(std::move(goal), JobClass::multi_step_job, JobOrigin::user_chat));
  EXPECT_TRUE(created) << created.error().message;
  Job job = *created;
  job.status = status;
  job.updatedAt = updated_at;
  job.lastHeartbeat = heartbeat ? heartbeat : updated_at;
  orrivel::testing::write_file(store.root / job.id / "state.json", write_job(job));
  return job;
}

// The job's record as it stands on disk.
inline Job stored(const JobStore& store, const std::string& id) {
  auto job = load_job(store, id);
  EXPECT_TRUE(job) << job.error().message;
  return job ? *job : Job{};
}

// Every event of the job's transcript, in file order.
inline std::vector<TranscriptEvent> transcript(const JobStore& store, const std::string& id) {
  const std::string text = orrivel::testing::read_file(store.root / id / "transcript.jsonl");
  std::vector<TranscriptEvent> out;
  TranscriptCursor cursor{text};
  while (auto e = read_transcript_event(cursor)) out.push_back(std::move(*e));
  return out;
}

inline std::vector<std::string> kinds(const std::vector<TranscriptEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(transcript_event_kind(e));
  return out;
}

struct Answer {
  int exit_code = -1;
  nlohmann::ordered_json value;
  std::string raw;  // the compact text, without its line feed
  std::string err;
};

inline Answer invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
  auto r = orrivel::testing::run_program({ORRIVEL_INVOKE_PATH, name, args.dump()});
  Answer a{r.exit_code, nullptr, r.out, r.err};
  if (!a.raw.empty() && a.raw.back() == '\n') a.raw.pop_back();
  if (!a.raw.empty()) a.value = nlohmann::ordered_json::parse(a.raw, nullptr, false);
  return a;
}

inline nlohmann::json id_args(const std::string& id) { return {{"args", {{"job_id", id}}}}; }

}  // namespace orrivel::jobs::fixtures
