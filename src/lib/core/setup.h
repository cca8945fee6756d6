// The desktop application's set-up: an ordered list of named steps, the background tasks it
// spawns, and the answer to a failed start-up recovery.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/audit.h"
#include "bridge/error.h"
#include "bridge/input_halt.h"
#include "lib/core/shell.h"

namespace orrivel::setup {

struct SetupOptions {
  bool demo = false;  // show the overlay instead of the wizard at the end
  // Off only for in-process tests of the steps: a task still running when such a test's process
  // exits meets the statics it uses already torn down.
  bool background_tasks = true;
};

// What the steps need of the desktop shell besides the window operations of shell::app().
// Each call logs its own diagnostic line when its platform part is missing (no indicator host,
// no X11 session) and returns success: start-up goes on without that part.
class SetupHost {
 public:
  virtual ~SetupHost() = default;
  virtual Status install_tray() = 0;
  virtual Status register_global_shortcuts() = 0;
  // From here on deep links (own arguments, hand-offs of later starts) are acted on.
  virtual Status install_deep_link_handler() = 0;
  // The overlay's `orrivel:reopen-wizard` shows the wizard window.
  virtual Status listen_reopen_wizard() = 0;
};

struct SetupContext {
  SetupHost& host;
  SetupOptions options;
};

struct SetupStep {
  std::string_view name;
  Status (*run)(SetupContext&);
};

// The steps in the order they run.
std::span<const SetupStep> setup_steps();

// Runs every step in order. A failing step writes "[setup] <name>: <message> (<kind>)" to
// standard error and start-up goes on with the next one.
void app_setup(SetupHost& host, const SetupOptions& options);

// A task started once by the set-up on a thread of its own named after it; `delay` passes first.
// Nothing waits for it or reads a result.
struct BackgroundTask {
  std::string_view name;
  std::chrono::milliseconds delay;
  void (*run)();
};

std::span<const BackgroundTask> background_tasks();
// Starts each task; a task whose thread cannot start is reported on standard error and skipped.
void spawn_background_tasks(std::span<const BackgroundTask> tasks);

// A start-up recovery step that failed, as its own module words it.
struct StartupRecoveryFailure {
  StartupRecoveryStep step;
  ErrorRecord error;               // the code and message that go into the halt reason
  std::string error_line;          // written to standard error with a line feed
  std::optional<AuditEvent> audit; // appended after the line; a failed append is ignored
  nlohmann::json diagnostic;       // the payload of `orrivel:startup-recovery-diagnostic`
};

// Engages the halt for the failed step, writes its line and audit event, sends the pages the
// recovery diagnostic and then `orrivel:input-halted` (true), and shows the overlay. Start-up
// then goes on with autonomy halted.
void handle_startup_recovery_failure(const StartupRecoveryFailure& failure);

}  // namespace orrivel::setup
