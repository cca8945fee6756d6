// The agent's Telegram tools and the unreceipted send to the owner they share with the channel
// hub and the start-up notices.
#include "bridge/local_tool_host.h"
#include "bridge/runtime.h"
#include "bridge/telegram_remote.h"
#include "bridge/text.h"

namespace orrivel::telegram_remote {

TelegramResult<TelegramDelivery> send_telegram_for_channel(std::string_view text) {
  const OutboundLease lease = TRY(acquire_outbound_lease());
  const TelegramConfig config = TRY(load_config());
  if (!config.ownerChatId) return std::unexpected(telegram_error("not_paired", std::string(kTelegramNotPairedSentence)));
  if (!config.enabled) return std::unexpected(telegram_error("disabled", std::string(kTelegramDisabledSentence)));
  if (!config.botUsername)
    return std::unexpected(telegram_error("invalid", std::string(kTelegramNotConnectedSentence)));
  TelegramReply reply;
  reply.botToken = TRY(load_telegram_bot_token(*config.botUsername));
  reply.chatId = *config.ownerChatId;
  reply.text = std::string(text);
  const std::uint64_t chars = text::scalar_count(text);
  TRY(check_outbound_lease(lease));
  TRY(telegram_send_text(reply, lease));
  // The text has gone out; a halt that struck meanwhile is still reported as the halt.
  TRY(check_outbound_lease(lease));
  return TelegramDelivery{true, reply.chatId, chars};
}

nlohmann::json telegram_delivery_json(const TelegramDelivery& delivery) {
  nlohmann::json out = nlohmann::json::object();
  out["delivered"] = delivery.delivered;
  out["chatId"] = delivery.chatId;
  out["chars"] = delivery.chars;
  return out;
}

Result<nlohmann::json> telegram_status_tool(const local_tool_host::HostPin& pin) {
  TRY(local_tool_host::verify_host_pin(pin));
  auto config = load_config();
  const nlohmann::ordered_json record = telegram_status_json(telegram_status_of(config ? *config : TelegramConfig{}));
  // A value, so its keys come out sorted, unlike the page's record.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : record.items()) out[key] = nlohmann::json::parse(value.dump());
  return out;
}

Result<nlohmann::json> telegram_notify_tool(const local_tool_host::HostPin& pin, std::string_view text) {
  TRY(local_tool_host::verify_host_pin(pin));
  // The send waits on the Bot API for up to its deadline per part: on a pool worker the scope
  // gives up the worker's place meanwhile; on any other thread it does nothing and the call
  // simply waits there.
  const runtime::BlockingScope blocking;
  auto delivered = send_telegram_for_channel(text);
  if (!delivered) return fail(delivered.error().kind, delivered.error().message);
  return telegram_delivery_json(*delivered);
}

}  // namespace orrivel::telegram_remote
