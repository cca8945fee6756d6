// The job record and its embedded records: the readers by their member tables, the writers in
// the same orders.
#include "bridge/jobs.h"
#include "bridge/jobs/internal.h"
#include "bridge/json_strict.h"
#include "bridge/operator_authorization/request_grant.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::jobs {
namespace {

using detail::Json;
using detail::Member;

// Reads one member's value for the tables below. The type named at the call sets what is accepted,
// so it has to match the field: `iterationsRemaining` is read as 32 bits, `tokensRemaining` as 64.
// A failure leaves through the TRY of the table entry and ends the record's read.
template <class T>
Result<T> value_of(const Json& v) {
  return json::read_value<T>(v);
}

// Serves the plain string lists, such as `preapproved`, `instructionIds` and `dependsOn`. The
// caller gets the whole list or an error, not the elements that happened to read well.
Result<std::vector<std::string>> strings(const Json& v) { return json::read_value<std::vector<std::string>>(v); }

// ---- JobBudget ----

const Member<JobBudget> kBudgetMembers[] = {
    JOBS_MEMBER(JobBudget, "tokensRemaining", true, r.tokensRemaining = TRY(value_of<std::uint64_t>(v))),
    JOBS_MEMBER(JobBudget, "dollarsRemainingCents", true, r.dollarsRemainingCents = TRY(value_of<std::uint64_t>(v))),
    JOBS_MEMBER(JobBudget, "iterationsRemaining", true, r.iterationsRemaining = TRY(value_of<std::uint32_t>(v))),
    JOBS_MEMBER(JobBudget, "wallClockRemainingSecs", true, r.wallClockRemainingSecs = TRY(value_of<std::uint64_t>(v))),
    JOBS_MEMBER(JobBudget, "initialTokens", true, r.initialTokens = TRY(value_of<std::uint64_t>(v))),
    JOBS_MEMBER(JobBudget, "initialDollarsCents", true, r.initialDollarsCents = TRY(value_of<std::uint64_t>(v))),
    JOBS_MEMBER(JobBudget, "initialIterations", true, r.initialIterations = TRY(value_of<std::uint32_t>(v))),
    JOBS_MEMBER(JobBudget, "initialWallClockSecs", true, r.initialWallClockSecs = TRY(value_of<std::uint64_t>(v))),
};

// The JSON type keeps insertion order, so the order of these assignments is the order of the keys
// in the written text; keep it equal to `kBudgetMembers`. The table marks all eight keys as
// required, so a key dropped here makes the written job unreadable.
Json budget_json(const JobBudget& b) {
  Json out = Json::object();
  out["tokensRemaining"] = b.tokensRemaining;
  out["dollarsRemainingCents"] = b.dollarsRemainingCents;
  out["iterationsRemaining"] = b.iterationsRemaining;
  out["wallClockRemainingSecs"] = b.wallClockRemainingSecs;
  out["initialTokens"] = b.initialTokens;
  out["initialDollarsCents"] = b.initialDollarsCents;
  out["initialIterations"] = b.initialIterations;
  out["initialWallClockSecs"] = b.initialWallClockSecs;
  return out;
}

// Members are checked one by one for presence and type. The remaining amounts are not compared
// with the initial ones, so code that relies on such a relation has to establish it itself.
Result<JobBudget> budget_from_json(const Json& v) {
  return detail::read_record<JobBudget>(v, "struct JobBudget", kBudgetMembers);
}

// ---- SafetyEnvelope ----

const Member<SafetyEnvelope> kEnvelopeMembers[] = {
    JOBS_MEMBER(SafetyEnvelope, "preapproved", true, r.preapproved = TRY(strings(v))),
    JOBS_MEMBER(SafetyEnvelope, "alwaysAsk", true, r.alwaysAsk = TRY(strings(v))),
};

// An empty list is written as `[]` instead of being left out, because the reader requires both
// keys.
Json envelope_json(const SafetyEnvelope& e) {
  Json out = Json::object();
  out["preapproved"] = e.preapproved;
  out["alwaysAsk"] = e.alwaysAsk;
  return out;
}

// A missing list is an error and does not count as empty: a job whose `alwaysAsk` got lost fails
// to load instead of loading with nothing to ask about.
Result<SafetyEnvelope> envelope_from_json(const Json& v) {
  return detail::read_record<SafetyEnvelope>(v, "struct SafetyEnvelope", kEnvelopeMembers);
}

// ---- Handoff ----

const Member<Handoff> kHandoffMembers[] = {
    JOBS_MEMBER(Handoff, "kind", true, r.kind = TRY(detail::enum_from_json<HandoffKind>(v, detail::kHandoffKindTexts))),
    JOBS_MEMBER(Handoff, "message", true, r.message = TRY(value_of<std::string>(v))),
    JOBS_MEMBER(Handoff, "ts", true, r.ts = TRY(value_of<std::uint64_t>(v))),
    JOBS_MEMBER(Handoff, "delivered", false, r.delivered = TRY(value_of<bool>(v))),
};

// `delivered` is written even when false, although the reader accepts a handoff without it and
// then leaves the field at the default of `Handoff`.
Json handoff_json(const Handoff& h) {
  Json out = Json::object();
  out["kind"] = handoff_kind_text(h.kind);
  out["message"] = h.message;
  out["ts"] = h.ts;
  out["delivered"] = h.delivered;
  return out;
}

// Reads the queue in array order. The key may be missing from a job, but once present it has to
// hold an array; null is refused here, unlike in the readers of the optional records below.
Result<std::vector<Handoff>> handoffs_from_json(const Json& v) {
  // Has to come before the loop, since nlohmann would also iterate other values: an object would
  // be read as the list of its member values, and null would pass as an empty queue.
  if (!v.is_array()) return fail(json::invalid_type_error(v, "a sequence"));
  std::vector<Handoff> out;
  out.reserve(v.size());
  // The first bad item ends the read with its error. With three handoffs and a faulty second, the
  // one already read is dropped along with `out`.
  for (const auto& item : v) out.push_back(TRY(detail::read_record<Handoff>(item, "struct Handoff", kHandoffMembers)));
  return out;
}

// ---- JobContextEnvelope ----

const Member<JobContextEnvelope> kContextMembers[] = {
    JOBS_MEMBER(JobContextEnvelope, "contextHash", true, r.contextHash = TRY(value_of<std::string>(v))),
    JOBS_MEMBER(JobContextEnvelope, "kernelVersion", true, r.kernelVersion = TRY(value_of<std::string>(v))),
    JOBS_MEMBER(JobContextEnvelope, "registryVersion", true, r.registryVersion = TRY(value_of<std::string>(v))),
    JOBS_MEMBER(JobContextEnvelope, "instructionIds", true, r.instructionIds = TRY(strings(v))),
    JOBS_MEMBER(JobContextEnvelope, "modelRole", true, r.modelRole = TRY(value_of<std::string>(v))),
    JOBS_MEMBER(JobContextEnvelope, "modelId", true, r.modelId = TRY(value_of<std::string>(v))),
    JOBS_MEMBER(JobContextEnvelope, "governedAction", true, r.governedAction = TRY(value_of<bool>(v))),
    JOBS_MEMBER(JobContextEnvelope, "runtimeBackend", false, r.runtimeBackend = TRY(value_of<std::string>(v))),
};

// `runtimeBackend` is a plain string, so it is written as it stands, even when empty; the reader
// takes a context without that key, while the other seven are required.
Json context_json(const JobContextEnvelope& c) {
  Json out = Json::object();
  out["contextHash"] = c.contextHash;
  out["kernelVersion"] = c.kernelVersion;
  out["registryVersion"] = c.registryVersion;
  out["instructionIds"] = c.instructionIds;
  out["modelRole"] = c.modelRole;
  out["modelId"] = c.modelId;
  out["governedAction"] = c.governedAction;
  out["runtimeBackend"] = c.runtimeBackend;
  return out;
}

// Null is a successful read of "no context", which is what `job_to_json` writes for an absent one.
// Any other value has to be a full record: an empty object fails on its required keys and does not
// count as absent.
Result<std::optional<JobContextEnvelope>> context_from_json(const Json& v) {
  if (v.is_null()) return std::optional<JobContextEnvelope>{};
  return std::optional<JobContextEnvelope>(
      TRY(detail::read_record<JobContextEnvelope>(v, "struct JobContextEnvelope", kContextMembers)));
}

// ---- SealedText: the one record that refuses keys it does not know ----

const Member<SealedText> kSealedMembers[] = {
    JOBS_MEMBER(SealedText, "version", true, r.version = TRY(value_of<std::uint32_t>(v))),
    JOBS_MEMBER(SealedText, "nonceBase64url", true, r.nonceBase64url = TRY(value_of<std::string>(v))),
    JOBS_MEMBER(SealedText, "ciphertextBase64url", true, r.ciphertextBase64url = TRY(value_of<std::string>(v))),
};

// Because the reader refuses unknown keys, a key added here without an entry in `kSealedMembers`
// would make every job that carries a sealed text fail to load.
Json sealed_json(const SealedText& s) {
  Json out = Json::object();
  out["version"] = s.version;
  out["nonceBase64url"] = s.nonceBase64url;
  out["ciphertextBase64url"] = s.ciphertextBase64url;
  return out;
}

// Null reads as absent, although `job_to_json` leaves the key out in that case; both forms give
// the same job. The nonce and ciphertext are taken as strings and are not decoded here, so a
// successful read says nothing about whether they can be opened.
Result<std::optional<SealedText>> sealed_from_json(const Json& v) {
  if (v.is_null()) return std::optional<SealedText>{};
  return std::optional<SealedText>(
      TRY(detail::read_record<SealedText>(v, "struct SealedText", kSealedMembers, detail::UnknownKeys::refuse)));
}

// ---- RequestGrant: the grant's own reader and writer, with `jobId` left out when absent ----

Json grant_json(const RequestGrant& g) {
  Json out = request_grant_to_json(g);
  // Erasing by key does nothing in nlohmann when the key is not there, so this line holds whether
  // or not the grant's writer put in an entry for the absent id.
  if (!g.jobId) out.erase("jobId");
  return out;
}

// Handles null itself, so the grant's own reader is called just for a value that is present; its
// error is passed on.
Result<std::optional<RequestGrant>> grant_from_json(const Json& v) {
  if (v.is_null()) return std::optional<RequestGrant>{};
  // The grant's reader is given nlohmann's default JSON type, hence the converted copy, which
  // sorts its keys by name and so suits reading but not writing back. Keep the parentheses: with
  // braces nlohmann may build a one-element array around the value.
  return std::optional<RequestGrant>(TRY(request_grant_from_json(nlohmann::json(v))));
}

// ---- Job ----

const Member<Job> kJobMembers[] = {
    JOBS_MEMBER(Job, "id", true, r.id = TRY(value_of<std::string>(v))),
    JOBS_MEMBER(Job, "goal", true, r.goal = TRY(value_of<std::string>(v))),
    JOBS_MEMBER(Job, "status", true, r.status = TRY(detail::enum_from_json<JobStatus>(v, detail::kJobStatusTexts))),
    JOBS_MEMBER(Job, "classification", true,
                r.classification = TRY(detail::enum_from_json<JobClass>(v, detail::kJobClassTexts))),
    JOBS_MEMBER(Job, "origin", true, r.origin = TRY(detail::enum_from_json<JobOrigin>(v, detail::kJobOriginTexts))),
    JOBS_MEMBER(Job, "createdAt", true, r.createdAt = TRY(value_of<std::uint64_t>(v))),
    JOBS_MEMBER(Job, "updatedAt", true, r.updatedAt = TRY(value_of<std::uint64_t>(v))),
    JOBS_MEMBER(Job, "lastHeartbeat", true, r.lastHeartbeat = TRY(value_of<std::uint64_t>(v))),
    JOBS_MEMBER(Job, "budget", true, r.budget = TRY(budget_from_json(v))),
    JOBS_MEMBER(Job, "safetyEnvelope", true, r.safetyEnvelope = TRY(envelope_from_json(v))),
    JOBS_MEMBER(Job, "transcriptCount", false, r.transcriptCount = TRY(value_of<std::uint64_t>(v))),
    JOBS_MEMBER(Job, "chatId", false, r.chatId = TRY(detail::nullable_string(v))),
    JOBS_MEMBER(Job, "summary", false, r.summary = TRY(detail::nullable_string(v))),
    JOBS_MEMBER(Job, "waitingReason", false, r.waitingReason = TRY(detail::nullable_string(v))),
    JOBS_MEMBER(Job, "label", false, r.label = TRY(detail::nullable_string(v))),
    JOBS_MEMBER(Job, "progress", false, r.progress = TRY(detail::nullable_string(v))),
    JOBS_MEMBER(Job, "answer", false, r.answer = TRY(detail::nullable_string(v))),
    JOBS_MEMBER(Job, "emptyOutputStreak", false, r.emptyOutputStreak = TRY(value_of<std::uint32_t>(v))),
    JOBS_MEMBER(Job, "failureReason", false, r.failureReason = TRY(detail::nullable_string(v))),
    JOBS_MEMBER(Job, "parentTaskId", false, r.parentTaskId = TRY(detail::nullable_string(v))),
    JOBS_MEMBER(Job, "dependsOn", false, r.dependsOn = TRY(strings(v))),
    JOBS_MEMBER(Job, "handoffQueue", false, r.handoffQueue = TRY(handoffs_from_json(v))),
    JOBS_MEMBER(Job, "runtimeBackend", false, r.runtimeBackend = TRY(value_of<std::string>(v))),
    JOBS_MEMBER(Job, "contextEnvelope", false, r.contextEnvelope = TRY(context_from_json(v))),
    JOBS_MEMBER(Job, "requestGrant", false, r.requestGrant = TRY(grant_from_json(v))),
    JOBS_MEMBER(Job, "authorizationOwnerPrincipal", false, r.authorizationOwnerPrincipal = TRY(detail::nullable_string(v))),
    JOBS_MEMBER(Job, "authorizationBindingGeneration", false,
                r.authorizationBindingGeneration = TRY(detail::nullable_string(v))),
    JOBS_MEMBER(Job, "authorizationOriginMessageId", false,
                r.authorizationOriginMessageId = TRY(detail::nullable_string(v))),
    JOBS_MEMBER(Job, "authorizationUseOffset", false, r.authorizationUseOffset = TRY(value_of<std::uint32_t>(v))),
    JOBS_MEMBER(Job, "authorizationSourceSha256", false, r.authorizationSourceSha256 = TRY(detail::nullable_string(v))),
    JOBS_MEMBER(Job, "authorizationSourceSealed", false, r.authorizationSourceSealed = TRY(sealed_from_json(v))),
};


}  // namespace

// These four give the stored spellings. Each uses the same table as the reader of its enum, so a
// text written by `job_to_json` reads back to the same value, and a respelled table entry changes
// what existing records must contain.
std::string_view job_status_text(JobStatus status) { return detail::enum_text(status, detail::kJobStatusTexts); }
std::string_view job_class_text(JobClass job_class) { return detail::enum_text(job_class, detail::kJobClassTexts); }
std::string_view job_origin_text(JobOrigin origin) { return detail::enum_text(origin, detail::kJobOriginTexts); }
std::string_view handoff_kind_text(HandoffKind kind) { return detail::enum_text(kind, detail::kHandoffKindTexts); }

// The three parsers take bare text, for callers that hold a string and not a JSON value. They
// search the tables used for stored records, so the display names of `fmt_job_status` are not the
// spellings they go by.
Result<JobStatus> parse_job_status(std::string_view text) {
  return detail::enum_from_text<JobStatus>(text, detail::kJobStatusTexts);
}
Result<JobClass> parse_job_class(std::string_view text) {
  return detail::enum_from_text<JobClass>(text, detail::kJobClassTexts);
}
Result<JobOrigin> parse_job_origin(std::string_view text) {
  return detail::enum_from_text<JobOrigin>(text, detail::kJobOriginTexts);
}

// Display names, kept apart from the stored spellings: `job_to_json` does not use them, so
// changing one leaves written records alone. The returned view points at a literal and stays valid
// for the whole run.
std::string_view fmt_job_status(JobStatus status) {
  static constexpr std::string_view kDisplay[] = {"Pending", "Planning", "Running", "WaitingUser",
                                                  "Paused",  "Done",     "Failed",  "Cancelled"};
  // The enum's value is the index, so the array has to follow the declaration order of
  // `JobStatus`: value 3 gives "WaitingUser". A new status needs its name at the same position,
  // and the argument has to be a declared value.
  return kDisplay[static_cast<std::size_t>(status)];
}

// Writes the members in the order of `kJobMembers`. A new field needs a line here and an entry
// there: with the line alone it is lost on reading, with the entry alone it is not saved, and if
// marked required it makes every newly written job unreadable.
nlohmann::ordered_json job_to_json(const Job& j) {
  Json out = Json::object();
  out["id"] = j.id;
  out["goal"] = j.goal;
  out["status"] = job_status_text(j.status);
  out["classification"] = job_class_text(j.classification);
  out["origin"] = job_origin_text(j.origin);
  out["createdAt"] = j.createdAt;
  out["updatedAt"] = j.updatedAt;
  out["lastHeartbeat"] = j.lastHeartbeat;
  out["budget"] = budget_json(j.budget);
  out["safetyEnvelope"] = envelope_json(j.safetyEnvelope);
  out["transcriptCount"] = j.transcriptCount;
  out["chatId"] = detail::nullable_json(j.chatId);
  out["summary"] = detail::nullable_json(j.summary);
  out["waitingReason"] = detail::nullable_json(j.waitingReason);
  out["label"] = detail::nullable_json(j.label);
  out["progress"] = detail::nullable_json(j.progress);
  out["answer"] = detail::nullable_json(j.answer);
  out["emptyOutputStreak"] = j.emptyOutputStreak;
  out["failureReason"] = detail::nullable_json(j.failureReason);
  out["parentTaskId"] = detail::nullable_json(j.parentTaskId);
  out["dependsOn"] = Json::array();
  for (const auto& id : j.dependsOn) out["dependsOn"].push_back(id);
  // Set to an array before the loop so that an empty queue is written as `[]`. Without this line
  // the key would be missing for an empty queue, and a null in its place would be refused by
  // `handoffs_from_json`.
  out["handoffQueue"] = Json::array();
  for (const auto& h : j.handoffQueue) out["handoffQueue"].push_back(handoff_json(h));
  out["runtimeBackend"] = j.runtimeBackend;
  // The explicit `Json(nullptr)` gives both branches one type and writes an absent context as
  // null, which `context_from_json` turns back into an empty optional. The grant below works the
  // same way.
  out["contextEnvelope"] = j.contextEnvelope ? context_json(*j.contextEnvelope) : Json(nullptr);
  out["requestGrant"] = j.requestGrant ? grant_json(*j.requestGrant) : Json(nullptr);
  out["authorizationOwnerPrincipal"] = detail::nullable_json(j.authorizationOwnerPrincipal);
  out["authorizationBindingGeneration"] = detail::nullable_json(j.authorizationBindingGeneration);
  out["authorizationOriginMessageId"] = detail::nullable_json(j.authorizationOriginMessageId);
  out["authorizationUseOffset"] = j.authorizationUseOffset;
  out["authorizationSourceSha256"] = detail::nullable_json(j.authorizationSourceSha256);
  // The one member left out when absent; the other optional ones are written as null. A job
  // without a sealed text therefore has no such key at all.
  if (j.authorizationSourceSealed) out["authorizationSourceSealed"] = sealed_json(*j.authorizationSourceSealed);
  return out;
}

std::string write_job(const Job& job, Rendering rendering) {
  Json value = job_to_json(job);
  return rendering == Rendering::pretty ? json::dump_pretty(value) : json::dump_compact(value);
}

// The first ten entries of `kJobMembers`, `id` to `safetyEnvelope`, are required; a record with
// just those reads, and the rest keep the defaults of `Job`. Errors from the embedded records come
// out through the same result.
Result<Job> job_from_json(const nlohmann::ordered_json& value) {
  return detail::read_record<Job>(value, "struct Job", kJobMembers);
}

// Parses, then reads the record, so a failure can mean either text that is not accepted as JSON or
// valid JSON that is not a job; both arrive as the error of this one result.
Result<Job> read_job(std::string_view text) {
  const Json value = TRY(json::parse_strict_ordered(text));
  return job_from_json(value);
}

// The lists are matched to fields by position: the first is `preapproved`, the second `alwaysAsk`.
// Both have the same type, so swapping them would compile and turn the meaning round. No name
// stands in both lists; email is split into drafts in the first and immediate sending in the
// second. Each call builds a new value that the caller may edit.
SafetyEnvelope default_safety_envelope() {
  return SafetyEnvelope{
      {"read_files", "write_to_workspace", "search_web", "send_email_drafts_only", "open_browser", "run_local_ide"},
      {"delete_files", "run_arbitrary_code", "spend_money", "send_email_immediately", "rotate_credentials",
       "modify_system_settings", "post_publicly", "schedule_destructive_task", "grant_remote_access", "alter_billing",
       "share_personal_data_externally"},
  };
}

// The prefix and hex digits contain no slash or NUL, so a new id passes `names_job_directory`.
// Nothing here compares it with ids already in use.
std::string new_job_id() { return "job_" + random_hex(6); }

// True when the id can stand as one path component. "job_1a" passes; "" and "a/b" do not, nor do
// "." and "..", which would mean the directory itself and its parent. NUL is refused because C
// file calls stop there, so an id with one inside would name a different, shorter path. Whether
// the directory exists is not looked at.
bool names_job_directory(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Prefers the label and falls back to the goal. A label is returned trimmed but at full length;
// the limit applies to the goal alone. When both are blank the result is an empty string.
std::string job_display_label(const Job& job) {
  constexpr std::size_t kMaxChars = 48;
  if (job.label) {
    std::string_view label = text::trim(*job.label);
    // A label of nothing but white space counts as none, so the goal is shown instead of an empty
    // name.
    if (!label.empty()) return std::string(label);
  }
  std::string_view goal = text::trim(job.goal);
  // Counts Unicode scalar values, not bytes, so text outside ASCII gets the same room and the cut
  // cannot fall inside a UTF-8 sequence. A goal of 48 is returned whole; one of 49 becomes its
  // first 48 plus the ellipsis, so the result can be 49 long.
  if (text::scalar_count(goal) <= kMaxChars) return std::string(goal);
  return std::string(text::cut_scalars(goal, kMaxChars)) + "\u2026";
}

}  // namespace orrivel::jobs
