/*
 * Checks how a chat message is routed: the decision is either a reply produced by an agent turn or
 * an opened job of some class. The ClassifyJobRequest tests drive the classifier alone through
 * CannedModel, an in-process model with one fixed answer. The ChannelRouter tests run the whole
 * route: small talk goes straight to the agent turn, other text goes to a loopback HTTPS server,
 * and the verdict picks between turn and job. Model answer, job list and turn outcome are set
 * before a route call; turns_, the server's requests and the stored history are read after it.
 */
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/agent.h"
#include "bridge/channel_routing.h"
#include "bridge/jobs_classifier.h"
#include "bridge/secure_random.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::channel_routing {
namespace {

using nlohmann::json;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::ScopedEnv;

// Compared with the constant itself and again with the system text that reaches the server, so an
// edit to the prompt and a change on its way out both show up.
constexpr const char* kPinnedPromptSha256 = "0cb7ca35fc4943cf2b37d0bff44aa20c9e1373172c9b3ff6473768245b94b859";

TEST(ClassifierPrompt, IsPinned) {
  // Size and newline count add nothing to the strength of the hash, but when it differs they hint
  // at what kind of edit was made.
  EXPECT_EQ(jobs_classifier::kClassifierPrompt.size(), 1696u);
  EXPECT_EQ(sha256_hex(jobs_classifier::kClassifierPrompt), kPinnedPromptSha256);
  EXPECT_EQ(std::count(jobs_classifier::kClassifierPrompt.begin(), jobs_classifier::kClassifierPrompt.end(), '\n'), 23);
  EXPECT_NE(jobs_classifier::kClassifierPrompt.find("\"send a thank-you email to bob@x.test\""), std::string_view::npos);
}

// A model that answers every request with one text, and counts the requests.
class CannedModel final : public ModelClient {
 public:
  explicit CannedModel(ModelResult<std::string> answer) : answer_(std::move(answer)) {}
  ModelResult<ModelReply> complete(ModelRequest request) override {
    requests.push_back(std::move(request));
    // The request is recorded before the error is returned, so failed calls count too.
    if (!answer_) return std::unexpected(answer_.error());
    ModelReply reply;
    reply.text = *answer_;
    return reply;
  }
  std::vector<ModelRequest> requests;

 private:
  ModelResult<std::string> answer_;
};

// Pins the lenient side of reading a reply. Confidence is clamped to 0..1 (7 gives 1.0, -3 gives
// 0.0) and falls back to 0.5 when absent or not a number. Labels work with or without "_job" for
// the two step classes, Markdown fences are stripped, and an optional member of the wrong type or
// with an unknown value takes its default instead of failing the verdict.
TEST(ClassifyJobRequest, ReadsTheVerdictOfTheReply) {
  using jobs::GoalKind;
  using jobs::JobClass;
  struct Case {
    const char* reply;
    JobClass job_class;
    float confidence;
    // These defaults are also the expected fallbacks: a case that leaves them out asserts that an
    // absent or unusable goal_kind reads as produce_artifact and absent texts read as empty.
    GoalKind kind = GoalKind::produce_artifact;
    const char* summary = "";
    const char* rationale = "";
  };
  const Case cases[] = {
      {R"({"classification":"quick_reply","confidence":"x"})", JobClass::quick_reply, 0.5f},
      {R"({"classification":"single_step","confidence":7})", JobClass::single_step_job, 1.0f},
      {R"({"classification":"multi_step","confidence":-3})", JobClass::multi_step_job, 0.0f},
      {R"({"classification":"multi_step","confidence":1e300})", JobClass::multi_step_job, 1.0f},
      {R"({"classification":"single_step_job","confidence":0.25,"goal_kind":"mutate_state",)"
       R"("goal_summary":" Rename it. ","rationale":"one action"})",
       JobClass::single_step_job, 0.25f, GoalKind::mutate_state, " Rename it. ", "one action"},
      {R"({"classification":"multi_step_job","goal_kind":"Mutate_state","goal_summary":5,"rationale":null})",
       JobClass::multi_step_job, 0.5f},
      {"```json\n{\"classification\":\"single_step\"}\n```", JobClass::single_step_job, 0.5f},
      {"  ```\n{\"classification\":\"quick_reply\",\"goal_kind\":\"reactive_watch\"}\n``````  ", JobClass::quick_reply,
       0.5f, GoalKind::reactive_watch},
      // A repeated member keeps its last value.
      {R"({"classification":"quick_reply","classification":"multi_step","confidence":1e-3})",
       JobClass::multi_step_job, 0.001f},
  };
  for (const Case& c : cases) {
    CannedModel model(std::string(c.reply));
    auto verdict = jobs_classifier::classify_job_request(model, "tidy the release notes please");
    ASSERT_TRUE(verdict) << c.reply << ": " << verdict.error().message;
    EXPECT_EQ(verdict->classification, c.job_class) << c.reply;
    EXPECT_FLOAT_EQ(verdict->confidence, c.confidence) << c.reply;
    EXPECT_EQ(verdict->goal_kind, c.kind) << c.reply;
    EXPECT_EQ(verdict->goal_summary, c.summary) << c.reply;
    EXPECT_EQ(verdict->rationale, c.rationale) << c.reply;
    // Exactly one request per verdict, and the user text goes out as given, without any wrapping.
    ASSERT_EQ(model.requests.size(), 1u);
    EXPECT_EQ(model.requests[0].user, "tidy the release notes please");
  }
}

// Only the classification is mandatory, and its label must match exactly, including case and
// spaces. A closing fence without an opening one stays in the text: the object in the second case
// is 32 characters long, so the parser stops at column 33. An upper-case fence tag is not
// recognised either and fails at column 1. The raw reply is quoted in syntax errors, but not when
// the JSON parses and lacks a usable label.
TEST(ClassifyJobRequest, UnreadableRepliesAreParseErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"I think this is a quick one.", "response not JSON: expected value at line 1 column 1; raw=I think this is a quick one."},
      {R"({"classification":"quick_reply"}```)", "response not JSON: trailing characters at line 1 column 33; "
                                                 "raw={\"classification\":\"quick_reply\"}```"},
      {"```JSON\n{}\n```", "response not JSON: expected value at line 1 column 1; raw=```JSON\n{}\n```"},
      {"[1]", "missing classification"},
      {R"({"goal_kind":"mutate_state"})", "missing classification"},
      {R"({"classification":3})", "missing classification"},
      {R"({"classification":"QUICK_REPLY"})", "unknown classification: QUICK_REPLY"},
      {R"({"classification":" single_step"})", "unknown classification:  single_step"},
  };
  for (const auto& [reply, message] : cases) {
    CannedModel model(reply);
    auto verdict = jobs_classifier::classify_job_request(model, "research the vendors");
    ASSERT_FALSE(verdict) << reply;
    EXPECT_EQ(verdict.error(), model_parse_error(message)) << reply;
  }
  // An error of the model itself passes through unchanged, not rewrapped as a parse error. The
  // text must not be small talk, or the model would not be asked.
  CannedModel failing(std::unexpected(model_network_error("down")));
  EXPECT_EQ(jobs_classifier::classify_job_request(failing, "x y z").error(), model_network_error("down"));
}

TEST(ClassifyJobRequest, EmptyTextAndSmallTalkNeedNoCall) {
  // If a call were made after all, "{}" would come back as "missing classification", so the
  // verdict checks would fail as well as the request count.
  CannedModel model(std::string("{}"));
  // The no-break space counts as blank here, so trimming has to go beyond ASCII whitespace.
  auto empty = jobs_classifier::classify_job_request(model, " \u00a0\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->classification, jobs::JobClass::quick_reply);
  EXPECT_FLOAT_EQ(empty->confidence, 1.0f);
  EXPECT_EQ(empty->rationale, "empty prompt");
  // Matching ignores case and surrounding blanks, while the summary keeps the user's own capitals.
  auto greeting = jobs_classifier::classify_job_request(model, "  Thank You kindly ");
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->classification, jobs::JobClass::quick_reply);
  EXPECT_EQ(greeting->goal_summary, "Thank You kindly");
  EXPECT_FLOAT_EQ(greeting->confidence, 0.95f);
  EXPECT_EQ(greeting->rationale, "greeting");
  EXPECT_TRUE(model.requests.empty());

  // A greeting must be the whole text or be followed by a space; a tab, punctuation or further
  // letters directly after it disqualify the text. The total may not exceed 24 bytes, which the
  // last two rows test from both sides.
  const std::pair<const char*, bool> words[] = {
      {"hi", true},          {"HELLO", true},     {"ok cool", true},        {"nice one", true},
      {"hi!", false},        {"hiya", false},     {"okay.", false},         {"thanks\tfriend", false},
      {"yo yo yo yo yo yo yo yo", true},  // 23 bytes
      {"hey there, how are you?!", true},    // 24 bytes
      {"hey there, how are you?!!", false},  // 25 bytes
  };
  for (const auto& [word, small] : words) EXPECT_EQ(jobs_classifier::is_small_talk(word), small) << word;
}

// The router against a stand-in of the model proxy over HTTPS, reached by the real curl, with the
// credential handed in through the seam and a test agent backend that records each turn.
class ChannelRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::LoopbackServer>(testing::ServerOptions{
        .handler = [this](const HttpRequest&) { return next_answer(); }, .tls = &ca_});
    // Set only now because the URL is not known until the server is running; hence the optional
    // around the scoped variable.
    url_.emplace(std::string(kModelProxyUrlVariable), server_->url("/v1"));
    sources_.credentials = [] { return TenantCredential{"tenant-1", "tok-router-test"}; };
    sources_.jobs = [this] { return jobs_; };
    agent::set_agent_session_backend([this](const agent::TurnRequest& request) -> agent::AgentResult<agent::AgentTurnResult> {
      std::lock_guard hold(mutex_);
      turns_.push_back(request);
      // A test that resets turn_answer_ must also set turn_error_ before routing, since the empty
      // optional would be dereferenced here.
      if (!turn_answer_) return std::unexpected(*turn_error_);
      agent::AgentTurnResult result;
      result.text = *turn_answer_;
      return result;
    });
  }
  // The backend is process-wide and captures this fixture, so leaving it installed would let a
  // later test call into a destroyed object.
  void TearDown() override { agent::set_agent_session_backend({}); }

  HttpResponse next_answer() {
    std::lock_guard hold(mutex_);
    HttpResponse response;
    response.status = model_status_;
    response.body = model_body_;
    return response;
  }
  // Wraps the text in the envelope of the responses endpoint. The chat completions endpoint uses
  // another shape, so its test fills model_body_ itself.
  void model_says(const std::string& text) { model_body_ = json{{"output_text", text}, {"status", "completed"}}.dump(); }

  // The key names both the agent session and the stored history, so a test passes a different key
  // to start without earlier turns.
  RouteDecision route(std::string_view message, std::string_view key = "telegram:77") {
    return route_channel_message(message, key, "telegram:1001", "gen-5", RequestIngress::paired_telegram, sources_);
  }
  std::vector<json> request_bodies() const {
    std::vector<json> out;
    for (const HttpRequest& r : server_->requests()) out.push_back(json::parse(r.body));
    return out;
  }
  // Uses EXPECT because ASSERT needs a function returning void, hence the fallback for an empty
  // list. It takes mutex_ itself, so the caller must not hold it, and it expects a single turn, so
  // turns_ must be cleared between routes.
  std::string only_turn_prompt() {
    std::lock_guard hold(mutex_);
    EXPECT_EQ(turns_.size(), 1u);
    return turns_.empty() ? "" : turns_.back().prompt;
  }

  testing::TempHome home_;
  // Declaration order matters from here on: bundle_ reads the certificate path from ca_, and since
  // members are destroyed in reverse, url_ is restored before server_ stops, and server_ goes
  // before the certificates it uses.
  testing::TestCa ca_;
  ScopedEnv bundle_{"CURL_CA_BUNDLE", ca_.cert_file().string()};
  // A proxy inherited from the developer's environment could divert curl from the loopback server.
  ScopedEnv p1_{"https_proxy", std::nullopt}, p2_{"HTTPS_PROXY", std::nullopt}, p3_{"ALL_PROXY", std::nullopt},
      p4_{"all_proxy", std::nullopt};
  // Unset, the client talks to the responses endpoint; the test that sets it to "false" gets chat
  // completions.
  ScopedEnv brenic_{"ORRIVEL_BRENIC_MODELS_ENABLED", std::nullopt};
  std::mutex mutex_;
  int model_status_ = 200;
  std::string model_body_;
  std::unique_ptr<testing::LoopbackServer> server_;
  std::optional<ScopedEnv> url_;
  RouterSources sources_;
  // Holds either a list or an error, so a test can also play a job store that fails to read. The
  // empty default keeps the background block out of prompts.
  Result<std::vector<jobs::Job>> jobs_ = std::vector<jobs::Job>{};
  std::vector<agent::TurnRequest> turns_;
  std::optional<std::string> turn_answer_ = "Hello! All quiet here.";
  std::optional<agent::AgentError> turn_error_;
};

TEST_F(ChannelRouter, SmallTalkIsAnsweredWithoutAModelCall) {
  EXPECT_EQ(route("  hi there "), RouteDecision(Reply{"Hello! All quiet here."}));
  EXPECT_TRUE(server_->requests().empty());
  {
    // The enclosing scope ends before the next route call: the backend locks mutex_ for each turn,
    // so holding it across that call would deadlock.
    std::lock_guard hold(mutex_);
    ASSERT_EQ(turns_.size(), 1u);
    const agent::TurnRequest& turn = turns_[0];
    EXPECT_EQ(turn.prompt, "hi there");
    EXPECT_EQ(turn.session_id, "telegram:77");
    ASSERT_TRUE(turn.authorization);
    EXPECT_EQ(turn.authorization->owner_principal, "telegram:1001");
    EXPECT_EQ(turn.authorization->binding_generation, "gen-5");
    EXPECT_EQ(turn.authorization->source_text, "hi there");
    EXPECT_EQ(turn.authorization->ingress, RequestIngress::paired_telegram);
    ASSERT_TRUE(turn.opts);
    EXPECT_EQ(*turn.opts, agent::AgentSendOpts{});
  }
  const auto stored = load_channel_history("telegram:77");
  // One exchange is stored as two turns, the trimmed user text first and then the answer.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].role + "|" + stored[0].text, "USER|hi there");
  EXPECT_EQ(stored[1].role + "|" + stored[1].text, "ASSISTANT|Hello! All quiet here.");
  EXPECT_EQ(route("ok cool", "slack:C9"), RouteDecision(Reply{"Hello! All quiet here."}));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ChannelRouter, OtherMessagesGoToTheModelWithThePinnedPrompt) {
  model_says(R"({"classification":"multi_step_job","confidence":0.9})");
  const std::string long_hi = "hi could you sort my mai";  // 24 bytes: still small talk
  ASSERT_EQ(long_hi.size(), 24u);
  // The 25th byte takes the text past the small talk limit, so although it starts with "hi" it has
  // to reach the model.
  const std::string longer_hi = long_hi + "l";
  for (const std::string& message : {std::string("hi!"), longer_hi}) {
    // Blanks are put around the message to show that they are gone from the text the model
    // receives below.
    EXPECT_EQ(route("\n" + message + "  "), RouteDecision(OpenJob{jobs::JobClass::multi_step_job})) << message;
  }
  const auto bodies = request_bodies();
  // Fatal, because the loop and the header checks below index into the requests.
  ASSERT_EQ(bodies.size(), 2u);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const json& body = bodies[i];
    EXPECT_EQ(body["model"], "gpt-5.6-kesto");
    ASSERT_EQ(body["input"].size(), 2u);
    const std::string system = body["input"][0]["content"];
    EXPECT_EQ(system.size(), 1696u);
    EXPECT_EQ(sha256_hex(system), kPinnedPromptSha256);
    EXPECT_EQ(body["input"][1]["content"], i == 0 ? "hi!" : longer_hi);
    EXPECT_EQ(body["text"]["format"]["type"], "json_object");
  }
  const auto requests = server_->requests();
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-router-test");
  EXPECT_EQ(requests[0].target, "/v1/responses");
  // The client labels every call "control"; the classifier's own label is not sent.
  EXPECT_EQ(requests[0].header("X-Orrivel-Surface"), "control");
  EXPECT_EQ(requests[0].header("X-Orrivel-Model-Role"), "kesto");
  EXPECT_FALSE(requests[0].has_header("X-Orrivel-Context-Hash"));
  std::lock_guard hold(mutex_);
  EXPECT_TRUE(turns_.empty());
}

TEST_F(ChannelRouter, OnChatCompletionsTheRequestCarriesItsLimits) {
  ScopedEnv chat("ORRIVEL_BRENIC_MODELS_ENABLED", "false");
  // The nested braces build {"choices":[{"message":{"content":"..."}}]}: the list with a single
  // object inside becomes an array, while a list of key and value pairs becomes an object.
  model_body_ = json{{"choices", {{{"message", {{"content", R"({"classification":"single_step_job"})"}}}}}}}.dump();
  EXPECT_EQ(route("close my dropbox tabs"), RouteDecision(OpenJob{jobs::JobClass::single_step_job}));
  const auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(server_->requests()[0].target, "/v1/chat/completions");
  EXPECT_EQ(bodies[0]["max_tokens"], 180);
  EXPECT_EQ(bodies[0]["response_format"], (json{{"type", "json_object"}}));
  // Compared as a float because 0.1 has no exact binary form, and the text sent may carry the
  // digits of either a float or a double.
  EXPECT_FLOAT_EQ(bodies[0]["temperature"].get<float>(), 0.1f);
  EXPECT_EQ(bodies[0]["messages"][0]["content"], std::string(jobs_classifier::kClassifierPrompt));
  EXPECT_EQ(bodies[0]["messages"][1]["content"], "close my dropbox tabs");
}

// Whatever goes wrong with the model, be it an unknown label, prose, an HTTP error or a body that
// is not JSON, the message becomes a multi-step job. It is neither dropped nor answered inline,
// and no turn or history entry is left behind.
TEST_F(ChannelRouter, VerdictsAndFailuresOfTheModel) {
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> said;  // none: the raw body below
    std::string body;
    RouteDecision decision;
  };
  const Case cases[] = {
      {"fenced single step", 200, "```json\n{\"classification\":\"single_step\"}\n```", "",
       OpenJob{jobs::JobClass::single_step_job}},
      {"upper-case label", 200, R"({"classification":"QUICK_REPLY"})", "", OpenJob{jobs::JobClass::multi_step_job}},
      {"prose", 200, "Sounds like a quick reply to me.", "", OpenJob{jobs::JobClass::multi_step_job}},
      {"error answer", 503, std::nullopt, R"({"error":{"message":"overloaded"}})",
       OpenJob{jobs::JobClass::multi_step_job}},
      {"not JSON at all", 502, std::nullopt, "<html>bad gateway</html>", OpenJob{jobs::JobClass::multi_step_job}},
  };
  for (const Case& c : cases) {
    model_status_ = c.status;
    if (c.said)
      model_says(*c.said);
    else
      model_body_ = c.body;
    EXPECT_EQ(route("rename foo.txt to bar.txt"), c.decision) << c.name;
  }
  std::lock_guard hold(mutex_);
  EXPECT_TRUE(turns_.empty());
  EXPECT_TRUE(load_channel_history("telegram:77").empty());
}

TEST_F(ChannelRouter, AQuickReplyVerdictRunsTheTurn) {
  model_says(R"({"classification":"quick_reply","confidence":0.8})");
  turn_answer_ = "\n  It is 10:42.  \n";
  // The agent's answer is trimmed once for both uses: the reply and the history entry carry the
  // same text.
  EXPECT_EQ(route(" what time is it "), RouteDecision(Reply{"It is 10:42."}));
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(only_turn_prompt(), "what time is it");
  const auto turns = load_channel_history("telegram:77");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].text, "what time is it");
  EXPECT_EQ(turns[1].text, "It is 10:42.");
}

// Both messages are small talk, so the outcome depends on the agent turn alone. A blank answer is
// replaced by a fixed sentence and an error is rendered as "code: message" after a prefix; either
// way the user's text and the reply are stored, giving four turns after two messages.
TEST_F(ChannelRouter, EmptyOrFailedTurnsStillAnswerAndAreRecorded) {
  turn_answer_ = " \n ";
  EXPECT_EQ(route("hello"), RouteDecision(Reply{"I came back empty on that one — ask me again and I'll try a different way."}));
  turn_answer_.reset();
  turn_error_ = agent::AgentError{"cancelled", "Stopped by user (turn t1)."};
  EXPECT_EQ(route("thanks"), RouteDecision(Reply{"✗ I couldn't answer that: cancelled: Stopped by user (turn t1)."}));
  const auto turns = load_channel_history("telegram:77");
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_EQ(turns[2].text, "thanks");
  EXPECT_EQ(turns[3].text, "✗ I couldn't answer that: cancelled: Stopped by user (turn t1).");
}

jobs::Job stored_job(std::string id, jobs::JobStatus status, std::optional<std::string> progress = std::nullopt) {
  jobs::Job job;
  job.id = std::move(id);
  // Built from job.id, since the parameter id has already been moved from.
  job.goal = "Goal of " + job.id;
  job.status = status;
  job.progress = std::move(progress);
  return job;
}

// Running, pending and planning jobs count as active; waiting, paused and done ones are left out.
// Seven are active here, so five are listed and the rest become "…and 2 more".
TEST_F(ChannelRouter, ThePromptListsActiveJobsAndTheConversation) {
  using S = jobs::JobStatus;
  std::vector<jobs::Job> all = {stored_job("job_w", S::waiting_user, "waiting")};
  const S active[] = {S::running, S::pending, S::planning, S::running, S::running, S::pending, S::running};
  // Only job_0 gets real progress text, which is trimmed to "half way". The others hold blanks,
  // which must read as no progress at all.
  for (int i = 0; i < 7; ++i) all.push_back(stored_job("job_" + std::to_string(i), active[i], i == 0 ? " half way " : "  "));
  // Index 2 is job_1, because job_w sits at the front. A label takes the place of the goal in the
  // list and is trimmed too.
  all[2].label = "  Inbox triage ";
  all.push_back(stored_job("job_p", S::paused, "paused here"));
  all.push_back(stored_job("job_d", S::done));
  jobs_ = all;
  const std::string block =
      "[background_work_in_flight]\nThese are your own background jobs right now. If the user is asking how things are "
      "going, answer from this list and do not invent status.\n"
      "- job_0 (Running): Goal of job_0 — half way\n"
      "- job_1 (Pending): Inbox triage — no progress recorded yet\n"
      "- job_2 (Planning): Goal of job_2 — no progress recorded yet\n"
      "- job_3 (Running): Goal of job_3 — no progress recorded yet\n"
      "- job_4 (Running): Goal of job_4 — no progress recorded yet\n"
      "- …and 2 more";
  EXPECT_EQ(background_work_block(all), block);

  // No history yet: the block and the message, no conversation section.
  EXPECT_EQ(route("hey how is it going"), RouteDecision(Reply{"Hello! All quiet here."}));
  EXPECT_EQ(only_turn_prompt(), block + "\n\nhey how is it going");

  // The next turn carries the exchange just recorded.
  turns_.clear();
  jobs_ = std::vector<jobs::Job>{all[0], all.back()};  // nothing active: no block
  route("hi again");
  EXPECT_EQ(only_turn_prompt(),
            "Recent conversation context (most recent last):\n===\nUSER: hey how is it going\n\n"
            "ASSISTANT: Hello! All quiet here.\n===\n\nUSER's new message:\nhi again");

  // A job store that cannot be read leaves the block out.
  turns_.clear();
  jobs_ = std::unexpected(io_error("readdir: Permission denied"));
  // A fresh key has no history either, so with both sections absent the prompt is the bare
  // message.
  route("ok", "slack:fresh");
  EXPECT_EQ(only_turn_prompt(), "ok");
}

TEST_F(ChannelRouter, HistoryBeyondTheBudgetDropsWholeOldTurnsOrTheSection) {
  const std::string key = "teams:self";
  // Writes the history file directly and replaces its content. Each route call records an exchange
  // of its own, so the file has to be set up again before every measurement.
  auto store = [&](std::vector<std::pair<std::string, std::size_t>> turns) {
    ChannelHistoryFile file;
    file.sessionId = key;
    for (auto& [role, size] : turns) file.turns.push_back({role, std::string(size, 'x'), 1});
    testing::write_file(*channel_history_path(key), write_channel_history_file(file));
  };
  // "USER: " + 61,434 bytes is exactly the budget; one more byte is over it.
  store({{"USER", 61434}});
  route("ok", key);
  EXPECT_NE(only_turn_prompt().find("Recent conversation context"), std::string::npos);
  turns_.clear();
  // The only turn does not fit and turns are not cut short, so nothing is left to show and the
  // whole section goes, heading included.
  store({{"USER", 61435}});
  route("ok", key);
  EXPECT_EQ(only_turn_prompt(), "ok");

  // Two turns over the budget together: the older goes, the newer stays.
  turns_.clear();
  // With their role prefixes the turns take 40,006 and 30,011 bytes, over 70,000 together against
  // a budget of 61,440. The newer one fits alone and is kept in full.
  store({{"USER", 40000}, {"ASSISTANT", 30000}});
  route("ok", key);
  const std::string prompt = only_turn_prompt();
  EXPECT_EQ(prompt, "Recent conversation context (most recent last):\n===\nASSISTANT: " + std::string(30000, 'x') +
                        "\n===\n\nUSER's new message:\nok");
  EXPECT_EQ(render_history_for_prompt({}), std::nullopt);
  EXPECT_EQ(render_history_for_prompt({{"USER", "a", 1}, {"ASSISTANT", "b", 2}}), "USER: a\n\nASSISTANT: b");
}

TEST_F(ChannelRouter, TheBuildsAgentBackendAnswersWithItsError) {
  // An empty backend removes the fixture's one and brings back the built-in agent, whose error is
  // then answered and recorded like that of any failed turn.
  agent::set_agent_session_backend({});
  const auto decision = route("hi");
  EXPECT_EQ(decision, RouteDecision(Reply{"✗ I couldn't answer that: platform_unsupported: agent runtime is only wired "
                                          "for macOS + Windows in v0"}));
  const auto turns = load_channel_history("telegram:77");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].text, "hi");
  EXPECT_EQ(turns[1].text, std::get<Reply>(decision).text);
}

TEST_F(ChannelRouter, WithoutACredentialOrAMessageEverythingIsAMultiStepJob) {
  // The application's own credential store: unavailable on this platform.
  for (const char* message : {"hi", "what time is it", "research the vendors"})
    EXPECT_EQ(route_channel_message(message, "telegram:77", "telegram:1001", "gen-5", RequestIngress::paired_telegram),
              RouteDecision(OpenJob{jobs::JobClass::multi_step_job}))
        << message;
  // An empty token counts as no credential. Since "hi" would otherwise be answered as small talk,
  // this also shows that the credential is checked first.
  RouterSources no_token = sources_;
  no_token.credentials = [] { return TenantCredential{"tenant-1", ""}; };
  EXPECT_EQ(route_channel_message("hi", "telegram:77", "p", "g", RequestIngress::paired_slack, no_token),
            RouteDecision(OpenJob{jobs::JobClass::multi_step_job}));
  // The credential is present here, so the blank text alone decides. The classifier would call an
  // empty prompt a quick reply, so the router has to settle this case before consulting it.
  EXPECT_EQ(route(" \n\t "), RouteDecision(OpenJob{jobs::JobClass::multi_step_job}));
  EXPECT_TRUE(server_->requests().empty());
  std::lock_guard hold(mutex_);
  EXPECT_TRUE(turns_.empty());
  EXPECT_TRUE(load_channel_history("telegram:77").empty());
}

}  // namespace
}  // namespace orrivel::channel_routing
