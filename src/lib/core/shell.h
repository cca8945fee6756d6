// What the core needs of the desktop shell: window operations and page events. The GTK shell
// implements it; without one (tests, command-line modes) a recorder stands in.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orrivel::shell {

class AppShell {
 public:
  virtual ~AppShell() = default;
  // Sends a named event with a JSON payload to the pages of every window.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Finds the window labelled "overlay", unminimises, shows and focuses it.
  virtual void show_overlay_window() = 0;
  virtual void hide_overlay_window() = 0;
  virtual void show_wizard_window() = 0;
  virtual void close_wizard_window() = 0;
  // Whether a window with this label was created; the windows live for the whole process.
  virtual bool window_exists(std::string_view label) const = 0;
};

// Records events and window calls; the stand-in when no desktop runs, and the capture in tests.
class RecordingShell : public AppShell {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void show_overlay_window() override { note("show_overlay_window"); }
  void hide_overlay_window() override { note("hide_overlay_window"); }
  void show_wizard_window() override { note("show_wizard_window"); }
  void close_wizard_window() override { note("close_wizard_window"); }
  // Stands in for a desktop whose windows all exist.
  bool window_exists(std::string_view) const override { return true; }

  std::vector<Event> events() const;
  std::vector<std::string> calls() const;

 private:
  void note(std::string call);
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> calls_;
};

// The process's shell; a RecordingShell until the desktop installs its own.
AppShell& app();
// Installs the shell for the rest of the process (or until replaced); nullptr restores the recorder.
void set_app(AppShell* shell);

// Event helpers shared by several modules.
void emit_input_halted(bool halted);
void emit_startup_recovery_diagnostic(const nlohmann::json& diagnostic);
inline void show_overlay_window() { app().show_overlay_window(); }

}  // namespace orrivel::shell
