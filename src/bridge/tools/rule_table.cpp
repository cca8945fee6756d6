#include <vector>

#include "bridge/tools/arg_rules.h"
#include "bridge/tools/rule_families.h"

namespace orrivel::tools {

// The families' tables joined once; a function-local static is initialised exactly once even
// when the first calls race. A tool without a rule is refused, never let through.
std::span<const ToolRule> local_tool_rules() {
  static const std::vector<ToolRule> joined = [] {
    std::vector<ToolRule> all;
    for (const auto family : {channel_job_mail_calendar_rules(), file_document_rules(),
                              git_shell_skill_agent_rules(), desktop_browser_image_web_rules(),
                              librarian_memory_mcp_vault_runtime_rules()}) {
      all.insert(all.end(), family.begin(), family.end());
    }
    return all;
  }();
  return joined;
}

}  // namespace orrivel::tools
