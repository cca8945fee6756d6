// The material preflights as the dispatcher calls them, the device rotation preflight's rules, and
// the conversions between reviewed facts and the executors' records.
#include "preflights/preflights_fixture.h"
#include "security_rotation/rotation_fixture.h"

#include "bridge/clock.h"
#include "bridge/teams_remote.h"
#include "bridge/text.h"
#include "bridge/vault.h"

namespace orrivel::preflight_testing {
namespace {

TEST_F(PreflightTest, DeletePermanentCapturesTheTarget) {
  testing::write_file(home.path() / "old" / "a.txt", "abc");
  testing::write_file(home.path() / "old" / "b.txt", "de");
  const std::string dir = (home.path() / "old").string();

  auto captured = capture_material_facts(ctx, envelope("files.deletePermanent", {{"path", "~/old"}, {"recursive", true}}), 0);
  ASSERT_TRUE(captured && *captured) << (captured ? captured->error().message : "none");
  auto expected = files::files_delete_preflight(ctx.hostPin, dir, true);
  ASSERT_TRUE(expected);
  ASSERT_TRUE(std::holds_alternative<PathTargetFacts>(**captured));
  const auto& facts = std::get<PathTargetFacts>(**captured);
  EXPECT_EQ(facts, std::get<PathTargetFacts>(host_facts_from(*expected)));
  EXPECT_EQ(facts.kind, "directory");
  EXPECT_TRUE(facts.recursive);

  // Without the JSON value true the removal is not recursive.
  auto flat = capture_material_facts(ctx, envelope("files.deletePermanent", {{"path", dir}}), 0);
  ASSERT_TRUE(flat && *flat);
  EXPECT_FALSE(std::get<PathTargetFacts>(**flat).recursive);

  auto missing = capture_material_facts(ctx, envelope("files.deletePermanent", {{"path", "~/gone"}}), 0);
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error().kind, files::files_delete_preflight(ctx.hostPin, "~/gone", false).error().kind);
}

TEST_F(PreflightTest, VaultGetCapturesTheEntryIdentity) {
  {
    auto db = vault::open_vault_db();
    ASSERT_TRUE(db);
    ASSERT_TRUE(vault::init_vault_schema(*db));
    ASSERT_TRUE(db->execute("INSERT INTO entries (name, label, password_cipher, created_at) VALUES ('mail', 'Mail', x'00', 7)"));
  }
  auto captured = capture_material_facts(ctx, envelope("vault.get", {{"name", "mail"}, {"purpose", "sign in"}}), 0);
  ASSERT_TRUE(captured && *captured) << (captured ? captured->error().message : "none");
  auto identity = vault::vault_entry_identity("mail");
  ASSERT_TRUE(identity);
  EXPECT_EQ(**captured, host_facts_from(*identity));
  EXPECT_EQ(vault_identity_from(std::get<VaultEntryFacts>(**captured)), *identity) << "the executor's record rebuilt";
  EXPECT_EQ(std::get<VaultEntryFacts>(**captured).label, "Mail");

  auto missing = capture_material_facts(ctx, envelope("vault.get", {{"name", "gone"}}), 0);
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error(), (ErrorRecord{"not_found", "no vault entry named gone"}));

  break_pin();
  auto changed = vault_get_preflight(ctx.hostPin, "mail");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, "host_integrity_failed");
}

TEST_F(PreflightTest, GitRewriteCapturesTheRepositoryFacts) {
  const fs::path repo = make_repo("proj", "topic", "https://github.com/acme/proj.git");
  testing::write_file(repo / "scratch.txt", "x");
  const nlohmann::json args = {{"repoPath", repo.string()}, {"operation", "clean_untracked"}};
  auto captured = capture_material_facts(ctx, envelope("git.rewrite", args), 0);
  ASSERT_TRUE(captured && *captured) << (captured ? captured->error().message : "none");
  ASSERT_TRUE(std::holds_alternative<GitFacts>(**captured));
  const auto& facts = std::get<GitFacts>(**captured);
  EXPECT_EQ(facts.repoPath, repo.string());
  EXPECT_EQ(facts.operation, "clean_untracked");
  EXPECT_EQ(facts.branch, "topic");
  EXPECT_EQ(facts.paths, std::vector<std::string>{"scratch.txt"});
  EXPECT_EQ(facts.commit, text::trim(git(repo, {"rev-parse", "HEAD"})));
  auto request = validate_destructive_git(args);
  ASSERT_TRUE(request);
  EXPECT_EQ(destructive_git_from(facts), git_tools::git_rewrite_preflight_tool(ctx.hostPin, *request).value());

  auto tolerated = validate_destructive_git({{"repoPath", "/r"}, {"operation", "reset_hard"}, {"target", "HEAD~1"},
                                             {"userConfirmed", true}});
  ASSERT_TRUE(tolerated) << tolerated.error().message;
  EXPECT_EQ(*tolerated, (git_tools::DestructiveGitRequest{"/r", git_tools::DestructiveGitOperation::reset_hard,
                                                          "HEAD~1", std::nullopt}));
  auto refused = capture_material_facts(ctx, envelope("git.rewrite", {{"repoPath", repo.string()}, {"operation", "rebase"}}), 0);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().kind, "invalid_args");
  auto no_branch = capture_material_facts(
      ctx, envelope("git.rewrite", {{"repoPath", repo.string()}, {"operation", "delete_branch"}}), 0);
  ASSERT_TRUE(no_branch && !*no_branch);
  EXPECT_EQ(no_branch->error(), (ErrorRecord{"invalid_args", "delete_branch requires target"}));
}

TEST_F(PreflightTest, ToolsWithoutACaptureHaveNoPreflight) {
  for (const char* tool : {"runtime.restart", "tools.authored.approve", "files.read"})
    EXPECT_FALSE(capture_material_facts(ctx, envelope(tool, nlohmann::json::object()), 0)) << tool;
  // Teams enabling is captured by its own preflight, whose refusal is the call's: here a channel
  // already bound, refused before the Microsoft account is looked at.
  teams_remote::TeamsConfig bound;
  bound.enabled = true;
  ASSERT_TRUE(teams_remote::save_teams_config(bound));
  auto teams = capture_material_facts(ctx, envelope("channels.enableTeams", nlohmann::json::object()), 0);
  ASSERT_TRUE(teams && !*teams);
  EXPECT_EQ(teams->error().kind, "owner_change_requires_step_up");
  // The two approved browser tools describe their target from the last snapshot, here none.
  for (const char* tool : {"browser.submit", "browser.fillSensitive"}) {
    auto browser = capture_material_facts(ctx, envelope(tool, {{"ref", 0}, {"text", "x"}}), 0);
    ASSERT_TRUE(browser && !*browser) << tool;
    EXPECT_EQ(browser->error(), (ErrorRecord{"invalid_args", std::string(browser_automation::kNoSnapshotMessage)}));
  }
  // An MCP call is captured through the registry, which knows no such server here.
  auto mcp = capture_material_facts(ctx, envelope("mcp.call", {{"server", "docs"}, {"tool", "search"}}), 0);
  ASSERT_TRUE(mcp && !*mcp);
  EXPECT_EQ(mcp->error().kind, "unknown_server");
}

class PreflightRotation : public rotation_testing::RotationTest {
 protected:
  const std::string args_sha256 = std::string(64, 'a');
};

TEST_F(PreflightRotation, BuildsFactsForABoundedFutureExpiry) {
  const std::uint64_t now = 1'700'000'000'000;
  auto facts = device_rotation_preflight(tenant, "owner-principal", args_sha256, now + 600'000, now);
  ASSERT_TRUE(facts) << facts.error().kind << ": " << facts.error().message;
  const std::int64_t latch = librarian::librarian_rotation_latch().value().value();
  EXPECT_EQ(facts->version, 1u);
  EXPECT_EQ(facts->useLimit, 1u);
  EXPECT_EQ(facts->tenantId, tenant);
  EXPECT_EQ(facts->principalId, "owner-principal");
  EXPECT_EQ(facts->oldDeviceId, identity.deviceId);
  EXPECT_EQ(facts->oldDeviceSha256, sha256_hex(identity.deviceId));
  EXPECT_EQ(facts->latchRecordedAt, latch);
  EXPECT_EQ(facts->latchProofSha256, sha256_hex("rotation_required:" + std::to_string(latch) + ":" + identity.deviceId));
  EXPECT_EQ(facts->argsSha256, args_sha256);
  EXPECT_EQ(facts->expiresAtMs, now + 600'000);
  EXPECT_EQ(facts->transactionId.size(), 36u);
  EXPECT_TRUE(parse_uuid(facts->transactionId));
  EXPECT_EQ(facts->transactionId.find_first_of("ABCDEF{}"), std::string::npos);
  EXPECT_NE(device_rotation_preflight(tenant, "owner-principal", args_sha256, now + 1, now)->transactionId,
            facts->transactionId);

  const ErrorRecord expiry{"rotation_expiry_invalid", "device rotation preflight requires a bounded future expiry"};
  for (std::uint64_t expires : {now + 600'001, now, now - 1})
    EXPECT_EQ(device_rotation_preflight(tenant, "owner-principal", args_sha256, expires, now).error(), expiry) << expires;
  EXPECT_TRUE(device_rotation_preflight(tenant, "p", args_sha256, UINT64_MAX, UINT64_MAX - 5)) << "the sum saturates";
}

TEST_F(PreflightRotation, RefusesBadBindingsAndAMissingLatch) {
  const std::uint64_t now = 1'700'000'000'000;
  EXPECT_EQ(device_rotation_preflight("", "p", args_sha256, now + 1, now).error().kind, "rotation_binding_invalid");
  EXPECT_EQ(device_rotation_preflight(tenant, "owner principal", args_sha256, now + 1, now).error(),
            (ErrorRecord{"rotation_binding_invalid", "rotation principal binding is malformed"}));
  EXPECT_EQ(device_rotation_preflight(tenant, "p", std::string(63, 'a'), now + 1, now).error(),
            (ErrorRecord{"rotation_digest_invalid", "rotation arguments digest is malformed"}));
  EXPECT_TRUE(device_rotation_preflight(tenant, "p", std::string(64, 'A'), now + 1, now)) << "either case";
  {
    // A journal that cannot be verified counts as a rotation still pending.
    const fs::path journal = rotation_dir() / std::string(kRotationJournalFileName);
    testing::write_file(journal, "{");
    ::chmod(rotation_dir().c_str(), 0700);
    ::chmod(journal.c_str(), 0600);
    EXPECT_EQ(device_rotation_preflight(tenant, "p", args_sha256, now + 1, now).error(),
              (ErrorRecord{"rotation_recovery_pending", "an existing device rotation transaction must be recovered"}));
    EXPECT_EQ(device_rotation_preflight(tenant, "p", args_sha256, now, now).error().kind, "rotation_expiry_invalid")
        << "the expiry is judged first";
    fs::remove(journal);
  }
  ASSERT_TRUE(security_rotation::clear_rotation_latch());
  EXPECT_EQ(device_rotation_preflight(tenant, "p", args_sha256, now + 1, now).error(),
            (ErrorRecord{"rotation_latch_not_active", "device rotation requires a current librarian exposure latch"}));
}

TEST_F(PreflightRotation, TheCallMustComeFromTheDeviceOnDisk) {
  struct {
    DispatchContext ctx;
  } pc{pinned_context(home.path())};
  pc.ctx.authority.tenant_id = tenant;
  pc.ctx.authority.device_id = std::string(64, 'd');
  const std::uint64_t now = now_ms();
  pc.ctx.authority.expires_at_ms = now + 200'000;
  InvocationEnvelope e;
  e.toolName = "security.rotateDeviceIdentity";
  e.expiresAtMs = now + 100'000;
  auto mismatch = capture_material_facts(pc.ctx, e, now);
  ASSERT_TRUE(mismatch && !*mismatch);
  EXPECT_EQ(mismatch->error(),
            (ErrorRecord{"device_identity_mismatch", "rotation preflight does not match the authenticated device"}));

  pc.ctx.authority.device_id = identity.deviceId;
  auto captured = capture_material_facts(pc.ctx, e, now);
  ASSERT_TRUE(captured && *captured) << captured->error().kind << ": " << captured->error().message;
  const auto& facts = std::get<DeviceRotationFacts>(**captured);
  EXPECT_EQ(facts.expiresAtMs, now + 100'000) << "the earlier of the two expiries";
  EXPECT_EQ(facts.principalId, "owner-principal");
  EXPECT_EQ(facts.argsSha256, expected_digest("{}"));
  EXPECT_EQ(host_facts_from(device_rotation_from(facts)), HostFacts(facts));

  pc.ctx.authority.expires_at_ms = now + 700'000;
  e.expiresAtMs = now + 650'000;
  auto late = capture_material_facts(pc.ctx, e, now);
  ASSERT_TRUE(late && !*late);
  EXPECT_EQ(late->error().kind, "rotation_expiry_invalid");
}

// Each reviewed member lands in its own field: a swap of two fields of one type would show here.
TEST(PreflightReviewedFacts, ConvertFieldByField) {
  const files::DeleteTargetFacts target{"/p", "file", "dig", 3, 4, true};
  EXPECT_EQ(host_facts_value(host_facts_from(target)),
            (nlohmann::json{{"canonicalPath", "/p"}, {"kind", "file"}, {"recursive", true}, {"entries", 3},
                            {"bytes", 4}, {"identitySha256", "dig"}}));
  EXPECT_EQ(delete_target_from(std::get<PathTargetFacts>(host_facts_from(target))), target);

  vault::VaultEntryIdentity entry{"n", "l", "u", "url", true, false, true, 9, "secret", ""};
  entry.identitySha256 = vault::vault_identity_sha256(entry);
  EXPECT_EQ(host_facts_value(host_facts_from(entry)),
            (nlohmann::json{{"name", "n"}, {"label", "l"}, {"username", "u"}, {"url", "url"}, {"hasPassword", true},
                            {"hasTotp", false}, {"hasNotes", true}, {"createdAt", 9}, {"secretMaterialSha256", "secret"}}));
  EXPECT_EQ(vault_identity_from(std::get<VaultEntryFacts>(host_facts_from(entry))), entry);

  const git_tools::DestructiveGitPreflight git{"/r", "/r/.git", "/c", "b", "c1", git_tools::DestructiveGitOperation::delete_branch,
                                               "t", "tc", "rem", "https://x/y.git", "refs/heads/b", "rc", {"p1", "p2"}};
  EXPECT_EQ(host_facts_value(host_facts_from(git)),
            (nlohmann::json{{"repoPath", "/r"}, {"gitDir", "/r/.git"}, {"gitCommonDir", "/c"}, {"branch", "b"},
                            {"commit", "c1"}, {"operation", "delete_branch"}, {"target", "t"}, {"targetCommit", "tc"},
                            {"remote", "rem"}, {"remoteUrl", "https://x/y.git"}, {"reference", "refs/heads/b"},
                            {"remoteCommit", "rc"}, {"paths", {"p1", "p2"}}}));
  EXPECT_EQ(destructive_git_from(std::get<GitFacts>(host_facts_from(git))), git);
  GitFacts unknown = std::get<GitFacts>(host_facts_from(git));
  unknown.operation = "rebase";
  EXPECT_EQ(destructive_git_from(unknown), std::nullopt);

  const security_rotation::DeviceRotationPreflight rotation{1, "tx", "ten", "pri", "old", "oldsha", -5, "proof",
                                                            "args", 77, 2};
  EXPECT_EQ(host_facts_value(host_facts_from(rotation)),
            (nlohmann::json{{"version", 1}, {"transactionId", "tx"}, {"tenantId", "ten"}, {"principalId", "pri"},
                            {"oldDeviceId", "old"}, {"oldDeviceSha256", "oldsha"}, {"latchRecordedAt", -5},
                            {"latchProofSha256", "proof"}, {"argsSha256", "args"}, {"expiresAtMs", 77},
                            {"useLimit", 2}}));
  const auto back = device_rotation_from(std::get<DeviceRotationFacts>(host_facts_from(rotation)));
  EXPECT_EQ(host_facts_value(host_facts_from(back)), host_facts_value(host_facts_from(rotation)));
}

}  // namespace
}  // namespace orrivel::preflight_testing
