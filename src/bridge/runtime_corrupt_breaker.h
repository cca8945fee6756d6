// The process-wide circuit breaker for corruption events of the agent runtime: recent events in a
// sliding window and, once tripped, an open state until one window after the trip or a reset by
// the person. Nothing in this build records an event, so the breaker reports closed; the state,
// report and reset are complete for a recorder to be added later.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/runtime.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::runtime_corrupt_breaker {

using Clock = runtime::Clock;

struct Trip {
  std::uint64_t recent_events = 0;
  Clock::time_point at;
};

// {state "closed"|"tripped", recentEvents, trippedMsAgo, willAutoResetInMs} in this order; the two
// durations are null while closed.
struct BreakerReport {
  bool tripped = false;
  std::uint64_t recent_events = 0;
  std::uint64_t tripped_ms_ago = 0;
  std::uint64_t will_auto_reset_in_ms = 0;
};
nlohmann::ordered_json report_json(const BreakerReport& report);

// LUMIVANE_RUNTIME_CORRUPT_BREAKER_THRESHOLD: an unsigned decimal with an optional "+", 1..=100;
// anything else (missing, malformed, 0, above 100) gives 3.
std::uint64_t threshold_from_env();

// One breaker. Not locked itself: the process-wide one is used under its lock.
struct Breaker {
  std::vector<Clock::time_point> events;  // oldest first
  Clock::duration window = std::chrono::seconds(300);
  std::optional<Trip> tripped;
  std::uint64_t threshold = 3;

  // Drops events older than one window (one exactly a window old stays), resets a trip one
  // window old or older, and reports.
  BreakerReport snapshot(Clock::time_point now);
  void reset();
};

// The two commands' bodies on the process-wide breaker, created on first use.
BreakerReport breaker_snapshot();
BreakerReport breaker_reset();

void register_runtime_corrupt_breaker_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::runtime_corrupt_breaker
