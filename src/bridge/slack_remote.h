// The Slack bridge: its configuration file, the bot token in the keyring, the Web API client with
// its reply records, the status record of the pages, the owner binding, the posts (guarded and
// receipted) and pairing-code minting.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/endpoint_validation.h"
#include "bridge/error.h"
#include "bridge/input_halt.h"
#include "bridge/local_tool_broker/request_grant_validation.h"
#include "bridge/pairing_budget.h"
#include "bridge/poll_pacing.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::slack_remote {

// ---- Configuration ----

using pairing_budget::PairingAttemptRecord;

struct SlackConfig {
  std::optional<std::string> teamId{};  // present: connected
  std::optional<std::string> teamName{};
  std::optional<std::string> botUserId{};
  std::optional<std::string> ownerUserId{};
  std::optional<std::string> ownerChannelId{};  // present: paired
  std::optional<std::string> bindingGeneration{};
  std::optional<std::string> lastTs{};
  std::optional<std::string> pairingCode{};
  std::optional<std::uint64_t> pairingCodeIssuedAt{};
  std::vector<PairingAttemptRecord> pairingAttempts{};
  std::uint32_t pairingFailedAttempts = 0;
  bool enabled = false;
  std::optional<std::string> disabledReason{};
  std::optional<std::uint64_t> disabledAt{};
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;

  bool operator==(const SlackConfig&) const = default;
};

// `config.json` in the `slack` directory of the data directory (created 0700 when missing).
Result<std::filesystem::path> slack_config_path();
// The stored configuration; the default one when the path is not an existing regular file
// (nothing is written). A paired file without a binding generation gets one, saved at once; a
// failed save fails the load.
Result<SlackConfig> load_config();
// Stamps updatedAt (and createdAt when 0) in the caller's record, then replaces the file under the
// bridge's own lock.
Status save_slack_config(SlackConfig& config);

// The reading and writing of the file's bytes, without the file: one compact line, no final line
// feed, the keys in the record's order; disabledReason and disabledAt left out when absent, every
// other absent value null.
Result<SlackConfig> parse_slack_config(std::string_view bytes);
std::string serialize_slack_config(const SlackConfig& config);

// ---- Bot token ----

// The keyring service of a workspace's token; its account is the workspace id itself.
std::string slack_token_service(std::string_view team_id);
// A keyring failure is io with the keyring's text.
Status store_slack_bot_token(std::string_view team_id, std::string_view token);
// not_found "token not found" without an entry; a keyring failure is io with its text.
Result<std::string> load_slack_bot_token(std::string_view team_id);

// ---- Web API ----

// ORRIVEL_SLACK_API_URL, read at each request: "https://slack.com" when unset or empty, one
// trailing "/" dropped; anything but an https:// URL without query or fragment is refused.
Result<std::string> slack_api_base();

// The send step of every request: the lease checked, the request sent through the pinned client
// (15 s in all, the bridges' bounds, no redirect), the lease checked again (a halt while in flight
// discards even a received answer). A 2xx answer is its body (bad UTF-8 replaced); any other status
// is upstream "Slack API returned HTTP <n>", its body and headers unread.
Result<std::string> slack_api_send(OutboundRequest request, const OutboundLease& lease);
// POST base + "/api/" + method with the JSON body, under the caller's lease.
Result<std::string> slack_api_post_json(std::string_view token, std::string_view method, std::string_view json_body,
                                        const OutboundLease& lease);
// GET base + "/api/" + method + "?" + query under a lease of its own (its refusal answered).
// The query goes as it is given: the callers put Slack's own ids and timestamps in it.
Result<std::string> slack_api_get(std::string_view token, std::string_view method, std::string_view query);

// The reply records. Unknown keys are ignored, `ok` is required, everything else optional
// (missing or null absent, lists empty).
struct SlackAuthTest {
  bool ok = false;
  std::optional<std::string> team_id{};
  std::optional<std::string> team{};
  std::optional<std::string> user_id{};
  std::optional<std::string> error{};
  bool operator==(const SlackAuthTest&) const = default;
};

struct SlackIm {
  std::string id{};  // required in each element
  std::optional<std::string> user{};
  bool operator==(const SlackIm&) const = default;
};

struct SlackConversationsList {
  bool ok = false;
  std::vector<SlackIm> channels{};
  std::optional<std::string> error{};
  bool operator==(const SlackConversationsList&) const = default;
};

struct SlackMessage {
  std::optional<std::string> ts{};
  std::optional<std::string> type{};
  std::optional<std::string> subtype{};
  std::optional<std::string> bot_id{};
  std::optional<std::string> user{};
  std::optional<std::string> text{};
  bool operator==(const SlackMessage&) const = default;
};

struct SlackHistory {
  bool ok = false;
  std::vector<SlackMessage> messages{};
  std::optional<std::string> error{};
  bool operator==(const SlackHistory&) const = default;
};

struct SlackPostMessageResult {
  bool ok = false;
  std::optional<std::string> ts{};
  std::optional<std::string> error{};
  bool operator==(const SlackPostMessageResult&) const = default;
};

// The records as the JSON reader gives them (its own texts on failure).
Result<SlackAuthTest> parse_slack_auth_test(std::string_view body);
Result<SlackConversationsList> parse_slack_conversations_list(std::string_view body);
Result<SlackHistory> parse_slack_history(std::string_view body);
Result<SlackPostMessageResult> parse_slack_post_message(std::string_view body);

// The kind of a Slack error string, compared exactly; the record's message is the string itself.
ErrorRecord slack_error_kind(std::string_view error);

// A reply read as its method's callers read it: parse "<method> parse: " + the reader's text;
// ok false is slack_error_kind of `error`, or of "auth failed", "conversations.list failed",
// "conversations.history failed" when it has none.
Result<SlackAuthTest> read_slack_auth_test(std::string_view body);
Result<SlackConversationsList> read_slack_conversations_list(std::string_view body);
Result<SlackHistory> read_slack_history(std::string_view body);

inline constexpr std::size_t kSlackHistoryPage = 50;

// conversations.history of one conversation: "channel=" + id + "&limit=50", then "&oldest=" + the
// timestamp when one is given. The one page, oldest first (Slack lists the newest first).
Result<std::vector<SlackMessage>> slack_conversation_history(std::string_view token, std::string_view channel_id,
                                                             const std::optional<std::string>& oldest);

// ---- Status ----

struct SlackStatus {
  std::optional<std::string> teamId{};
  std::optional<std::string> teamName{};
  std::optional<std::string> botUserId{};
  std::optional<std::string> ownerUserId{};
  bool enabled = false;
  bool paired = false;
  bool awaitingPairingCode = false;
  bool operator==(const SlackStatus&) const = default;
};

SlackStatus slack_status_of(const SlackConfig& config);
// The seven keys in the record's order, null for an absent text.
nlohmann::ordered_json slack_status_json(const SlackStatus& status);

// ---- Owner binding, posts and pairing ----

using local_tool_broker::OwnerBinding;

// The bound owner: active only while `enabled` holds and teamId, ownerUserId, ownerChannelId and
// bindingGeneration are all present; principal "slack:" + teamId + ":" + ownerUserId. The load's
// error is answered as it is.
Result<std::optional<OwnerBinding>> slack_owner_binding();

// One reply to the owner.
struct SlackReply {
  std::string botToken{};
  std::string channelId{};   // the owner's direct-message conversation
  std::string requestId{};   // the answered message's ts, "missing-ts", or a job's originating message id
  std::string sourceText{};  // the owner's request being answered
  std::string kind{};        // "safety", "help", "status", "quick", "failure", "ack", "settlement"
  std::string text{};
};

// One chat.postMessage under the caller's lease: the sender rule applied (outgoing_channel_text),
// the body {"channel", "text", "unfurl_links": false, "unfurl_media": false}, in one request
// whatever its length. Unreadable reply: parse "chat.postMessage parse: ..."; ok false: upstream
// with Slack's error or "chat.postMessage failed"; ok true with the lease ended: the lease's error
// (the message is out all the same).
Status slack_post_message(std::string_view token, std::string_view channel_id, std::string_view text,
                          const OutboundLease& lease);

// The same under a fresh lease of its own (its refusal answered, nothing sent); no receipt.
Status slack_send_guarded(std::string_view token, std::string_view channel_id, std::string_view text);

// The reply to the paired owner as a receipted channel.reply effect: invalid "Slack owner binding
// is not active" without a binding; the preparation's error (here platform_unsupported, nothing
// sent or recorded); then the race of the post against the halt, its receipt in the tool ledger:
// halted, approval_pending, lease_expired, the post's error, or delivered_unrecorded.
Status reply_slack_with_receipt(const SlackReply& reply);

inline constexpr std::string_view kSlackNotConnectedForPairing =
    "Slack needs a connected bot before pairing. Ask the user for the Bot User OAuth Token from their Slack app, "
    "call channels.connect for slack, then call channels.list before retrying channels.pair.";

// A new six-digit code that unbinds the current owner: the stored configuration (the default one
// when it does not load), invalid without a workspace (nothing saved), then the code and its
// second with the counters reset, the owner and lastTs gone, the generation kept, the save (its
// failure answered, no code, the history kept), then the owner conversation's history cleared.
Result<std::string> generate_slack_pairing_code();

// Forgets the history of "slack:" + ownerChannelId when the record names one.
void clear_slack_channel_history(const SlackConfig& config);

// ---- Connection and poll loop ----

inline constexpr std::string_view kSlackAlreadyConfigured =
    "Slack is already configured; token or workspace replacement requires exact-action settings approval.";

// Checks the bot token with auth.test (under a lease of its own), stores the trimmed token in the
// keyring, records the workspace, switches the bridge on and starts the poller. Refused on a
// connected or enabled bridge, for an empty token and for anything that is not a bot token (no
// request is made then). A fresh binding generation when an owner was already bound.
Result<SlackStatus> connect_slack(std::string_view bot_token);

// Starts the poller on its own thread unless it runs already or the bridge is not connected and
// switched on; clears an earlier self-disable first. Returns without waiting for the poller.
void start();
// Whether a poller of this process is running (the flag that start sets and the poller clears).
bool slack_poller_running();

// The poller's body on the calling thread: a cycle per configuration load. Ending clears the
// poller flag and starts a new poller when the bridge was switched on meanwhile.
poll_pacing::PollRun slack_poller(const poll_pacing::Pacing& pacing = {});

// One unpaired cycle on the given copy of the configuration: code expiry, then every direct
// conversation scanned for the outstanding code.
Status slack_pairing_scan(std::string_view token, SlackConfig config);

// The owner-conversation pass: one history page after the cursor, each message judged in turn,
// the cursor moved past it. Only the history request's failure is returned.
Status handle_slack_message(std::string_view token, const SlackConfig& config);

// The owner's job once it is acknowledged, on a "slack-job" thread of its own.
using SlackJobRunner = std::function<void(const std::string& token, const std::string& channel_id,
                                          const std::string& job_id)>;
void run_slack_job(std::string token, std::string channel_id, std::string job_id);
// Replaces the channel job runner's Slack row, which runs by default (none: the default again).
void set_slack_job_runner(SlackJobRunner runner);

void register_slack_remote_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::slack_remote
