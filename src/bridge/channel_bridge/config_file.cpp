#include <string>

#include "bridge/channel_bridge.h"
#include "bridge/fsutil.h"
#include "bridge/paths.h"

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
  options.temp_path = std::filesystem::path(target).replace_extension("tmp");
  options.mode = 0600;
  options.exclusive = true;  // a leftover config.tmp from a crash is removed first
  auto written = fs::write_durable_steps(target, bytes, options);
  if (written) return {};
  const fs::DurableWriteFailure& failure = written.error();
  const char* prefix = failure.step == fs::DurableWriteFailure::Step::write ? "write tmp: " : "rename: ";
  return fail(io_error(prefix + os_error_text(failure.error)));
}

}  // namespace orrivel::channel_bridge
