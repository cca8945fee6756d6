// The host's fixed catalogue of the governed local tools the agent may call: for each tool its
// argument and result contracts (compact JSON Schema texts), the capabilities its authority must
// grant, its governance class, its audit kind and its admission limits.
//
// The input schema texts are digested into the invocation envelope's `schemaSha256`, so every
// byte of them is part of the contract: they are compiled-in literals, never rebuilt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orrivel::tools {

// How much a call may change. The numbers are the values' order; the names are the wire and
// ledger texts of `governanceClass`.
enum class GovernanceClass : std::uint8_t { read = 0, write = 1, material = 2 };

// "read", "write" or "material".
std::string_view governance_class_name(GovernanceClass value);

struct ToolDefinition {
  std::string_view name;
  // Compact JSON Schema text of the arguments; its SHA-256 is the contract digest.
  std::string_view input_schema;
  // Compact JSON Schema text of the result; descriptive only.
  std::string_view output_schema;
  // The capabilities live inline so that the table stays one constant array; read them through
  // required_capabilities().
  std::array<std::string_view, 2> capability_storage;
  std::uint8_t capability_count;
  std::string_view audit_kind;
  GovernanceClass governance_class;
  // Rolling rate limit: at most max_calls admitted calls per window_ms. Neither is ever 0.
  std::uint32_t max_calls;
  std::uint64_t window_ms;
  // Executions of this tool under one authority that may be unresolved at once.
  std::optional<std::uint32_t> max_unresolved;

  constexpr std::span<const std::string_view> required_capabilities() const {
    return {capability_storage.data(), capability_count};
  }
};

inline constexpr std::size_t kLocalToolCount = 96;

// The 96 entries in the catalogue's fixed order. The same constant array on every call.
const std::array<ToolDefinition, kLocalToolCount>& local_tool_catalogue();

// The entry whose name equals `name` byte for byte (no case folding, no trimming), or nullptr.
// Binary search over a compile-time sorted index: no allocation, no shared mutable state.
const ToolDefinition* find_local_tool(std::string_view name);

}  // namespace orrivel::tools
