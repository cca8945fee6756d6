/*
 * Holds the process-wide halt and the approval latch, and hands out leases that outbound work must
 * keep testing. Engaging a halt cancels the leases issued so far through an epoch number;
 * releasing it starts a new epoch, so old leases stay dead. Opening the approval latch ends only
 * the leases bound to it. Each such change is published on a watch that wakes waiting lease
 * holders, who then test the shared atomics again. Synthetic input is to pass effect_gate, which
 * consults the latch and then the halt.
 */
#include "bridge/input_halt.h"

#include <fmt/args.h>
#include <fmt/core.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "bridge/audit.h"
#include "bridge/clock.h"
#include "bridge/text.h"
#include "lib/core/commands.h"
#include "lib/core/shell.h"

namespace orrivel {
namespace {

// The limit counts decoded characters, not bytes.
constexpr std::size_t kReasonMaxChars = 240;
// The limit covers the prefix too: "Autonomy halted: " takes 17 characters, which leaves at most
// 183 for the reason. The event's details carry the reason uncut.
constexpr std::size_t kSummaryMaxChars = 200;

struct HaltReasonRow {
  HaltCause cause;
  // "{code}" and "{message}" stand for the failure's code and message.
  const char* text;
  // When true, release_halt refuses to lift the halt. The two rows for a failed recovery at
  // startup set it.
  bool release_blocked;
};

constexpr HaltReasonRow kHaltReasons[] = {
    {HaltCause::stop_all, "you pressed STOP ALL", false},
    {HaltCause::dispatcher, "halt engaged", false},
    {HaltCause::rotation_tool, "halt engaged", false},
    {HaltCause::consent_withdrawal, "halt engaged", false},
    {HaltCause::rotation_committed, "a device identity rotation was committed; release the halt after re-onboarding",
     false},
    {HaltCause::rotation_pending, "a device identity rotation is pending and is being resumed", false},
    {HaltCause::rotation_resume_failed, "device identity rotation could not be resumed ({code})", false},
    {HaltCause::rotation_recovery_failed, "device identity rotation recovery failed ({code}: {message})", true},
    {HaltCause::evidence_log_unwritable,
     "Lumivane cannot write its evidence log ({message}); tools will refuse until it is fixed", false},
    {HaltCause::rollback_recovery_failed, "startup rollback recovery failed ({code}: {message})", true},
};

// A cause without a row gets the first one, so the order of the table matters: whatever stands
// first is the fallback.
const HaltReasonRow& reason_row(HaltCause cause) {
  for (const auto& row : kHaltReasons)
    if (row.cause == cause) return row;
  return kHaltReasons[0];
}

// Every flag and counter is its own sequentially consistent atomic: readers on hot paths take no
// lock, and may see `halted` before the reason or the lease cancellation lands.
struct HaltGlobals {
  std::atomic<bool> halted{false};
  // Nothing sets this back to false, so a blocked halt lasts until the process ends.
  std::atomic<bool> release_blocked{false};
  // Tells halt cancellations from plain expiry when a cancelled epoch is tested. It stays set
  // after a release, so old leases go on reporting the halt.
  std::atomic<bool> cancelled_by_halt{false};
  // Leases carry the epoch they were taken in. It starts one above cancelled_through_epoch,
  // otherwise the first lease would already count as cancelled.
  std::atomic<std::uint64_t> lease_epoch{1};
  std::atomic<std::uint64_t> cancelled_through_epoch{0};
  std::atomic<std::uint64_t> halt_signal{1};
  // A time in the milliseconds of now_ms(); the latch is open while the clock is below it, and
  // zero means closed.
  std::atomic<std::uint64_t> approval_pending_until{0};
  // Counts the settings that opened the latch; a lease that saw an older count has ended.
  std::atomic<std::uint64_t> latch_openings{0};
  std::mutex reason_mutex;
  // Read and written under reason_mutex only, since a string cannot be swapped atomically like the
  // flags.
  std::optional<std::string> reason;
};

constinit HaltGlobals g;

// Built on first use and seeded with the current signal, so signals counted before that are not
// replayed.
runtime::Watch<std::uint64_t>& halt_watch() {
  static runtime::Watch<std::uint64_t> watch(g.halt_signal.load());
  return watch;
}

// Every call publishes, so every waiter wakes; the watched value only moves forward even when two
// publishers race.
void publish_halt_signal() {
  // fetch_add returns the old value, so adding one gives this call its own number. If the
  // publisher of 6 updates the watch before the publisher of 5, the value stays 6.
  const std::uint64_t signal = g.halt_signal.fetch_add(1) + 1;
  halt_watch().update([signal](std::uint64_t& current) {
    if (signal > current) current = signal;
    return true;
  });
}

std::string source_location_text(const std::source_location& location) {
  std::vector<std::string_view> parts;
  std::string_view path = location.file_name();
  std::size_t begin = 0;
  // The loop runs one step past the end so that the last component, which no separator follows, is
  // stored too.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      parts.push_back(path.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  std::string out;
  const std::size_t first = parts.size() > 3 ? parts.size() - 3 : 0;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (i > first) out += '/';
    out += parts[i];
  }
  return out + ":" + std::to_string(location.line());
}

// The result of the append is dropped on purpose: a halt stands even if it cannot be logged, which
// matters when the unwritable log is itself the cause.
void audit_engagement(const std::string& reason, bool release_blocked, const std::source_location& location) {
  AuditEvent event;
  event.kind = "agent.halt.engaged";
  event.severity = "warning";
  event.summary = std::string(text::cut_scalars("Autonomy halted: " + reason, kSummaryMaxChars));
  event.surface = "agent";
  event.details = nlohmann::json{
      {"reason", reason}, {"location", source_location_text(location)}, {"releaseBlocked", release_blocked}};
  (void)audit_log_append(std::move(event));
}

}  // namespace

// The table text is used as a format string at run time, so a stray brace in a row would make
// vformat throw. Braces inside code or message are plain data. Rows without placeholders ignore
// both arguments.
std::string halt_reason_text(HaltCause cause, std::string_view code, std::string_view message) {
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  args.push_back(fmt::arg("code", code));
  args.push_back(fmt::arg("message", message));
  return fmt::vformat(reason_row(cause).text, args);
}

bool halt_cause_blocks_release(HaltCause cause) { return reason_row(cause).release_blocked; }

// Collapses runs of white space to one space and drops them at the start, so "  a \n b" becomes "a
// b". Trailing white space is dropped because a space is written only once another character
// follows.
std::string normalize_halt_reason(std::string_view reason) {
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < reason.size() && chars < kReasonMaxChars) {
    const char32_t c = text::decode_next(reason, pos);
    if (text::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
      // The inserted space counts towards the limit, so the character after it is left out when
      // the space was the 240th.
      if (++chars == kReasonMaxChars) break;
    }
    text::append_utf8(out, c);
    ++chars;
  }
  return out;
}

void engage_halt(std::string_view reason, bool release_blocked, std::source_location location) {
  bool changed;
  bool was_blocked;
  // The block is raised before the halt, so a reader that sees the halt set here also sees the
  // block. Turning an ordinary halt into a blocked one counts as a change: it replaces the reason
  // and is audited again.
  if (release_blocked) {
    was_blocked = g.release_blocked.exchange(true);
    const bool was_halted = g.halted.exchange(true);
    changed = !was_blocked || !was_halted;
  } else {
    // On a halt that already stands, an ordinary engagement changes nothing, so the first reason
    // is kept and no second audit event is written.
    was_blocked = g.release_blocked.load();
    changed = !g.halted.exchange(true);
  }
  std::string normalized = normalize_halt_reason(reason);
  if (changed) {
    std::lock_guard lock(g.reason_mutex);
    g.reason = normalized;
  }

  // Every engagement, changed or not, cancels all leases issued so far.
  const std::uint64_t epoch = g.lease_epoch.load();
  // Raises the mark to the current epoch and never lowers it. A failed exchange reloads through,
  // and the loop ends if another thread has already got as far.
  std::uint64_t through = g.cancelled_through_epoch.load();
  while (through < epoch && !g.cancelled_through_epoch.compare_exchange_weak(through, epoch)) {
  }
  // The signal goes out after the state is stored, so a woken lease holder finds the cancellation
  // in place when it tests again.
  g.cancelled_by_halt.store(true);
  publish_halt_signal();

  // Auditing comes last, so a slow log does not delay the halt or the cancellation.
  if (changed) audit_engagement(normalized, release_blocked || was_blocked, location);
}

// Passes the location on, so the audit event names the caller and not this function.
void engage_halt(HaltCause cause, std::string_view code, std::string_view message, std::source_location location) {
  engage_halt(halt_reason_text(cause, code, message), halt_cause_blocks_release(cause), location);
}

// Returns whether the halt is blocked from release. In the rollback step the code
// "evidence_log_unwritable" selects a cause that can be released, so the result is false; the
// other paths give true.
bool engage_startup_recovery_halt(StartupRecoveryStep step, std::string_view code, std::string_view message,
                                  std::source_location location) {
  HaltCause cause = HaltCause::rotation_recovery_failed;
  if (step == StartupRecoveryStep::rollback_store)
    cause =
        code == "evidence_log_unwritable" ? HaltCause::evidence_log_unwritable : HaltCause::rollback_recovery_failed;
  engage_halt(cause, code, message, location);
  return halt_cause_blocks_release(cause);
}

void release_halt() {
  // A blocked halt is asserted again instead of lifted, and the epoch stays, so no new lease can
  // be taken.
  if (g.release_blocked.load()) {
    g.halted.store(true);
    return;
  }
  if (g.halted.exchange(false)) {
    std::lock_guard lock(g.reason_mutex);
    g.reason.reset();
  }
  // Without a new epoch, leases would stay refused after a halt. If epoch 1 was cancelled, the
  // mark is 1 and the release moves the epoch to 2, which is above it. The step is taken even when
  // nothing was halted; leases of the older epoch then report lease_expired.
  g.lease_epoch.fetch_add(1);
  publish_halt_signal();
}

bool is_halted() noexcept { return g.halted.load(); }

std::optional<std::string> current_halt_reason() {
  std::lock_guard lock(g.reason_mutex);
  return g.reason;
}

// The fields are read one after another, not as one atomic picture, so a change in between can
// show halted without its reason yet.
HaltState halt_state_snapshot() {
  HaltState state;
  state.halted = g.halted.load();
  state.releaseBlocked = g.release_blocked.load();
  if (state.halted) state.reason = current_halt_reason();
  return state;
}

// The text claims that nothing ran, so use it for refusals made before any effect. The reason in
// brackets is left out when none is stored.
std::string halt_message() {
  std::string out = "Autonomy is halted";
  if (auto reason = current_halt_reason()) out += " (" + *reason + ")";
  out += ". Nothing ran and nothing changed. ";
  if (g.release_blocked.load())
    out += "It can be released only after the startup repair it names; restart Lumivane after repairing.";
  else
    out += "Release it with the \"Release halt\" button in the banner to continue.";
  return out;
}

nlohmann::ordered_json halt_state_json(const HaltState& state) {
  nlohmann::ordered_json out;
  out["halted"] = state.halted;
  out["releaseBlocked"] = state.releaseBlocked;
  out["reason"] = state.reason ? nlohmann::ordered_json(*state.reason) : nlohmann::ordered_json(nullptr);
  return out;
}

void notify_input_halted(bool halted) {
  try {
    shell::emit_input_halted(halted);
  } catch (...) {
    // The pages learn the state from input_halt_status anyway.
  }
}

// ---- Leases ----

OutboundError outbound_cancel_error(LeaseCancelReason reason) {
  switch (reason) {
    case LeaseCancelReason::halted:
      return {"halted", "outbound operation cancelled by global halt"};
    case LeaseCancelReason::approval_pending:
      return {"approval_pending", "outbound operation cancelled because an approval prompt is pending"};
    case LeaseCancelReason::lease_expired:
      break;
  }
  return {"lease_expired", "outbound operation cancellation lease expired"};
}

namespace {

// The halt's reasons come first: a lease ended by both reports the halt.
std::optional<LeaseCancelReason> lease_test(std::uint64_t epoch, std::uint64_t latch_openings,
                                             LeaseForm form) noexcept {
  // A mark at or above the lease's epoch means that an engagement cancelled it, and a later
  // release does not undo that.
  if (epoch <= g.cancelled_through_epoch.load())
    return g.cancelled_by_halt.load() ? LeaseCancelReason::halted : LeaseCancelReason::lease_expired;
  // The epoch moved on without cancelling this one, as happens when a release comes with no halt
  // in force.
  if (epoch != g.lease_epoch.load()) return LeaseCancelReason::lease_expired;
  // Covers the short time in which an engagement has set halted but not yet raised the
  // cancellation mark.
  if (g.halted.load()) return LeaseCancelReason::halted;
  // Comparing the count and not the latch itself ends a lease even if the latch opened and closed
  // again between two tests.
  if (form == LeaseForm::latch_bound && latch_openings != g.latch_openings.load())
    return LeaseCancelReason::approval_pending;
  return std::nullopt;
}

}  // namespace

std::expected<OutboundLease, LeaseCancelReason> try_acquire_outbound_lease(LeaseForm form) {
  if (g.halted.load()) return std::unexpected(LeaseCancelReason::halted);
  // Subscribing before the epoch is read: an engagement between the two is then seen by the
  // receiver instead of being lost.
  auto receiver = halt_watch().subscribe();
  const std::uint64_t epoch = g.lease_epoch.load();
  // The count is read before the latch: an opener stores the time first and counts after, so an
  // opening the latch test misses moves the count past this reading and ends the lease.
  const std::uint64_t latch_openings = g.latch_openings.load();
  // True from an engagement until the next release, as the epoch has not yet moved past the mark.
  if (g.cancelled_through_epoch.load() >= epoch)
    return std::unexpected(g.cancelled_by_halt.load() ? LeaseCancelReason::halted : LeaseCancelReason::lease_expired);
  // A release may have advanced the epoch since it was read; a lease on the old one would be dead
  // on arrival.
  if (g.lease_epoch.load() != epoch) return std::unexpected(LeaseCancelReason::lease_expired);
  if (g.halted.load()) return std::unexpected(LeaseCancelReason::halted);
  if (form == LeaseForm::latch_bound && approval_input_latch_open())
    return std::unexpected(LeaseCancelReason::approval_pending);
  // A change published while the lease was being taken (one that did not end it) would leave the
  // cancel token fired on a valid lease: look again from the latest version and test once more.
  if (receiver.changed()) {
    // Takes in the newest version, so the receiver no longer reports a change that the test below
    // already covers.
    receiver.read();
    if (auto reason = lease_test(epoch, latch_openings, form)) return std::unexpected(*reason);
  }
  return OutboundLease(std::move(receiver), epoch, latch_openings, form);
}

std::expected<OutboundLease, OutboundError> acquire_outbound_lease(LeaseForm form) {
  auto lease = try_acquire_outbound_lease(form);
  if (!lease) return std::unexpected(outbound_cancel_error(lease.error()));
  return std::move(*lease);
}

std::optional<LeaseCancelReason> lease_cancel_reason(const OutboundLease& lease) noexcept {
  return lease_test(lease.epoch_, lease.latch_openings_, lease.form_);
}

std::expected<void, OutboundError> check_outbound_lease(const OutboundLease& lease) {
  if (auto reason = lease_cancel_reason(lease)) return std::unexpected(outbound_cancel_error(*reason));
  return {};
}

// Blocks until the lease ends and returns why, or nullopt when the wait stops first because of the
// deadline or the extra token. The test precedes the wait, so a lease that has already ended
// returns at once.
std::optional<LeaseCancelReason> lease_cancelled_until(OutboundLease& lease,
                                                       std::optional<runtime::Clock::time_point> deadline,
                                                       const runtime::CancelToken* also) {
  for (;;) {
    if (auto reason = lease_test(lease.epoch_, lease.latch_openings_, lease.form_)) return reason;
    if (!lease.receiver_.wait_changed(deadline, also)) return std::nullopt;
    // A wake does not prove that this lease ended: opening the latch wakes holders that are not
    // bound to it. Reading marks the version as seen, and the loop then tests again.
    lease.receiver_.read();
  }
}

// With no deadline and no extra token the wait ends only with a reason, which is what makes the
// dereference valid. It can block indefinitely.
LeaseCancelReason lease_cancelled(OutboundLease& lease) { return *lease_cancelled_until(lease, std::nullopt); }

// ---- Latch and gate ----

std::uint64_t approval_pending_until() noexcept { return g.approval_pending_until.load(); }
// The new time replaces the old one, even if it is earlier. A time that has already passed closes
// the latch without counting an opening, so leases are left alone.
void set_approval_pending_until(std::uint64_t until_ms) {
  g.approval_pending_until.exchange(until_ms);
  if (now_ms() < until_ms) {
    g.latch_openings.fetch_add(1);
    publish_halt_signal();
  }
}
void open_approval_input_latch() { set_approval_pending_until(now_ms() + kApprovalLatchMs); }
// Closing does not lower the count, so leases that the opening ended stay ended.
void close_approval_input_latch() noexcept { g.approval_pending_until.exchange(0); }
bool approval_input_latch_open() noexcept { return now_ms() < g.approval_pending_until.load(); }

// The latch is tested first, so when both apply the caller is told to wait for the approval. The
// gate reports the state at this moment only; call it right before each effect.
Status effect_gate() {
  if (approval_input_latch_open())
    return fail("approval_pending",
                "Synthetic input is disabled while the user is being asked to approve something. Do not retry, and "
                "do not attempt to answer the prompt yourself \u2014 wait for the user to decide.");
  if (g.halted.load())
    return fail("input_halted", halt_message() +
                                    " Do not retry \u2014 acknowledge the stop, say what you were in the middle of, "
                                    "and wait to be told to continue.");
  return {};
}

// ---- Commands ----

void register_input_halt_commands(commands::CommandRegistry& registry) {
  using commands::Answer;
  using commands::CommandContext;
  registry.add({"input_halt_status", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  return halt_state_json(halt_state_snapshot());
                }});
  registry.add({"input_halt_engage", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  engage_halt(HaltCause::stop_all);
                  notify_input_halted(true);
                  // Read back after the change, so the answer shows the state in force, including
                  // a block that was set earlier.
                  return halt_state_json(halt_state_snapshot());
                }});
  registry.add({"input_halt_release", {}, [](const nlohmann::json&, const CommandContext&) -> Result<Answer> {
                  release_halt();
                  // A blocked halt survives the release, so the pages are sent the state read back
                  // and not an assumed false. The same snapshot goes into the answer, which keeps
                  // the two in agreement.
                  HaltState state = halt_state_snapshot();
                  notify_input_halted(state.halted);
                  return halt_state_json(state);
                }});
}

}  // namespace orrivel
