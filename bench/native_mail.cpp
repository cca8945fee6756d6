// mail.draft through the whole dispatcher (policy, ledger admission and receipt, host pin, the
// executor's checks, a provider that answers at once, the output check) beside validate_mail_draft
// alone with the same provider (the baseline: report the ratio of the medians); and the
// support-address guard over 10,000 addresses (nanoseconds per address).
//
// A HOME admits 20 draft calls a minute: the dispatched benchmark stays below that. Needs the
// throwaway keyring session: run it with scripts/bench.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bridge/native_mail.h"
#include "bridge/native_provider.h"
#include "producer_home.h"

namespace {

using namespace orrivel;
using WallClock = std::chrono::steady_clock;

// Answers every request at once, so that what is timed is the road to the provider.
class ImmediateProvider final : public native_provider::NativeProvider {
 public:
  Result<native_mail::MailListing> list_mail(std::uint32_t, bool) const override { return native_mail::MailListing{}; }
  Result<native_mail::MailActionResult> draft_mail(const native_mail::MailComposeArgs&) const override {
    return native_mail::MailActionResult{"bench", "draft_new", true, "drafted"};
  }
  Result<native_mail::MailActionResult> send_mail(const native_mail::MailComposeArgs&, OutboundLease) const override {
    return native_mail::MailActionResult{"bench", "sent", true, "sent"};
  }
  Result<native_calendar::CalendarListing> list_calendar(std::uint32_t) const override {
    return native_calendar::CalendarListing{};
  }
  Result<native_calendar::CalendarCreateResult> create_calendar_event(
      const native_calendar::CalendarCreateArgs&) const override {
    return native_calendar::CalendarCreateResult{};
  }
};

struct Bench : bench_support::ProducerHome {
  Bench() : ProducerHome("orrivel-bench-native-mail") {
    native_provider::set_native_provider_for_testing(std::make_shared<ImmediateProvider>());
  }
  ~Bench() { native_provider::set_native_provider_for_testing(nullptr); }
};

Bench& bench() {
  static Bench b;
  return b;
}

const nlohmann::json kDraft = {{"to", "alice@example.test"}, {"subject", "Minutes"}, {"body", "Attached below."}};

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double direct_p50 = 0;  // seconds per validate_mail_draft: the baseline

void BM_ValidateMailDraftAlone(benchmark::State& state) {
  bench();
  const native_mail::MailComposeArgs args{.to = "alice@example.test", .subject = "Minutes", .body = "Attached below."};
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = WallClock::now();
    auto drafted = native_mail::validate_mail_draft(args);
    samples.push_back(std::chrono::duration<double>(WallClock::now() - start).count());
    if (!drafted) {
      state.SkipWithError(drafted.error().message.c_str());
      return;
    }
  }
  direct_p50 = median(samples);
  state.counters["p50_us"] = direct_p50 * 1e6;
}

void BM_MailDraftDispatch(benchmark::State& state) {
  if (!bench().producer) {
    state.SkipWithError(bench().problem.c_str());
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto seconds = bench_support::timed_dispatch(state, *bench().producer, "mail.draft", kDraft, "the draft failed");
    if (!seconds) return;
    samples.push_back(*seconds);
  }
  const double p50 = median(samples);
  state.counters["p50_us"] = p50 * 1e6;
  if (direct_p50 > 0) state.counters["ratio_to_validate_p50"] = p50 / direct_p50;
}

// Ten thousand recipients, one in five of them a support address of some shape.
std::vector<std::string> addresses() {
  const std::vector<std::string> locals = {"alice.smith", "Support", "bob+news", "customer.support", "ops-team"};
  std::vector<std::string> out;
  out.reserve(10'000);
  for (int i = 0; i < 10'000; ++i)
    out.push_back(" " + locals[static_cast<std::size_t>(i) % locals.size()] + std::to_string(i % 3 ? i : 0) +
                  "@mail" + std::to_string(i % 97) + ".example.test ");
  return out;
}

void BM_SupportGuardTenThousand(benchmark::State& state) {
  const std::vector<std::string> list = addresses();
  std::size_t blocked = 0;
  const auto start = WallClock::now();
  for (auto _ : state)
    for (const auto& to : list) blocked += native_mail::is_support_address(to) ? 1 : 0;
  const double seconds = std::chrono::duration<double>(WallClock::now() - start).count();
  benchmark::DoNotOptimize(blocked);
  state.counters["ns_per_address"] =
      seconds * 1e9 / static_cast<double>(state.iterations()) / static_cast<double>(list.size());
}

BENCHMARK(BM_ValidateMailDraftAlone)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_MailDraftDispatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_SupportGuardTenThousand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
