// The dispatcher's own cost for one read call (files.read) with a no-op executor, through the
// test producer against a scratch HOME: the whole call, then its parts measured apart (the
// digests, the argument and path checks, the standing-grant load with its keyring child, the
// ledger admission, the terminal receipt), beside one bare durable write on the same disk.
// Each benchmark reports p50 and p95 in microseconds; the write runs first, and every other one
// also reports its p50 as a ratio to the write's. The calls that reach the ledger stay under
// files.read's rolling rate of 180 admissions a minute.
//
// Needs the throwaway keyring session the tests run in; scripts/bench.sh starts one:
//   bash scripts/bench.sh dispatcher
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/local_tool_broker/admission.h"
#include "bridge/local_tool_broker/dispatch_checks.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "bridge/secure_random.h"
#include "bridge/tools/validation.h"
#include "support/dispatch_producer.h"

namespace {

using namespace orrivel;
using namespace orrivel::local_tool_broker;

using bench_support::env;
using bench_support::throwaway_keyring;

// Answers execute and trim_output itself and forwards the other calls to closed_routing(), so the
// dispatcher's checks still run while the tool's own work drops out of the timing. It holds no
// state, which lets one instance serve every prepared call.
class NoopRouting final : public DispatchRouting {
 public:
  // The answer is fixed and notes.txt is not opened here, so no file read is counted as dispatch
  // cost.
  Result<nlohmann::json> execute(const ExecutorCall&) const override { return nlohmann::json{{"content", "x"}}; }
  std::optional<Result<HostFacts>> material_preflight(const DispatchContext& c, const InvocationEnvelope& e,
                                                      std::uint64_t n) const override {
    return closed_routing()->material_preflight(c, e, n);
  }
  Result<RoutinePreflight> routine_preflight(const DispatchContext& c, const InvocationEnvelope& e,
                                             const std::optional<std::string>& h) const override {
    return closed_routing()->routine_preflight(c, e, h);
  }
  Result<nlohmann::json> mcp_server_listing(const DispatchContext& c) const override {
    return closed_routing()->mcp_server_listing(c);
  }
  std::string approval_prompt(const InvocationEnvelope& e) const override { return closed_routing()->approval_prompt(e); }
  Status roll_back(const nlohmann::json& o, const std::optional<RollbackScopeIds>& s) const override {
    return closed_routing()->roll_back(o, s);
  }
  Result<std::optional<std::string>> bind_references(BrokerKey k, const std::optional<std::string>& h,
                                                     const nlohmann::json& o) const override {
    return closed_routing()->bind_references(k, h, o);
  }
  nlohmann::json trim_output(nlohmann::json o) const override { return o; }
  Status check_output(const nlohmann::json& o, const tools::ToolDefinition& d, std::string_view t) const override {
    return closed_routing()->check_output(o, d, t);
  }
};

// One scratch HOME and producer for the whole run.
struct Bench {
  Bench() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orrivel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) home = tmpl;
    saved = env("HOME");
    ::setenv("HOME", home.c_str(), 1);
    // HOME is switched before the producer opens, so what it creates under HOME lands in the
    // scratch directory. On failure the producer stays null and the reason is kept in problem,
    // which measure() reports in place of running.
    auto opened = testing::DispatchProducer::open();
    if (opened) producer = std::make_unique<testing::DispatchProducer>(std::move(*opened));
    else problem = opened.error().kind + ": " + opened.error().message;
    fs::write_file_atomic(home / "notes.txt", "hello");
  }
  ~Bench() {
    ::setenv("HOME", saved.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  // Gives a newly prepared call with the no-op routing put in. It needs a non-null producer, which
  // measure() has checked before any setup runs.
  testing::PreparedCall call() {
    auto c = producer->prepare("files.read", {{"path", "~/notes.txt"}});
    c->ctx.routing = routing;
    return std::move(*c);
  }
  std::filesystem::path home;
  std::string saved, problem;
  std::unique_ptr<testing::DispatchProducer> producer;
  std::shared_ptr<NoopRouting> routing = std::make_shared<NoopRouting>();
  // Zero means no baseline has been taken, and measure() then leaves the ratio out.
  double write_p50_us = 0;  // set by the baseline, which runs first
};

// Built on first use. measure() asks for the keyring session before it calls this, so without one
// HOME is left alone and no producer is opened.
Bench& bench() {
  static Bench b;
  return b;
}

// The default for `after`. The template accepts whatever setup returns, be it an int or a shared
// pointer.
struct Nothing {
  template <class T>
  void operator()(const T&) const {}
};

// Runs `timed` once per iteration (between `setup` and `after`, which are not timed) and reports
// p50 and p95.
template <class Setup, class Timed, class After = Nothing>
void measure(benchmark::State& state, Setup setup, Timed timed, After after = {}) {
  if (!throwaway_keyring()) {
    state.SkipWithError(bench_support::kNeedsThrowawayKeyring);
    return;
  }
  if (!bench().producer) {
    state.SkipWithError(bench().problem.c_str());
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto input = setup();
    auto t0 = std::chrono::steady_clock::now();
    bool ok = timed(input);
    auto t1 = std::chrono::steady_clock::now();
    // Runs before the result is looked at, so a call is settled even when its timed step failed.
    after(input);
    if (!ok) {
      state.SkipWithError("the measured step failed");
      // The failed sample is dropped, but samples gathered before it still go into the percentiles
      // below.
      break;
    }
    double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    us.push_back(seconds * 1e6);
  }
  // Without a sample the indexes below would read past the end of an empty vector.
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  // The index is rounded down: 200 samples give 190 and 50 give 47, counted from zero in sorted
  // order.
  state.counters["p95_us"] = us[std::min(us.size() - 1, us.size() * 95 / 100)];
  if (bench().write_p50_us > 0) state.counters["ratio_p50_to_write"] = us[us.size() / 2] / bench().write_p50_us;
}

ExecutionIdentity identity_of(const testing::PreparedCall& c) {
  const auto key = c.ctx.digestKey.span();
  ExecutionIdentity id;
  id.authoritySha256 = authority_digest(key, c.ctx.authority);
  id.admissionAuthoritySha256 =
      identity_digest(key, c.ctx.authority.tenant_id, c.ctx.authority.actor_id, c.ctx.authority.device_id);
  id.invocationSha256 = invocation_envelope_digest(key, c.envelope);
  id.argsSha256 = json_value_digest(key, c.envelope.args);
  // Built from two digests set above, so it must come after them. The newlines keep the three
  // parts apart in the hashed text.
  id.executionId = sha256_hex(id.authoritySha256 + "\n" + c.envelope.brokerSessionId + "\n" + id.invocationSha256);
  id.hostIdentitySha256 = host_identity_digest(c.ctx.hostPin.identity);
  return id;
}

void BM_WholeReadCall(benchmark::State& state) {
  // The call is prepared outside the timed span. The lambdas take the shared pointer by const
  // reference, yet the call it points to stays modifiable.
  measure(state, [] { return std::make_shared<testing::PreparedCall>(bench().call()); },
          [](const auto& c) {
            auto outcome = dispatch_local_tool(c->ctx, c->envelope, c->now_ms);
            if (auto* e = std::get_if<ErrorRecord>(&outcome)) std::fprintf(stderr, "[bench] %s\n", e->kind.c_str());
            // Any outcome other than a completed call counts as a failure, so a quick refusal
            // cannot pass for a fast dispatch.
            return std::holds_alternative<CompletedToolCall>(outcome);
          });
}

void BM_Digests(benchmark::State& state) {
  measure(state, [] { return std::make_shared<testing::PreparedCall>(bench().call()); },
          [](const auto& c) {
            benchmark::DoNotOptimize(identity_of(*c));
            return true;
          });
}

void BM_ArgumentAndPathChecks(benchmark::State& state) {
  measure(state, [] { return std::make_shared<testing::PreparedCall>(bench().call()); },
          [](const auto& c) {
            // The path check runs only when the arguments have passed, so a successful sample
            // covers both.
            return tools::validate_local_tool_args(c->envelope.args, c->envelope.toolName) &&
                   check_path_arguments(c->envelope.toolName, c->envelope.args, c->envelope.toolName);
          });
}

void BM_StandingGrantLoadWithKeyringChild(benchmark::State& state) {
  measure(state, [] { return 0; },
          [](int) { return load_verified_standing_grant(testing::kDispatchTenant, now_ms()).has_value(); });
}

void BM_LedgerAdmission(benchmark::State& state) {
  measure(state, [] { return std::make_shared<testing::PreparedCall>(bench().call()); },
          [](const auto& c) {
            // The tool lookup and identity_of() are evaluated inside the timed span, so this
            // figure includes the digests that BM_Digests measures alone.
            auto admitted = admit_invocation(c->ctx, c->envelope, *tools::find_local_tool("files.read"),
                                             identity_of(*c), std::nullopt, c->now_ms);
            if (!admitted) std::fprintf(stderr, "[bench] %s\n", admitted.error().kind.c_str());
            return admitted.has_value();
          },
          // Settled at once, as the dispatcher would, so the backlog of unresolved calls stays empty.
          [](const auto& c) {
            (void)write_terminal_receipt(c->ctx, c->envelope, tools::find_local_tool("files.read"), identity_of(*c),
                                         AuditOutcome::completed, c->now_ms, std::string(64, 'a'), std::nullopt,
                                         "dispatch_completed");
          });
}

void BM_TerminalReceipt(benchmark::State& state) {
  measure(state,
          [] {
            // Admitted in the untimed setup, so the sample holds the receipt without the
            // admission. The digests are computed again in the timed step and are part of its
            // cost.
            auto c = std::make_shared<testing::PreparedCall>(bench().call());
            (void)admit_invocation(c->ctx, c->envelope, *tools::find_local_tool("files.read"), identity_of(*c),
                                   std::nullopt, c->now_ms);
            return c;
          },
          [](const auto& c) {
            return write_terminal_receipt(c->ctx, c->envelope, tools::find_local_tool("files.read"), identity_of(*c),
                                          AuditOutcome::completed, c->now_ms, std::string(64, 'a'), std::nullopt,
                                          "dispatch_completed")
                .has_value();
          });
}

void BM_BareDurableWrite(benchmark::State& state) {
  int i = 0;
  measure(state, [&] { return ++i; },
          [](int n) {
            // The names cycle through four files: n = 1, 2, 3, 4 gives 1, 2, 3, 0. After the first
            // four writes, each one meets a file that already exists.
            return fs::write_durable(bench().home / ("baseline-" + std::to_string(n % 4) + ".json"),
                                     std::string(1024, 'x'))
                .has_value();
          });
  // The counter is missing when measure() was skipped, and the baseline then stays zero.
  if (state.counters.count("p50_us")) bench().write_p50_us = state.counters["p50_us"];
}

// Benchmarks run in the order they are registered, so this must stay first for the others to have
// a ratio.
BENCHMARK(BM_BareDurableWrite)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
// The fixed counts keep the ledger under its rate: this one, BM_LedgerAdmission and
// BM_TerminalReceipt admit 50 calls each, 150 against the limit of 180. Raising a count or
// repeating the run can exceed it.
BENCHMARK(BM_WholeReadCall)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Digests)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArgumentAndPathChecks)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StandingGrantLoadWithKeyringChild)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LedgerAdmission)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TerminalReceipt)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace
