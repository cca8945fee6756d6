// The agent commands as the page meets them: each call runs the real `invoke` driver against a
// temporary HOME and is judged by its answer text and the audit lines it leaves.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::agent {
namespace {

using nlohmann::json;
using orrivel::testing::read_file;
using orrivel::testing::TempHomeTest;

// Keeps both forms: raw for tests that fix key order and spacing, value for those that look at
// single fields.
struct Answer {
  int exit_code;
  std::string raw;  // the answer text without its line feed
  json value;
};

Answer invoke(const std::string& name, const json& args = json::object()) {
  auto r = orrivel::testing::run_program({ORRIVEL_INVOKE_PATH, name, args.dump()});
  std::string raw = r.out;
  // Removes one line feed only, so an extra one would still show up in an exact comparison.
  if (!raw.empty() && raw.back() == '\n') raw.pop_back();
  // The last argument turns exceptions off. Output that isn't JSON gives a discarded value, and
  // the test can then fail on its own expectation with the raw text at hand.
  return Answer{r.exit_code, raw, json::parse(raw, nullptr, false)};
}

// Compared as text, so the order of the keys counts too.
constexpr const char* kUnsupported =
    R"({"kind":"platform_unsupported","message":"agent runtime is only wired for macOS + Windows in v0"})";

// Reads one JSON value per line. For "{}\n{}" the first search finds 2 and moves on to 3; the
// second finds nothing, takes the rest and stops at the end. A final line feed adds no empty
// entry, while a blank line in the middle would make the parse throw.
std::vector<json> audit_log_lines(const orrivel::testing::TempHome& home) {
  std::vector<json> out;
  std::string text = read_file(home.state_dir() / "audit.log.jsonl");
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // When no line feed is left, end - at is still a huge count, and substr cuts it at the end of
    // the text.
    out.push_back(json::parse(text.substr(at, end - at)));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Adds nothing to the base fixture except a suite name; the temporary HOME comes from there.
class AgentCommands : public TempHomeTest {};

TEST_F(AgentCommands, EveryTurnCommandChecksItsArgumentsThenEndsUnsupported) {
  struct Case {
    const char* command;
    json args;
    const char* answer;  // exact text, or a kind when it starts with '!'
  };
  // Sets several options at once plus an unknown key, which must be ignored and not refused.
  const json opts = {{"binary", "b"}, {"timeout_secs", 5}, {"agent_id", "a"}, {"thinking", "t"},
                     {"runtime_backend", "agent_session"}, {"ignored", 1}};
  // Well-formed calls run into the platform error, malformed ones stop earlier with invalid_args.
  // Options may be an object, an array in field order, or null, and an empty turnId is accepted. A
  // negative timeout and a numeric prompt have the wrong type. The source " local_ipc\t" passes
  // because surrounding whitespace is dropped.
  const Case cases[] = {
      {"agent_send_turn", {{"prompt", "p"}, {"ownerMessage", "m"}, {"sessionId", "s"}}, kUnsupported},
      {"agent_send_turn", {{"prompt", "p"}, {"ownerMessage", "m"}, {"sessionId", "s"}, {"opts", opts}, {"turnId", ""}},
       kUnsupported},
      {"agent_send_turn", {{"prompt", "p"}, {"ownerMessage", "m"}, {"sessionId", "s"}, {"opts", json::array({"b", 5})}},
       kUnsupported},
      {"agent_send_turn", {{"prompt", "p"}, {"sessionId", "s"}}, "!invalid_args"},
      {"agent_send_turn", {{"prompt", "p"}, {"ownerMessage", "m"}, {"sessionId", "s"}, {"opts", {{"timeout_secs", -1}}}},
       "!invalid_args"},
      {"agent_send_voice_turn", {{"prompt", "p"}, {"sessionId", "s"}, {"opts", nullptr}, {"turnId", nullptr}},
       kUnsupported},
      {"agent_send_voice_turn", {{"prompt", 5}, {"sessionId", "s"}}, "!invalid_args"},
      {"agent_send_external_turn", {{"prompt", "p"}, {"sessionId", "s"}, {"source", " local_ipc\t"}}, kUnsupported},
      {"agent_send_external_turn", {{"prompt", "p"}, {"sessionId", "s"}, {"source", "deep_link"}}, kUnsupported},
      {"agent_send_external_turn", {{"prompt", "p"}, {"sessionId", "s"}}, "!invalid_args"},
  };
  for (const Case& c : cases) {
    Answer a = invoke(c.command, c.args);
    EXPECT_EQ(a.exit_code, 1) << c.command << " " << c.args.dump();
    // Adding 1 to the pointer skips the '!' marker and leaves the bare kind.
    if (c.answer[0] == '!') EXPECT_EQ(a.value["kind"], c.answer + 1) << c.command << " " << c.args.dump() << a.raw;
    else EXPECT_EQ(a.raw, c.answer) << c.command << " " << c.args.dump();
  }
}

TEST_F(AgentCommands, ExternalTurnsRefuseEveryOtherProvenance) {
  // Apart from the trimming seen above, the match is exact: other letter case, an empty source, a
  // different known-looking name and trailing words are all refused.
  for (const char* source : {"LOCAL_IPC", "Deep_Link", "", "desktop_composer", "local_ipc x"}) {
    Answer a = invoke("agent_send_external_turn", {{"prompt", "p"}, {"sessionId", "s"}, {"source", source}});
    EXPECT_EQ(a.exit_code, 1);
    // This kind differs from both invalid_args and platform_unsupported, so the provenance check
    // sits between decoding and the start of a turn.
    EXPECT_EQ(a.raw, R"({"kind":"request_ingress_untrusted","message":"External turns accept only deep_link or )"
                     R"(local_ipc provenance."})")
        << "'" << source << "'";
  }
}

TEST_F(AgentCommands, ProgressAndCancellationOfATurnThatIsNotActive) {
  Answer progress = invoke("agent_turn_progress", {{"args", {{"turn_id", "t-1"}}}});
  EXPECT_EQ(progress.exit_code, 0);
  // An unknown turn is not an error: the command succeeds with null.
  EXPECT_EQ(progress.raw, "null");
  // The arguments may also come as an array in field order. The empty object in the next call
  // fails, because turn_id is required.
  EXPECT_EQ(invoke("agent_turn_progress", {{"args", json::array({"t-1"})}}).raw, "null");
  EXPECT_EQ(invoke("agent_turn_progress", {{"args", json::object()}}).value["kind"], "invalid_args");

  Answer cancel = invoke("agent_cancel_active", {{"args", {{"turn_id", "t-1"}, {"other", true}}}});
  EXPECT_EQ(cancel.exit_code, 0);
  // Cancelling a turn that isn't running succeeds as well and says so through cancelled being
  // false.
  EXPECT_EQ(cancel.raw, R"({"turn_id":"t-1","cancelled":false,"remaining_active":0})");
  // The struct has a single field, so an array of two elements is too long and is refused.
  EXPECT_EQ(invoke("agent_cancel_active", {{"args", json::array({"a", "b"})}}).value["kind"], "invalid_args");

  // The audit line comes from a task the command did not wait for; the driver lets it finish.
  auto lines = audit_log_lines(home);
  // All the calls above share one HOME, yet only the accepted cancellation leaves a line; progress
  // queries and the refused cancellation leave none.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "agent.turn.cancelled");
  EXPECT_EQ(lines[0]["severity"], "info");
  EXPECT_EQ(lines[0]["surface"], "overlay");
  EXPECT_EQ(lines[0]["summary"], "Stop request for turn t-1 (no matching active turn)");
  // Parsing into this JSON type sorts the keys, so the order here is alphabetical, unlike the
  // command's own answer above.
  EXPECT_EQ(lines[0]["details"].dump(), R"({"cancelled":false,"remaining_active":0,"turn_id":"t-1"})");
}

TEST_F(AgentCommands, RuntimeStatusAndBootstrap) {
  EXPECT_EQ(invoke("agent_runtime_status").raw,
            R"({"backend":"agent_session","message":"AgentSession-only runtime ready","ready":true})");

  // Collects the start time from two separate driver processes, to compare them after the loop.
  std::vector<uint64_t> stamps;
  for (int i = 0; i < 2; ++i) {
    Answer a = invoke("bootstrap_status");
    ASSERT_EQ(a.exit_code, 0) << a.raw;
    // Fixes the order of the leading keys up to the first value that changes with time.
    const std::string prefix = R"({"stage":"idle","message":"Bootstrap not started","startedAtMs":)";
    EXPECT_EQ(a.raw.substr(0, prefix.size()), prefix);
    // Nothing has happened since the idle state was created, so both times are the same.
    EXPECT_EQ(a.value["startedAtMs"], a.value["updatedAtMs"]);
    EXPECT_EQ(a.value["appVersion"], "0.2.76");
    EXPECT_EQ(a.value["osFamily"], "other");
    stamps.push_back(a.value["startedAtMs"].get<uint64_t>());
  }
  // Equality is allowed, since two quick runs can fall within one millisecond.
  EXPECT_LE(stamps[0], stamps[1]);
  // A lower bound that a current time given in seconds would miss by far, so it also checks the
  // unit.
  EXPECT_GT(stamps[0], 1'700'000'000'000u);

  Answer repair = invoke("bootstrap_repair");
  EXPECT_EQ(repair.exit_code, 1);
  // The error here is a bare JSON string, not an object with kind and message as for the agent
  // commands, so callers can't read a kind from it.
  EXPECT_EQ(repair.raw, R"("bootstrap_repair is not supported on this platform")");
}

}  // namespace
}  // namespace orrivel::agent
