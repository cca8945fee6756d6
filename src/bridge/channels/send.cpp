/*
 * Delivers the agent's text to the owner bound to a channel. After the effect gate, a built-in id
 * must show a bound owner before its own sender runs, while other ids go straight to the adapter
 * sender. The Slack and Teams senders take an outbound lease first and pass it down to the post,
 * so that a halt can stop a message on its way. Success is reported only once the chosen sender
 * has returned without an error.
 */
#include "bridge/channel_adapters.h"
#include "bridge/channels.h"
#include "bridge/input_halt.h"
#include "bridge/slack_remote.h"
#include "bridge/teams_remote.h"
#include "bridge/telegram_remote.h"
#include "bridge/text.h"

namespace orrivel::channels {
namespace {

// These are the machine-readable kinds. not_paired comes from the shared owner test, invalid from
// the Slack and Teams configuration tests after it, and send_not_supported from a channel that has
// no sender.
constexpr std::string_view kSendNotPaired = "not_paired";
constexpr std::string_view kSendNotSupported = "send_not_supported";
constexpr std::string_view kSendInvalid = "invalid";

constexpr std::string_view kSendSlackNotPaired =
    "Slack is not paired. Call channels.pair for slack, give the code to the user to send to the app in a Slack "
    "direct message, then call channels.list to confirm pairing.";
constexpr std::string_view kSendSlackDisabled =
    "Slack is disabled. Ask the user for the Bot User OAuth Token from their Slack app, call channels.connect for "
    "slack, then call channels.list to confirm it is enabled.";
constexpr std::string_view kSendSlackNotConnected =
    "Slack bot is not connected. Ask the user for the Bot User OAuth Token from their Slack app, call "
    "channels.connect for slack, then call channels.list to verify.";
constexpr std::string_view kSendTeamsDisabled =
    "Teams is disabled. Call channels.connect for teams, then call channels.list to confirm it is enabled.";
constexpr std::string_view kSendTeamsNoSelfChat =
    "Teams has no self-chat yet; ask the user to message themselves in Teams, then call channels.connect for teams "
    "again";

Status send_adapter_owner(std::string_view id, std::string_view text) {
  auto sent = channel_adapters::send_via_adapter(id, text);
  if (sent) return {};
  // Only a missing adapter becomes the unknown channel; every other failure keeps its words.
  return fail(channel_adapters::adapter_file_error(id, {sent.error().kind, sent.error().message}));
}

Status send_telegram_owner(std::string_view text) {
  auto sent = telegram_remote::send_telegram_for_channel(text);
  // The bridge's retry delay means nothing to the agent's tool result.
  if (!sent) return fail(sent.error().kind, sent.error().message);
  return {};
}

// The lease is taken before the configuration and token are read, so a halt during those reads is
// noticed by the check that follows them. Moving the acquire down to the post would lose that.
Status send_slack_owner(std::string_view text) {
  const OutboundLease lease = TRY(acquire_outbound_lease());
  const slack_remote::SlackConfig config = TRY(slack_remote::load_config());
  // The owner was tested by the caller, but from an earlier read of the configuration. This read
  // is the one whose values are used, so each optional is tested again before it is dereferenced.
  if (!config.ownerChannelId) return fail(std::string(kSendInvalid), std::string(kSendSlackNotPaired));
  if (!config.enabled) return fail(std::string(kSendInvalid), std::string(kSendSlackDisabled));
  if (!config.teamId) return fail(std::string(kSendInvalid), std::string(kSendSlackNotConnected));
  // The token is looked up by team id, which is why a missing team has to be refused first.
  const std::string token = TRY(slack_remote::load_slack_bot_token(*config.teamId));
  // Last point at which a halt can stop the send before the message is handed to Slack.
  TRY(check_outbound_lease(lease));
  TRY(slack_remote::slack_post_message(token, *config.ownerChannelId, text, lease));
  // Slack may hold the message already; a halt that came meanwhile is still the answer.
  TRY(check_outbound_lease(lease));
  return {};
}

Status send_teams_owner(std::string_view text) {
  OutboundLease lease = TRY(acquire_outbound_lease());
  // An unreadable configuration is one never set up, as the channel list reads it.
  const teams_remote::TeamsConfig config = teams_remote::load_config().value_or(teams_remote::TeamsConfig{});
  // Being paired does not imply being enabled, so a Teams channel with a known self-chat can still
  // stop here.
  if (!config.enabled) return fail(std::string(kSendInvalid), std::string(kSendTeamsDisabled));
  if (!config.selfChatId) return fail(std::string(kSendInvalid), std::string(kSendTeamsNoSelfChat));
  return teams_remote::post_teams_message(*config.selfChatId, text, lease);
}

Status send_built_in(const ChannelCatalogEntry& entry, std::string_view text) {
  // The owner comes first, so an unpaired channel never reports what else it lacks.
  const ChannelState state = channel_state(entry);
  // The state's hint is appended, so a connected Telegram bot with no owner and no code answers
  // "Telegram has no owner bound yet. Call channels.pair to mint a code...". A state without a
  // hint adds nothing.
  if (!state.paired)
    return fail(std::string(kSendNotPaired),
                std::string(entry.displayName) + " has no owner bound yet. " + state.nextStep.value_or(""));
  if (entry.id == "telegram") return send_telegram_owner(text);
  if (entry.id == "slack") return send_slack_owner(text);
  if (entry.id == "teams") return send_teams_owner(text);
  // With the present catalog only email-in gets here, and only when it holds a subject token;
  // without one it has already been answered as not_paired.
  return fail(std::string(kSendNotSupported), std::string(entry.id) + " is inbound only; use mail.send to send email");
}

}  // namespace

// A failure in either branch returns at once through TRY, so the record with delivered set to true
// is built only after a send that succeeded.
Result<nlohmann::json> send_to_channel(std::string_view channel_id, std::string_view text) {
  TRY(effect_gate());
  if (const ChannelCatalogEntry* entry = find_built_in_channel(channel_id))
    TRY(send_built_in(*entry, text));
  else
    TRY(send_adapter_owner(channel_id, text));
  // The agent's text as it gave it, before any sender cleaned, split or replaced it.
  return channel_tool_result(
      {{"channelId", std::string(channel_id)}, {"delivered", true}, {"chars", text::scalar_count(text)}});
}

Result<nlohmann::json> channels_send_tool(const HostPin& pin, std::string_view channel_id, std::string_view text) {
  return run_channel_tool(pin, "send", [&] {
    // Both arguments are copied into the closure, which therefore owns the text it sends and does
    // not rely on the caller's views.
    return [channel_id = std::string(channel_id), text = std::string(text)]() {
      return send_to_channel(channel_id, text);
    };
  });
}

}  // namespace orrivel::channels
