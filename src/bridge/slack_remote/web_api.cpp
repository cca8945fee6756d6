// The Slack Web API client: the two request shapes, the send step, the reply records, the error
// kinds of Slack's error strings and the history request.
#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "bridge/channel_bridge.h"
#include "bridge/json_strict.h"
#include "bridge/slack_remote.h"
#include "bridge/text.h"

namespace orrivel::slack_remote {
namespace {

constexpr std::string_view kSlackApiUrlVariable = "ORRIVEL_SLACK_API_URL";
constexpr std::string_view kSlackDefaultApiUrl = "https://slack.com";
constexpr std::chrono::seconds kSlackRequestDeadline{15};

// Replies from the service: keys it adds later are skipped, and of a repeated key the last counts.
const json::ParseOptions kSlackReplyParse{.refuse_duplicate_keys = false};

// One row of the table below: an error string as Slack sends it, and the error kind this program
// reports for it.
struct SlackErrorClass {
  std::string_view error;
  std::string_view kind;
};

// Strings that have no row here end up as upstream in slack_error_kind. The size must equal the
// number of rows: a larger one would leave blank rows at the end, and a blank row matches an empty
// error string.
constexpr std::array<SlackErrorClass, 11> kSlackErrorClasses{{
    {"not_authed", "auth"},
    {"invalid_auth", "auth"},
    {"token_revoked", "auth"},
    {"token_expired", "auth"},
    {"account_inactive", "auth"},
    {"ratelimited", "rate_limited"},
    {"rate_limited", "rate_limited"},
    {"missing_scope", "invalid"},
    {"no_permission", "invalid"},
    {"not_in_channel", "invalid"},
    {"channel_not_found", "invalid"},
}};

// The first step of each reply parser below. The record name serves only the error text, so a
// reply that is an array or a bare string is reported against the struct it should have filled.
Result<nlohmann::json> parse_slack_object(std::string_view body, std::string_view record) {
  nlohmann::json doc = TRY(json::parse_strict(body, kSlackReplyParse));
  if (!doc.is_object()) return fail(json::invalid_type_error(doc, "struct " + std::string(record)));
  return doc;
}

// A list member that may be missing or null (both the empty list).
template <class T, class ReadOne>
Result<std::vector<T>> read_slack_list(const nlohmann::json& object, std::string_view key, ReadOne read_one) {
  std::vector<T> out;
  const nlohmann::json* list = json::find_field(object, key);
  // A refused call need not carry its list, so absence is no failure here: the parser goes on to
  // read the error string that explains the refusal.
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return fail(json::invalid_type_error(*list, "a sequence"));
  out.reserve(list->size());
  // One item that cannot be read fails the whole list; no partial list is returned.
  for (const nlohmann::json& item : *list) out.push_back(TRY(read_one(item)));
  return out;
}

Result<SlackIm> read_slack_im(const nlohmann::json& value) {
  if (!value.is_object()) return fail(json::invalid_type_error(value, "struct SlackIm"));
  SlackIm im;
  // The id is read as a required field, the user as an optional one.
  im.id = TRY(json::read_field<std::string>(value, "id"));
  im.user = TRY(json::read_optional_value<std::string>(value, "user"));
  return im;
}

Result<SlackMessage> read_slack_message(const nlohmann::json& value) {
  if (!value.is_object()) return fail(json::invalid_type_error(value, "struct SlackMessage"));
  SlackMessage message;
  // Every field is optional, so an empty object still gives a message, with nothing set.
  message.ts = TRY(json::read_optional_value<std::string>(value, "ts"));
  message.type = TRY(json::read_optional_value<std::string>(value, "type"));
  message.subtype = TRY(json::read_optional_value<std::string>(value, "subtype"));
  message.bot_id = TRY(json::read_optional_value<std::string>(value, "bot_id"));
  message.user = TRY(json::read_optional_value<std::string>(value, "user"));
  message.text = TRY(json::read_optional_value<std::string>(value, "text"));
  return message;
}

// The record read, its failure worded with the method's prefix, and ok false turned into the
// error of Slack's error string (or the method's fallback).
template <class Record>
Result<Record> interpret_slack_reply(Result<Record> parsed, std::string_view method, std::string_view fallback) {
  // The parse failure is handled first because ok exists only in a parsed record. For auth.test
  // the message starts with "auth.test parse: ".
  if (!parsed) return fail("parse", std::string(method) + " parse: " + parsed.error().message);
  // With ok false and the error invalid_auth the result has kind auth. With ok false and no error
  // string, the fallback, such as "auth failed", is classified instead; it has no row in the
  // table, so the kind is upstream.
  if (!parsed->ok) return fail(slack_error_kind(parsed->error ? std::string_view(*parsed->error) : fallback));
  return parsed;
}

}  // namespace

Result<std::string> slack_api_base() {
  return channel_bridge::bridge_api_base(kSlackApiUrlVariable, kSlackDefaultApiUrl);
}

// Both request shapes end here. The lease is checked before the send and again after it, and the
// body is handed back as text without a look at Slack's own ok field.
Result<std::string> slack_api_send(OutboundRequest request, const OutboundLease& lease) {
  // A lease that no longer holds stops the call before anything leaves the machine.
  TRY(check_outbound_lease(lease));
  auto sent = send_with_total_deadline(std::move(request), channel_bridge::bridge_outbound_limits(kSlackRequestDeadline),
                                       OutboundLease(lease));
  if (!sent) return fail(sent.error());
  // A halt that struck while the request was out wins over whatever came back.
  TRY(check_outbound_lease(lease));
  // Any 2xx counts as delivered, even when the body says ok false; the read functions sort that
  // out. Another status, say 302, becomes "Slack API returned HTTP 302" and its body is not read.
  if (sent->status >= 200 && sent->status <= 299) return text::lossy_utf8(sent->body);
  return fail("upstream", "Slack API returned HTTP " + std::to_string(sent->status));
}

// The caller brings the lease here, so it can hold one lease across more than this request, while
// slack_api_get acquires its own.
Result<std::string> slack_api_post_json(std::string_view token, std::string_view method, std::string_view json_body,
                                        const OutboundLease& lease) {
  const std::string base = TRY(slack_api_base());
  OutboundRequest request = json_request(base + "/api/" + std::string(method),
                                         {{"Authorization", "Bearer " + std::string(token)}}, std::string(json_body));
  return slack_api_send(std::move(request), lease);
}

Result<std::string> slack_api_get(std::string_view token, std::string_view method, std::string_view query) {
  // Acquired first, so a refused lease ends the call before the address is worked out or a request
  // is built.
  const OutboundLease lease = TRY(acquire_outbound_lease());
  const std::string base = TRY(slack_api_base());
  OutboundRequest request;
  request.url = base + "/api/" + std::string(method) + "?" + std::string(query);
  // The token travels in the header and stays out of the URL.
  request.headers = {{"Authorization", "Bearer " + std::string(token)}};
  return slack_api_send(std::move(request), lease);
}

// Like the other parse functions, this succeeds on a well-formed reply with ok false and keeps the
// error string in the record. Only the read functions turn that into a failure.
Result<SlackAuthTest> parse_slack_auth_test(std::string_view body) {
  const nlohmann::json doc = TRY(parse_slack_object(body, "SlackAuthTest"));
  SlackAuthTest out;
  out.ok = TRY(json::read_field<bool>(doc, "ok"));
  out.team_id = TRY(json::read_optional_value<std::string>(doc, "team_id"));
  out.team = TRY(json::read_optional_value<std::string>(doc, "team"));
  out.user_id = TRY(json::read_optional_value<std::string>(doc, "user_id"));
  out.error = TRY(json::read_optional_value<std::string>(doc, "error"));
  return out;
}

Result<SlackConversationsList> parse_slack_conversations_list(std::string_view body) {
  const nlohmann::json doc = TRY(parse_slack_object(body, "SlackConversationsList"));
  SlackConversationsList out;
  out.ok = TRY(json::read_field<bool>(doc, "ok"));
  // A refusal without a channels member gives an empty list, so the error below is still read.
  out.channels = TRY(read_slack_list<SlackIm>(doc, "channels", read_slack_im));
  out.error = TRY(json::read_optional_value<std::string>(doc, "error"));
  return out;
}

Result<SlackHistory> parse_slack_history(std::string_view body) {
  const nlohmann::json doc = TRY(parse_slack_object(body, "SlackHistory"));
  SlackHistory out;
  out.ok = TRY(json::read_field<bool>(doc, "ok"));
  // Messages keep the order of the reply here; slack_conversation_history reverses them.
  out.messages = TRY(read_slack_list<SlackMessage>(doc, "messages", read_slack_message));
  out.error = TRY(json::read_optional_value<std::string>(doc, "error"));
  return out;
}

// Success means only that the reply was readable: a caller must look at ok before it relies on ts.
Result<SlackPostMessageResult> parse_slack_post_message(std::string_view body) {
  const nlohmann::json doc = TRY(parse_slack_object(body, "SlackPostMessageResult"));
  SlackPostMessageResult out;
  out.ok = TRY(json::read_field<bool>(doc, "ok"));
  out.ts = TRY(json::read_optional_value<std::string>(doc, "ts"));
  out.error = TRY(json::read_optional_value<std::string>(doc, "error"));
  return out;
}

// The match is exact, case included, and the string itself is kept as the message: missing_scope
// gives kind invalid with the message "missing_scope".
ErrorRecord slack_error_kind(std::string_view error) {
  for (const SlackErrorClass& entry : kSlackErrorClasses)
    if (entry.error == error) return ErrorRecord{std::string(entry.kind), std::string(error)};
  return ErrorRecord{"upstream", std::string(error)};
}

// The method name prefixes parse failures, and the last argument stands in when Slack refuses
// without an error string.
Result<SlackAuthTest> read_slack_auth_test(std::string_view body) {
  return interpret_slack_reply(parse_slack_auth_test(body), "auth.test", "auth failed");
}

Result<SlackConversationsList> read_slack_conversations_list(std::string_view body) {
  return interpret_slack_reply(parse_slack_conversations_list(body), "conversations.list", "conversations.list failed");
}

Result<SlackHistory> read_slack_history(std::string_view body) {
  return interpret_slack_reply(parse_slack_history(body), "conversations.history", "conversations.history failed");
}

// Fetches a single page of at most kSlackHistoryPage messages and returns it oldest first. No
// further page is requested.
Result<std::vector<SlackMessage>> slack_conversation_history(std::string_view token, std::string_view channel_id,
                                                             const std::optional<std::string>& oldest) {
  std::string query = "channel=" + std::string(channel_id) + "&limit=" + std::to_string(kSlackHistoryPage);
  // Without a value the parameter is left out altogether, so the request sets no lower bound on
  // time.
  if (oldest) query += "&oldest=" + *oldest;
  const std::string body = TRY(slack_api_get(token, "conversations.history", query));
  SlackHistory history = TRY(read_slack_history(body));
  // Slack lists the newest message first. Messages stamped 30, 20, 10 leave here as 10, 20, 30, so
  // a caller can handle them in the order they were written.
  std::reverse(history.messages.begin(), history.messages.end());
  // A member of a local is not moved implicitly on return; without the move the whole vector would
  // be copied.
  return std::move(history.messages);
}

}  // namespace orrivel::slack_remote
