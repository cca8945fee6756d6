// The global autonomy halt (the emergency stop every acting component consults), the outbound
// cancellation leases that the halt ends, the approval input latch and the effect gate.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "bridge/error.h"
#include "bridge/runtime.h"

namespace orrivel {

namespace commands {
class CommandRegistry;
}

// ---- The halt ----

struct HaltState {
  bool halted = false;
  bool releaseBlocked = false;
  std::optional<std::string> reason;  // none while autonomy runs
};

// Who engages the halt, each with its reason text and whether release is blocked.
enum class HaltCause {
  stop_all,                  // the person pressed STOP ALL
  dispatcher,                // the tool dispatcher
  rotation_tool,             // the device-identity rotation tool
  consent_withdrawal,        // withdrawing full control failed or could not be confirmed
  rotation_committed,        // start-up: a committed rotation journal was found
  rotation_pending,          // start-up: a pending rotation is about to be resumed
  rotation_resume_failed,    // start-up: resuming failed (code)
  rotation_recovery_failed,  // set-up: rotation recovery returned an error (code, message)
  evidence_log_unwritable,   // set-up: the rollback store cannot write its evidence log (message)
  rollback_recovery_failed,  // set-up: reconciling the rollback store failed otherwise (code, message)
};

// The reason text of a cause, with the failure's code and message put where the cause names them.
std::string halt_reason_text(HaltCause cause, std::string_view code = {}, std::string_view message = {});
bool halt_cause_blocks_release(HaltCause cause);

// White-space runs collapse to single spaces, the ends are trimmed, and the first 240 characters
// are kept (never a broken character).
std::string normalize_halt_reason(std::string_view reason);

// Engages the halt. Every engagement cancels every lease issued so far and wakes their holders;
// only one that changes a flag stores the reason and writes the "agent.halt.engaged" audit
// event, whose `location` is the caller's source line. Sends no page event. Cannot fail.
void engage_halt(std::string_view reason, bool release_blocked,
                 std::source_location location = std::source_location::current());
// The same with the reason and release block of a cause.
void engage_halt(HaltCause cause, std::string_view code = {}, std::string_view message = {},
                 std::source_location location = std::source_location::current());

// What the set-up calls when a start-up recovery step fails. Engages the halt with the step's
// reason (the rollback store's "evidence_log_unwritable" code gives a releasable halt, every
// other failure blocks release until the process ends). Returns whether release is blocked: the
// set-up then emits its recovery diagnostic and `orrivel:input-halted`.
enum class StartupRecoveryStep { device_rotation, rollback_store };
bool engage_startup_recovery_halt(StartupRecoveryStep step, std::string_view code, std::string_view message,
                                  std::source_location location = std::source_location::current());

// Releases the halt unless release is blocked; a release that is not blocked also expires every
// outstanding lease, halted or not.
void release_halt();

// A single atomic load.
bool is_halted() noexcept;
std::optional<std::string> current_halt_reason();
HaltState halt_state_snapshot();
// The text shown to the agent and the person while the halt is engaged.
std::string halt_message();
// {"halted", "releaseBlocked", "reason"} in that order.
nlohmann::ordered_json halt_state_json(const HaltState& state);

// Emits `orrivel:input-halted` with the boolean to every window; an emit failure is ignored.
void notify_input_halted(bool halted);

// ---- Outbound cancellation leases ----

// halted: the halt was engaged; approval_pending: the approval input latch opened (or was open
// when the lease was asked for); lease_expired: an unblocked release closed the lease's epoch.
enum class LeaseCancelReason { halted, approval_pending, lease_expired };

// {code, message}; converts to an ErrorRecord with the code as its kind.
struct OutboundError {
  std::string code;
  std::string message;
  bool operator==(const OutboundError&) const = default;
  operator ErrorRecord() const { return ErrorRecord{code, message}; }
};

// "halted" / "outbound operation cancelled by global halt", "approval_pending" / "outbound operation
// cancelled because an approval prompt is pending", "lease_expired" / "outbound operation
// cancellation lease expired".
OutboundError outbound_cancel_error(LeaseCancelReason reason);

// What ends a lease. latch_bound: the halt, an unblocked release and the opening of the approval
// input latch, and no lease is taken while the latch is open. halt_bound: only the halt and an
// unblocked release (expiry), for outbound work that may go on while the person reviews a
// proposal; the effect gate still holds desktop and secret effects back during the review.
enum class LeaseForm : std::uint8_t { latch_bound, halt_bound };

// Taken before an outbound operation; valid until the first of the events its form names after it
// was taken, and never valid again. A copy shares the epoch and the form and watches on its own.
class OutboundLease {
 public:
  std::uint64_t epoch() const noexcept { return epoch_; }
  LeaseForm form() const noexcept { return form_; }
  // Fires once the halt state has moved since the lease last looked, which ends the lease in all
  // but a concurrent engage-and-release race and, for a halt-bound lease, the latch opening: a
  // holder that waits on it (a ppoll set, a child run, curl's extra fds) confirms with
  // check_outbound_lease, or waits with lease_cancelled_until.
  const runtime::CancelToken& cancel_token() const noexcept { return receiver_.change_token(); }

 private:
  friend std::expected<OutboundLease, LeaseCancelReason> try_acquire_outbound_lease(LeaseForm);
  friend std::optional<LeaseCancelReason> lease_cancel_reason(const OutboundLease&) noexcept;
  friend std::optional<LeaseCancelReason> lease_cancelled_until(OutboundLease&,
                                                                std::optional<runtime::Clock::time_point>,
                                                                const runtime::CancelToken*);
  OutboundLease(runtime::Watch<std::uint64_t>::Subscription receiver, std::uint64_t epoch,
                std::uint64_t latch_openings, LeaseForm form)
      : receiver_(std::move(receiver)), epoch_(epoch), latch_openings_(latch_openings), form_(form) {}
  runtime::Watch<std::uint64_t>::Subscription receiver_;
  std::uint64_t epoch_;
  std::uint64_t latch_openings_;  // how often the latch had opened when the lease was taken
  LeaseForm form_;
};

std::expected<OutboundLease, LeaseCancelReason> try_acquire_outbound_lease(LeaseForm form = LeaseForm::latch_bound);
std::expected<OutboundLease, OutboundError> acquire_outbound_lease(LeaseForm form = LeaseForm::latch_bound);
// The lease test: a few atomic loads.
std::optional<LeaseCancelReason> lease_cancel_reason(const OutboundLease& lease) noexcept;
std::expected<void, OutboundError> check_outbound_lease(const OutboundLease& lease);
// Blocks until the lease ends and gives why; wakes the moment the halt is engaged or, for a
// latch-bound lease, the latch opens.
LeaseCancelReason lease_cancelled(OutboundLease& lease);
// The same wait bounded by a deadline (none: no deadline) and an extra token; none when the
// deadline passed or `also` fired while the lease still held.
std::optional<LeaseCancelReason> lease_cancelled_until(OutboundLease& lease,
                                                       std::optional<runtime::Clock::time_point> deadline,
                                                       const runtime::CancelToken* also = nullptr);

// ---- Approval input latch and effect gate ----

inline constexpr std::uint64_t kApprovalLatchMs = 7'200'000;

// The latch is open while now_ms() is strictly below this value (0: closed). Setting a value that
// opens it ends every latch-bound lease held and wakes their holders.
std::uint64_t approval_pending_until() noexcept;
void set_approval_pending_until(std::uint64_t until_ms);
// now_ms() + two hours.
void open_approval_input_latch();
void close_approval_input_latch() noexcept;
bool approval_input_latch_open() noexcept;

// The check immediately before an effect on the desktop or on stored secrets: refuses with
// "approval_pending" while the latch is open, else with "input_halted" while halted.
Status effect_gate();

void register_input_halt_commands(commands::CommandRegistry& registry);

}  // namespace orrivel
