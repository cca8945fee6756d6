// Retrieval of the governed context of a turn. For now this holds the context-mode rollout that
// the turn builders, the self-check and the agent runtime's configuration writer share.
#pragma once

#include <string>
#include <string_view>

namespace orrivel::instruction_retrieval {

inline constexpr std::string_view kExternalRetrieval = "external-retrieval";
inline constexpr std::string_view kShadow = "shadow";
inline constexpr std::string_view kLegacy = "legacy";

// The context mode for a turn key, read from the environment at every call; never fails.
// ORRIVEL_CONTEXT_MODE exactly "legacy" or "shadow" gives that mode. Otherwise
// "external-retrieval", rolled out by ORRIVEL_CONTEXT_ROLLOUT_PERCENT (an optional "+" and decimal
// digits fitting 32 bits; anything else is 100, values above 100 act as 100): below 100 an empty
// key or 0 gives "shadow", else the key is admitted when the first four bytes of its SHA-256, as
// a big-endian number, modulo 100 fall below the percentage, and gets "shadow" otherwise.
std::string resolve_context_mode(std::string_view key);

}  // namespace orrivel::instruction_retrieval
