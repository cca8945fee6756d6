// The active-turn and progress tables in this process: a stand-in backend keeps a turn running so
// duplicates, stops and progress can be seen, and entries the test puts in the tables stand for a
// backend's own.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/agent.h"
#include "bridge/secure_random.h"
#include "lib/core/commands.h"
#include "support/temp_home.h"

extern char** environ;

namespace orrivel::agent {
namespace {

using nlohmann::json;
using orrivel::testing::read_file;
using orrivel::testing::ScopedEnv;
using orrivel::testing::TempHomeTest;
using namespace std::chrono_literals;

// Built on the first call and kept for the process. C++ makes the initialisation of a local static
// thread-safe, so the test thread and an async turn may both call this first.
const commands::CommandRegistry& registry() {
  static const commands::CommandRegistry r = [] {
    commands::CommandRegistry built;
    register_agent_commands(built);
    return built;
  }();
  return r;
}

// Puts success and failure into one text form, so a single string comparison covers either and a
// failed assertion can print it.
std::string page_form(const commands::CommandResult& r) {
  return r ? r->dump() : commands::error_json_text(r.error());
}

// A backend that records what it received and, when told, holds the turn until released.
class StandInBackend {
 public:
  // The callback captures this, so the hook must be cleared before the object goes away; the
  // destructor does that.
  StandInBackend() {
    set_agent_session_backend([this](const TurnRequest& request) -> AgentResult<AgentTurnResult> {
      std::unique_lock lock(mutex_);
      // Recorded and announced before the wait below, so wait_for_calls can return while this turn
      // is still being held.
      seen_.push_back(request);
      changed_.notify_all();
      // Waiting gives up the mutex, which lets seen, release and wait_for_calls run while the turn
      // is held. With hold_ false the predicate is true at once and the turn passes straight
      // through.
      changed_.wait(lock, [&] { return !hold_; });
      AgentTurnResult r;
      // Echoing the prompt lets a test tell which of several turns an answer belongs to.
      r.text = "answer to " + request.prompt;
      r.session_id = request.session_id;
      r.runtime_backend = "agent_session";
      return r;
    });
  }
  // Releases first so that a held callback can finish, then empties the hook so that later turns
  // do not call into a destroyed object.
  ~StandInBackend() {
    release();
    set_agent_session_backend({});
  }
  void hold() { std::lock_guard lock(mutex_); hold_ = true; }
  // Wakes all waiters, because held turns and wait_for_calls share one condition variable and
  // waking a single thread could pick the wrong one.
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  // Returns at once if n requests are already recorded. There is no time limit, so the turn must
  // have been started on another thread beforehand.
  void wait_for_calls(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return seen_.size() >= n; });
  }
  // Returns a copy, so the caller can read the requests without the lock while more arrive.
  std::vector<TurnRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  std::vector<TurnRequest> seen_;
};

// Waits up to 10 seconds for detached tasks before reading, so that lines they append are in the
// file. Each line is then parsed as one JSON value, and an empty file gives an empty vector.
std::vector<json> audit_lines(const orrivel::testing::TempHome& home) {
  EXPECT_TRUE(runtime::wait_detached_tasks(10s));
  std::vector<json> out;
  std::string text = read_file(home.state_dir() / "audit.log.jsonl");
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // When the last line has no newline, end is npos and the huge count is cut by substr to what
    // remains.
    out.push_back(json::parse(text.substr(at, end - at)));
    // Adding 1 to npos would wrap to 0 and start the loop over, so the end of the text is set
    // explicitly. For "a\nb", at goes 0, 2, 3 and the loop stops.
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Builds an entry that can be stopped, and through the optional pointer hands out a token with
// which the caller can watch for the stop after the entry has moved into the table.
ActiveTurn cancellable_entry(runtime::CancelToken* token = nullptr) {
  ActiveTurn turn;
  runtime::CancelSource source;
  // Taken before the move below, after which the local source no longer holds the cancel state.
  if (token) *token = source.token();
  turn.cancel = std::move(source);
  turn.started_at = runtime::Clock::now();
  return turn;
}

class Turns : public TempHomeTest {
 protected:
  // The table outlives the test, so an entry left behind would raise remaining_active in the tests
  // that follow.
  void TearDown() override { EXPECT_EQ(active_turn_count(), 0u) << "a test left a turn registered"; }
};

TEST_F(Turns, ADuplicateIdIsRefusedWhileTheFirstRunsAndAcceptedAfterIt) {
  StandInBackend backend;
  backend.hold();
  // The async policy matters: a deferred task would not start until get, and wait_for_calls below
  // would wait forever.
  auto first = std::async(std::launch::async, [] {
    return registry().invoke("agent_send_turn",
                             {{"prompt", "p1"}, {"ownerMessage", "m"}, {"sessionId", "s"}, {"turnId", "same"}});
  });
  backend.wait_for_calls(1);
  // Runs on the test thread while the backend is still holding, so a duplicate that got through
  // would block here instead of returning an error.
  auto second = registry().invoke("agent_send_turn",
                                  {{"prompt", "p2"}, {"ownerMessage", "m"}, {"sessionId", "s"}, {"turnId", "same"}});
  // EXPECT rather than ASSERT until the release: an early return would destroy the future before
  // the backend, and the future's destructor waits for a turn that is still held.
  EXPECT_EQ(page_form(second),
            R"({"kind":"duplicate_turn_id","message":"A turn with this id is already active.","debug":{"turnId":"same"}})");
  EXPECT_EQ(active_turn_count(), 1u);
  backend.release();
  auto done = first.get();
  ASSERT_TRUE(done) << page_form(done);
  EXPECT_EQ((*done)["text"], "answer to p1");
  EXPECT_EQ(done->dump(),
            R"({"text":"answer to p1","evidence":[],"run_id":null,"status":null,"summary":null,"session_id":"s",)"
            R"("latency_ms":0,"media_urls":[],"runtime_backend":"agent_session","shadow_backend":null,)"
            R"("terminal_state":null,"receipts":[],"steps":[],"notes":[]})");
  EXPECT_TRUE(registry().invoke("agent_send_turn",
                                {{"prompt", "p3"}, {"ownerMessage", "m"}, {"sessionId", "s"}, {"turnId", "same"}}));
}

// Nothing is held here, so the calls run one after another and seen[i] is the i-th call.
TEST_F(Turns, EachEntranceHandsOnItsSourceIngressOptionsAndId) {
  StandInBackend backend;
  const json opts = {{"binary", "b"}, {"timeout_secs", 7u}, {"runtime_backend", "x"}};
  // The prompt and the owner's message differ, so the source check below shows that the message
  // was recorded and not the prompt.
  auto typed = registry().invoke("agent_send_turn", {{"prompt", "typed"}, {"ownerMessage", "owner said"},
                                                     {"sessionId", "s1"}, {"opts", opts}, {"turnId", "t1"}});
  ASSERT_TRUE(typed) << page_form(typed);
  ASSERT_TRUE(registry().invoke("agent_send_voice_turn", {{"prompt", "spoken"}, {"sessionId", "s2"}}));
  // The spaces around the source name show that it is trimmed before it is matched to an ingress.
  ASSERT_TRUE(registry().invoke("agent_send_external_turn",
                                {{"prompt", "linked"}, {"sessionId", "s3"}, {"source", "  deep_link "}}));
  // With no source text in the sixth argument the prompt itself becomes the recorded source. The
  // next call passes "channel text", which is recorded in place of "routed".
  ASSERT_TRUE(run_agent_turn("owner", "gen-1", "job prompt", "s4", "agent_session", std::nullopt,
                             RequestIngress::scheduled));
  ASSERT_TRUE(run_agent_turn(std::nullopt, std::nullopt, "routed", "s5", std::nullopt, "channel text",
                             RequestIngress::paired_slack));
  auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 5u);

  struct Expect {
    const char* source;
    RequestIngress ingress;
  };
  const Expect expect[] = {{"owner said", RequestIngress::desktop_composer},
                           {"spoken", RequestIngress::voice},
                           {"linked", RequestIngress::deep_link},
                           {"job prompt", RequestIngress::scheduled},
                           {"channel text", RequestIngress::paired_slack}};
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_TRUE(seen[i].authorization) << i;
    const TurnAuthorization& auth = *seen[i].authorization;
    EXPECT_EQ(auth.source_sha256, sha256_hex(expect[i].source)) << i;
    EXPECT_EQ(auth.source_text, expect[i].source) << i;
    EXPECT_EQ(auth.ingress, expect[i].ingress) << i;
    EXPECT_EQ(auth.use_offset, 0u);
    EXPECT_FALSE(auth.request_grant);
    EXPECT_FALSE(auth.context_id);
  }
  EXPECT_EQ(seen[0].turn_id, "t1");
  EXPECT_EQ(seen[0].opts, (AgentSendOpts{"b", 7, std::nullopt, std::nullopt, "x"}));
  // The voice call gave no options, and they stay absent instead of becoming an empty set.
  EXPECT_FALSE(seen[1].opts);
  EXPECT_EQ(seen[3].authorization->owner_principal, "owner");
  EXPECT_EQ(seen[3].authorization->binding_generation, "gen-1");
  EXPECT_EQ(seen[3].opts, (AgentSendOpts{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "agent_session"}));
  // run_agent_turn fills opts even when no backend is named, so the field inside is what is empty;
  // the dereference relies on that.
  EXPECT_FALSE(seen[4].opts->runtime_backend);
  // Generated ids: "tx_" and digits only.
  for (size_t i = 1; i < seen.size(); ++i) {
    // Needed because a bare "tx_" would pass the digit search: starting at position 3 it finds
    // nothing and gives npos. The loop starts at 1 since the first call supplied its own id.
    ASSERT_GT(seen[i].turn_id.size(), 3u);
    EXPECT_EQ(seen[i].turn_id.substr(0, 3), "tx_");
    EXPECT_EQ(seen[i].turn_id.find_first_not_of("0123456789", 3), std::string::npos) << seen[i].turn_id;
  }
}

// The options' two wire forms, an object or an array of the five values in order, read alike.
TEST(SendOptions, TheObjectAndTheArrayFormReadAlike) {
  const AgentSendOpts full{"b", 7, "main", "high", "x"};
  // In the array form a null skips a position and missing trailing values are absent, so [null, 7]
  // sets just the timeout and [] sets nothing.
  const std::pair<json, AgentSendOpts> cases[] = {
      {{{"binary", "b"}, {"timeout_secs", 7u}, {"agent_id", "main"}, {"thinking", "high"}, {"runtime_backend", "x"}},
       full},
      {json::array({"b", 7u, "main", "high", "x"}), full},
      {json::array({nullptr, 7u}), AgentSendOpts{std::nullopt, 7, std::nullopt, std::nullopt, std::nullopt}},
      {json::array(), AgentSendOpts{}},
  };
  for (const auto& [opts, expected] : cases) EXPECT_EQ(send_opts_from_json(opts), expected) << opts.dump();
}

TEST_F(Turns, WithoutABackendEveryTurnEndsUnsupportedAndLeavesNoEntry) {
  auto r = begin_turn("p", "s", std::nullopt, "t", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), agent_runtime_unsupported());
  EXPECT_FALSE(r.error().debug);
  auto text = run_agent_turn(std::nullopt, std::nullopt, "p", "s", std::nullopt, std::nullopt, RequestIngress::scheduled);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "platform_unsupported: agent runtime is only wired for macOS + Windows in v0");
  EXPECT_EQ(active_turn_count(), 0u);
}

TEST_F(Turns, AStopReachesARunningTurnOnceAndIsAudited) {
  StandInBackend backend;
  backend.hold();
  auto turn = std::async(std::launch::async, [] {
    return registry().invoke("agent_send_turn",
                             {{"prompt", "p"}, {"ownerMessage", "m"}, {"sessionId", "s"}, {"turnId", "running"}});
  });
  backend.wait_for_calls(1);
  runtime::CancelToken stop = backend.seen()[0].stop;
  EXPECT_FALSE(stop.is_cancelled());

  auto first = registry().invoke("agent_cancel_active", {{"args", {{"turn_id", "running"}}}});
  // The stopped turn still counts as active, because cancelling signals it and does not remove it;
  // the held backend has not returned yet.
  EXPECT_EQ(page_form(first), R"({"turn_id":"running","cancelled":true,"remaining_active":1})");
  EXPECT_TRUE(stop.is_cancelled());
  auto second = registry().invoke("agent_cancel_active", {{"args", {{"turn_id", "running"}}}});
  // The turn is still registered but already cancelled, so a repeated stop reports false.
  EXPECT_EQ(page_form(second), R"({"turn_id":"running","cancelled":false,"remaining_active":1})");
  backend.release();
  ASSERT_TRUE(turn.get());

  auto lines = audit_lines(home);
  ASSERT_EQ(lines.size(), 2u);
  // Puts the successful stop first, since true compares greater than false, so the checks do not
  // depend on the order in which the two lines were written.
  std::sort(lines.begin(), lines.end(), [](const json& a, const json& b) {
    return a["details"]["cancelled"] > b["details"]["cancelled"];
  });
  EXPECT_EQ(lines[0]["summary"], "User stopped turn running");
  EXPECT_EQ(lines[0]["details"], (json{{"cancelled", true}, {"remaining_active", 1}, {"turn_id", "running"}}));
  EXPECT_EQ(lines[1]["summary"], "Stop request for turn running (no matching active turn)");
}

TEST_F(Turns, CancellationCountsOtherTurnsAndSparesAnUncancellableOne) {
  runtime::CancelToken token;
  ActiveTurn locked = cancellable_entry(&token);
  locked.uncancellable = true;
  // The entry moves into the table, which leaves the token as the test's view of whether it was
  // cancelled.
  ASSERT_TRUE(register_active_turn("locked", std::move(locked)));
  ASSERT_TRUE(register_active_turn("other", cancellable_entry()));
  EXPECT_FALSE(register_active_turn("other", cancellable_entry()));

  CancelTurnResult r = cancel_active_turn("locked");
  EXPECT_FALSE(r.cancelled);
  // Both entries count, including the one the request named. An unknown id below gives the same
  // count.
  EXPECT_EQ(r.remaining_active, 2u);
  EXPECT_FALSE(token.is_cancelled());
  r = cancel_active_turn("nobody");
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.remaining_active, 2u);

  unregister_active_turn("locked");
  unregister_active_turn("other");
  unregister_active_turn("other");  // absent: no error
  auto lines = audit_lines(home);
  // One line for each stop request, including the two that cancelled nothing; registering and
  // unregistering add none.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line["details"]["cancelled"], false);
}

// Takes argv by value so it can append the null pointer that ends the list. The caller has to
// collect the child with waitpid.
pid_t spawn_child(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv.data()), environ), 0);
  return pid;
}

TEST_F(Turns, AStopSignalsTheTurnsOwnProcessAndNeverAReapedOne) {
  // A live child: the stop ends it with SIGTERM.
  pid_t live = spawn_child({"sleep", "30"});
  auto process = TurnProcess::adopt_child(live);
  ASSERT_TRUE(process) << process.error().message;
  ActiveTurn turn = cancellable_entry();
  turn.process = std::move(*process);
  ASSERT_TRUE(register_active_turn("with-process", std::move(turn)));
  EXPECT_TRUE(cancel_active_turn("with-process").cancelled);
  int status = 0;
  // Blocks until the child ends. Without a signal, sleep would finish by itself after 30 seconds
  // and WIFSIGNALED would fail, so the test cannot hang here.
  ASSERT_EQ(waitpid(live, &status, 0), live);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  unregister_active_turn("with-process");

  // A child that was reaped: its pid may already belong to another program, so nothing is sent,
  // and the stop itself still counts.
  pid_t gone = spawn_child({"true"});
  // Adopted before waitpid, because even an exited child keeps its pid until it is reaped, so the
  // pid still names this child.
  auto reaped = TurnProcess::adopt_child(gone);
  ASSERT_TRUE(reaped);
  ASSERT_EQ(waitpid(gone, &status, 0), gone);
  EXPECT_FALSE(reaped->terminate());
  ActiveTurn later = cancellable_entry();
  later.process = std::move(*reaped);
  ASSERT_TRUE(register_active_turn("reaped", std::move(later)));
  EXPECT_TRUE(cancel_active_turn("reaped").cancelled);
  unregister_active_turn("reaped");
  // The result is dropped; the call is made so that detached tasks finish before the test ends.
  audit_lines(home);
}

TEST_F(Turns, ProgressIsACopyOfTheStoredRecord) {
  TurnProgress p;
  p.turnId = "t-progress";
  p.startedAtMs = 10;
  p.updatedAtMs = 20;
  p.iteration = 2;
  p.toolCallsAttempted = 3;
  p.toolCallsExecuted = 1;
  p.phase = "tools";
  p.lastTool = "files.read";
  p.modelState = "writing";
  p.modelWrittenChars = 42;
  TurnProgressStep step;
  step.sequence = 1;
  step.iteration = 2;
  step.tool = "files.read";
  step.status = "done";
  step.startedAtMs = 11;
  step.finishedAtMs = 12;
  p.steps.push_back(step);
  p.notes.push_back({2, "plan", "read first"});
  publish_turn_progress(p);
  auto answer = registry().invoke("agent_turn_progress", {{"args", {{"turn_id", "t-progress"}}}});
  // Fields not set above, such as lastStatus and argsPreview, are written as null, and the
  // counters checkpoints and stepsOmitted as 0.
  EXPECT_EQ(page_form(answer),
            R"({"turnId":"t-progress","startedAtMs":10,"updatedAtMs":20,"iteration":2,"toolCallsAttempted":3,)"
            R"("toolCallsExecuted":1,"checkpoints":0,"phase":"tools","lastTool":"files.read","lastStatus":null,)"
            R"("modelState":"writing","modelWrittenChars":42,"steps":[{"sequence":1,"iteration":2,"tool":"files.read",)"
            R"("argsPreview":null,"why":null,"status":"done","startedAtMs":11,"finishedAtMs":12,"outputPreview":null,)"
            R"("error":null,"proposalId":null}],"stepsOmitted":0,"notes":[{"iteration":2,"kind":"plan","text":"read first"}]})");
  // Ids are matched by exact case, and an unknown id answers null instead of an error.
  EXPECT_EQ(page_form(registry().invoke("agent_turn_progress", {{"args", {{"turn_id", "T-PROGRESS"}}}})), "null");
  // TearDown counts active turns and not progress records, so the test removes its own.
  remove_turn_progress("t-progress");
  EXPECT_EQ(page_form(registry().invoke("agent_turn_progress", {{"args", {{"turn_id", "t-progress"}}}})), "null");
}

// One error has two forms: JSON with a debug object for the page, and a short "kind: message"
// text. The id, space included, is repeated unchanged.
TEST_F(Turns, TheStopErrorsPageForm) {
  EXPECT_EQ(commands::error_json_text(to_command_error(stop_turn("t 1"))),
            R"({"kind":"cancelled","message":"Stopped by user (turn t 1).","debug":{"reason":"user_stop","turn_id":"t 1"}})");
  EXPECT_EQ(agent_error_text(stop_turn("t")), "cancelled: Stopped by user (turn t).");
}

TEST(RuntimeBackend, SelectionFollowsTheSetting) {
  struct Case {
    std::optional<std::string> value;
    const char* outcome;  // empty: agent_session
  };
  // Names match after trimming and without regard to case, but a hyphen does not stand for an
  // underscore. An empty value is unknown, not unset, and the error repeats the raw value with its
  // spaces.
  const Case cases[] = {
      {std::nullopt, ""},
      {"agent_session", ""},
      {"  AGENT_Session\t", ""},
      {"lumivane", ""},
      {"Lumivane_Agent_Session", ""},
      {" OpenClaw ", "OpenClaw legacy backend removed; use agent_session"},
      {"legacy", "OpenClaw legacy backend removed; use agent_session"},
      {"openclaw_legacy", "OpenClaw legacy backend removed; use agent_session"},
      {"", "unknown agent runtime backend: "},
      {" Agent-Session ", "unknown agent runtime backend:  Agent-Session "},
      {"\xff", ""},  // not Unicode: as if unset
  };
  for (const Case& c : cases) {
    ScopedEnv env("LUMIVANE_AGENT_RUNTIME_BACKEND", c.value);
    auto r = select_agent_runtime_backend();
    // The message after << is evaluated just when the check fails, so r.error() is not touched on
    // a success.
    if (*c.outcome == 0) EXPECT_TRUE(r) << c.value.value_or("<unset>") << ": " << r.error();
    else EXPECT_EQ(r.error(), c.outcome) << c.value.value_or("<unset>");
  }
}

TEST(RuntimeBackend, WithoutAHomeTheRuntimeDirectoryIsABootstrapFailure) {
  // A HOME of spaces alone counts as unset, which is why the detail below says that neither
  // variable is set.
  ScopedEnv home("HOME", "  ");
  ScopedEnv profile("USERPROFILE", std::nullopt);
  auto dir = agent_runtime_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(commands::error_json_text(to_command_error(dir.error())),
            "{\"kind\":\"runtime_bootstrap_failed\",\"message\":\"Lumivane couldn't finish setting up its local runtime "
            "automatically. We've logged the details and are looking into it. You can retry from Settings \xE2\x86\x92 "
            "Troubleshooting \xE2\x86\x92 Repair install, or reinstall from https://orrivel.studio/download.\","
            "\"debug\":{\"detected_pattern\":\"runtime_bootstrap_failed\",\"stderr_first_200\":\"neither HOME nor "
            "USERPROFILE is set\",\"stderr_prefix\":\"neither HOME nor USERPROFILE is set\"}}");
}

}  // namespace
}  // namespace orrivel::agent
