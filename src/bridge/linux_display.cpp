/*
 * Turns the text output of display tools into a screen size. Trouble at any stage, from a failed
 * run to an unreadable number, becomes an empty optional, which makes measure try its next source,
 * so no error reaches the caller. The parsers keep no state and work on views into the caller's
 * text; only display_size stores something, a single size guarded by a once flag.
 */
#include "bridge/linux_display.h"

#include <charconv>
#include <cstdio>
#include <mutex>
#include <vector>

#include "bridge/process.h"
#include "bridge/text.h"

namespace orrivel::linux_display {
namespace {

// The returned views point into the argument, which must outlive them. A final line feed adds no
// empty last line.
std::vector<std::string_view> output_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<double> read_number(std::string_view word) {
  word = text::trim(word);
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (word.starts_with('+')) word.remove_prefix(1);
  double value = 0;
  const char* end = word.data() + word.size();
  auto parsed = std::from_chars(word.data(), end, value);
  // The whole word must be consumed: 1080 is a number, 1080px is not.
  if (word.empty() || parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  return value;
}

ScreenSize measure() {
  // A tool that runs but prints nothing usable is treated like one that fails, and the next is
  // tried.
  if (auto out = run_display_query("xdpyinfo", std::nullopt))
    if (auto size = parse_xdpyinfo_dimensions(*out)) return *size;
  if (auto out = run_display_query("xrandr", "--current"))
    if (auto size = parse_xrandr_current(*out)) return *size;
  return kFallbackSize;
}

}  // namespace

std::optional<ScreenSize> parse_xdpyinfo_dimensions(std::string_view output) {
  for (std::string_view line : output_lines(output)) {
    line = text::trim(line);
    if (!line.starts_with("dimensions:")) continue;
    const auto words = text::split_white_space(line.substr(std::string_view("dimensions:").size()));
    if (words.empty()) return std::nullopt;
    // For "dimensions:    1920x1080 pixels" the first word is 1920x1080, and the split at x gives
    // 1920 and 1080.
    const std::size_t x = words[0].find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto width = read_number(words[0].substr(0, x));
    auto height = read_number(words[0].substr(x + 1));
    if (!width || !height) return std::nullopt;
    // A size of zero or less only skips this line and a later one may still serve, while a
    // malformed dimensions line above ends the parse.
    if (*width > 0 && *height > 0) return ScreenSize{*width, *height};
  }
  return std::nullopt;
}

std::optional<ScreenSize> parse_xrandr_current(std::string_view output) {
  constexpr std::string_view kCurrent = "current ";
  for (std::string_view line : output_lines(output)) {
    const std::size_t at = line.find(kCurrent);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + kCurrent.size());
    // From "current 1920 x 1080, maximum 16384 x 16384" this keeps "1920 x 1080", which splits
    // into three words. Without a comma the rest of the line is kept.
    rest = rest.substr(0, rest.find(','));
    const auto words = text::split_white_space(rest);
    if (words.size() < 3 || words[1] != "x") return std::nullopt;
    auto width = read_number(words[0]);
    auto height = read_number(words[2]);
    if (!width || !height) return std::nullopt;
    if (*width > 0 && *height > 0) return ScreenSize{*width, *height};
  }
  return std::nullopt;
}

std::optional<std::string> run_display_query(std::string_view program, std::optional<std::string_view> argument) {
  process::RunOptions options;
  options.argv.emplace_back(program);
  if (argument) options.argv.emplace_back(*argument);
  options.inherit_env = true;
  options.timeout = kQueryTimeLimit;
  options.stdout_capture.head = kQueryOutputLimit;
  options.stderr_capture.head = 0;
  options.drain_timeout = std::chrono::milliseconds(500);
  auto ran = process::run(options);
  // Truncated output counts as no answer, because a number cut short could still parse as a
  // smaller one.
  if (!ran || ran->timed_out || ran->exit_code != 0 || ran->out.truncated()) return std::nullopt;
  return text::lossy_utf8(ran->out.bytes);
}

ScreenSize display_size() {
  static std::once_flag once;
  static ScreenSize size;
  // If measuring throws, the flag stays unset and the next call measures again.
  std::call_once(once, [] { size = measure(); });
  return size;
}

}  // namespace orrivel::linux_display
