// The preflights as a call meets them through the whole dispatcher: one `dispatch` process per
// call against the test HOME, its answer on stdout and its records in the ledger.
#include "bridge/json_strict.h"
#include "bridge/local_tool_ledger.h"
#include "preflights/preflights_fixture.h"
#include "support/fake_program.h"
#include "support/keyring.h"

#include "bridge/text.h"
#include "bridge/vault.h"

namespace orrivel::preflight_testing {
namespace {

nlohmann::json dispatch(const std::string& tool, const nlohmann::json& args) {
  auto r = testing::run_program({ORRIVEL_DISPATCH_PATH, tool, args.dump()}, {}, std::chrono::seconds(60));
  auto parsed = json::parse_strict(r.out);
  EXPECT_TRUE(parsed) << r.out << r.err;
  return parsed ? *parsed : nlohmann::json();
}

// outcome and error kind ("-" for none) of every ledger record, in order.
std::vector<std::pair<std::string, std::string>> ledger_rows(const testing::TempHome& home) {
  std::vector<std::pair<std::string, std::string>> out;
  auto db = local_tool_ledger::open_ledger_connection(home.state_dir() / "local-tool-broker" / "v1" / "ledger.sqlite3");
  EXPECT_TRUE(db);
  if (!db) return out;
  auto stmt = db->prepare("SELECT record_json FROM audit_events ORDER BY rowid");
  while (*stmt->step()) {
    auto r = *json::parse_strict(stmt->column_text(0));
    out.emplace_back(r["outcome"].get<std::string>(),
                     r["errorKind"].is_string() ? r["errorKind"].get<std::string>() : std::string("-"));
  }
  return out;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

class PreflightDriver : public testing::TempHomeTest {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }
};

TEST_F(PreflightDriver, MaterialCallsStopAsProposalsOnTheCapturedFacts) {
  testing::write_file(home.path() / "old.txt", "bye");
  {
    auto db = vault::open_vault_db();
    ASSERT_TRUE(db);
    ASSERT_TRUE(vault::init_vault_schema(*db));
    ASSERT_TRUE(db->execute("INSERT INTO entries (name, username, password_cipher, created_at) VALUES ('bank', 'me', x'00', 3)"));
  }
  const fs::path repo = home.path() / "proj";
  testing::make_git_repo(repo, "topic");

  auto deletion = dispatch("files.deletePermanent", {{"path", "~/old.txt"}});
  auto target = files::inspect_delete_target((home.path() / "old.txt").string(), false);
  ASSERT_TRUE(target);
  EXPECT_EQ(deletion["toolName"], "files.deletePermanent") << deletion.dump();
  EXPECT_EQ(deletion["hostFacts"], host_facts_value(host_facts_from(*target)));

  auto read = dispatch("vault.get", {{"name", "bank"}, {"purpose", "pay the rent"}});
  auto identity = vault::vault_entry_identity("bank");
  ASSERT_TRUE(identity);
  EXPECT_EQ(read["toolName"], "vault.get") << read.dump();
  EXPECT_EQ(read["hostFacts"], host_facts_value(host_facts_from(*identity)));
  EXPECT_EQ(read["hostFacts"]["username"], "me");

  auto rewrite = dispatch("git.rewrite", {{"repoPath", repo.string()}, {"operation", "reset_hard"}, {"target", "HEAD"}});
  const std::string head(text::trim(git(repo, {"rev-parse", "HEAD"})));
  EXPECT_EQ(rewrite["toolName"], "git.rewrite") << rewrite.dump();
  EXPECT_EQ(rewrite["hostFacts"]["repoPath"], fs::canonical(repo).string());
  EXPECT_EQ(rewrite["hostFacts"]["operation"], "reset_hard");
  EXPECT_EQ(rewrite["hostFacts"]["branch"], "topic");
  EXPECT_EQ(rewrite["hostFacts"]["commit"], head);
  EXPECT_EQ(rewrite["hostFacts"]["targetCommit"], head);

  // A capture that fails ends the call without a rejected record.
  auto gone = dispatch("vault.get", {{"name", "gone"}});
  EXPECT_EQ(gone, (nlohmann::json{{"kind", "not_found"}, {"message", "no vault entry named gone"}}));

  EXPECT_EQ(ledger_rows(home), (Rows{{"attempted", "-"}, {"awaiting_approval", "-"},
                                     {"attempted", "-"}, {"awaiting_approval", "-"},
                                     {"attempted", "-"}, {"awaiting_approval", "-"},
                                     {"attempted", "-"}}));
}

TEST_F(PreflightDriver, RoutineCallsAreRefusedAtTheirPreflight) {
  const fs::path repo = home.path() / "site";
  testing::make_git_repo(repo, "topic");
  git(repo, {"remote", "add", "origin", "https://github.com/acme/site.git"});
  testing::write_file(home.path() / "notes.txt", "x");

  // Nothing tells the host the remote is private, so no push passes as routine.
  auto push = dispatch("git.push", {{"repoPath", repo.string()}});
  EXPECT_EQ(push["kind"], "step_up_required") << push.dump();
  auto shell = dispatch("shell.run", {{"command", "ls"}, {"cwd", "~/notes.txt"}});
  EXPECT_EQ(shell, (nlohmann::json{{"kind", "not_a_directory"},
                                   {"message", "shell.run cwd " + (home.path() / "notes.txt").string() +
                                                   " is not a directory"}}));
  auto launch = dispatch("apps.launch", {{"name", " KITTY "}});
  EXPECT_EQ(launch["kind"], "refused") << launch.dump();
  auto fetch = dispatch("web.fetch", {{"url", "https://example.com/"}});
  EXPECT_EQ(fetch, (nlohmann::json{{"kind", "feature_unavailable"}, {"message", std::string(kWebFetchUnavailable)}}));

  const Rows rows = ledger_rows(home);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"attempted", "-"}));
  EXPECT_EQ(rows[1], (std::pair<std::string, std::string>{"rejected", "step_up_required"}));
  for (const auto& [outcome, kind] : rows) EXPECT_NE(outcome, "intent_persisted") << "nothing admitted";
  // Only the push and the fetch are refused dispatches; the working directory and the app name
  // are argument errors without a record of their own.
  std::vector<std::string> rejected;
  for (const auto& [outcome, kind] : rows)
    if (outcome == "rejected") rejected.push_back(kind);
  EXPECT_EQ(rejected, (std::vector<std::string>{"step_up_required", "feature_unavailable"}));
}

}  // namespace
}  // namespace orrivel::preflight_testing
