/*
 * Works out where each channel stands and what the agent should do next, and writes that as JSON.
 * Built-in channels are read from their remote modules, adapters from their spec, saved state and
 * stored credential; both fill the same ChannelState. Nothing is cached here: each call reads
 * again, which is why connect and pair can call it right after a change or before a decision. Read
 * failures are mostly softened to "not set up", so one broken channel does not spoil the list.
 */
#include "bridge/channel_adapters.h"
#include "bridge/channels.h"
#include "bridge/email_remote.h"
#include "bridge/slack_remote.h"
#include "bridge/teams_remote.h"
#include "bridge/telegram_remote.h"

namespace orrivel::channels {
namespace {

constexpr std::string_view kTelegramNoBot =
    "Ask the user to create a bot with @BotFather and give you the token, then call channels.connect for telegram. "
    "Next call channels.pair, give the code to the user to send to the bot, and call channels.list to confirm "
    "pairing.";
constexpr std::string_view kTelegramCodeOut =
    "A pairing code is already outstanding. Ask the user to send it to the bot in Telegram, then call channels.list "
    "to confirm pairing. Call channels.pair again if they need a fresh code.";
constexpr std::string_view kTelegramPair =
    "Call channels.pair to mint a code, give it to the user to send to the bot, then call channels.list to confirm "
    "pairing.";
constexpr std::string_view kSlackNoTeam =
    "Ask the user to create a Slack app, install it, and give you the xoxb- token, then call channels.connect for "
    "slack. Next call channels.pair, give the code to the user to DM to the app, and call channels.list to confirm "
    "pairing.";
constexpr std::string_view kSlackCodeOut =
    "A pairing code is already outstanding. Ask the user to DM it to the app in Slack, then call channels.list to "
    "confirm pairing. Call channels.pair again if they need a fresh code.";
constexpr std::string_view kSlackPair =
    "Call channels.pair to mint a code, give it to the user to DM to the app, then call channels.list to confirm "
    "pairing.";
constexpr std::string_view kTeamsNoMicrosoft =
    "Teams needs a Microsoft account. Ask the user to connect one in Settings — the OAuth window cannot be driven "
    "from here. Once OAuth completes, call channels.connect for teams.";
constexpr std::string_view kTeamsDisabled = "Call channels.connect to enable Teams and start the poller.";
constexpr std::string_view kTeamsNoSelfChat =
    "Ask the user to send themselves a message in Teams so the self-chat exists, then call channels.connect again.";
constexpr std::string_view kEmailNoMicrosoft =
    "Email-in needs a Microsoft account. Ask the user to connect one in Settings — the OAuth window cannot be driven "
    "from here. Once OAuth completes, call channels.connect for email-in.";
constexpr std::string_view kEmailConnect = "Call channels.connect to enable email-in and mint a subject token.";
constexpr std::string_view kAdapterSendOnly =
    "This adapter is send-only. Re-save it with a receive block, or set the owner conversation when authoring.";
constexpr std::string_view kAdapterPair = "Call channels.pair and have the user send the code on that service.";

std::optional<std::string> next_step_text(std::string_view text) { return std::string(text); }

// The results' optional texts: written, as null, when absent.
nlohmann::json state_text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The flags are independent facts from the configuration, while the hint names just the first
// thing outstanding. With botUsername "examplebot", a pairing code and no owner, the state is
// connected, unpaired and awaiting pairing, the account is "@examplebot", and the hint is to send
// the outstanding code.
void telegram_channel_state(ChannelState& state) {
  // A configuration that does not load is one never set up.
  const telegram_remote::TelegramConfig config =
      telegram_remote::load_config().value_or(telegram_remote::TelegramConfig{});
  // Connected means that a bot name is saved, whatever the enabled flag says, so a disabled bot
  // still counts as connected.
  state.connected = config.botUsername.has_value();
  state.paired = config.ownerChatId.has_value();
  state.enabled = config.enabled;
  state.awaitingPairing = config.pairingCode.has_value();
  if (config.botUsername) state.account = "@" + *config.botUsername;
  // The order matters: a missing bot outranks everything, and a bound owner silences the hint even
  // if a code is still stored.
  if (!config.botUsername)
    state.nextStep = next_step_text(kTelegramNoBot);
  else if (config.ownerChatId)
    state.nextStep = std::nullopt;
  else if (config.pairingCode)
    state.nextStep = next_step_text(kTelegramCodeOut);
  else
    state.nextStep = next_step_text(kTelegramPair);
}

// Same ladder as Telegram, with the team id standing for the connection and the owner's channel id
// for the pairing. A configuration that fails to load becomes an empty one and so leads to the
// hint for a first set-up.
void slack_channel_state(ChannelState& state) {
  const slack_remote::SlackConfig config = slack_remote::load_config().value_or(slack_remote::SlackConfig{});
  state.connected = config.teamId.has_value();
  state.paired = config.ownerChannelId.has_value();
  state.enabled = config.enabled;
  state.awaitingPairing = config.pairingCode.has_value();
  // The readable team name is preferred, then the id. With neither, the account stays empty and is
  // written as null.
  state.account = config.teamName ? config.teamName : config.teamId;
  if (!config.teamId)
    state.nextStep = next_step_text(kSlackNoTeam);
  else if (config.ownerChannelId)
    state.nextStep = std::nullopt;
  else if (config.pairingCode)
    state.nextStep = next_step_text(kSlackCodeOut);
  else
    state.nextStep = next_step_text(kSlackPair);
}

// There is no pairing code here, so awaitingPairing and account keep the values channel_state gave
// them.
void teams_channel_state(ChannelState& state) {
  const teams_remote::TeamsStatus status = teams_remote::teams_status_of();
  state.connected = status.microsoftConnected;
  state.paired = status.paired;
  state.enabled = status.enabled;
  // Enabling is tested before pairing, because it is channels.connect that looks for the
  // self-chat; asking for the self-chat first would skip that step. When all three hold, no hint
  // is set.
  if (!status.microsoftConnected)
    state.nextStep = next_step_text(kTeamsNoMicrosoft);
  else if (!status.enabled)
    state.nextStep = next_step_text(kTeamsDisabled);
  else if (!status.paired)
    state.nextStep = next_step_text(kTeamsNoSelfChat);
}

// For e-mail the paired flag means that a subject token exists, not that a user has sent a code.
// The send path relies on this flag as well.
void email_in_channel_state(ChannelState& state) {
  const email_remote::EmailInStatus status = email_remote::email_in_status_of();
  state.connected = status.microsoftConnected;
  state.paired = status.hasToken;
  state.enabled = status.enabled;
  state.account = status.ownerAddress;
  // The flag and the token are needed together: enabled without a token still asks for
  // channels.connect. This is the same test connect uses to answer "already connected", so the two
  // must change together, or the hint would ask for a call that does nothing.
  if (!status.microsoftConnected)
    state.nextStep = next_step_text(kEmailNoMicrosoft);
  else if (!(status.enabled && status.hasToken))
    state.nextStep = next_step_text(kEmailConnect);
}

}  // namespace

// Only the fact that a code is outstanding is written; the pairing code itself is not part of the
// state and so does not show up in a channel listing.
nlohmann::json channel_state_value(const ChannelState& state) {
  return {{"channelId", state.channelId},
          {"displayName", state.displayName},
          {"connected", state.connected},
          {"paired", state.paired},
          {"enabled", state.enabled},
          {"awaitingPairing", state.awaitingPairing},
          {"account", state_text_or_null(state.account)},
          {"nextStep", state_text_or_null(state.nextStep)}};
}

// oneTimeSecret is written in clear. It is filled when email-in mints its subject token and is
// null for the other channels, so this value should not be logged.
nlohmann::json channel_connect_result_value(const ChannelConnectResult& result) {
  return {{"state", channel_state_value(result.state)},
          {"oneTimeSecret", state_text_or_null(result.oneTimeSecret)},
          {"note", state_text_or_null(result.note)}};
}

// Dispatch is by id, not by auth model. A catalog entry without a branch here would come back with
// just its id and name filled in and no hint, and the send path would then refuse it as unpaired.
ChannelState channel_state(const ChannelCatalogEntry& entry) {
  ChannelState state{.channelId = std::string(entry.id), .displayName = std::string(entry.displayName)};
  if (entry.id == "telegram")
    telegram_channel_state(state);
  else if (entry.id == "slack")
    slack_channel_state(state);
  else if (entry.id == "teams")
    teams_channel_state(state);
  else if (entry.id == "email-in")
    email_in_channel_state(state);
  return state;
}

// Empty means that the spec could not be loaded, for whatever reason: connect turns that into an
// unknown channel and the list leaves the adapter out. An unreadable state file is milder, since
// the adapter is then shown with default state, as one without an owner.
std::optional<ChannelState> next_step_hint(std::string_view adapter_id) {
  auto spec = channel_adapters::load_adapter_spec(adapter_id);
  if (!spec) return std::nullopt;
  const channel_adapters::AdapterState adapter =
      channel_adapters::load_adapter_state(adapter_id).value_or(channel_adapters::AdapterState{});
  // Only whether a credential can be read matters here; its value goes out of scope at once.
  const bool connected = channel_adapters::adapter_credential(adapter_id).has_value();
  ChannelState state{.channelId = spec->id,
                     .displayName = spec->displayName,
                     .connected = connected,
                     .paired = adapter.ownerSender.has_value(),
                     .enabled = adapter.enabled,
                     .awaitingPairing = adapter.pairingCode.has_value(),
                     .account = adapter.ownerSender,
                     .nextStep = std::nullopt};
  // The credential comes first, as an adapter cannot be used without it even when an owner is
  // bound. The owner is tested before the receive block, so a send-only adapter whose owner is
  // already set gets no hint, while one without an owner is told that pairing cannot work for it.
  if (!connected)
    state.nextStep = "Ask the user for the " + spec->displayName + " credential and call channels.connect.";
  else if (adapter.ownerSender)
    state.nextStep = std::nullopt;
  else if (!spec->receive)
    state.nextStep = next_step_text(kAdapterSendOnly);
  else
    state.nextStep = next_step_text(kAdapterPair);
  return state;
}

// Built-in channels come first in catalog order, then the adapters in the order their ids are
// listed. If the ids cannot be listed, the result is the built-in channels alone, not an error.
std::vector<ChannelState> list_channel_states() {
  std::vector<ChannelState> states;
  // Room is reserved for the built-in channels only; the vector grows as needed for adapters.
  states.reserve(built_in_channels().size());
  for (const ChannelCatalogEntry& entry : built_in_channels()) states.push_back(channel_state(entry));
  const std::vector<std::string> ids = channel_adapters::list_adapter_ids().value_or(std::vector<std::string>{});
  for (const std::string& id : ids)
    if (std::optional<ChannelState> state = next_step_hint(id)) states.push_back(std::move(*state));
  return states;
}

}  // namespace orrivel::channels
