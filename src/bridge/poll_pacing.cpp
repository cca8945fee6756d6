/*
 * Budgets and paces a poller's loop: next_cycle and pause record in the caller's PollRun, which
 * run_json turns into JSON.
 */
#include "bridge/poll_pacing.h"

#include <chrono>

#include "bridge/runtime.h"

namespace orrivel::poll_pacing {

Pacing recorded(std::size_t cycles) { return Pacing{.max_cycles = cycles, .record_only = true}; }

bool next_cycle(const Pacing& pacing, PollRun& run) {
  // Tested before counting, so a budget of 2 answers true, true, false and leaves cycles at 2; 0
  // allows none.
  if (pacing.max_cycles && run.cycles >= *pacing.max_cycles) return false;
  ++run.cycles;
  return true;
}

void pause(const Pacing& pacing, PollRun& run, std::uint64_t seconds) {
  if (pacing.record_only) {
    run.pauses.push_back(seconds);
    return;
  }
  // A token that never fires: nothing but the time ends a poller's pause.
  runtime::sleep_for(std::chrono::seconds(seconds), runtime::CancelToken{});
}

nlohmann::json run_json(const PollRun& run) {
  return nlohmann::json{{"cycles", run.cycles}, {"ended", run.ended}, {"pauses", run.pauses}};
}

}  // namespace orrivel::poll_pacing
