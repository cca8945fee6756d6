// What the Graph client shares with the account store and nothing else does.
#pragma once

#include <optional>

#include "bridge/error.h"
#include "bridge/microsoft_graph.h"

namespace orrivel::microsoft_graph {

// load_microsoft_tokens, except that a keyring that fails the lookup is its `io` error (the
// keyring's text) instead of "no tokens".
Result<std::optional<StoredTokens>> load_microsoft_tokens_strict();

}  // namespace orrivel::microsoft_graph
