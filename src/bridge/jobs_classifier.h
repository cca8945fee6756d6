// The job classifier: sorts an owner's channel message into an immediate answer, a single-step
// job or a multi-step job. A few greetings are sorted without a model call; everything else by
// one model call with a fixed prompt.
#pragma once

#include <string>
#include <string_view>

#include "bridge/jobs.h"
#include "bridge/model_client.h"

namespace orrivel::jobs_classifier {

struct JobClassification {
  jobs::JobClass classification = jobs::JobClass::multi_step_job;
  std::string goal_summary;  // empty when the model gave none, or not as a string
  jobs::GoalKind goal_kind = jobs::GoalKind::produce_artifact;
  float confidence = 0.5f;  // within 0..1
  std::string rationale;
  bool operator==(const JobClassification&) const = default;
};

// The system text of the classifier request: 24 lines, 1,696 bytes, no final line feed.
extern const std::string_view kClassifierPrompt;

// The longest message, in bytes after trimming, that is tested against the small-talk words.
inline constexpr std::size_t kSmallTalkMaxBytes = 24;

// Whether the trimmed text, lower-cased in ASCII and at most 24 bytes, is one of "hi", "hello",
// "hey", "yo", "thanks", "thank you", "ok", "okay", "cool", "nice", alone or followed by a space
// (a word followed by punctuation is not).
bool is_small_talk(std::string_view trimmed);

// The request for a trimmed message: the prompt, the message as user text, JSON replies, at most
// 180 tokens, temperature 0.1, role kesto, no model id, no context hash.
ModelRequest classifier_request(std::string_view trimmed);

// The verdict in a model's reply: optionally fenced ("```json" or "```", trailing fences dropped
// only after an opening one), one JSON value (a repeated member keeps its last value). Errors are
// model_parse_error with
//   "response not JSON: <reader's message>; raw=<the reply as received>"
//   "missing classification"        (not an object, or no string "classification")
//   "unknown classification: <it>"  (exact names only; "single_step", "multi_step" are aliases)
ModelResult<JobClassification> read_classifier_reply(std::string_view reply);

// The verdict for `text`: an empty trimmed text is quick_reply with confidence 1.0 and rationale
// "empty prompt"; small talk is quick_reply with the trimmed text as goal summary, confidence 0.95
// and rationale "greeting", without a call; otherwise one call through `client`, whose error is
// returned as it is, and its reply read as above. Blocks for the call.
ModelResult<JobClassification> classify_job_request(ModelClient& client, std::string_view text);

}  // namespace orrivel::jobs_classifier
