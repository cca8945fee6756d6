// What the bridge says in Telegram: the owner binding, the split into parts, the sendMessage
// calls under a lease, the guarded send and the receipted reply.
#include <string>

#include "bridge/channel_routing.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/channel_replies.h"
#include "bridge/telegram_remote.h"
#include "bridge/text.h"

namespace orrivel::telegram_remote {
namespace {

// Applies to one sendMessage call, not to a whole reply: a text split into three parts may wait up
// to 45 seconds.
constexpr std::chrono::seconds kSendMessageDeadline{15};

bool blank_text(std::string_view text) { return text::trim(text).empty(); }

// The text without its trailing White_Space.
std::string_view trim_trailing_white_space(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  // For blank text trim returns an empty view at the end of the input, so the sum below would
  // equal text.size() and hand back all the white space.
  if (trimmed.empty()) return {};
  // The difference counts the leading white-space bytes, which are kept: for "  hi \n" it is 2,
  // plus 2 for "hi", so the first four bytes remain.
  const std::size_t end = static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size();
  return text.substr(0, end);
}

// Where the window of the rest is cut: just after its last paragraph break, line break or space
// that lies far enough in, else at the window's end.
std::size_t telegram_cut_point(std::string_view window) {
  // The marks are tried by preference, not by position: a paragraph break at byte 3000 beats a
  // space at byte 3900, as long as 3002 reaches kTelegramMinBreakBytes.
  for (std::string_view mark : {std::string_view("\n\n"), std::string_view("\n"), std::string_view(" ")}) {
    const std::size_t at = window.rfind(mark);
    if (at != std::string_view::npos && at + mark.size() >= kTelegramMinBreakBytes) return at + mark.size();
  }
  return window.size();
}

std::string send_message_body(std::int64_t chat_id, std::string_view text) {
  nlohmann::ordered_json body;
  body["chat_id"] = chat_id;
  body["text"] = std::string(text);
  body["disable_web_page_preview"] = true;
  return json::dump_compact(body);
}

TelegramResult<void> send_telegram_part(const TelegramReply& reply, std::string_view part, const OutboundLease& lease) {
  TRY(telegram_api_request(reply.botToken, "sendMessage", send_message_body(reply.chatId, part), kSendMessageDeadline,
                           OutboundLease(lease)));
  return {};
}

}  // namespace

// A config that fails to load is an error; a disabled or incomplete binding is an empty optional.
TelegramResult<std::optional<OwnerBinding>> telegram_owner_binding() {
  const TelegramConfig config = TRY(load_config());
  if (!config.enabled || !config.ownerUserId || !config.bindingGeneration) return std::optional<OwnerBinding>();
  return std::optional<OwnerBinding>(OwnerBinding{"telegram:" + std::to_string(*config.ownerUserId), *config.bindingGeneration});
}

std::vector<std::string> telegram_text_parts(std::string_view text) {
  // Short text, even empty or blank, comes back unchanged as one part. The loop below drops blank
  // parts, so long blank text gives no parts.
  if (text::scalar_count(text) <= kTelegramPartScalars) return {std::string(text)};
  std::vector<std::string> parts;
  std::string_view rest = text;
  while (true) {
    const std::string_view window = text::cut_scalars(rest, kTelegramPartScalars);
    if (window.size() == rest.size()) {
      if (!blank_text(rest)) parts.emplace_back(rest);
      break;
    }
    const std::size_t cut = telegram_cut_point(window);
    if (const std::string_view part = trim_trailing_white_space(rest.substr(0, cut)); !part.empty())
      parts.emplace_back(part);
    // Removes the untrimmed cut, so white space trimmed off this part does not reappear at the
    // head of the next.
    rest.remove_prefix(cut);
    while (rest.starts_with('\n')) rest.remove_prefix(1);
  }
  return parts;
}

TelegramResult<void> telegram_send_text(const TelegramReply& reply, const OutboundLease& lease) {
  TRY(check_outbound_lease(lease));
  // Converted before the split, so that the part limit applies to the text that is really sent.
  const std::string text = channel_routing::outgoing_channel_text(reply.text);
  for (const std::string& part : telegram_text_parts(text)) {
    TRY(send_telegram_part(reply, part, lease));
    // A lease that fails here stops the remaining parts, but parts already sent stay sent. After
    // the last part this can still return an error although the whole text has gone out.
    TRY(check_outbound_lease(lease));
  }
  return {};
}

TelegramResult<void> telegram_send_guarded(const TelegramReply& reply) {
  const OutboundLease lease = TRY(acquire_outbound_lease());
  return telegram_send_text(reply, lease);
}

TelegramResult<void> reply_telegram_with_receipt(const TelegramReply& reply) {
  const std::optional<OwnerBinding> binding = TRY(telegram_owner_binding());
  if (!binding) return std::unexpected(telegram_error("not_paired", "Telegram owner binding is not active"));
  const local_tool_broker::ChannelReplyEffect effect{binding->principal, binding->bindingGeneration, reply.requestId,
                                                     reply.kind,         reply.text,                  reply.sourceText};
  auto prepared = local_tool_broker::prepare_channel_reply(effect, RequestIngress::paired_telegram,
                                                           channel_bridge::bridge_credential_sources().reply);
  if (!prepared) return std::unexpected(TelegramError(prepared.error()));
  // The lease comes from race_channel_reply, so none is acquired here, unlike in
  // telegram_send_guarded.
  return local_tool_broker::race_channel_reply(
      *prepared, [&](const OutboundLease& lease) { return telegram_send_text(reply, lease); });
}

}  // namespace orrivel::telegram_remote
