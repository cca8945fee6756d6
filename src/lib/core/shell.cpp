/*
 * Routes the core's page events and window calls to the installed AppShell, or to a process-wide
 * recorder while none is installed; the pointer is not owned, so a shell must outlive its last use
 * through app().
 */
#include "lib/core/shell.h"

#include <atomic>

namespace orrivel::shell {
namespace {
// Built on first use, so app() also works from another file's static initialisers.
RecordingShell& recorder() {
  static RecordingShell r;
  return r;
}
std::atomic<AppShell*> g_shell{nullptr};
}  // namespace

void RecordingShell::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), payload});
}
void RecordingShell::note(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}
std::vector<RecordingShell::Event> RecordingShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<std::string> RecordingShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

AppShell& app() {
  // Pairs with the release store in set_app, so a thread that sees the pointer also sees the
  // finished shell.
  AppShell* s = g_shell.load(std::memory_order_acquire);
  return s ? *s : recorder();
}
void set_app(AppShell* shell) { g_shell.store(shell, std::memory_order_release); }

void emit_input_halted(bool halted) { app().emit("orrivel:input-halted", halted); }
void emit_startup_recovery_diagnostic(const nlohmann::json& diagnostic) {
  app().emit("orrivel:startup-recovery-diagnostic", diagnostic);
}

}  // namespace orrivel::shell
