// What the agent module's files share: the active-turn table under its lock.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "bridge/agent.h"

namespace orrivel::agent::detail {

struct ActiveTurns {
  std::mutex mutex;
  std::map<std::string, ActiveTurn, std::less<>> turns;
};

// Created on first use, never destroyed (detached tasks may still reach it at exit).
ActiveTurns& active_turns();

}  // namespace orrivel::agent::detail
