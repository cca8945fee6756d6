/*
 * Holds a built-in table of service providers and answers three commands on it: list all, look one
 * up by key, and suggest keys for a piece of free text. The table is built afresh on each call, so
 * there is no shared state and callers own what they get. Lookup and matching both lower their
 * input first and compare it with the keys as written, so a key in the table must be lower case.
 * Entries leave as JSON through provider_entry_json.
 */
#include "bridge/provider_catalog.h"

#include <utility>

#include "bridge/text.h"
#include "lib/core/commands.h"

namespace orrivel {
namespace {

using nlohmann::ordered_json;

// Shortens the OAuth rows of the table. An empty scope list is allowed and appears in the JSON as
// an empty array.
ProviderCatalogEntry oauth(std::string key, std::string label, std::string blurb, std::string url,
                           std::vector<std::string> scopes, std::string docs) {
  return {std::move(key), std::move(label), std::move(blurb), std::move(url), OAuthAuth{std::move(scopes)}, std::move(docs)};
}

// The prefix comes from the same constant as the entry's clipboard_prefix_hints, so the text shown
// and the hint cannot drift apart.
std::string openai_guidance() {
  return "Click \"Create new secret key\" on the page I just opened. Copy the " + std::string(kOpenAiKeyPrefix) +
         "... value and paste it back to me in chat — I'll route it straight into Keychain without touching the "
         "clipboard log.";
}

std::string anthropic_guidance() {
  return "Click \"Create key\" on the page I just opened. Copy the " + std::string(kAnthropicKeyPrefix) +
         "... value and paste it back to me.";
}

// "kind" tells the reader which other members to expect. The two null members of the OAuth form
// are always written, so its shape does not vary.
ordered_json auth_json(const ProviderAuth& auth) {
  ordered_json out = ordered_json::object();
  if (const auto* o = std::get_if<OAuthAuth>(&auth)) {
    out["kind"] = "oauth";
    out["scopes"] = o->scopes;
    out["metadata_fallback"] = nullptr;
    out["preregistered_client"] = nullptr;
  } else if (const auto* k = std::get_if<ApiKeyAuth>(&auth)) {
    out["kind"] = "api_key";
    out["key_generation_url"] = k->key_generation_url;
    out["guidance"] = k->guidance;
    out["clipboard_prefix_hints"] = k->clipboard_prefix_hints;
  } else {
    out["kind"] = "custom";
    // std::get throws if the variant holds anything but CustomAuth, so a new alternative needs its
    // own branch above.
    out["instructions"] = std::get<CustomAuth>(auth).instructions;
  }
  return out;
}

}  // namespace

// The order here is the order of the list command and of the suggested keys. Any text put into a
// key, label or blurb also widens what provider_catalog_match reacts to.
std::vector<ProviderCatalogEntry> provider_catalog_entries() {
  std::vector<ProviderCatalogEntry> entries;
  entries.reserve(9);
  // The maker's two blurbs take part in matching like every other: long words only, so that an
  // everyday phrase ("connect my github") suggests nothing of ours by accident.
  entries.push_back(oauth("orrivel", "Orrivel AI", "Agents, automations, schedules", "https://mcp.orrivel.studio/v1",
                          {"read_agents", "write_agents"}, "https://orrivel.studio/docs/mcp"));
  entries.push_back(oauth("lumivane", "Lumivane", "Catalog queries, dashboards, reports", "https://mcp.lumivane.ai/v1",
                          {"read_catalog", "query", "write_dashboards"}, "https://lumivane.ai/docs/mcp"));
  entries.push_back(oauth("notion", "Notion", "Pages, databases, comments in your workspace", "https://mcp.notion.com", {},
                          "https://developers.notion.com/docs/mcp"));
  entries.push_back(oauth("linear", "Linear", "Issues, projects, cycles, comments", "https://mcp.linear.app/sse",
                          {"read", "write"}, "https://linear.app/developers/mcp"));
  entries.push_back(oauth("github", "GitHub", "Repos, PRs, issues, actions, releases", "https://api.githubcopilot.com/mcp",
                          {"repo", "read:org"}, "https://github.com/github/github-mcp-server"));
  entries.push_back(oauth("slack", "Slack", "Channels, DMs, files, search", "https://slack.mcp.cloudflare.com",
                          {"channels:read", "chat:write", "search:read"}, "https://api.slack.com/apis/mcp"));
  entries.push_back(oauth("stripe", "Stripe", "Customers, payments, subscriptions, invoices", "https://mcp.stripe.com", {},
                          "https://docs.stripe.com/mcp"));
  entries.push_back({"openai", "OpenAI (BYO)", "Model calls with your own OpenAI account (bypass our metered proxy)",
                     "https://api.openai.com",
                     ApiKeyAuth{"https://platform.openai.com/api-keys", openai_guidance(), {std::string(kOpenAiKeyPrefix)}},
                     "https://platform.openai.com/docs/api-reference"});
  entries.push_back({"anthropic", "Anthropic (BYO)", "Claude calls with your own Anthropic account", "https://api.anthropic.com",
                     ApiKeyAuth{"https://console.anthropic.com/settings/keys", anthropic_guidance(),
                                {std::string(kAnthropicKeyPrefix)}},
                     "https://docs.anthropic.com"});
  return entries;
}

// Case does not matter: "GitHub" is lowered to "github" and finds that entry. Only the whole key
// counts, not the label or a part of it.
std::optional<ProviderCatalogEntry> lookup_provider(std::string_view key) {
  std::string lowered = text::to_lower_full(key);
  // The loop owns this fresh vector, so the entry can be moved out instead of copied.
  for (ProviderCatalogEntry& entry : provider_catalog_entries())
    if (entry.key == lowered) return std::move(entry);
  return std::nullopt;
}

// `lowered_text` must already be lowered, since only the entry's label and blurb are lowered here.
// The tests are plain substring searches, cheapest first: the key, the whole label, then each word
// of the blurb. One hit is enough, so "draft my releases" matches GitHub through the last word of
// its blurb.
bool match_provider_keys(std::string_view lowered_text, const ProviderCatalogEntry& entry) {
  if (lowered_text.find(entry.key) != std::string_view::npos) return true;
  if (lowered_text.find(text::to_lower_full(entry.label)) != std::string_view::npos) return true;
  std::string blurb = text::to_lower_full(entry.blurb);
  std::string_view rest = blurb;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t at = pos;
    // decode_next moves `at` past one whole character, so white space of several bytes is
    // recognised and no word is cut inside a character.
    char32_t c = text::decode_next(rest, at);
    if (text::is_white_space(c)) {
      pos = at;
      continue;
    }
    std::size_t start = pos;
    // The character just decoded is not white space, so the word has at least that one and the
    // search text is never empty.
    std::size_t end = at;
    while (end < rest.size()) {
      std::size_t next = end;
      // The lookahead uses a copy, so `end` stays before the white space. In "repos, prs," the
      // first word spans bytes 0 to 6 and is "repos,": punctuation stays part of the word.
      if (text::is_white_space(text::decode_next(rest, next))) break;
      end = next;
    }
    if (lowered_text.find(rest.substr(start, end - start)) != std::string_view::npos) return true;
    pos = end;
  }
  return false;
}

// The text is lowered once for all entries. Each entry adds its key at most once, however many of
// its words occur, and text without a hit gives an empty list.
std::vector<std::string> provider_catalog_match(std::string_view text) {
  std::string lowered = text::to_lower_full(text);
  std::vector<std::string> keys;
  for (const ProviderCatalogEntry& entry : provider_catalog_entries())
    if (match_provider_keys(lowered, entry)) keys.push_back(entry.key);
  return keys;
}

// ordered_json keeps members in the order they are assigned here. A missing docs_url is written as
// null, so the member is always there.
ordered_json provider_entry_json(const ProviderCatalogEntry& entry) {
  ordered_json out = ordered_json::object();
  out["key"] = entry.key;
  out["label"] = entry.label;
  out["blurb"] = entry.blurb;
  out["mcp_server_url"] = entry.mcp_server_url;
  out["auth"] = auth_json(entry.auth);
  out["docs_url"] = entry.docs_url ? ordered_json(*entry.docs_url) : ordered_json(nullptr);
  return out;
}

void register_provider_catalog_commands(commands::CommandRegistry& registry) {
  using commands::Answer;
  using commands::ArgType;
  registry.add({"provider_catalog_list", {}, [](const nlohmann::json&, const commands::CommandContext&) -> Result<Answer> {
                  Answer out = Answer::array();
                  for (const ProviderCatalogEntry& entry : provider_catalog_entries()) out.push_back(provider_entry_json(entry));
                  return out;
                }});
  registry.add({"provider_catalog_lookup",
                {{"key", ArgType::string}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> Result<Answer> {
                  auto entry = lookup_provider(args["key"].get<std::string>());
                  // An unknown key is a normal answer of null, not an error.
                  return entry ? provider_entry_json(*entry) : Answer(nullptr);
                }});
  registry.add({"provider_catalog_match",
                {{"text", ArgType::string}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> Result<Answer> {
                  Answer out = Answer::object();
                  // The keys are wrapped in an object, and no match gives an empty array under the
                  // same name.
                  out["suggestedKeys"] = provider_catalog_match(args["text"].get<std::string>());
                  return out;
                }});
}

}  // namespace orrivel
