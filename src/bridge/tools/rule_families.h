// The rule tables of the tool families. Each is one constant array in its family's file; the
// rule table joins them into the list the validation engine selects from.
#pragma once

#include <span>

#include "bridge/tools/arg_rules.h"

namespace orrivel::tools {

std::span<const ToolRule> channel_job_mail_calendar_rules();
std::span<const ToolRule> file_document_rules();
std::span<const ToolRule> git_shell_skill_agent_rules();
std::span<const ToolRule> desktop_browser_image_web_rules();
std::span<const ToolRule> librarian_memory_mcp_vault_runtime_rules();

}  // namespace orrivel::tools
