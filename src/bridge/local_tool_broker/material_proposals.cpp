/*
 * Keeps the material proposals awaiting the owner, and the outcomes of decided ones, in two
 * process-wide tables, each behind its own mutex. A proposal goes in without a challenge, receives
 * one when a review begins, and is taken out when it is denied, executed or found expired; a
 * denial or execution then files an outcome that wakes waiters. An open review also pauses
 * effects, and the pause is set and ended here under the pending table's lock so that it agrees
 * with the challenges held there. Step-up events are written after that lock is released.
 */
#include "bridge/local_tool_broker/material_proposals.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "bridge/audit.h"
#include "bridge/authored_tools/review.h"
#include "bridge/clock.h"
#include "bridge/input_halt.h"
#include "bridge/local_tool_broker/redaction.h"
#include "bridge/local_tool_ledger.h"
#include "bridge/material_approvals.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/secure_random.h"
#include "bridge/tools/action_classes.h"
#include "bridge/tools/audit_record.h"

namespace orrivel::local_tool_broker {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The transparent comparator std::less<> lets a string_view be looked up without building a
// string. The map's order also makes the list come out sorted by proposal id.
struct PendingTable {
  std::mutex mutex;
  std::map<std::string, PendingMaterialProposal, std::less<>> entries;
};

PendingTable& pending() {
  static PendingTable table;
  return table;
}

// Outcomes stay in the table after being read, so several waiters on one id can each get the same
// answer.
struct SettledTable {
  std::mutex mutex;
  std::condition_variable settled;
  std::map<std::string, SettledOutcome, std::less<>> entries;
};

SettledTable& settled() {
  static SettledTable table;
  return table;
}

// The end is exclusive, as in the execution's own check: a challenge expiring at 5000 is live at
// 4999 and dead at 5000.
bool holds_live_challenge(const PendingMaterialProposal& entry, std::uint64_t now_ms) {
  return entry.challenge && now_ms < entry.challengeExpiresAtMs;
}

// Under the table lock.
void end_pause_locked(const PendingTable& table, std::optional<std::string_view> except, std::uint64_t now_ms) {
  // One other live review is enough to keep the pause. With A and B under review, ending A returns
  // at B; `except` serves a caller whose own entry is still in the table and must not count.
  for (const auto& [id, entry] : table.entries)
    if ((!except || id != *except) && holds_live_challenge(entry, now_ms)) return;
  // An authored tool's review open meanwhile keeps the pause as well.
  authored_tools::close_approval_latch_unless_authored_review_open();
}

// The list item repeats five of the proposal's members; an object type would keep only one of
// each, so the repeat is appended to the member list directly and written as it stands.
void append_member(OrderedJson& object, std::string key, OrderedJson value) {
  // The cast reaches the vector beneath ordered_json's object type, whose plain emplace_back skips
  // the check for an existing key. A later lookup by name finds the first of the two members.
  auto& members = object.get_ref<OrderedJson::object_t&>();
  static_cast<OrderedJson::object_t::Container&>(members).emplace_back(std::move(key), std::move(value));
}

// Values held as JSON are written with their members sorted, whatever order they came in.
OrderedJson sorted_value(const nlohmann::json& value) { return OrderedJson(value); }

// The list and the review both take their arguments from here, so neither shows the invocation's
// args directly.
OrderedJson redacted_arguments(const PendingMaterialProposal& entry) {
  return sorted_value(redact_sensitive_arguments(entry.proposal.toolName, entry.invocation.args));
}

OrderedJson list_item(const PendingMaterialProposal& entry) {
  const MaterialProposal& p = entry.proposal;
  OrderedJson item = OrderedJson::object();
  item["proposalId"] = p.invocationSha256;
  item["toolName"] = p.toolName;
  item["actionLabel"] = std::string(material_action_label(p.toolName));
  item["summary"] = p.summary;
  item["arguments"] = redacted_arguments(entry);
  item["turnId"] = p.turnId;
  item["sequence"] = p.sequence;
  item["expiresAtMs"] = p.expiresAtMs;
  item["autoApprovable"] = tools::material_approval_eligible(p.toolName);
  // Held in a named variable because items() refers to the object it is called on, and a temporary
  // would be gone before the loop body ran. The nine members above are followed by these eighteen
  // in their own order.
  const OrderedJson own = material_proposal_json(p);
  for (const auto& [key, value] : own.items()) append_member(item, key, value);
  return item;
}

// Reads challengeExpiresAtMs from the entry, so the caller has to store the challenge's expiry
// first.
OrderedJson review_object(const PendingMaterialProposal& entry, std::string_view proposal_id,
                          const std::string& challenge) {
  const MaterialProposal& p = entry.proposal;
  OrderedJson review;
  review["arguments"] = redacted_arguments(entry);
  review["challenge"] = challenge;
  review["expiresAtMs"] = entry.challengeExpiresAtMs;
  review["hostFacts"] = sorted_value(p.hostFacts);
  review["invocationSha256"] = p.invocationSha256;
  review["proposalId"] = std::string(proposal_id);
  review["requires"] = "owner_confirmation";
  review["summary"] = p.summary;
  review["toolName"] = p.toolName;
  return review;
}

}  // namespace

void insert_pending_proposal(PendingMaterialProposal entry) {
  // A new entry starts unreviewed whatever the caller passed in. Inserting an id again replaces
  // the entry, so a challenge issued for the earlier one no longer matches.
  entry.challenge.reset();
  entry.challengeExpiresAtMs = 0;
  auto& table = pending();
  std::lock_guard lock(table.mutex);
  // Copied out first, because `entry` is moved in the same call that needs the id as its key.
  std::string id = entry.proposal.invocationSha256;
  table.entries.insert_or_assign(std::move(id), std::move(entry));
}

std::optional<PendingMaterialProposal> take_pending_proposal(std::string_view proposal_id) {
  auto& table = pending();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(proposal_id);
  if (it == table.entries.end()) return std::nullopt;
  PendingMaterialProposal entry = std::move(it->second);
  table.entries.erase(it);
  return entry;
}

void end_review_pause(std::optional<std::string_view> except, std::uint64_t now_ms) {
  auto& table = pending();
  std::lock_guard lock(table.mutex);
  end_pause_locked(table, except, now_ms);
}

void settled_proposals_insert(std::string_view proposal_id, SettledOutcome outcome) {
  auto& table = settled();
  {
    std::lock_guard lock(table.mutex);
    table.entries.insert_or_assign(std::string(proposal_id), std::move(outcome));
  }
  // Notified after the lock is released, so a woken waiter does not at once block on the mutex.
  table.settled.notify_all();
}

std::optional<SettledOutcome> wait_settled_proposal(std::string_view proposal_id, std::chrono::milliseconds timeout) {
  auto& table = settled();
  std::unique_lock lock(table.mutex);
  auto found = [&] { return table.entries.find(proposal_id) != table.entries.end(); };
  // The predicate is tested before waiting, so an outcome settled earlier is returned at once, and
  // a spurious wake-up goes back to waiting.
  if (!table.settled.wait_for(lock, timeout, found)) return std::nullopt;
  return table.entries.find(proposal_id)->second;
}

Status audit_material_step_up(std::string_view kind, const MaterialProposal& proposal, std::string_view reason) {
  auto identity = load_device_identity();
  if (!identity) return fail(identity.error().code, identity.error().message);
  // The actor and device ids enter the event only as digests under this key, which is derived from
  // the device identity and the tenant; the tenant id itself is written plainly.
  const SecretBytes key = local_tool_ledger::ledger_privacy_key(*identity, proposal.tenantId);

  AuditEvent event;
  event.kind = std::string(kind);
  // Chosen by the ending of the kind: "agent.step_up.denied" is a warning, while
  // "agent.step_up.expired" is information.
  event.severity = kind.ends_with("denied") ? "warn" : "info";
  event.summary = "Material step-up " + std::string(reason) + " for " + proposal.toolName;
  event.surface = "authorization";
  event.tenantId = proposal.tenantId;
  event.details = {
      {"proposalSha256", proposal.invocationSha256},
      {"hostFactsSha256", proposal.hostFactsSha256},
      {"toolName", proposal.toolName},
      {"reason", std::string(reason)},
      {"expiresAtMs", proposal.expiresAtMs},
      {"principalSha256", tools::keyed_digest(key.span(), proposal.actorId)},
      {"deviceSha256", tools::keyed_digest(key.span(), proposal.deviceId)},
      {"sessionAuthoritySha256", proposal.authoritySha256},
      {"admissionAuthoritySha256", proposal.admissionAuthoritySha256},
  };
  if (auto appended = audit_log_append(std::move(event)); !appended)
    return fail("audit_unavailable", "material step-up audit failed: " + appended.error().kind);
  return {};
}

OrderedJson broker_error_json(const ErrorRecord& error) {
  OrderedJson j;
  j["kind"] = error.kind;
  j["message"] = error.message;
  return j;
}

OrderedJson material_proposal_json(const MaterialProposal& p) {
  // Assignment order is the order of the text. capturedHostFacts is left out, so hostFacts is the
  // only form of the facts that is shown.
  OrderedJson j;
  j["turnId"] = p.turnId;
  j["sequence"] = p.sequence;
  j["toolName"] = p.toolName;
  j["summary"] = p.summary;
  j["requiredCapabilities"] = p.requiredCapabilities;
  j["tenantId"] = p.tenantId;
  j["actorId"] = p.actorId;
  j["deviceId"] = p.deviceId;
  j["brokerSessionId"] = p.brokerSessionId;
  j["sessionAssertionSha256"] = p.sessionAssertionSha256;
  j["authorityAuthenticatedAtMs"] = p.authorityAuthenticatedAtMs;
  j["authoritySha256"] = p.authoritySha256;
  j["admissionAuthoritySha256"] = p.admissionAuthoritySha256;
  j["authorityExpiresAtMs"] = p.authorityExpiresAtMs;
  j["invocationSha256"] = p.invocationSha256;
  j["hostFacts"] = sorted_value(p.hostFacts);
  j["hostFactsSha256"] = p.hostFactsSha256;
  j["expiresAtMs"] = p.expiresAtMs;
  return j;
}

OrderedJson material_approval_list(std::uint64_t now_ms) {
  OrderedJson items = OrderedJson::array();
  auto& table = pending();
  std::lock_guard lock(table.mutex);
  // Listing also prunes, under the same lock. A pruned proposal is afterwards reported as
  // approval_not_found, not approval_expired.
  std::erase_if(table.entries, [&](const auto& entry) { return entry.second.proposal.expiresAtMs < now_ms; });
  for (const auto& [id, entry] : table.entries) items.push_back(list_item(entry));
  return items;
}

Result<OrderedJson> material_approval_begin(std::string_view proposal_id, std::uint64_t now_ms) {
  const std::string challenge = random_hex(24);
  OrderedJson review;
  // Filled under the lock and used after it, so the audit needs neither the lock nor the entry,
  // which may be taken by another call meanwhile.
  MaterialProposal proposal;
  bool expired = false;
  {
    auto& table = pending();
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(proposal_id);
    if (it == table.entries.end())
      return fail("approval_not_found", "That material proposal is missing or expired.");
    if (it->second.proposal.expiresAtMs <= now_ms) {
      proposal = std::move(it->second.proposal);
      table.entries.erase(it);
      expired = true;
    } else {
      PendingMaterialProposal& entry = it->second;
      // Beginning a review again overwrites the challenge, so only the latest one is accepted. It
      // lasts as long as the proposal itself, while the pause set below has its own length,
      // kReviewPauseMs.
      entry.challenge = challenge;
      entry.challengeExpiresAtMs = entry.proposal.expiresAtMs;
      review = review_object(entry, proposal_id, challenge);
      proposal = entry.proposal;
      // Set with the challenge, under the same lock that a deny or execute ends the pause under:
      // set after it, a review consumed meanwhile would leave the effects paused with none open.
      set_approval_pending_until(orrivel::now_ms() + kReviewPauseMs);
    }
  }
  if (expired) {
    TRY(audit_material_step_up("agent.step_up.expired", proposal, "proposal_expired"));
    return fail("approval_expired", "That material proposal expired before review.");
  }

  if (auto audited = audit_material_step_up("agent.step_up.challenge_issued", proposal, "challenge_issued");
      !audited) {
    // The entry remains pending with a live challenge that the caller never receives, so it is
    // excepted here; otherwise it would keep the pause by itself. The qualified name is needed
    // because the parameter now_ms hides the function.
    end_review_pause(proposal_id, orrivel::now_ms());
    return fail(audited.error());
  }
  return review;
}

Result<OrderedJson> material_approval_deny(std::string_view proposal_id, std::uint64_t now_ms) {
  auto removed = take_pending_proposal(proposal_id);
  // Runs after the removal, so the denied entry no longer counts as an open review. It runs for an
  // unknown id as well, which is answered with denied = false and neither settled nor audited.
  end_review_pause(std::nullopt, now_ms);
  OrderedJson answer;
  answer["denied"] = removed.has_value();
  answer["proposalId"] = std::string(proposal_id);
  if (!removed) return answer;
  // Settled before the audit, so a waiter learns of the denial even if the event cannot be written
  // and the caller gets that error.
  settled_proposals_insert(proposal_id, ProposalDenied{});
  TRY(audit_material_step_up("agent.step_up.denied", removed->proposal, "user_denied"));
  return answer;
}

}  // namespace orrivel::local_tool_broker
