#include "lib/desktop/permissions.h"

#include <vector>

#include <fmt/core.h>

namespace orrivel::desktop {
namespace {

enum Callers : unsigned { kOverlay = 1, kWizard = 2, kBoth = kOverlay | kWizard };

struct CommandCallers {
  std::string_view command;
  unsigned callers;
};

// Which page calls each command. A command offered to the pages with no caller named is open to
// both; a command not listed here is the overlay's alone.
constexpr CommandCallers kCommandCallers[] = {
    // The wizard: its status at load, the credentials after sign-up, its permissions step and
    // the hand-over to the overlay at its end.
    {"wizard_status", kWizard},
    {"wizard_save_credentials", kWizard},
    {"wizard_check_permissions", kWizard},
    {"wizard_request_microphone", kWizard},
    {"wizard_open_system_settings", kWizard},
    {"wizard_summon_overlay", kWizard},
    // The overlay keeps the bearer token for voice mode from its boot.
    {"wizard_load_credentials", kOverlay},
    {"wizard_clear_credentials", kBoth},
    // Plan and payment: the overlay's settings and the wizard's plan step.
    {"billing_status", kBoth},
    {"billing_set_recharge_threshold", kBoth},
    {"billing_create_checkout_session", kBoth},
    {"billing_redeem_beta_code", kBoth},
    // Full control: the wizard's permissions step and the overlay's settings.
    {"full_control_set", kBoth},
    // The wizard asks for the profile; the overlay shows the agent's name.
    {"profile_load", kBoth},
    {"profile_save", kBoth},
    // Every page learns of a halt; STOP ALL and the release name no page.
    {"input_halt_status", kBoth},
    {"input_halt_engage", kBoth},
    {"input_halt_release", kBoth},
    {"material_auto_approval_list", kBoth},
    {"material_auto_approval_set", kBoth},
    {"safety_scan", kBoth},
    {"chats_history_snapshots", kBoth},
    // Skill sharing: the wizard's sharing step and the overlay's settings; only the wizard mints
    // the source id, only the overlay forgets the sharing and adaptation data.
    {"skills_settings_get", kBoth},
    {"skills_settings_set", kBoth},
    {"skills_ensure_source_id", kWizard},
    {"skills_reset_adaptation", kOverlay},
    // The overlay's own: chats and projects, the recovery banner, feedback, the vault list and
    // the account page.
    {"chats_list", kOverlay},
    {"chats_load", kOverlay},
    {"chats_create", kOverlay},
    {"chats_update", kOverlay},
    {"chats_delete", kOverlay},
    {"projects_list", kOverlay},
    {"projects_create", kOverlay},
    {"projects_delete", kOverlay},
    {"chats_integrity_check", kOverlay},
    {"chats_history_restore", kOverlay},
    {"submit_feedback", kOverlay},
    {"vault_list", kOverlay},
    {"account_web_open", kOverlay},
    // The overlay's review of material proposals.
    {"material_approval_list", kOverlay},
    {"material_approval_begin", kOverlay},
    {"material_approval_deny", kOverlay},
    {"material_approval_execute", kOverlay},
};

std::vector<CommandPermission> build_permissions() {
  std::vector<CommandPermission> table;
  for (const CommandCallers& entry : kCommandCallers) {
    table.push_back({"overlay", entry.command, (entry.callers & kOverlay) != 0});
    table.push_back({"wizard", entry.command, (entry.callers & kWizard) != 0});
  }
  table.push_back({"overlay", "*", true});
  return table;
}

bool matches(std::string_view pattern, std::string_view command) {
  if (!pattern.empty() && pattern.back() == '*') return command.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == command;
}

}  // namespace

std::span<const CommandPermission> window_command_permissions() {
  static const std::vector<CommandPermission> table = build_permissions();
  return table;
}

bool command_allowed(std::span<const CommandPermission> table, std::string_view window, std::string_view command) {
  for (const CommandPermission& rule : table)
    if (rule.window == window && matches(rule.command, command)) return rule.allow;
  return false;
}

ErrorRecord command_not_allowed_error(std::string_view window, std::string_view command) {
  return error_of_kind("not_allowed", fmt::format("command `{}` is not allowed in the {} window", command, window));
}

}  // namespace orrivel::desktop
