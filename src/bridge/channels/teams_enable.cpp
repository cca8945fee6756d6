#include <string>

#include "bridge/channels.h"
#include "bridge/input_halt.h"
#include "bridge/microsoft_graph.h"
#include "bridge/secure_random.h"
#include "bridge/teams_remote.h"

namespace orrivel::channels {
namespace {

// Names what the digest is of, so that no other digest over the same fields can stand in for it.
constexpr std::string_view kTeamsEnableDigestLabel = "orrivel-teams-enable-preflight1";
static_assert(kTeamsEnableDigestLabel.size() == 31);

constexpr std::string_view kTeamsEnableConfiguredText =
    "Teams is already configured; account, scope, or owner replacement is a settings action, not an agent action.";
constexpr std::string_view kTeamsEnableNoMicrosoftText =
    "Teams rides on the Microsoft account connection. Ask the user to connect Microsoft in Settings \u2192 Microsoft "
    "account first; nothing to approve yet.";
constexpr std::string_view kTeamsEnableDriftedText =
    "The Teams configuration changed after review; ask again for approval.";

// A configuration that does not load is one never set up; why it did not load is no concern of
// the agent's.
teams_remote::TeamsConfig teams_enable_config() {
  return teams_remote::load_config().value_or(teams_remote::TeamsConfig{});
}

// Each identifier ends in a zero byte, so no two different sets of identifiers share a text.
std::string teams_enable_config_digest(const teams_remote::TeamsConfig& config) {
  std::string text(kTeamsEnableDigestLabel);
  text.push_back('\0');
  text.push_back(config.enabled ? '\1' : '\0');
  for (const auto* id : {&config.selfChatId, &config.ownerUserId, &config.bindingGeneration}) {
    text += id->value_or("");
    text.push_back('\0');
  }
  return sha256_hex(text);
}

// Any lease or token failure means the same to the agent: there is no connection to approve on.
Result<microsoft_graph::StoredTokens> teams_enable_tokens() {
  auto lease = acquire_outbound_lease();
  if (!lease) return fail(std::string(kMicrosoftNotConnected), std::string(kTeamsEnableNoMicrosoftText));
  auto tokens = microsoft_graph::microsoft_access_token(*lease);
  if (!tokens) return fail(std::string(kMicrosoftNotConnected), std::string(kTeamsEnableNoMicrosoftText));
  return tokens;
}

Result<nlohmann::json> teams_enable_result_value(Result<ChannelConnectResult> result) {
  if (!result) return fail(std::move(result.error()));
  return channel_tool_result(channel_connect_result_value(*result));
}

}  // namespace

Result<TeamsEnableFacts> preflight_enable_teams() {
  const teams_remote::TeamsConfig config = teams_enable_config();
  if (teams_remote::teams_configured(config))
    return fail(std::string(kOwnerChangeRequiresStepUp), std::string(kTeamsEnableConfiguredText));
  const microsoft_graph::StoredTokens tokens = TRY(teams_enable_tokens());
  return TeamsEnableFacts{.microsoftConnected = true,
                          .scopeAlreadyGranted = microsoft_graph::has_chat_scope(tokens),
                          .requestedScope = std::string(kTeamsRequestedScope),
                          .enabled = config.enabled,
                          .paired = config.selfChatId.has_value(),
                          .configSha256 = teams_enable_config_digest(config)};
}

Result<ChannelConnectResult> enable_teams_channel() {
  TRY(effect_gate());
  const ChannelCatalogEntry* entry = find_built_in_channel("teams");
  if (entry == nullptr) return fail(unknown_channel_error("teams"));
  // The set-up's own status answer is not what the agent sees: the channel state is.
  if (auto setup = teams_remote::setup_teams_channel(); !setup) return fail(std::move(setup.error()));
  return ChannelConnectResult{.state = channel_state(*entry), .oneTimeSecret = std::nullopt, .note = std::nullopt};
}

Result<ChannelConnectResult> enable_teams_if_unchanged(const TeamsEnableFacts& approved) {
  const TeamsEnableFacts fresh = TRY(preflight_enable_teams());
  // Only what the owner agreed to matters: the configuration bound and the scope added. Whether
  // the grant already held the scope may change by itself and changes nothing approved.
  if (fresh.configSha256 != approved.configSha256 || fresh.requestedScope != approved.requestedScope)
    return fail(std::string(kTeamsConfigurationDrifted), std::string(kTeamsEnableDriftedText));
  return enable_teams_channel();
}

Result<TeamsEnableFacts> enable_teams_preflight(const HostPin& pin) {
  return run_channel_tool(pin, "enable_teams_preflight", [] { return [] { return preflight_enable_teams(); }; });
}

Result<nlohmann::json> channels_enable_teams_tool(const HostPin& pin) {
  return run_channel_tool(pin, "enable_teams", [] {
    return []() -> Result<nlohmann::json> { return teams_enable_result_value(enable_teams_channel()); };
  });
}

Result<nlohmann::json> enable_teams_from_preflight(const HostPin& pin,
                                                   const local_tool_broker::TeamsChannelFacts& facts) {
  return run_channel_tool(pin, "enable_teams_from_preflight", [&facts] {
    return [approved = facts]() -> Result<nlohmann::json> {
      return teams_enable_result_value(enable_teams_if_unchanged(approved));
    };
  });
}

}  // namespace orrivel::channels
