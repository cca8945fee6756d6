/*
 * Stores an exit code or an explicit null, so the key is present either way.
 */
#include "bridge/tools/exit_code.h"

namespace orrivel::tools {

void serialize_exit_code_field(nlohmann::ordered_json& object, std::optional<int> code) {
  object["exitCode"] = code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr);
}

}  // namespace orrivel::tools
