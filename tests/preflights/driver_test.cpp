// The preflights as a call meets them through the whole dispatcher: one `dispatch` process per
// call against the test HOME, its answer on stdout and its records in the ledger.
#include <sstream>

#include "bridge/endpoint_validation.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_ledger.h"
#include "bridge/secure_random.h"
#include "preflights/preflights_fixture.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/loopback_server.h"

#include "bridge/text.h"
#include "bridge/vault.h"

namespace orrivel::preflight_testing {
namespace {

nlohmann::json dispatch(const std::string& tool, const nlohmann::json& args, std::vector<std::string> options = {}) {
  options.insert(options.begin(), ORRIVEL_DISPATCH_PATH);
  options.insert(options.end(), {tool, args.dump()});
  auto r = testing::run_program(options, {}, std::chrono::seconds(60));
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

  const Rows rows = ledger_rows(home);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"attempted", "-"}));
  EXPECT_EQ(rows[1], (std::pair<std::string, std::string>{"rejected", "step_up_required"}));
  for (const auto& [outcome, kind] : rows) EXPECT_NE(outcome, "intent_persisted") << "nothing admitted";
  // Only the push is a refused dispatch; the working directory and the app name are argument
  // errors without a record of their own.
  std::vector<std::string> rejected;
  for (const auto& [outcome, kind] : rows)
    if (outcome == "rejected") rejected.push_back(kind);
  EXPECT_EQ(rejected, (std::vector<std::string>{"step_up_required"}));
}

TEST_F(PreflightDriver, LaunchNamesEndAtTheRefusedListOrTheEmptyApplicationList) {
  for (const std::string name : {"Windows Terminal", " POWERSHELL 7 ", "wsl"}) {
    const std::string trimmed = name == " POWERSHELL 7 " ? "POWERSHELL 7" : name;
    EXPECT_EQ(dispatch("apps.launch", {{"name", name}}),
              (nlohmann::json{{"kind", "refused"},
                              {"message", trimmed + " is a terminal or scripting host; the agent may not launch a shell"}}))
        << name;
  }
  for (const std::string name : {"pwsh", "Konsole", "xterm-256color"})
    EXPECT_EQ(dispatch("apps.launch", {{"name", name}}),
              (nlohmann::json{{"kind", "not_found"}, {"message", "no installed application named " + name}}))
        << name;
  EXPECT_EQ(dispatch("apps.list", nlohmann::json::object()).dump(), R"({"apps":[],"count":0})");
}

// The audit-log events of a kind, in order.
std::vector<nlohmann::json> audit_events(const testing::TempHome& home, std::string_view kind) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(testing::read_file(home.state_dir() / "audit.log.jsonl"));
  for (std::string line; std::getline(lines, line);)
    if (auto event = json::parse_strict(line); event && (*event)["kind"] == kind) out.push_back(*event);
  return out;
}

TEST_F(PreflightDriver, AFetchIsBoundAdmittedAndThenRunsItsExecutor) {
  // The name answers a private address: the executor's own look-up refuses it, after admission.
  const auto net = home.path() / "net.json";
  testing::write_file(home.path() / "ca.pem", testing::TestCa().cert_pem());
  testing::write_file(net, nlohmann::json{{"hosts", {{"example.com", {"10.0.0.5"}}}},
                                          {"ca", (home.path() / "ca.pem").string()}}.dump());
  auto fetch = dispatch("web.fetch", {{"url", "https://Example.com/a/../docs?q=1#top"}}, {"--net", net.string()});
  EXPECT_EQ(fetch, (nlohmann::json{{"kind", "dns_forbidden"},
                                   {"message", "all DNS answers must be public; mixed or private answers are rejected"}}));
  EXPECT_EQ(ledger_rows(home),
            (Rows{{"attempted", "-"}, {"intent_persisted", "-"}, {"failed", "dns_forbidden"}}));

  auto bound = audit_events(home, "agent.tool.web.fetch.preflight_bound");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0]["summary"], "Bound web fetch to an owner-authorized canonical endpoint");
  EXPECT_EQ(bound[0]["surface"], "authorization");
  const nlohmann::json& details = bound[0]["details"];
  ASSERT_TRUE(details.is_object()) << bound[0].dump();
  EXPECT_EQ(details.size(), 3u) << details.dump();
  EXPECT_EQ(details["origin"], "https://example.com");
  for (const char* key : {"canonicalUrlSha256", "endpointDigestSha256"}) {
    ASSERT_TRUE(details[key].is_string()) << key;
    const std::string digest = details[key];
    EXPECT_EQ(digest.size(), 64u) << key;
    EXPECT_TRUE(text::is_hex_digits(digest)) << key;
  }
  // Keyed: neither the plain digest of the canonical URL nor that of the endpoint digest.
  EXPECT_NE(details["canonicalUrlSha256"], sha256_hex("https://example.com/docs?q=1"));
  EXPECT_NE(details["endpointDigestSha256"], validate_endpoint_url("https://example.com/docs?q=1")->endpoint_digest);
}

TEST_F(PreflightDriver, AFetchTheEndpointPolicyRefusesLeavesNoRejectedRecord) {
  for (const char* url : {"http://", "http://example.com/", "https://user:secret@example.com/", "https://127.0.0.1/",
                          "https://10.1.2.3:8443/"}) {
    const OutboundError policy = validate_endpoint_url(url).error();
    EXPECT_EQ(dispatch("web.fetch", {{"url", url}}),
              (nlohmann::json{{"kind", policy.code}, {"message", policy.message}}))
        << url;
  }
  const Rows rows = ledger_rows(home);
  EXPECT_EQ(rows, Rows(5, std::pair<std::string, std::string>{"attempted", "-"}));
  EXPECT_TRUE(audit_events(home, "agent.tool.web.fetch.preflight_bound").empty());
  // The credentials of a refused URL reach neither log.
  EXPECT_EQ(testing::read_file(home.state_dir() / "audit.log.jsonl").find("secret"), std::string::npos);
}

}  // namespace
}  // namespace orrivel::preflight_testing
