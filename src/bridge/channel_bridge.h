// What the chat bridges (Telegram, Slack) share: where a bridge keeps its configuration file and
// how that file is replaced, the per-sender pairing tries they store in it, and the bounded
// quotation of a reply body in their parse errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"

namespace orrivel::channel_bridge {

// `config.json` in the bridge's own directory of the data directory. Missing directories below
// the home are created 0700 one level at a time (an existing one keeps its mode); the file is not
// created. Errors (kind "io"): "HOME/USERPROFILE not set", "mkdir: " + the system's text.
Result<std::filesystem::path> bridge_config_path(std::string_view bridge_dir);

// Replaces the configuration file durably and owner-only (0600 whatever the umask) through
// `config.tmp` beside it, flushed before the rename, so a crash never leaves a torn file that
// every later load would refuse. Errors (kind "io"): "write tmp: " or "rename: " + the system's
// text; a failed write leaves the old file as it was.
Status write_bridge_config(const std::filesystem::path& target, std::string_view bytes);

// "<system text> (os error <n>)".
std::string os_error_text(const std::error_code& error);

// One sender's wrong tries against the outstanding pairing code.
struct PairingAttemptRecord {
  std::string sender;
  std::uint32_t wrong = 0;
  bool operator==(const PairingAttemptRecord&) const = default;
};

// The list a configuration keeps under "pairingAttempts": each element an object with the
// required "sender" (string) and "wrong" (u32); other keys are skipped. Errors have kind "parse".
Result<std::vector<PairingAttemptRecord>> read_pairing_attempts(const nlohmann::json& value);
// The same list as written: [{"sender", "wrong"}, ...], an empty array when there is none.
nlohmann::ordered_json serialize_pairing_attempts(const std::vector<PairingAttemptRecord>& attempts);

}  // namespace orrivel::channel_bridge
