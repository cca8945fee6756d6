// The self-check: can this installation do its work, and if not, what should be done? Thirteen
// checks in a fixed order over the local state, the device identity, the model credentials, the
// tool catalogue, command execution, the governed instruction context, the evidence directory,
// desktop input, the two chat channels and the personal memory.
//
// The report is computed afresh on every request and never fails as a whole: every problem is the
// status of one check. It changes nothing except that it creates the data directory and the
// evidence directory when missing and writes and removes a probe file in each. It holds no lock:
// two overlapping runs share the probe file name, so one run's removal can make the other's fail,
// and that run then reports the directory as not writable.
//
// Three surfaces: the app command `self_check_run`, the agent tool `runtime.selfcheck`
// (`exec_self_check`) and the start-up log `log_self_check_report`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_host.h"
#include "bridge/tools/catalog.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::self_check {

// Ordered ok < warn < fail.
enum class SelfCheckStatus : std::uint8_t { ok = 0, warn = 1, fail = 2 };
// "ok", "warn", "fail".
std::string_view self_check_status_text(SelfCheckStatus status);

struct SelfCheck {
  std::string_view id{};
  std::string_view label{};
  SelfCheckStatus status = SelfCheckStatus::ok;
  std::string detail{};
  std::optional<std::string_view> remedy{};  // absent on every ok result, present otherwise
};

SelfCheck self_check_ok(std::string_view id, std::string_view label, std::string_view detail);
SelfCheck self_check_warn(std::string_view id, std::string_view label, std::string_view detail, std::string_view remedy);
SelfCheck self_check_fail(std::string_view id, std::string_view label, std::string_view detail, std::string_view remedy);

struct SelfCheckReport {
  std::string appVersion{};
  std::vector<SelfCheck> checks{};  // thirteen, in check order
  std::string summary{};
  SelfCheckStatus status = SelfCheckStatus::ok;  // the worst
  std::uint32_t ok = 0;
  std::uint32_t warn = 0;
  std::uint32_t fail = 0;
};

inline constexpr std::string_view kProbeFileName = ".self-check-probe";
inline constexpr std::string_view kSelfCheckPrompt = "self-check probe";
inline constexpr std::string_view kCoreTools[] = {"files.read", "files.write", "files.edit", "files.search", "shell.run"};
inline constexpr std::string_view kMemoryFiles[] = {"profile.md", "user-profile.md", "preferences.md",
                                                    "notes.md",   "long-term.md",    "persona.md",
                                                    "anima.md",   "shadow.md",       "self.md"};

// Makes `dir` and its parents, writes "ok" into a new `dir`/.self-check-probe and removes it; the
// text of the first I/O error otherwise. Whatever already is at that name (a leftover, a link) is
// removed first, never written through; a probe another check removed meanwhile counts as written.
std::expected<void, std::string> probe_dir_writable(const std::filesystem::path& dir);

// The labels of the checks with `status`, in list order.
std::vector<std::string_view> labels_with_status(std::span<const SelfCheck> checks, SelfCheckStatus status);
// True when `text` is not in `list` (exact comparison).
bool missing_from(std::span<const std::string_view> list, std::string_view text);

// The tool-registry check over a catalogue: callable are the tools that are not material, or
// material and eligible for exact-action approval; the five core tools must all be callable.
SelfCheck check_tool_registry(std::span<const tools::ToolDefinition> catalogue);

// The report of `checks`: counts, worst status and the summary sentence.
SelfCheckReport self_check_report_of(std::vector<SelfCheck> checks);

// The whole report. Blocking file-system and environment work only, never a wait on another task,
// so any thread may run it.
SelfCheckReport run_self_checks();

// {appVersion, status, ok, warn, fail, checks: [{id, label, status, detail, remedy|null}], summary}
// in that order.
nlohmann::ordered_json self_check_report_json(const SelfCheckReport& report);

// `runtime.selfcheck`: the host pin first (its failure returned unchanged, before any check); then
// the report, in place on a pool worker (inside a BlockingScope) or else on a thread named
// "self-check" whose outcome is awaited. Thread failures are "selfcheck_failed". The value has the
// report's members, sorted as every tool output.
Result<nlohmann::json> exec_self_check(const local_tool_host::HostPin& pin);

// The start-up log: "[self-check] <status> — <summary>", then "[self-check]   <status> <label>:
// <detail>" per check that is not ok, on standard error.
void log_self_check_report();
// The lines log_self_check_report writes, each ended by a line feed.
std::string self_check_log_text(const SelfCheckReport& report);

// self_check_run.
void register_self_check_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::self_check
