// The application's routing: every catalogue tool to its executor, with its arguments read into
// the executor's typed parameters; the material and routine preflights; the output stage (trim,
// envelope check, reference bindings) and the roll-back through the files module's store.
//
// A tool whose module is not part of this build answers one error, from one place:
// "executor_unavailable", "<tool> has no executor in this build".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/documents.h"
#include "bridge/files/tools.h"
#include "bridge/local_tool_broker/dispatcher.h"

namespace orrivel::local_tool_broker {

// What the dispatcher uses when its context names no routing.
std::shared_ptr<const DispatchRouting> host_routing();
// The tools that have an executor in this build, sorted.
std::vector<std::string_view> routed_tool_names();
// Test seam: the application's routing as a build without `tool`'s module would have it.
std::shared_ptr<const DispatchRouting> host_routing_without_for_testing(std::string tool);

// ---- Argument readers ----
// They read argument objects that passed the tool's schema check, so they never fail: a value of
// another type than the reader takes counts as absent (or as its default).

// The text of a string value; absent otherwise.
std::optional<std::string> read_text_opt(const nlohmann::json& args, std::string_view key);
// True only for the JSON literal true.
bool read_flag(const nlohmann::json& args, std::string_view key);
// A non-negative integer; absent otherwise.
std::optional<std::uint64_t> read_count_opt(const nlohmann::json& args, std::string_view key);
// Any JSON number as a double; 0 otherwise.
double read_coordinate(const nlohmann::json& args, std::string_view key);
// Absent when the key is missing; otherwise the array's string elements (an empty array stays an
// empty list).
std::optional<std::vector<std::string>> read_text_array_opt(const nlohmann::json& args, std::string_view key);
// The string elements of an array, in order, others skipped; empty when missing or not an array.
std::vector<std::string> read_text_list(const nlohmann::json& args, std::string_view key);
// An integer clamped to the signed 32-bit range; 0 when missing, fractional, not a number, or a
// non-negative value beyond the signed 64-bit range.
std::int32_t read_clamped_i32(const nlohmann::json& args, std::string_view key);

struct ModifierFlags {
  bool command = false, shift = false, option = false, control = false;
  bool operator==(const ModifierFlags&) const = default;
};
// Absent when `modifiers` is missing or not an object; each flag true only for the literal true.
std::optional<ModifierFlags> read_modifier_flags(const nlohmann::json& args);
// The low 32 bits of the non-negative integer `ref`.
std::uint32_t read_ref(const nlohmann::json& args);
// Without a value under `key`, or for a value that is not a count, `fallback`; a count is passed
// through, or clamped to [low, high] when they are given.
std::uint64_t read_count_or(const nlohmann::json& args, std::string_view key, std::uint64_t fallback);

// One edit per element of `edits` when it is an array; else one edit from the top-level oldText,
// newText and replaceAll. Texts that are missing or not strings are empty.
std::vector<files::TextEdit> parse_file_edits(const nlohmann::json& args);
// One edit per element of `edits`.
std::vector<documents::DocxEdit> parse_document_edits(const nlohmann::json& args);

}  // namespace orrivel::local_tool_broker
