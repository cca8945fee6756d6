// The built-in application id, a build setting (ORRIVEL_MICROSOFT_BUNDLED_CLIENT_ID). Kept in a
// file of its own so that changing it recompiles nothing else.
#include "bridge/microsoft_graph.h"

#ifndef ORRIVEL_MICROSOFT_BUNDLED_CLIENT_ID
#define ORRIVEL_MICROSOFT_BUNDLED_CLIENT_ID ""
#endif

namespace orrivel::microsoft_graph {

std::string_view bundled_microsoft_client_id() { return ORRIVEL_MICROSOFT_BUNDLED_CLIENT_ID; }

}  // namespace orrivel::microsoft_graph
