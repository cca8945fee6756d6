// The executors of the agent's document tools. The dispatcher calls them with arguments the
// broker has already validated against the catalogue; each verifies the host pin first and
// returns the tool's JSON result (keys in their fixed order) or the ErrorRecord of the first
// refusal. documents.read changes nothing on disk.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_host.h"

namespace orrivel::local_tool_broker {

// A window of the document's plain text, one paragraph per line, counted in Unicode scalar
// values. An absent offsetChars arrives as 0, an absent maxChars as 40000; "invalid_args" for a
// maxChars outside 1..40000 or an offset past the end, tested after the document was read.
Result<nlohmann::ordered_json> documents_read_tool(const local_tool_host::HostPin& pin, std::string_view path,
                                                   std::uint64_t offset_chars, std::uint64_t max_chars);

}  // namespace orrivel::local_tool_broker
