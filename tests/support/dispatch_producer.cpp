/*
 * Plays a signed-in desktop that sends tool calls to the local tool dispatcher under one fixed
 * test tenant. open() gathers the identity, standing grant, host pin and ledger; prepare() builds
 * a context and envelope that agree with each other, and run() dispatches them. Sequence numbers
 * come from a locked file in the home directory, so separate processes can share a home. A
 * proposal that a call returns has to be submitted before it can be approved through the commands.
 * Further helpers engage a halt during a call and read back the audit events in the ledger.
 */
#include "support/dispatch_producer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/clock.h"
#include "bridge/files/rollback.h"
#include "bridge/fsutil.h"
#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/material_execution.h"
#include "bridge/local_tool_broker/material_proposals.h"
#include "bridge/local_tool_broker/request_grant_validation.h"
#include "bridge/local_tool_ledger.h"
#include "bridge/operator_authorization/consent.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/operator_authorization/signed_record.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"
#include "bridge/tools/catalog.h"
#include "lib/core/commands.h"

namespace orrivel::testing {
namespace {

namespace fsys = std::filesystem;
using local_tool_broker::load_verified_standing_grant;

Result<fsys::path> sequence_file() {
  auto home = home_dir();
  if (!home) return fail("no_home", "the dispatch producer needs a home directory");
  return *home / ".orrivel-dispatch-test" / "sequence";
}

// What a sign-in leaves: the account the producer plays is the active tenant, which start-up
// recovery needs to restore the file changes a killed call left.
Status write_active_tenant() {
  // Creates the state directory if needed, so this also works in a home that has just been made.
  auto dir = ensure_state_dir();
  if (!dir) return fail(dir.error());
  if (auto written = fs::write_durable(*dir / "active-tenant", kDispatchTenant, {.mode = 0600}); !written)
    return fail(written.error());
  return {};
}

// The union of what the catalogue's tools require. The set drops repeats and sorts, so a
// capability needed by two tools appears once and the order is stable.
std::vector<std::string> every_capability() {
  std::set<std::string> all;
  for (const auto& def : tools::local_tool_catalogue())
    for (auto c : def.required_capabilities()) all.emplace(c);
  return {all.begin(), all.end()};
}

}  // namespace

// Makes a request grant that is bound to this device and to the producer's standing grant, and
// signs it with the device key. The caller chooses the message text, the number of uses and the
// lifetime. The grant covers creating a job and no other action.
Result<local_tool_broker::RequestAuthorization> mint_owner_request(const DispatchProducer& producer,
                                                                  std::string_view text, std::uint32_t uses,
                                                                  std::uint64_t lifetime_ms) {
  auto identity = load_device_identity();
  if (!identity) return fail(device_identity_unavailable(identity.error()));
  const std::string owner = "owner-1";
  const std::uint64_t now = now_ms();
  RequestGrant g;
  g.requestGrantId = uuid_v4();
  g.tenantId = std::string(kDispatchTenant);
  g.deviceId = identity->deviceId;
  // The owner appears in the grant as a claim keyed from the device's signing key, while the
  // readable name goes in the authorization returned at the end.
  g.ownerPrincipalClaim = local_tool_broker::device_keyed_target_claim(
      local_tool_broker::target_claim_key(identity->signing_key).span(), "principal:" + owner);
  // The binding generation and the standing grant id below hold the same value, so the request is
  // tied to the standing grant that the producer opened with.
  g.bindingGeneration = producer.standing_grant().grantId;
  g.rootGrantId = uuid_v4();
  g.ingress = RequestIngress::desktop_composer;
  g.turnId = std::string(kDispatchTurn);
  g.standingGrantId = producer.standing_grant().grantId;
  // The grant carries a digest of the message, so the text itself is not in it.
  g.sourceMessageSha256 = sha256_hex(text);
  g.allowedEffectScopes = {"routine.local"};
  g.authorizedTargets = {"action:jobs.create"};
  // Dated one second back, so the grant does not begin at the very instant it is made. The expiry
  // counts from now and not from this time, so a lifetime of 5,000 ms leaves the full five
  // seconds.
  g.issuedAtMs = now - 1000;
  g.expiresAtMs = now + lifetime_ms;
  g.useLimit = uses;
  // Signed last, because the signed message is built from the fields set above.
  g.signature = sign_with_device_key(identity->signing_key, request_grant_signing_message(g));
  return local_tool_broker::RequestAuthorization{g,           owner,         g.bindingGeneration, g.sourceMessageSha256,
                                                 std::nullopt, g.requestGrantId, g.rootGrantId,      g.ingress};
}

// Hands out the next number for this home, starting at 1. Reading, adding and storing happen under
// one file lock, so two processes cannot receive the same number.
Result<std::uint32_t> take_sequence_number() {
  auto path = TRY(sequence_file());
  std::error_code ec;
  fsys::create_directories(path.parent_path(), ec);
  if (ec) return fail("io_failed", "create " + path.parent_path().string() + ": " + ec.message());
  // The number is replaced by rename, so the lock lives in a file of its own.
  const fsys::path lock_path = path.string() + ".lock";
  // The lock belongs to this open file, so closing the descriptor at any return releases it, and
  // so does the end of the process.
  fs::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return fail("io_failed", "open " + lock_path.string() + ": " + errno_text(errno));
  if (::flock(lock.get(), LOCK_EX) != 0) return fail("io_failed", "lock " + lock_path.string() + ": " + errno_text(errno));
  // Stays 0 when the file does not exist yet, which makes the first number 1.
  std::uint64_t last = 0;
  if (auto text = fs::read_file_bounded(path, 32)) {
    for (char c : *text) {
      // Stops at the newline that the writer adds: "41\n" reads as 41, and 42 is handed out.
      if (c < '0' || c > '9') break;
      last = last * 10 + static_cast<std::uint64_t>(c - '0');
      // Leaves the loop at the 32-bit limit, so a long run of digits cannot overflow the 64-bit
      // sum; the check after the loop then refuses it.
      if (last >= 0xffffffffu) break;
    }
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    // Any read error other than a missing file ends the call. Going on with 0 would hand out
    // numbers that were used before.
    return fail("io_failed", "read " + path.string() + ": " + text.error().message());
  }
  // The largest number that can be handed out is 4,294,967,295. Once it is stored, adding one
  // would no longer fit in 32 bits.
  if (last >= 0xffffffffu) return fail("sequence_exhausted", "no envelope sequence number is left in this home");
  const std::uint32_t next = static_cast<std::uint32_t>(last + 1);
  // Stored before it is handed out, whole: a call killed after this never gets its number
  // reused, and one killed during it leaves the number before.
  if (auto written = fs::write_durable(path, std::to_string(next) + "\n"); !written)
    return fail("io_failed", written.error().message);
  return next;
}

// Sets up or reuses all that a call needs, in order: identity, grant, active tenant, recovery of
// file changes, then ledger and host pin. Most failures end it with an error; a failed recovery
// engages a halt instead and still yields a producer.
Result<DispatchProducer> DispatchProducer::open() {
  auto identity = ensure_device_identity();
  if (!identity) return fail(identity.error().code, identity.error().message);
  const std::uint64_t now = now_ms();
  auto grant = load_verified_standing_grant(kDispatchTenant, now);
  if (!grant) {
    // Full control is granted when no verified standing grant is found, so later producers in the
    // same home reuse the first one's grant. The grant is then loaded through the same
    // verification as before and not assumed to be good.
    TRY(set_full_control(TenantCredential{std::string(kDispatchTenant), ""}, true, now));
    grant = load_verified_standing_grant(kDispatchTenant, now_ms());
    if (!grant) return fail(grant.error());
  }
  TRY(write_active_tenant());
  // What the application's start does before any tool may run: interrupted file changes are
  // restored, and a store that cannot be reconciled keeps autonomy halted. Only when no other
  // producer is running: its contracts may be mid-write.
  if (auto report = files::reconcile_rollback_store_when_alone(); !report)
    engage_startup_recovery_halt(StartupRecoveryStep::rollback_store, report.error().kind, report.error().message);
  auto config = TRY(local_tool_ledger::open_local_tool_ledger());
  auto pin = TRY(local_tool_host::pin_host_read_only(local_tool_host::host_attestor()));

  DispatchProducer p;
  p.device_id_ = identity->deviceId;
  // The ledger key is derived from the device identity and the tenant, so producers opened in the
  // same home for this tenant work with the same key.
  p.broker_key_ = local_tool_ledger::ledger_privacy_key(*identity, kDispatchTenant);
  p.pin_ = std::move(pin);
  // Shared, because prepare() hands this same store to the context of each call.
  p.ledger_ = std::make_shared<local_tool_ledger::LocalToolLedgerStore>(std::move(config));
  p.grant_ = std::move(*grant);
  return p;
}

// Builds both sides of a call, what the dispatcher expects and what the caller claims, from the
// same values so that they match. The result is plain data, so a test can change a field before
// run() to make them disagree.
Result<PreparedCall> DispatchProducer::prepare(std::string_view tool, nlohmann::json args) const {
  PreparedCall call;
  call.now_ms = now_ms();
  // The number is used up here, not in run(). A call that is prepared but not run leaves a gap in
  // the sequence.
  const std::uint32_t sequence = TRY(take_sequence_number());

  DispatchContext& ctx = call.ctx;
  ctx.standingGrant = StandingGrantHandle{grant_.record, {}};
  ctx.authority = test_authority(call.now_ms);
  ctx.hostPin = pin_;
  ctx.ledger = ledger_;
  ctx.digestKey = SecretBytes(broker_key_.span());
  ctx.brokerSessionId = std::string(kDispatchSession);
  ctx.turnId = std::string(kDispatchTurn);
  // Grants all capabilities in the catalogue, so a prepared call does not lack one that its tool
  // requires.
  ctx.grantedCapabilities = every_capability();
  ctx.expectedSequence = sequence;

  InvocationEnvelope& e = call.envelope;
  e.brokerSessionId = ctx.brokerSessionId;
  e.turnId = ctx.turnId;
  e.sequence = sequence;
  e.toolName = std::string(tool);
  e.args = std::move(args);
  // Schema digest, governance class and capabilities are taken from the catalogue, so the envelope
  // follows a tool's definition when that changes.
  if (const auto* def = tools::find_local_tool(tool)) {
    e.schemaSha256 = sha256_hex(def->input_schema);
    e.governanceClass = def->governance_class;
    for (auto c : def->required_capabilities()) e.requiredCapabilities.emplace_back(c);
  } else {
    // An unknown tool still gets an envelope, with a digest of the usual 64 characters, so judging
    // the name is left to the dispatcher.
    e.schemaSha256 = std::string(64, '0');
  }
  e.nonce = random_hex(16);
  // One minute from the time stored in the call, which is also the time that run() passes on.
  e.expiresAtMs = call.now_ms + 60'000;
  return call;
}

// Describes the signed-in device for five minutes from the given time, longer than the one minute
// an envelope lasts. The random part gives each authority its own session assertion digest.
local_tool_broker::LocalToolAuthority DispatchProducer::test_authority(std::uint64_t now) const {
  local_tool_broker::LocalToolAuthority a;
  a.tenant_id = std::string(kDispatchTenant);
  a.device_id = device_id_;
  a.actor_id = "desktop-device:" + device_id_;
  a.session_assertion_sha256 = sha256_hex("dispatch-test-assertion\n" + random_hex(16));
  a.authenticated_at_ms = now;
  a.expires_at_ms = now + 300'000;
  a.ledger_key = SecretBytes(broker_key_.span());
  return a;
}

DispatchOutcome DispatchProducer::run(const PreparedCall& call) {
  // Passes the time of preparation and not the current one, so a pause between prepare() and run()
  // does not change the time the dispatcher is given.
  return local_tool_broker::dispatch_local_tool(call.ctx, call.envelope, call.now_ms);
}

DispatchOutcome DispatchProducer::call(std::string_view tool, nlohmann::json args) const {
  auto prepared = prepare(tool, std::move(args));
  // A failure to prepare comes back as the error form of an outcome, so callers handle it like a
  // refusal by the dispatcher.
  if (!prepared) return prepared.error();
  return run(*prepared);
}

void submit_proposal(const PreparedCall& call, const local_tool_broker::MaterialProposal& proposal) {
  // Stores the envelope along with the proposal, because the approval comes later and in a
  // separate step.
  local_tool_broker::insert_pending_proposal({proposal, call.envelope, std::nullopt, 0});
}

// Goes the way a user's approval goes: list the proposals, begin a review, then execute with the
// challenge that the review returned. The proposal must have been submitted first, or it is not in
// the list and approval_not_found is returned.
Result<nlohmann::ordered_json> approve_proposal(const DispatchProducer& producer, std::string_view proposal_id) {
  // Lets the commands obtain their authority from the producer, made anew with the current time on
  // each request. The function holds a reference to the producer, so it must not stay installed
  // after this call.
  local_tool_broker::set_material_execution_seam(
      {[&producer]() -> Result<local_tool_broker::LocalToolAuthority> { return producer.test_authority(now_ms()); },
       {},
       {}});
  // Clears the seam on each way out, including the early returns below.
  struct Unseam {
    ~Unseam() { local_tool_broker::set_material_execution_seam({}); }
  } unseam;
  commands::CommandRegistry registry;
  commands::register_all_commands(registry);
  auto listed = registry.invoke("material_approval_list", nlohmann::json::object());
  if (!listed) return fail(ErrorRecord(listed.error()));
  bool found = false;
  for (const auto& item : *listed) found = found || item["proposalId"] == proposal_id;
  if (!found) return fail("approval_not_found", "the proposal is not listed for review");
  auto review = registry.invoke("material_approval_begin", {{"proposalId", proposal_id}});
  if (!review) return fail(ErrorRecord(review.error()));
  // The challenge comes from the review just begun, which ties the execution to that review.
  auto executed = registry.invoke("material_approval_execute",
                                  {{"proposalId", proposal_id}, {"challenge", (*review)["challenge"]}});
  if (!executed) return fail(ErrorRecord(executed.error()));
  return *executed;
}

// Turns each of the three outcomes into JSON: a finished call gives its output, a proposal its own
// form, and an error its kind and message, in that order.
nlohmann::ordered_json dispatch_outcome_json(const DispatchOutcome& outcome) {
  if (const auto* done = std::get_if<local_tool_broker::CompletedToolCall>(&outcome)) return done->output;
  if (const auto* proposal = std::get_if<local_tool_broker::MaterialProposal>(&outcome))
    return local_tool_broker::material_proposal_json(*proposal);
  const auto& error = std::get<ErrorRecord>(outcome);
  nlohmann::ordered_json j;
  j["kind"] = error.kind;
  j["message"] = error.message;
  return j;
}

// Shared by the HaltAfter object and its thread. It sits on the heap, so the pointer given to the
// thread stays good until the destructor has joined the thread.
struct HaltAfter::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::thread thread;
};

HaltAfter::HaltAfter(std::uint64_t delay_ms) : state_(std::make_unique<State>()) {
  // No delay: engaged before the call starts, so that the outcome does not depend on a race.
  if (delay_ms == 0) {
    engage_halt(HaltCause::stop_all);
    return;
  }
  state_->thread = std::thread([s = state_.get(), delay_ms] {
    std::unique_lock lock(s->mutex);
    // wait_for returns false when the delay has passed and done is still false, and that is when
    // the halt is engaged. The condition is also checked before waiting, so a destructor that ran
    // first is noticed at once.
    if (!s->wake.wait_for(lock, std::chrono::milliseconds(delay_ms), [&] { return s->done; }))
      engage_halt(HaltCause::stop_all);
  });
}

// Cancels a halt that is still pending and waits for the thread to end. A halt already engaged is
// not lifted here.
HaltAfter::~HaltAfter() {
  {
    // Set under the mutex, so the change cannot fall between the thread's check of done and its
    // going to sleep, where the wake-up would be lost.
    std::lock_guard lock(state_->mutex);
    state_->done = true;
  }
  state_->wake.notify_all();
  // With a delay of 0 no thread was started, and there is nothing to join.
  if (state_->thread.joinable()) state_->thread.join();
}

namespace {

// Repeats the ledger's place below the state directory, so it has to change together with the
// ledger's own layout.
std::filesystem::path ledger_file(const std::filesystem::path& state_dir) {
  return state_dir / "local-tool-broker" / "v1" / "ledger.sqlite3";
}

}  // namespace

// Returns the audit events from oldest to newest by row id. A record that cannot be read fails the
// test but does not stop the loop, so the others are still returned.
std::vector<tools::LocalToolAuditRecord> ledger_audit_records(const std::filesystem::path& state_dir) {
  std::vector<tools::LocalToolAuditRecord> out;
  const auto file = ledger_file(state_dir);
  // Without a ledger file there are no events, which is a valid answer and not a test failure.
  if (!std::filesystem::exists(file)) return out;
  auto db = local_tool_ledger::open_ledger_connection(file);
  EXPECT_TRUE(db);
  if (!db) return out;
  auto stmt = db->prepare("SELECT record_json FROM audit_events ORDER BY rowid");
  EXPECT_TRUE(stmt);
  while (stmt && *stmt->step()) {
    auto record = tools::read_audit_record(stmt->column_text(0));
    EXPECT_TRUE(record);
    if (record) out.push_back(*record);
  }
  return out;
}

// Gives the outcome and error kind of the newest audit event. An event without an error has "-" as
// its second value, and a ledger without events gives two empty strings.
std::pair<std::string, std::string> last_ledger_receipt(const std::filesystem::path& state_dir) {
  auto db = local_tool_ledger::open_ledger_connection(ledger_file(state_dir));
  EXPECT_TRUE(db);
  if (!db) return {};
  // The highest row id is the event added last.
  auto stmt = db->prepare("SELECT record_json FROM audit_events ORDER BY rowid DESC LIMIT 1");
  if (!stmt || !*stmt->step()) return {};
  auto r = json::parse_strict(stmt->column_text(0));
  EXPECT_TRUE(r);
  if (!r) return {};
  return {(*r)["outcome"].get<std::string>(),
          (*r)["errorKind"].is_string() ? (*r)["errorKind"].get<std::string>() : "-"};
}

}  // namespace orrivel::testing
