/*
 * Turns the verdict of the rule engine on a tool call's arguments into a Status, with one fixed
 * message per kind of failure.
 */
#include "bridge/tools/validation.h"

#include "bridge/tools/arg_rules.h"

namespace orrivel::tools {

Status validate_local_tool_args(const nlohmann::json& args, std::string_view tool_name) {
  switch (judge_local_tool_args(args, tool_name)) {
    case ArgsVerdict::accepted:
      return {};
    case ArgsVerdict::not_an_object:
      return fail(invalid_args_error("local tool args must be an object"));
    case ArgsVerdict::user_confirmed_not_boolean:
      return fail(invalid_args_error("legacy userConfirmed compatibility input must be a boolean when present"));
    // Leaves the switch for the final return, which would also refuse a verdict that has no case.
    case ArgsVerdict::rule_failed:
      break;
  }
  return fail(invalid_args_error("local tool arguments failed strict validation"));
}

}  // namespace orrivel::tools
