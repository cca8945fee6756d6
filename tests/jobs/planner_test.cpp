// The planner and the evaluator: the pinned prompts, the user texts, the requests they send
// through a recording model client, and the reading of the replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/jobs/planner.h"
#include "bridge/jobs/sealed_source.h"
#include "bridge/secure_random.h"
#include "model_proxy_fixture.h"
#include "store_fixtures.h"
#include "support/loopback_server.h"

namespace orrivel::jobs {
namespace {

// Records every request and answers with the next canned reply (or error).
class RecordingModel final : public ModelClient {
 public:
  // Answers are copied into a deque and served in the order given. With the default empty list the
  // first call to complete already fails with the "no canned reply" error.
  explicit RecordingModel(std::vector<ModelResult<std::string>> answers = {}) : answers_(answers.begin(), answers.end()) {}
  // The request is stored before an answer is chosen, so calls that end in an error are counted in
  // requests as well. A test can therefore prove how many times the model was asked, whatever came
  // back. Each call uses up one answer, and running out yields an upstream error instead of
  // reading an empty queue.
  ModelResult<ModelReply> complete(ModelRequest request) override {
    requests.push_back(std::move(request));
    if (answers_.empty()) return std::unexpected(model_upstream_error("no canned reply"));
    // The answer is moved out before pop_front, which destroys the front element.
    ModelResult<std::string> answer = std::move(answers_.front());
    answers_.pop_front();
    if (!answer) return std::unexpected(answer.error());
    ModelReply reply;
    reply.text = std::move(*answer);
    return reply;
  }
  std::vector<ModelRequest> requests;

 private:
  std::deque<ModelResult<std::string>> answers_;
};

// Holds what planner and evaluator requests have in common: JSON mode is on, while model,
// context_hash and effort stay unset. The caller supplies the four values that differ. The
// temperature is compared exactly, which works because both sides are floats made from the same
// literal.
void expect_request(const ModelRequest& r, ModelRole role, const std::string& purpose, std::uint32_t max_tokens,
                    float temperature) {
  EXPECT_EQ(r.role, role);
  EXPECT_EQ(r.purpose, purpose);
  EXPECT_EQ(r.max_tokens, max_tokens);
  EXPECT_EQ(r.temperature, temperature);
  EXPECT_TRUE(r.json_mode);
  EXPECT_FALSE(r.model);
  EXPECT_FALSE(r.context_hash);
  EXPECT_FALSE(r.effort);
}

// The prompts are pinned byte for byte, so changing a prompt means changing its size, newline
// count and digest here in the same step. The planner prompt must end without a newline and the
// evaluator prompt with one.
TEST(JobPrompts, AreThePinnedTexts) {
  EXPECT_EQ(kPlannerPrompt.size(), 1561u);
  EXPECT_EQ(std::ranges::count(kPlannerPrompt, '\n'), 29);
  EXPECT_FALSE(kPlannerPrompt.ends_with('\n'));
  // The digest alone catches an edit. The size and newline count above help to tell what sort of
  // edit it was, since a failed digest says nothing about that.
  EXPECT_EQ(sha256_hex(kPlannerPrompt), "f6098110fd7989ebfbb3e5bb14c5376cee9230d845f9e3c1b753ffd705342237");
  EXPECT_NE(kPlannerPrompt.find(R"("produce_artifact" | "mutate_state" | )"), std::string_view::npos);

  EXPECT_EQ(kEvaluatorPrompt.size(), 961u);
  EXPECT_EQ(std::ranges::count(kEvaluatorPrompt, '\n'), 25);
  EXPECT_TRUE(kEvaluatorPrompt.ends_with("\"new_detail\": \"...\" }\n"));
  EXPECT_EQ(sha256_hex(kEvaluatorPrompt), "6788f0083d5dea50de757d15c3075b67ec6ffd063ec04cd8efaffb514d0a90fb");
}

TEST(PlannerUserPrompt, BuildsTheBlocksInOrder) {
  // The closing hint follows single_step and nothing else: false gives the multi-step text and
  // true the single-step one. The goal kind does not influence it.
  const std::string tail_multi = "[hint]\nMulti-step job. 4-8 steps is the sweet spot.\n";
  const std::string tail_single = "[hint]\nThis is a single-step job. Aim for 1-3 steps total.\n";
  struct Case {
    const char* name;
    PlannerInput input;
    std::string expected;
  };
  // Goal, summary and persona are trimmed, including Unicode spaces such as U+3000 and U+00A0. In
  // the first case the persona trims to nothing, so its whole block disappears, heading included.
  // Tool names are joined with a comma and a space but not trimmed, so "a" and " b" come out as
  // "a,  b" with two spaces.
  const Case cases[] = {
      {"a persona of spaces and an empty tool list",
       {" \t Clean up\n", " Cleanup ", {}, "   \u3000 ", false, GoalKind::mutate_state},
       "[goal]\nClean up\n\n[goal_summary]\nCleanup\n\n[goal_kind]\nmutate_state\n\n[available_tools]\n"
       "(none \u2014 fall back to model-internal reasoning + final summary)\n\n" +
           tail_multi},
      {"a persona and the tools a and b, unchanged",
       {"Write it", "Write", {"a", " b"}, "\u00a0Be brief. ", true, GoalKind::reactive_watch},
       "[persona]\nBe brief.\n\n[goal]\nWrite it\n\n[goal_summary]\nWrite\n\n[goal_kind]\nreactive_watch\n\n"
       "[available_tools]\na,  b\n\n" +
           tail_single},
  };
  for (const Case& c : cases) EXPECT_EQ(planner_user_prompt(c.input), c.expected) << c.name;
}

// The same body is read bare and in two fenced forms, and all must give an equal Plan. The second
// step is the number 7, not an object, which must not spoil the reply.
TEST(ParsePlan, ReadsFencedAndBareRepliesAlike) {
  const std::string body =
      R"({"goal_summary":"Trains","goal_kind":"bounded_enumeration","steps":[{"id":"a","title":"Find",)"
      R"("detail":"Look up","tool_affinity":["search_web"],"estimated_tokens":1200},7]})";
  auto bare = parse_plan(body);
  ASSERT_TRUE(bare) << bare.error();
  // The 7 is kept as a step made wholly of defaults. Its id and title come from its place in the
  // list, counted from one, hence "s2" and "Step 2", with an empty detail and 800 tokens. The
  // first step keeps its own values, and a fresh plan starts at revision 1.
  Plan expected{"Trains", GoalKind::bounded_enumeration,
                {{"a", "Find", "Look up", {"search_web"}, PlanStepStatus::pending, 1200},
                 {"s2", "Step 2", "", {}, PlanStepStatus::pending, 800}},
                1};
  EXPECT_EQ(*bare, expected);
  // The first form has outer white space and a json tag. The second has no tag and six closing
  // backticks, so stripping has to remove repeated fences and not just one.
  for (const std::string& fenced : {"  ```json\n" + body + "\n```\n", "```\n" + body + "\n``````  "}) {
    auto plan = parse_plan(fenced);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(*plan, expected);
  }
}

// Refusals are limited to text that is not JSON, a steps member that is absent or not an array,
// and an empty array. A JSON error also quotes the raw reply with its fences and spaces untouched,
// so " not json " keeps both blanks.
TEST(ParsePlan, RefusesOnlyThreeWays) {
  const std::string bare_then_fence = "{\"steps\":[{}]}\n```";
  // The fence tag is matched by case: lowercase json is stripped in the test above, but JSON in
  // capitals is not, and parsing stops at the first character.
  const std::string capital_tag = "```JSON\n{\"steps\":[{}]}\n```";
  const std::pair<std::string, std::string> cases[] = {
      {bare_then_fence, "response not JSON: trailing characters at line 2 column 1; raw=" + bare_then_fence},
      {capital_tag, "response not JSON: expected value at line 1 column 1; raw=" + capital_tag},
      {" not json ", "response not JSON: expected ident at line 1 column 2; raw= not json "},
      {"[]", "missing steps array"},
      {"{}", "missing steps array"},
      {R"({"steps": "x"})", "missing steps array"},
      {R"({"steps": []})", "plan has zero steps"},
  };
  for (const auto& [reply, message] : cases) {
    auto plan = parse_plan(reply);
    ASSERT_FALSE(plan) << reply;
    EXPECT_EQ(plan.error(), message);
  }
}

TEST(ParsePlan, DefaultsEveryMissingOrIllTypedMember) {
  // Neither 7 nor {} supplies a usable member, so both become default steps numbered by position,
  // s1 and s2. A missing goal_kind falls back to produce_artifact and a missing summary to an
  // empty string.
  auto plan = parse_plan(R"({"steps": [7, {}]})");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(*plan, (Plan{"", GoalKind::produce_artifact,
                         {{"s1", "Step 1", "", {}, PlanStepStatus::pending, 800},
                          {"s2", "Step 2", "", {}, PlanStepStatus::pending, 800}},
                         1}));

  struct Case {
    const char* step;
    std::uint64_t tokens;
  };
  // An estimate counts only if it is written as a non-negative integer. Zero is a real value and
  // is kept, not taken for missing. 1200.0 and 1e3 are whole numbers but floating point in JSON,
  // so they fall back to 800, as do -5 and the string "9".
  for (const Case& c : {Case{R"("estimated_tokens":1200.0)", 800}, Case{R"("estimated_tokens":-5)", 800},
                        Case{R"("estimated_tokens":0)", 0}, Case{R"("estimated_tokens":"9")", 800},
                        Case{R"("estimated_tokens":1e3)", 800}}) {
    auto p = parse_plan(std::string(R"({"steps":[{)") + c.step + "}]}");
    ASSERT_TRUE(p) << c.step;
    EXPECT_EQ(p->steps.at(0).estimatedTokens, c.tokens) << c.step;
  }

  // Wrong types are replaced member by member and do not refuse the plan. The id 3 becomes "s1",
  // the null title "Step 1", and the non-strings in tool_affinity are dropped while the strings
  // keep their order. The status "done" is ignored, because a step of a new plan is pending
  // whatever the reply claims.
  auto typed = parse_plan(R"({"goal_kind":"Mutate_State","goal_summary":5,"steps":[{"id":3,"title":null,)"
                          R"("detail":[],"status":"done","tool_affinity":["read_files",3,null,"search_web"]}]})");
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->goalKind, GoalKind::produce_artifact);
  EXPECT_EQ(typed->goalSummary, "");
  EXPECT_EQ(typed->steps.at(0), (PlanStep{"s1", "Step 1", "", {"read_files", "search_web"}, PlanStepStatus::pending, 800}));
  // The exact lowercase spelling is accepted, which shows that "Mutate_State" above fell back
  // because of its capitals.
  EXPECT_EQ(parse_plan(R"({"goal_kind":"mutate_state","steps":[{}]})")->goalKind, GoalKind::mutate_state);
}

TEST(PlanJob, SendsOneRequestPerInputKindAndWrapsARefusal) {
  PlannerInput input{"Book a table", "Book", {"search_web"}, std::nullopt, true, GoalKind::mutate_state};
  // The answers are consumed in order by the three plan_job calls below: a valid plan, one with
  // zero steps, and a transport error. Reordering the calls would break the expectations.
  RecordingModel model({R"({"steps":[{"id":"s1","title":"Call"}]})", "{\"steps\":[]}",
                        std::unexpected(model_network_error("curl: timeout"))});
  auto plan = plan_job(model, input);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->steps.at(0).title, "Call");
  EXPECT_EQ(plan->revision, 1u);

  // From here on the same input asks for a multi-step plan, which changes the role, the purpose
  // and the hint in the user text.
  input.single_step = false;
  auto refused = plan_job(model, input);
  ASSERT_FALSE(refused);
  // The text from parse_plan is wrapped in a ModelError of kind "parse". The network error further
  // down comes back unchanged.
  EXPECT_EQ(refused.error(), (ModelError{"parse", "plan has zero steps", false}));
  auto failed = plan_job(model, input);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), model_network_error("curl: timeout"));

  // Three calls made three requests, so neither a refused plan nor a failed call is retried by
  // plan_job.
  ASSERT_EQ(model.requests.size(), 3u);
  expect_request(model.requests[0], ModelRole::dunik, "single_step_planning", 1500, 0.2f);
  expect_request(model.requests[1], ModelRole::pryx, "multi_step_planning", 1500, 0.2f);
  for (const ModelRequest& r : model.requests) EXPECT_EQ(r.system, kPlannerPrompt);
  // The input is spelled out again with single_step true, because the variable was changed after
  // the first call and would now build the other hint.
  EXPECT_EQ(model.requests[0].user, planner_user_prompt({"Book a table", "Book", {"search_web"}, std::nullopt, true,
                                                         GoalKind::mutate_state}));
  EXPECT_EQ(model.requests[1].user, planner_user_prompt(input));
}

// ---- The evaluator ----

Job evaluated_job() {
  // The record is built anew on each call and its id overwritten with a fixed one, so repeated
  // calls agree on the id whatever new_job put there.
  Job job = new_job("Compare three trains", JobClass::multi_step_job, JobOrigin::user_chat);
  job.id = "job_00000000000a";
  return job;
}

// Steps are numbered from one and take their status from a cycle of five: s1 is done, s2 running,
// s3 pending, s4 skipped, s5 failed, and s6 would be done again. The tests rely on this order when
// they spell out the plan lines.
Plan plan_of(std::size_t steps) {
  Plan plan{"Trains", GoalKind::produce_artifact, {}, 1};
  const PlanStepStatus statuses[] = {PlanStepStatus::done, PlanStepStatus::running, PlanStepStatus::pending,
                                     PlanStepStatus::skipped, PlanStepStatus::failed};
  for (std::size_t i = 0; i < steps; ++i)
    plan.steps.push_back({"s" + std::to_string(i + 1), "Title " + std::to_string(i + 1), "d", {}, statuses[i % 5], 10});
  return plan;
}

// The shortest reply the reader accepts. It leaves out plan_changes and user_intervention_needed,
// which then read as an empty list and false.
const std::string kRoutineReply = R"({"goal_achieved":false,"notes":"Keep going."})";

// A reflection is complex when the plan has four steps or when a failed event is among the events.
// An action that merely carries an error stays routine, as the first case shows with three steps.
// The choice alters role and purpose, while token limit, temperature and system prompt stay the
// same.
TEST(ModelJobEvaluator, ChoosesTheReflectionKindAndWritesTheUserText) {
  const TranscriptEvent action_with_error{
      event::Action{"s1", "search_web", "q", 1, 2, 0, "obs\nline", std::string("boom")}, 100, 3};
  const TranscriptEvent failed{event::Failed{"executor: x (y)"}, 101, 4};
  struct Case {
    const char* name;
    std::size_t steps;
    std::vector<TranscriptEvent> events;
    bool complex;
  };
  const Case cases[] = {
      {"three steps, an action with an error", 3, {action_with_error}, false},
      {"three steps and a failed event", 3, {action_with_error, failed}, true},
      {"four steps", 4, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingModel model({kRoutineReply});
    ModelJobEvaluator evaluator(model);
    const Plan plan = plan_of(c.steps);
    auto outcome = evaluator.evaluate(evaluated_job(), plan, c.events);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, (ReflectionOutcome{false, {}, "Keep going.", false}));
    ASSERT_EQ(model.requests.size(), 1u);
    const ModelRequest& r = model.requests[0];
    if (c.complex)
      expect_request(r, ModelRole::pryx, "complex_or_failed_reflection", 800, 0.1f);
    else
      expect_request(r, ModelRole::kesto, "routine_reflection", 800, 0.1f);
    EXPECT_EQ(r.system, kEvaluatorPrompt);
    // Plan lines show the display form of the status, "Done" and not "done", and leave out step
    // details. With no events the text ends right after the transcript heading.
    std::string expected = "[goal]\nCompare three trains\n\n[plan]\n- s1 (Done): Title 1\n- s2 (Running): Title 2\n"
                           "- s3 (Pending): Title 3\n";
    if (c.steps == 4) expected += "- s4 (Skipped): Title 4\n";
    expected += "\n[transcript_tail]\n";
    for (const auto& e : c.events) expected += write_transcript_event(e) + "\n";
    EXPECT_EQ(r.user, expected);
  }
  // The newline inside the observation is written as a backslash and an n. That keeps an event on
  // a single line, which the line-based transcript block above depends on.
  EXPECT_NE(write_transcript_event(action_with_error).find(R"("observation":"obs\nline")"), std::string::npos);
}

TEST(ModelJobEvaluator, ModelAndGoalErrors) {
  RecordingModel model({std::unexpected(model_auth_error("credential lookup: none"))});
  ModelJobEvaluator evaluator(model);
  auto outcome = evaluator.evaluate(evaluated_job(), plan_of(1), {});
  ASSERT_FALSE(outcome);
  // The evaluator turns a ModelError into an ErrorRecord of kind "upstream" and moves the model's
  // own kind into the front of the message, hence "auth: " before the text.
  EXPECT_EQ(outcome.error(), (ErrorRecord{"upstream", "auth: credential lookup: none"}));

  // A sealed goal that cannot be opened is an error, and the model is never asked.
  orrivel::testing::TempHome home;
  Job sealed = evaluated_job();
  sealed.authorizationSourceSha256 = std::string(64, 'a');
  sealed.authorizationSourceSealed = SealedText{1, "AAAA", "AAAA"};
  auto goal_error = evaluator.evaluate(sealed, plan_of(1), {});
  ASSERT_FALSE(goal_error);
  // The expected error is taken from job_goal_text itself, so this checks that the evaluator
  // passes it on unchanged and does not fix its wording here.
  EXPECT_EQ(goal_error.error(), job_goal_text(sealed).error());
  // The one request is left from the first evaluation. A second would mean that the model was
  // asked before the goal had been read.
  EXPECT_EQ(model.requests.size(), 1u);
}

TEST(ReadReflectionReply, ReadsTheOutcomeAndItsChanges) {
  auto fenced = read_reflection_reply(" \n```json\n{\"goal_achieved\":true,\"notes\":\"Done.\"}\n``````\n \t");
  ASSERT_TRUE(fenced) << fenced.error().message;
  EXPECT_EQ(*fenced, (ReflectionOutcome{true, {}, "Done.", false}));
  // Without an opening fence the trailing ones still go.
  auto trailing = read_reflection_reply("{\"goal_achieved\":true,\"notes\":\"n\"}```");
  ASSERT_TRUE(trailing) << trailing.error().message;

  // The kind may stand anywhere in a change, and unknown members are skipped. In the second
  // add_step both spellings of two members appear, and the camel-case one wins regardless of
  // order: estimatedTokens 9 comes before estimated_tokens 1, while toolAffinity "c" comes after
  // tool_affinity "p". Unlike in a new plan, a step's status is taken as given, so the first one
  // arrives as done.
  auto changes = read_reflection_reply(R"({"notes":"Adjust.","plan_changes":[)"
                                       R"({"after":null,"step":{"id":"a","title":"T","detail":"D","status":"done",)"
                                       R"("tool_affinity":["x"],"estimated_tokens":5},"kind":"add_step"},)"
                                       R"({"kind":"add_step","step":{"estimatedTokens":9,"id":"b","title":"T",)"
                                       R"("detail":"D","status":"pending","tool_affinity":["p"],)"
                                       R"("toolAffinity":["c"],"estimated_tokens":1},"after":"s2"},)"
                                       R"({"step_id":"s5","kind":"remove_step","extra":1},)"
                                       R"({"kind":"skip_step","step_id":"s4"},)"
                                       R"({"kind":"update_step_detail","step_id":"s2","new_detail":"N"}],)"
                                       R"("goal_achieved":false,"user_intervention_needed":true,"other":[1]})");
  ASSERT_TRUE(changes) << changes.error().message;
  const std::vector<PlanChange> expected = {
      plan_change::AddStep{std::nullopt, {"a", "T", "D", {"x"}, PlanStepStatus::done, 5}},
      plan_change::AddStep{"s2", {"b", "T", "D", {"c"}, PlanStepStatus::pending, 9}},
      plan_change::RemoveStep{"s5"},
      plan_change::SkipStep{"s4"},
      plan_change::UpdateStepDetail{"s2", "N"},
  };
  EXPECT_EQ(*changes, (ReflectionOutcome{false, expected, "Adjust.", true}));
}

// This reader is strict where parse_plan fills in defaults. One bad change refuses the whole
// reply, even when a valid skip_step precedes it, so no half-read list of changes gets through.
// Nested errors name their path from the outside in, such as plan_changes, then step, then the
// missing status.
TEST(ReadReflectionReply, RefusesTheWholeReplyQuotingItUntouched) {
  // The column of a duplicate is where the repeated key ends. In the second case the first notes
  // member closes at column 33, the comma is 34, and the second key with its quotes fills 35 to
  // 41.
  const std::string cases[][2] = {
      {"  {\"goal_achieved\":true}\n", "missing field `notes`"},
      {R"({"goal_achieved":true,"notes":"a","notes":"b"})", "duplicate field `notes` at line 1 column 41"},
      {R"({"goal_achieved":1,"notes":"a"})", "field `goal_achieved`: invalid type: integer `1`, expected a boolean"},
      {R"({"goal_achieved":true,"notes":"a","plan_changes":[{"kind":"skip_step","step_id":"s1"},)"
       R"({"kind":"rename_step","step_id":"s1"}]})",
       "field `plan_changes`: unknown variant `rename_step`, expected one of `add_step`, `remove_step`, "
       "`skip_step`, `update_step_detail`"},
      {R"({"goal_achieved":true,"notes":"a","plan_changes":[{"step_id":"s1"}]})",
       "field `plan_changes`: missing field `kind`"},
      {R"({"goal_achieved":true,"notes":"a","plan_changes":[{"kind":"update_step_detail","step_id":"s1"}]})",
       "field `plan_changes`: missing field `new_detail`"},
      {R"({"goal_achieved":true,"notes":"a","plan_changes":[{"kind":"add_step","step":{"id":"x","title":"t",)"
       R"("detail":"d"}}]})",
       "field `plan_changes`: field `step`: missing field `status`"},
      {"```json\n[true]\n```", "invalid type: sequence, expected struct ReflectionOutcome"},
  };
  for (const auto& [reply, reason] : cases) {
    auto outcome = read_reflection_reply(reply);
    ASSERT_FALSE(outcome) << reply;
    EXPECT_EQ(outcome.error().kind, "parse");
    // The quoted reply is the original text, with fences and outer white space, although the
    // parser worked on the stripped one.
    EXPECT_EQ(outcome.error().message, "response not JSON: " + reason + "; raw=" + reply);
  }
}

// ---- Through the real client, against a loopback HTTPS stand-in of the model proxy ----

class JobModelProxy : public fixtures::ModelProxyTest {};

TEST_F(JobModelProxy, APlanAndAnEvaluationCarryThePinnedPromptsAndTheUserTexts) {
  const PlannerInput input{"Find trains", "Trains", {"search_web", "read_files"}, "Be brief", false,
                           GoalKind::bounded_enumeration};
  // The canned HTTP reply is set up before the call that will fetch it. It has the Responses
  // shape, with a fenced plan as output_text, so the fence must survive the client and be removed
  // by parse_plan.
  reply(200, nlohmann::json{{"output_text", "```json\n{\"steps\":[{\"id\":\"s1\",\"title\":\"Look\"}]}\n```"}}.dump());
  ProxyModelClient client("tok-planner-test");
  auto plan = plan_job(client, input);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->steps.at(0).title, "Look");
  // The Responses form: the prompt needs no JSON reminder, and neither temperature nor
  // response_format is sent.
  const nlohmann::json planned = sent(0);
  EXPECT_EQ(server_->requests().at(0).target, "/v1/responses");
  EXPECT_EQ(planned["input"][0]["content"], std::string(kPlannerPrompt));
  EXPECT_EQ(planned["input"][1]["content"], planner_user_prompt(input));
  EXPECT_FALSE(planned.contains("temperature"));
  EXPECT_FALSE(planned.contains("response_format"));
  // The input is not single-step, so the planner's multi-step role has to reach the proxy in this
  // header.
  EXPECT_EQ(server_->requests().at(0).header("X-Orrivel-Model-Role"), "pryx");

  // The client was built before this variable is set, yet its next call goes to the chat endpoint,
  // so the setting takes effect without a new client. It stays in force for the failing call at
  // the end too.
  orrivel::testing::ScopedEnv chat("ORRIVEL_BRENIC_MODELS_ENABLED", "false");
  reply(200, nlohmann::json{{"choices", {{{"message", {{"content", kRoutineReply}}}}}}}.dump());
  ModelJobEvaluator evaluator(client);
  const Plan three = plan_of(3);
  auto outcome = evaluator.evaluate(evaluated_job(), three, {});
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->notes, "Keep going.");
  const nlohmann::json evaluated = sent(1);
  EXPECT_EQ(server_->requests().at(1).target, "/v1/chat/completions");
  EXPECT_EQ(evaluated["messages"][0]["content"], std::string(kEvaluatorPrompt));
  EXPECT_EQ(evaluated["messages"][1]["content"], *evaluator_user_prompt(evaluated_job(), three, {}));
  // The request holds a float, and widening 0.1f to double gives about 0.1000000015, not 0.1.
  // Comparing with the plain double literal would fail.
  EXPECT_EQ(evaluated["temperature"].get<double>(), static_cast<double>(0.1f));
  EXPECT_EQ(evaluated["response_format"], (nlohmann::json{{"type", "json_object"}}));
  EXPECT_EQ(evaluated["max_tokens"], 800);
  // Three steps and no events make this a routine reflection, so the model name is the one for the
  // kesto role.
  EXPECT_EQ(evaluated["model"], "gpt-5.6-kesto");

  reply(500, R"({"error":{"message":"overloaded","type":"server_error"}})");
  auto failed = evaluator.evaluate(evaluated_job(), three, {});
  ASSERT_FALSE(failed);
  // The word appears twice for two reasons: once as the kind of the ErrorRecord, and once as the
  // model error's own kind in front of the message. The proxy's error object is quoted as compact
  // JSON.
  EXPECT_EQ(failed.error(),
            (ErrorRecord{"upstream", R"(upstream: {"message":"overloaded","type":"server_error"})"}));
}

}  // namespace
}  // namespace orrivel::jobs
