#include "bridge/runtime_corrupt_breaker.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "lib/core/commands.h"

namespace orrivel::runtime_corrupt_breaker {
namespace {

std::uint64_t whole_ms(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

struct Shared {
  std::mutex mutex;
  Breaker breaker;
};

Shared& shared() {
  static Shared* instance = [] {
    auto* s = new Shared();
    s->breaker.threshold = threshold_from_env();
    return s;
  }();
  return *instance;
}

}  // namespace

nlohmann::ordered_json report_json(const BreakerReport& r) {
  nlohmann::ordered_json out;
  out["state"] = r.tripped ? "tripped" : "closed";
  out["recentEvents"] = r.recent_events;
  out["trippedMsAgo"] = r.tripped ? nlohmann::ordered_json(r.tripped_ms_ago) : nlohmann::ordered_json(nullptr);
  out["willAutoResetInMs"] =
      r.tripped ? nlohmann::ordered_json(r.will_auto_reset_in_ms) : nlohmann::ordered_json(nullptr);
  return out;
}

std::uint64_t threshold_from_env() {
  const char* raw = std::getenv("LUMIVANE_RUNTIME_CORRUPT_BREAKER_THRESHOLD");
  if (!raw) return 3;
  std::string_view digits(raw);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 20) return 3;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 3;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return 3;
    n = n * 10 + digit;
  }
  return n >= 1 && n <= 100 ? n : 3;
}

BreakerReport Breaker::snapshot(Clock::time_point now) {
  const Clock::time_point oldest = now - window;
  std::erase_if(events, [&](Clock::time_point t) { return t < oldest; });
  if (tripped) {
    Clock::duration since = now > tripped->at ? now - tripped->at : Clock::duration::zero();
    if (since >= window) tripped.reset();
  }
  if (!tripped) return BreakerReport{false, events.size(), 0, 0};
  return BreakerReport{true, tripped->recent_events, whole_ms(now - tripped->at), whole_ms(tripped->at + window - now)};
}

void Breaker::reset() {
  events.clear();
  tripped.reset();
}

BreakerReport breaker_snapshot() {
  Clock::time_point now = Clock::now();
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  return s.breaker.snapshot(now);
}

BreakerReport breaker_reset() {
  {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    s.breaker.reset();
  }
  return breaker_snapshot();
}

void register_runtime_corrupt_breaker_commands(commands::CommandRegistry& registry) {
  registry.add({"runtime_corrupt_breaker_state", {}, [](const nlohmann::json&, const commands::CommandContext&)
                                                         -> Result<commands::Answer> {
                  return report_json(breaker_snapshot());
                }});
  registry.add({"runtime_corrupt_breaker_reset", {}, [](const nlohmann::json&, const commands::CommandContext&)
                                                         -> Result<commands::Answer> {
                  return report_json(breaker_reset());
                }});
}

}  // namespace orrivel::runtime_corrupt_breaker
