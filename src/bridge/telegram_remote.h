// The Telegram bridge: its configuration file, the bot token in the keyring, the Bot API client,
// the status record of the pages, the owner binding, the senders (plain, guarded and receipted)
// and the agent's two Telegram tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/channel_bridge.h"
#include "bridge/error.h"
#include "bridge/input_halt.h"
#include "bridge/pairing_budget.h"
#include "bridge/poll_pacing.h"
#include "bridge/local_tool_broker/request_grant_validation.h"

namespace orrivel::local_tool_host {
struct HostPin;
}

namespace orrivel::commands {
class CommandRegistry;
struct CommandError;
}

namespace orrivel::telegram_remote {

// The error of every Telegram operation. An outbound error converts with its code as the kind;
// retry_after is set only from a Bot API rate-limit reply.
struct TelegramError {
  std::string kind;
  std::string message;
  std::optional<std::uint64_t> retry_after{};

  TelegramError() = default;
  TelegramError(std::string kind_text, std::string message_text, std::optional<std::uint64_t> retry = {})
      : kind(std::move(kind_text)), message(std::move(message_text)), retry_after(retry) {}
  TelegramError(const ErrorRecord& record) : kind(record.kind), message(record.message) {}      // NOLINT
  TelegramError(const OutboundError& error) : kind(error.code), message(error.message) {}       // NOLINT
  bool operator==(const TelegramError&) const = default;
};

template <class T>
using TelegramResult = std::expected<T, TelegramError>;

TelegramError telegram_error(std::string kind, std::string message);
// {"kind", "message"} and "retry_after" only when present.
nlohmann::ordered_json telegram_error_json(const TelegramError& error);

// ---- Configuration ----

using pairing_budget::PairingAttemptRecord;

struct TelegramConfig {
  std::optional<std::string> botUsername;
  std::optional<std::uint64_t> botId;
  std::optional<std::int64_t> ownerChatId;
  std::optional<std::uint64_t> ownerUserId;
  std::optional<std::string> bindingGeneration;
  std::optional<std::int64_t> lastUpdateId;
  std::optional<std::string> pairingCode;
  std::optional<std::uint64_t> pairingCodeIssuedAt;
  std::uint32_t pairingFailedAttempts = 0;
  std::vector<PairingAttemptRecord> pairingAttempts;
  bool enabled = false;
  std::optional<std::string> disabledReason;
  std::optional<std::uint64_t> disabledAt;
  std::optional<std::uint64_t> competingReaderDetectedAt;
  std::optional<std::string> competingReaderDetail;
  std::optional<std::string> legacyTokenRejectedSha256;
  std::optional<std::uint64_t> legacyTokenRejectedAt;
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;

  bool operator==(const TelegramConfig&) const = default;
};

// `config.json` in the `telegram` directory of the data directory (created 0700 when missing).
TelegramResult<std::filesystem::path> telegram_config_path();
// The stored configuration; the default one when there is no file (nothing is written). A paired
// file without a binding generation gets one, saved at once.
TelegramResult<TelegramConfig> load_config();
// Stamps updatedAt (and createdAt when 0) in the caller's record, then replaces the file.
TelegramResult<void> save_telegram_config(TelegramConfig& config);

// The reading and writing of the file's bytes, without the file.
TelegramResult<TelegramConfig> parse_telegram_config(std::string_view bytes);
std::string serialize_telegram_config(const TelegramConfig& config);

// ---- Bot token ----

// Digits, ":", then at least 30 bytes of ASCII letters, digits, "_" and "-".
bool telegram_token_shape(std::string_view token);
// The keyring service of a bot's token.
std::string telegram_token_service(std::string_view bot_username);
TelegramResult<void> store_telegram_bot_token(std::string_view bot_username, std::string_view token);
TelegramResult<std::string> load_telegram_bot_token(std::string_view bot_username);
// Never fails: a keyring failure is swallowed.
void delete_telegram_bot_token(std::string_view bot_username);

// The bot of the agent runtime's configuration from before the native bridge: the object at
// "/channels/telegram" of an `openclaw.json` text. None when the text is not JSON, there is no such
// object, no text "botToken", or the trimmed token is not shaped like a bot token.
struct LegacyTelegramConfig {
  std::string botToken;                // trimmed
  std::vector<std::string> allowFrom;  // the text and number elements, texts trimmed
  bool enabled = false;                // true only for JSON true
};
std::optional<LegacyTelegramConfig> read_legacy_telegram_config(std::string_view openclaw_json);

// ---- Bot API ----

struct TgUser {
  std::uint64_t id = 0;
  std::optional<std::string> username;
  std::optional<std::string> first_name;
  bool operator==(const TgUser&) const = default;
};

struct TgChat {
  std::int64_t id = 0;
  std::optional<std::string> type;
  std::optional<std::string> username;
  std::optional<std::string> first_name;
  bool operator==(const TgChat&) const = default;
};

struct TgMessage {
  std::int64_t message_id = 0;
  std::optional<TgUser> from;
  TgChat chat;
  std::optional<std::string> text;
  bool operator==(const TgMessage&) const = default;
};

struct TgUpdate {
  std::int64_t update_id = 0;
  std::optional<TgMessage> message;
  bool operator==(const TgUpdate&) const = default;
};

struct TgResponseParameters {
  std::optional<std::uint64_t> retry_after;
};

struct TgErrorBody {
  std::optional<std::int64_t> error_code;
  std::optional<std::string> description;
  std::optional<TgResponseParameters> parameters;
};

struct TgGetMeResult {
  bool ok = false;
  std::optional<TgUser> result;
  std::optional<std::string> description;
};

struct TgGetUpdatesResult {
  bool ok = false;
  std::optional<std::vector<TgUpdate>> result;
  std::optional<std::int64_t> error_code;
  std::optional<std::string> description;
  std::optional<TgResponseParameters> parameters;
};

Result<TgErrorBody> parse_tg_error_body(std::string_view body);
Result<TgGetMeResult> parse_tg_get_me(std::string_view body);
Result<TgGetUpdatesResult> parse_tg_get_updates(std::string_view body);

// The kind of a rejected call; `known` says whether `code` is one.
std::string classify_telegram_http_error(bool known, std::int64_t code, std::string_view description);

// ORRIVEL_TELEGRAM_API_URL, read at each request: "https://api.telegram.org" when unset or empty,
// one trailing "/" dropped; anything but an https:// URL without query or fragment is refused.
TelegramResult<std::string> telegram_api_base();

// The request step of every Bot API call: GET, or POST with a JSON body, to
// base + "/bot" + token + "/" + method_and_query, within `timeout`. The lease is checked again
// after the reply; a 2xx answer is the body (bad UTF-8 replaced), anything else a TelegramError.
// No error it returns holds the address, which carries the token.
TelegramResult<std::string> telegram_api_request(std::string_view token, std::string_view method_and_query,
                                                 const std::optional<std::string>& json_body,
                                                 std::chrono::seconds timeout, OutboundLease lease);

struct TgGetMe {};
struct TgGetUpdates {
  std::int64_t offset = 0;
  std::uint64_t timeout_secs = 30;
};

// getMe: the bot's own user.
TelegramResult<TgUser> telegram_api_get(std::string_view token, const TgGetMe& method);
// getUpdates: the updates after `offset`, in the order received.
TelegramResult<std::vector<TgUpdate>> telegram_api_get(std::string_view token, const TgGetUpdates& method);

// ---- Status ----

struct TelegramStatus {
  std::optional<std::string> botUsername;
  std::optional<std::uint64_t> botId;
  std::optional<std::int64_t> ownerChatId;
  bool enabled = false;
  bool paired = false;
  bool awaitingPairingCode = false;
  std::optional<std::string> disabledReason;
  std::optional<std::uint64_t> disabledAtSecs;
  bool competingReaderDetected = false;
  bool legacyTokenRejected = false;
};

TelegramStatus telegram_status_of(const TelegramConfig& config);
nlohmann::ordered_json telegram_status_json(const TelegramStatus& status);

// ---- Connection and poll loop ----

// The pasted token reduced to the bare "<id>:<hash>": a Bot API address or a "bot" prefix before
// the numeric id is stripped. invalid when nothing is left or the result is not shaped like a
// bot token.
TelegramResult<std::string> normalize_telegram_bot_token(std::string_view pasted);

// Checks the pasted token with getMe, stores it in the keyring under the bot's username, records
// the bot (another bot than the stored one forgets the owner, the pairing and the offset), switches
// the bridge on, starts the poller and answers the saved record's status. Nothing is stored when
// the token or the bot is refused.
TelegramResult<TelegramStatus> connect_telegram(std::string_view pasted_token);

// Starts the poller on its own thread unless one runs already or the bridge is not connected and
// switched on; clears an earlier self-disable first. Returns at once and never fails: problems are
// written to standard error.
void start();
// Whether a poller of this process is running (the flag that start sets and the poller clears).
bool telegram_poller_running();

// The poller's body on the calling thread: one getUpdates long poll per cycle, each update above
// the highest id recorded handed to the handler in order and recorded as handled (one at or below
// it never is); a non-empty answer with no such update pauses 5 s. Ends only when the bridge is switched off or
// disconnected, or the Bot API rejects the token; ending clears the poller flag and starts a new
// poller when the bridge was switched on meanwhile.
poll_pacing::PollRun telegram_poller(const poll_pacing::Pacing& pacing = {});

// Called by an ending poller just before it clears the flag (none: nothing); tests hold it there.
void set_telegram_poller_exit_hook_for_testing(std::function<void()> hook);

// ---- Owner binding and replies ----

using local_tool_broker::OwnerBinding;

// The bound owner: active only while `enabled` holds and both `ownerUserId` and
// `bindingGeneration` are present (`ownerChatId` is not looked at); principal "telegram:" + the
// user id. The load's error is answered as it is.
TelegramResult<std::optional<OwnerBinding>> telegram_owner_binding();

// One reply. The plain and guarded senders use only the token, the chat and the text.
struct TelegramReply {
  std::string botToken{};
  std::string requestId{};   // the update_id in decimal, or a job's originating message id
  std::string sourceText{};  // the owner's request being answered
  std::string kind{};        // "safety", "help", "status", "quick", "failure", "ack", "settlement"
  std::string text{};
  std::int64_t chatId = 0;
};

inline constexpr std::size_t kTelegramPartScalars = 4000;
// A break is taken only this many bytes or more into the remaining text.
inline constexpr std::size_t kTelegramMinBreakBytes = 1001;

// The parts a text is sent in: up to 4000 scalars it is one part, unchanged (an empty text too).
// Longer, each window of 4000 scalars is cut just after its last "\n\n", else "\n", else " "
// that lies at least 1001 bytes into the rest, else at the window's end; the part loses its
// trailing White_Space (an empty part is dropped) and the next rest its leading line feeds; a
// last rest of at most 4000 scalars stays as it is unless it is blank. Linear in the text.
std::vector<std::string> telegram_text_parts(std::string_view text);

// Sends the reply under the caller's lease: the lease checked, the sender rule applied
// (outgoing_channel_text), each part a sendMessage POST of {"chat_id", "text",
// "disable_web_page_preview": true} within 15 s, the lease checked after each. The first failure
// (the Bot API's error or the lease's) ends it; parts already sent stay sent.
TelegramResult<void> telegram_send_text(const TelegramReply& reply, const OutboundLease& lease);

// The same under a lease of its own; a refused lease is its outbound error and nothing is sent.
TelegramResult<void> telegram_send_guarded(const TelegramReply& reply);

// The reply to the paired owner as a receipted channel.reply effect: not_paired "Telegram owner
// binding is not active" without a binding; the preparation's error (here platform_unsupported,
// nothing sent or recorded); then the race of the send against the halt, its receipt in the tool
// ledger: halted, approval_pending, lease_expired, the Bot API's error, or delivered_unrecorded.
TelegramResult<void> reply_telegram_with_receipt(const TelegramReply& reply);

// ---- Inbound updates, pairing and jobs ----

// One fetched update, in a fixed order of checks: nothing for an update without a message or with
// a blank text (before the configuration is read); a drop (stderr line and audit event) for a
// chat that is not private, not the owner's, or a sender who is not the owner; the pairing
// dialogue while no owner is bound; the safety drop of a flagged text; the help and status
// commands; the router's quick answer; else a job, acknowledged and handed to its runner. The
// handler saves the configuration copy it loaded after each change (the last writer wins).
TelegramResult<void> handle_telegram_update(std::string_view bot_token, const TgUpdate& update);

// Whether a pairing code issued at `issued_at` (none: Unix time 0) has expired at `now`: more than
// 600 seconds have passed, an issue time in the future counting as none passed.
bool telegram_pairing_code_expired(std::optional<std::uint64_t> issued_at, std::uint64_t now);

// A fresh six-digit code with a clean budget. Minting always unbinds the owner and, once that is
// saved, forgets the owner chat's conversation history (a failed save keeps both). invalid (with the channels.connect sentence) when the file
// does not load or no bot is connected.
TelegramResult<std::string> generate_telegram_pairing_code();

// Forgets the conversation history of the owner chat, when there is one.
void clear_telegram_channel_history(std::optional<std::int64_t> chat_id);

// The bot's row of the channel job runner: its failure and settlement texts go to the owner chat
// as receipted replies, the settlement is recorded in "telegram:" + the chat id, and a failing
// model credential ends it with the kind auth. Blocks until the runner is done.
void run_telegram_job(std::string bot_token, std::string job_id, std::int64_t chat_id);

// ---- The agent's channel send and tools ----

struct TelegramDelivery {
  bool delivered = true;
  std::int64_t chatId = 0;
  std::uint64_t chars = 0;  // scalars of the text as given, before the sender rule
};

inline constexpr std::string_view kTelegramNotPairedSentence =
    "Telegram is not paired. Call channels.pair for telegram, give the code to the user to send to the bot in a "
    "Telegram direct message, then call channels.list to confirm pairing.";
inline constexpr std::string_view kTelegramDisabledSentence =
    "Telegram is disabled. Ask the user for the BotFather token, call channels.connect for telegram, then call "
    "channels.list to confirm it is enabled.";
inline constexpr std::string_view kTelegramNotConnectedSentence =
    "Telegram bot is not connected. Ask the user for the BotFather token, call channels.connect for telegram, then "
    "call channels.list to verify.";

// The unreceipted send to the owner chat, in this order: a lease (its refusal first, so a halt
// wins over a broken file), the configuration (its error), not_paired (no owner chat), disabled,
// invalid (no bot), the token (its error), the lease again, the send, and the lease once more: a
// halt after delivery still answers halted.
TelegramResult<TelegramDelivery> send_telegram_for_channel(std::string_view text);
// {"chars", "chatId", "delivered"}.
nlohmann::json telegram_delivery_json(const TelegramDelivery& delivery);

// telegram.status: the host pin, then the status of the stored configuration (the default one when
// it does not load) as a value, keys sorted.
Result<nlohmann::json> telegram_status_tool(const local_tool_host::HostPin& pin);
// telegram.notify: the host pin, then send_telegram_for_channel on this thread (inside a
// BlockingScope on a pool worker); the error's kind and message without retry_after.
Result<nlohmann::json> telegram_notify_tool(const local_tool_host::HostPin& pin, std::string_view text);

// How a Telegram failure reaches the page: the bare {"kind", "message"[, "retry_after"]} value.
commands::CommandError telegram_command_error(const TelegramError& error);

void register_telegram_remote_commands(commands::CommandRegistry& registry);

// ---- Adoption of the legacy runtime's bot ----

// A bot of the agent runtime's configuration from before the native bridge, taken over at start.
struct LegacyAdoptionOutcome {
  enum class Kind {
    AlreadyConfigured,  // a bot is connected; the legacy file is not read
    NothingToAdopt,     // no home directory, no readable file, no usable entry
    Adopted,
    Failed,
  };
  Kind kind = Kind::NothingToAdopt;
  std::string username{};   // Adopted
  bool pre_paired = false;  // Adopted: the owner chat was taken from "allowFrom"
  std::string message{};    // Failed
  bool operator==(const LegacyAdoptionOutcome&) const = default;
};

// The string and number elements of a JSON array as text (strings trimmed); empty for anything
// that is not an array.
std::vector<std::string> json_array_strings(const nlohmann::json& array);

// An audit event of the Telegram surface, without a tenant; a failed append is ignored.
void record_telegram_audit(std::string kind, std::string severity, std::string summary,
                           nlohmann::json details = nullptr);

// The owner chat named by an "allowFrom" of exactly one entry reading as a signed 64-bit decimal
// (an optional "+" or "-", digits only); none otherwise.
std::optional<std::int64_t> legacy_pre_paired_chat(const std::vector<std::string>& allow_from);

// Takes the bot of `~/.orrivel-studio/agent-runtime/openclaw.json` over when none is connected:
// getMe, the token into the keyring, the configuration (pre-paired when the legacy entry names one
// chat) and the audit event. A token Telegram rejected as unauthorised is remembered by its digest
// and not tried again.
LegacyAdoptionOutcome adopt_legacy_telegram_bot();
// The outcome's standard-error line (with its line feed); none when nothing was attempted.
std::optional<std::string> legacy_adoption_line(const LegacyAdoptionOutcome& outcome);

}  // namespace orrivel::telegram_remote
