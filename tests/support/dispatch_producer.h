// The test tree's stand-in for the absent turn loop: it builds governed tool calls the way a
// producer of envelopes would, against the current HOME, and runs them through the real
// dispatcher with the real ledger and host pin. On first use in a HOME it makes the device
// identity and the standing grant with the application's own code (the grant check reaches the
// session keyring); a fixed test authority stands in for the control plane, its broker key the
// real ledger privacy key of that tenant on this device. Envelope sequence numbers continue
// across calls and processes in one HOME: each call takes the next number under a file lock, and
// a number once taken is never given out again.
//
// Tests may spoil any field of the context or the envelope between prepare() and run(), route a
// tool to a test executor, or engage the halt while an executor runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_broker/dispatch_context.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "bridge/local_tool_broker/envelope.h"
#include "bridge/tools/audit_record.h"

namespace orrivel::testing {

using local_tool_broker::DispatchContext;
using local_tool_broker::DispatchOutcome;
using local_tool_broker::InvocationEnvelope;

inline constexpr std::string_view kDispatchTenant = "tenant-dispatch-test";
inline constexpr std::string_view kDispatchSession = "dispatch-test-session";
inline constexpr std::string_view kDispatchTurn = "dispatch-test-turn";

struct PreparedCall {
  DispatchContext ctx;
  InvocationEnvelope envelope;
  std::uint64_t now_ms = 0;
};

class DispatchProducer {
 public:
  // Device identity, standing grant (made when missing), ledger and host pin of the current HOME.
  static Result<DispatchProducer> open();

  // The next call of `tool`: a fresh test authority, the next sequence number, a fresh nonce, the
  // definition's schema digest, class and capabilities (empty for an unknown tool), the session's
  // capabilities being every capability of the catalogue.
  Result<PreparedCall> prepare(std::string_view tool, nlohmann::json args) const;
  // Runs a prepared call through the dispatcher.
  static DispatchOutcome run(const PreparedCall& call);
  // prepare() and run() in one.
  DispatchOutcome call(std::string_view tool, nlohmann::json args) const;
  // A fresh test authority of the producer's tenant and device, issued at `now_ms` for 300,000
  // ms, its broker key the ledger privacy key: what the control plane would confirm.
  local_tool_broker::LocalToolAuthority test_authority(std::uint64_t now_ms) const;

  const std::filesystem::path& ledger_path() const { return ledger_->config().path; }
  const std::string& device_id() const { return device_id_; }
  const StandingGrantRecord& standing_grant() const { return grant_.record; }

 private:
  std::string device_id_;
  SecretBytes broker_key_;
  local_tool_host::HostPin pin_;
  std::shared_ptr<const local_tool_ledger::LocalToolLedgerStore> ledger_;
  StandingGrantHandle grant_;
};

// A desktop-composer owner request of `text` for this producer's turn: a grant of `uses` uses for
// `lifetime_ms` from now, signed with the device key, for the owner principal "owner-1", bound to
// the standing grant, with TEXT's digest. Put it in a call's context with `grantSequenceBase`
// set to the sequence of the first call under it.
Result<local_tool_broker::RequestAuthorization> mint_owner_request(const DispatchProducer& producer,
                                                                  std::string_view text, std::uint32_t uses,
                                                                  std::uint64_t lifetime_ms);

// The next envelope sequence number of this HOME (1 first), taken under a lock and stored before
// it is handed out.
Result<std::uint32_t> take_sequence_number();

// A proposal the dispatcher returned for `call`, put into the pending table as the turn loop
// would: the owner can now review it.
void submit_proposal(const PreparedCall& call, const local_tool_broker::MaterialProposal& proposal);

// The review road in-process, through the application's commands: the proposal is listed, its
// review begun, and it is approved with the challenge begin gave, the execution issuing the
// producer's test authority. Gives execute's answer.
Result<nlohmann::ordered_json> approve_proposal(const DispatchProducer& producer, std::string_view proposal_id);

// What the driver prints: the output of a completed call, the proposal's JSON form, or the error
// record {kind, message}.
nlohmann::ordered_json dispatch_outcome_json(const DispatchOutcome& outcome);

// Every record of the ledger under `state_dir` in the order written (none when it has no ledger
// yet); an unreadable ledger or record fails the calling test.
std::vector<tools::LocalToolAuditRecord> ledger_audit_records(const std::filesystem::path& state_dir);

// The outcome and error kind ("-" for none) of the last record of the ledger under `state_dir`;
// two empty texts when it has none.
std::pair<std::string, std::string> last_ledger_receipt(const std::filesystem::path& state_dir);

// Engages the halt `delay_ms` after it is made, on a thread of its own, unless it is destroyed
// first (joined on destruction); with no delay it engages the halt at once.
class HaltAfter {
 public:
  explicit HaltAfter(std::uint64_t delay_ms);
  ~HaltAfter();
  HaltAfter(const HaltAfter&) = delete;
  HaltAfter& operator=(const HaltAfter&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orrivel::testing
