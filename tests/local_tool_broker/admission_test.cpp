// The broker's admission over a real ledger file: claims, replays, the ledger-error mapping,
// receipts and the records every dispatch event leaves.
#include "bridge/local_tool_broker/admission.h"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "bridge/secure_random.h"
#include "support/temp_home.h"

namespace orrivel::local_tool_broker {
namespace {

using local_tool_ledger::LocalToolLedgerStore;

// Handed to the admission functions as the current time, so expiry and retention can be checked to
// the millisecond.
constexpr std::uint64_t kAdmissionNow = 1'750'000'000'000;

std::string verdict(const Status& s) { return s ? "ok" : s.error().kind + ": " + s.error().message; }

// Dereferences the lookup, so the name must be a registered tool. Tests of unknown tools pass a
// null definition instead.
const tools::ToolDefinition& tool(std::string_view name) { return *tools::find_local_tool(name); }

// Holds one dispatch context over a real ledger in the temporary home. The usual path is
// envelope(), then identity() for its digests, then admit(); outcomes_of() then reads the rows
// back from the file. These helpers read ctx at the time of the call, so changing its authority,
// session or key between two calls changes the digests and the execution id.
class BrokerAdmission : public orrivel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto config = local_tool_ledger::open_local_tool_ledger();
    ASSERT_TRUE(config) << config.error().message;
    ctx = make_context(std::make_shared<LocalToolLedgerStore>(*config));
  }

  // Fills in an authority that began one second ago and has 299 seconds left, five minutes in all.
  // The values are fixed, so digests are the same from run to run.
  static DispatchContext make_context(std::shared_ptr<const LocalToolLedgerStore> ledger) {
    DispatchContext c;
    c.authority.tenant_id = "tenant-1";
    c.authority.device_id = std::string(64, 'd');
    c.authority.actor_id = "desktop-device:" + c.authority.device_id;
    c.authority.session_assertion_sha256 = std::string(64, '5');
    c.authority.authenticated_at_ms = kAdmissionNow - 1000;
    c.authority.expires_at_ms = kAdmissionNow + 299'000;
    std::string key(32, '\0');
    // Key bytes 1 to 32, so that each position differs and a shortened or reordered key changes
    // the digests.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i + 1);
    c.digestKey = SecretBytes(std::string_view(key));
    c.ledger = std::move(ledger);
    c.brokerSessionId = "session-1";
    c.turnId = "turn-1";
    c.expectedSequence = 1;
    return c;
  }

  // Copies session and turn from ctx, so the call belongs to the current context. Sequence and
  // nonce are both claimed on admission, so a test that admits several different calls must give
  // each its own pair. A name that is not registered gets the write class, which lets tests build
  // envelopes for unknown tools.
  InvocationEnvelope envelope(std::string_view name, std::uint32_t sequence = 1, std::string nonce = std::string(32, 'n')) const {
    InvocationEnvelope e;
    e.brokerSessionId = ctx.brokerSessionId;
    e.turnId = ctx.turnId;
    e.sequence = sequence;
    e.toolName = std::string(name);
    e.args = {{"path", "/tmp/x"}};
    e.governanceClass = tools::find_local_tool(name) ? tools::find_local_tool(name)->governance_class
                                                     : tools::GovernanceClass::write;
    e.nonce = std::move(nonce);
    e.expiresAtMs = kAdmissionNow + 60'000;
    return e;
  }

  // What the dispatcher computes first for every call.
  ExecutionIdentity identity(const InvocationEnvelope& e) const {
    const auto key = ctx.digestKey.span();
    ExecutionIdentity id;
    id.authoritySha256 = authority_digest(key, ctx.authority);
    id.admissionAuthoritySha256 =
        identity_digest(key, ctx.authority.tenant_id, ctx.authority.actor_id, ctx.authority.device_id);
    id.invocationSha256 = invocation_envelope_digest(key, e);
    id.argsSha256 = json_value_digest(key, e.args);
    // Comes last because it is built from two of the digests above. The same envelope under the
    // same authority gives the same id, which is how a repeated call is recognised; another nonce
    // or sequence gives a new one.
    id.executionId = sha256_hex(id.authoritySha256 + "\n" + e.brokerSessionId + "\n" + id.invocationSha256);
    return id;
  }

  // Runs with the fixed time and a freshly computed identity, so calling it twice with one
  // envelope is an exact replay.
  Status admit(const InvocationEnvelope& e, const std::optional<std::string>& approval = std::nullopt) {
    return admit_invocation(ctx, e, tool(e.toolName), identity(e), approval, kAdmissionNow);
  }

  // Opens its own connection to the ledger file and so sees what was really stored, even when
  // ctx.ledger is a store that refuses. Rows are found by the recomputed execution id and come in
  // the order they were added.
  std::vector<std::string> outcomes_of(const InvocationEnvelope& e) {
    auto db = local_tool_ledger::open_ledger_connection(ctx.ledger->config().path);
    std::vector<std::string> out;
    auto stmt = db->prepare("SELECT outcome FROM audit_events WHERE execution_id = ?1 ORDER BY rowid");
    EXPECT_TRUE(stmt && stmt->bind(1, identity(e).executionId));
    while (*stmt->step()) out.push_back(stmt->column_text(0));
    return out;
  }

  // Installs a grant that covers only jobs.create. The request grant and its root have different
  // ids, so a test can tell which of the two a digest was made from.
  void set_request_authorization(std::uint32_t use_limit) {
    RequestAuthorization auth;
    auth.grant.requestGrantId = "11111111-1111-4111-8111-111111111111";
    auth.grant.rootGrantId = "22222222-2222-4222-8222-222222222222";
    auth.grant.ingress = RequestIngress::paired_telegram;
    auth.grant.allowedEffectScopes = {"routine.local"};
    auth.grant.authorizedTargets = {"action:jobs.create"};
    auth.grant.expiresAtMs = kAdmissionNow + 60'000;
    auth.grant.useLimit = use_limit;
    ctx.requestAuthorization = auth;
    // Sequence 1 is then the first use of the grant, with index 0.
    ctx.grantSequenceBase = 1;
  }

  DispatchContext ctx;
};

// Checks which claims a call makes, in which order, and the exact text behind each digest. Nothing
// is admitted here, so envelopes may share a nonce.
TEST_F(BrokerAdmission, ClaimsOfACall) {
  using K = local_tool_ledger::LedgerClaimKind;
  const auto kinds = [](const std::vector<LedgerClaim>& claims) {
    std::vector<K> out;
    for (const auto& c : claims) out.push_back(c.kind);
    return out;
  };
  const InvocationEnvelope e = envelope("files.write");
  const ExecutionIdentity id = identity(e);
  auto plain = admission_claims(ctx, e, id, std::nullopt, kAdmissionNow);
  EXPECT_EQ(kinds(plain), (std::vector<K>{K::sequence, K::nonce}));
  const auto key = ctx.digestKey.span();
  EXPECT_EQ(plain[0].claim_sha256, tools::keyed_digest(key, id.authoritySha256 + "\nsession-1\nturn-1\n1"));
  // Unlike the sequence claim, this one leaves out the turn, so a nonce stays used up for the
  // whole session and not just for one turn.
  EXPECT_EQ(plain[1].claim_sha256, tools::keyed_digest(key, id.authoritySha256 + "\nsession-1\n" + e.nonce));
  // 604,800,000 ms is seven days. With the largest possible time the sum would wrap, so the case
  // below expects it to stop at the maximum.
  EXPECT_EQ(plain[0].retain_until_ms, kAdmissionNow + 604'800'000);
  EXPECT_EQ(kinds(admission_claims(ctx, e, id, "approval-1", kAdmissionNow)), (std::vector<K>{K::approval, K::sequence, K::nonce}));
  EXPECT_EQ(admission_claims(ctx, e, id, std::nullopt, std::numeric_limits<std::uint64_t>::max())[0].retain_until_ms,
            std::numeric_limits<std::uint64_t>::max());

  set_request_authorization(3);
  EXPECT_EQ(kinds(admission_claims(ctx, e, id, std::nullopt, kAdmissionNow)).size(), 2u) << "only jobs.create spends the grant";
  const InvocationEnvelope job = envelope("jobs.create", 2);
  auto all = admission_claims(ctx, job, identity(job), "approval-1", kAdmissionNow);
  EXPECT_EQ(kinds(all), (std::vector<K>{K::request_grant_use, K::approval, K::sequence, K::nonce}));
  // The trailing 1 is the use index: sequence 2 less base 1, with no earlier uses. Two calls at
  // the same index of one grant would make the same claim.
  EXPECT_EQ(all[0].claim_sha256, tools::keyed_digest(key, "11111111-1111-4111-8111-111111111111\n1"));
  // The budget is keyed by the root grant, not the request grant, so request grants under one root
  // draw on the same limit.
  EXPECT_EQ(all[0].budget_sha256, tools::keyed_digest(key, "22222222-2222-4222-8222-222222222222"));
  EXPECT_EQ(all[0].budget_limit, 3u);
}

// Follows one call through the answers a replay can get. With only an intent stored it is in
// doubt; once a receipt exists it is a detected replay; with an altered receipt it is an integrity
// failure. The last part does the same for a material tool.
TEST_F(BrokerAdmission, ReplaysOfOneCall) {
  const InvocationEnvelope e = envelope("files.write");
  EXPECT_EQ(verdict(admit(e)), "ok");
  EXPECT_EQ(verdict(admit(e)), "execution_in_doubt: local tool intent exists without a terminal receipt");
  // The refused replay is stored under the same execution id, next to the intent of the first
  // call.
  EXPECT_EQ(outcomes_of(e), (std::vector<std::string>{"intent_persisted", "rejected"}));
  ASSERT_TRUE(write_terminal_receipt(ctx, e, &tool(e.toolName), identity(e), AuditOutcome::completed, kAdmissionNow + 5,
                                     std::string(64, 'f'), std::nullopt, "dispatch_completed"));
  EXPECT_EQ(verdict(admit(e)), "replay_detected: local tool invocation already has a terminal receipt");

  // A stored receipt altered after the fact: refused, and no rejection record is added.
  {
    auto db = local_tool_ledger::open_ledger_connection(ctx.ledger->config().path);
    // Changes the record text to another of the same length and leaves the outcome column alone.
    // The row still looks like a completed receipt, so only verifying the record itself can reveal
    // the change.
    ASSERT_TRUE(db->execute(
        "UPDATE audit_events SET record_json = replace(record_json, 'dispatch_completed', 'dispatch_complete!') "
        "WHERE outcome = 'completed'"));
  }
  const auto before = outcomes_of(e).size();
  EXPECT_EQ(verdict(admit(e)), "audit_integrity_failed: durable local tool receipt failed integrity verification");
  EXPECT_EQ(outcomes_of(e).size(), before);

  // Needs its own sequence and nonce, since the first call has already claimed 1 and the default
  // nonce.
  const InvocationEnvelope material = envelope("files.delete", 2, std::string(40, 'm'));
  ASSERT_EQ(verdict(admit(material)), "ok");
  ASSERT_TRUE(write_terminal_receipt(ctx, material, &tool("files.delete"), identity(material), AuditOutcome::indeterminate,
                                     kAdmissionNow, std::nullopt, "host_dispatch_failed", "host_dispatch_failed"));
  // An indeterminate receipt is also terminal, but for files.delete the answer must say that the
  // effect is unknown rather than report a plain replay.
  EXPECT_EQ(verdict(admit(material)),
            "material_outcome_unknown: the prior material action remains indeterminate and requires reconciliation");
}

// A ledger that answers every admission with one error, and may refuse appends as well.
class RefusingLedger : public LocalToolLedgerStore {
 public:
  // The base is a working store over the same configuration, so events can still reach the real
  // file when appends are not refused.
  RefusingLedger(local_tool_ledger::LedgerConfig config, ErrorRecord admit_error, bool appends_fail)
      : LocalToolLedgerStore(std::move(config)), admit_error_(std::move(admit_error)), appends_fail_(appends_fail) {}
  // Returns before anything is claimed or stored, so no intent row exists after a refusal from
  // this ledger.
  Result<local_tool_ledger::AdmissionOutcome> admit_execution(std::span<const LedgerClaim>, const LocalToolAuditRecord&,
                                                              const local_tool_ledger::AdmissionPolicy&) const override {
    return fail(admit_error_);
  }
  Status append_audit_event(const LocalToolAuditRecord& record) const override {
    if (appends_fail_) return fail("ledger_unavailable", "disk gone");
    return LocalToolLedgerStore::append_audit_event(record);
  }

 private:
  ErrorRecord admit_error_;
  bool appends_fail_;
};

// Each ledger code is matched as a whole. The last row starts with a known code and still gets the
// general audit_unavailable answer, which a prefix match would get wrong. The ledger's own text
// never appears in the expected messages.
TEST_F(BrokerAdmission, LedgerErrorsMapByWholeCode) {
  const struct {
    const char* code;
    const char* expected;
  } cases[] = {
      {"ledger_rate_limited", "rate_limited: local tool rolling rate limit reached"},
      {"ledger_clock_rollback", "clock_untrusted: local tool execution is blocked until system time is trustworthy"},
      {"ledger_unresolved_limit", "execution_backlog_full: too many local tool executions require terminal receipts"},
      {"ledger_capacity_exceeded", "local_tool_capacity_exceeded: local tool audit capacity is exhausted"},
      {"ledger_reconciliation_required",
       "material_reconciliation_required: an earlier material action requires reconciliation"},
      {"ledger_terminal_capacity_exceeded", "audit_unavailable: durable authorization reservation failed"},
      {"request_use_limit_exhausted", "audit_unavailable: durable authorization reservation failed"},
      {"ledger_unavailable", "audit_unavailable: durable authorization reservation failed"},
      {"ledger_rate_limited_x", "audit_unavailable: durable authorization reservation failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The new store takes its configuration from the one it replaces, so the file stays the same
    // through all the cases.
    ctx.ledger = std::make_shared<RefusingLedger>(ctx.ledger->config(), ErrorRecord{c.code, "ledger text"}, false);
    // A new nonce for each case, from 'a' upwards, gives a new execution id, so the row check
    // below sees only the rejection of this case.
    const InvocationEnvelope e = envelope("files.write", 1, std::string(32, 'a' + n++));
    EXPECT_EQ(verdict(admit(e)), c.expected) << c.code;
    EXPECT_EQ(outcomes_of(e), std::vector<std::string>{"rejected"}) << c.code << ": the refusal is audited";
  }
  // When the rejection cannot be recorded, the caller sees that instead.
  ctx.ledger = std::make_shared<RefusingLedger>(ctx.ledger->config(), ErrorRecord{"ledger_rate_limited", ""}, true);
  EXPECT_EQ(verdict(admit(envelope("files.write", 1, std::string(33, 'z')))),
            "audit_unavailable: durable local tool audit failed: ledger_unavailable");
}

// The link leads to the very same database, so its contents are intact and only the change of file
// type can cause the refusal. The rejection cannot be recorded either, so the caller gets the
// audit failure, as with a ledger that refuses appends.
TEST_F(BrokerAdmission, ALedgerThatBecameALinkAnswersTheAuditFailure) {
  ASSERT_EQ(verdict(admit(envelope("files.write"))), "ok");
  const std::filesystem::path file = ctx.ledger->config().path;
  std::filesystem::rename(file, file.parent_path() / "moved.sqlite3");
  std::filesystem::create_symlink(file.parent_path() / "moved.sqlite3", file);
  EXPECT_EQ(verdict(admit(envelope("files.write", 2, std::string(32, 'q')))),
            "audit_unavailable: durable local tool audit failed: ledger_unavailable");
}

TEST_F(BrokerAdmission, RecordsOfDispatchEvents) {
  InvocationEnvelope unknown = envelope("no.such.tool");
  // The name is replaced after the envelope is built, and the null definition passed below makes
  // this a call to an unknown tool. 200 and 100 characters exceed the limits of 128 for the name
  // and 64 for the error kind.
  unknown.toolName = std::string(200, 'x');
  LocalToolAuditRecord r = dispatch_audit_record(ctx, unknown, nullptr, identity(unknown), AuditOutcome::attempted, kAdmissionNow,
                                                 std::nullopt, std::string(100, 'k'), "dispatch_attempted");
  EXPECT_EQ(r.toolName, std::string(128, 'x'));
  EXPECT_EQ(r.errorKind, std::string(64, 'k'));
  EXPECT_EQ(r.auditKind, "agent.tool.dispatch");
  EXPECT_EQ(r.governanceClass, "write") << "the envelope's class without a definition";
  EXPECT_EQ(r.policyAction, "unclassified_effect");
  EXPECT_FALSE(r.authorizationBasis.has_value());
  EXPECT_FALSE(r.requestGrantSha256.has_value());
  EXPECT_TRUE(tools::audit_record_verifies(r, ctx.digestKey.span()));

  // A name of two-byte characters is cut on a character boundary and still makes a storable record.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";
  unknown.toolName = wide;
  r = dispatch_audit_record(ctx, unknown, nullptr, identity(unknown), AuditOutcome::rejected, kAdmissionNow, std::nullopt,
                            std::string("tool_not_found"), "dispatch_rejected");
  // The limit counts bytes: 128 of the 200 are kept, which is 64 whole characters.
  EXPECT_EQ(r.toolName.size(), 128u);
  EXPECT_TRUE(ctx.ledger->append_audit_event(r));

  // From here the context carries a standing grant and a request grant, and the record must
  // describe both. Ids, scopes and targets appear as keyed digests, the lists being hashed as JSON
  // array text.
  ctx.standingGrant = StandingGrantHandle{};
  ctx.standingGrant->record.grantId = "grant-1";
  ctx.standingGrant->record.basis = GrantBasis::legacy_install_grant;
  set_request_authorization(4);
  ctx.priorGrantUses = 2;
  const InvocationEnvelope job = envelope("jobs.create", 3);
  r = dispatch_audit_record(ctx, job, &tool("jobs.create"), identity(job), AuditOutcome::intent_persisted, kAdmissionNow,
                            std::nullopt, std::nullopt, "dispatch_authorized");
  const auto key = ctx.digestKey.span();
  EXPECT_EQ(r.auditKind, tool("jobs.create").audit_kind);
  EXPECT_EQ(r.authorizationBasis, "legacy_install_grant");
  EXPECT_EQ(r.standingGrantSha256, tools::keyed_digest(key, "grant-1"));
  EXPECT_EQ(r.requestIngress, "paired_telegram");
  EXPECT_EQ(r.requestScopeSha256, tools::keyed_digest(key, "[\"routine.local\"]"));
  EXPECT_EQ(r.requestTargetsSha256, tools::keyed_digest(key, "[\"action:jobs.create\"]"));
  EXPECT_EQ(r.requestUseLimit, 4u);
  // 2 + (3 - 1) = 4. The index equals the limit of 4 and the record is still built, so this
  // function describes a call and leaves enforcing the limit to admission.
  EXPECT_EQ(r.requestUseIndex, 4u) << "two earlier uses, then the third call of the session";
  EXPECT_EQ(r.errorKind, std::nullopt);
  const LocalToolAuditRecord again = dispatch_audit_record(ctx, job, &tool("jobs.create"), identity(job),
                                                           AuditOutcome::intent_persisted, kAdmissionNow, std::nullopt,
                                                           std::nullopt, "dispatch_authorized");
  EXPECT_NE(again.eventId, r.eventId) << "every event has its own id";
}

// Both receipts fail for the same reason, but the answers differ. For files.delete the action may
// already have happened, so the error becomes an unknown outcome and carries only the kind of the
// audit failure. For files.write the audit error is passed on as it is.
TEST_F(BrokerAdmission, AFailedReceiptOfAMaterialToolIsAnUnknownOutcome) {
  ctx.ledger = std::make_shared<RefusingLedger>(ctx.ledger->config(), ErrorRecord{"x", ""}, true);
  const InvocationEnvelope material = envelope("files.delete");
  auto r = write_terminal_receipt(ctx, material, &tool("files.delete"), identity(material), AuditOutcome::completed, kAdmissionNow,
                                  std::nullopt, std::nullopt, "dispatch_completed");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind + ": " + r.error().message,
            "material_outcome_unknown: material action may have completed but its durable receipt failed: audit_unavailable");
  const InvocationEnvelope plain = envelope("files.write");
  r = write_terminal_receipt(ctx, plain, &tool("files.write"), identity(plain), AuditOutcome::completed, kAdmissionNow,
                             std::nullopt, std::nullopt, "dispatch_completed");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "durable local tool audit failed: ledger_unavailable");
}

TEST_F(BrokerAdmission, AGrantOfNUsesAdmitsNCalls) {
  const struct {
    // The index is prior + (sequence - base), held within the 32-bit range: a sequence of 1 with
    // base 5 gives 0 instead of wrapping, and a prior count already at the maximum stays there.
    std::uint32_t prior, sequence, base, index;
  } indexes[] = {{0, 1, 1, 0}, {0, 3, 1, 2}, {2, 1, 1, 2}, {0, 1, 5, 0}, {4'294'967'295u, 9, 1, 4'294'967'295u}};
  for (const auto& c : indexes) EXPECT_EQ(request_use_index(c.prior, c.sequence, c.base), c.index);

  set_request_authorization(2);
  std::vector<std::string> results;
  // Sequence and nonce both change with each call, so neither of those claims can be the one that
  // refuses the third. Its answer is the general one, as for request_use_limit_exhausted in the
  // mapping test.
  for (std::uint32_t seq = 1; seq <= 3; ++seq) results.push_back(verdict(admit(envelope("jobs.create", seq, std::string(32, 'a' + seq)))));
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok", "audit_unavailable: durable authorization reservation failed"}));
}

// Uses real child processes, because the ledger has to see that the process behind an open intent
// is gone. The parent admits nothing itself; it only reads the rows afterwards.
TEST_F(BrokerAdmission, ClosesWhatAnEndedProcessLeftBeforeItsFirstAdmission) {
  const auto in_child = [](const std::function<int()>& body) {
    pid_t child = ::fork();
    // _exit skips destructors and exit handlers, so the child neither removes the shared temporary
    // home nor runs the rest of the test program.
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal gives -1, which cannot be mistaken for an exit code of 0 or 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const InvocationEnvelope crashed = envelope("files.write", 1, std::string(32, 'c'));
  ASSERT_EQ(in_child([&] {
              auto r = admit(crashed);
              if (!r) std::fprintf(stderr, "%s\n", verdict(r).c_str());
              return r ? 0 : 1;
            }),
            0);  // ends without a receipt
  const InvocationEnvelope next = envelope("files.write", 2, std::string(32, 'd'));
  ASSERT_EQ(in_child([&] { return admit(next) ? 0 : 1; }), 0);
  // The second child's admission closed the first child's intent as indeterminate, since nobody
  // can tell whether that call took effect. The second call keeps its open intent, as no admission
  // came after it.
  EXPECT_EQ(outcomes_of(crashed), (std::vector<std::string>{"intent_persisted", "indeterminate"}));
  EXPECT_EQ(outcomes_of(next), std::vector<std::string>{"intent_persisted"});
}

// Each id must be non-blank and at most 512 bytes: 512 pass and 513 are refused. Spaces and tabs
// alone count as empty, yet an accepted id keeps its surrounding spaces, so callers must not
// expect a trimmed value.
TEST(RollbackScope, Identifiers) {
  const std::string refused =
      "invalid_args: rollback tenant, device, and turn identifiers must be non-empty and at most 512 bytes";
  const auto check = [](std::string_view t, std::string_view d, std::string_view u) {
    auto r = validate_rollback_scope_ids(t, d, u);
    return r ? std::string("ok") : r.error().kind + ": " + r.error().message;
  };
  EXPECT_EQ(check("t", "d", std::string(512, 'u')), "ok");
  EXPECT_EQ(check("t", "d", std::string(513, 'u')), refused);
  EXPECT_EQ(check("t", "d", "   "), refused);
  EXPECT_EQ(check("", "d", "u"), refused);
  EXPECT_EQ(check("t", " \t", "u"), refused);
  EXPECT_EQ(validate_rollback_scope_ids(" t ", "d", "u")->tenant_id, " t ") << "returned unchanged";
}

}  // namespace
}  // namespace orrivel::local_tool_broker
