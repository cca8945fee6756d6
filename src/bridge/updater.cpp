/*
 * Checks for, installs and records updates of an AppImage install, by command or from an hourly
 * loop. The shell supplies an UpdaterHost, from which each check or install builds a new updater;
 * run_install repeats the check itself before it downloads. The automatic path also writes an
 * attempt record before installing, since a successful install may restart the process. At the
 * next start auto_install_start compares that record with the running version and either clears it
 * or pins the target, so that a swap that changed nothing is not repeated in a loop.
 */
#include "bridge/updater.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "bridge/audit.h"
#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/paths.h"
#include "bridge/runtime.h"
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
  // Allocated once and never deleted, so threads still running at process exit find a valid mutex.
  static HostSlot* slot = new HostSlot();
  return *slot;
}

UpdaterHost current_host() {
  auto& slot = host_slot();
  std::lock_guard lock(slot.mutex);
  // Returns a copy, so the host's callbacks run without the slot's lock held.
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
  // Copied rather than moved, because the page event below sends the same details.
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
  // Unset, empty and non-UTF-8 values all count as not being an AppImage.
  return value && *value && text::is_valid_utf8(value);
}

nlohmann::ordered_json check_result_json(const UpdateCheckResult& r) {
  nlohmann::ordered_json out;
  out["updateAvailable"] = r.updateAvailable;
  out["currentVersion"] = r.currentVersion;
  // An absent value leaves its key out; no null is written.
  if (r.availableVersion) out["availableVersion"] = *r.availableVersion;
  if (r.notes) out["notes"] = *r.notes;
  if (r.pubDate) out["pubDate"] = *r.pubDate;
  return out;
}

Result<UpdateCheckResult> check_for_update() {
  UpdateCheckResult result{false, app_version, std::nullopt, std::nullopt, std::nullopt};
  // Other kinds of install get a plain "no update" result rather than an error.
  if (!is_appimage_install()) return result;
  auto updater = build_updater();
  if (!updater) return fail("check_failed", "plugin init: " + updater.error());
  auto offered = (*updater)->check();
  if (!offered) return fail("check_failed", offered.error());
  // Two layers: the outer one holds a failed check, the inner one is empty when nothing is
  // offered.
  if (!*offered) return result;
  const OfferedRelease& release = **offered;
  result.updateAvailable = true;
  result.availableVersion = release.version;
  result.notes = release.notes;
  result.pubDate = release.pub_date;
  updater_audit("update.check.found", {{"current", app_version}, {"available", release.version}});
  return result;
}

namespace {

// The install, telling the automatic one whether the updater refused it as unsigned before it
// downloaded anything (it has no usable signing key).
Result<std::string> run_install(bool& refused_unsigned) {
  refused_unsigned = false;
  if (!is_appimage_install())
    return fail("install_failed",
                "in-place updates are supported for Linux AppImage installs only; update this .deb through the "
                "package installer");
  auto updater = build_updater();
  if (!updater) return fail("install_failed", "plugin init: " + updater.error());
  auto offered = (*updater)->check();
  // auto_install_cycle searches the message for "re-check" to recognise this failure, so the two
  // texts must change together.
  if (!offered) return fail("install_failed", "re-check: " + offered.error());
  if (!*offered) return fail("install_failed", "no update available; maybe the check raced a new release?");
  const OfferedRelease release = **offered;
  // Only noted for the caller; the install below is attempted either way and gives the error.
  refused_unsigned = !(*updater)->can_install();
  updater_audit("update.install.starting", {{"target_version", release.version}});
  auto installed = (*updater)->download_and_install(release);
  if (installed) {
    updater_audit("update.install.ok", {{"installed_version", release.version}});
    // The restart may not return, so the success is audited before it.
    if (UpdaterHost host = current_host(); host.restart) host.restart();
    return release.version;
  }
  const std::string& detail = installed.error();
  // The updater gives only a text, so a signature failure is recognised by these words in it.
  if (detail.find("signature") != std::string::npos || detail.find("verify") != std::string::npos) {
    updater_audit("update.install.signature_mismatch", {{"target_version", release.version}, {"detail", detail}});
    return fail("signature_verification_failed", detail);
  }
  updater_audit("update.install.failed", {{"target_version", release.version}, {"detail", detail}});
  // The detail goes into the audit event above; the caller gets this fixed text.
  return fail("install_failed", "install returned Err");
}

}  // namespace

Result<std::string> install_update() {
  bool refused_unsigned = false;
  return run_install(refused_unsigned);
}

namespace {


bool auto_install_disabled() {
  const char* value = std::getenv("LUMIVANE_DISABLE_AUTO_INSTALL");
  // Only the exact value "1" disables it; "true" or "yes" does not.
  return value && std::string_view(value) == "1";
}

void write_attempt(const std::string& target) {
  auto path = last_update_attempt_path();
  // Every failure in here is silent: the install then goes ahead without a new record.
  if (!path) return;
  if (make_dir_all(path->parent_path())) return;
  LastUpdateAttempt record{app_version, target, now_secs(), 1};
  // Counts attempts at the same step. A stored count of 1 for the same two versions becomes 2,
  // another target starts again at 1, and the maximum stays where it is instead of wrapping to 0.
  if (auto old = read_last_update_attempt(); old && old->from_version == app_version && old->to_version == target)
    record.attempt_count = old->attempt_count == UINT32_MAX ? UINT32_MAX : old->attempt_count + 1;
  nlohmann::ordered_json out;
  out["from_version"] = record.from_version;
  out["to_version"] = record.to_version;
  out["attempted_at_epoch_secs"] = record.attempted_at_epoch_secs;
  out["attempt_count"] = record.attempt_count;
  fs::DurableWrite options;
  // Readable and writable by the owner only.
  options.mode = 0600;
  (void)fs::write_durable(*path, orrivel::json::dump_pretty(out), options);
}

}  // namespace

Result<std::filesystem::path> last_update_attempt_path() {
  auto dir = state_dir();
  if (!dir) return fail(io_failed_error("neither HOME nor USERPROFILE is set"));
  return *dir / "last-update-attempt.json";
}

std::optional<LastUpdateAttempt> read_last_update_attempt() {
  auto path = last_update_attempt_path();
  if (!path) return std::nullopt;
  // The limit is 65,536 bytes, far more than the four fields need.
  auto bytes = fs::read_file_bounded(*path, 1 << 16);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  auto value = orrivel::json::parse_strict(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto from = orrivel::json::read_field<std::string>(*value, "from_version");
  auto to = orrivel::json::read_field<std::string>(*value, "to_version");
  auto at = orrivel::json::read_field<std::uint64_t>(*value, "attempted_at_epoch_secs");
  auto count = orrivel::json::read_field<std::uint32_t>(*value, "attempt_count");
  // A record counts only when all four fields can be read; a damaged one is treated like none, so
  // nothing is pinned.
  if (!from || !to || !at || !count) return std::nullopt;
  return LastUpdateAttempt{*from, *to, *at, *count};
}

void clear_update_pin() {
  if (auto path = last_update_attempt_path()) {
    std::error_code ec;
    // With the error code it does not throw, and a file that is already gone is no error.
    std::filesystem::remove(*path, ec);
  }
}

void auto_install_start(AutoInstallState& state) {
  auto record = read_last_update_attempt();
  if (!record) return;
  const std::string running = app_version;
  // With a record from 1.0.0 to 1.1.0, running 1.1.0 clears it and running 1.0.0 pins 1.1.0. Any
  // version other than 1.0.0 counts as success, not just the recorded target.
  if (record->from_version != running) {
    diagnostic_line("[updater] previous auto-install v" + record->from_version + " \u2192 v" + record->to_version +
             " succeeded (now on v" + running + "); clearing pin");
    clear_update_pin();
    return;
  }
  diagnostic_line("[updater] previous auto-install v" + record->from_version + " \u2192 v" + record->to_version +
           " did NOT advance the binary (still v" + running +
           "); skipping auto-install for that target this session (attempt_count was " +
           std::to_string(record->attempt_count) + ")");
  shell::app().emit("orrivel:update.bundle_swap_failed", {{"attemptedToVersion", record->to_version},
                                                          {"currentVersion", running},
                                                          {"attemptCount", record->attempt_count},
                                                          {"attemptedAtEpochSecs", record->attempted_at_epoch_secs}});
  // The pin lives in memory, but the file stays, so later starts on the same version pin this
  // target again. An attempt at a different target overwrites the record.
  state.pinned = record->to_version;
}

void auto_install_cycle(AutoInstallState& state, std::chrono::milliseconds grace) {
  auto check = check_for_update();
  // Leaves the state untouched, so the next cycle checks again.
  if (!check) return diagnostic_line("[updater] check failed: " + check.error().message + " (" + check.error().kind + ")");
  if (!check->updateAvailable || !check->availableVersion)
    return diagnostic_line("[updater] no update available; current=" + std::string(app_version));
  const std::string target = *check->availableVersion;
  diagnostic_line("[updater] update available: " + std::string(app_version) + " -> " + text::debug_option(check->availableVersion));
  if (auto_install_disabled()) {
    // In this branch the flag only keeps the message from being logged every hour.
    if (!state.handled) {
      state.handled = true;
      diagnostic_line("[updater] LUMIVANE_DISABLE_AUTO_INSTALL=1 \u2014 skipping auto-install of v" + target +
               "; UPDATE pill remains for manual click");
    }
    return;
  }
  // Once set, this ends automatic installs for the session, even if a later check offers a newer
  // version.
  if (state.handled) return;
  // Compares the exact target, so a release after the pinned one is still installed.
  if (state.pinned == target) {
    state.handled = true;
    return diagnostic_line("[updater] skipping auto-install of v" + target +
                    " \u2014 same target failed to advance the binary on the previous boot. UPDATE pill remains; the "
                    "bundle-swap-failed banner is showing.");
  }
  diagnostic_line("[updater] auto-installing v" + target + " after 8s grace (v0.1.113 \u2014 guarded by post-restart version pin)\u2026");
  // Must come before the install: after a successful one the process may be replaced, and the next
  // start would have no record to judge.
  write_attempt(target);
  // run_updater_auto_install passes 8 seconds, which the log line above has as fixed text; change
  // both together.
  runtime::sleep_for(grace, runtime::CancelToken{});
  bool refused_unsigned = false;
  auto installed = run_install(refused_unsigned);
  // Reached when the host has no restart or its restart returned. The record is kept for the next
  // start to judge.
  if (installed) {
    state.handled = true;
    return diagnostic_line("[updater] auto-install returned Ok unexpectedly");
  }
  const ErrorRecord& e = installed.error();
  // Without a signing key nothing was downloaded or swapped: the next start has nothing to judge.
  const bool started = e.message.find("re-check") == std::string::npos && !refused_unsigned;
  // A started attempt is not repeated this session. Otherwise the record is removed, so the next
  // start does not take it for a failed swap, and the next cycle may try again.
  if (started) state.handled = true;
  else clear_update_pin();
  diagnostic_line("[updater] auto-install failed (kind=" + e.kind + ", started=" + (started ? "true" : "false") + "): " +
           e.message);
  shell::app().emit("orrivel:update.auto_install_failed",
                    {{"kind", e.kind}, {"message", e.message}, {"actuallyStarted", started}, {"targetVersion", target}});
}

void run_updater_auto_install() {
  AutoInstallState state;
  // Has to run before the first cycle, whose write_attempt could overwrite the record of the
  // previous run.
  auto_install_start(state);
  // Never returns, so it needs a thread of its own. The first check is immediate, the following
  // ones come an hour after the previous cycle ends.
  while (true) {
    auto_install_cycle(state, std::chrono::seconds(8));
    runtime::sleep_for(std::chrono::seconds(3600), runtime::CancelToken{});
  }
}

void register_updater_commands(commands::CommandRegistry& registry) {
  registry.add({"updater_check", {}, [](const json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  // TRY passes a failed check on as the command's error.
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
