// What ends, suspends and answers jobs outside the job driver: cancellation, the start-up recovery
// of interrupted jobs, the job app commands and the size cap of the jobs tool's summary.
//
// Every change goes through `update_job` (store.h): the job is read, changed and written under one
// hold of the store lock, so a pause, cancel or answer never overwrites a write it did not see and
// the transcript's sequence numbers never repeat.
//
// Refusals (kind "invalid", the status as `fmt_job_status` writes it):
//   "job <id> is <Status>; cannot pause"
//   "job <id> is <Status>; cannot resume"
//   "job <id> not waiting for approval (status=<Status>)"
//   "job owner principal binding is missing"
//   "job pairing generation binding is missing"
//   "job authorization source digest is missing"
//   io "load owner credential: <the credential store's message>"
// Every error of the store is passed on unchanged.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/jobs.h"
#include "bridge/jobs/store.h"

namespace orrivel {
namespace commands {
class CommandRegistry;
}
}  // namespace orrivel

namespace orrivel::jobs {

// Cancels a job that has not ended and records a cancel event, then starts the job's diagnostics
// as a detached task (runtime::spawn_detached). A job that has ended is returned as it is: nothing
// written, no event, no diagnostics.
Result<Job> cancel_job(std::string_view job_id);

// The start-up recovery: every pending, planning or running job whose heartbeat is more than 60
// seconds older than `now` (a heartbeat in the future counts as age 0) becomes paused with the
// waiting reason "Lumivane restarted while this job was running (<age>s ago)." ("Lumivane
// restarted before this job started (queued <age>s ago)." for a pending one) and a pause event
// "app_restart" (a failed event is passed over). Writes to standard error, one line each:
//   "[jobs] open_default failed at boot: <kind> <message>"
//   "[jobs] mark_crashed_jobs_paused failed: <kind> <message>"   (listing, or the first failed
//                                                                  save, which ends the run)
//   "[jobs] recovered <n> crashed job(s) from previous run; surfacing in Active Jobs panel"
//                                                                 (only when one was paused)
void mark_crashed_jobs_paused_at(std::uint64_t now);
// The same with the clock read once; the set-up's background task.
void mark_crashed_jobs_paused();

// The job set to paused with a pause event "user_request"; refused for a job that has ended.
Result<Job> pause_job(std::string_view job_id);

// The approval request still waiting, newest first among the last 5000 events: {step_id,
// action_name, requested_at, job_waiting_user}, or null when every request has its answer.
Result<nlohmann::ordered_json> pending_approval(std::string_view job_id);

// Answers a waiting_user job: records approval_granted or approval_denied first, then, approved,
// adds the action to `preapproved` once (exact text) and sets running with no waiting reason, or,
// denied, sets paused with "Approval denied for <action>"; then saves.
Result<Job> approve_action(std::string_view job_id, std::string_view step_id, std::string_view action_name,
                           bool approve);

// Sets a job that has not ended running, clears its waiting reason and records a resume event. A
// job created under an owner's request grant needs its three authorization fields and the owner's
// account credential first.
Result<Job> resume_job(std::string_view job_id);

// The value, reduced until its compact text is at most 30,720 bytes, in at most 512 passes: the
// last of several "jobs" dropped, else the one left (or "job") shortened by 32 characters per pass
// in "goal" and "label", never below 16. A value that is not an object is returned as it is.
nlohmann::json cap_job_summary(nlohmann::json value);

// jobs_list, jobs_get, jobs_get_plan, jobs_tail_transcript, jobs_pause, jobs_cancel,
// jobs_pending_approval, jobs_approve_action, jobs_resume, jobs_run.
void register_jobs_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::jobs
