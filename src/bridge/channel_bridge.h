// What the chat bridges (Telegram, Slack) share: where a bridge keeps its configuration file and
// how that file is replaced, and the bounded quotation of a reply body in their parse errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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

}  // namespace orrivel::channel_bridge
