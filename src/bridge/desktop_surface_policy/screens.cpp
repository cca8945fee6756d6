/*
 * Asks xdpyinfo how many screens the target's X display has and refuses any answer but one. The
 * check runs from require_one_x_screen to screen_count, which tries a per-display cache first and
 * otherwise runs the query and hands its text to parse_screen_count. A failed query and an
 * unreadable count come back as the same error kind, and neither is cached.
 */
#include <charconv>
#include <map>
#include <mutex>

#include "bridge/desktop_surface_policy.h"
#include "bridge/linux_display.h"
#include "bridge/text.h"

namespace orrivel::desktop_surface_policy {
namespace {

ErrorRecord screens_unavailable(std::string message) {
  return {std::string(kSurfaceProbeUnavailable), std::move(message)};
}

ErrorRecord count_unreadable(std::string_view cause) {
  return screens_unavailable("the number of X screens could not be read: " + std::string(cause));
}

// A display's screens are fixed while its server runs, so one answer serves the process; a
// failure is asked again, since it may have been the moment's.
std::mutex g_counts_mutex;
std::map<std::string, std::size_t, std::less<>> g_counts;

Result<std::size_t> screen_count(const ProbeTarget& target) {
  {
    // The lock covers only the lookup, so a slow query does not hold up callers asking about other
    // displays. Two threads may then query one display at once; insert_or_assign lets the later
    // answer replace the earlier.
    std::lock_guard lock(g_counts_mutex);
    if (auto it = g_counts.find(target.display); it != g_counts.end()) return it->second;
  }
  auto output = run_trusted_x11_query("xdpyinfo", kTrustedXdpyinfoLocations, target.display, {},
                                      "display description", linux_display::kQueryOutputLimit);
  if (!output) return fail(count_unreadable(output.error().message));
  auto count = parse_screen_count(*output);
  if (!count) return fail(count_unreadable("xdpyinfo did not report the number of screens"));
  std::lock_guard lock(g_counts_mutex);
  g_counts.insert_or_assign(target.display, *count);
  return *count;
}

}  // namespace

std::optional<std::size_t> parse_screen_count(std::string_view output) {
  constexpr std::string_view kLabel = "number of screens:";
  for (std::size_t at = 0; at < output.size();) {
    const std::size_t lf = output.find('\n', at);
    std::string_view line = output.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    at = lf == std::string_view::npos ? output.size() : lf + 1;
    if (!line.starts_with(kLabel)) continue;
    const std::string_view value = text::trim(line.substr(kLabel.size()));
    std::size_t count = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
    // The whole trimmed value must be a positive number: "1" passes, while "1 (default)", "0", an
    // empty value or one too big for size_t yields nothing. The first labelled line decides; later
    // ones are not tried.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || count == 0) return std::nullopt;
    return count;
  }
  return std::nullopt;
}

Status require_one_x_screen(const ProbeTarget& target) {
  const std::size_t count = TRY(screen_count(target));
  if (count != 1)
    return fail(screens_unavailable("desktop control judges one X screen, and this display has " + std::to_string(count)));
  return {};
}

}  // namespace orrivel::desktop_surface_policy
