// The Telegram Bot API client: the request step, getMe and getUpdates, and the rejected-call rule.
#include <algorithm>
#include <string>

#include "bridge/channel_bridge.h"
#include "bridge/endpoint_validation.h"
#include "bridge/json_strict.h"
#include "bridge/model_client.h"
#include "bridge/telegram_remote.h"
#include "bridge/text.h"

namespace orrivel::telegram_remote {
namespace {

// Turns Bot API calls into typed results or into a TelegramError with a kind. Both
// telegram_api_get overloads take an outbound lease, hand it to telegram_api_request, parse the
// text that comes back and check the lease again before giving out a result. telegram_api_request
// builds the URL, sends it and turns a status outside 200 to 299 into a classified error. The
// parse functions share small record readers, in which the first bad field ends the whole parse. A
// refusal can arrive on two paths, as an HTTP status or as ok=false inside a 2xx reply, and each
// path has its own handling.
constexpr std::string_view kTelegramApiUrlVariable = "ORRIVEL_TELEGRAM_API_URL";
constexpr std::string_view kTelegramDefaultApiUrl = "https://api.telegram.org";
// The percent-encoded JSON array ["message"], which narrows getUpdates to the one kind of update
// that read_tg_update looks for.
constexpr std::string_view kTelegramUpdatesFilter = "&allowed_updates=%5B%22message%22%5D";

// Replies from the service: keys it adds later are skipped, and of a repeated key the last counts.
const json::ParseOptions kTelegramReplyParse{.refuse_duplicate_keys = false};

Result<TgUser> read_tg_user(const nlohmann::json& value) {
  if (!value.is_object()) return fail(json::invalid_type_error(value, "struct TgUser"));
  TgUser user;
  user.id = TRY(json::read_field<std::uint64_t>(value, "id"));
  user.username = TRY(json::read_optional_value<std::string>(value, "username"));
  user.first_name = TRY(json::read_optional_value<std::string>(value, "first_name"));
  return user;
}

Result<TgChat> read_tg_chat(const nlohmann::json& value) {
  if (!value.is_object()) return fail(json::invalid_type_error(value, "struct TgChat"));
  TgChat chat;
  chat.id = TRY(json::read_field<std::int64_t>(value, "id"));
  chat.type = TRY(json::read_optional_value<std::string>(value, "type"));
  chat.username = TRY(json::read_optional_value<std::string>(value, "username"));
  chat.first_name = TRY(json::read_optional_value<std::string>(value, "first_name"));
  return chat;
}

Result<TgMessage> read_tg_message(const nlohmann::json& value) {
  if (!value.is_object()) return fail(json::invalid_type_error(value, "struct TgMessage"));
  TgMessage message;
  // Without message_id the struct keeps its default value; the message is not refused for lacking
  // it.
  if (json::find_field(value, "message_id")) message.message_id = TRY(json::read_field<std::int64_t>(value, "message_id"));
  if (const nlohmann::json* from = json::find_present_field(value, "from")) message.from = TRY(read_tg_user(*from));
  const nlohmann::json* chat = json::find_field(value, "chat");
  // chat is the one field a message cannot do without: its id is both the address for replies and
  // what the owner check compares.
  if (!chat) return fail(json::missing_field_error("chat"));
  message.chat = TRY(read_tg_chat(*chat));
  message.text = TRY(json::read_optional_value<std::string>(value, "text"));
  return message;
}

Result<TgUpdate> read_tg_update(const nlohmann::json& value) {
  if (!value.is_object()) return fail(json::invalid_type_error(value, "struct TgUpdate"));
  TgUpdate update;
  update.update_id = TRY(json::read_field<std::int64_t>(value, "update_id"));
  // An update without a message is still a valid record, and handle_telegram_update passes over
  // it. A message that is there but malformed fails the update, and with it the whole batch.
  if (const nlohmann::json* message = json::find_present_field(value, "message")) update.message = TRY(read_tg_message(*message));
  return update;
}

Result<std::optional<TgResponseParameters>> read_tg_parameters(const nlohmann::json& object) {
  const nlohmann::json* value = json::find_present_field(object, "parameters");
  // Having no parameters is a success with an empty optional; only a value of the wrong shape is
  // an error.
  if (!value) return std::optional<TgResponseParameters>{};
  if (!value->is_object()) return fail(json::invalid_type_error(*value, "struct TgResponseParameters"));
  TgResponseParameters parameters;
  parameters.retry_after = TRY(json::read_optional_value<std::uint64_t>(*value, "retry_after"));
  return parameters;
}

// record serves the error text alone: a reply that is a bare array fails with a message naming,
// say, "struct TgErrorBody" as the expected type.
Result<nlohmann::json> parse_tg_object(std::string_view body, std::string_view record) {
  nlohmann::json doc = TRY(json::parse_strict(body, kTelegramReplyParse));
  if (!doc.is_object()) return fail(json::invalid_type_error(doc, "struct " + std::string(record)));
  return doc;
}

std::optional<std::uint64_t> tg_retry_after(const std::optional<TgResponseParameters>& parameters) {
  // Flattens two levels of absence: no parameters, and parameters without retry_after, both come
  // out as nullopt.
  return parameters ? parameters->retry_after : std::nullopt;
}

std::string tg_auth_rewording(const std::string& message) {
  return "Telegram rejected this bot token (" + message +
         "). Copy it again from @BotFather (/mybots → your bot → API Token) and paste the whole `<id>:<hash>` "
         "string; if you revoked it there, use the new one.";
}

// The token travels in the path: whatever a lower layer says, it never reaches a message.
TelegramError tg_scrubbed(TelegramError error, std::string_view token) {
  // An empty needle is found at every position, so without this return the loop below would insert
  // "<token>" without end.
  if (token.empty()) return error;
  for (std::size_t at = error.message.find(token); at != std::string::npos; at = error.message.find(token, at))
    error.message.replace(at, token.size(), "<token>");
  return error;
}

}  // namespace

// Reads the body of a non-2xx reply, which need not be JSON. A failure here is not fatal:
// telegram_api_request then works from the HTTP status alone.
Result<TgErrorBody> parse_tg_error_body(std::string_view body) {
  nlohmann::json doc = TRY(parse_tg_object(body, "TgErrorBody"));
  TgErrorBody out;
  out.error_code = TRY(json::read_optional_value<std::int64_t>(doc, "error_code"));
  out.description = TRY(json::read_optional_value<std::string>(doc, "description"));
  out.parameters = TRY(read_tg_parameters(doc));
  return out;
}

Result<TgGetMeResult> parse_tg_get_me(std::string_view body) {
  nlohmann::json doc = TRY(parse_tg_object(body, "TgGetMeResult"));
  TgGetMeResult out;
  // ok is required, so an object without it is a parse failure and cannot pass for a success.
  out.ok = TRY(json::read_field<bool>(doc, "ok"));
  if (const nlohmann::json* user = json::find_present_field(doc, "result")) out.result = TRY(read_tg_user(*user));
  out.description = TRY(json::read_optional_value<std::string>(doc, "description"));
  return out;
}

Result<TgGetUpdatesResult> parse_tg_get_updates(std::string_view body) {
  nlohmann::json doc = TRY(parse_tg_object(body, "TgGetUpdatesResult"));
  TgGetUpdatesResult out;
  out.ok = TRY(json::read_field<bool>(doc, "ok"));
  if (const nlohmann::json* list = json::find_present_field(doc, "result")) {
    if (!list->is_array()) return fail(json::invalid_type_error(*list, "a sequence"));
    std::vector<TgUpdate> updates;
    updates.reserve(list->size());
    // One malformed update makes TRY return from the function, so the caller gets either the full
    // list or an error, never part of a batch.
    for (const nlohmann::json& update : *list) updates.push_back(TRY(read_tg_update(update)));
    out.result = std::move(updates);
  }
  out.error_code = TRY(json::read_optional_value<std::int64_t>(doc, "error_code"));
  out.description = TRY(json::read_optional_value<std::string>(doc, "description"));
  out.parameters = TRY(read_tg_parameters(doc));
  return out;
}

// Picks the error kind from a numeric code, or from the text alone when known is false. Examples:
// 403 gives auth, 409 conflict, 429 rate_limited and 502 upstream; 400 gives auth if the
// description contains "unauthorized" in any letter case, else upstream.
std::string classify_telegram_http_error(bool known, std::int64_t code, std::string_view description) {
  const bool unauthorized = text::ascii_lower(description).find("unauthorized") != std::string::npos;
  if (!known) return unauthorized ? "auth" : "upstream";
  if (code == 401 || code == 403) return "auth";
  if (code == 409) return "conflict";
  if (code == 429) return "rate_limited";
  // Tested before the text, so a 5xx code stays upstream even if its description says
  // "unauthorized".
  if (code > 499) return "upstream";
  return unauthorized ? "auth" : "upstream";
}

TelegramResult<std::string> telegram_api_base() {
  return TRY(channel_bridge::bridge_api_base(kTelegramApiUrlVariable, kTelegramDefaultApiUrl));
}

TelegramResult<std::string> telegram_api_request(std::string_view token, std::string_view method_and_query,
                                                 const std::optional<std::string>& json_body,
                                                 std::chrono::seconds timeout, OutboundLease lease) {
  const std::string base = TRY(telegram_api_base());
  std::string url = base + "/bot" + std::string(token) + "/" + std::string(method_and_query);
  OutboundRequest request = json_body ? json_request(std::move(url), {}, *json_body) : OutboundRequest{std::move(url)};
  // The client consumes the lease it is given; this copy is the one checked after the reply.
  const OutboundLease watch = lease;
  auto sent = send_with_total_deadline(std::move(request), channel_bridge::bridge_outbound_limits(timeout), std::move(lease));
  if (!sent) return std::unexpected(tg_scrubbed(TelegramError(sent.error()), token));
  // A reply that arrives after the lease has stopped holding is discarded, even a good one.
  if (auto held = check_outbound_lease(watch); !held) return std::unexpected(TelegramError(held.error()));

  const OutboundResponse& response = *sent;
  if (response.status >= 200 && response.status <= 299) return text::lossy_utf8(response.body);

  auto body = parse_tg_error_body(response.body);
  // An error_code in the body wins over the status: HTTP 400 with error_code 429 is classed as
  // rate_limited. A 502 with an unreadable body falls back to code 502 and the text "Telegram API
  // returned HTTP 502".
  const std::int64_t code = body && body->error_code ? *body->error_code : std::int64_t{response.status};
  std::string message = body && body->description
                            ? *body->description
                            : "Telegram API returned HTTP " + std::to_string(response.status);
  // The order matters from here on: the kind is judged on the service's own text, an auth error is
  // then reworded around that text, and the token is replaced last so that the final wording is
  // covered too.
  std::string kind = classify_telegram_http_error(true, code, message);
  TelegramError error(std::move(kind), std::move(message));
  if (body) error.retry_after = tg_retry_after(body->parameters);
  if (error.kind == "auth") error.message = tg_auth_rewording(error.message);
  return std::unexpected(tg_scrubbed(std::move(error), token));
}

TelegramResult<TgUser> telegram_api_get(std::string_view token, const TgGetMe&) {
  OutboundLease lease = TRY(acquire_outbound_lease());
  const OutboundLease watch = lease;
  const std::string body = TRY(telegram_api_request(token, "getMe", std::nullopt, std::chrono::seconds(10), std::move(lease)));
  auto reply = parse_tg_get_me(body);
  if (!reply)
    return std::unexpected(telegram_error("parse", "getMe parse: " + reply.error().message + "; raw=" + raw_body_excerpt(body)));
  // With ok=false the kind is auth whatever the description says, since TgGetMeResult carries no
  // error code to classify.
  if (!reply->ok) return std::unexpected(telegram_error("auth", reply->description.value_or("auth failed")));
  TRY(check_outbound_lease(watch));
  if (!reply->result) return std::unexpected(telegram_error("upstream", "getMe returned no user"));
  return std::move(*reply->result);
}

TelegramResult<std::vector<TgUpdate>> telegram_api_get(std::string_view token, const TgGetUpdates& method) {
  OutboundLease lease = TRY(acquire_outbound_lease());
  const OutboundLease watch = lease;
  const std::string query = "getUpdates?offset=" + std::to_string(method.offset) +
                            "&timeout=" + std::to_string(method.timeout_secs) + std::string(kTelegramUpdatesFilter);
  // The deadline for the whole request must outlast the long poll, or an idle poll would end as a
  // failure. It is the poll time plus 5 seconds, with a floor of 15: a timeout of 30 gives 35, and
  // a timeout of 0 gives 15.
  const std::uint64_t deadline = std::max<std::uint64_t>(method.timeout_secs + 5, 15);
  const std::string body = TRY(telegram_api_request(token, query, std::nullopt,
                                                    std::chrono::seconds(static_cast<std::int64_t>(deadline)),
                                                    std::move(lease)));
  auto reply = parse_tg_get_updates(body);
  if (!reply)
    return std::unexpected(
        telegram_error("parse", "getUpdates parse: " + reply.error().message + "; raw=" + raw_body_excerpt(body)));
  if (!reply->ok) {
    std::string message = reply->description.value_or("getUpdates failed");
    // Without an error_code, known is false and the passed 0 is ignored, so the outcome can only
    // be auth or upstream.
    std::string kind = classify_telegram_http_error(reply->error_code.has_value(), reply->error_code.value_or(0), message);
    TelegramError error(std::move(kind), std::move(message));
    error.retry_after = tg_retry_after(reply->parameters);
    return std::unexpected(std::move(error));
  }
  TRY(check_outbound_lease(watch));
  // ok=true without a result counts as an empty batch here, whereas getMe treats the same case as
  // an error.
  if (!reply->result) return std::vector<TgUpdate>{};
  return std::move(*reply->result);
}

}  // namespace orrivel::telegram_remote
