// How a bridge's long-running poller (Telegram, Slack, Teams, e-mail-in) waits between cycles and
// how long it runs. The application's poller sleeps every pause, with nothing else ending a pause
// early, and runs until it ends itself; a test drives the same body on its own thread for a few
// cycles and records the pauses instead of sleeping them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace orrivel::poll_pacing {

struct Pacing {
  std::optional<std::size_t> max_cycles{};  // none: until the poller ends itself
  bool record_only = false;                 // pauses recorded, not slept
};

// What a run of a poller did. Pauses are kept only when the pacing records them, so a poller that
// runs for weeks holds no growing list.
struct PollRun {
  std::size_t cycles = 0;
  bool ended = false;                   // the poller reached its own end (switched off, rejected...)
  std::vector<std::uint64_t> pauses{};  // seconds, in order
};

// A test's pacing: at most `cycles` cycles, every pause recorded and none slept.
Pacing recorded(std::size_t cycles);

// Whether the budget allows one more cycle; counts it when it does.
bool next_cycle(const Pacing& pacing, PollRun& run);

// Waits `seconds`, or records them when the pacing only records.
void pause(const Pacing& pacing, PollRun& run, std::uint64_t seconds);

// A test command's answer: {"cycles", "ended", "pauses"}.
nlohmann::json run_json(const PollRun& run);

}  // namespace orrivel::poll_pacing
