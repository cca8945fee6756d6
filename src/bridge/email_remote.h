// The e-mail-in channel: the owner writes from their own Microsoft mailbox to that same mailbox
// with "@lumivane" and the channel's subject token in the subject. Its configuration file
// `email-in/config.json` (owner-only: it holds the token) with every read-change-save
// serialised, the status of the pages, the owner binding, the receipted reply on the mail thread,
// and the inbox poll loop that hands qualifying mail to the channel hub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_broker/request_grant_validation.h"
#include "bridge/poll_pacing.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::email_remote {

// ---- Configuration ----

struct EmailInConfig {
  bool enabled = false;
  std::optional<std::string> secretToken{};        // 8 characters of the token alphabet
  std::optional<std::string> ownerAddress{};       // as the Microsoft account gave it
  std::optional<std::string> bindingGeneration{};  // 32 lower-case hexadecimal digits
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;

  bool operator==(const EmailInConfig&) const = default;
};

// `config.json` in the `email-in` directory of the data directory (created 0700 when missing).
// Errors (kind "io"): "HOME/USERPROFILE not set", "mkdir: " + the system's text.
Result<std::filesystem::path> email_in_config_path();

// The file's bytes: the six keys in declaration order, pretty with two spaces, absent values null.
std::string serialize_email_in_config(const EmailInConfig& config);
// Strict: `enabled`, `createdAt` and `updatedAt` required; the three texts absent or null; a key
// given twice refused; unknown keys ignored. Errors: kind "io", "parse config: " + the reader's text.
Result<EmailInConfig> parse_email_in_config(std::string_view bytes);

// The stored configuration; the default record when there is no file (nothing written). A file
// switched on with a token and an owner but no binding generation gets one (random_hex(16)),
// saved at once under the configuration's lock; a failed save fails the load. Errors: those of
// the path, "read config: " and "parse config: " (kind "io"), and the migration save's.
Result<EmailInConfig> load_config();

// Stamps updatedAt (and createdAt when 0) in the caller's record, then replaces the file through
// the writer's own `config.tmp-…` durably and owner-only, under the configuration's lock. Errors (kind "io"):
// "encode: ", "write tmp: ", "rename: " and those of the path; the old file stays on a failure.
Status save_email_in_config(EmailInConfig& config);

// A change of the stored record, applied to a fresh read.
using EmailInConfigChange = std::function<Status(EmailInConfig&)>;

// What a read-change-save does when the file cannot be read or parsed.
enum class UnreadableConfig {
  refuse,               // the read's error is the answer and nothing is written (the poller's switch-off)
  start_from_defaults,  // the change applies to the default record, which replaces the file (set-up, disable)
};

// The configuration's lock is a process-wide mutex and, inside it, a flock on `config.lock`
// beside the file (taken after the path, so a missing home is still the first error; io "lock
// <path>: <error>" when not had within 10 s), so a driver beside the application takes turns.
// Every read-change-save of the file goes through here: under the configuration's one lock the
// record is loaded (with its migration), changed and saved, so a switch-off racing a disable
// never brings back a cleared token. A refusing change writes nothing and is answered as it is;
// the answer is the record as saved. `change` must not block on the network or a keyring child,
// nor call back into this module's load or save.
Result<EmailInConfig> update_email_in_config(const EmailInConfigChange& change,
                                             UnreadableConfig unreadable = UnreadableConfig::refuse);

// ---- Set-up and the app commands ----

inline constexpr std::string_view kEmailInTokenAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr std::size_t kEmailInTokenLength = 8;

// Each byte modulo 31 indexes the alphabet, in order. High bytes are not rejected, so the first
// eight letters come up slightly more often than the rest.
std::string email_in_token_from_bytes(std::span<const std::uint8_t, kEmailInTokenLength> bytes);

// Turns the channel on for the connected Microsoft account and answers the new subject token,
// which the caller shows the person once. Refusals: invalid without Microsoft tokens, upstream
// without an account e-mail, invalid once the channel holds an owner, a token or is switched on
// (an unreadable file counts as unconfigured and is replaced). A failed save is answered as it is
// and starts nothing; otherwise the poller is started.
Result<std::string> connect_email_in();

// Switch-off: deletes every channel history file whose session is an e-mail conversation (under
// the history lock, problems silent), then clears the token and the binding generation and keeps
// the owner address, so set-up stays refused. The save's error is the only failure.
Status email_in_disable();

void register_email_remote_commands(commands::CommandRegistry& registry);

// ---- Status and binding ----

struct EmailInStatus {
  bool enabled = false;
  std::optional<std::string> ownerAddress{};
  bool hasToken = false;
  bool microsoftConnected = false;
};

// Never fails: an unloadable file counts as the default record. `microsoftConnected` says that
// Microsoft tokens are stored, not that they are still valid.
EmailInStatus email_in_status_of();
// {"enabled", "ownerAddress", "hasToken", "microsoftConnected"}.
nlohmann::ordered_json email_in_status_json(const EmailInStatus& status);

using local_tool_broker::OwnerBinding;

// Active only while `enabled` holds with a token, an owner address and a generation: principal
// "email:" + the owner address trimmed and with ASCII letters lower-cased. The load's error is
// answered as it is.
Result<std::optional<OwnerBinding>> email_owner_binding();

// ---- Replies ----

struct EmailReply {
  std::string messageId{};   // the owner's message answered (a job's origin message)
  std::string sourceText{};  // the owner's request being answered
  std::string kind{};        // "safety", "quick", "ack", "settlement"
  std::string text{};
};

// The reply on the owner's mail thread as a receipted channel.reply effect: the id's error from
// microsoft_graph::graph_id_segment (nothing prepared or recorded); invalid "Email owner
// binding is not active" without a binding (or the binding's error); the preparation's error
// (here platform_unsupported, nothing sent or recorded); then the race of the POST of
// {"comment": text} to "/me/messages/" + the id as one path segment + "/reply" against the halt,
// its receipt in the tool ledger: halted, approval_pending, lease_expired, Graph's error ("provider_failed" in the
// ledger), or delivered_unrecorded. A text Graph accepted is remembered (the newest 50) so that
// its copy coming back into the inbox is not taken for the owner's words.
Status reply_email_with_receipt(const EmailReply& reply);

// ---- Reading the inbox ----

// Graph's records of a page of inbox messages; only these fields are read. A message without an
// `id`, or a page without `value`, is a parse error of the whole page.
struct GraphEmailAddress {
  std::optional<std::string> address{};
};
struct GraphRecipient {
  std::optional<GraphEmailAddress> emailAddress{};
};
struct GraphBody {
  std::optional<std::string> contentType{};
  std::optional<std::string> content{};
};
struct GraphMessage {
  std::string id{};
  std::optional<std::string> subject{};
  std::optional<std::string> bodyPreview{};
  std::optional<GraphRecipient> from{};
  std::optional<GraphBody> body{};
  std::optional<std::string> conversationId{};
};
struct GraphMessageList {
  std::vector<GraphMessage> value{};
};
// Errors: kind "parse", the strict reader's text.
Result<GraphMessageList> decode_graph_message_list(std::string_view text);

// What the poller asks Graph for: the inbox's unread mail, the six fields used, 20 at most.
inline constexpr std::string_view kInboxUnreadPath =
    "/me/mailFolders/inbox/messages?$filter=isRead%20eq%20false&$top=20&$select=id,conversationId,subject,from,"
    "body,bodyPreview";
inline constexpr std::string_view kSubjectMarker = "@lumivane";

// Both trimmed, non-empty and equal with ASCII letters compared without case.
bool is_owner_sender(std::string_view sender, std::string_view owner);
// The first word after the first "@lumivane" of the fully lower-cased subject is the token, byte
// for byte. An empty token never matches.
bool subject_carries_token(std::string_view subject, std::string_view token);
// The body's text (HTML reduced to text), else the trimmed preview; empty when both are blank.
std::string message_text_of(const GraphMessage& message);
// "email:thread:" + the trimmed conversation id, or "email:" + the message id without one.
std::string session_key_of(const GraphMessage& message);

// ---- The poll loop ----

inline constexpr std::uint64_t kEmailInPollIntervalSecs = 60;

// Starts the loop on its own thread "email-in-poller" once the configuration is switched on with
// a token and an owner; refused with a line while one runs; an unreadable configuration is a skip
// line.
void start();

// The loop on the calling thread. It ends itself with the poller-running flag cleared; a bounded
// run clears it when the budget is spent.
poll_pacing::PollRun email_in_poller(const poll_pacing::Pacing& pacing = {});

// In-process and test-driver use: runs the loop on the calling thread for `cycles` cycles with
// the pauses recorded. Error: invalid "poller already running" while another loop runs.
Result<poll_pacing::PollRun> run_email_in_poll(std::size_t cycles);

// One message of a page, with the cycle's copy of the configuration (its token and owner). The
// owner's marked mail is PATCHed read at "/me/messages/" + its id as one path segment; a mail
// whose id cannot be one (microsoft_graph::graph_id_segment) is left unread and unanswered, with
// the line "[email-in] skipping a mail: <message>".
void handle_email_message(const GraphMessage& message, const EmailInConfig& cycle_config);

// The channel job runner's e-mail row: replies on the job's origin message, no failure replies,
// its history under `session_key`, lines prefixed "[email-in]". Blocks until the job settles.
void run_email_in_job(std::string session_key, std::string job_id);

}  // namespace orrivel::email_remote
