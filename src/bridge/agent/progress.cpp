// Turn progress reports and the stop command.
#include <map>
#include <mutex>

#include "bridge/agent.h"
#include "bridge/agent/internal.h"
#include "bridge/audit.h"

namespace orrivel::agent {
namespace {

// Keeps the latest progress record of each turn, renders records as JSON and carries out the stop
// command. Progress lives in the table below and running turns in the separate active-turn table,
// each under its own mutex, and no function here holds both locks. A stop fires the turn's signal
// under the active-turn lock, then counts the turns and queues an audit line after releasing it.
// It leaves the progress record alone.
struct ProgressTable {
  std::mutex mutex;
  std::map<std::string, TurnProgress, std::less<>> records;
};

// The static pointer is set once, even with several first callers, and the table is never deleted,
// so no destructor can run at exit under a thread still using it.
ProgressTable& progress_table() {
  static ProgressTable* table = new ProgressTable();
  return *table;
}

// Writes an absent value as null instead of leaving the key out, so a reader finds the same keys
// in every record.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// ordered_json keeps insertion order, so the order of these assignments is the order in the
// output.
nlohmann::ordered_json step_json(const TurnProgressStep& s) {
  nlohmann::ordered_json out;
  out["sequence"] = s.sequence;
  out["iteration"] = s.iteration;
  out["tool"] = s.tool;
  out["argsPreview"] = or_null(s.argsPreview);
  out["why"] = or_null(s.why);
  out["status"] = s.status;
  out["startedAtMs"] = s.startedAtMs;
  out["finishedAtMs"] = or_null(s.finishedAtMs);
  out["outputPreview"] = or_null(s.outputPreview);
  out["error"] = or_null(s.error);
  out["proposalId"] = or_null(s.proposalId);
  return out;
}

// Under the table's lock: fires the stop signal at most once and signals the recorded process.
bool fire_stop(ActiveTurn& turn) {
  // An empty cancel means the signal was already used or never given, which is how a second stop
  // comes back false.
  if (turn.uncancellable || !turn.cancel) return false;
  runtime::CancelSource sender = std::move(*turn.cancel);
  // Moving from an optional's value leaves the optional engaged, so without this reset a second
  // stop would pass the check above.
  turn.cancel.reset();
  sender.cancel();
  // The result is ignored: the signal has fired, so the turn counts as stopped even when its
  // process is already gone.
  if (turn.process) turn.process->terminate();
  return true;
}

// Stops that cancelled nothing are logged too, with a different summary and cancelled false in the
// details.
void audit_cancellation(const CancelTurnResult& result) {
  AuditEvent event;
  event.kind = "agent.turn.cancelled";
  event.severity = "info";
  event.surface = "overlay";
  event.summary = result.cancelled ? "User stopped turn " + result.turn_id
                                   : "Stop request for turn " + result.turn_id + " (no matching active turn)";
  event.details = {{"cancelled", result.cancelled},
                   {"remaining_active", result.remaining_active},
                   {"turn_id", result.turn_id}};
  // The task owns the event, as the caller's frame may be gone when it runs; mutable lets it move
  // the event out of its capture.
  runtime::spawn_detached([event = std::move(event)]() mutable { (void)audit_log_append(std::move(event)); });
}

}  // namespace

nlohmann::ordered_json turn_progress_to_json(const TurnProgress& p) {
  nlohmann::ordered_json out;
  out["turnId"] = p.turnId;
  out["startedAtMs"] = p.startedAtMs;
  out["updatedAtMs"] = p.updatedAtMs;
  out["iteration"] = p.iteration;
  out["toolCallsAttempted"] = p.toolCallsAttempted;
  out["toolCallsExecuted"] = p.toolCallsExecuted;
  out["checkpoints"] = p.checkpoints;
  out["phase"] = p.phase;
  out["lastTool"] = or_null(p.lastTool);
  out["lastStatus"] = or_null(p.lastStatus);
  out["modelState"] = p.modelState;
  out["modelWrittenChars"] = p.modelWrittenChars;
  // Set to an array first, so a turn without steps gives [] and not null.
  out["steps"] = nlohmann::ordered_json::array();
  for (const auto& s : p.steps) out["steps"].push_back(step_json(s));
  out["stepsOmitted"] = p.stepsOmitted;
  out["notes"] = nlohmann::ordered_json::array();
  for (const auto& n : p.notes) {
    nlohmann::ordered_json note;
    note["iteration"] = n.iteration;
    note["kind"] = n.kind;
    note["text"] = n.text;
    out["notes"].push_back(std::move(note));
  }
  return out;
}

void publish_turn_progress(TurnProgress progress) {
  auto& table = progress_table();
  std::lock_guard lock(table.mutex);
  // The key is copied before the record is moved, so the stored record keeps its own turnId. An
  // earlier record for the id is replaced whole, not merged.
  std::string id = progress.turnId;
  table.records.insert_or_assign(std::move(id), std::move(progress));
}

void remove_turn_progress(std::string_view turn_id) {
  auto& table = progress_table();
  std::lock_guard lock(table.mutex);
  if (auto it = table.records.find(turn_id); it != table.records.end()) table.records.erase(it);
}

std::optional<TurnProgress> turn_progress(std::string_view turn_id) {
  auto& table = progress_table();
  std::lock_guard lock(table.mutex);
  auto it = table.records.find(turn_id);
  if (it == table.records.end()) return std::nullopt;
  // The copy is made before the lock is released, so later publishing cannot change what the
  // caller holds.
  return it->second;
}

nlohmann::ordered_json cancel_result_to_json(const CancelTurnResult& r) {
  nlohmann::ordered_json out;
  out["turn_id"] = r.turn_id;
  out["cancelled"] = r.cancelled;
  out["remaining_active"] = r.remaining_active;
  return out;
}

// With t1 and t2 active, stopping t1 normally gives cancelled true and remaining_active 2, because
// t1 stays registered until its turn ends.
CancelTurnResult cancel_active_turn(const std::string& turn_id) {
  CancelTurnResult result{turn_id, false, 0};
  auto& table = detail::active_turns();
  {
    // The block ends the lock before the count below, which takes the same non-recursive mutex.
    std::lock_guard lock(table.mutex);
    if (auto it = table.turns.find(turn_id); it != table.turns.end()) result.cancelled = fire_stop(it->second);
  }
  // A second acquisition: turns that started or ended meanwhile are counted as they are now.
  result.remaining_active = active_turn_count();
  audit_cancellation(result);
  return result;
}

}  // namespace orrivel::agent
