// The one list of every module's app commands. A module adds its register_<module>_commands
// here; nothing registers itself behind the linker's back.
#include "lib/core/commands.h"

namespace orrivel {
// Declared here directly, so each line must repeat its definition's namespace and signature
// exactly. A declaration with no matching definition still compiles once it is called below, and
// fails only when the program is linked. The parameter type resolves because lookup goes outward
// from the enclosing namespace to orrivel, where commands is found.
void register_profile_commands(commands::CommandRegistry&);
void register_input_halt_commands(commands::CommandRegistry&);
void register_material_approvals_commands(commands::CommandRegistry&);
void register_safety_commands(commands::CommandRegistry&);
void register_chats_commands(commands::CommandRegistry&);
void register_wizard_commands(commands::CommandRegistry&);
void register_feedback_commands(commands::CommandRegistry&);
void register_billing_commands(commands::CommandRegistry&);
void register_operator_authorization_commands(commands::CommandRegistry&);
void register_vault_commands(commands::CommandRegistry&);
void register_provider_catalog_commands(commands::CommandRegistry&);
void register_byo_key_commands(commands::CommandRegistry&);
void register_attachments_commands(commands::CommandRegistry&);
}
namespace orrivel::local_tool_broker {
// A function defined in a namespace of its own must be declared inside that same namespace.
// Declared in plain orrivel, it would be a different function, and the linker would find no
// definition for it.
void register_material_proposal_commands(commands::CommandRegistry&);
}
namespace orrivel::tools {
void register_tools_commands(commands::CommandRegistry&);
}
namespace orrivel::agent {
void register_agent_commands(commands::CommandRegistry&);
}
namespace orrivel::config_diagnostics {
void register_config_diagnostics_commands(commands::CommandRegistry&);
}
namespace orrivel::input_backend {
void register_input_backend_commands(commands::CommandRegistry&);
}
namespace orrivel::self_check {
void register_self_check_commands(commands::CommandRegistry&);
}
namespace orrivel::updater {
void register_updater_commands(commands::CommandRegistry&);
}
namespace orrivel::runtime_corrupt_breaker {
// Declarations may stand in any order: this one follows the updater's, while its call below comes
// before the updater's. Only the calls decide the order of registration.
void register_runtime_corrupt_breaker_commands(commands::CommandRegistry&);
}
namespace orrivel::runtime_consolidator {
void register_runtime_consolidator_commands(commands::CommandRegistry&);
}
namespace orrivel::plugins_heal {
void register_plugins_heal_commands(commands::CommandRegistry&);
}
namespace orrivel::defender_exclusion {
void register_defender_exclusion_commands(commands::CommandRegistry&);
}
namespace orrivel::self_healing {
void register_self_healing_commands(commands::CommandRegistry&);
}
namespace orrivel::windows_elevated {
void register_windows_elevated_commands(commands::CommandRegistry&);
}
namespace orrivel::mcp {
void register_mcp_commands(commands::CommandRegistry&);
}
namespace orrivel::mcp_oauth {
void register_mcp_oauth_commands(commands::CommandRegistry&);
}
namespace orrivel::skill_authoring {
void register_skill_authoring_commands(commands::CommandRegistry&);
}
namespace orrivel::skills {
void register_skills_commands(commands::CommandRegistry&);
}
namespace orrivel::authored_tools {
void register_authored_tools_commands(commands::CommandRegistry&);
}
namespace orrivel::jobs {
void register_jobs_commands(commands::CommandRegistry&);
}
namespace orrivel::scheduled_tasks {
void register_scheduled_tasks_commands(commands::CommandRegistry&);
}
namespace orrivel::telegram_remote {
void register_telegram_remote_commands(commands::CommandRegistry&);
}
namespace orrivel::slack_remote {
void register_slack_remote_commands(commands::CommandRegistry&);
}
namespace orrivel::image {
void register_image_commands(commands::CommandRegistry&);
}
namespace orrivel::microsoft_graph {
void register_microsoft_graph_commands(commands::CommandRegistry&);
}
namespace orrivel::teams_remote {
void register_teams_remote_commands(commands::CommandRegistry&);
}
namespace orrivel::email_remote {
void register_email_remote_commands(commands::CommandRegistry&);
}
namespace orrivel::launcher {
void register_launcher_commands(commands::CommandRegistry&);
}
namespace orrivel::voice {
void register_voice_commands(commands::CommandRegistry&);
}

namespace orrivel::commands {

// Fills the new registry for registry(), which calls this once, inside the initialisation of its
// static. A function called from here must therefore use the reference it is given: calling
// registry() meanwhile would re-enter that initialisation, which the language leaves undefined.
// Nothing is returned, so no failure can be reported to the caller; a repeated name ends the
// process in CommandRegistry::add.
void register_all_commands(CommandRegistry& registry) {
  // A new module needs both a declaration above and a call here. With the declaration alone the
  // program still builds, but the module's commands are absent and invoke answers unknown_command
  // for them. The order of calls does not affect lookup or listing, because the registry sorts by
  // name: with "b" added before "a", names() still gives "a", then "b".
  register_profile_commands(registry);
  register_input_halt_commands(registry);
  register_material_approvals_commands(registry);
  register_safety_commands(registry);
  register_chats_commands(registry);
  register_wizard_commands(registry);
  register_feedback_commands(registry);
  register_billing_commands(registry);
  register_operator_authorization_commands(registry);
  register_vault_commands(registry);
  register_provider_catalog_commands(registry);
  register_byo_key_commands(registry);
  register_attachments_commands(registry);
  // From here on the calls name their namespace. Its first part is looked up in orrivel::commands
  // before orrivel, so a namespace called tools added inside orrivel::commands would capture this
  // call.
  tools::register_tools_commands(registry);
  local_tool_broker::register_material_proposal_commands(registry);
  agent::register_agent_commands(registry);
  runtime_corrupt_breaker::register_runtime_corrupt_breaker_commands(registry);
  config_diagnostics::register_config_diagnostics_commands(registry);
  updater::register_updater_commands(registry);
  input_backend::register_input_backend_commands(registry);
  self_check::register_self_check_commands(registry);
  runtime_consolidator::register_runtime_consolidator_commands(registry);
  plugins_heal::register_plugins_heal_commands(registry);
  defender_exclusion::register_defender_exclusion_commands(registry);
  windows_elevated::register_windows_elevated_commands(registry);
  mcp::register_mcp_commands(registry);
  mcp_oauth::register_mcp_oauth_commands(registry);
  self_healing::register_self_healing_commands(registry);
  skill_authoring::register_skill_authoring_commands(registry);
  skills::register_skills_commands(registry);
  authored_tools::register_authored_tools_commands(registry);
  jobs::register_jobs_commands(registry);
  scheduled_tasks::register_scheduled_tasks_commands(registry);
  telegram_remote::register_telegram_remote_commands(registry);
  slack_remote::register_slack_remote_commands(registry);
  image::register_image_commands(registry);
  microsoft_graph::register_microsoft_graph_commands(registry);
  teams_remote::register_teams_remote_commands(registry);
  email_remote::register_email_remote_commands(registry);
  launcher::register_launcher_commands(registry);
  // All modules share one flat set of command names, whatever namespace their functions live in.
  // If this call added a name taken by a call above, the process would abort rather than replace
  // the earlier command.
  voice::register_voice_commands(registry);
}

}  // namespace orrivel::commands
