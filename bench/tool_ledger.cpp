// Admission cost of the local tool ledger beside one bare durable write (temporary file, fsync,
// rename, directory fsync) of a record-sized file, both measured in the same iterations:
//   BM_AdmissionWith10kExecutions: one admission into a ledger holding 10,000 finished executions
//   (within the retention, so nothing is pruned);
//   BM_FirstAdmissionAfterLongGap: one admission that prunes 10,000 executions past the retention.
//   BM_FirstCallOnAFullLedger: one whole files.read call through the dispatcher (test producer,
//   the application's routing) on a ledger filled past its reserve with executions past the
//   retention, whose first record must prune them all, beside the same call on an empty ledger.
// Counters: p50/p95 in microseconds of each, and the ratio of the two p50s. The last one needs the
// throwaway keyring session (see bench/dispatcher.cpp).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/local_tool_ledger.h"
#include "bridge/secure_random.h"
#include "support/dispatch_producer.h"

namespace {

using namespace orrivel;
using namespace orrivel::local_tool_ledger;
namespace stdfs = std::filesystem;

// Sets the size of every filled ledger. Each execution adds one executions row, two audit events
// and two claims, so one fill makes 50,000 inserts.
constexpr int kExecutions = 10'000;
// One day in milliseconds (24 * 60 * 60 * 1000), the unit of the ledger's timestamps here.
constexpr std::uint64_t kDay = 86'400'000;

// A fixed key, so equal records get equal digests on every run. The bytes run 0, 3, 6 up to 31 * 3
// = 93, so the narrowing cast loses nothing.
std::array<std::uint8_t, 32> key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3);
  return k;
}

// The execution, turn, invocation and argument hashes derive from the name alone. Calling this
// twice with one name and two outcomes therefore gives an intent and a receipt for the same
// execution, while a new name gives a new execution. An odd authority yields files.write and an
// even one files.read, so authority 7 in the admission loops writes.
LocalToolAuditRecord make_record(const std::string& name, AuditOutcome outcome, std::uint64_t at, int authority) {
  LocalToolAuditRecord r;
  r.executionId = sha256_hex(name);
  r.occurredAtMs = at;
  r.authoritySha256 = sha256_hex("authority" + std::to_string(authority));
  r.admissionAuthoritySha256 = sha256_hex("admission" + std::to_string(authority));
  r.brokerSessionSha256 = sha256_hex("session");
  r.turnSha256 = sha256_hex("turn" + name);
  r.sequence = 1;
  r.toolName = authority % 2 ? "files.write" : "files.read";
  r.governanceClass = "write";
  r.auditKind = "agent.tool.files.write";
  r.outcome = outcome;
  r.schemaSha256 = sha256_hex("schema");
  r.invocationSha256 = sha256_hex("invocation" + name);
  r.argsSha256 = sha256_hex("args" + name);
  r.hostIdentitySha256 = sha256_hex("host");
  r.authorizationBasis = "explicit_full_control";
  r.standingGrantSha256 = sha256_hex("grant");
  r.policyAction = "reversible_local_file";
  r.summaryCode = "dispatch_authorized";
  r.eventId = new_event_id(r.executionId, outcome, at, "", r.summaryCode);
  const auto k = key();
  // Must stay the last assignment: the digest is taken from the record as it stands, so a field
  // set afterwards would not be reflected in it.
  r.integritySha256 = tools::audit_record_digest(r, k);
  return r;
}

// The kind's name is part of the hashed text, so the sequence and nonce claims of one execution
// differ from each other and from those of other executions.
std::vector<LedgerClaim> claims_of(const LocalToolAuditRecord& intent) {
  std::vector<LedgerClaim> claims;
  for (LedgerClaimKind kind : {LedgerClaimKind::sequence, LedgerClaimKind::nonce}) {
    LedgerClaim c;
    c.claim_sha256 = sha256_hex(std::string(ledger_claim_kind_name(kind)) + intent.executionId);
    c.execution_id = intent.executionId;
    c.invocation_sha256 = intent.invocationSha256;
    c.created_at_ms = intent.occurredAtMs;
    // Retention counts from the intent. For executions that ended a day ago the claims still have
    // about six days to run; for those that ended 40 days ago they lapsed about 33 days ago.
    c.retain_until_ms = intent.occurredAtMs + 7 * kDay;
    c.kind = kind;
    claims.push_back(c);
  }
  return claims;
}

// Writes `kExecutions` finished executions, each with its intent, receipt and two claims, ended
// at `ended_at`, in one transaction.
bool fill(const LedgerConfig& config, std::uint64_t ended_at) {
  auto db = open_ledger_connection(config.path);
  if (!db) return false;
  // Takes SQLite's write lock at once and makes the whole fill one commit. Without it each insert
  // would commit separately, which would make the setup very slow.
  if (!db->exec("BEGIN IMMEDIATE")) return false;
  for (int i = 0; i < kExecutions; ++i) {
    const std::string name = "fill" + std::to_string(i);
    // Spreads the executions over 50 authorities, 200 each. Authority 7, which the admission loops
    // use, is one of them, so their new executions join 200 finished ones.
    const int authority = i % 50;
    const LocalToolAuditRecord intent = make_record(name, AuditOutcome::intent_persisted, ended_at - 1000, authority);
    const LocalToolAuditRecord done = make_record(name, AuditOutcome::completed, ended_at, authority);
    const auto start = static_cast<std::int64_t>(intent.occurredAtMs), end = static_cast<std::int64_t>(ended_at);
    // Values are bound by column position, so this insert and the two below depend on the order
    // and number of columns in their tables. The row names both events, the intent's first and the
    // receipt's second, and the times are cast because SQLite integers are signed.
    bool ok = db->execute("INSERT INTO executions VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'completed', ?10, 0)",
                          {intent.executionId, intent.invocationSha256, intent.eventId, done.eventId, intent.authoritySha256,
                           intent.admissionAuthoritySha256, intent.toolName, intent.governanceClass, start, end})
                  .has_value();
    // Once an insert fails, the && skips those that follow, and the check after the claims gives
    // up before COMMIT is reached.
    for (const LocalToolAuditRecord* r : {&intent, &done})
      ok = ok && db->execute("INSERT INTO audit_events VALUES (?1, ?2, ?3, ?4, ?5)",
                             {r->eventId, r->executionId, std::string(tools::audit_outcome_name(r->outcome)),
                              static_cast<std::int64_t>(r->occurredAtMs), tools::write_audit_record(*r)})
                       .has_value();
    for (const LedgerClaim& c : claims_of(intent))
      ok = ok && db->execute("INSERT INTO claims VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, NULL)",
                             {std::string(ledger_claim_kind_name(c.kind)), c.claim_sha256, c.execution_id,
                              c.invocation_sha256, static_cast<std::int64_t>(c.created_at_ms),
                              static_cast<std::int64_t>(c.retain_until_ms)})
                       .has_value();
    if (!ok) return false;
  }
  if (!db->exec("COMMIT")) return false;
  std::fprintf(stderr, "[bench] ledger of %d executions: %llu bytes\n", kExecutions,
               static_cast<unsigned long long>(stdfs::file_size(config.path)));
  return true;
}

// A temporary home with an opened ledger, plus the baseline write. HOME is changed before the
// ledger is opened so that a path derived from it falls inside the temporary directory.
struct Bench {
  stdfs::path home;
  LedgerConfig config;
  std::string record_text;

  explicit Bench(benchmark::State& state) {
    std::string tmpl = (stdfs::temp_directory_path() / "orrivel-bench-ledger-XXXXXX").string();
    home = mkdtemp(tmpl.data());
    setenv("HOME", home.c_str(), 1);
    auto opened = open_local_tool_ledger();
    if (!opened) {
      state.SkipWithError(opened.error().message.c_str());
      return;
    }
    config = *opened;
    // The baseline writes the text of one intent record, so its payload has the size of a real
    // audit event.
    record_text = tools::write_audit_record(make_record("sample", AuditOutcome::intent_persisted, now_ms(), 1));
  }
  ~Bench() {
    // Setting the variable to any value, even an empty one, keeps the directory for inspection.
    if (std::getenv("ORRIVEL_BENCH_KEEP") == nullptr) stdfs::remove_all(home);
  }

  // Writes into the ledger's own directory, so both figures come from the same file system. The
  // names cycle through four files (i = 5 writes baseline-1.json), so from the fifth write on an
  // existing file is replaced and the directory does not grow.
  double time_durable_write(int i) {
    const auto start = std::chrono::steady_clock::now();
    auto ok = fs::write_durable(config.path.parent_path() / ("baseline-" + std::to_string(i % 4) + ".json"), record_text);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ok);
    return std::chrono::duration<double, std::micro>(end - start).count();
  }
};

// Takes a copy because it sorts. The index is rounded down without interpolation: for p = 0.95,
// 300 samples give 284.05 and so index 284, while 8 samples give 6.65 and so index 6, which leaves
// the slowest one out. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(benchmark::State& state, const std::vector<double>& admissions, const std::vector<double>& writes) {
  state.counters["admit_p50_us"] = percentile(admissions, 0.50);
  state.counters["admit_p95_us"] = percentile(admissions, 0.95);
  state.counters["write_p50_us"] = percentile(writes, 0.50);
  state.counters["write_p95_us"] = percentile(writes, 0.95);
  // The floor on the divisor keeps the ratio finite when the loop stopped before its first sample;
  // both medians are then 0 and so is the ratio.
  state.counters["ratio_p50"] = percentile(admissions, 0.50) / std::max(percentile(writes, 0.50), 1e-9);
}

void BM_AdmissionWith10kExecutions(benchmark::State& state) {
  Bench b(state);
  const std::uint64_t now = now_ms();
  if (!fill(b.config, now - kDay)) state.SkipWithError("fill failed");
  // 10,000 finished executions of this size take about 61 MB, past the 56 MiB that admissions may
  // use: the ledger's own bound would refuse them. The bound is raised here so that the figure is
  // the cost of admitting among 10,000, not of a refusal.
  LedgerConfig roomy = b.config;
  roomy.max_bytes = 256ull << 20;
  LocalToolLedgerStore store(roomy);
  const AdmissionPolicy policy{std::nullopt, 60'000, 1'000'000};
  std::vector<double> admissions, writes;
  int i = 0;
  for (auto _ : state) {
    // The counter makes each name new, so each admission is a new execution and not a replay of an
    // earlier one.
    const std::string name = "bench" + std::to_string(i);
    const LocalToolAuditRecord intent = make_record(name, AuditOutcome::intent_persisted, now_ms(), 7);
    const auto claims = claims_of(intent);
    const auto start = std::chrono::steady_clock::now();
    auto admitted = store.admit_execution(claims, intent, policy);
    const auto end = std::chrono::steady_clock::now();
    // An admission can succeed as a call and still not admit anything new. Such an answer is
    // treated as a failure too, since its time would not be that of an admission.
    if (!admitted || admitted->state != AdmissionState::admitted) {
      state.SkipWithError(admitted ? "admission answered a replay" : admitted.error().message.c_str());
      break;
    }
    const double us = std::chrono::duration<double, std::micro>(end - start).count();
    admissions.push_back(us);
    // Manual time is given in seconds: 2,500 microseconds becomes 0.0025.
    state.SetIterationTime(us / 1e6);
    // The receipt keeps the unresolved count flat; it and the baseline are outside the figure.
    (void)store.append_audit_event(make_record(name, AuditOutcome::completed, now_ms(), 7));
    writes.push_back(b.time_durable_write(i));
    ++i;
  }
  report(state, admissions, writes);
}
// The fixed count limits the drift: the ledger grows from 10,000 executions to 10,300 at most.
BENCHMARK(BM_AdmissionWith10kExecutions)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_FirstAdmissionAfterLongGap(benchmark::State& state) {
  Bench b(state);
  const stdfs::path pristine = b.config.path.parent_path() / "pristine.sqlite3";
  const std::uint64_t now = now_ms();
  // At 40 days the executions and their seven-day claims are both long past, unlike the
  // one-day-old fill above.
  if (!fill(b.config, now - 40 * kDay)) state.SkipWithError("fill failed");
  // The copy must be taken after the fill and before the first admission, which prunes the rows.
  stdfs::copy_file(b.config.path, pristine, stdfs::copy_options::overwrite_existing);
  LocalToolLedgerStore store(b.config);
  const AdmissionPolicy policy{std::nullopt, 60'000, 1'000'000};
  std::vector<double> admissions, writes;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Brings the expired rows back for each iteration; otherwise only the first would have
    // anything to prune. It also discards the previous admission, which is why no receipt is
    // appended in this loop.
    stdfs::copy_file(pristine, b.config.path, stdfs::copy_options::overwrite_existing);
    const LocalToolAuditRecord intent = make_record("gap" + std::to_string(i), AuditOutcome::intent_persisted, now_ms(), 7);
    const auto claims = claims_of(intent);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto admitted = store.admit_execution(claims, intent, policy);
    const auto end = std::chrono::steady_clock::now();
    if (!admitted || admitted->state != AdmissionState::admitted) {
      state.SkipWithError(admitted ? "admission answered a replay" : admitted.error().message.c_str());
      break;
    }
    const double us = std::chrono::duration<double, std::micro>(end - start).count();
    admissions.push_back(us);
    state.SetIterationTime(us / 1e6);
    writes.push_back(b.time_durable_write(i));
    ++i;
  }
  report(state, admissions, writes);
}
BENCHMARK(BM_FirstAdmissionAfterLongGap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_FirstCallOnAFullLedger(benchmark::State& state) {
  // Checked before anything else, so without the throwaway session no temporary home is made and
  // no producer is opened.
  if (!bench_support::throwaway_keyring()) {
    state.SkipWithError(bench_support::kNeedsThrowawayKeyring);
    return;
  }
  Bench b(state);
  auto producer = testing::DispatchProducer::open();
  if (!producer) {
    state.SkipWithError(producer.error().message.c_str());
    return;
  }
  const stdfs::path ledger = producer->ledger_path();
  const stdfs::path empty = ledger.parent_path() / "empty.sqlite3", full = ledger.parent_path() / "full.sqlite3";
  // Copied before the fill, so this snapshot holds the ledger as the producer opened it. The full
  // snapshot is taken from the same path afterwards.
  stdfs::copy_file(ledger, empty, stdfs::copy_options::overwrite_existing);
  // The producer reports its own ledger path, so the fill is pointed there instead of at the path
  // that Bench opened.
  LedgerConfig at_ledger = b.config;
  at_ledger.path = ledger;
  // 10,000 such executions take past the 56 MiB that non-terminal writes may use.
  if (!fill(at_ledger, now_ms() - 40 * kDay)) state.SkipWithError("fill failed");
  stdfs::copy_file(ledger, full, stdfs::copy_options::overwrite_existing);
  fs::write_file_atomic(b.home / "notes.txt", "read me");
  // Restores the given snapshot before the clock starts, since every call writes to the ledger and
  // would change what the next one meets. A call that does not complete returns -1, which no
  // duration can be.
  auto one_call = [&](const stdfs::path& from) -> double {
    stdfs::copy_file(from, ledger, stdfs::copy_options::overwrite_existing);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = producer->call("files.read", {{"path", "~/notes.txt"}});
    const auto end = std::chrono::steady_clock::now();
    if (!std::holds_alternative<local_tool_broker::CompletedToolCall>(outcome)) return -1;
    return std::chrono::duration<double, std::micro>(end - start).count();
  };
  std::vector<double> on_full, on_empty;
  for (auto _ : state) {
    // The two calls run in this order within one iteration, so both medians are drawn from the
    // same stretch of disk load.
    const double full_us = one_call(full), empty_us = one_call(empty);
    if (full_us < 0 || empty_us < 0) {
      state.SkipWithError("the call did not complete");
      break;
    }
    on_full.push_back(full_us);
    on_empty.push_back(empty_us);
    // The benchmark's own time is the call on the full ledger; the empty one appears only in the
    // counters.
    state.SetIterationTime(full_us / 1e6);
  }
  state.counters["full_p50_us"] = percentile(on_full, 0.50);
  state.counters["full_p95_us"] = percentile(on_full, 0.95);
  state.counters["empty_p50_us"] = percentile(on_empty, 0.50);
  state.counters["empty_p95_us"] = percentile(on_empty, 0.95);
  state.counters["ratio_p50"] = percentile(on_full, 0.50) / std::max(percentile(on_empty, 0.50), 1e-9);
}
// With six samples the p50 is the third smallest and the p95 the fifth, so the slowest call does
// not show in the counters.
BENCHMARK(BM_FirstCallOnAFullLedger)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
