// The approval ledger: its two commands through `invoke` on fresh HOMEs, the file they leave,
// the strict reader's refusals as the commands and the runner meet them, and in process the
// locked changes of many threads, a writer killed inside its write, and where a run waits.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/authored_tools.h"
#include "bridge/authored_tools/runner.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_host.h"
#include "bridge/runtime.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel::authored_tools {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// Checks the approval ledger from two sides. The command tests start the invoke program afresh for
// each call, so state passes between calls only through files, and they compare exact output, file
// text and modes. The later tests call the ledger functions directly to reach overlapping changes,
// failed steps and a writer killed midway. Entries made by `approval_of_version` carry their
// version number, which lets those tests recognise lost or mixed data. The last test runs an
// authored tool and looks at which threads the process had meanwhile.
struct LedgerAnswer {
  int exit_code;
  std::string out;
  // Output that is not strict JSON becomes null, and asking that null for a key with a default
  // throws, so the test fails there.
  json value() const {
    auto parsed = ::orrivel::json::parse_strict(out);
    return parsed ? *parsed : json();
  }
};

LedgerAnswer ledger_invoke(const std::string& command, const std::string& args = "{}") {
  const auto r = testing::run_program({ORRIVEL_INVOKE_PATH, command, args}, {}, std::chrono::seconds(60));
  return {r.exit_code, r.out};
}

// The mask drops the file type and keeps the permission and special bits. A path that cannot be
// read gives 0, which matches none of the expected modes.
mode_t ledger_mode_of(const fsys::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class ApprovalLedgerCommands : public testing::TempHomeTest {
 protected:
  fsys::path ledger() const { return home.state_dir() / "state" / "tool-approvals.json"; }
};

// A missing ledger reads as no approvals with execution enabled. The first switch has to create
// the state folder, its subfolder and the file, each open to the owner only.
TEST_F(ApprovalLedgerCommands, TheSwitchWritesTheFileTheListingAndTheRunnerRead) {
  EXPECT_EQ(ledger_invoke("authored_tool_list_approvals").out, "{\"approvals\":{},\"executionDisabled\":false}\n");
  EXPECT_FALSE(fsys::exists(home.state_dir())) << "listing creates nothing";

  auto on = ledger_invoke("authored_tool_set_execution_disabled", R"({"disabled":true})");
  ASSERT_EQ(on.exit_code, 0) << on.out;
  EXPECT_EQ(on.out, "{\"executionDisabled\":true}\n");
  // The file is indented and has no final newline, unlike the command's one-line answer.
  EXPECT_EQ(read_file(ledger()), "{\n  \"approvals\": {},\n  \"executionDisabled\": true\n}");
  EXPECT_EQ(ledger_mode_of(ledger()), 0600u);
  EXPECT_EQ(ledger_mode_of(ledger().parent_path()), 0700u);
  EXPECT_EQ(ledger_mode_of(home.state_dir()), 0700u);
  EXPECT_FALSE(fsys::exists(ledger().string() + ".tmp"));
  EXPECT_FALSE(fsys::exists(ledger().parent_path() / "tool-approvals.json.tmp"));
  EXPECT_EQ(ledger_invoke("authored_tool_list_approvals").out, "{\"approvals\":{},\"executionDisabled\":true}\n");

  auto off = ledger_invoke("authored_tool_set_execution_disabled", R"({"disabled":false})");
  EXPECT_EQ(off.out, "{\"executionDisabled\":false}\n");
  // Switching back writes an explicit false; the key is not removed.
  EXPECT_EQ(read_file(ledger()), "{\n  \"approvals\": {},\n  \"executionDisabled\": false\n}");

  auto missing = ledger_invoke("authored_tool_set_execution_disabled", "{}");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.value().value("kind", ""), "invalid_args") << missing.out;
}

// The names are stored out of order, the fields are shuffled and one time is negative. The listing
// sorts tools and fields by key, while the file sorts tools by name but keeps the declared field
// order, so the two texts differ for the same data.
TEST_F(ApprovalLedgerCommands, ApprovalsAreListedSortedAndKeptThroughASwitch) {
  write_file(ledger(), R"({"executionDisabled": false, "note": "dropped on the next write", "approvals": {
    "z.sh": {"origin": "local", "description": "last", "approvedAtUnix": -1, "contentSha256": "bb", "extra": 1},
    "a.py": {"contentSha256": "aa", "approvedAtUnix": 1700000000, "description": "first", "origin": "remote"}}})");
  auto listed = ledger_invoke("authored_tool_list_approvals");
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  EXPECT_EQ(listed.out,
            R"({"approvals":{"a.py":{"approvedAtUnix":1700000000,"contentSha256":"aa","description":"first",)"
            R"("origin":"remote"},"z.sh":{"approvedAtUnix":-1,"contentSha256":"bb","description":"last",)"
            R"("origin":"local"}},"executionDisabled":false})"
            "\n");

  // The switch rewrites the whole file from what it read, so both approvals have to survive a
  // change that does not concern them.
  ASSERT_EQ(ledger_invoke("authored_tool_set_execution_disabled", R"({"disabled":true})").exit_code, 0);
  // The declared order, the unknown keys gone.
  EXPECT_EQ(read_file(ledger()),
            "{\n  \"approvals\": {\n    \"a.py\": {\n      \"contentSha256\": \"aa\",\n      \"approvedAtUnix\": "
            "1700000000,\n      \"description\": \"first\",\n      \"origin\": \"remote\"\n    },\n    \"z.sh\": {\n"
            "      \"contentSha256\": \"bb\",\n      \"approvedAtUnix\": -1,\n      \"description\": \"last\",\n"
            "      \"origin\": \"local\"\n    }\n  },\n  \"executionDisabled\": true\n}");
}

// Each refused text must give the same kind of error from the reading and the writing command, and
// the file must keep its bytes. `{}` is the one accepted text: missing keys take their defaults,
// whereas an explicit null for `approvals` is refused.
TEST_F(ApprovalLedgerCommands, AnUnreadableLedgerStopsBothCommandsAndIsLeftAsItIs) {
  struct Case {
    const char* label;
    std::string text;
    std::string reason;  // "" when it parses
  };
  // Leaves out `approvedAtUnix` so that a case can put its own value in front. It already has a
  // description, so the case that adds another gets a duplicate field.
  const std::string entry = R"("contentSha256": "aa", "description": "d", "origin": "local")";
  const std::vector<Case> cases = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"null", "null", "invalid type: null, expected struct ApprovalLedger"},
      {"null approvals", R"({"approvals": null})", "invalid type: null, expected a map"},
      {"braces", "{}", ""},
      {"fraction", R"({"approvals": {"t.sh": {"approvedAtUnix": 1.5, )" + entry + "}}}", "expected i64"},
      {"2^63", R"({"approvals": {"t.sh": {"approvedAtUnix": 9223372036854775808, )" + entry + "}}}", "expected i64"},
      {"no origin", R"({"approvals": {"t.sh": {"contentSha256": "aa", "approvedAtUnix": 1, "description": "d"}}})",
       "missing field `origin`"},
      {"two descriptions",
       R"({"approvals": {"t.sh": {"approvedAtUnix": 1, "description": "e", )" + entry + "}}}", "duplicate field"},
      {"a tool twice",
       R"({"approvals": {"t.sh": {"approvedAtUnix": 1, )" + entry + R"(}, "t.sh": {"approvedAtUnix": 2, )" + entry +
           "}}}",
       "duplicate field"},
      {"text after", "{} {}", "trailing characters"},
  };
  for (const Case& c : cases) {
    // Written anew for each case, because the switch replaces the file whenever the text parses.
    write_file(ledger(), c.text);
    auto listed = ledger_invoke("authored_tool_list_approvals");
    auto switched = ledger_invoke("authored_tool_set_execution_disabled", R"({"disabled":true})");
    if (c.reason.empty()) {
      EXPECT_EQ(listed.exit_code, 0) << c.label << listed.out;
      EXPECT_EQ(switched.exit_code, 0) << c.label << switched.out;
      // Here the switch has rightly rewritten the file, so the check for unchanged bytes below
      // does not apply.
      continue;
    }
    for (const LedgerAnswer* a : {&listed, &switched}) {
      EXPECT_EQ(a->exit_code, 1) << c.label;
      const json error = a->value();
      EXPECT_EQ(error.value("kind", ""), "io_error") << c.label << a->out;
      const std::string message = error.value("message", "");
      EXPECT_TRUE(message.starts_with("the approval ledger at " + ledger().string() + " is unreadable (")) << message;
      // Only the reason varies by case; the path before it and the advice after it are fixed parts
      // of the message.
      EXPECT_NE(message.find(c.reason), std::string::npos) << c.label << ": " << message;
      EXPECT_TRUE(message.ends_with("); no authored tool will run until it is repaired or deleted")) << message;
    }
    EXPECT_EQ(read_file(ledger()), c.text) << c.label << ": the switch must not repair the file";
  }
}

// ---- In process ----

class ApprovalLedgerWrites : public testing::TempHomeTest {
 protected:
  fsys::path data() const { return home.state_dir(); }
};

ToolApproval approval_of_version(std::int64_t n) {
  return {std::string(64, static_cast<char>('a' + n % 6)), n, "version " + std::to_string(n), "local"};
}

// Each thread adds entries under names of its own, so a change overwritten by another thread shows
// up as a missing name and not as a harmless replacement.
TEST_F(ApprovalLedgerWrites, OverlappingChangesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counts need no lock; they are read after the
  // joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto changed = change_approval_ledger(data(), [&](ApprovalLedger& ledger) {
          // True for i = 4, 9, 14, 19 and 24, which makes five toggles and twenty approvals per
          // thread. A toggle depends on the value just read, so a single lost one would leave 39
          // and the flag true.
          if (i % 5 == 4) ledger.executionDisabled = !ledger.executionDisabled;
          else ledger.approvals["t" + std::to_string(t) + "-" + std::to_string(i) + ".sh"] = approval_of_version(i);
        });
        if (!changed) ++failures[t];
      }
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;

  auto ledger = read_approval_ledger(data());
  ASSERT_TRUE(ledger) << ledger.error().message;
  // 8 * (25 - 5) = 160 entries.
  EXPECT_EQ(ledger->approvals.size(), static_cast<std::size_t>(kThreads * (kEach - kEach / 5)));
  // 40 toggles from false: back where it started.
  EXPECT_FALSE(ledger->executionDisabled);
  // Checked before the lookup, since operator[] on the map would insert an empty entry for a
  // missing name. 23 % 5 is 3, so this step added an approval and did not toggle.
  ASSERT_TRUE(ledger->approvals.contains("t7-23.sh"));
  EXPECT_EQ(ledger->approvals["t7-23.sh"].description, "version 23");
  EXPECT_FALSE(fsys::exists(data() / "state" / "tool-approvals.json.tmp"));
}

// `[]` is valid JSON but not a ledger object. The change must stop at the read, before the
// callback runs, or a damaged file would be replaced by a nearly empty one.
TEST_F(ApprovalLedgerWrites, AChangeOfAnUnreadableLedgerWritesNothing) {
  write_file(data() / "state" / "tool-approvals.json", "[]");
  bool called = false;
  auto changed = change_approval_ledger(data(), [&](ApprovalLedger&) { called = true; });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, "io_error");
  EXPECT_FALSE(called);
  EXPECT_EQ(read_file(data() / "state" / "tool-approvals.json"), "[]");
}

TEST_F(ApprovalLedgerWrites, WriteFailuresNameTheirStep) {
  // The ledger's folder is a file: nothing can be made below it.
  write_file(data() / "state", "not a folder");
  auto blocked = write_approval_ledger(data(), ApprovalLedger{});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, "io_error");
  EXPECT_TRUE(blocked.error().message.starts_with("mkdir " + (data() / "state").string() + ": ")) << blocked.error().message;
  // Clears the first obstacle; otherwise the next case would fail at the same mkdir and never
  // reach the rename.
  fsys::remove(data() / "state");

  // A folder where the ledger goes: the temporary is written, the rename refused.
  fsys::create_directories(data() / "state" / "tool-approvals.json" / "inside");
  auto renamed = write_approval_ledger(data(), ApprovalLedger{});
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().message.starts_with("rename into " + (data() / "state" / "tool-approvals.json").string() +
                                                  ": "))
      << renamed.error().message;
}

// Version n of a ledger: n entries, each stamped n, so a torn or mixed file cannot pass for one.
ApprovalLedger ledger_version(std::int64_t n) {
  ApprovalLedger ledger;
  // The size changes with n as well: version 1 has 201 entries, version 299 has 499 and version
  // 300 is back to 200. Old text left behind by a shorter write would therefore be noticed.
  for (std::int64_t i = 0; i < 200 + n % 300; ++i)
    ledger.approvals["tool-" + std::to_string(i) + ".sh"] = approval_of_version(n);
  ledger.executionDisabled = n % 2 == 1;
  return ledger;
}

// A child process writes version after version until it is killed at a varying moment, and the
// parent then reads what is left. Any complete version will do, since the parent cannot know how
// far the child came.
TEST_F(ApprovalLedgerWrites, AWriterKilledInsideItsWriteLeavesTheOldOrTheNewLedger) {
  // Gives the first round a ledger to find even if its child dies before finishing a write.
  ASSERT_TRUE(write_approval_ledger(data(), ledger_version(1)));
  // The fixed seed repeats the same sequence of delays, but where in a write the kill lands still
  // depends on scheduling.
  std::mt19937 rng(20261217);
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop ends only by the kill or by a failed write. _exit leaves at once, without running
      // the parent's exit handlers or test teardown in the copy.
      for (std::int64_t n = 2;; ++n)
        if (!write_approval_ledger(data(), ledger_version(n))) ::_exit(3);
    }
    ::usleep(std::uniform_int_distribution<int>(500, 30000)(rng));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that gave up with status 3 did not die by signal, so a write error is not mistaken
    // for a successful kill. This also covers later rounds, whose writers start from whatever the
    // killed one left.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";

    auto ledger = read_approval_ledger(data());
    ASSERT_TRUE(ledger) << round << ": " << ledger.error().message;
    ASSERT_FALSE(ledger->approvals.empty());
    // Takes the version from the first entry and rebuilds that whole version to compare with. If
    // it says 57, there must be 257 entries, execution must be disabled and every entry must be
    // stamped 57.
    const std::int64_t n = ledger->approvals.begin()->second.approvedAtUnix;
    const ApprovalLedger whole = ledger_version(n);
    EXPECT_EQ(ledger->approvals.size(), whole.approvals.size()) << round;
    EXPECT_EQ(ledger->executionDisabled, whole.executionDisabled) << round;
    for (const auto& [name, approval] : ledger->approvals) {
      EXPECT_EQ(approval.approvedAtUnix, n) << round << " " << name;
      EXPECT_EQ(approval.description, "version " + std::to_string(n)) << round;
    }
  }
}

// Off the application's pool the run waits on a thread of its own; a pool worker runs it itself.
// The script lists the threads of the process that started it.
TEST_F(ApprovalLedgerWrites, ARunTakesTheAuthoredToolThreadOnlyOffThePool) {
  write_file(data() / "tools" / "threads.sh", "#!/bin/sh\ncat /proc/$PPID/task/*/comm\n");
  auto pin = local_tool_host::pin_host_read_only(local_tool_host::host_attestor());
  ASSERT_TRUE(pin) << pin.error().message;

  // Called from the test's own thread, which is not a pool worker, so the waiting thread must
  // appear in the script's list.
  auto direct = exec_tools_authored_run(*pin, "threads.sh", {});
  ASSERT_TRUE(direct) << direct.error().kind << ": " << direct.error().message;
  // The kernel keeps 15 bytes of the name.
  EXPECT_NE((*direct)["stdout"].get<std::string>().find("authored-tool-r\n"), std::string::npos) << *direct;

  // The lambda borrows `pin`, which is fine because get() below waits for the run while `pin` is
  // still in scope.
  auto submitted = runtime::default_pool().submit([&] { return exec_tools_authored_run(*pin, "threads.sh", {}); });
  ASSERT_TRUE(submitted);
  auto on_worker = submitted->get();
  ASSERT_TRUE(on_worker) << on_worker.error().message;
  // The thread of the direct run must be gone by now too, as the list covers the whole process.
  EXPECT_EQ((*on_worker)["stdout"].get<std::string>().find("authored-tool-r"), std::string::npos) << *on_worker;
  // Without this, a script that failed before listing anything would also pass the check for a
  // missing name.
  EXPECT_EQ((*on_worker)["exitCode"], 0);
}

}  // namespace
}  // namespace orrivel::authored_tools
