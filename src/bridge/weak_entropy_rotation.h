// The marker that records the one-time repair of pairings that may rest on clock-minted codes:
// the start-up containment task skips the repair while the marker exists.
#pragma once

#include <filesystem>
#include <optional>

namespace orrivel {

// `weak-entropy-rotation-v1.json` in `~/.orrivel-studio`; none without a home directory.
std::optional<std::filesystem::path> weak_entropy_marker_path();

// Writes {reason, rotatedAtMs, slackCleared, telegramCleared}. A failure reaches only standard
// error: the repair then simply runs again at the next start.
void write_weak_entropy_marker(const std::filesystem::path& path, bool telegram_cleared, bool slack_cleared);

}  // namespace orrivel
