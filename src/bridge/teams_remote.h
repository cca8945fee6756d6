// The Teams channel: the person's own Teams self-chat, riding on the Microsoft connection. Its
// configuration file `teams/config.json` with every read-change-save serialised, the status of
// the pages, the owner binding, the post into the self-chat with the ledger of the system's own
// message ids, the receipted reply and the two app commands.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/input_halt.h"
#include "bridge/local_tool_broker/request_grant_validation.h"
#include "bridge/poll_pacing.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::teams_remote {

// ---- Configuration ----

struct TeamsConfig {
  bool enabled = false;
  std::optional<std::string> selfChatId{};
  std::optional<std::string> ownerUserId{};
  std::optional<std::string> bindingGeneration{};
  std::optional<std::string> lastSeen{};  // Graph's createdDateTime text, verbatim
  std::vector<std::string> sentLedger{};  // ids the system posted, oldest first
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;

  bool operator==(const TeamsConfig&) const = default;
};

// The ids of the system's own messages kept in the ledger: the newest ones.
inline constexpr std::size_t kSentLedgerMax = 50;

// `config.json` in the `teams` directory of the data directory (created 0700 when missing).
// Errors (kind "io"): "HOME/USERPROFILE not set", "mkdir: " + the system's text.
Result<std::filesystem::path> teams_config_path();

// The file's bytes: all eight keys in declaration order, pretty with two spaces, absent values
// null, no final line feed.
std::string serialize_teams_config(const TeamsConfig& config);
// Strict: `enabled`, `createdAt` and `updatedAt` required; the optional texts absent or null;
// `sentLedger` absent is empty, null or anything but a list of texts refused; a key given twice
// refused; unknown keys ignored. Errors: kind "io", "parse config: " + the reader's text.
Result<TeamsConfig> parse_teams_config(std::string_view bytes);

// The stored configuration; the default record when there is no file (nothing written). A file
// with a self-chat and an owner but no binding generation gets one (random_hex(16)), saved at
// once under the Teams lock; a failed save fails the load. Errors: those of the path, "read
// config: " and "parse config: " (kind "io"), and the migration save's.
Result<TeamsConfig> load_config();

// Stamps updatedAt (and createdAt when 0) in the caller's record, then replaces the file through
// the writer's own `config.tmp-…` durably and owner-only, under the Teams lock. Errors (kind "io"): "encode: ",
// "write tmp: ", "rename: " and those of the path; the old file stays on a failure.
Status save_teams_config(TeamsConfig& config);

// A change of the stored record, applied to a fresh read.
using TeamsConfigChange = std::function<Status(TeamsConfig&)>;

// The Teams lock is a process-wide mutex and, inside it, a flock on `config.lock` beside the
// file (taken after the path; io "lock <path>: <error>" when not had within 10 s), so a driver
// beside the application takes turns. Every read-change-save of the file goes through here:
// under the Teams lock the record is loaded (with its migration), changed and saved, so concurrent updates never lose
// one another. A failed load or a refusing change writes nothing and is answered as it is; the
// answer is the record as saved. `change` must not block on the network or a keyring child, nor
// call back into this module's load or save.
Result<TeamsConfig> update_teams_config(const TeamsConfigChange& change);

// ---- Status and binding ----

struct TeamsStatus {
  bool enabled = false;
  bool paired = false;              // a self-chat is bound
  bool scopeGranted = false;        // the tokens hold Chat.ReadWrite
  bool microsoftConnected = false;  // an access token could be obtained

  bool operator==(const TeamsStatus&) const = default;
};

// Never fails: an unloadable file counts as the default record; a refused lease or no access
// token (which may be refreshed over the network here) makes both Microsoft flags false.
TeamsStatus teams_status_of();
// {"enabled", "paired", "scopeGranted", "microsoftConnected"}.
nlohmann::ordered_json teams_status_json(const TeamsStatus& status);

using local_tool_broker::OwnerBinding;

// Active only while `enabled` holds with a self-chat, an owner and a generation: principal
// "teams:" + the owner's Graph user id. The load's error is answered as it is.
Result<std::optional<OwnerBinding>> teams_owner_binding();

// ---- Posting and replies ----

struct TeamsReply {
  std::string chatId{};
  std::string requestId{};   // the Graph id of the message answered, or a job's origin
  std::string sourceText{};  // the owner's request being answered
  std::string kind{};        // "safety", "help", "status", "quick", "ack", "settlement", ...
  std::string text{};
};

// One message into the chat under the caller's lease: the sender rule applied, the body
// {"body":{"contentType":"text","content":...}} POSTed to "/chats/" + the id as one path segment
// (microsoft_graph::graph_id_segment, whose error comes first) + "/messages"; the lease checked
// after; an `id` in Graph's answer appended to the sent ledger (the newest 50 kept; a failed read
// or save of the file is no failure); the lease checked a last time. Errors: Graph's, and the
// lease's outbound error.
Status post_teams_message(std::string_view chat_id, std::string_view text, OutboundLease& lease);

// The reply to the bound owner as a receipted channel.reply effect: first the id's error (nothing
// prepared or recorded); io "Teams owner binding is not active" without a binding (or the binding's error); the preparation's error (here
// platform_unsupported, nothing sent or recorded); then the race of the post against the halt,
// its receipt in the tool ledger: halted, approval_pending, lease_expired, Graph's error
// ("provider_failed" in the ledger), or delivered_unrecorded.
Status reply_teams_with_receipt(const TeamsReply& reply);


// ---- Reading the self-chat ----

// Graph's records of a page of chat messages; only these fields are read. A message without an
// `id` makes the whole page a parse error.
struct GraphMessageUser {
  std::optional<std::string> id{};
};
struct GraphMessageFrom {
  std::optional<GraphMessageUser> user{};
};
struct GraphMessageBody {
  std::optional<std::string> contentType{};
  std::optional<std::string> content{};
};
struct GraphChatMessage {
  std::string id{};
  std::optional<std::string> messageType{};
  std::optional<GraphMessageFrom> from{};
  std::optional<std::string> createdDateTime{};
  std::optional<GraphMessageBody> body{};
};
struct GraphChatMessageList {
  std::vector<GraphChatMessage> value{};  // newest first, as Graph lists them
};
// Errors: kind "parse", the strict reader's text.
Result<GraphChatMessageList> decode_graph_chat_messages(std::string_view text);

// Graph's records of the person's chats, read by the set-up.
struct GraphChatMember {
  std::optional<std::string> userId{};
};
struct GraphChat {
  std::string id{};
  std::optional<std::string> chatType{};
  std::optional<std::vector<GraphChatMember>> members{};
};
struct GraphChatList {
  std::vector<GraphChat> value{};
};
Result<GraphChatList> decode_graph_chat_list(std::string_view text);

// The person's notes-to-self chat: the first "oneOnOne" chat whose members are present, not
// empty, and every one of them the person (byte for byte).
std::optional<std::string> choose_self_chat(const GraphChatList& chats, std::string_view person_id);

// Tags are dropped ("<br", "<p>", "</p>" and "<div" become line feeds), six entities decoded
// (&nbsp; &amp; &lt; &gt; &quot; &#39;, in that order, each over the whole text), every line's
// White_Space runs made one space, empty lines dropped. Linear in the input.
std::string html_to_plain_text(std::string_view html);
// The last step of that reduction, for any text: every line's White_Space runs made one space,
// lines left empty dropped, the whole trimmed.
std::string collapse_text_lines(std::string_view text);

// Trimmed, every trailing "Z" dropped, the fraction cut or padded with "0" to seven digits:
// "2026-03-01T09:15:02.45Z" is "2026-03-01T09:15:02.4500000". Other offsets are not interpreted.
std::string normalize_graph_timestamp(std::string_view timestamp);
// A non-blank candidate is newer than an absent or blank watermark, else only when its normal form
// is greater byte for byte.
bool is_newer_graph_timestamp(std::string_view candidate, const std::optional<std::string>& last);

// Texts beginning with one of these are the system's own, whoever the chat says wrote them.
inline constexpr std::string_view kTeamsReplyPrefixes[] = {"\u25B6 ", "\u2713 ", "\u2717 ", "\u23F8 ",
                                                           "\U0001F6E1 "};

// ---- The poll loop ----

inline constexpr std::uint64_t kTeamsPollIntervalSecs = 10;

// Starts the loop on its own thread "teams-poller" once the configuration is enabled and bound;
// refused with a line while one runs; an unreadable configuration is a skip line.
void start();

// The loop on the calling thread. It ends itself with the poller-running flag cleared; a bounded
// run clears it when the budget is spent.
poll_pacing::PollRun teams_poller(const poll_pacing::Pacing& pacing = {});

// In-process and test-driver use: runs the loop on the calling thread for `cycles` cycles with
// the pauses recorded. Error: invalid "poller already running" while another loop runs.
Result<poll_pacing::PollRun> run_teams_poll(std::size_t cycles);

// One message of a page, with the cycle's copy of the configuration (its watermark).
void handle_teams_message(const GraphChatMessage& message, const TeamsConfig& cycle_config);

// ---- Jobs from the self-chat ----

// The channel job runner's Teams row: plans, drives and settles the job with the settlement
// posted into the chat and recorded under "teams:" + the chat. No failure is told to the owner;
// every failure ends in "[teams] job <id> failed: <kind> <message>".
void run_teams_job(std::string chat_id, std::string job_id);

// ---- Set-up ----

// Whether the channel is configured: switched on, or holding a self-chat or an owner (a binding
// generation alone is not). A configured channel is never set up again by the agent.
inline bool teams_configured(const TeamsConfig& config) {
  return config.enabled || config.selfChatId.has_value() || config.ownerUserId.has_value();
}

// The set-up's refusal of a channel already configured (kind "invalid"), its first check and so
// before any effect.
inline constexpr std::string_view kTeamsAlreadyConfiguredText =
    "Teams is already configured; account, scope, or owner replacement requires exact-action settings approval.";

// Turns the channel on for the signed-in person: refused while configured; the chat permission
// consented to in the browser when the tokens lack it; the self-chat found; the binding saved
// with the watermark at now; the loop started. Answers the status afterwards.
Result<TeamsStatus> setup_teams_channel();

// ---- App commands ----

// Switches the channel off: the load (its error answered, nothing written), the self-chat's
// history cleared (a failure ignored), `enabled` false with every other field kept, the save.
Status teams_disable();

// teams_status and teams_disable.
void register_teams_remote_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::teams_remote
