// The classifier's fixed prompt, the small-talk shortcut and the reading of the model's verdict.
#include "bridge/jobs_classifier.h"

#include <algorithm>
#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/json_strict.h"
#include "bridge/text.h"

namespace orrivel::jobs_classifier {

// The bucket, goal kind and member names in this text are what the functions below match by exact
// spelling, so a name changed here has to change there as well. An edit also alters the line and
// byte counts given in the header.
const std::string_view kClassifierPrompt =
    R"PROMPT(You route user messages into one of three buckets for a goal-completion AI agent.

Buckets:
- "quick_reply": casual chat, 1-step lookups, single tool calls. Examples: "what time is it", "summarize this paragraph", "what's the weather in Boston".
- "single_step_job": one concrete action with one piece of feedback. Examples: "close all my dropbox tabs", "rename file foo.txt to bar.txt", "send a thank-you email to bob@x.test".
- "multi_step_job": sequences with branching, multi-tool use, judgment calls, or open-ended exploration. Examples: "plan my week", "research the top 5 BI vendors and write a brief", "triage my unread emails and draft replies", "clean my downloads folder".

If unsure between two buckets, pick the higher one (quick < single < multi). Bias toward multi_step_job when the user mentions multiple targets ("emails", "tabs", "files"), or when "research", "plan", "draft", "triage", "organize", "investigate", "review" appear.

Goal kinds:
- "produce_artifact": result is a file/document/report/draft.
- "mutate_state": result is a target state in some system (file moved, email sent, calendar updated).
- "bounded_enumeration": process every item in a finite list.
- "open_ended_exploration": time/budget-capped research/exploration.
- "reactive_watch": triggered by future events.

Return STRICTLY this JSON shape (no extra fields, no markdown):
{
  "classification": "quick_reply" | "single_step_job" | "multi_step_job",
  "goal_summary": "<one short sentence restating the user's goal>",
  "goal_kind": "produce_artifact" | "mutate_state" | "bounded_enumeration" | "open_ended_exploration" | "reactive_watch",
  "confidence": 0.0 .. 1.0,
  "rationale": "<<=120 chars>"
})PROMPT";

namespace {

// Entries must be lower case, since is_small_talk compares them with lowered text; an entry with a
// capital would match nothing.
constexpr std::array<std::string_view, 10> kClassifierSmallTalkWords = {
    "hi", "hello", "hey", "yo", "thanks", "thank you", "ok", "okay", "cool", "nice"};

constexpr std::string_view kClassifierFence = "```";

// The reply without a code fence around it. Trailing fences go only when an opening one went, so
// a bare JSON value ending in backquotes is read as the model wrote it.
std::string_view classifier_unfenced(std::string_view reply) {
  std::string_view t = text::trim(reply);
  std::size_t opening = 0;
  // The longer "```json" is tested first. Under the plain fence test alone, the word "json" would
  // stay in front of the value and make the parse fail. The tag is matched in lower case, so
  // "```JSON" loses its backquotes and is then refused.
  if (t.size() >= 7 && t.starts_with(kClassifierFence) && t.substr(3, 4) == "json")
    opening = 7;
  else if (t.size() >= 3 && t.starts_with(kClassifierFence))
    opening = 3;
  if (opening == 0) return t;
  // With "```json\n{}\n```" this leaves "{}\n```", the loop drops the fence, and the last trim
  // gives "{}". Everything returned is a view into the caller's reply.
  t = text::trim(t.substr(opening));
  while (t.ends_with(kClassifierFence)) t.remove_suffix(kClassifierFence.size());
  return text::trim(t);
}

// Compares exactly, with case. No value means an unknown name, which read_classifier_reply turns
// into an error instead of picking a default.
std::optional<jobs::JobClass> classifier_class_named(std::string_view name) {
  if (name == "quick_reply") return jobs::JobClass::quick_reply;
  if (name == "single_step" || name == "single_step_job") return jobs::JobClass::single_step_job;
  if (name == "multi_step" || name == "multi_step_job") return jobs::JobClass::multi_step_job;
  return std::nullopt;
}

// Has no failure result: a value that is not a string, or a string that names no kind, becomes
// produce_artifact. A poor goal kind therefore doesn't cost the caller an otherwise usable
// verdict.
jobs::GoalKind classifier_goal_kind(const nlohmann::json& value) {
  // A kind left out of this list would be read as produce_artifact, even when the model names it
  // correctly.
  constexpr jobs::GoalKind kinds[] = {jobs::GoalKind::produce_artifact, jobs::GoalKind::mutate_state,
                                      jobs::GoalKind::bounded_enumeration, jobs::GoalKind::open_ended_exploration,
                                      jobs::GoalKind::reactive_watch};
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    for (jobs::GoalKind kind : kinds)
      if (jobs::goal_kind_text(kind) == name) return kind;
  }
  return jobs::GoalKind::produce_artifact;
}

std::string classifier_string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool is_small_talk(std::string_view trimmed) {
  // Longer texts go to the model even when they open with a listed word: "thanks for the quick
  // help" is 25 bytes and is not small talk.
  if (trimmed.size() > kSmallTalkMaxBytes) return false;
  const std::string lowered = text::ascii_lower(trimmed);
  const std::string_view t = lowered;
  return std::ranges::any_of(kClassifierSmallTalkWords, [t](std::string_view word) {
    // The space after the word keeps it from matching as a mere prefix: "hi there" passes because
    // byte 2 is a space, "history" does not. The size test comes before the index, so the byte
    // read exists.
    return t == word || (t.starts_with(word) && t.size() > word.size() && t[word.size()] == ' ');
  });
}

ModelRequest classifier_request(std::string_view trimmed) {
  ModelRequest request;
  request.system = std::string(kClassifierPrompt);
  // Copied into a string, so the text handed over does not depend on the caller's buffer.
  request.user = std::string(trimmed);
  request.purpose = "job_classification";
  request.json_mode = true;
  request.max_tokens = 180;
  request.temperature = 0.1f;
  request.role = ModelRole::kesto;
  return request;
}

ModelResult<JobClassification> read_classifier_reply(std::string_view reply) {
  orrivel::json::ParseOptions options;
  // A repeated member then overwrites the earlier one instead of failing the parse:
  // {"confidence":0.2,"confidence":0.9} gives 0.9.
  options.refuse_duplicate_keys = false;
  auto value = orrivel::json::parse_strict(classifier_unfenced(reply), options);
  if (!value)
    return std::unexpected(
        model_parse_error("response not JSON: " + value.error().message + "; raw=" + std::string(reply)));
  // For a value that is not an object, member is just a placeholder; the test below checks
  // is_object first, so it is not dereferenced.
  const auto member = value->is_object() ? value->find("classification") : value->end();
  if (!value->is_object() || member == value->end() || !member->is_string())
    return std::unexpected(model_parse_error("missing classification"));
  // A reference into the parsed document, still needed for the error text below.
  const auto& name = member->get_ref<const std::string&>();
  const auto job_class = classifier_class_named(name);
  if (!job_class) return std::unexpected(model_parse_error("unknown classification: " + name));

  JobClassification verdict;
  verdict.classification = *job_class;
  const auto kind = value->find("goal_kind");
  verdict.goal_kind = kind == value->end() ? jobs::GoalKind::produce_artifact : classifier_goal_kind(*kind);
  verdict.goal_summary = classifier_string_member(*value, "goal_summary");
  verdict.rationale = classifier_string_member(*value, "rationale");
  // Absent or non-numeric confidence counts as 0.5. A number outside the range is pulled to the
  // nearer end: 85 gives 1.0 and -0.2 gives 0.0.
  const auto confidence = value->find("confidence");
  // Clamped before the narrowing, which is undefined for a double beyond the float range.
  const double raw = confidence != value->end() && confidence->is_number() ? confidence->get<double>() : 0.5;
  verdict.confidence = static_cast<float>(std::clamp(raw, 0.0, 1.0));
  return verdict;
}

ModelResult<JobClassification> classify_job_request(ModelClient& client, std::string_view text) {
  // A view into the caller's text, which must stay valid until the request or the verdict has
  // copied it.
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) {
    JobClassification verdict;
    verdict.classification = jobs::JobClass::quick_reply;
    verdict.confidence = 1.0f;
    verdict.rationale = "empty prompt";
    return verdict;
  }
  // Tested after the empty case and before the request is built, so a greeting costs no model
  // call.
  if (is_small_talk(trimmed)) {
    JobClassification verdict;
    verdict.classification = jobs::JobClass::quick_reply;
    verdict.goal_summary = std::string(trimmed);
    verdict.confidence = 0.95f;
    verdict.rationale = "greeting";
    return verdict;
  }
  auto reply = client.complete(classifier_request(trimmed));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_classifier_reply(reply->text);
}

}  // namespace orrivel::jobs_classifier
