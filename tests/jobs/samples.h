// The records the fixture files in tests/jobs/fixtures hold, built field by field, and a reader
// for those files.
#pragma once

#include <filesystem>
#include <string>

#include "bridge/jobs.h"
#include "support/temp_home.h"

namespace orrivel::jobs::samples {

// Builds jobs, grants, a plan and transcript events in memory with fixed values, for tests to
// compare with stored text or hand to the code under test. Both job builders take their grant from
// the same helper and change only the job id in it. Each call returns a fresh value, so a test may
// alter its copy freely. The file reader joins the name to a source directory fixed at compile
// time, so it does not depend on the working directory.
inline std::string fixture(const std::string& name) {
  return orrivel::testing::read_file(std::filesystem::path(ORRIVEL_TEST_SOURCE_DIR) / "jobs" / "fixtures" / name);
}

inline RequestGrant grant(std::optional<std::string> job_id) {
  RequestGrant g;
  g.schemaVersion = 2;
  g.requestGrantId = "rg-1";
  g.tenantId = "tenant-1";
  g.deviceId = "device-1";
  g.ownerPrincipalClaim = "owner-1";
  g.bindingGeneration = "gen-1";
  g.rootGrantId = "root-1";
  g.ingress = RequestIngress::paired_telegram;
  g.turnId = "turn-1";
  // With std::nullopt the member stays empty, which gives a grant that is bound to no job.
  g.jobId = std::move(job_id);
  g.standingGrantId = "sg-1";
  g.sourceMessageSha256 = std::string(32 * 2, 'a');
  // Turns the 64 letters into "abab...", which has the length and alphabet of a SHA-256 in hex but
  // is not computed from a message.
  for (std::size_t i = 1; i < g.sourceMessageSha256.size(); i += 2) g.sourceMessageSha256[i] = 'b';
  g.allowedEffectScopes = {"jobs.create"};
  g.issuedAtMs = 1765000000000;
  // 3,600,000 ms after the issue time, so the grant spans one hour.
  g.expiresAtMs = 1765003600000;
  g.useLimit = 6;
  g.signature = "sig";
  return g;
}

// state_full.json: every member set, a sealed source and a grant naming its job.
inline Job full_job() {
  Job j;
  j.id = "job_0123456789ab";
  // The quotes, the line feed and the characters outside ASCII make a writer show how it escapes
  // each of them.
  j.goal = "Summarise the \"Q3\" report \u2014 r\u00e9sum\u00e9\nthen mail it";
  j.status = JobStatus::waiting_user;
  j.classification = JobClass::multi_step_job;
  j.origin = JobOrigin::telegram;
  j.createdAt = 1765000000;
  j.updatedAt = 1765000100;
  j.lastHeartbeat = 1765000100;
  // Holds the largest 64-bit and the largest 32-bit unsigned values; a path through a signed or
  // floating type would change them.
  j.budget = {18446744073709551615ull, 480, 4294967295u, 14000, 250000, 500, 100, 14400};
  j.safetyEnvelope = default_safety_envelope();
  j.transcriptCount = 7;
  j.chatId = "chat-42";
  j.waitingReason = "Approve delete_files?";
  j.label = "Q3 report";
  j.progress = "step 2 of 4";
  j.emptyOutputStreak = 2;
  j.parentTaskId = "task-9";
  j.dependsOn = {"job_aaaaaaaaaaaa"};
  j.handoffQueue = {{HandoffKind::needs_approval, "Approve?", 1765000050, false},
                    {HandoffKind::update, "Halfway", 1765000060, true}};
  j.contextEnvelope = JobContextEnvelope{"ctx-abc", "brenic-context-v1", "desktop-instructions.v1",
                                         {"policy.a", "policy.b"}, "planner", "model-x", true, "agent_session"};
  j.requestGrant = grant("job_0123456789ab");
  j.authorizationOwnerPrincipal = "owner-1";
  j.authorizationBindingGeneration = "gen-1";
  j.authorizationOriginMessageId = "msg-1";
  j.authorizationUseOffset = 3;
  // "cdcd..." differs from the grant's "abab...", so swapping the two digests shows up in a
  // comparison.
  std::string sha(64, 'c');
  for (std::size_t i = 1; i < sha.size(); i += 2) sha[i] = 'd';
  j.authorizationSourceSha256 = sha;
  j.authorizationSourceSealed = SealedText{1, std::string(32, 'A'), "Zm9v"};
  return j;
}

// state_plain.json: no sealed source (30 members), a grant without a job id, every none.
inline Job plain_job() {
  Job j;
  j.id = "job_ffffffffffff";
  j.goal = "Tidy the downloads folder";
  j.status = JobStatus::pending;
  j.classification = JobClass::quick_reply;
  j.origin = JobOrigin::user_chat;
  j.createdAt = j.updatedAt = j.lastHeartbeat = 1765000000;
  j.budget = {50000, 100, 5, 120, 50000, 100, 5, 120};
  j.safetyEnvelope = default_safety_envelope();
  j.transcriptCount = 1;
  j.requestGrant = grant(std::nullopt);
  return j;
}

// plan_two_steps.json
inline Plan two_step_plan() {
  Plan p;
  p.goalSummary = "Write the report";
  p.goalKind = GoalKind::bounded_enumeration;
  p.steps = {{"s1", "Gather", "Read the files", {"read_files"}, PlanStepStatus::done, 1200},
             {"s2", "Write", "Draft \"it\"", {}, PlanStepStatus::pending, 0}};
  p.revision = 3;
  return p;
}

// transcript_kinds.jsonl, one event per kind in kind order, seq 0..12.
inline std::vector<TranscriptEvent> one_event_per_kind() {
  // The error text is split after \x01 because a hex escape takes every hex digit that follows:
  // joined to "after" it would swallow the "a" and the "f".
  std::vector<TranscriptPayload> payloads = {
      event::UserPrompt{"Plan the trip \u2014 Z\u00fcrich\nthen Bern"},
      event::PlanStarted{0},
      event::PlanUpdated{1, "+s3,-s2,~s4,@s1"},
      event::Action{"s1", "search_web", "q=\"trains\"", 1200, 18446744073709551615ull, 0, "Found 3 results\tok",
                    "timeout\x01" "after \\ 30s"},
      event::Reflection{4294967295u, false, "Keep going."},
      event::ApprovalRequested{"s2", "delete_files"},
      event::ApprovalGranted{"s2", "delete_files"},
      event::ApprovalDenied{"s3", "spend_money"},
      event::Pause{"user_request"},
      event::Resume{},
      event::Cancel{},
      event::Done{"All booked."},
      event::Failed{"executor: boom"},
  };
  std::vector<TranscriptEvent> out;
  // Time and sequence number rise together: the last payload, i = 12, gets 1765000012 and 12.
  for (std::size_t i = 0; i < payloads.size(); ++i) out.push_back({payloads[i], 1765000000 + i, i});
  return out;
}

}  // namespace orrivel::jobs::samples
