/*
 * Drives the standing auto-approval commands through a command registry and compares their answers
 * with the ledger and audit log they leave in a temporary home. Enabling or disabling a tool reads
 * the ledger, changes it, writes it back and appends an audit line, while listing only reads. A
 * ledger that cannot be parsed blocks both commands and keeps its bytes. The remaining tests cover
 * the label table behind the ledger's action text and a separate marker file whose write failures
 * are only printed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "bridge/clock.h"
#include "bridge/json_strict.h"
#include "bridge/material_approvals.h"
#include "bridge/weak_entropy_rotation.h"
#include "lib/core/commands.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

using testing::read_file;
using testing::write_file;

// Keeps the permission, set-id and sticky bits and drops the file type. A failed stat gives 0, so
// an absent file cannot match the modes expected below.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class AutoApprovals : public testing::TempHomeTest {
 protected:
  void SetUp() override { register_material_approvals_commands(registry_); }
  std::filesystem::path ledger() const { return home.state_dir() / "state" / "material-auto-approvals.json"; }
  // The tool name is passed as JSON, not as a string, so that a test can also send a value of the
  // wrong type. The record sits under an args key, as the command expects it.
  Result<commands::Answer> set(const nlohmann::json& tool, bool enabled) {
    return registry_.invoke("material_auto_approval_set", {{"args", {{"toolName", tool}, {"enabled", enabled}}}});
  }
  Result<commands::Answer> list() { return registry_.invoke("material_auto_approval_list", nlohmann::json::object()); }
  // The audit log holds one JSON object per line in the order written, so the index of an entry
  // matches the order of the set calls that produced it.
  std::vector<nlohmann::json> audits() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(home.state_dir() / "audit.log.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  commands::CommandRegistry registry_;
};

// Listing must stay free of side effects: with no ledger it answers an empty array and does not
// even create the state directory.
TEST_F(AutoApprovals, ListingWithoutALedgerCreatesNothing) {
  auto listed = list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(json::dump_compact(*listed), "[]");
  EXPECT_FALSE(std::filesystem::exists(home.state_dir()));
}

TEST_F(AutoApprovals, EnableTrimsLabelsSortsAndWritesOwnerOnly) {
  const std::uint64_t before = now_ms();
  auto first = set("  vault.get \t", true);
  ASSERT_TRUE(first) << first.error().message;
  // The name starts with an ideographic space, U+3000, so trimming has to cover Unicode white
  // space. It is enabled second but listed first, because entries are sorted by tool name.
  auto second = set("\u3000files.deletePermanent ", true);
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0]["toolName"], "files.deletePermanent");
  EXPECT_EQ((*second)[0]["actionLabel"], "Permanently delete files");
  EXPECT_EQ((*second)[1]["toolName"], "vault.get");
  EXPECT_EQ((*second)[1]["actionLabel"], "Read a stored credential");
  EXPECT_GE((*second)[0]["enabledAtMs"].get<std::uint64_t>(), before);

  // Written in the stored format: two-space indentation, declared key order, no final line feed.
  const std::string stored = read_file(ledger());
  // The times come from the clock, so they are taken from the answer and spliced into the expected
  // text, which lets the whole file be compared byte for byte.
  const std::string t0 = std::to_string((*second)[0]["enabledAtMs"].get<std::uint64_t>());
  const std::string t1 = std::to_string((*second)[1]["enabledAtMs"].get<std::uint64_t>());
  EXPECT_EQ(stored,
            "{\n  \"version\": 1,\n  \"approvals\": [\n    {\n      \"toolName\": \"files.deletePermanent\",\n"
            "      \"actionLabel\": \"Permanently delete files\",\n      \"enabledAtMs\": " +
                t0 +
                "\n    },\n    {\n      \"toolName\": \"vault.get\",\n      \"actionLabel\": \"Read a stored "
                "credential\",\n      \"enabledAtMs\": " +
                t1 + "\n    }\n  ]\n}");
  EXPECT_EQ(mode_of(ledger()), 0600u);
  EXPECT_EQ(mode_of(ledger().parent_path()), 0700u);
  // No temporary file may remain beside the ledger once the write is done.
  EXPECT_FALSE(std::filesystem::exists(ledger().string() + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(ledger().parent_path() / "material-auto-approvals.json.tmp"));
  // A fresh listing reads the ledger again, so equality shows that the answer to the set call is
  // what was stored.
  EXPECT_EQ(json::dump_compact(*list()), json::dump_compact(*second));

  auto lines = audits();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["kind"], "agent.step_up.auto_approval_enabled");
  EXPECT_EQ(lines[1]["severity"], "info");
  EXPECT_EQ(lines[1]["surface"], "authorization");
  EXPECT_EQ(lines[1]["summary"], "Owner enabled standing auto-approval for files.deletePermanent");
  EXPECT_EQ(lines[1]["details"], (nlohmann::json{{"toolName", "files.deletePermanent"},
                                                 {"actionLabel", "Permanently delete files"},
                                                 {"enabled", true}}));
}

TEST_F(AutoApprovals, ToolNameRules) {
  // The prefix has 2 characters and the filler 126, which makes exactly 128, the longest accepted
  // name. One more x makes 129 and is refused.
  const std::string dotted128 = "a." + std::string(126, 'x');
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {dotted128, true}, {dotted128 + "x", false},        {"", false}, {" \t\n", false}, {"nodot", false},
      {"made.up", true}, {"  " + dotted128 + "  ", true},  // the limit applies after trimming
  };
  for (const auto& c : cases) {
    auto r = set(c.name, true);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(),
                (ErrorRecord{"invalid_argument", "toolName must be a tool name such as files.deletePermanent"}));
    }
  }
  auto listed = list();
  ASSERT_TRUE(listed);
  // Three calls were accepted but only two rows exist, since the padded name trims to one already
  // stored. The refused names left nothing behind. An unknown but well-formed name such as made.up
  // is kept under the default label.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["toolName"], dotted128);
  EXPECT_EQ((*listed)[1]["actionLabel"], "Perform a high-risk action");
  // The command layer refuses an ill-typed record before the body runs.
  EXPECT_EQ(set(7, true).error().kind, "invalid_args");
}

// The ledger is written by hand to show what the reader tolerates: another version number, unknown
// keys, an entry given as an array in field order, and a repeated tool name. Reading alone keeps
// all three entries.
TEST_F(AutoApprovals, DisableRewritesAndDuplicatesCollapse) {
  write_file(ledger(),
             R"({"version":0,"extra":1,"approvals":[{"toolName":"mcp.call","actionLabel":"old","enabledAtMs":1},)"
             R"(["mcp.call","older",2],{"toolName":"git.rewrite","actionLabel":"Rewrite","enabledAtMs":3,"x":0}]})");
  auto read = read_auto_approvals(ledger());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->version, 0u);
  EXPECT_EQ(read->approvals.size(), 3u);

  auto enabled = set("mcp.call", true);
  ASSERT_TRUE(enabled);
  // Enabling replaces both mcp.call entries with a single new one, so three entries become two,
  // and the label comes from the current table rather than from the old text.
  ASSERT_EQ(enabled->size(), 2u);
  EXPECT_EQ((*enabled)[0]["toolName"], "git.rewrite");
  EXPECT_EQ((*enabled)[1]["actionLabel"], "Call an external MCP tool");

  auto disabled = set("mcp.call", false);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->size(), 1u);
  auto none = set("never.enabled", false);  // no entry: still rewritten and audited
  ASSERT_TRUE(none);
  // The hand-written file said version 0, so reading 1 here shows that a rewrite stamps the
  // current version.
  EXPECT_EQ(read_auto_approvals(ledger())->version, 1u);
  auto lines = audits();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2]["kind"], "agent.step_up.auto_approval_revoked");
  EXPECT_EQ(lines[2]["summary"], "Owner revoked standing auto-approval for never.enabled");
  EXPECT_EQ(lines[2]["details"]["enabled"], false);
}

// Each case is one way for parsing to fail, and its reason must appear word for word in the error.
// In the last one the object ends at column 28 and the stray x stands at column 30. Setting must
// stop at the failed read, because writing a new ledger over the damaged one would lose whatever
// approvals it still held.
TEST_F(AutoApprovals, DamagedLedgerIsAnErrorAndIsNeverOverwritten) {
  struct Case {
    std::string bytes, reason;
  } cases[] = {
      {"{not json", "key must be a string at line 1 column 2"},
      {R"({"version":1})", "missing field `approvals`"},
      {R"({"version":-1,"approvals":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":1,"approvals":[{"toolName":"a.b","actionLabel":"x"}]})", "missing field `enabledAtMs`"},
      {R"({"version":1,"approvals":[]} x)", "trailing characters at line 1 column 30"},
  };
  for (const auto& c : cases) {
    write_file(ledger(), c.bytes);
    const std::string expected = "the auto-approval ledger at " + ledger().string() + " is unreadable (" + c.reason +
                                 "); no action will be auto-approved until it is repaired or removed";
    EXPECT_EQ(list().error().message, expected) << c.bytes;
    EXPECT_EQ(list().error().kind, "io_error");
    EXPECT_EQ(set("vault.get", true).error().message, expected);
    EXPECT_EQ(read_file(ledger()), c.bytes);
  }
  // A refused change must leave no audit line, or the log would claim an approval that never took
  // effect.
  EXPECT_TRUE(audits().empty());
}

TEST_F(AutoApprovals, WriteAndHomeFailures) {
  // The state directory cannot be made where a file stands.
  write_file(home.state_dir() / "state", "a file");
  auto blocked = set("vault.get", true);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, "io_error");
  // The plain file in the directory's place can stop either the reading of the ledger or the
  // creation of its directory, so both message prefixes are accepted.
  EXPECT_TRUE(blocked.error().message.starts_with("read ") || blocked.error().message.starts_with("create "))
      << blocked.error().message;

  // HOME is removed last, as the first half needs it. The path is worked out again on each call,
  // so listing now fails before it touches a file.
  unsetenv("HOME");
  EXPECT_EQ(list().error(), (ErrorRecord{"no_home", "no HOME/USERPROFILE to keep approvals under"}));
  EXPECT_EQ(auto_approvals_path().error().kind, "no_home");
}

TEST(ActionLabels, TableAndDefault) {
  EXPECT_EQ(material_action_label("security.rotateDeviceIdentity"), "Rotate this device's identity");
  EXPECT_EQ(material_action_label("browser.fillSensitive"), "Fill a sensitive field in the managed browser");
  EXPECT_EQ(material_action_label("tools.authored.approve"), "Approve an authored tool");
  // Only the capital letter differs from vault.get, which has its own label, so this shows that
  // matching is case-sensitive.
  EXPECT_EQ(material_action_label("Vault.get"), "Perform a high-risk action");  // exact names only
}

TEST(WeakEntropyMarker, WritesAndReplacesTheMarker) {
  testing::TempHome home;
  auto path = weak_entropy_marker_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home.state_dir() / "weak-entropy-rotation-v1.json");
  const std::uint64_t before = now_ms();
  // The writer returns nothing to check, so the test has to read the file back.
  write_weak_entropy_marker(*path, false, false);
  auto first = nlohmann::json::parse(read_file(*path));
  EXPECT_EQ(first["slackCleared"], false);
  EXPECT_EQ(first["telegramCleared"], false);
  // The first flag stands for Telegram and the second for Slack, the reverse of their order in the
  // file: passing true then false must store slackCleared as false and telegramCleared as true.
  // Comparing the full text also proves that the earlier marker was replaced, not appended to.
  write_weak_entropy_marker(*path, true, false);
  const std::string stored = read_file(*path);
  const auto marker = nlohmann::json::parse(stored);
  const std::uint64_t at = marker["rotatedAtMs"];
  EXPECT_GE(at, before);
  EXPECT_EQ(stored, "{\"reason\":\"pairing codes minted from the clock on Windows before v0.2.39\",\"rotatedAtMs\":" +
                        std::to_string(at) + ",\"slackCleared\":false,\"telegramCleared\":true}");

  unsetenv("HOME");
  EXPECT_FALSE(weak_entropy_marker_path());
}

// The marker is best effort: a failed write must neither throw nor stop the caller. A regular file
// stands where the parent directory should be, which yields the system's not-a-directory error.
TEST(WeakEntropyMarker, FailureGoesOnlyToStandardError) {
  testing::TempHome home;
  write_file(home.path() / "blocker", "a file where the data directory should be");
  const auto path = home.path() / "blocker" / "weak-entropy-rotation-v1.json";
  ::testing::internal::CaptureStderr();
  // Capturing has to begin before this call, since the printed line is the only sign of the
  // failure.
  write_weak_entropy_marker(path, true, true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[weak-entropy] could not write marker: Not a directory\n");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace orrivel
