// agents.run's child persona runs: which run the parent authorization selects, the thread each
// runs on, the bounded wait, how the child's outcome comes back, and what a caller sees on this
// platform through the real agent module with and without a saved persona.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/local_tool_broker/persona_runner.h"
#include "bridge/runtime.h"
#include "support/temp_home.h"

namespace orrivel::local_tool_broker {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;

template <class T>
std::string verdict(const Result<T>& r) {
  return r ? std::string("ok") : r.error().kind + ": " + r.error().message;
}

class PersonaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = home.path() / ".host-copy";
    fsys::copy_file("/bin/true", exe);
    auto made = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(exe));
    ASSERT_TRUE(made) << made.error().message;
    pin = *made;
  }
  void spoil_pin() {
    std::ofstream out(exe, std::ios::app);
    out << "changed";
  }
  static ParentGrant grant() {
    ParentGrant g;
    g.standingGrant = std::make_shared<const StandingGrantHandle>();
    return g;
  }
  static InvocationEnvelope envelope(std::string name, std::string request) {
    InvocationEnvelope e;
    e.toolName = "agents.run";
    e.args = {{"name", std::move(name)}, {"request", std::move(request)}};
    return e;
  }

  orrivel::testing::TempHome home;
  fsys::path exe;
  local_tool_host::HostPin pin;
};
using persona_runner = PersonaFixture;

// Stand-in child runs that note where they ran and what they were handed.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> seen;
  std::expected<std::string, std::string> authorized_outcome = "done";
  Result<std::string> plain_outcome = std::string("done");

  ChildPersonaRuns runs() {
    return {[this](std::string_view name, std::string_view request, const agent::InvocationContext& context) {
              std::lock_guard lock(mutex);
              seen.push_back(runtime::current_thread_name() + " " + std::string(name) + " " + std::string(request) +
                             (context.authorization ? " with grant" : " without grant"));
              return authorized_outcome;
            },
            [this](std::string_view name, std::string_view request) {
              std::lock_guard lock(mutex);
              seen.push_back(runtime::current_thread_name() + " " + std::string(name) + " " + std::string(request));
              return plain_outcome;
            }};
  }
};

TEST(persona_runner_result, ErrorTextSplitsAtTheFirstSeparator) {
  const std::pair<std::string, std::string> cases[] = {
      {"invalid_request: no saved sub-agent named 'x'; call agents.list to see saved personas",
       "invalid_request|no saved sub-agent named 'x'; call agents.list to see saved personas"},
      {"io_failed: read AGENT.md for 'x': Permission denied", "io_failed|read AGENT.md for 'x': Permission denied"},
      {"no separator at all", "subagent_failed|no separator at all"},
      {"kind:no blank", "subagent_failed|kind:no blank"},
      {": empty kind", "|empty kind"},
  };
  for (const auto& [text, expected] : cases) {
    auto result = child_persona_result(std::unexpected(text));
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().kind + "|" + result.error().message, expected) << text;
  }
  EXPECT_EQ(*child_persona_result(std::string("the answer")), "the answer");
}

TEST_F(persona_runner, EachRunOnItsOwnThreadWithItsAuthorization) {
  Recorder recorder;
  const ChildPersonaRuns runs = recorder.runs();
  ChildPersonaOptions options;
  options.runs = &runs;

  auto plain = run_child_persona(pin, "critic", "review this", std::monostate{}, options);
  ASSERT_TRUE(plain) << verdict(plain);
  EXPECT_EQ(plain->dump(), R"({"agent":"critic","response":"done"})");

  auto granted = run_child_persona(pin, "critic", "review this", grant(), options);
  ASSERT_TRUE(granted) << verdict(granted);

  ParentGrant with_request = grant();
  with_request.requestAuthorization.emplace();
  with_request.requestAuthorization->grant.useLimit = 4;
  ASSERT_TRUE(run_child_persona(pin, "critic", "again", with_request, options));

  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"self-healing-agents.run critic review this",
                                                     "agents-run critic review this without grant",
                                                     "agents-run critic again with grant"}));
  EXPECT_NE(runtime::current_thread_name(), "agents-run");
}

TEST_F(persona_runner, OutcomesComeBackAsTheChildGaveThem) {
  Recorder recorder;
  const ChildPersonaRuns runs = recorder.runs();
  ChildPersonaOptions options;
  options.runs = &runs;
  recorder.authorized_outcome = std::unexpected("platform_unsupported: agent runtime: not here");
  EXPECT_EQ(verdict(run_child_persona(pin, "a", "r", grant(), options)),
            "platform_unsupported: agent runtime: not here");
  recorder.plain_outcome = fail("io_failed", "platform_unsupported: x");
  EXPECT_EQ(verdict(run_child_persona(pin, "a", "r", std::monostate{}, options)), "io_failed: platform_unsupported: x");
}

TEST_F(persona_runner, RefusalComesBeforeThePinAndAFailingPinRunsNothing) {
  Recorder recorder;
  const ChildPersonaRuns runs = recorder.runs();
  ChildPersonaOptions options;
  options.runs = &runs;
  spoil_pin();
  const ParentAuthorization refusal =
      ErrorRecord{"subagent_recursion_denied", "a sub-agent cannot delegate to another sub-agent"};
  EXPECT_EQ(verdict(agents_run_tool(pin, refusal, envelope("a", "r"), options)),
            "subagent_recursion_denied: a sub-agent cannot delegate to another sub-agent");
  for (const ParentAuthorization& parent : {ParentAuthorization{std::monostate{}}, ParentAuthorization{grant()}}) {
    auto result = agents_run_tool(pin, parent, envelope("a", "r"), options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, "host_integrity_failed");
  }
  EXPECT_TRUE(recorder.seen.empty());
}

TEST_F(persona_runner, WaitIsBoundedAndAChildThatDiesIsReported) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ChildPersonaRuns runs{[gate, finished](std::string_view, std::string_view, const agent::InvocationContext&)
                            -> std::expected<std::string, std::string> {
                          while (!*gate) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                          *finished = true;
                          return "late";
                        },
                        [](std::string_view, std::string_view) -> Result<std::string> {
                          throw std::runtime_error("child died");
                        }};
  ChildPersonaOptions options;
  options.runs = &runs;
  options.wait = std::chrono::milliseconds(100);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(verdict(run_child_persona(pin, "slow", "r", grant(), options)),
            "runtime_failed: join child persona: no outcome within 100 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The abandoned child still ends on its own.
  *gate = true;
  for (int i = 0; i < 400 && !*finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(*finished);

  EXPECT_EQ(verdict(run_child_persona(pin, "dies", "r", std::monostate{}, options)),
            "io_failed: join temporary runtime for agents.run: receiving on a closed channel");
}

TEST_F(persona_runner, OnThisPlatformThroughTheAgentModule) {
  const std::string unsaved_authorized =
      "invalid_request: no saved sub-agent named 'critic'; call agents.list to see saved personas or agents.save "
      "to create one";
  const std::string unsaved_plain =
      "invalid_request: no saved sub-agent named 'critic' (save one with --cli-agent-save first)";
  EXPECT_EQ(verdict(agents_run_tool(pin, grant(), envelope("critic", "review"))), unsaved_authorized);
  EXPECT_EQ(verdict(agents_run_tool(pin, std::monostate{}, envelope("critic", "review"))), unsaved_plain);

  orrivel::testing::write_file(home.state_dir() / "agents" / "critic" / "AGENT.md", "You review drafts.");
  EXPECT_EQ(verdict(agents_run_tool(pin, grant(), envelope("critic", "review"))),
            "platform_unsupported: agent runtime is only wired for macOS + Windows in v0");
  EXPECT_EQ(verdict(agents_run_tool(pin, std::monostate{}, envelope("critic", "review"))),
            "io_failed: platform_unsupported: agent runtime is only wired for macOS + Windows in v0");
  EXPECT_EQ(verdict(agents_run_tool(pin, std::monostate{}, envelope("../x", "review"))),
            "invalid_request: name \"../x\" contains characters outside [A-Za-z0-9._-]");
}

TEST(persona_runner_parent, WhatTheCallHandsItsChild) {
  DispatchContext ctx;
  InvocationEnvelope e;
  e.sequence = 7;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(parent_authorization_for(ctx, e)));

  ctx.standingGrant.emplace();
  ctx.standingGrant->record.grantId = "standing-1";
  ctx.ownerSourceText = "please";
  auto plain = parent_authorization_for(ctx, e);
  ASSERT_TRUE(std::holds_alternative<ParentGrant>(plain));
  EXPECT_EQ(std::get<ParentGrant>(plain).standingGrant->record.grantId, "standing-1");
  EXPECT_EQ(std::get<ParentGrant>(plain).ownerSourceText, "please");

  struct Case {
    std::optional<std::string> job;
    bool refused;
  };
  const Case cases[] = {{std::nullopt, false},       {"agent-run", false},      {"agent-run:", true},
                        {"agent-run:critic:1", true}, {"job-agent-run:", false}, {"Agent-run:x", false}};
  for (const Case& c : cases) {
    ctx.requestAuthorization.emplace();
    ctx.requestAuthorization->grant.jobId = c.job;
    ctx.priorGrantUses = 2;
    ctx.grantSequenceBase = 5;
    auto parent = parent_authorization_for(ctx, e);
    if (c.refused) {
      ASSERT_TRUE(std::holds_alternative<ErrorRecord>(parent)) << c.job.value_or("-");
      EXPECT_EQ(std::get<ErrorRecord>(parent).kind, "subagent_recursion_denied");
    } else {
      ASSERT_TRUE(std::holds_alternative<ParentGrant>(parent)) << c.job.value_or("-");
      // Uses 0 and 1 before the session, then sequences 5, 6 and this one, 7.
      EXPECT_EQ(std::get<ParentGrant>(parent).usesSpent, 5u);
    }
  }
}

}  // namespace
}  // namespace orrivel::local_tool_broker
