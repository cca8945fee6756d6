// The channel hub's side of an inbound owner message and of every outgoing channel text: the
// short conversation history kept per channel conversation, the cleaning of agent output before
// it leaves the computer, the status line of a job for its conversation, and the router that
// decides between an immediate answer and a background job.
//
// Only the channel bridges call these. Every operation here blocks the calling thread (file
// operations, one model call, one agent turn); a bridge task on a pool worker gives up its
// place while the model call's curl runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/error.h"
#include "bridge/jobs.h"
#include "bridge/operator_authorization/records.h"
#include "bridge/wizard.h"

namespace orrivel::channel_routing {

// ---- Conversation history ----
//
// One file per conversation in `~/.orrivel-studio/channel-history` (0700), named by the
// lower-case hexadecimal SHA-256 of the session key and ".json", 0600:
//   {"version": 1, "sessionId": <the key>, "turns": [{"role", "text", "atSecs"}, ...]}
// pretty with two spaces, keys in that order, no line feed at the end, at most 16 turns, oldest
// first. Session keys are opaque texts ("telegram:<chat>", "slack:<conversation>",
// "teams:<self chat>", "email:thread:<conversation>").

inline constexpr std::uint32_t kChannelHistoryVersion = 1;
inline constexpr std::size_t kChannelHistoryMaxTurns = 16;
inline constexpr std::size_t kChannelHistoryMaxScalars = 3000;

struct ChannelHistoryTurn {
  std::string role;  // "USER" or "ASSISTANT"
  std::string text;
  std::uint64_t atSecs = 0;
  bool operator==(const ChannelHistoryTurn&) const = default;
};

struct ChannelHistoryFile {
  std::uint32_t version = kChannelHistoryVersion;
  std::string sessionId;
  std::vector<ChannelHistoryTurn> turns;
  bool operator==(const ChannelHistoryFile&) const = default;
};

// `channel-history` in the data directory; nothing without a home directory. Creates nothing.
std::optional<std::filesystem::path> channel_history_dir();
// The conversation's file; nothing without a home directory.
std::optional<std::filesystem::path> channel_history_path(std::string_view session_key);

// The stored form of a history file, exactly as it is written.
std::string write_channel_history_file(const ChannelHistoryFile& file);
// One JSON object with "version" (u32), "sessionId" (string) and "turns" (array of objects with
// "role", "text" and "atSecs" (u64)), all required; unknown keys are ignored, a key given twice is
// refused. Errors have kind "parse" with the strict reader's texts. The version is not judged here.
Result<ChannelHistoryFile> read_channel_history_file(std::string_view text);

// The conversation's turns, oldest first, without the lock. Never fails: no home directory, a
// missing, unreadable or unparsable file, a version other than 1 or a sessionId that is not byte
// for byte the key (a copied file, a digest collision) all give no turns.
std::vector<ChannelHistoryTurn> load_channel_history(std::string_view session_key);

// Records the owner's text (role "USER") and then the assistant's text (role "ASSISTANT"), each
// when given, and keeps the last 16 turns. Each text is defused before it is stored, because the
// stored texts are pasted into prompts between "===" lines after role labels: CR LF becomes LF,
// blank lines are dropped, a line that trims to "===" becomes "= = =", a line beginning "USER: ",
// "ASSISTANT: " or "PRIOR_ERROR: " gets one space in front, then the whole is trimmed and cut to
// 2999 characters and "…" when longer than 3000; a text that ends empty adds no turn. The file is
// rewritten even when nothing was added, and a file that loads as empty is replaced by one with
// the new turns only.
//
// Holds `channel_history_lock()` from the read to the rename, so concurrent appends lose nothing.
// The new file is written 0600 to "<hex>.<pid>.<counter>.tmp" beside the target, flushed and
// renamed into place: a reader sees the old or the new file, never a part. Failures are not
// returned; they go to stderr as "[channel-history] mkdir failed: ", "[channel-history] write
// failed: " (the temporary file may remain) or "[channel-history] rename failed: " and the error,
// and the previous file stays as it was. Without a home directory nothing happens.
void append_channel_history(std::string_view session_key, std::optional<std::string_view> owner_text,
                            std::optional<std::string_view> assistant_text);

// Removes the conversation's file under the lock; a missing file or a failed removal is ignored.
void clear_channel_history(std::string_view session_key);
// Clears "teams:" + the self-chat id when there is one; otherwise does nothing. The Teams set-up
// and switch-off pass the configuration's selfChatId.
void clear_teams_channel_history(const std::optional<std::string>& self_chat_id);

// The one process-wide lock over every write and deletion of a history file. A caller that
// deletes history files itself (the e-mail-in switch-off) holds it for the whole walk; it must not
// call the operations above while holding it.
std::mutex& channel_history_lock();

// ---- Outgoing texts ----

// What a channel sends instead of a text that held nothing but control markup.
inline constexpr std::string_view kControlMarkupPlaceholder = "(agent emitted only control markup; suppressed)";

// The text without the model's control tokens ("<|" through the first "|>" that starts after it;
// a "<|" with no later "|>" stays) and leaked call targets ("to=functions." and the run of ASCII
// letters, digits and "_" after it), then in every line each run of White_Space (CR included) made
// one space and the line trimmed, and the whole trimmed; empty lines inside stay. Linear in the
// length of the text.
std::string strip_control_markup(std::string_view text);

// The sender rule every channel sender applies to every outgoing text: the cleaned text, or the
// placeholder when a non-empty text cleans to nothing. An empty text stays empty.
std::string outgoing_channel_text(std::string_view text);

// The owner's view of where a job stands, for the conversation that started it: its answer when
// done, else a one-line status ("● still working — ...", "⏸ ...", "✗ ...", "■ cancelled.").
std::string job_progress_reply(const jobs::Job& job);

// ---- The inbound router ----

struct Reply {
  std::string text;  // sent through the channel's sender, which cleans it
  bool operator==(const Reply&) const = default;
};
struct OpenJob {
  jobs::JobClass job_class = jobs::JobClass::multi_step_job;  // single_step_job or multi_step_job
  bool operator==(const OpenJob&) const = default;
};
using RouteDecision = std::variant<Reply, OpenJob>;

// The jobs a quick reply lists: every stored job, in the store's listing order.
using JobListing = std::function<Result<std::vector<jobs::Job>>()>;

// What the router reaches outside itself. Empty members mean the application's own: the tenant
// credential store and the job store.
struct RouterSources {
  CredentialSource credentials{};
  JobListing jobs{};
};

// The texts of the quick-reply turn, exposed so that their exact form can be pinned.
inline constexpr std::size_t kActiveJobsListed = 5;
inline constexpr std::size_t kHistoryPromptBudget = 61440;
// The "[background_work_in_flight]" block for the active jobs (pending, planning, running) among
// `all`, in their order; empty when none is active.
std::string background_work_block(const std::vector<jobs::Job>& all);
// The turns rendered "ROLE: text", joined by "\n\n", oldest whole turns left out until the text
// fits 61,440 bytes; nothing when there are no turns or a single turn alone is too long.
std::optional<std::string> render_history_for_prompt(const std::vector<ChannelHistoryTurn>& turns);

// Decides what becomes of an owner's message from a paired channel. In order: a message that
// trims to nothing, a credential that cannot be loaded, a classification that fails (model call
// or reply) all give OpenJob multi_step_job; a single- or multi-step verdict gives OpenJob with
// it; a quick reply runs one agent turn (the active jobs and the recent conversation in its
// prompt, the trimmed message as the owner's words), records both turns in the conversation's
// history and gives Reply with the answer, or with "✗ I couldn't answer that: " + the turn's
// error. Never fails. On this platform the credential never loads, so every message is a job.
RouteDecision route_channel_message(std::string_view message, std::string_view session_key,
                                    std::string_view owner_principal, std::string_view binding_generation,
                                    RequestIngress ingress, const RouterSources& sources = {});

}  // namespace orrivel::channel_routing
