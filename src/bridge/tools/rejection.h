// The explanation an agent sees in place of the validator's message when a call's arguments fail
// the strict check: which arguments were not expected, which required ones are missing, and which
// names the tool accepts, all taken from the tool's published input schema.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "bridge/tools/catalog.h"

namespace orrivel::tools {

// Always yields a message; never fails. Only the top level of the arguments is examined. The
// catalogue's own schemas are read once per process and kept; any other definition's schema is
// read on each call.
std::string check_args_against_schema(const ToolDefinition& definition, const nlohmann::json& args);

}  // namespace orrivel::tools
