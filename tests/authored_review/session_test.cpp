// The owner's review as the overlay and the agent meet it, in one `dispatch --session` process per
// test on a fresh HOME: tools saved and queued by the agent's own tools, the review's commands, the
// pause they set on the agent's effects and the step-up lines they leave. No approval can pass here:
// the tenant credential store refuses every request.
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "authored_review/review_support.h"
#include "bridge/clock.h"
#include "support/fake_program.h"
#include "support/keyring.h"

namespace orrivel::authored_review_testing {
namespace {

using namespace std::chrono_literals;

// Drives the owner's review through real session processes: `run` feeds a list of requests to one
// process and returns its answers by position, so `a[7]` answers the eighth request. The review
// queue and the open review last only as long as that process, while saved tools, the ledger and
// the audit log stay in the HOME. Steps that need the same queue or open review therefore have to
// share one list; a second `run` starts without them.
class ReviewSession : public testing::TempHomeTest {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }

  // One answer per line given.
  std::vector<json> run(const std::vector<json>& lines) {
    // dump() escapes newlines inside strings, so a request stays on one line even when it carries
    // script text.
    std::string input;
    for (const json& line : lines) input += line.dump() + "\n";
    auto r = testing::run_program({ORRIVEL_DISPATCH_PATH, "--session"}, input, 120s);
    std::vector<json> answers;
    std::istringstream out(r.out);
    // An answer that is not strict JSON becomes null instead of being skipped, which keeps later
    // answers at the index of their request.
    for (std::string line; std::getline(out, line);) answers.push_back(orrivel::json::parse_strict(line).value_or(json()));
    EXPECT_EQ(answers.size(), lines.size()) << r.out << r.err;
    // The count check does not stop the test, so a short reply is padded with nulls and the fixed
    // indexes in the tests stay inside the vector.
    answers.resize(lines.size());
    return answers;
  }
  static json tool(std::string name, json args) { return {{"tool", std::move(name)}, {"args", std::move(args)}}; }
  static json command(std::string name, json args = json::object()) {
    return {{"command", std::move(name)}, {"args", std::move(args)}};
  }
  // The tool is stored under its name plus the extension: `save("beta")` is `beta.sh` in later
  // requests.
  static json save(std::string name) {
    return tool("tools.authored.save",
                {{"name", std::move(name)}, {"extension", "sh"}, {"content", "echo hi"}, {"description", "Says hi."}});
  }
  static json pending_of(std::initializer_list<const char*> names) {
    json out = json::array();
    for (const char* n : names) out.push_back({{"name", n}, {"origin", "agent-authored"}});
    return out;
  }
  // Reads the whole log of the HOME, so events from earlier `run` calls in the same test are
  // included.
  std::vector<StepUp> step_ups() const { return step_ups_in(home.state_dir()); }
};

// Saving alone queues nothing; asking for a review does, and the repeated request for beta.sh adds
// no second entry. Begin takes beta.sh out of the queue and pauses the agent. The first end lifts
// the pause; a second end, with nothing open, also answers null and logs nothing.
TEST_F(ReviewSession, BeginPausesTheAgentUntilTheReviewEnds) {
  const json skill = tool("skills.save", {{"name", "note"}, {"content", "just text"}});
  const auto a = run({save("beta"), save("Alpha"), command("authored_tool_pending_reviews"),
                      tool("tools.authored.review", {{"name", "beta.sh"}}),
                      tool("tools.authored.review", {{"name", "beta.sh"}}),
                      tool("tools.authored.review", {{"name", "Alpha.sh"}}), command("authored_tool_pending_reviews"),
                      command("authored_tool_begin_review", {{"name", "beta.sh"}}), command("authored_tool_pending_reviews"),
                      skill, command("authored_tool_end_review"), skill, command("authored_tool_end_review"),
                      command("authored_tool_pending_reviews")});
  // Read after the process has ended, so it is no earlier than the issue of the challenge; the
  // upper bound on the expiry rests on this order.
  const std::uint64_t now_secs = orrivel::now_secs();
  EXPECT_EQ(a[1]["approval"], "not_required") << a[1];
  EXPECT_EQ(a[2], json::array());
  EXPECT_EQ(a[3]["status"], "never_approved") << a[3];
  EXPECT_EQ(a[6], pending_of({"Alpha.sh", "beta.sh"}));

  const json& review = a[7];
  EXPECT_EQ(review["state"], "never_approved") << review;
  // The queue entry said `agent-authored`, but begin was given no origin and the review reports
  // `local`.
  EXPECT_EQ(review["origin"], "local");
  EXPECT_EQ(review["source"], a[0]["source"]);
  EXPECT_TRUE(std::regex_match(review.value("challenge", ""), std::regex("[0-9a-f]{48}"))) << review;
  const auto expiry = review.value("challengeExpiresAtUnix", std::uint64_t{0});
  // With a challenge issued at 998 and the clock read at 1000, the expiry is 1118: not above 1120,
  // and 1118 + 120 is not below 1120. A missing expiry reads as 0, which passes here but fails the
  // next check.
  EXPECT_LE(expiry, now_secs + 120);
  EXPECT_GE(expiry + 120, now_secs + 120);  // within the two minutes the session took
  EXPECT_EQ(a[8], pending_of({"Alpha.sh"}));

  EXPECT_EQ(a[9]["kind"], "halt_lease_expired") << a[9];
  EXPECT_TRUE(a[10].is_null());
  EXPECT_EQ(a[11]["name"], "note") << a[11];
  EXPECT_TRUE(a[12].is_null());
  EXPECT_EQ(a[13], pending_of({"Alpha.sh"}));  // ending the review does not queue it again

  const std::string sha = a[0]["contentSha256"];
  EXPECT_EQ(step_ups(), (std::vector<StepUp>{{"agent.step_up.challenge_issued", "challenge_issued", "info", sha},
                                             {"agent.step_up.denied", "user_denied", "warn", sha}}));
}

TEST_F(ReviewSession, NoApprovalPassesTheAuthorityHere) {
  const auto a = run({save("t"), command("authored_tool_begin_review", {{"name", "t.sh"}})});
  // Stops here if begin failed, because reading a missing key from a const json is undefined.
  ASSERT_TRUE(a[1].contains("challenge")) << a[1];
  const auto b = run({command("authored_tool_approve", {{"name", "t.sh"}, {"challenge", a[1]["challenge"]}})});
  // Another process: no review is active there.
  EXPECT_EQ(b[0]["kind"], "approval_challenge_required") << b[0];

  const auto c = run({command("authored_tool_begin_review", {{"name", "t.sh"}}),
                      command("authored_tool_approve", {{"name", "t.sh"}, {"challenge", "x"}}),
                      command("authored_tool_approve", {{"name", "t.sh"}, {"challenge", "x"}}),
                      tool("skills.save", {{"name", "after"}, {"content", "text"}})});
  // `x` is not the issued challenge, yet the answer names the credential: the authority is asked
  // before the challenge is compared. The failure also ends the review, so the second approve
  // finds none and the agent can save again.
  EXPECT_EQ(c[1]["kind"], "credential_unavailable") << c[1];
  EXPECT_EQ(c[2]["kind"], "approval_challenge_required") << c[2];
  EXPECT_EQ(c[3]["name"], "after") << c[3];
  const std::string sha = a[0]["contentSha256"];
  // The first process exits with its review open and adds no denial, and an approve with no active
  // review logs nothing.
  EXPECT_EQ(step_ups(), (std::vector<StepUp>{{"agent.step_up.challenge_issued", "challenge_issued", "info", sha},
                                             {"agent.step_up.challenge_issued", "challenge_issued", "info", sha},
                                             {"agent.step_up.denied", "credential_unavailable", "warn", sha}}));
  EXPECT_FALSE(fsys::exists(home.state_dir() / "state" / "tool-approvals.json"));
}

// Begin is refused once for source that cannot be displayed and once for a ledger that cannot be
// read. Neither refusal leaves a pause, as the skill saved right after shows, nor a step-up event.
TEST_F(ReviewSession, WhatCannotBeShownIsNeverReviewed) {
  // The queued tool rewritten with bytes that are not UTF-8 (by another authored tool, in the same
  // process as its queue entry).
  const fsys::path target = home.state_dir() / "tools" / "t.sh";
  // The shell's printf turns `\377` into the byte 0xFF, which never occurs in valid UTF-8.
  const json writer = tool("tools.authored.save", {{"name", "spoil"},
                                                   {"extension", "sh"},
                                                   {"content", "printf 'echo \\377\\n' > '" + target.string() + "'"},
                                                   {"description", "Spoils t."}});
  const auto a = run({save("t"), tool("tools.authored.review", {{"name", "t.sh"}}), writer,
                      tool("tools.authored.run", {{"name", "spoil.sh"}, {"args", json::array()}}),
                      command("authored_tool_begin_review", {{"name", "t.sh"}}), command("authored_tool_pending_reviews"),
                      tool("skills.save", {{"name", "free"}, {"content", "text"}})});
  EXPECT_EQ(a[1]["status"], "never_approved") << a[1];
  EXPECT_EQ(a[3]["exitCode"], 0) << a[3];
  EXPECT_EQ(a[4], (json{{"kind", "invalid_argument"},
                        {"message", "tool source is not valid UTF-8 and cannot be displayed exactly for approval"}}));
  // The refused begin has still used up the queue entry.
  EXPECT_EQ(a[5], json::array());
  EXPECT_EQ(a[6]["name"], "free") << a[6];

  testing::write_file(home.state_dir() / "state" / "tool-approvals.json", "{");
  const auto b = run({save("u"), command("authored_tool_begin_review", {{"name", "u.sh"}}),
                      tool("skills.save", {{"name", "still"}, {"content", "text"}})});
  EXPECT_EQ(b[1]["kind"], "io_error") << b[1];
  EXPECT_EQ(b[2]["name"], "still") << b[2];
  EXPECT_TRUE(step_ups().empty());
}

}  // namespace
}  // namespace orrivel::authored_review_testing
