// The application's configuration: identifier, windows, content-security policy, icons, the
// update endpoint and the per-window command permissions.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"
#include "lib/desktop/permissions.h"

namespace orrivel::desktop {

inline constexpr std::string_view kAppIdentifier = "ai.orrivel.studio";
inline constexpr std::string_view kProductName = "Orrivel Studio";

struct WindowConfig {
  std::string label;  // "overlay", "wizard"
  std::string title;
  std::string page;   // asset path of its page, "/overlay.html"
  int width = 0;
  int height = 0;
};

struct UpdaterConfig {
  // Paths on the maker's web service, whose origin is a setting of the updater; the updater
  // fills the placeholders.
  std::vector<std::string> endpoints;
  // The updater's signature key, the base64 of a minisign public key file: the build setting
  // ORRIVEL_UPDATER_PUBKEY. Empty (its default): every update is refused as unsigned.
  std::string pubkey;
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::vector<std::string> icons;  // asset paths, smallest first
  UpdaterConfig updater;
  std::span<const CommandPermission> permissions;

  const WindowConfig* window(std::string_view label) const;
};

inline constexpr std::string_view kUpdateEndpointPath = "/api/orrivel/updates/{{target}}-{{arch}}/{{current_version}}";

// Builds the configuration on a dedicated thread with an 8 MiB stack and waits for it. Error:
// kind "runtime_failed" when that thread cannot run.
Result<AppConfig> generate_app_config();

}  // namespace orrivel::desktop
