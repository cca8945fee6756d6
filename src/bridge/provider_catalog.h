// The fixed catalogue of outside services the person can connect the agent to: hosted MCP
// servers reached over OAuth and two model vendors whose own API keys the person may bring.
// Compiled in, built afresh on every call, never stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace orrivel {

namespace commands {
class CommandRegistry;
}

// The vendors' published key prefixes.
inline constexpr std::string_view kOpenAiKeyPrefix = "sk-";
inline constexpr std::string_view kOpenAiLegacyKeyPrefix = "sess-";
inline constexpr std::string_view kAnthropicKeyPrefix = "sk-ant-";

struct OAuthAuth {
  std::vector<std::string> scopes;
  // No entry carries authorization-server metadata or a preregistered client: both are null.
};
struct ApiKeyAuth {
  std::string key_generation_url;
  std::string guidance;
  std::vector<std::string> clipboard_prefix_hints;
};
struct CustomAuth {
  std::string instructions;
};
using ProviderAuth = std::variant<OAuthAuth, ApiKeyAuth, CustomAuth>;

struct ProviderCatalogEntry {
  std::string key;
  std::string label;
  std::string blurb;
  std::string mcp_server_url;
  ProviderAuth auth;
  std::optional<std::string> docs_url;
};

// The nine entries in catalogue order.
std::vector<ProviderCatalogEntry> provider_catalog_entries();
// The entry whose key equals `key` lower-cased (full Unicode lower-casing).
std::optional<ProviderCatalogEntry> lookup_provider(std::string_view key);
// Whether the (already lower-cased) text suggests the entry: its key, its lower-cased label, or
// any word of its lower-cased blurb occurs in the text as plain bytes.
bool match_provider_keys(std::string_view lowered_text, const ProviderCatalogEntry& entry);
// The keys suggested for a free text, in catalogue order.
std::vector<std::string> provider_catalog_match(std::string_view text);

nlohmann::ordered_json provider_entry_json(const ProviderCatalogEntry& entry);

// provider_catalog_list, provider_catalog_lookup, provider_catalog_match.
void register_provider_catalog_commands(commands::CommandRegistry& registry);

}  // namespace orrivel
