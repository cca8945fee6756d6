/*
 * Supplies what a chat bridge needs around its own logic: a configuration file on disk, and the
 * base address and limits of its requests. bridge_config_path prepares the directory and gives the
 * path, write_bridge_config replaces a file at such a path, and both word system errors through
 * os_error_text. bridge_api_base and bridge_outbound_limits touch no file. Nothing here keeps
 * state between calls.
 */
#include <cstdlib>
#include <string>

#include "bridge/channel_bridge.h"
#include "bridge/fsutil.h"
#include "bridge/paths.h"
#include "bridge/text.h"

namespace orrivel::channel_bridge {

std::string os_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

Result<std::filesystem::path> bridge_config_path(std::string_view bridge_dir) {
  std::optional<std::filesystem::path> home = home_dir();
  if (!home) return fail(io_error("HOME/USERPROFILE not set"));
  const std::filesystem::path relative = std::filesystem::path(".orrivel-studio") / std::string(bridge_dir);
  if (std::error_code ec = fs::ensure_private_dirs(*home, relative)) return fail(io_error("mkdir: " + os_error_text(ec)));
  return *home / relative / "config.json";
}

Status write_bridge_config(const std::filesystem::path& target, std::string_view bytes) {
  fs::DurableWrite options;
  // "config.json" first becomes "config.tmp", then writer_temp_path makes the name this writer's
  // own. It stays in the target's directory, so the rename never crosses file systems.
  options.temp_path = fs::writer_temp_path(std::filesystem::path(target).replace_extension("tmp"));
  options.mode = 0600;
  options.exclusive = true;
  auto written = fs::write_durable_steps(target, bytes, options);
  if (written) return {};
  const fs::DurableWriteFailure& failure = written.error();
  const char* prefix = failure.step == fs::DurableWriteFailure::Step::write ? "write tmp: " : "rename: ";
  return fail(io_error(prefix + os_error_text(failure.error)));
}

Result<std::string> bridge_api_base(std::string_view variable, std::string_view fallback) {
  const char* raw = std::getenv(std::string(variable).c_str());
  std::string base = raw && *raw ? std::string(raw) : std::string(fallback);
  if (base.ends_with('/')) base.pop_back();
  const bool https = base.starts_with("https://") && base.size() > std::string_view("https://").size();
  if (!https || base.find_first_of("?#") != std::string::npos || !text::is_valid_utf8(base))
    return fail("invalid", std::string(variable) + " must be an https:// URL");
  return base;
}

OutboundLimits bridge_outbound_limits(std::chrono::seconds timeout) {
  OutboundLimits limits;
  limits.timeout = timeout;
  limits.max_request_body = 1'048'576;
  limits.max_response_body = 4'194'304;
  limits.max_header_bytes = 32'768;
  limits.max_request_headers = 32;
  limits.max_response_headers = 64;
  limits.max_redirects = 0;
  return limits;
}

}  // namespace orrivel::channel_bridge
