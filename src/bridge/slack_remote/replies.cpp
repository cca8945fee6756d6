// What the bridge says in Slack: the owner binding, chat.postMessage under a lease, the guarded
// post, the receipted reply, and the two operations on the owner relationship (minting a pairing
// code, forgetting the owner conversation's history).
#include <string>

#include "bridge/channel_bridge.h"
#include "bridge/channel_routing.h"
#include "bridge/clock.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/channel_replies.h"
#include "bridge/slack_remote.h"

namespace orrivel::slack_remote {
namespace {

std::string slack_post_body(std::string_view channel_id, std::string_view text) {
  nlohmann::ordered_json body;
  body["channel"] = std::string(channel_id);
  body["text"] = std::string(text);
  body["unfurl_links"] = false;
  body["unfurl_media"] = false;
  return json::dump_compact(body);
}

}  // namespace

Result<std::optional<OwnerBinding>> slack_owner_binding() {
  const SlackConfig config = TRY(load_config());
  if (!config.enabled || !config.teamId || !config.ownerUserId || !config.ownerChannelId || !config.bindingGeneration)
    return std::optional<OwnerBinding>();
  return std::optional<OwnerBinding>(
      OwnerBinding{"slack:" + *config.teamId + ":" + *config.ownerUserId, *config.bindingGeneration});
}

Status slack_post_message(std::string_view token, std::string_view channel_id, std::string_view text,
                          const OutboundLease& lease) {
  const std::string outgoing = channel_routing::outgoing_channel_text(text);
  const std::string body = TRY(slack_api_post_json(token, "chat.postMessage", slack_post_body(channel_id, outgoing), lease));
  auto reply = parse_slack_post_message(body);
  if (!reply) return fail("parse", "chat.postMessage parse: " + reply.error().message);
  // Slack's refusals of a post are not sorted into kinds: the words are the answer.
  if (!reply->ok) return fail("upstream", reply->error.value_or("chat.postMessage failed"));
  // The message is in the conversation; a halt that struck meanwhile is still the answer.
  TRY(check_outbound_lease(lease));
  return {};
}

Status slack_send_guarded(std::string_view token, std::string_view channel_id, std::string_view text) {
  const OutboundLease lease = TRY(acquire_outbound_lease());
  return slack_post_message(token, channel_id, text, lease);
}

Status reply_slack_with_receipt(const SlackReply& reply) {
  const std::optional<OwnerBinding> binding = TRY(slack_owner_binding());
  if (!binding) return fail("invalid", "Slack owner binding is not active");
  const local_tool_broker::ChannelReplyEffect effect{binding->principal, binding->bindingGeneration, reply.requestId,
                                                     reply.kind,         reply.text,                  reply.sourceText};
  const local_tool_broker::ReplyEffectContext prepared = TRY(local_tool_broker::prepare_channel_reply(
      effect, RequestIngress::paired_slack, channel_bridge::bridge_credential_sources().reply));
  return local_tool_broker::race_channel_reply(prepared, [&](const OutboundLease& lease) {
    return slack_post_message(reply.botToken, reply.channelId, reply.text, lease);
  });
}

void clear_slack_channel_history(const SlackConfig& config) {
  if (config.ownerChannelId) channel_routing::clear_channel_history("slack:" + *config.ownerChannelId);
}

Result<std::string> generate_slack_pairing_code() {
  auto loaded = load_config();
  SlackConfig config = loaded ? std::move(*loaded) : SlackConfig{};
  if (!config.teamId) return fail("invalid", std::string(kSlackNotConnectedForPairing));
  std::string code = pairing_budget::generate_pairing_code();
  config.pairingCode = code;
  config.pairingCodeIssuedAt = now_secs();
  config.pairingFailedAttempts = 0;
  config.pairingAttempts.clear();
  // The old owner's history goes only once the unbinding is saved: a failed save keeps both.
  SlackConfig previous_owner;
  previous_owner.ownerChannelId = config.ownerChannelId;
  config.ownerUserId.reset();
  config.ownerChannelId.reset();
  config.lastTs.reset();
  TRY(save_slack_config(config));
  clear_slack_channel_history(previous_owner);
  return code;
}

}  // namespace orrivel::slack_remote
