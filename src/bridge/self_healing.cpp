/*
 * Decides whether a text may serve as an artifact's folder or file name: tests of length,
 * characters and leading dot run in turn, and the first that fails gives the error.
 */
#include "bridge/self_healing.h"

#include <algorithm>

#include "bridge/text.h"

namespace orrivel::self_healing {

Status validate_artifact_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return fail(invalid_request_error("name must be 1..=64 chars"));
  auto allowed = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  };
  if (!std::all_of(name.begin(), name.end(), allowed))
    return fail(invalid_request_error("name " + text::escape_debug(name) +
                                      " contains characters outside [A-Za-z0-9._-]"));
  // Also turns away "." and "..", whose characters pass the test above.
  if (name.front() == '.') return fail(invalid_request_error("name must not start with a dot (no hidden artifacts)"));
  return {};
}

}  // namespace orrivel::self_healing
