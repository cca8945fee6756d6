// Asset ids: what a governed tool call acted upon, as a kind prefix and an identifier. The hashed
// forms ("local-file:", "local-path:", "web-page:", "git-repository:") carry the lower-case
// hexadecimal SHA-256 of the bytes named, never the path, address or directory itself; the other
// forms carry the identifier exactly as the tool's output gave it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orrivel::local_tool_broker {

// "local-file:sha256:" + the SHA-256 of the file's bytes: always 82 bytes.
std::string local_file_asset_id(std::string_view bytes);

// The asset id of what a call of `tool_name` acted upon, read from its output: the output's own
// `assetId` text when it has one, else the member its tool names (hashed forms need a non-empty
// text, the others take any text); none for an output that is not an object or a tool that names
// nothing.
std::optional<std::string> effect_subject(std::string_view tool_name, const nlohmann::json& output);

}  // namespace orrivel::local_tool_broker
