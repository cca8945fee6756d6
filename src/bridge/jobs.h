// The job records and their written form: the job record with its embedded records, the plan,
// the transcript events, and the small operations on a job's files that every job component
// shares (the transcript line append and tail, job ids, the default safety envelope, the display
// label and status texts). The store that keeps these files is built on top of this.
//
// Reading is strict for the records (`read_job`, `read_plan`): exact keys, a key given twice
// refused naming it, `null` only where a field says so, integers unsigned within their width and
// written without fraction, sign or exponent, enumerations by their exact texts. Keys a record
// does not know are read and dropped (except inside `SealedText`, which refuses them). Transcript
// lines are read leniently: a line that does not hold an event is skipped.
//
// Error texts follow the strict reader's record texts ("missing field `goal`", "unknown variant
// `Running`, expected one of `pending`, ..."); an error inside a member is prefixed with the
// member it was found in, outermost first ("field `budget`: missing field `initialTokens`").
// Every error of a reader has kind "parse".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/operator_authorization/records.h"

namespace orrivel::jobs {

// ---- Enumerations: written as their texts, read by exact text ----

enum class JobStatus { pending, planning, running, waiting_user, paused, done, failed, cancelled };
enum class JobClass { quick_reply, single_step_job, multi_step_job };
enum class JobOrigin { user_chat, scheduled_task, telegram, slack, email_in, teams, voice_session, resume };
enum class HandoffKind { update, needs_input, needs_approval, done, failed };
enum class GoalKind { produce_artifact, mutate_state, bounded_enumeration, open_ended_exploration, reactive_watch };
enum class PlanStepStatus { pending, running, done, failed, skipped };

// The snake_case texts of the JSON forms ("waiting_user", "single_step_job").
std::string_view job_status_text(JobStatus status);
std::string_view job_class_text(JobClass job_class);
std::string_view job_origin_text(JobOrigin origin);
std::string_view handoff_kind_text(HandoffKind kind);
std::string_view goal_kind_text(GoalKind kind);
std::string_view plan_step_status_text(PlanStepStatus status);

// The value whose text is exactly `text`; otherwise a parse error "unknown variant `x`, expected
// one of ..." listing the texts in declaration order.
Result<JobStatus> parse_job_status(std::string_view text);
Result<JobClass> parse_job_class(std::string_view text);
Result<JobOrigin> parse_job_origin(std::string_view text);

// The display text of a status in messages: "Pending", "Planning", "Running", "WaitingUser",
// "Paused", "Done", "Failed", "Cancelled".
std::string_view fmt_job_status(JobStatus status);

// ---- Embedded records of a job ----

struct JobBudget {
  std::uint64_t tokensRemaining = 0;
  std::uint64_t dollarsRemainingCents = 0;
  std::uint32_t iterationsRemaining = 0;
  std::uint64_t wallClockRemainingSecs = 0;
  std::uint64_t initialTokens = 0;
  std::uint64_t initialDollarsCents = 0;
  std::uint32_t initialIterations = 0;
  std::uint64_t initialWallClockSecs = 0;
  bool operator==(const JobBudget&) const = default;
};

// Step action names that run without asking, and those that wait for the person.
struct SafetyEnvelope {
  std::vector<std::string> preapproved;
  std::vector<std::string> alwaysAsk;
  bool operator==(const SafetyEnvelope&) const = default;
};

// A notice for the person, queued on the job until it is delivered into its chat.
struct Handoff {
  HandoffKind kind = HandoffKind::update;
  std::string message;
  std::uint64_t ts = 0;
  bool delivered = false;
  bool operator==(const Handoff&) const = default;
};

// The governed context a job was created with.
struct JobContextEnvelope {
  std::string contextHash;
  std::string kernelVersion;
  std::string registryVersion;
  std::vector<std::string> instructionIds;
  std::string modelRole;
  std::string modelId;
  bool governedAction = false;
  std::string runtimeBackend = "agent_session";
  bool operator==(const JobContextEnvelope&) const = default;
};

// An owner's request text sealed with the device key; the texts are base64url without padding.
struct SealedText {
  std::uint32_t version = 1;
  std::string nonceBase64url;
  std::string ciphertextBase64url;
  bool operator==(const SealedText&) const = default;
};

// ---- The job record ----

// Members in the order they are written. Times are whole seconds since the Unix epoch.
struct Job {
  std::string id;
  std::string goal;
  JobStatus status = JobStatus::pending;
  JobClass classification = JobClass::multi_step_job;
  JobOrigin origin = JobOrigin::user_chat;
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;
  std::uint64_t lastHeartbeat = 0;
  JobBudget budget;
  SafetyEnvelope safetyEnvelope;
  std::uint64_t transcriptCount = 0;
  std::optional<std::string> chatId;
  std::optional<std::string> summary;
  std::optional<std::string> waitingReason;
  std::optional<std::string> label;
  std::optional<std::string> progress;
  std::optional<std::string> answer;
  std::uint32_t emptyOutputStreak = 0;
  std::optional<std::string> failureReason;
  std::optional<std::string> parentTaskId;
  std::vector<std::string> dependsOn;
  std::vector<Handoff> handoffQueue;
  std::string runtimeBackend = "agent_session";
  std::optional<JobContextEnvelope> contextEnvelope;
  std::optional<RequestGrant> requestGrant;
  std::optional<std::string> authorizationOwnerPrincipal;
  std::optional<std::string> authorizationBindingGeneration;
  std::optional<std::string> authorizationOriginMessageId;
  std::uint32_t authorizationUseOffset = 0;
  std::optional<std::string> authorizationSourceSha256;
  std::optional<SealedText> authorizationSourceSealed;
  bool operator==(const Job&) const = default;
};

enum class Rendering {
  pretty,   // two spaces per level, one member per line, ": ", no line feed after the last brace
  compact,  // no white space at all
};

// The job as a JSON object: every member in table order, each none as null, `dependsOn` and
// `handoffQueue` always arrays, `authorizationSourceSealed` left out when none. Inside the
// request grant `jobId` is left out when the grant names no job. Cannot fail.
nlohmann::ordered_json job_to_json(const Job& job);
// That object as text: pretty for `state.json`, compact for the replies to the pages.
std::string write_job(const Job& job, Rendering rendering = Rendering::pretty);

// One JSON object holding a job (white space may follow it); anything else fails naming "struct
// Job". A missing required member fails naming the first one missing in table order. The request
// grant takes `jobId` absent or null and otherwise follows the grant reader (every other member
// required, unknown members refused). Nothing of a record that fails to read is returned.
Result<Job> read_job(std::string_view text);
// The same for an already parsed value.
Result<Job> job_from_json(const nlohmann::ordered_json& value);

// The envelope every new job starts with: 6 preapproved and 11 always-ask action names.
SafetyEnvelope default_safety_envelope();

// "job_" and 12 lower-case hexadecimal digits from 6 random bytes.
std::string new_job_id();

// Whether `id` can name a job directory: a single path component, so neither empty, "." nor
// "..", and without "/" or NUL. Every other id names no job.
bool names_job_directory(std::string_view id);

// The short name of a job in notices and listings: the trimmed label when it is not blank,
// else the trimmed goal when it has at most 48 characters, else its first 48 characters and
// "…" (49 in all).
std::string job_display_label(const Job& job);

// ---- The plan ----

struct PlanStep {
  std::string id;
  std::string title;
  std::string detail;
  std::vector<std::string> toolAffinity;
  PlanStepStatus status = PlanStepStatus::pending;
  std::uint64_t estimatedTokens = 0;
  bool operator==(const PlanStep&) const = default;
};

struct Plan {
  std::string goalSummary;
  GoalKind goalKind = GoalKind::produce_artifact;
  std::vector<PlanStep> steps;
  std::uint32_t revision = 0;
  bool operator==(const Plan&) const = default;
};

// All four members, each step with all six, in table order. Cannot fail.
nlohmann::ordered_json plan_to_json(const Plan& plan);
std::string write_plan(const Plan& plan, Rendering rendering = Rendering::pretty);

// One JSON object, or an array holding the values in table order, for the plan and for each
// step; anything else fails naming "struct Plan" or "struct PlanStep". `null` is refused for
// every member. One step that fails makes the whole plan fail.
Result<Plan> read_plan(std::string_view text);
Result<Plan> plan_from_json(const nlohmann::ordered_json& value);

// ---- Transcript events ----

// The thirteen kinds, with their own fields in line order. Each kind's "kind" text is its
// snake_case name ("approval_requested").
namespace event {
struct UserPrompt {
  std::string text;
  bool operator==(const UserPrompt&) const = default;
};
struct PlanStarted {
  std::uint32_t plan_revision = 0;
  bool operator==(const PlanStarted&) const = default;
};
struct PlanUpdated {
  std::uint32_t plan_revision = 0;
  std::string change_summary;
  bool operator==(const PlanUpdated&) const = default;
};
struct Action {
  std::string step_id;
  std::string action_name;
  std::string argument_summary;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t cost_cents = 0;
  std::string observation;
  std::optional<std::string> error;
  bool operator==(const Action&) const = default;
};
struct Reflection {
  std::uint32_t plan_revision = 0;
  bool goal_achieved = false;
  std::string notes;
  bool operator==(const Reflection&) const = default;
};
struct ApprovalRequested {
  std::string step_id;
  std::string action_name;
  bool operator==(const ApprovalRequested&) const = default;
};
struct ApprovalGranted {
  std::string step_id;
  std::string action_name;
  bool operator==(const ApprovalGranted&) const = default;
};
struct ApprovalDenied {
  std::string step_id;
  std::string action_name;
  bool operator==(const ApprovalDenied&) const = default;
};
struct Pause {
  std::string reason;
  bool operator==(const Pause&) const = default;
};
struct Resume {
  bool operator==(const Resume&) const = default;
};
struct Cancel {
  bool operator==(const Cancel&) const = default;
};
struct Done {
  std::string summary;
  bool operator==(const Done&) const = default;
};
struct Failed {
  std::string reason;
  bool operator==(const Failed&) const = default;
};
}  // namespace event

using TranscriptPayload =
    std::variant<event::UserPrompt, event::PlanStarted, event::PlanUpdated, event::Action, event::Reflection,
                 event::ApprovalRequested, event::ApprovalGranted, event::ApprovalDenied, event::Pause,
                 event::Resume, event::Cancel, event::Done, event::Failed>;

// One line of a transcript. `ts` (seconds) and `seq` (the event's position in its transcript)
// are stamped by the store when the event is appended.
struct TranscriptEvent {
  TranscriptPayload payload;
  std::uint64_t ts = 0;
  std::uint64_t seq = 0;
  bool operator==(const TranscriptEvent&) const = default;
};

// "user_prompt", "plan_started", ... for the event's kind.
std::string_view transcript_event_kind(const TranscriptEvent& event);

// The line form without its line feed: compact, "kind" first, the kind's fields in order, then
// "ts" and "seq"; `error` written as null when absent. Control characters are escaped (\n \r \t
// \b \f, else \u00xx), everything else is raw UTF-8, so the text never holds a line feed.
std::string write_transcript_event(const TranscriptEvent& event);

// A cursor over the whole text of a transcript: each call to `read_transcript_event` returns
// the event of the next line that holds one, or nullopt at the end. A line that does not hold an
// event (blank, not JSON, two values, an unknown or repeated "kind", a repeated field of the
// kind, a missing `ts` or `seq`, a value of the wrong type, bytes that are not UTF-8) is skipped
// silently. A CR before the LF is dropped, a last line without LF counts, and lines are trimmed
// of White_Space. The text must outlive the cursor.
struct TranscriptCursor {
  std::string_view text;
  std::size_t pos = 0;
};
std::optional<TranscriptEvent> read_transcript_event(TranscriptCursor& cursor);

// The event on one line (already split off, without its LF), or nullopt when the line holds
// none, by the rules above.
std::optional<TranscriptEvent> parse_transcript_line(std::string_view line);

// ---- The transcript file ----

// Appends the event's line and one LF to `path`, created 0600 when missing. When the file does
// not end with a LF (an earlier write was cut part-way), a LF is written first, so the new event
// does not join the cut line. The bytes go out in one write, repeated on short writes and EINTR.
// Takes no lock: the caller serialises appends to one file. Errors:
//   parse "encode jsonl: <cause>"     (never produced: every event renders)
//   io    "open <path>: <cause>"
//   io    "write <path>: <cause>"     (also a failed close; a part of the line may remain)
Status append_jsonl_line(const std::filesystem::path& path, const TranscriptEvent& event);

// The last `limit` events of `<jobs_root>/<job_id>/transcript.jsonl` that hold an event, in
// file order (0 gives none). An id that names no job directory, or a file whose metadata cannot
// be read (missing), gives an empty list. The file is read as bytes, from its end back only as far
// as the events asked for reach: a line that is not UTF-8 is skipped like any unreadable line, and
// the result is the one a reading from the start would end with. Takes no lock and never changes
// the file. Errors:
//   io "read transcript: <cause>"     (the file exists but cannot be read)
Result<std::vector<TranscriptEvent>> tail_transcript(const std::filesystem::path& jobs_root, std::string_view job_id,
                                                     std::uint32_t limit);

}  // namespace orrivel::jobs
