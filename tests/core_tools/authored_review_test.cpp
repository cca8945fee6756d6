// tools.authored.review on real files: the tool under `tools`, the owner's approval ledger beside
// it in `state`, the state derived from both and the review queue the executor fills.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "bridge/authored_tools.h"
#include "bridge/local_tool_broker/core_tools.h"
#include "bridge/secure_random.h"
#include "fifo_watchdog.h"
#include "support/temp_home.h"

namespace orrivel::local_tool_broker {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using orrivel::testing::write_file;

// Checks the authored-tool review against real files: each test writes a tool and sometimes an
// approval ledger into a temporary home, calls the review, and looks at both its answer and the
// review queue. The status comes from comparing the hash of the current source with the ledger,
// and a tool that may not run as it stands is queued. The queue lasts across tests and calls, so
// it is emptied before each test and between cases. This helper turns a result into "ok" or "kind:
// message", so that one string comparison covers both parts of an error.
template <class T>
std::string review_verdict(const Result<T>& r) {
  return r ? std::string("ok") : r.error().kind + ": " + r.error().message;
}

class ReviewFixture : public ::testing::Test {
 protected:
  // The review wants a host pin, so a private copy of a small system program is pinned; nothing
  // else touches that copy during the test. ASSERT stops the setup if pinning fails, before the
  // empty result is dereferenced.
  void SetUp() override {
    const fsys::path exe = home.path() / ".host-copy";
    fsys::copy_file("/bin/true", exe);
    auto made = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(exe));
    ASSERT_TRUE(made) << made.error().message;
    pin = *made;
    // Entries left by an earlier test would break the exact queue comparisons below.
    for (const auto& [name, origin] : pending_authored_reviews()) take_pending_authored_review(name);
  }
  fsys::path data() const { return home.state_dir(); }
  // Replaces the whole ledger with a single approval. The hash is passed in, not computed, so that
  // a case can approve bytes other than those on disk.
  void approve(const std::string& name, const std::string& sha, bool disabled = false) {
    json ledger = {{"approvals", {{name, {{"contentSha256", sha}, {"approvedAtUnix", 1700000000},
                                         {"description", "counts"}, {"origin", "local"}}}}},
                   {"executionDisabled", disabled}};
    write_file(data() / "state" / "tool-approvals.json", ledger.dump(2));
  }

  orrivel::testing::TempHome home;
  local_tool_host::HostPin pin;
};
using core_tools_review = ReviewFixture;

TEST_F(core_tools_review, StateFollowsTheLedgerAndTheExactBytes) {
  const std::string source = "#!/bin/sh\nwc -l\n";
  write_file(data() / "tools" / "count.sh", source);
  const std::string sha = sha256_hex(source);

  // With no ledger file at all the tool counts as never approved; a missing ledger is not an
  // error.
  auto fresh = tools_authored_review_tool(pin, "count.sh");
  ASSERT_TRUE(fresh) << review_verdict(fresh);
  EXPECT_EQ(*fresh, (json{{"bytes", source.size()},
                          {"contentSha256", sha},
                          {"path", (data() / "tools" / "count.sh").string()},
                          {"source", source},
                          {"status", "never_approved"},
                          {"tool", "count.sh"}}));
  // The queued origin is "agent-authored", whatever origin a ledger entry may name.
  EXPECT_EQ(pending_authored_reviews(), (std::map<std::string, std::string>{{"count.sh", "agent-authored"}}));
  // Taken out so that the first case below starts with an empty queue.
  take_pending_authored_review("count.sh");

  struct Case {
    std::string ledger_sha;
    bool disabled;
    std::string status;
    bool queued;
  };
  // The same file is reviewed under three ledgers. A matching hash alone gives "approved" and no
  // queue entry; the same matching hash with execution disabled gives "execution_disabled" and is
  // queued.
  const Case cases[] = {{sha, false, "approved", false},
                        {std::string(64, 'a'), false, "content_changed_since_approval", true},
                        {sha, true, "execution_disabled", true}};
  for (const Case& c : cases) {
    approve("count.sh", c.ledger_sha, c.disabled);
    auto reviewed = tools_authored_review_tool(pin, "count.sh");
    ASSERT_TRUE(reviewed) << review_verdict(reviewed);
    EXPECT_EQ((*reviewed)["status"], c.status);
    EXPECT_EQ(pending_authored_reviews().contains("count.sh"), c.queued) << c.status;
    take_pending_authored_review("count.sh");
  }
}

TEST_F(core_tools_review, RefusalsNameTheirCause) {
  // The byte 0xFF can never occur in UTF-8, so this file exists and is regular but cannot be shown
  // exactly.
  write_file(data() / "tools" / "bin.sh", std::string("echo \xff\n"));
  write_file(data() / "tools" / "ok.sh", "echo ok\n");
  fsys::create_directories(data() / "tools" / "dir.sh");
  // The names fail at different stages: the first four and the last on their spelling, the others
  // on what the tools folder holds. The explicit length 7 keeps the NUL and the x; without it the
  // string would end at "ok.sh", a file that exists and would be reviewed.
  const std::pair<std::string, std::string> names[] = {
      {"../secret", "invalid_argument: ../secret is not a plain tool file name"},
      {".hidden", "invalid_argument: .hidden is not a plain tool file name"},
      {"a\\b", "invalid_argument: a\\b is not a plain tool file name"},
      {std::string(129, 'n'), "invalid_argument: " + std::string(129, 'n') + " is not a plain tool file name"},
      {"missing.sh", "invalid_argument: no authored tool named missing.sh (list them with tools.authored.list)"},
      {"dir.sh", "invalid_argument: dir.sh is not a regular file in the tools folder"},
      {"bin.sh", "invalid_argument: tool source is not valid UTF-8 and cannot be displayed exactly for approval"},
      // The name ends at the NUL for the file system: it would be ok.sh reviewed under another name.
      {std::string("ok.sh\0x", 7), "invalid_argument: " + std::string("ok.sh\0x", 7) + " is not a plain tool file name"},
  };
  for (const auto& [name, expected] : names) EXPECT_EQ(review_verdict(tools_authored_review_tool(pin, name)), expected);
  {
    // A FIFO is no tool: the review answers at once instead of waiting on it.
    orrivel::testing::FifoWatchdog fifo(data() / "tools" / "pipe.sh");
    EXPECT_EQ(review_verdict(tools_authored_review_tool(pin, "pipe.sh")),
              "invalid_argument: pipe.sh is not a regular file in the tools folder");
    // Opening a FIFO for reading normally blocks until a writer appears, so the right message is
    // not enough: the watchdog must not have been needed.
    EXPECT_FALSE(fifo.fired());
  }

  const std::string ledger = (data() / "state" / "tool-approvals.json").string();
  // The reasons are compared word for word, positions included. In the last ledger the second key
  // ends at column 45: 1 for the brace, 19 for the first quoted key, 1 for the colon, 4 for true,
  // 1 for the comma and 19 for the repeated key.
  const std::pair<std::string, std::string> ledgers[] = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"approvals":{"ok.sh":{"contentSha256":"x","approvedAtUnix":1.5,"description":"d","origin":"o"}}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"approvals":{"ok.sh":{"approvedAtUnix":1}}})", "missing field `contentSha256`"},
      {R"({"executionDisabled":true,"executionDisabled":false})", "duplicate field `executionDisabled` at line 1 column 45"},
  };
  // ok.sh itself is fine, so the ledger alone makes these reviews fail; an unreadable ledger is an
  // error and is not treated as an empty one.
  for (const auto& [text, reason] : ledgers) {
    write_file(ledger, text);
    EXPECT_EQ(review_verdict(tools_authored_review_tool(pin, "ok.sh")),
              "io_error: the approval ledger at " + ledger + " is unreadable (" + reason +
                  "); no authored tool will run until it is repaired or deleted")
        << text;
  }
  // Unknown keys are the owner's business, not a fault.
  write_file(ledger, R"({"approvals":{},"note":"kept by hand"})");
  EXPECT_TRUE(tools_authored_review_tool(pin, "ok.sh"));
  // Only ok.sh is queued, by the one review that succeeded. None of the refusals above left an
  // entry.
  EXPECT_EQ(pending_authored_reviews().size(), 1u);
}

}  // namespace
}  // namespace orrivel::local_tool_broker
