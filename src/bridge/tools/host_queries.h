// Read-only questions about this computer that both the pages and the agent ask: what time it is
// here (`time_now`, `time.now`) and which command-line programs are installed
// (`tools_detect_installed`, `toolchains.list`).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_host.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::tools {

// ---- Time ----

struct TimeNowFields {
  std::string iso_utc;    // "YYYY-MM-DDTHH:MM:SS.000Z" from the system clock
  std::string iso_local;  // date "+%FT%T%z", else the decimal epoch seconds
  std::uint32_t local_hour = 0;
  std::uint32_t local_minute = 0;
  std::string timezone;     // date "+%Z", else TZ, else "local"
  std::string day_of_week;  // date "+%A", else "Unknown"
  std::string local_date;   // date "+%B %-d, %Y", else "+%B %d, %Y", else "today"
  std::uint64_t epoch_seconds = 0;
};

struct DateProgram {
  std::filesystem::path path = "/bin/date";
  // Each run is bounded: a `date` that hangs past this is killed and counts as no output.
  std::chrono::milliseconds timeout{2000};
};

// The trimmed standard output of `<date> <format>` with the inherited environment (so TZ
// applies); none when it cannot start, exits non-zero, times out or prints only white space.
std::optional<std::string> run_date(std::string_view format, const DateProgram& date = {});

// Five or six `date` runs one after another. Fails only with "time_failed"
// "system clock pre-1970: <error>"; every failure of `date` falls back per field.
Result<TimeNowFields> time_now_fields(const DateProgram& date = {});

// "YYYY-MM-DDTHH:MM:SS.000Z" for whole seconds since the epoch (proleptic Gregorian).
std::string iso_utc_from_epoch(std::uint64_t seconds);

// The record in its declared key order (the app command's answer).
nlohmann::ordered_json time_now_record(const TimeNowFields& fields);

// The `time.now` executor: verifies the host pin first (its error unchanged), then the record as
// a value (keys in byte order).
Result<nlohmann::json> time_now_tool(const local_tool_host::HostPin& pin, const nlohmann::json& args,
                                     const DateProgram& date = {});

// ---- Installed programs ----

// The twelve known developer CLIs found on the process's own PATH: the first "<dir>/<program>"
// that is a regular file (links followed; the execute bit is not examined), as
// {id, display_name, kind "cli", path, detection "PATH lookup"} in table order. No PATH: [].
nlohmann::ordered_json tools_detect_installed();

// The `toolchains.list` executor: verifies the host pin, then {"toolchains": [{name, path,
// source "path"}]} for the 48 known programs found by find_program_on_path(), in list order.
Result<nlohmann::json> toolchains_list_tool(const local_tool_host::HostPin& pin, const nlohmann::json& args);

// `time_now` and `tools_detect_installed`.
void register_tools_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::tools
