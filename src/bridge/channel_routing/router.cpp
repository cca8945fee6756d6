// The inbound router: an owner's channel message becomes an immediate answer or a job, and the
// quick-reply turn's prompt with the owner's active jobs and the conversation so far.
#include <string>
#include <utility>

#include "bridge/agent.h"
#include "bridge/channel_routing.h"
#include "bridge/jobs/store.h"
#include "bridge/jobs_classifier.h"
#include "bridge/model_client.h"
#include "bridge/text.h"

namespace orrivel::channel_routing {

namespace {

constexpr std::string_view kBackgroundWorkHeader =
    "[background_work_in_flight]\nThese are your own background jobs right now. If the user is asking how things "
    "are going, answer from this list and do not invent status.\n";
constexpr std::string_view kRecentConversationHeader = "Recent conversation context (most recent last):";
constexpr std::string_view kNewMessageHeader = "USER's new message:";
constexpr std::string_view kTurnFailedPrefix = "✗ I couldn't answer that: ";
constexpr std::string_view kEmptyAnswer =
    "I came back empty on that one — ask me again and I'll try a different way.";

// Gives one line such as "- <id> (<status>): <label> — <progress>". Absent progress and progress
// of white space alone both read as "no progress recorded yet", and the trimmed view stays valid
// because `job` outlives it.
std::string active_job_line(const jobs::Job& job) {
  const std::string_view progress = job.progress ? text::trim(*job.progress) : std::string_view{};
  std::string line = "- " + job.id + " (" + std::string(jobs::fmt_job_status(job.status)) +
                     "): " + jobs::job_display_label(job) + " — ";
  line += progress.empty() ? std::string_view("no progress recorded yet") : progress;
  return line;
}

// The job store's listing; a store that cannot be read leaves the quick reply without its block.
Result<std::vector<jobs::Job>> stored_jobs_listing() {
  const jobs::JobStore store = TRY(jobs::open_default());
  return jobs::list_jobs(store);
}

// Builds the prompt from the inside out: the jobs block goes before the message, then any history
// is put before both. The message therefore comes last.
std::string quick_reply_turn_prompt(std::string_view trimmed, std::string_view session_key,
                                    const JobListing& listing) {
  std::string prompt;
  // A listing given by the caller replaces the store. If it fails, the block is dropped and the
  // store is not tried instead.
  if (auto all = listing ? listing() : stored_jobs_listing()) {
    std::string block = background_work_block(*all);
    if (!block.empty()) prompt = std::move(block) + "\n\n";
  }
  prompt += trimmed;
  // The new message is not in this history yet, because route_channel_message appends it only
  // after the turn has ended. Appending earlier would show it to the agent twice.
  const auto history = render_history_for_prompt(load_channel_history(session_key));
  if (!history) return prompt;
  std::string turn_prompt(kRecentConversationHeader);
  turn_prompt += "\n===\n";
  turn_prompt += *history;
  turn_prompt += "\n===\n\n";
  turn_prompt += kNewMessageHeader;
  turn_prompt += '\n';
  turn_prompt += prompt;
  return turn_prompt;
}

std::string quick_reply_answer(std::string_view trimmed, std::string_view session_key,
                               std::string_view owner_principal, std::string_view binding_generation,
                               RequestIngress ingress, const JobListing& listing) {
  auto turn = agent::run_agent_turn(std::string(owner_principal), std::string(binding_generation),
                                    quick_reply_turn_prompt(trimmed, session_key, listing), std::string(session_key),
                                    std::nullopt, std::string(trimmed), ingress);
  // A failed turn still yields text, so the caller sends and records it like any other answer.
  if (!turn) return std::string(kTurnFailedPrefix) + turn.error();
  const std::string_view answer = text::trim(*turn);
  return std::string(answer.empty() ? kEmptyAnswer : answer);
}

}  // namespace

// Returns an empty string when no job is active, which tells the prompt builder to add no header.
// The pointers collected here refer into `all`, so it must not change while they are in use.
std::string background_work_block(const std::vector<jobs::Job>& all) {
  std::vector<const jobs::Job*> active;
  for (const jobs::Job& job : all)
    if (jobs::is_active_job_status(job.status)) active.push_back(&job);
  if (active.empty()) return {};
  std::string block(kBackgroundWorkHeader);
  for (std::size_t i = 0; i < active.size() && i < kActiveJobsListed; ++i) {
    if (i > 0) block += '\n';
    block += active_job_line(*active[i]);
  }
  // Counts what the loop left out: with a limit of 5, 7 active jobs would give five lines and
  // "…and 2 more".
  if (active.size() > kActiveJobsListed)
    block += "\n- …and " + std::to_string(active.size() - kActiveJobsListed) + " more";
  return block;
}

// Keeps the newest turns that fit kHistoryPromptBudget, counted in bytes, and drops whole turns
// from the oldest end. No turn is ever cut short.
std::optional<std::string> render_history_for_prompt(const std::vector<ChannelHistoryTurn>& turns) {
  if (turns.empty()) return std::nullopt;
  // The rendered length of turns [first, end): each "ROLE: text", and "\n\n" between two.
  std::size_t length = 0;
  for (const ChannelHistoryTurn& turn : turns) length += turn.role.size() + 2 + turn.text.size();
  // The early return for no turns keeps size() - 1 from wrapping. Turns "user: hi" (8) and "agent:
  // ok" (9) make 8 + 9 + 2 = 19.
  length += 2 * (turns.size() - 1);
  std::size_t first = 0;
  while (length > kHistoryPromptBudget && turns.size() - first > 1) {
    // The last 2 is the separator after the dropped turn, which exists because the loop runs only
    // while another turn follows. In the example above, 19 - 10 leaves 9.
    length -= turns[first].role.size() + 2 + turns[first].text.size() + 2;
    ++first;
  }
  // Reached when the newest turn alone is over the budget; the prompt then goes out without
  // history.
  if (length > kHistoryPromptBudget) return std::nullopt;
  std::string joined;
  joined.reserve(length);
  for (std::size_t i = first; i < turns.size(); ++i) {
    if (i > first) joined += "\n\n";
    joined += turns[i].role;
    joined += ": ";
    joined += turns[i].text;
  }
  return joined;
}

// Until the message is classed as a quick reply, every failure opens a multi_step_job. After that
// the result is a Reply, even when the agent turn fails.
RouteDecision route_channel_message(std::string_view message, std::string_view session_key,
                                    std::string_view owner_principal, std::string_view binding_generation,
                                    RequestIngress ingress, const RouterSources& sources) {
  const OpenJob fallback{jobs::JobClass::multi_step_job};
  const std::string_view trimmed = text::trim(message);
  // Tested before the credentials are loaded, so a blank message costs no model call.
  if (trimmed.empty()) return fallback;
  auto token = load_model_credentials(sources.credentials);
  if (!token) return fallback;
  ProxyModelClient client(std::move(*token));
  // A failed call or an unreadable reply is not the owner's concern: the message becomes a job.
  auto verdict = jobs_classifier::classify_job_request(client, trimmed);
  if (!verdict) return fallback;
  if (verdict->classification != jobs::JobClass::quick_reply) return OpenJob{verdict->classification};
  std::string answer =
      quick_reply_answer(trimmed, session_key, owner_principal, binding_generation, ingress, sources.jobs);
  // Must come before the return, which moves `answer` away. Messages that become jobs are not
  // recorded here.
  append_channel_history(session_key, trimmed, answer);
  return Reply{std::move(answer)};
}

}  // namespace orrivel::channel_routing
