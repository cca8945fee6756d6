// The dispatcher's order of checks over a real ledger, a real standing grant and the real host
// pin: what each refusal answers and what it leaves in ledger.sqlite3, a material call that ends
// as a proposal, and the receipts after admission.
#include <functional>

#include "bridge/local_tool_broker/routing.h"
#include "dispatcher/dispatcher_support.h"

#include <thread>

#include "bridge/operator_authorization/rotation_records.h"
#include "bridge/tools/rejection.h"

namespace orrivel::dispatch_testing {
namespace {

// The path keeps its "~", which lets a test see whether the executor receives the arguments as the
// caller wrote them.
nlohmann::json read_args() { return {{"path", "~/notes.txt"}}; }

TEST_F(DispatchTest, ACompletedReadCallLeavesAttemptedIntentAndCompleted) {
  testing::write_file(home.path() / "notes.txt", "hello");
  // Stands in for the tool itself, so the "hello" in the output comes from this function and not
  // from the file written above.
  routing->executor = [](const ExecutorCall& call) -> Result<nlohmann::json> {
    EXPECT_EQ(call.args, read_args());  // handed down unresolved
    // A read has nothing to undo; the file write further down expects a scope at this point.
    EXPECT_FALSE(call.rollbackScope);
    return nlohmann::json{{"content", "hello"}};
  };
  auto call = prepare("files.read", read_args());
  auto outcome = DispatchProducer::run(call);
  // Stops the test on any other outcome, because std::get on the next line would throw.
  ASSERT_EQ(kind_of(outcome), "completed") << message_of(outcome);
  const auto& done = std::get<CompletedToolCall>(outcome);
  EXPECT_EQ(done.auditSummary, "Read ~/notes.txt");
  EXPECT_EQ(done.output, (nlohmann::json{{"content", "hello"}}));
  EXPECT_EQ(rows(call), (std::vector<Row>{kAttempted, kAuthorized, {"completed", "dispatch_completed", "-"}}));
  auto records = records_of(producer->ledger_path(), execution_id_of(call));
  // The event id handed to the caller is that of the last ledger record, so an answer can be
  // traced to its receipt.
  EXPECT_EQ(records.back()["eventId"], done.auditEventId);
  // The ledger keeps a digest of the output made with the call's own key; recomputing it from the
  // returned output shows that both are the same value.
  EXPECT_EQ(records.back()["outputSha256"], json_value_digest(call.ctx.digestKey.span(), done.output));
  // The host identity is already bound in the first record, before anything has been authorised.
  EXPECT_EQ(records.front()["hostIdentitySha256"], host_identity_digest(call.ctx.hostPin.identity));
  // The policy stage wrote its event.
  EXPECT_NE(testing::read_file(home.state_dir() / "audit.log.jsonl").find("\"agent.policy.allowed\""),
            std::string::npos);
}

TEST_F(DispatchTest, AnUnknownToolLeavesTwoRecordsWithoutADefinition) {
  auto call = prepare("files.unknown");
  // An expired authority would be refused as authority_invalid, so the tool_not_found below shows
  // that the tool is looked up first.
  call.ctx.authority.expires_at_ms = 0;  // never examined
  auto outcome = DispatchProducer::run(call);
  EXPECT_EQ(std::get<ErrorRecord>(outcome), (ErrorRecord{"tool_not_found", "unknown local tool"}));
  EXPECT_EQ(rows(call), (std::vector<Row>{kAttempted, rejected("tool_not_found")}));
  for (const auto& r : records_of(producer->ledger_path(), execution_id_of(call))) {
    EXPECT_EQ(r["auditKind"], "agent.tool.dispatch") << r.dump();
  }
}

// Each row spoils one thing of a call that would otherwise complete; the call is refused at that
// step with the attempted and rejected records.
TEST_F(DispatchTest, EveryRefusalBeforeAdmissionLeavesARejectedRecord) {
  struct Case {
    const char* name;
    const char* tool;
    nlohmann::json args;
    // Applied to a prepared call just before it runs. It is null where the arguments or the state
    // of the fixture already cause the refusal.
    std::function<void(PreparedCall&)> spoil;
    std::string kind;
    // A fragment looked for anywhere in the message, so a row need not repeat the whole text.
    std::string message_part;
  };
  // Several rows lie one step beyond a limit that CallsAtTheEdgesOfTheBoundsComplete accepts: a
  // lifetime of 300001 ms against 300000, a nonce of 31 characters against 32. Move both tests
  // together when a limit changes.
  const std::vector<Case> cases = {
      {"authority lifetime 300001", "files.read", read_args(),
       [](PreparedCall& c) { c.ctx.authority.expires_at_ms = c.ctx.authority.authenticated_at_ms + 300'001; },
       "authority_invalid", "local tool authority is missing, stale, or malformed"},
      {"authority from the future", "files.read", read_args(),
       [](PreparedCall& c) { c.ctx.authority.authenticated_at_ms = c.now_ms + 1; }, "authority_invalid", ""},
      {"contract version", "files.read", read_args(), [](PreparedCall& c) { c.envelope.contractVersion = 2; },
       "host_check_failed", "host_check_failed:contract_version_mismatch — "},
      {"turn", "files.read", read_args(), [](PreparedCall& c) { c.envelope.turnId = "other-turn"; },
       "host_check_failed", "scope_mismatch"},
      {"sequence", "files.read", read_args(), [](PreparedCall& c) { c.ctx.expectedSequence += 1; },
       "host_check_failed", "invalid_envelope"},
      {"nonce of 31", "files.read", read_args(), [](PreparedCall& c) { c.envelope.nonce = std::string(31, 'a'); },
       "host_check_failed", "invalid_envelope"},
      {"nonce with +", "files.read", read_args(),
       [](PreparedCall& c) { c.envelope.nonce = std::string(31, 'a') + "+"; }, "host_check_failed",
       "invalid_envelope"},
      {"expiry one past the window", "files.read", read_args(),
       [](PreparedCall& c) { c.envelope.expiresAtMs = c.now_ms + 300'001; }, "host_check_failed",
       "invalid_envelope"},
      {"schema digest in upper case", "files.read", read_args(),
       [](PreparedCall& c) {
         // The cast to unsigned char is needed because toupper is undefined for negative values.
         // The digest stays the same number in another spelling, so the refusal shows that it is
         // compared as text.
         for (auto& ch : c.envelope.schemaSha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       "host_check_failed", "contract_mismatch"},
      {"governance class", "files.read", read_args(),
       [](PreparedCall& c) { c.envelope.governanceClass = tools::GovernanceClass::write; }, "host_check_failed",
       "contract_mismatch"},
      {"capability listed twice", "files.read", read_args(),
       [](PreparedCall& c) { c.envelope.requiredCapabilities.push_back(c.envelope.requiredCapabilities.front()); },
       "capability_denied", "required local tool capability is not granted"},
      {"capability not granted", "files.read", read_args(),
       [](PreparedCall& c) { c.ctx.grantedCapabilities.clear(); }, "capability_denied", ""},
      {"invalid arguments", "files.read", nlohmann::json{{"path", 7}}, nullptr, "invalid_args", ""},
      {"protected path", "files.read", nlohmann::json{{"path", "~/.ssh/id_ed25519"}}, nullptr, "protected_path",
       "files.read cannot access path through a generic tool (credential_store)"},
      {"no standing grant", "files.read", read_args(), [](PreparedCall& c) { c.ctx.standingGrant.reset(); },
       "standing_authorization_required", "Full computer control is disabled."},
      {"stale standing grant", "files.read", read_args(),
       [](PreparedCall& c) { c.ctx.standingGrant->record.generation += 1; }, "standing_grant_stale",
       "The standing operator grant changed before this effect."},
      // The session's display has no active window.
      {"desktop surface not vetted", "keyboard.press", nlohmann::json{{"key", "a"}}, nullptr,
       "surface_probe_unavailable", ""},
      {"calendar window of start == end", "calendar.create",
       nlohmann::json{{"title", "t"}, {"start", "2030-01-01T10:00:00"}, {"end", "2030-01-01T10:00:00"}}, nullptr,
       "invalid_event_window", "the event must end after it starts"},
      {"material tool without a preflight", "files.delete", nlohmann::json{{"path", "~/notes.txt"}}, nullptr,
       "material_preflight_unavailable", ""},
      {"routine preflight not routed", "git.push", nlohmann::json{{"repoPath", "~/proj"}}, nullptr,
       "preflight_unavailable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a call of its own, so one row's change cannot leak into the next and the
    // ledger rows read back belong to this execution alone.
    auto call = prepare(c.tool, c.args);
    // Calling an empty std::function throws, hence the test for rows without a change.
    if (c.spoil) c.spoil(call);
    auto outcome = DispatchProducer::run(call);
    EXPECT_EQ(kind_of(outcome), c.kind) << message_of(outcome);
    EXPECT_NE(message_of(outcome).find(c.message_part), std::string::npos) << message_of(outcome);
    // The kind in the ledger must equal the kind given to the caller, and no authorised record may
    // appear, since every row stops before admission.
    EXPECT_EQ(rows(call), (std::vector<Row>{kAttempted, rejected(c.kind)}));
  }
}

// The bounds of the authority and envelope checks are inclusive where they should be.
TEST_F(DispatchTest, CallsAtTheEdgesOfTheBoundsComplete) {
  // An empty object is accepted as output here, so a row can fail only through the bound it sets.
  routing->executor = [](const ExecutorCall&) -> Result<nlohmann::json> { return nlohmann::json::object(); };
  const std::vector<std::pair<const char*, std::function<void(PreparedCall&)>>> cases = {
      {"envelope expiring in exactly 300000 ms", [](PreparedCall& c) { c.envelope.expiresAtMs = c.now_ms + 300'000; }},
      {"envelope expiring now", [](PreparedCall& c) { c.envelope.expiresAtMs = c.now_ms; }},
      {"authority of exactly 300000 ms",
       [](PreparedCall& c) {
         // The lifetime is 1000 + 299000 = 300000 ms, exactly the limit, with the present inside
         // it; starting at a later time than now would be refused as coming from the future.
         c.ctx.authority.authenticated_at_ms = c.now_ms - 1000;
         c.ctx.authority.expires_at_ms = c.now_ms + 299'000;
       }},
      {"session assertion in upper case",
       [](PreparedCall& c) { c.ctx.authority.session_assertion_sha256 = std::string(64, 'A'); }},
      {"nonce of 32", [](PreparedCall& c) { c.envelope.nonce = std::string(31, 'a') + "."; }},
      {"nonce of 128", [](PreparedCall& c) { c.envelope.nonce = std::string(127, 'Z') + "_"; }},
  };
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    auto call = prepare("files.read", read_args());
    // No null check is needed, as every entry of this table brings a change.
    spoil(call);
    auto outcome = DispatchProducer::run(call);
    EXPECT_EQ(kind_of(outcome), "completed") << message_of(outcome);
  }
}

TEST_F(DispatchTest, TheInvalidArgumentsMessageIsTheSchemaExplanation) {
  auto call = prepare("files.read", {{"path", 7}});
  auto outcome = DispatchProducer::run(call);
  ASSERT_EQ(kind_of(outcome), "invalid_args");
  // The expected text is computed with the schema check itself, so a new wording there does not
  // break this test. What is fixed is that the dispatcher passes the explanation on unaltered.
  EXPECT_EQ(message_of(outcome), tools::check_args_against_schema(*tools::find_local_tool("files.read"), call.envelope.args));
}

TEST_F(DispatchTest, APolicyDenialIsAuditedBeforeTheRefusal) {
  auto call = prepare("files.read", read_args());
  // Without the grant the policy stage denies the read. The outcome is dropped because the table
  // of refusals covers it; only the audit log matters here.
  call.ctx.standingGrant.reset();
  (void)DispatchProducer::run(call);
  const std::string log = testing::read_file(home.state_dir() / "audit.log.jsonl");
  EXPECT_NE(log.find("\"agent.policy.denied\""), std::string::npos);
  // Matches the log's compact JSON as raw text, so a space after the colon in the writer's format
  // would fail this line.
  EXPECT_NE(log.find("\"reason\":\"standing_authorization_required\""), std::string::npos);
}

TEST_F(DispatchTest, ADiagnosticReadNeedsNoStandingGrantAndTakesNoLease) {
  routing->executor = [](const ExecutorCall&) -> Result<nlohmann::json> { return nlohmann::json{{"now", 1}}; };
  engage_halt(HaltCause::stop_all);  // a lease could not be taken now
  auto call = prepare("time.now");
  // Removing the grant makes files.read fail with standing_authorization_required, while time.now
  // must still complete.
  call.ctx.standingGrant.reset();
  auto outcome = DispatchProducer::run(call);
  EXPECT_EQ(kind_of(outcome), "completed") << message_of(outcome);
  // The search stops at the common prefix, so it rules out allowed and denied events alike: the
  // policy stage leaves no trace for this tool.
  EXPECT_EQ(testing::read_file(home.state_dir() / "audit.log.jsonl").find("agent.policy."), std::string::npos);
}

TEST_F(DispatchTest, APendingRotationEngagesTheHaltAndRefuses) {
  std::filesystem::create_directories(home.path() / "elsewhere");
  std::filesystem::create_directories(home.state_dir());
  // The entry is a link to an empty directory, and its presence alone is enough to count as a
  // pending rotation. The state directory has to exist before the link can be placed in it.
  std::filesystem::create_directory_symlink(home.path() / "elsewhere", home.state_dir() / "security-rotation");
  // Settles the precondition first, so that a later failure points to the dispatcher and not to
  // the detection.
  ASSERT_TRUE(rotation_pending());
  auto call = prepare("files.read", read_args());
  auto outcome = DispatchProducer::run(call);
  EXPECT_EQ(kind_of(outcome), "security_rotation_required");
  // Nothing in the test engages the halt, so the run itself must have done it.
  EXPECT_TRUE(is_halted());
  EXPECT_EQ(rows(call), (std::vector<Row>{kAttempted, rejected("security_rotation_required")}));
}

TEST_F(DispatchTest, AHaltedLeaseIsRefusedBeforeEffectAdmission) {
  engage_halt(HaltCause::stop_all);
  auto call = prepare("files.read", read_args());
  auto outcome = DispatchProducer::run(call);
  EXPECT_EQ(kind_of(outcome), "input_halted");
  // The text comes from the halt's own function, so the caller reads the same words wherever the
  // halt is met.
  EXPECT_EQ(message_of(outcome), halt_message());
  EXPECT_EQ(rows(call), (std::vector<Row>{kAttempted, rejected("input_halted")}));
}

TEST_F(DispatchTest, AHaltDuringThePreflightsIsSeenBeforeDurableIntent) {
  // The preflight succeeds and merely engages the halt on its way, so the refusal can come only
  // from a later look at the halt. Were that look missing, the call would go on to an authorised
  // record.
  routing->routine = [](const InvocationEnvelope&) -> Result<RoutinePreflight> {
    engage_halt(HaltCause::stop_all);
    return RoutinePreflight{};
  };
  auto call = prepare("files.read", read_args());
  auto outcome = DispatchProducer::run(call);
  EXPECT_EQ(kind_of(outcome), "input_halted");
  EXPECT_EQ(rows(call), (std::vector<Row>{kAttempted, rejected("input_halted")}));
}

TEST_F(DispatchTest, AnExistingMcpServerIsNotReplacedThroughTheRoutinePath) {
  // The listing already holds a server called "notes", the name the call below wants to add. The
  // entries carry no address, so the name alone makes this a replacement.
  routing->mcp_listing = []() -> Result<nlohmann::json> {
    return nlohmann::json{{"servers", {{{"name", "notes"}}, {{"name", "git"}}}}};
  };
  auto args = nlohmann::json{{"name", "notes"}, {"url", "https://mcp.example.com/"}};
  auto call = prepare("mcp.add", args);
  auto outcome = DispatchProducer::run(call);
  EXPECT_EQ(kind_of(outcome), "credential_replacement_requires_step_up") << message_of(outcome);
  EXPECT_EQ(rows(call), (std::vector<Row>{kAttempted, rejected("credential_replacement_requires_step_up")}));
}

TEST_F(DispatchTest, AMaterialCallWithoutApprovalEndsAsAProposal) {
  // Kept in a variable because the digest of these same facts is compared with the proposal below.
  // The preflight captures it by reference, and it lives until the test ends.
  PathTargetFacts facts{"/home/x/notes.txt", "file", false, 1, 5, std::string(64, 'a')};
  routing->preflight = [&](const InvocationEnvelope&) -> std::optional<Result<HostFacts>> { return HostFacts{facts}; };
  auto call = prepare("files.delete", {{"path", "~/notes.txt"}});
  auto outcome = DispatchProducer::run(call);
  ASSERT_EQ(kind_of(outcome), "proposal") << message_of(outcome);
  const auto& p = std::get<MaterialProposal>(outcome);
  // The proposal stays open for 7,200,000 ms, which is two hours, counted from the call's own
  // clock value and not from the moment the test looks at it.
  EXPECT_EQ(p.expiresAtMs, call.now_ms + 7'200'000);
  // The two digests tie the proposal to this exact envelope and to the facts found on the host, so
  // a change in either gives a different value.
  EXPECT_EQ(p.invocationSha256, invocation_envelope_digest(call.ctx.digestKey.span(), call.envelope));
  EXPECT_EQ(p.hostFactsSha256, json_value_digest(call.ctx.digestKey.span(), host_facts_value(facts)));
  EXPECT_EQ(rows(call), (std::vector<Row>{kAttempted, {"awaiting_approval", "approval_required", "-"}}));
  // In the awaiting_approval record this field carries the digest of the host facts, whereas the
  // first record of a read carries the digest of the pinned host identity.
  EXPECT_EQ(records_of(producer->ledger_path(), execution_id_of(call)).back()["hostIdentitySha256"], p.hostFactsSha256);

  // With an approval reference nothing known approves it.
  auto approved = prepare("files.delete", {{"path", "~/notes.txt"}});
  // A fresh call is prepared, since the first one already has its records in the ledger.
  approved.envelope.approvalRef = "approval-1";
  auto refused = DispatchProducer::run(approved);
  EXPECT_EQ(std::get<ErrorRecord>(refused), (ErrorRecord{"approval_denied", "material action approval is unknown"}));
  EXPECT_EQ(rows(approved), (std::vector<Row>{kAttempted, rejected("approval_denied")}));
}

TEST_F(DispatchTest, AMaterialPreflightErrorIsReturnedWithoutARejectedRecord) {
  routing->preflight = [](const InvocationEnvelope&) -> std::optional<Result<HostFacts>> {
    // The error is made into a Result by name, so that the optional holds a failed preflight and
    // is not itself empty.
    return Result<HostFacts>(fail("path_not_found", "gone"));
  };
  auto call = prepare("files.delete", {{"path", "~/gone.txt"}});
  EXPECT_EQ(std::get<ErrorRecord>(DispatchProducer::run(call)), (ErrorRecord{"path_not_found", "gone"}));
  // The attempted record stands alone here, unlike the refusals above, which add a rejected one.
  // Code that reads the ledger must not expect a second record after every attempt.
  EXPECT_EQ(rows(call), (std::vector<Row>{kAttempted}));
}

// ---- After admission: every exit ends with a terminal receipt ----

TEST_F(DispatchTest, AFailingReadExecutorGivesAFailedReceiptAndItsOwnError) {
  routing->executor = [](const ExecutorCall&) -> Result<nlohmann::json> { return fail("path_not_found", "no file"); };
  auto call = prepare("files.read", read_args());
  EXPECT_EQ(std::get<ErrorRecord>(DispatchProducer::run(call)), (ErrorRecord{"path_not_found", "no file"}));
  // The second column gives the stage that failed and the third the executor's own error kind,
  // which is also what the caller receives.
  EXPECT_EQ(rows(call), (std::vector<Row>{kAttempted, kAuthorized, {"failed", "host_dispatch_failed", "path_not_found"}}));
}

TEST_F(DispatchTest, AToolWithoutExecutorFailsAfterAdmission) {
  // The application's routing in a build without the tool's module.
  auto call = prepare("browser.open", {{"url", "https://example.com/"}});
  routing.reset();
  // Only the call's routing is exchanged after it was prepared, so every check up to admission
  // passes as usual and the lack of an executor shows afterwards, as the authorised record
  // confirms.
  call.ctx.routing = host_routing_without_for_testing("browser.open");
  EXPECT_EQ(kind_of(DispatchProducer::run(call)), "executor_unavailable");
  EXPECT_EQ(rows(call),
            (std::vector<Row>{kAttempted, kAuthorized, {"failed", "host_dispatch_failed", "executor_unavailable"}}));
}

TEST_F(DispatchTest, AnInvalidOutputGivesAFailedReceipt) {
  // The executor reports success, but with an array as its output. The call fails all the same, so
  // a successful return is not enough to complete it.
  routing->executor = [](const ExecutorCall&) -> Result<nlohmann::json> { return nlohmann::json::array({1}); };
  auto call = prepare("files.read", read_args());
  EXPECT_EQ(kind_of(DispatchProducer::run(call)), "tool_output_invalid");
  EXPECT_EQ(rows(call),
            (std::vector<Row>{kAttempted, kAuthorized, {"failed", "tool_output_invalid", "tool_output_invalid"}}));
}

TEST_F(DispatchTest, AHaltDuringTheEffectRollsItBackAndEndsIndeterminate) {
  std::vector<nlohmann::json> rolled_back;
  routing->executor = [](const ExecutorCall& call) -> Result<nlohmann::json> {
    // Unlike the read above, a write is handed a scope under which its effect can be undone.
    EXPECT_TRUE(call.rollbackScope);
    testing::HaltAfter halt(0);
    // Keeps the executor running long enough for the halt to arrive before it returns. It then
    // returns normally, so the dispatcher has to notice the halt by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The whole output is what the rollback function receives, and the reference in it identifies
    // what to undo.
    return nlohmann::json{{"path", "~/new.txt"}, {"rollbackReference", "rb-1"}};
  };
  routing->rollback = [&](const nlohmann::json& output) -> Status {
    rolled_back.push_back(output);
    return {};
  };
  auto call = prepare("files.write", {{"path", "~/new.txt"}, {"content", "x"}});
  auto outcome = DispatchProducer::run(call);
  EXPECT_EQ(kind_of(outcome), "effect_outcome_indeterminate") << message_of(outcome);
  // Exactly one rollback is expected, and the assertion also guards the access to the first
  // element.
  ASSERT_EQ(rolled_back.size(), 1u);
  EXPECT_EQ(rolled_back[0]["rollbackReference"], "rb-1");
  // The record says indeterminate even though the rollback succeeded, because the effect had
  // already been dispatched when the halt came.
  EXPECT_EQ(rows(call), (std::vector<Row>{kAttempted, kAuthorized,
                                          {"indeterminate", "effect_lease_cancelled_after_dispatch", "input_halted"}}));
}

TEST_F(DispatchTest, AFailedRollbackAfterAHaltStillEndsWithAReceipt) {
  routing->executor = [](const ExecutorCall&) -> Result<nlohmann::json> {
    // Engaged directly inside the executor, so no waiting is needed: the halt is in place by the
    // time the output is returned.
    engage_halt(HaltCause::stop_all);
    return nlohmann::json{{"rollbackReference", "rb-2"}};
  };
  routing->rollback = [](const nlohmann::json&) -> Status { return fail("rollback_conflict", "changed since"); };
  auto call = prepare("files.write", {{"path", "~/new.txt"}, {"content", "x"}});
  auto outcome = DispatchProducer::run(call);
  // The answer names the kind of the rollback's error, rollback_conflict, but leaves out its
  // message, "changed since".
  EXPECT_EQ(std::get<ErrorRecord>(outcome),
            (ErrorRecord{"rollback_recovery_failed", "halted effect could not be rolled back safely: rollback_conflict"}));
  EXPECT_TRUE(is_halted());
  EXPECT_EQ(rows(call), (std::vector<Row>{kAttempted, kAuthorized,
                                          {"indeterminate", "effect_lease_cancelled_after_dispatch",
                                           "rollback_recovery_failed"}}));
}

TEST_F(DispatchTest, AnUnboundReferenceEndsIndeterminate) {
  // The closed routing cannot bind a rollback reference to the call, so the call does not
  // complete; the effect has happened, so its outcome is recorded as unknown.
  routing->executor = [](const ExecutorCall&) -> Result<nlohmann::json> {
    // The output is otherwise acceptable; the reference in it is what sends the call to the
    // binding step.
    return nlohmann::json{{"rollbackReference", "rb-3"}};
  };
  auto call = prepare("files.write", {{"path", "~/new.txt"}, {"content", "x"}});
  EXPECT_EQ(kind_of(DispatchProducer::run(call)), "reference_binding_unavailable");
  EXPECT_EQ(rows(call), (std::vector<Row>{kAttempted, kAuthorized,
                                          {"indeterminate", "reference_binding_failed",
                                           "reference_binding_unavailable"}}));
}

TEST_F(DispatchTest, ARollbackScopeThatIsBlankFailsBeforeTheEffect) {
  bool ran = false;
  routing->executor = [&](const ExecutorCall&) -> Result<nlohmann::json> {
    ran = true;
    return nlohmann::json::object();
  };
  auto call = prepare("files.write", {{"path", "~/new.txt"}, {"content", "x"}});
  // Both copies are set to the same blank text. Changing the envelope alone would end earlier with
  // scope_mismatch, as the "turn" row shows, and never reach the making of the scope.
  call.ctx.turnId = call.envelope.turnId = "   ";
  auto outcome = DispatchProducer::run(call);
  EXPECT_EQ(kind_of(outcome), "invalid_args");
  EXPECT_FALSE(ran);
  // The record is failed and not indeterminate, since the executor never ran and the absence of an
  // effect is certain.
  EXPECT_EQ(rows(call),
            (std::vector<Row>{kAttempted, kAuthorized, {"failed", "dispatch_aborted_before_effect", "invalid_args"}}));
}

// A ledger whose admission lets the halt engage right after it commits: the lease check before
// the effect sees it.
class HaltingLedger final : public local_tool_ledger::LocalToolLedgerStore {
 public:
  using LocalToolLedgerStore::LocalToolLedgerStore;
  Result<local_tool_ledger::AdmissionOutcome> admit_execution(std::span<const local_tool_ledger::LedgerClaim> claims,
                                                              const tools::LocalToolAuditRecord& intent,
                                                              const local_tool_ledger::AdmissionPolicy& policy) const override {
    // The base class must commit first. With the halt engaged before it, the test would no longer
    // show the gap between the durable record and the effect.
    auto admitted = LocalToolLedgerStore::admit_execution(claims, intent, policy);
    engage_halt(HaltCause::stop_all);
    // The outcome is passed on unchanged, so the dispatcher sees an ordinary admission and can
    // learn of the halt only from its lease.
    return admitted;
  }
};

TEST_F(DispatchTest, AHaltAfterAdmissionFailsTheCallBeforeItsEffect) {
  bool ran = false;
  routing->executor = [&](const ExecutorCall&) -> Result<nlohmann::json> {
    ran = true;
    return nlohmann::json::object();
  };
  auto call = prepare("files.read", read_args());
  // The replacement is built from the configuration of the store it replaces, so its records land
  // where rows() reads them.
  call.ctx.ledger = std::make_shared<HaltingLedger>(call.ctx.ledger->config());
  auto outcome = DispatchProducer::run(call);
  EXPECT_EQ(kind_of(outcome), "input_halted");
  EXPECT_FALSE(ran);
  // The intent is already durable, so the call has to be closed with a receipt; "before_dispatch"
  // and failed, not indeterminate, record that the effect did not start.
  EXPECT_EQ(rows(call), (std::vector<Row>{kAttempted, kAuthorized,
                                          {"failed", "effect_lease_cancelled_before_dispatch", "input_halted"}}));
}

}  // namespace
}  // namespace orrivel::dispatch_testing
