/*
 * Builds the application's configuration record from compile-time constants, the base page policy
 * and the command permission table. generate_app_config starts one thread with an enlarged stack,
 * the thread fills an optional in the caller's frame, and the join comes before that optional is
 * read, so the two threads never touch it at once.
 */
#include "lib/desktop/app_config.h"

#include <pthread.h>

#include <cstring>
#include <optional>

#include "bridge/audit.h"
#include "lib/desktop/assets_scheme.h"

namespace orrivel::desktop {
namespace {

// 8 shifted left by 20 bits is 8,388,608 bytes.
constexpr size_t kConfigStackBytes = 8u << 20;

AppConfig build_app_config() {
  AppConfig config;
  config.identifier = std::string(kAppIdentifier);
  config.product_name = std::string(kProductName);
  config.version = app_version;
  config.windows = {
      {"overlay", std::string(kProductName), "/overlay.html", 960, 640},
      {"wizard", std::string(kProductName) + " Setup", "/wizard.html", 720, 600},
  };
  config.content_security_policy = base_content_security_policy();
  config.icons = {"/assets/office/icon-64.png"};
  config.updater.endpoints = {std::string(kUpdateEndpointPath)};
  config.updater.pubkey = ORRIVEL_UPDATER_PUBKEY;
  config.permissions = window_command_permissions();
  return config;
}

// `slot` points into generate_app_config's frame, which the join there keeps alive until this
// thread has ended.
void* config_thread(void* slot) {
  static_cast<std::optional<AppConfig>*>(slot)->emplace(build_app_config());
  return nullptr;
}

}  // namespace

// Labels match exactly; the pointer refers into `windows`, and null means no such label.
const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const WindowConfig& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

Result<AppConfig> generate_app_config() {
  std::optional<AppConfig> slot;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kConfigStackBytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, config_thread, &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("runtime_failed", std::string("spawn app config thread: ") + std::strerror(rc));
  rc = pthread_join(thread, nullptr);
  if (rc != 0) return fail("runtime_failed", std::string("join app config thread: ") + std::strerror(rc));
  if (!slot) return fail("runtime_failed", "app config thread ended without a configuration");
  return std::move(*slot);
}

}  // namespace orrivel::desktop
