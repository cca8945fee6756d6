#include "bridge/updater.h"

#include <cstdlib>
#include <mutex>

#include "bridge/audit.h"
#include "bridge/text.h"
#include "lib/core/commands.h"
#include "lib/core/shell.h"

namespace orrivel::updater {
namespace {

using nlohmann::json;

struct HostSlot {
  std::mutex mutex;
  UpdaterHost host;
};

HostSlot& host_slot() {
  static HostSlot* slot = new HostSlot();
  return *slot;
}

UpdaterHost current_host() {
  auto& slot = host_slot();
  std::lock_guard lock(slot.mutex);
  return slot.host;
}

std::expected<std::unique_ptr<ShellUpdater>, std::string> build_updater() {
  UpdaterHost host = current_host();
  if (!host.build) return std::unexpected(std::string("no updater in this build of the desktop shell"));
  return host.build();
}

// The audit line, then the page event of the same name; a failure of either is ignored.
void updater_audit(const std::string& kind, json details) {
  AuditEvent event;
  event.kind = kind;
  event.severity = "info";
  event.summary = kind;
  event.surface = "updater";
  event.details = details;
  (void)audit_log_append(std::move(event));
  shell::app().emit(kind, details);
}

}  // namespace

void set_updater_host(UpdaterHost host) {
  auto& slot = host_slot();
  std::lock_guard lock(slot.mutex);
  slot.host = std::move(host);
}

bool is_appimage_install() {
  const char* value = std::getenv("APPIMAGE");
  return value && *value && text::is_valid_utf8(value);
}

nlohmann::ordered_json check_result_json(const UpdateCheckResult& r) {
  nlohmann::ordered_json out;
  out["updateAvailable"] = r.updateAvailable;
  out["currentVersion"] = r.currentVersion;
  if (r.availableVersion) out["availableVersion"] = *r.availableVersion;
  if (r.notes) out["notes"] = *r.notes;
  if (r.pubDate) out["pubDate"] = *r.pubDate;
  return out;
}

Result<UpdateCheckResult> check_for_update() {
  UpdateCheckResult result{false, app_version, std::nullopt, std::nullopt, std::nullopt};
  if (!is_appimage_install()) return result;
  auto updater = build_updater();
  if (!updater) return fail("check_failed", "plugin init: " + updater.error());
  auto offered = (*updater)->check();
  if (!offered) return fail("check_failed", offered.error());
  if (!*offered) return result;
  const OfferedRelease& release = **offered;
  result.updateAvailable = true;
  result.availableVersion = release.version;
  result.notes = release.notes;
  result.pubDate = release.pub_date;
  updater_audit("update.check.found", {{"current", app_version}, {"available", release.version}});
  return result;
}

Result<std::string> install_update() {
  if (!is_appimage_install())
    return fail("install_failed",
                "in-place updates are supported for Linux AppImage installs only; update this .deb through the "
                "package installer");
  auto updater = build_updater();
  if (!updater) return fail("install_failed", "plugin init: " + updater.error());
  auto offered = (*updater)->check();
  if (!offered) return fail("install_failed", "re-check: " + offered.error());
  if (!*offered) return fail("install_failed", "no update available; maybe the check raced a new release?");
  const OfferedRelease release = **offered;
  updater_audit("update.install.starting", {{"target_version", release.version}});
  auto installed = (*updater)->download_and_install(release);
  if (installed) {
    updater_audit("update.install.ok", {{"installed_version", release.version}});
    if (UpdaterHost host = current_host(); host.restart) host.restart();
    return release.version;
  }
  const std::string& detail = installed.error();
  if (detail.find("signature") != std::string::npos || detail.find("verify") != std::string::npos) {
    updater_audit("update.install.signature_mismatch", {{"target_version", release.version}, {"detail", detail}});
    return fail("signature_verification_failed", detail);
  }
  updater_audit("update.install.failed", {{"target_version", release.version}, {"detail", detail}});
  return fail("install_failed", "install returned Err");
}

void register_updater_commands(commands::CommandRegistry& registry) {
  registry.add({"updater_check", {}, [](const json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return check_result_json(TRY(check_for_update()));
                }});
  registry.add({"updater_install", {}, [](const json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  std::string installed = TRY(install_update());
                  // Reached only where the restart returned (no desktop shell to restart).
                  commands::Answer out;
                  out["relaunching"] = true;
                  out["installedVersion"] = installed;
                  return out;
                }});
}

}  // namespace orrivel::updater
