// The strict check every tool call's arguments pass before anything is admitted or executed.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/error.h"

namespace orrivel::tools {

// Success, or an `invalid_args` error with exactly one of three messages: "local tool args must
// be an object", "legacy userConfirmed compatibility input must be a boolean when present", "local
// tool arguments failed strict validation" (the tool's rule fails, or the name has no rule). Pure:
// reads the arguments, keeps nothing; callable from any thread.
Status validate_local_tool_args(const nlohmann::json& args, std::string_view tool_name);

}  // namespace orrivel::tools
