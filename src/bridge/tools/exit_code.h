// The "exitCode" member of a child program's outcome, as every tool that runs one writes it.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace orrivel::tools {

// Sets object["exitCode"] to the code of a normal exit, or null when the child died of a signal
// or never reported one.
void serialize_exit_code_field(nlohmann::ordered_json& object, std::optional<int> code);

}  // namespace orrivel::tools
