// What the system says in the Teams self-chat: the post with the ledger of its own message ids,
// and the receipted reply to the bound owner.
#include <string>

#include "bridge/channel_bridge.h"
#include "bridge/channel_routing.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/channel_replies.h"
#include "bridge/microsoft_graph.h"
#include "bridge/teams_remote.h"

namespace orrivel::teams_remote {
namespace {

std::string teams_post_body(std::string_view text) {
  nlohmann::ordered_json content;
  content["contentType"] = "text";
  content["content"] = std::string(text);
  nlohmann::ordered_json body;
  body["body"] = std::move(content);
  return json::dump_compact(body);
}

// The `id` of Graph's answer about the posted message; none when the answer is not a JSON object
// or holds no text id.
std::optional<std::string> sent_message_id(std::string_view answer) {
  auto doc = json::parse_strict(answer);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto id = json::read_optional_field<std::string>(*doc, "id");
  if (!id) return std::nullopt;
  return std::move(id->value);
}

void remember_sent_id(const std::string& id) {
  // A read that fails writes nothing; a failed save loses only the id, the message is out.
  (void)update_teams_config([&](TeamsConfig& config) -> Status {
    config.sentLedger.push_back(id);
    if (config.sentLedger.size() > kSentLedgerMax)
      config.sentLedger.erase(config.sentLedger.begin(),
                              config.sentLedger.end() - static_cast<std::ptrdiff_t>(kSentLedgerMax));
    return {};
  });
}

}  // namespace

Status post_teams_message(std::string_view chat_id, std::string_view text, OutboundLease& lease) {
  const std::string body = teams_post_body(channel_routing::outgoing_channel_text(text));
  const std::string path = "/chats/" + TRY(microsoft_graph::graph_id_segment(chat_id)) + "/messages";
  const microsoft_graph::GraphResponse answer = TRY(microsoft_graph::graph_post_json(lease, path, body));
  TRY(check_outbound_lease(lease));
  if (const std::optional<std::string> id = sent_message_id(answer.body)) {
    TRY(check_outbound_lease(lease));
    remember_sent_id(*id);
  }
  TRY(check_outbound_lease(lease));
  return {};
}

Status reply_teams_with_receipt(const TeamsReply& reply) {
  // Refused before anything is prepared or recorded: an id that cannot be a path segment.
  TRY(microsoft_graph::graph_id_segment(reply.chatId));
  const std::optional<OwnerBinding> binding = TRY(teams_owner_binding());
  if (!binding) return fail(io_error("Teams owner binding is not active"));
  const local_tool_broker::ChannelReplyEffect effect{binding->principal, binding->bindingGeneration, reply.requestId,
                                                     reply.kind,         reply.text,                  reply.sourceText};
  const local_tool_broker::ReplyEffectContext prepared = TRY(local_tool_broker::prepare_channel_reply(
      effect, RequestIngress::paired_teams, channel_bridge::bridge_credential_sources().reply));
  return local_tool_broker::race_channel_reply(prepared, [&](OutboundLease lease) -> Status {
    return post_teams_message(reply.chatId, reply.text, lease);
  });
}

}  // namespace orrivel::teams_remote
