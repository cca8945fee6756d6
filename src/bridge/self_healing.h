// The agent's own store of saved skills, tools and agents under the data directory. For now this
// holds the name rule every save, removal and sub-agent request applies first.
#pragma once

#include <string_view>

#include "bridge/error.h"

namespace orrivel::self_healing {

// A name of 1 to 64 bytes, only ASCII letters, digits, ".", "_" and "-", not starting with ".";
// the first rule broken is reported as "invalid_request":
//   "name must be 1..=64 chars"
//   "name \"<name, debug-quoted>\" contains characters outside [A-Za-z0-9._-]"
//   "name must not start with a dot (no hidden artifacts)"
// A name that passes is a single path component that cannot climb out of its directory.
Status validate_artifact_name(std::string_view name);

}  // namespace orrivel::self_healing
