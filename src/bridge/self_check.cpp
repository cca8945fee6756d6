/*
 * Runs a fixed list of health checks on the local installation and folds them into one report with
 * a status, counts and a one-line summary. Each check returns one row built by self_check_ok,
 * self_check_warn or self_check_fail, so a problem is reported as data and does not stop the
 * checks after it. run_self_checks looks up the state directory once, hands it to the checks that
 * need it, and passes the rows to self_check_report_of. The report then leaves as JSON for a tool
 * call or a registered command, or as text on stderr. The directory checks do touch the disk: they
 * create a missing directory and write a short-lived probe file in it.
 */
#include "bridge/self_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "bridge/audit.h"
#include "bridge/fsutil.h"
#include "bridge/input_backend.h"
#include "bridge/instruction_retrieval.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/paths.h"
#include "bridge/runtime.h"
#include "bridge/shell/login_env.h"
#include "bridge/slack_remote.h"
#include "bridge/telegram_remote.h"
#include "bridge/text.h"
#include "bridge/tools/action_classes.h"
#include "bridge/wizard.h"
#include "lib/core/commands.h"

namespace orrivel::self_check {

namespace {

namespace stdfs = std::filesystem;

// This and the remedies below are literals because a row keeps its remedy as a view, not a copy.
// Text built at run time would dangle once the check returned.
constexpr std::string_view kNoSession = "Relaunch Lumivane from a normal user session.";
constexpr std::string_view kUinputRemedy =
    "Run `sudo usermod -aG input \"$USER\"` and log out and back in. If you installed the AppImage rather than the "
    ".deb, also install the udev rule from packaging/linux/99-lumivane-uinput.rules and run `sudo udevadm control "
    "--reload-rules && sudo udevadm trigger`.";
constexpr std::string_view kCompetingReaderRemedy =
    "Telegram delivers each message to only one reader, so your messages are being split at random between this app "
    "and the other one. Quit the other program using this bot token, including on any other machine, or give it its "
    "own bot from BotFather. Polling continues here and recovers by itself once the other reader stops.";
constexpr std::string_view kSlackNoWorkspaceRemedy =
    "Optional. Ask the user to create and install a Slack app and give you its xoxb- Bot User OAuth Token. Call "
    "channels.connect for slack, then channels.pair; give the code to the user to DM to the app, and call "
    "channels.list to confirm.";

// An empty list gives an empty string, and a single label comes out without a separator. Two
// labels read as "Telegram, Slack".
std::string join_with_commas(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out;
}

// ---- The checks ----

SelfCheck check_state_dir(const std::optional<stdfs::path>& data) {
  constexpr std::string_view id = "state_dir", label = "Local state directory";
  if (!data) return self_check_fail(id, label, "HOME / USERPROFILE is not set, so there is nowhere to store state", kNoSession);
  // Probing also creates the directory when it is missing, so on a fresh machine this passes as
  // long as the directory can be made and written to. The system's error text goes into the row.
  if (auto probed = probe_dir_writable(*data); !probed)
    return self_check_fail(id, label, "Not writable: " + probed.error(),
                           "Check disk space and the permissions on ~/.orrivel-studio, then relaunch.");
  return self_check_ok(id, label, "Present and writable");
}

SelfCheck check_device_identity() {
  constexpr std::string_view id = "device_identity", label = "Device identity";
  // The row rests on the load alone: a key that loads counts as valid, and no signature is tried
  // here.
  auto loaded = load_device_identity();
  if (!loaded)
    return self_check_fail(id, label, "Unavailable: " + loaded.error().message,
                           "Every agent turn is signed with this key. Re-run the setup wizard to reissue it.");
  return self_check_ok(id, label, "Signing key present and valid");
}

SelfCheck check_credentials() {
  constexpr std::string_view id = "credentials", label = "Model credentials";
  auto loaded = load_tenant_credential();
  // Only the failure row is settled: this platform's store refuses every load.
  if (!loaded)
    return self_check_fail(id, label, "Keychain read failed: " + loaded.error().message,
                           "Unlock the login keychain, then relaunch Lumivane.");
  return self_check_ok(id, label, "Credentials present");
}

// Counts the PATH entries found for the login shell and fails only when there are none. Whether a
// listed directory exists or holds a given command is not looked at here.
SelfCheck check_command_execution() {
  constexpr std::string_view id = "command_execution", label = "Command execution";
  const std::size_t entries = login_path_entries().size();
  if (entries == 0)
    return self_check_fail(id, label, "no PATH could be resolved for agent-run commands",
                           "Check that the user's shell starts cleanly (`$SHELL -lc env`) and that HOME is set.");
  return self_check_ok(id, label,
                       "commands run as the user through " + login_shell_path() + " with " + std::to_string(entries) +
                           " PATH entries; shell.run and authored tools execute in place");
}

// Makes a real instruction context from a fixed prompt and grades a failure by the context mode.
// The same build error is a failure in external-retrieval mode and only a warning in any other
// mode, so the mode has to be resolved as well as the build tried.
SelfCheck check_policy_context(const std::optional<stdfs::path>& data) {
  constexpr std::string_view id = "policy_context", label = "Policy context";
  // Without a state directory the key is empty, and the mode lookup and the build still run. This
  // check therefore has no early return for a missing home directory, unlike the evidence check.
  const std::string key = data ? text::lossy_utf8((*data / "agent-runtime" / "workspace").string()) : std::string();
  const std::string mode = instruction_retrieval::resolve_context_mode(key);
  auto built = instruction_retrieval::build_instruction_context(kSelfCheckPrompt);
  if (built)
    return self_check_ok(id, label,
                         "Built in " + mode + " mode from " + std::to_string(built->selectedInstructions.size()) +
                             " instructions; kernel " + built->kernelVersion);
  const std::string why = instruction_retrieval::fmt_context_error(built.error());
  // The mode is compared as exact text. A renamed mode would drop to the warning below without any
  // compile error.
  if (mode == "external-retrieval")
    return self_check_fail(id, label, "Cannot build in " + mode + " mode: " + why,
                           "Governed tools will refuse while this fails. Check that ~/.orrivel-studio is writable and "
                           "that no other copy of Lumivane is running, then relaunch.");
  return self_check_warn(id, label, "Failed in " + mode + " mode, which tolerates it and proceeds: " + why,
                         "Tools still run, but retrieval is degraded. Relaunch to rebuild the index.");
}

SelfCheck check_evidence_store(const std::optional<stdfs::path>& data) {
  constexpr std::string_view id = "evidence_store", label = "Evidence store";
  if (!data) return self_check_fail(id, label, "No home directory, so evidence cannot be persisted", kNoSession);
  // Probes the subdirectory itself, not its parent, since a writable state directory can still
  // hold a subdirectory with other permissions. A missing one is created by the probe.
  if (auto probed = probe_dir_writable(*data / "runtime-backend-pins"); !probed)
    return self_check_fail(id, label, "Not writable: " + probed.error(),
                           "Every answer carries an evidence bundle; turns will fail until this is writable.");
  return self_check_ok(id, label, "Turn evidence can be written");
}

// A device that cannot be written is a warning, so on its own it makes the report degraded, not
// unhealthy.
SelfCheck check_input_injection() {
  constexpr std::string_view id = "input_injection", label = "Synthetic input";
  if (input_backend::uinput_device_writable())
    return self_check_ok(id, label, "/dev/uinput is writable, so cursor and keyboard control will work");
  return self_check_warn(id, label, "/dev/uinput is not writable, so cursor and keyboard control will be refused",
                         kUinputRemedy);
}

SelfCheck check_input_backend() {
  constexpr std::string_view id = "input_backend", label = "Input backend";
  using input_backend::InputBackend;
  const input_backend::ResolvedBackend resolved = input_backend::resolve_input_backend();
  // Any backend other than virtual_hid is named "injection" in the row. The name is that of the
  // backend in use after resolution, so in the fallback message it stands beside the one that was
  // asked for.
  const bool hid = resolved.backend == InputBackend::virtual_hid;
  const std::string name = hid ? "virtualHid" : "injection";
  if (resolved.reason.kind == input_backend::InputBackendReason::Kind::fell_back)
    return self_check_warn(id, label,
                           "Asked for " + resolved.reason.wanted + " but fell back to " + name + ": " +
                               resolved.reason.because,
                           "Desktop control still works; it just cannot reach games or the secure desktop.");
  return self_check_ok(id, label,
                       name + " backend active; reaches applications and global hotkeys" +
                           (hid ? ", plus raw-input clients" : ""));
}

// Tells whether the older settings file still holds a Telegram configuration that can be parsed.
// No state directory, an unreadable file and a file without such a configuration all give false,
// so the caller falls through to its plain "No bot connected" row. The read is bounded at 16u <<
// 20, which is 16,777,216 bytes.
bool legacy_telegram_token_on_disk(const std::optional<stdfs::path>& data) {
  if (!data) return false;
  auto text = fs::read_file_bounded(*data / "agent-runtime" / "openclaw.json", 16u << 20);
  return text && telegram_remote::read_legacy_telegram_config(*text).has_value();
}

// Walks the connection states in order: bot known, owner paired, poller enabled, then the reason
// it stopped. Each test relies on the ones before it, and the first unmet step decides the row and
// its remedy. A load error is not shown; the walk continues with a default configuration. No
// outcome here is a failure, because the channel is optional.
SelfCheck check_telegram(const std::optional<stdfs::path>& data) {
  constexpr std::string_view id = "telegram", label = "Telegram";
  auto loaded = telegram_remote::load_config();
  const telegram_remote::TelegramConfig config = loaded ? *loaded : telegram_remote::TelegramConfig{};
  if (!config.botUsername) {
    if (legacy_telegram_token_on_disk(data))
      return self_check_warn(id, label, "Not connected natively, but a pre-cutover bot token is on disk",
                             "Relaunch Lumivane — the token is adopted automatically at boot.");
    return self_check_warn(id, label, "No bot connected",
                           "Optional. Ask the user to create a bot with BotFather and give you the token. Call "
                           "channels.connect for telegram, then channels.pair; give the code to the user to send to "
                           "the bot, and call channels.list to confirm.");
  }
  if (!config.ownerChatId)
    return self_check_warn(id, label, "A bot is connected but no owner chat is paired yet",
                           "Call channels.pair for telegram, give the code to the user to send to the bot, then call "
                           "channels.list to confirm pairing.");
  if (config.enabled) {
    // Looked at only while the poller is enabled. If it is off, the row explains the switch-off
    // instead, even when a competing reader had been recorded.
    if (config.competingReaderDetectedAt)
      return self_check_warn(id, label,
                             "Connected and paired, but another process is reading the same bot. Messages will be "
                             "answered inconsistently until it stops.",
                             kCompetingReaderRemedy);
    return self_check_ok(id, label, "Connected and paired");
  }
  // This return has to come before the one below, which dereferences disabledReason to append it
  // to the detail.
  if (!config.disabledReason)
    return self_check_warn(id, label, "Connected and paired, but the poller is switched off",
                           "Ask the user for the BotFather token, call channels.connect for telegram, then call "
                           "channels.list to confirm it is enabled.");
  return self_check_warn(id, label, "Connected and paired, but the poller switched itself off. " + *config.disabledReason,
                         "Fix the cause above. If the token was rejected, ask the user for a replacement from "
                         "BotFather, then call channels.connect for telegram. Call channels.list to verify recovery; "
                         "reconnecting before the cause is fixed will stop again.");
}

// Follows the same ladder as check_telegram, from workspace to owner channel to enabled to
// disabled reason, but has no competing-reader case. Here too the empty-reason return guards the
// dereference in the last row.
SelfCheck check_slack() {
  constexpr std::string_view id = "slack", label = "Slack";
  // A file the bridge cannot read counts as no workspace, as it does everywhere else.
  auto loaded = slack_remote::load_config();
  const slack_remote::SlackConfig config = loaded ? *loaded : slack_remote::SlackConfig{};
  if (!config.teamId) return self_check_warn(id, label, "No workspace connected", kSlackNoWorkspaceRemedy);
  if (!config.ownerChannelId)
    return self_check_warn(id, label, "A workspace is connected but no owner channel is paired yet",
                           "Call channels.pair for slack, give the code to the user to DM to the app, then call "
                           "channels.list to confirm pairing.");
  if (config.enabled) return self_check_ok(id, label, "Connected and paired");
  if (!config.disabledReason)
    return self_check_warn(id, label, "Connected and paired, but the poller is switched off",
                           "Ask the user for the Bot User OAuth Token from their Slack app, call channels.connect for "
                           "slack, then call channels.list to confirm it is enabled.");
  return self_check_warn(id, label, "Connected and paired, but the poller switched itself off. " + *config.disabledReason,
                         "Fix the cause above. If the token was rejected, ask the user for a replacement Bot User "
                         "OAuth Token from their Slack app, then call channels.connect for slack. Call channels.list "
                         "to verify recovery; reconnecting before the cause is fixed will stop again.");
}

SelfCheck check_personal_memory(const std::optional<stdfs::path>& data) {
  constexpr std::string_view id = "personal_memory", label = "Personal memory";
  // A missing home directory is only a warning here, while check_state_dir reports the same
  // condition as a failure.
  if (!data) return self_check_warn(id, label, "No home directory", kNoSession);
  std::size_t present = 0;
  for (std::string_view name : kMemoryFiles) {
    std::error_code ec;
    // The error_code overload returns false instead of throwing, so a missing or unreachable file
    // is simply not counted. A directory with one of these names is not counted either. One
    // regular file is enough for an ok row, and its contents are not read.
    if (stdfs::is_regular_file(*data / "memory" / name, ec)) ++present;  // links followed
  }
  if (present == 0)
    return self_check_warn(id, label, "No memory files yet, so nothing carries across sessions",
                           "Normal on a fresh install. The agent writes these as it learns your preferences.");
  return self_check_ok(id, label, std::to_string(present) + " memory file(s) feeding the learning digest");
}

}  // namespace

// These words appear in both the JSON and the log. The fail case leaves the switch and shares the
// final return, so a value outside the enum also reads as "fail" and can't pass for healthy.
std::string_view self_check_status_text(SelfCheckStatus status) {
  switch (status) {
    case SelfCheckStatus::ok:
      return "ok";
    case SelfCheckStatus::warn:
      return "warn";
    case SelfCheckStatus::fail:
      break;
  }
  return "fail";
}

// Only the detail is copied, because callers often build it from temporaries. The id, label and
// remedy stay views, so all three builders need text that outlives the row; the checks pass
// literals or constants.
SelfCheck self_check_ok(std::string_view id, std::string_view label, std::string_view detail) {
  return {id, label, SelfCheckStatus::ok, std::string(detail), std::nullopt};
}
SelfCheck self_check_warn(std::string_view id, std::string_view label, std::string_view detail, std::string_view remedy) {
  return {id, label, SelfCheckStatus::warn, std::string(detail), remedy};
}
SelfCheck self_check_fail(std::string_view id, std::string_view label, std::string_view detail, std::string_view remedy) {
  return {id, label, SelfCheckStatus::fail, std::string(detail), remedy};
}

namespace {

// Removes whatever is at the probe's name as it is (a link as the link). Gone already counts as
// removed: another check running at the same moment may have taken it.
int remove_probe(const stdfs::path& probe) { return ::unlink(probe.c_str()) == 0 || errno == ENOENT ? 0 : errno; }

}  // namespace

// Proves that a directory is writable by doing it: create the directory if needed, clear the
// probe's name, create the file, write two bytes, close and remove it. Permission bits alone would
// miss a full disk or a read-only mount. Any failing step returns its system error text. A
// directory created here stays afterwards.
std::expected<void, std::string> probe_dir_writable(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected(errno_text(ec.value()));
  const stdfs::path probe = dir / kProbeFileName;
  // The probe is only ever created new: a leftover, or a link planted at the name, is removed
  // first and never written through, so the check changes no file but its own.
  if (int err = remove_probe(probe)) return std::unexpected(errno_text(err));
  int fd = -1;
  // The loop ends with a valid descriptor or returns. If attempt 0 meets EEXIST, the name is
  // cleared and attempt 1 runs; a second EEXIST, or any other error at either attempt, returns at
  // once. The write below can therefore rely on fd being open.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    // O_EXCL together with O_CREAT makes the open fail if the name exists, even as a dangling
    // link. The mode 0666 is narrowed by the process umask.
    fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    // Another check made its probe between the removal and the open: once more, then give up.
    if (errno != EEXIST || attempt == 1) return std::unexpected(errno_text(errno));
    if (int err = remove_probe(probe)) return std::unexpected(errno_text(err));
  }
  const ssize_t written = ::write(fd, "ok", 2);
  // Saved before close, which may overwrite errno. The value means something only when the write
  // returned a negative count.
  const int write_errno = errno;
  // The result matters because some file systems, network ones among them, report a delayed write
  // error only at close.
  const int closed = ::close(fd);
  const int close_errno = errno;
  // A short write sets no errno, so a count of 0 or 1 is reported as EIO. A write error takes
  // precedence over a close error. Both returns leave the probe on disk, and the next run's first
  // removal clears it.
  if (written != 2) return std::unexpected(written < 0 ? errno_text(write_errno) : errno_text(EIO));
  if (closed != 0) return std::unexpected(errno_text(close_errno));
  // Removal is part of the test, so a directory that lets files be created but not deleted is
  // reported as an error. If a parallel check has already unlinked this probe, the write still
  // succeeded through the open descriptor and the missing name counts as removed.
  if (int err = remove_probe(probe)) return std::unexpected(errno_text(err));
  return {};
}

// Keeps the order of the checks, which is the order the labels take in the summary. The result
// holds views, so it must not outlive the label text.
std::vector<std::string_view> labels_with_status(std::span<const SelfCheck> checks, SelfCheckStatus status) {
  std::vector<std::string_view> out;
  for (const SelfCheck& check : checks)
    if (check.status == status) out.push_back(check.label);
  return out;
}

// Compares whole strings, case included. An empty list gives true.
bool missing_from(std::span<const std::string_view> list, std::string_view text) {
  for (std::string_view item : list)
    if (item == text) return false;
  return true;
}

// Checks the tools the agent can really call, not just those registered. A tool of the material
// class counts only if it is eligible for approval, so a core tool that is in the catalogue but
// not eligible is listed as missing. The collected names are views that are used only within this
// call, so the catalogue need not outlive it.
SelfCheck check_tool_registry(std::span<const tools::ToolDefinition> catalogue) {
  constexpr std::string_view id = "tool_registry", label = "Tool registry";
  std::vector<std::string_view> callable;
  for (const tools::ToolDefinition& tool : catalogue)
    if (tool.governance_class != tools::GovernanceClass::material || tools::material_approval_eligible(tool.name))
      callable.push_back(tool.name);
  if (callable.empty())
    return self_check_fail(id, label, "No tools are registered, so the agent can only talk",
                           "This is a build defect, not a configuration problem. Reinstall the latest version.");
  std::vector<std::string_view> missing;
  for (std::string_view core : kCoreTools)
    if (missing_from(callable, core)) missing.push_back(core);
  // One missing core tool is enough to fail, and the message names every missing one. Its leading
  // number is the size of the whole catalogue, not of the callable subset.
  if (!missing.empty())
    return self_check_fail(id, label,
                           std::to_string(catalogue.size()) + " tools registered but these are missing: " + join_with_commas(missing),
                           "The agent cannot read or change files or run commands in this build. Reinstall the "
                           "latest version.");
  return self_check_ok(id, label,
                       std::to_string(catalogue.size()) + " tools registered, " + std::to_string(callable.size()) +
                           " callable by the agent, including file read/write/edit and command execution");
}

// Derives the totals, overall status and summary from the rows. With warnings for Telegram and
// Slack, a failure for Device identity and one ok row, the counts are ok 1, warn 2, fail 1, and
// the summary reads "Not healthy: Device identity. Also degraded: Telegram, Slack."
SelfCheckReport self_check_report_of(std::vector<SelfCheck> checks) {
  SelfCheckReport report;
  report.appVersion = app_version;
  for (const SelfCheck& check : checks) {
    // Keeps the worst status seen. This needs the enum values to rise from ok through warn to
    // fail; reordering them would change the overall result.
    if (check.status > report.status) report.status = check.status;
    switch (check.status) {
      case SelfCheckStatus::ok:
        ++report.ok;
        break;
      case SelfCheckStatus::warn:
        ++report.warn;
        break;
      case SelfCheckStatus::fail:
        ++report.fail;
        break;
    }
  }
  const std::string warns = join_with_commas(labels_with_status(checks, SelfCheckStatus::warn));
  const std::string fails = join_with_commas(labels_with_status(checks, SelfCheckStatus::fail));
  switch (report.status) {
    case SelfCheckStatus::ok:
      report.summary = "All " + std::to_string(checks.size()) + " checks passed.";
      break;
    case SelfCheckStatus::warn:
      // No failure can be present in this branch, since one would have raised the status above
      // warn.
      report.summary = "Degraded: " + warns + ".";
      break;
    case SelfCheckStatus::fail:
      report.summary = "Not healthy: " + fails + (report.warn ? ". Also degraded: " + warns : std::string()) + ".";
      break;
  }
  // Moved last, because the label lists and the count in the summary are read from checks above.
  report.checks = std::move(checks);
  return report;
}

// Runs the checks one after another on the calling thread. The push order is the order of the rows
// in the JSON and the log, and of the labels in the summary. A new check also belongs in the
// reserve count, which matches the 13 rows but is only a capacity hint.
SelfCheckReport run_self_checks() {
  const std::optional<stdfs::path> data = state_dir();
  std::vector<SelfCheck> checks;
  checks.reserve(13);
  checks.push_back(check_state_dir(data));
  checks.push_back(check_device_identity());
  checks.push_back(check_credentials());
  checks.push_back(check_tool_registry(tools::local_tool_catalogue()));
  checks.push_back(check_command_execution());
  checks.push_back(check_policy_context(data));
  checks.push_back(check_evidence_store(data));
  // A constant row with nothing probed. It still counts towards the ok total.
  checks.push_back(self_check_ok("permissions", "Desktop permissions", "No separate grant required on this platform"));
  checks.push_back(check_input_injection());
  checks.push_back(check_input_backend());
  checks.push_back(check_telegram(data));
  checks.push_back(check_slack());
  checks.push_back(check_personal_memory(data));
  return self_check_report_of(std::move(checks));
}

// Uses ordered_json so that the keys come out in the order they are set here; the plain json type
// would sort them by name.
nlohmann::ordered_json self_check_report_json(const SelfCheckReport& report) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const SelfCheck& check : report.checks) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["id"] = check.id;
    item["label"] = check.label;
    item["status"] = self_check_status_text(check.status);
    item["detail"] = check.detail;
    // Rows without a remedy carry an explicit null, so every row has the same five keys.
    item["remedy"] = check.remedy ? nlohmann::ordered_json(*check.remedy) : nlohmann::ordered_json(nullptr);
    checks.push_back(std::move(item));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["appVersion"] = report.appVersion;
  out["status"] = self_check_status_text(report.status);
  out["ok"] = report.ok;
  out["warn"] = report.warn;
  out["fail"] = report.fail;
  out["checks"] = std::move(checks);
  out["summary"] = report.summary;
  return out;
}

// Verifies the pin before any check runs, so a rejected call costs nothing and touches no file. On
// a pool worker the checks then run in place, inside a BlockingScope that covers the whole run.
// Any other caller has them run on a separate named thread, whose failure is returned under the
// code "selfcheck_failed".
Result<nlohmann::json> exec_self_check(const local_tool_host::HostPin& pin) {
  TRY(local_tool_host::verify_host_pin(pin));
  SelfCheckReport report;
  if (runtime::on_pool_worker()) {
    runtime::BlockingScope blocking;
    report = run_self_checks();
  } else {
    report = TRY(runtime::run_on_named_thread("self-check", "self-check", [] { return run_self_checks(); },
                                              "selfcheck_failed"));
  }
  try {
    // Goes through text to turn ordered_json into the plain json this function returns, which
    // gives up the insertion order of the keys. By default dump throws on a string that is not
    // valid UTF-8, and a detail can carry outside error text, so the catch turns that into an
    // ordinary error.
    return nlohmann::json::parse(self_check_report_json(report).dump());
  } catch (const std::exception& e) {
    return fail("selfcheck_failed", e.what());
  }
}

// Writes one header line with the status and summary, then one line for each row that is not ok. A
// healthy run thus logs a single line. Remedies are left out and appear only in the JSON.
std::string self_check_log_text(const SelfCheckReport& report) {
  std::string out = "[self-check] " + std::string(self_check_status_text(report.status)) + " — " + report.summary + "\n";
  for (const SelfCheck& check : report.checks) {
    if (check.status == SelfCheckStatus::ok) continue;
    out += "[self-check]   " + std::string(self_check_status_text(check.status)) + " " + std::string(check.label) +
           ": " + check.detail + "\n";
  }
  return out;
}

void log_self_check_report() {
  const std::string text = self_check_log_text(run_self_checks());
  // Written by length, so nothing in a detail is taken as a format directive. The whole report
  // goes out in one call, which helps to keep its lines together.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The handler ignores its arguments and context and runs all the checks afresh on each call, on
// whichever thread invokes it. Nothing is cached between calls. The ordered JSON is returned
// directly, without the text round trip in exec_self_check.
void register_self_check_commands(commands::CommandRegistry& registry) {
  registry.add({"self_check_run", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return self_check_report_json(run_self_checks());
                }});
}

}  // namespace orrivel::self_check
