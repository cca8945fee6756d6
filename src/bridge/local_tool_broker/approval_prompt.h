// The owner-facing sentence of a material tool call, shown when the call waits for exact-action
// approval. The sentence quotes text the agent chose (paths, names, targets, the vault purpose),
// so every quoted part is cleaned first: control characters, line and paragraph separators and
// the bidirectional embedding, override, isolate and mark characters are removed, so that an
// argument cannot break the sentence, reorder what the owner reads or hide a part of it, and each
// part is bounded (a cut ends with "…"; the vault purpose keeps its own 160-character cut, without
// a mark). The pages show the sentence as text, never as markup.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "bridge/local_tool_broker/envelope.h"

namespace orrivel::local_tool_broker {

inline constexpr std::size_t kPromptQuotedChars = 200;
inline constexpr std::size_t kPromptPurposeChars = 160;

// Reads only the envelope's toolName and args; a member that is not a string gets its default.
std::string approval_prompt_text(const InvocationEnvelope& envelope);

// The quoted part as the sentence shows it: cleaned as above (invalid UTF-8 as U+FFFD), then cut
// to `limit` characters, with "…" when `mark_cut`.
std::string prompt_quoted_part(std::string_view text, std::size_t limit, bool mark_cut = true);

}  // namespace orrivel::local_tool_broker
