// The screen size the pointer operations scale with: measured once per process from `xdpyinfo`,
// else `xrandr --current` (both found through PATH), else 1920 x 1080, and kept unchanged after.
// Each query is bounded in time and output, so a display that never answers costs a few seconds
// once and ends in the fallback rather than holding every pointer tool.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orrivel::linux_display {

struct ScreenSize {
  double width = 0;
  double height = 0;
  bool operator==(const ScreenSize&) const = default;
};

inline constexpr ScreenSize kFallbackSize{1920, 1080};
// Past either bound a query gives no answer.
inline constexpr std::chrono::milliseconds kQueryTimeLimit{3000};
inline constexpr std::size_t kQueryOutputLimit = 1 << 20;

// Measured on the first call, the stored result afterwards; callers arriving during the
// measurement wait for it. Never fails.
ScreenSize display_size();

// One run of `program` (looked up in PATH) with the process's environment and no input: its
// standard output as UTF-8 (invalid sequences replaced) when it exits 0 within the bounds.
std::optional<std::string> run_display_query(std::string_view program, std::optional<std::string_view> argument);

// The first usable size of each program's output; none sends the measurement on.
std::optional<ScreenSize> parse_xdpyinfo_dimensions(std::string_view output);
std::optional<ScreenSize> parse_xrandr_current(std::string_view output);

}  // namespace orrivel::linux_display
