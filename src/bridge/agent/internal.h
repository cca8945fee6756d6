// What the agent module's files share: the active-turn table under its lock, and the readers and
// log line of the runtime configuration writers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/agent.h"

namespace orrivel::agent::detail {

struct ActiveTurns {
  std::mutex mutex;
  std::map<std::string, ActiveTurn, std::less<>> turns;
};

// Created on first use, never destroyed (detached tasks may still reach it at exit).
ActiveTurns& active_turns();

// A configuration larger than this is not one this system or the runtime wrote.
inline constexpr std::uint64_t kMaxConfigBytes = 64u << 20;

// A path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& p);
// The whole file as UTF-8 text; none with the system's (or the decoder's) error text.
std::optional<std::string> read_text(const std::filesystem::path& path, std::string& error);
// Any JSON value; a key given twice keeps its last value.
Result<nlohmann::json> parse_config(std::string_view text);
const nlohmann::json* at_pointer(const nlohmann::json& root, const char* pointer);
nlohmann::json* at_pointer(nlohmann::json& root, const char* pointer);
std::string joined(const std::vector<std::string>& items);

}  // namespace orrivel::agent::detail
