// Which agent runtime serves turns, whether its first-time set-up ran, and the error of a set-up
// that could not run.
#include <cstdlib>
#include <mutex>

#include "bridge/agent.h"
#include "bridge/audit.h"
#include "bridge/clock.h"
#include "bridge/paths.h"
#include "bridge/text.h"

namespace orrivel::agent {
namespace {

// Picks the agent runtime backend from the environment, reports how far the bootstrap has come,
// and gives the directory the runtime's files live in. The directory depends on the state
// directory; when that cannot be resolved, the caller gets a ready-made error with a message for
// the person and debug details. The recorded status is shared between threads and is copied out
// under its mutex.
struct RecordedBootstrap {
  std::mutex mutex;
  std::optional<BootstrapStatus> status;
};

RecordedBootstrap& recorded_bootstrap() {
  static RecordedBootstrap* recorded = new RecordedBootstrap();
  return *recorded;
}

using text::ascii_lower;

}  // namespace

std::expected<AgentRuntimeBackend, std::string> select_agent_runtime_backend() {
  const char* raw = std::getenv("LUMIVANE_AGENT_RUNTIME_BACKEND");
  // An unset or non-UTF-8 variable means agent_session. A variable set to blanks does not: it
  // trims to an empty name and ends as an unknown backend.
  std::string value = raw && text::is_valid_utf8(raw) ? std::string(raw) : std::string("agent_session");
  std::string name = ascii_lower(text::trim(value));
  if (name == "legacy" || name == "openclaw" || name == "openclaw_legacy")
    return std::unexpected(std::string("OpenClaw legacy backend removed; use agent_session"));
  if (name == "agent_session" || name == "lumivane" || name == "lumivane_agent_session")
    return AgentRuntimeBackend::agent_session;
  // Quotes the value as it was set, before trimming and lower-casing.
  return std::unexpected("unknown agent runtime backend: " + value);
}

nlohmann::ordered_json bootstrap_status_to_json(const BootstrapStatus& s) {
  // ordered_json keeps insertion order, so the order of these assignments is the member order of
  // the output.
  nlohmann::ordered_json out;
  out["stage"] = s.stage;
  out["message"] = s.message;
  out["startedAtMs"] = s.startedAtMs;
  out["updatedAtMs"] = s.updatedAtMs;
  out["appVersion"] = s.appVersion;
  out["osFamily"] = s.osFamily;
  return out;
}

BootstrapStatus bootstrap_status() {
  auto& recorded = recorded_bootstrap();
  {
    std::lock_guard lock(recorded.mutex);
    if (recorded.status) return *recorded.status;
  }
  std::uint64_t now = now_ms();
  // Both times are the moment of the call, so they move on with every call until a status is
  // recorded.
  return BootstrapStatus{"idle", "Bootstrap not started", now, now, app_version, "other"};
}

AgentError report_bootstrap_failure() {
  const std::string captured = "neither HOME nor USERPROFILE is set";
  // The captured text has 35 characters, under both limits, so both fields hold it whole.
  nlohmann::json debug = {{"detected_pattern", "runtime_bootstrap_failed"},
                          {"stderr_first_200", std::string(text::cut_scalars(captured, 200))},
                          {"stderr_prefix", std::string(text::cut_scalars(captured, 1500))}};
  std::string message =
      "Lumivane couldn't finish setting up its local runtime automatically. We've logged the details and are "
      "looking into it. You can retry from Settings \u2192 Troubleshooting \u2192 Repair install, or reinstall "
      "from " +
      std::string(kDownloadPageUrl) + ".";
  return AgentError{"runtime_bootstrap_failed", std::move(message), std::move(debug)};
}

AgentResult<std::filesystem::path> agent_runtime_dir() {
  auto dir = state_dir();
  if (!dir) return std::unexpected(report_bootstrap_failure());
  return *dir / "agent-runtime";
}

}  // namespace orrivel::agent
