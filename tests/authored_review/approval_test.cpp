// The owner's approval of an authored tool in process, through the review's commands, with the
// test authority and a steady clock the test moves: what an approval records, every way a
// challenge is refused and consumed, the tool or the ledger changing under the review, and two
// approvals racing for one review.
#include <algorithm>
#include <barrier>
#include <future>

#include "authored_review/review_support.h"
#include "bridge/authored_tools.h"
#include "bridge/local_tool_host.h"
#include "bridge/secure_random.h"
#include "bridge/self_healing.h"

namespace orrivel::authored_review_testing {
namespace {

using testing::read_file;
using testing::write_file;

using AuthoredApproval = ReviewTest;

// Tests compare the whole object, so an extra field in the answer would fail them as well.
json refusal(std::string kind, std::string message) { return {{"kind", kind}, {"message", message}}; }

// Used when the challenge text itself is wrong. kBound has the same kind but covers a correct
// challenge presented with another tool name or origin.
const std::string kMismatch = "the approval challenge does not match the active review; begin a new review";
const std::string kBound = "the approval challenge is bound to a different tool or origin; begin a new review";

TEST_F(AuthoredApproval, AnApprovalRecordsTheReviewedBytesAndTheToolIsApproved) {
  ASSERT_TRUE(self_healing::save_tool("count", "wc -l", "sh", "Counts lines."));
  const std::string source = read_file(tool_path("count.sh"));
  const std::string sha = sha256_hex(source);
  const std::uint64_t wall = now_ms();
  // Freezes the wall clock at one captured value, so the expiry and the approval time can be
  // compared exactly.
  wall_ms = [wall] { return wall; };

  const json review = begin("count.sh");
  ASSERT_TRUE(review.contains("challenge")) << review;
  EXPECT_EQ(review["state"], "never_approved");
  EXPECT_EQ(review["source"], source);
  EXPECT_EQ(review["contentSha256"], sha);
  // Milliseconds are cut to whole seconds before the 120-second lifetime is added: 1700000000999
  // ms gives 1700000000, and so 1700000120.
  EXPECT_EQ(review["challengeExpiresAtUnix"], wall / 1000 + 120);
  // The latch is open from begin until the approval ends, and is checked again as closed further
  // down.
  EXPECT_TRUE(approval_input_latch_open());

  const std::string answer = commands.call_text(
      "authored_tool_approve", {{"name", "count.sh"}, {"challenge", review["challenge"]}, {"confirmation", "voice"}});
  EXPECT_EQ(answer, json::object({{"approved", true},
                                  {"contentSha256", sha},
                                  {"description", "Counts lines."},
                                  {"origin", "local"},
                                  {"path", tool_path("count.sh").string()},
                                  {"tool", "count.sh"}})
                        .dump());
  // The ledger is compared byte for byte: two-space indent, this key order and no final newline.
  EXPECT_EQ(read_file(ledger()), "{\n  \"approvals\": {\n    \"count.sh\": {\n      \"contentSha256\": \"" + sha +
                                     "\",\n      \"approvedAtUnix\": " + std::to_string(wall / 1000) +
                                     ",\n      \"description\": \"Counts lines.\",\n      \"origin\": \"local\"\n"
                                     "    }\n  },\n  \"executionDisabled\": false\n}");
  // The challenge is marked consumed before the ledger is written, so a write that fails cannot
  // leave it usable again. Each event carries the hash of the reviewed source.
  EXPECT_EQ(step_ups(), (std::vector<StepUp>{{"agent.step_up.challenge_issued", "challenge_issued", "info", sha},
                                             {"agent.step_up.satisfied", "owner_confirmed_voice", "info", sha},
                                             {"agent.step_up.consumed", "approval_consumed_before_ledger_write",
                                              "info", sha}}));
  EXPECT_FALSE(approval_input_latch_open());

  // The agent's review now sees it approved and queues nothing.
  const fsys::path exe = home.path() / ".host-copy";
  // The review tool needs a pinned host, and a private copy of a small executable in the temporary
  // home provides one.
  fsys::copy_file("/bin/true", exe);
  auto pin = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(exe));
  ASSERT_TRUE(pin);
  auto reviewed = local_tool_broker::tools_authored_review_tool(*pin, "count.sh");
  ASSERT_TRUE(reviewed);
  EXPECT_EQ((*reviewed)["status"], "approved");
  EXPECT_TRUE(local_tool_broker::pending_authored_reviews().empty());

  // An approved tool, and one while execution is switched off, can be reviewed again.
  EXPECT_EQ(begin("count.sh")["state"], "approved");
  ASSERT_TRUE(commands.call("authored_tool_set_execution_disabled", {{"disabled", true}}).contains("executionDisabled"));
  EXPECT_EQ(begin("count.sh")["state"], "execution_disabled");
}

// The rows run in turn on one fixture, each beginning its own review. After each refusal the loop
// checks that the slot is empty, the latch is closed and a further attempt logs nothing.
TEST_F(AuthoredApproval, EveryRefusedChallengeIsConsumed) {
  write_file(tool_path("a.sh"), "echo a\n");
  write_file(tool_path("b.sh"), "echo b\n");
  // The hash of a.sh is expected even in the row that names b.sh, because the event describes the
  // tool under review and not the one named in the approval.
  const std::string sha = sha256_hex("echo a\n");
  struct Case {
    std::string label;
    // Begins what it needs and approves; gives the answer.
    std::function<json(AuthoredApproval&)> run;
    json expected;
    StepUp event;  // the last step-up line
  };
  const Case cases[] = {
      {"one character off",
       [](AuthoredApproval& t) {
         std::string c = t.begin("a.sh")["challenge"];
         // Picks a replacement that is sure to differ, and keeps the length so that the content is
         // what fails.
         c[17] = c[17] == '0' ? '1' : '0';
         return t.approve("a.sh", c);
       },
       refusal("approval_challenge_mismatch", kMismatch),
       {"agent.step_up.denied", "approval_challenge_mismatch", "warn", sha}},
      {"47 characters",
       [](AuthoredApproval& t) { return t.approve("a.sh", t.begin("a.sh")["challenge"].get<std::string>().substr(0, 47)); },
       refusal("approval_challenge_mismatch", kMismatch),
       {"agent.step_up.denied", "approval_challenge_mismatch", "warn", sha}},
      {"121 s on",
       [](AuthoredApproval& t) {
         const std::string c = t.begin("a.sh")["challenge"];
         // One second past the 120-second lifetime. This moves the test's steady clock, which the
         // loop resets afterwards.
         t.advance(std::chrono::seconds(121));
         return t.approve("a.sh", c);
       },
       refusal("approval_challenge_expired", "the approval challenge expired; begin a new review and inspect the source again"),
       {"agent.step_up.expired", "approval_challenge_expired", "info", sha}},
      {"another tool's name",
       [](AuthoredApproval& t) { return t.approve("b.sh", t.begin("a.sh")["challenge"]); },
       refusal("approval_challenge_mismatch", kBound),
       {"agent.step_up.denied", "approval_challenge_mismatch", "warn", sha}},
      {"another origin",
       [](AuthoredApproval& t) {
         // The tool and the challenge are right here and the origin alone differs.
         return t.approve("a.sh", t.begin("a.sh")["challenge"], {{"origin", "agent-authored"}});
       },
       refusal("approval_challenge_mismatch", kBound),
       {"agent.step_up.denied", "approval_challenge_mismatch", "warn", sha}},
      {"the first of two begins",
       [](AuthoredApproval& t) {
         const std::string first = t.begin("a.sh")["challenge"];
         // Besides checking that challenges differ, this second begin replaces the pending review,
         // which is what makes the first challenge stale.
         EXPECT_NE(t.begin("a.sh")["challenge"], first);
         return t.approve("a.sh", first);
       },
       refusal("approval_challenge_mismatch", kMismatch),
       {"agent.step_up.denied", "approval_challenge_mismatch", "warn", sha}},
      {"the latch lifted by hand",
       [](AuthoredApproval& t) {
         const std::string c = t.begin("a.sh")["challenge"];
         // The challenge is still pending and correct, so this shows that approval also requires
         // the open latch.
         close_approval_input_latch();
         return t.approve("a.sh", c);
       },
       refusal("approval_latch_required", "the approval input latch is no longer active; begin a new review"),
       {"agent.step_up.denied", "approval_latch_required", "warn", sha}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.run(*this), c.expected);
    ASSERT_FALSE(step_ups().empty());
    EXPECT_EQ(step_ups().back(), c.event);
    EXPECT_FALSE(approval_input_latch_open());
    // Consumed: nothing is left to approve, and asking writes nothing.
    const std::size_t lines = step_ups().size();
    // The dummy has the normal length of 48, and the answer is "required" instead of "mismatch",
    // which shows that no review is pending.
    EXPECT_EQ(approve("a.sh", std::string(48, '0')),
              refusal("approval_challenge_required", "begin a fresh authored-tool review before approving"));
    EXPECT_EQ(step_ups().size(), lines);
    // Undoes the 121-second step so that the next row starts from an unmoved clock.
    offset_s = 0;
  }
  // None of the refused attempts created a ledger.
  EXPECT_FALSE(fsys::exists(ledger()));

  // The same challenge twice: the second finds the slot empty and changes nothing.
  const std::string c = begin("a.sh")["challenge"];
  EXPECT_EQ(approve("a.sh", c)["approved"], true);
  const std::string written = read_file(ledger());
  const std::size_t lines = step_ups().size();
  EXPECT_EQ(approve("a.sh", c)["kind"], "approval_challenge_required");
  EXPECT_EQ(step_ups().size(), lines);
  EXPECT_EQ(read_file(ledger()), written);
}

TEST_F(AuthoredApproval, ChangesUnderTheReviewFailAfterTheChallengeIsConsumed) {
  const std::string before = "echo one\n";
  const std::string edited = "echo two\n";
  const std::string sha = sha256_hex(before);
  // Holds an approval for another tool in compact form. A successful approval writes indented
  // text, so even a rewrite with the same content would show up as changed bytes.
  const std::string prior_ledger =
      R"({"approvals":{"other.sh":{"contentSha256":"x","approvedAtUnix":1,"description":"d","origin":"local"}}})";
  struct Case {
    std::string label;
    std::function<void(AuthoredApproval&)> after_begin;
    std::string kind;
    std::string message_prefix;
  };
  // Each row makes its change between begin and approve. The message for an edited tool shows the
  // first 12 digits of the reviewed hash and of the current one.
  const Case cases[] = {
      {"the tool edited", [&](AuthoredApproval& t) { write_file(t.tool_path("t.sh"), edited); },
       "approval_content_changed",
       "t.sh changed after it was displayed for review (reviewed " + sha.substr(0, 12) + ", now " +
           sha256_hex(edited).substr(0, 12) + "); start a new review"},
      {"the tool removed", [](AuthoredApproval& t) { fsys::remove(t.tool_path("t.sh")); }, "invalid_argument",
       "no authored tool named t.sh (list them with tools.authored.list)"},
      {"the ledger broken", [](AuthoredApproval& t) { write_file(t.ledger(), "{"); }, "io_error",
       "the approval ledger at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both files are rewritten for each row, because the row before has edited or removed the tool
    // or broken the ledger.
    write_file(tool_path("t.sh"), before);
    write_file(ledger(), prior_ledger);
    const std::string challenge = begin("t.sh")["challenge"];
    c.after_begin(*this);
    // Read after the change, since one row damages the ledger itself; the comparison is about what
    // approve does to it.
    const std::string ledger_then = read_file(ledger());
    const json answer = approve("t.sh", challenge);
    EXPECT_EQ(answer["kind"], c.kind);
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with(c.message_prefix)) << answer;
    EXPECT_EQ(read_file(ledger()), ledger_then);
    const auto events = step_ups();
    // Guards the index below, where size() - 2 would wrap around for fewer than two events.
    ASSERT_GE(events.size(), 2u);
    // The consumed event comes before the denied one, so the failure arose after the review was
    // used up. Trying the same challenge again therefore finds nothing pending.
    EXPECT_EQ(events[events.size() - 2],
              (StepUp{"agent.step_up.consumed", "approval_consumed_before_ledger_write", "info", sha}));
    EXPECT_EQ(events.back(), (StepUp{"agent.step_up.denied", c.kind, "warn", sha}));
    EXPECT_EQ(approve("t.sh", challenge)["kind"], "approval_challenge_required");
    EXPECT_FALSE(approval_input_latch_open());
  }
}

TEST_F(AuthoredApproval, BeginRefusesWhatItCannotShowExactly) {
  // The byte 0xff cannot occur in valid UTF-8, so the source has no exact text to show.
  write_file(tool_path("bin.sh"), "echo \xff\n");
  local_tool_broker::add_pending_authored_review("bin.sh", "agent-authored");
  EXPECT_EQ(begin("bin.sh"), refusal("invalid_argument",
                                     "tool source is not valid UTF-8 and cannot be displayed exactly for approval"));
  // The refusal also drops the review queued above, and no challenge or event is produced.
  EXPECT_TRUE(local_tool_broker::pending_authored_reviews().empty());
  EXPECT_FALSE(approval_input_latch_open());
  EXPECT_TRUE(step_ups().empty());

  write_file(tool_path("ok.sh"), "echo ok\n");
  // Valid JSON, but an array instead of an object. begin refuses on it, so the approval below
  // finds no review even though its challenge has the right length.
  write_file(ledger(), "[]");
  EXPECT_EQ(begin("ok.sh")["kind"], "io_error");
  EXPECT_EQ(approve("ok.sh", std::string(48, 'a'))["kind"], "approval_challenge_required");
  EXPECT_FALSE(approval_input_latch_open());

  // Arguments the command layer refuses before the body runs.
  EXPECT_EQ(commands.call("authored_tool_begin_review", json::object())["kind"], "invalid_args");
  EXPECT_EQ(commands.call("authored_tool_approve", {{"name", "ok.sh"}})["kind"], "invalid_args");
}

TEST_F(AuthoredApproval, AFailedAuthorityEndsTheReviewWithADeniedEvent) {
  write_file(tool_path("t.sh"), "echo t\n");
  // Replaces the authority with one that fails. begin still issues a challenge with it in place,
  // so the failure comes out in approve.
  authority = [] { return Result<local_tool_authority::LocalToolAuthority>(fail("credential_unavailable", "no store")); };
  const std::string c = begin("t.sh")["challenge"];
  EXPECT_EQ(approve("t.sh", c), refusal("credential_unavailable", "no store"));
  EXPECT_EQ(step_ups().back(), (StepUp{"agent.step_up.denied", "credential_unavailable", "warn", sha256_hex("echo t\n")}));
  EXPECT_FALSE(approval_input_latch_open());
  // With the failing authority gone the same challenge is still refused, which shows that the
  // failed attempt used up the review.
  authority = nullptr;
  EXPECT_EQ(approve("t.sh", c)["kind"], "approval_challenge_required");
}

TEST_F(AuthoredApproval, OfTwoRacingApprovalsOneTakesTheReview) {
  write_file(tool_path("t.sh"), "echo t\n");
  const std::string c = begin("t.sh")["challenge"];
  // Both pass the first check before either takes the review.
  std::barrier both_authorised(2);
  // Each approval waits here until the other has arrived. One that did not ask for the authority
  // would leave the other waiting forever.
  authority = [&] {
    both_authorised.arrive_and_wait();
    return Result<local_tool_authority::LocalToolAuthority>(local_tool_authority::LocalToolAuthority{});
  };
  // Both must run on threads of their own: a deferred first call would wait at the barrier inside
  // get, before the second had started.
  auto one = std::async(std::launch::async, [&] { return approve("t.sh", c); });
  auto two = std::async(std::launch::async, [&] { return approve("t.sh", c); });
  std::vector<std::string> outcomes;
  for (const json& answer : {one.get(), two.get()})
    outcomes.push_back(answer.contains("approved") ? "approved" : answer["kind"].get<std::string>());
  // Either approval may win, so the outcomes are sorted; "approval_challenge_required" comes
  // before "approved".
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"approval_challenge_required", "approved"}));
  std::size_t consumed = 0;
  // The comparison adds 0 or 1, so this counts the consumed events; the losing approval must not
  // add one.
  for (const StepUp& s : step_ups()) consumed += s.kind == "agent.step_up.consumed";
  EXPECT_EQ(consumed, 1u);
}

TEST(authored_review_description, TheHeaderLineThatDescribesTheTool) {
  testing::TempHome home;
  // The description has two lines, and the first alone is expected back.
  ASSERT_TRUE(self_healing::save_tool("gen", "print(1)", "py", "Prints one.\nSecond line."));
  ASSERT_TRUE(self_healing::save_tool("mark", "console.log(1)", "js", "Logs one."));
  ASSERT_TRUE(self_healing::save_tool("shell", "echo hi", "sh", "Says hi."));
  auto saved = [&](const char* name) { return read_file(home.state_dir() / "tools" / name); };
  // Generated header lines, a shebang and "set -euo pipefail" are passed over, and the search ends
  // after eight lines. Leading blanks, slashes and hashes are stripped, as is a trailing carriage
  // return. The text is cut at 200 characters, so 300 become 200, and a line without a comment
  // marker can still serve. An invalid byte turns into U+FFFD, written here as ef bf bd.
  const std::pair<std::string, std::string> cases[] = {
      {saved("gen.py"), "Prints one."},
      {saved("mark.js"), "Logs one."},
      {saved("shell.sh"), "Says hi."},
      {"#!/bin/sh\n# orrivel self-healing tool: x\n# generated_at: 2026-01-01\n# Trims a log.\n", "Trims a log."},
      {"\n\n\n\n\n\n\n\n# ninth line\n", "(no description in the tool header)"},
      {"\n\n\n\n\n\n\n# eighth line\n", "eighth line"},
      {std::string(300, 'x'), std::string(200, 'x')},
      {"\t/ # \xc3\xa9t\xc3\xa9  \r\nnext\n", "\xc3\xa9t\xc3\xa9"},
      {"set -euo pipefail\n#!not first\n##\n", "(no description in the tool header)"},
      {"", "(no description in the tool header)"},
      {"# caf\xff\n", "caf\xef\xbf\xbd"},
  };
  for (const auto& [content, expected] : cases) EXPECT_EQ(authored_tools::tool_header_description(content), expected) << content;
}

}  // namespace
}  // namespace orrivel::authored_review_testing
