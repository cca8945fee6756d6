#include "bridge/tools/arg_rules.h"

namespace orrivel::tools {

// The rules of the tool families, one ToolRule per catalogue tool, are joined into this list.
// Until a tool's rule is listed, every call of it fails strict validation: a tool without a rule
// is refused, never let through.
std::span<const ToolRule> local_tool_rules() { return {}; }

}  // namespace orrivel::tools
