// The job app commands of the overlay: the four queries and the five changes. Each takes one
// record `args` with snake_case keys; a job answers in the compact form of `state.json`.
#include <algorithm>
#include <cstdint>
#include <string>

#include "bridge/jobs/control.h"
#include "bridge/jobs/driver.h"
#include "bridge/jobs/store.h"
#include "bridge/json_strict.h"
#include "lib/core/commands.h"

namespace orrivel::jobs {
namespace {

using commands::Answer;
using commands::ArgType;
using commands::CommandContext;

// Used when `limit` is left out or null.
constexpr std::uint32_t kTailDefault = 50;
// A larger `limit` is lowered to this value; the call is not refused for it.
constexpr std::uint32_t kTailMost = 5000;

// The registered commands keep pointers to these specs, so they stand at namespace scope and stay
// valid after register_jobs_commands returns.
const commands::RecordSpec kJobIdArgs{"JobIdArgs", {{"job_id", ArgType::string}}};
const commands::RecordSpec kTailArgs{"TailArgs", {{"job_id", ArgType::string}, {"limit", ArgType::u32, true}}};
const commands::RecordSpec kApproveArgs{"ApproveArgs",
                                        {{"job_id", ArgType::string},
                                         {"step_id", ArgType::string},
                                         {"action_name", ArgType::string},
                                         {"approve", ArgType::boolean}}};

const commands::RecordSpec kRunArgs{"RunArgs", {{"job_id", ArgType::string}, {"max_turns", ArgType::u32, true}}};

// Reads through the const `[]`, whose behaviour is undefined for a missing key: the record and the
// key must already be there, so a command that calls this needs the key as a required member of
// its spec. A value that is not a string makes `get` throw.
std::string job_arg(const nlohmann::json& args, const char* key = "job_id") {
  return args["args"][key].get<std::string>();
}

Answer job_answer(const Job& job) { return job_to_json(job); }

// Missing and null both give 50; a given value is clamped to 1..5000, so 0 gives 1, 200 stays 200
// and 9000 gives 5000. A caller therefore cannot ask for no events, although tail_transcript
// itself takes 0 to mean none.
std::uint32_t tail_limit(const nlohmann::json& record) {
  auto it = record.find("limit");
  if (it == record.end() || it->is_null()) return kTailDefault;
  return std::clamp(it->get<std::uint32_t>(), 1u, kTailMost);
}

}  // namespace

// Unlike tail_limit this neither fills in a default nor clamps: missing or null becomes nullopt
// and 0 stays 0, which leaves the meaning of both to run_job_iterations.
std::optional<std::uint32_t> run_max_turns(const nlohmann::json& record) {
  auto it = record.find("max_turns");
  if (it == record.end() || it->is_null()) return std::nullopt;
  return it->get<std::uint32_t>();
}

namespace {

// The job record is not loaded first, so an id without a transcript file answers with an empty
// array, not an error. The store is opened for its root directory.
Result<Answer> tail_answer(const nlohmann::json& args) {
  JobStore store = TRY(open_default());
  const auto events = TRY(tail_transcript(store.root, job_arg(args), tail_limit(args["args"])));
  Answer out = Answer::array();
  // Each element in exactly the line form: the kind first, its fields, then ts and seq.
  for (const TranscriptEvent& e : events) out.push_back(TRY(json::parse_strict_ordered(write_transcript_event(e))));
  return out;
}

}  // namespace

// The handlers capture nothing and work from their arguments alone. The queries open the store
// here for each call, while the changes leave that to the control and driver functions they call.
// A failure passes through TRY and becomes the command's own error.
void register_jobs_commands(commands::CommandRegistry& registry) {
  const std::vector<commands::ArgSpec> job_id_arg{{"args", ArgType::record, false, &kJobIdArgs}};
  registry.add({"jobs_list", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  JobStore store = TRY(open_default());
                  Answer out = Answer::array();
                  // A listing that fails makes the whole command fail; no partial array is
                  // returned.
                  for (const Job& job : TRY(list_jobs(store))) out.push_back(job_answer(job));
                  return out;
                }});
  registry.add({"jobs_get", job_id_arg, [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  JobStore store = TRY(open_default());
                  return job_answer(TRY(load_job(store, job_arg(args))));
                }});
  registry.add({"jobs_get_plan", job_id_arg, [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  JobStore store = TRY(open_default());
                  return plan_to_json(TRY(load_plan(store, job_arg(args))));
                }});
  registry.add({"jobs_tail_transcript",
                {{"args", ArgType::record, false, &kTailArgs}},
                [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> { return tail_answer(args); }});
  registry.add({"jobs_run",
                {{"args", ArgType::record, false, &kRunArgs}},
                [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  // The answer is the outcome of the iterations, not the job record, and it is
                  // built after run_job_iterations has returned.
                  return iteration_outcome_json(TRY(run_job_iterations(job_arg(args), run_max_turns(args["args"]))));
                }});
  registry.add({"jobs_pause", job_id_arg, [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  return job_answer(TRY(pause_job(job_arg(args))));
                }});
  registry.add({"jobs_cancel", job_id_arg, [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  return job_answer(TRY(cancel_job(job_arg(args))));
                }});
  registry.add({"jobs_pending_approval", job_id_arg,
                [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  // Passed on without TRY because it is already a JSON result; a null inside it is
                  // a successful answer meaning that no request is open.
                  return pending_approval(job_arg(args));
                }});
  registry.add({"jobs_approve_action",
                {{"args", ArgType::record, false, &kApproveArgs}},
                [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  // All four members are required by kApproveArgs, which the unchecked `[]` reads
                  // below depend on. A denial comes through this same command, with `approve`
                  // false.
                  const nlohmann::json& record = args["args"];
                  return job_answer(TRY(approve_action(record["job_id"].get<std::string>(),
                                                       record["step_id"].get<std::string>(),
                                                       record["action_name"].get<std::string>(),
                                                       record["approve"].get<bool>())));
                }});
  registry.add({"jobs_resume", job_id_arg, [](const nlohmann::json& args, const CommandContext&) -> Result<Answer> {
                  return job_answer(TRY(resume_job(job_arg(args))));
                }});
}

}  // namespace orrivel::jobs
