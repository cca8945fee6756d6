/*
 * Builds the marker's path and writes the marker as compact JSON straight to that path, printing a
 * failure instead of returning it, so a caller cannot tell from the call whether the marker was
 * stored.
 */
#include "bridge/weak_entropy_rotation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "bridge/clock.h"
#include "bridge/error.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/paths.h"

namespace orrivel {
namespace {

constexpr const char* kMarkerReason = "pairing codes minted from the clock on Windows before v0.2.39";

}  // namespace

std::optional<std::filesystem::path> weak_entropy_marker_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".orrivel-studio" / "weak-entropy-rotation-v1.json";
}

void write_weak_entropy_marker(const std::filesystem::path& path, bool telegram_cleared, bool slack_cleared) {
  (void)make_dir_all(path.parent_path());
  // nlohmann::json keeps keys in byte order, which is the marker's declared order.
  const nlohmann::json marker{{"reason", kMarkerReason},
                              {"rotatedAtMs", now_ms()},
                              {"slackCleared", slack_cleared},
                              {"telegramCleared", telegram_cleared}};
  const std::string bytes = json::dump_compact(marker);
  int err = 0;
  // The result of make_dir_all is dropped because a missing directory makes this open fail, and
  // that error is printed below. O_TRUNC lets a repeated repair replace an older marker.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    err = errno;
  } else {
    err = fs::write_all(fd, bytes);
    // close can report a write error that write_all did not see, so it counts too, but the first
    // error is the one kept.
    if (::close(fd) != 0 && err == 0) err = errno;
  }
  if (err != 0) std::fprintf(stderr, "[weak-entropy] could not write marker: %s\n", errno_text(err).c_str());
}

}  // namespace orrivel
