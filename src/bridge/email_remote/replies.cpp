// The e-mail-in channel's answers: the receipted reply on the owner's mail thread, and the memory
// of what Graph accepted so that those replies, back in the inbox, are not answered again.
#include <deque>
#include <mutex>
#include <string>

#include "bridge/channel_bridge.h"
#include "bridge/channel_routing.h"
#include "bridge/email_remote.h"
#include "bridge/email_remote/internal.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/channel_replies.h"
#include "bridge/microsoft_graph.h"
#include "bridge/teams_remote.h"

namespace orrivel::email_remote {
namespace {

struct AcceptedReplies {
  std::mutex lock;
  std::deque<std::string> texts;  // oldest first
};

// Never destroyed: a job runner may still reply while the process ends.
AcceptedReplies& accepted_replies() {
  static auto* replies = new AcceptedReplies();
  return *replies;
}

std::string email_reply_body(std::string_view text) {
  nlohmann::ordered_json body;
  body["comment"] = std::string(text);
  return json::dump_compact(body);
}

}  // namespace

namespace detail {

void remember_accepted_reply(std::string_view sent_text) {
  std::string collapsed = teams_remote::collapse_text_lines(sent_text);
  if (collapsed.empty()) return;
  AcceptedReplies& replies = accepted_replies();
  std::lock_guard hold(replies.lock);
  replies.texts.push_back(std::move(collapsed));
  while (replies.texts.size() > kRememberedReplies) replies.texts.pop_front();
}

bool is_echo_of_own_reply(std::string_view message_text) {
  const std::string text = teams_remote::collapse_text_lines(message_text);
  if (text.empty()) return false;
  AcceptedReplies& replies = accepted_replies();
  std::lock_guard hold(replies.lock);
  for (const std::string& sent : replies.texts) {
    if (text == sent) return true;
    if (text.size() > sent.size() && text.starts_with(sent) && text[sent.size()] == '\n') return true;
  }
  return false;
}

}  // namespace detail

Status reply_email_with_receipt(const EmailReply& reply) {
  const std::string path = "/me/messages/" + TRY(microsoft_graph::graph_id_segment(reply.messageId)) + "/reply";
  const std::optional<OwnerBinding> binding = TRY(email_owner_binding());
  if (!binding) return fail(invalid_error("Email owner binding is not active"));
  const local_tool_broker::ChannelReplyEffect effect{binding->principal, binding->bindingGeneration, reply.messageId,
                                                     reply.kind,         reply.text,                  reply.sourceText};
  const local_tool_broker::ReplyEffectContext prepared = TRY(local_tool_broker::prepare_channel_reply(
      effect, RequestIngress::paired_email, channel_bridge::bridge_credential_sources().reply));
  return local_tool_broker::race_channel_reply(prepared, [&](OutboundLease lease) -> Status {
    const std::string text = channel_routing::outgoing_channel_text(reply.text);
    TRY(microsoft_graph::graph_post_json(lease, path, email_reply_body(text)));
    // Remembered once Graph took it, even if the halt strikes next: the copy is on its way back.
    detail::remember_accepted_reply(text);
    TRY(check_outbound_lease(lease));
    return {};
  });
}

}  // namespace orrivel::email_remote
