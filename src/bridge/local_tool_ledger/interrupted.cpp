// Closing the executions that ended processes left without a terminal receipt.
//
// An execution stays unresolved from its admission until its terminal receipt, and unresolved
// executions are never pruned; a crash, or a receipt write that failed, would leave it open for
// good, and 32 of them would refuse every tool of that authority. Which executions belong to an
// ended process cannot be read from the schema, so every process that admits holds a shared flock
// on `ledger.lock` beside the database for as long as it lives. A process that can take that lock
// exclusively before its first admission knows no other process is using the ledger: every
// execution still at intent_persisted was left by a process that has ended, and is closed as
// indeterminate (its effect may or may not have happened).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "bridge/audit.h"
#include "bridge/file_lock.h"
#include "bridge/fsutil.h"
#include "bridge/local_tool_ledger/internal.h"

namespace orrivel::local_tool_ledger {
namespace {

using detail::to_sql_int;
using detail::unavailable;

// How long a process waits for another one to finish its closing before giving up.
constexpr auto kLockWait = std::chrono::seconds(10);

struct UseLock {
  pid_t pid = 0;
  fs::UniqueFd fd;
  bool shared = false;
};

// One entry per ledger file, for the life of the process.
struct UseLocks {
  std::mutex mutex;
  std::map<std::filesystem::path, UseLock> by_path;
};

UseLocks& use_locks() {
  static UseLocks* locks = new UseLocks();  // never destroyed: the locks live until the process ends
  return *locks;
}

std::filesystem::path lock_path(const std::filesystem::path& ledger_path) {
  return ledger_path.parent_path() / kLedgerUseLockName;
}

// The entry for this process, opening the lock file when there is none. A child forked after its
// parent took the lock shares the parent's lock description, so it opens a lock of its own.
Result<UseLock*> entry_for(const std::filesystem::path& ledger_path) {
  UseLock& lock = use_locks().by_path[ledger_path];
  if (lock.fd.valid() && lock.pid == ::getpid()) return &lock;
  if (lock.fd.valid()) (void)lock.fd.release();  // the parent's descriptor: closing it here is not ours to do
  lock.shared = false;
  const auto path = lock_path(ledger_path);
  fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) return fail(unavailable("ledger path must not be a symbolic link"));
    return fail(unavailable(path.string() + ": " + errno_text(errno)));
  }
  lock.fd = std::move(fd);
  lock.pid = ::getpid();
  return &lock;
}

// Bounded, so that a stopped peer cannot hang a call.
Status flock_waiting(int fd, int operation) {
  const int err = fs::flock_within(fd, operation, kLockWait);
  if (err == EWOULDBLOCK) return fail(unavailable("ledger use lock: another process holds it"));
  if (err != 0) return fail(unavailable("ledger use lock: " + errno_text(err)));
  return {};
}

struct OpenExecution {
  std::string execution_id;
  std::string intent_json;
};

Result<std::vector<OpenExecution>> open_executions(sqlite::Connection& db, std::string_view authority) {
  auto stmt = db.prepare(
      "SELECT e.execution_id, a.record_json FROM executions e JOIN audit_events a ON a.event_id = e.intent_event_id"
      " WHERE e.terminal_event_id IS NULL AND e.admission_authority_sha256 = ?1 ORDER BY e.created_at_ms");
  if (!stmt) return fail(unavailable(stmt.error()));
  if (auto bound = stmt->bind(1, std::string(authority)); !bound) return fail(unavailable(bound.error()));
  std::vector<OpenExecution> found;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(unavailable(row.error()));
    if (!*row) break;
    found.push_back({stmt->column_text(0), stmt->column_text(1)});
  }
  return found;
}

// The indeterminate receipt of an execution whose process ended: the intent record with the
// terminal outcome, a new event id and time, and its own integrity digest.
LocalToolAuditRecord interrupted_receipt(LocalToolAuditRecord intent, std::span<const std::uint8_t> key,
                                         std::uint64_t now_ms) {
  LocalToolAuditRecord r = std::move(intent);
  r.outcome = AuditOutcome::indeterminate;
  r.occurredAtMs = std::max(now_ms, r.occurredAtMs);
  r.outputSha256.reset();
  r.errorKind = std::string(kInterruptedErrorKind);
  r.summaryCode = std::string(kInterruptedSummaryCode);
  r.eventId = new_event_id(r.executionId, r.outcome, r.occurredAtMs, kInterruptedErrorKind, kInterruptedSummaryCode);
  r.integritySha256 = tools::audit_record_digest(r, key);
  return r;
}

Result<std::vector<std::string>> close_open_executions(const LedgerConfig& config, std::span<const std::uint8_t> key,
                                                       std::string_view authority, std::uint64_t now_ms) {
  sqlite::Connection db = TRY(open_ledger_connection(config.path));
  auto tx = sqlite::Transaction::begin(db, sqlite::TxMode::immediate);
  if (!tx) return fail(unavailable(tx.error()));
  std::vector<std::string> closed;
  for (const OpenExecution& open : TRY(open_executions(db, authority))) {
    auto intent = tools::read_audit_record(open.intent_json);
    // A record that does not read, or was not sealed under this key, is not ours to sign for.
    if (!intent || !tools::audit_record_verifies(*intent, key) || intent->executionId != open.execution_id) {
      std::fprintf(stderr, "[local-tool-ledger] left unresolved execution %s: its intent record does not verify\n",
                   open.execution_id.c_str());
      continue;
    }
    const LocalToolAuditRecord receipt = interrupted_receipt(std::move(*intent), key, now_ms);
    TRY(validate_audit_record(receipt));
    const std::string json = tools::write_audit_record(receipt);
    const std::int64_t at = TRY(to_sql_int(receipt.occurredAtMs));
    TRY(ledger_capacity_check(db, sat_add(json.size(), std::uint64_t{256}), true, config.max_bytes,
                              config.terminal_reserve_bytes));
    if (auto inserted = detail::insert_event(db, receipt, json, at); !inserted) return fail(unavailable(inserted.error()));
    if (!TRY(detail::mark_terminal(db, receipt, at))) return fail(unavailable("interrupted execution changed while closing"));
    closed.push_back(open.execution_id);
  }
  if (auto committed = tx->commit(); !committed) return fail(unavailable(committed.error()));
  return closed;
}

void audit_closed(const std::vector<std::string>& closed) {
  AuditEvent event;
  event.kind = "agent.tool.ledger.interrupted_closed";
  event.severity = "warn";
  event.summary = "Tool executions left open by an ended process were closed as indeterminate";
  event.surface = "local_tool_ledger";
  event.details = nlohmann::json{{"count", closed.size()}, {"executionIds", closed}};
  if (auto logged = audit_log_append(std::move(event)); !logged)
    std::fprintf(stderr, "[local-tool-ledger] audit of closed executions failed: %s\n", logged.error().kind.c_str());
}

}  // namespace

namespace detail {

Status hold_shared_use(const std::filesystem::path& ledger_path) {
  std::lock_guard guard(use_locks().mutex);
  UseLock* lock = TRY(entry_for(ledger_path));
  if (lock->shared) return {};
  TRY(flock_waiting(lock->fd.get(), LOCK_SH));
  lock->shared = true;
  return {};
}

}  // namespace detail

Result<std::size_t> LocalToolLedgerStore::close_interrupted_executions(std::span<const std::uint8_t> broker_key,
                                                                       std::string_view admission_authority_sha256,
                                                                       std::uint64_t now_ms) const {
  TRY(check_ledger_key(admission_authority_sha256));
  // Held for the whole closing, so that no admission of this process runs while its own lock is
  // exclusive and nothing of it could be mistaken for an ended process's work.
  std::lock_guard guard(use_locks().mutex);
  UseLock* lock = TRY(entry_for(config_.path));
  if (lock->shared) return std::size_t{0};
  if (::flock(lock->fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(unavailable("ledger use lock: " + errno_text(errno)));
    TRY(flock_waiting(lock->fd.get(), LOCK_SH));
    lock->shared = true;
    return std::size_t{0};
  }
  auto closed = close_open_executions(config_, broker_key, admission_authority_sha256, now_ms);
  // Back to shared whatever the closing gave: this process uses the ledger from now on. The
  // change is not atomic; a peer that takes the lock exclusively in between finds nothing of ours.
  Status shared = flock_waiting(lock->fd.get(), LOCK_SH);
  if (shared) lock->shared = true;
  if (!closed) return fail(closed.error());
  if (!shared) return fail(shared.error());
  if (!closed->empty()) audit_closed(*closed);
  return closed->size();
}

}  // namespace orrivel::local_tool_ledger
