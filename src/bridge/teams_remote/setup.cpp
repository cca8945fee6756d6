// Turning the Teams channel on: the chat permission, the person's self-chat, the binding and the
// loop.
#include <string>

#include "bridge/channel_routing.h"
#include "bridge/clock.h"
#include "bridge/microsoft_graph.h"
#include "bridge/secure_random.h"
#include "bridge/teams_remote.h"

namespace orrivel::teams_remote {

// Each step returns early on failure, and the configuration is written only after the permission,
// the person's id and the self-chat are all known, so a failure before that leaves the stored
// binding as it was.
Result<TeamsStatus> setup_teams_channel() {
  // A load error counts as a default record here, so it does not end the set-up by itself.
  const TeamsConfig current = load_config().value_or(TeamsConfig{});
  if (teams_configured(current))
    return fail(invalid_error(std::string(kTeamsAlreadyConfiguredText)));

  OutboundLease lease = TRY(acquire_outbound_lease());
  // Only the kind "not_connected" becomes an instruction for the agent; other token errors go out
  // as upstream errors with their kind and message.
  auto tokens = microsoft_graph::microsoft_access_token(lease);
  if (!tokens && tokens.error().kind == "not_connected")
    return fail(invalid_error(
        "Ask the user to complete Microsoft OAuth in Settings \u2192 Microsoft account. Teams rides on that "
        "connection; once it is connected, call channels.connect for teams again."));
  if (!tokens) return fail(upstream_error(tokens.error().kind + " " + tokens.error().message));

  if (!microsoft_graph::has_chat_scope(*tokens)) {
    auto consented = microsoft_graph::microsoft_oauth_connect({"Chat.ReadWrite"});
    // A refused consent and a failed save fold into one status, so both are answered with the
    // "consent flow: " prefix.
    Status stored = consented ? microsoft_graph::save_microsoft_tokens(*consented) : Status(fail(consented.error()));
    if (!stored) return fail(upstream_error("consent flow: " + stored.error().kind + " " + stored.error().message));
  }

  const microsoft_graph::GraphResponse me = TRY(microsoft_graph::graph_get("/me?$select=id"));
  auto me_id = microsoft_graph::decode_graph_me_id(me.body);
  if (!me_id) return fail(upstream_error("/me parse: " + me_id.error().message));
  // An answer can parse and still hold no id, hence the second check before the dereference.
  if (!me_id->id) return fail(upstream_error("/me returned no id"));
  const std::string person = *me_id->id;

  const microsoft_graph::GraphResponse chats_page =
      TRY(microsoft_graph::graph_get("/me/chats?$expand=members&$top=50"));
  auto chats = decode_graph_chat_list(chats_page.body);
  if (!chats) return fail(upstream_error("/me/chats parse: " + chats.error().message));
  const std::optional<std::string> self_chat = choose_self_chat(*chats, person);
  if (!self_chat)
    return fail(invalid_error(
        "Couldn't find your Teams self-chat. Ask the user to open Microsoft Teams, search for their own name, and "
        "send themselves any message (it becomes the notes-to-self chat), then call channels.connect for teams "
        "again."));

  // Generation and watermark are made once, outside bind, so a second run of it writes the same
  // values.
  const std::string generation = random_hex(16);
  // Messages written before now are never acted on.
  const std::string watermark = format_iso8601_secs(static_cast<std::int64_t>(now_secs()));
  auto bind = [&](TeamsConfig& fresh) -> Status {
    // Must come before selfChatId is overwritten: the history to clear belongs to the previously
    // stored chat.
    channel_routing::clear_teams_channel_history(fresh.selfChatId);
    fresh.enabled = true;
    fresh.selfChatId = *self_chat;
    fresh.ownerUserId = person;
    fresh.bindingGeneration = generation;
    fresh.lastSeen = watermark;
    return {};
  };
  if (!update_teams_config(bind)) {
    // An unreadable file does not stop the set-up: the bound record replaces it. (A save that
    // failed on a readable file is tried once more the same way, and its error answered.)
    TeamsConfig bound = load_config().value_or(TeamsConfig{});
    TRY(bind(bound));
    TRY(save_teams_config(bound));
  }

  // Reached only after one of the two saves succeeded.
  start();
  return teams_status_of();
}

}  // namespace orrivel::teams_remote
