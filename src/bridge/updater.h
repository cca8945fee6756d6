// In-place updates of an AppImage install: the check and the install the pages and the
// automatic install ask for, in the order the desktop shell's updater is driven, with their audit
// events and page events. A Debian-package install is never updated in place.
//
// The shell updater itself (release manifest, transport, download, signature verification, file
// swap: lib/core/shell_updater.h) and the restart are supplied by the desktop shell through
// set_updater_host; where none is installed (a process without the desktop), building the
// updater fails and both operations report it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/error.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::updater {

struct OfferedRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// One updater built for one check or install. Errors are the shell's texts.
class ShellUpdater {
 public:
  virtual ~ShellUpdater() = default;
  // None when no newer release is offered.
  virtual std::expected<std::optional<OfferedRelease>, std::string> check() = 0;
  // Downloads the release, verifies its signature against the configured key and replaces the
  // running file; the running file is untouched on failure.
  virtual std::expected<void, std::string> download_and_install(const OfferedRelease& release) = 0;
  // False when no install can start at all (no usable signing key): download_and_install then
  // refuses before it downloads or touches anything.
  virtual bool can_install() const { return true; }
};

struct UpdaterHost {
  std::function<std::expected<std::unique_ptr<ShellUpdater>, std::string>()> build;
  std::function<void()> restart;  // does not return in the application
};
// Empty members (the default) stand for a shell without an updater.
void set_updater_host(UpdaterHost host);

// APPIMAGE set, valid UTF-8 and not empty.
bool is_appimage_install();

struct UpdateCheckResult {
  bool updateAvailable = false;
  std::string currentVersion;
  std::optional<std::string> availableVersion;
  std::optional<std::string> notes;
  std::optional<std::string> pubDate;
};
// Absent optional members are left out.
nlohmann::ordered_json check_result_json(const UpdateCheckResult& result);

// Errors: "check_failed" ("plugin init: " + text, or the check's text).
Result<UpdateCheckResult> check_for_update();
// On success the application restarts; the installed version comes back only where the restart
// returns (no desktop shell). Errors: "install_failed" with the Debian message,
// "plugin init: ", "re-check: ", "no update available; maybe the check raced a new release?" or
// "install returned Err"; "signature_verification_failed" with the shell's text when it names a
// signature ("signature" or "verify").
Result<std::string> install_update();

// ---- The automatic install: a check soon after start and then hourly, an offered release
// installed after a short grace, and `last-update-attempt.json` to tell at the next start whether
// an install advanced the running version. LUMIVANE_DISABLE_AUTO_INSTALL exactly "1" switches the
// install (not the check) off. ----

struct LastUpdateAttempt {
  std::string from_version;
  std::string to_version;
  std::uint64_t attempted_at_epoch_secs = 0;
  std::uint32_t attempt_count = 0;
  bool operator==(const LastUpdateAttempt&) const = default;
};
// `last-update-attempt.json` in the data directory; fails without a home directory.
Result<std::filesystem::path> last_update_attempt_path();
// None for a missing or unreadable file, malformed JSON, a missing or repeated key, trailing text.
std::optional<LastUpdateAttempt> read_last_update_attempt();
void clear_update_pin();

struct AutoInstallState {
  std::optional<std::string> pinned;  // a target that did not advance the version last time
  bool handled = false;               // no further automatic install this run
};
// Judges the record of the previous start: pins a target that did not take and tells the pages.
void auto_install_start(AutoInstallState& state);
// One check cycle; `grace` passes between the announcement and the install.
void auto_install_cycle(AutoInstallState& state, std::chrono::milliseconds grace);
// The background task's body: start, then a cycle every hour; never returns.
void run_updater_auto_install();

// `updater_check`, `updater_install`.
void register_updater_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::updater
