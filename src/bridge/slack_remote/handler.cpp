// The owner-conversation pass of the paired bridge: what each new message becomes (nothing, a
// drop, a command's answer, the router's reply or a job) and the cursor that takes it only once.
#include <charconv>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "bridge/audit.h"
#include "bridge/channel_bridge.h"
#include "bridge/channel_routing.h"
#include "bridge/jobs.h"
#include "bridge/jobs/sealed_source.h"
#include "bridge/jobs/store.h"
#include "bridge/runtime.h"
#include "bridge/safety.h"
#include "bridge/secure_random.h"
#include "bridge/slack_remote.h"
#include "bridge/text.h"

namespace orrivel::slack_remote {
namespace {

// Asks for the owner conversation's messages from the stored cursor on and takes them one by one
// through a chain of checks, where the first that applies settles the message. A message that is
// no plain text, comes from a bot or the bot's own account, is not the owner's or is blocked by
// the scanner ends early; the rest need a complete owner binding, then become a command's answer,
// the router's reply or a job. A job is sealed, written to the store and acknowledged before a
// detached thread runs it. Trouble with one message is answered or logged and the batch goes on;
// only a failed fetch reaches the caller.
constexpr std::string_view kSlackSafetyReply =
    "🛡 I dropped this message because the safety scanner flagged a high-confidence prompt-injection pattern. If this "
    "was a forwarded paste, re-send just your own intent.";
constexpr std::string_view kSlackHelpReply =
    "Send any message and I'll route it to your Lumivane agent. Special commands:\n  status — see active jobs\n  help — "
    "this message";
constexpr std::size_t kSlackSummaryScalars = 60;

// The whole string must be a number: "12.5" gives 12.5, while "12.5x" and "" give nullopt.
std::optional<double> slack_cursor_number(std::string_view ts) {
  double value = 0;
  const auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), value);
  if (ec != std::errc{} || end != ts.data() + ts.size()) return std::nullopt;
  return value;
}

// Reads the file afresh so that a change made meanwhile (a new code) is not overwritten by the
// pass's snapshot; an unreadable file is left as it is.
void advance_slack_cursor(const SlackMessage& message) {
  if (!message.ts) return;
  auto config = load_config();
  if (!config) return;
  const auto ts = slack_cursor_number(*message.ts);
  if (!ts) return;
  // A stored cursor that does not parse counts as none, so the next readable ts replaces it.
  const std::optional<double> stored = config->lastTs ? slack_cursor_number(*config->lastTs) : std::nullopt;
  // The cursor only moves forward, and by number rather than by text: 9.5 comes before 10.2,
  // although "9.5" sorts after "10.2" as a string. An equal or older ts changes nothing.
  if (stored && !(*stored < *ts)) return;
  // The original text is kept, not the double, so no digits are lost when it goes back to Slack as
  // the cursor.
  config->lastTs = *message.ts;
  (void)save_slack_config(*config);
}

std::string slack_job_summary(std::string_view trimmed) {
  // The limit counts Unicode scalars, not bytes, so the cut cannot split a UTF-8 sequence. A text
  // of 60 scalars stays whole; one of 61 keeps its first 60 and gains the ellipsis.
  if (text::scalar_count(trimmed) <= kSlackSummaryScalars) return "Slack: " + std::string(trimmed);
  return "Slack: " + std::string(text::cut_scalars(trimmed, kSlackSummaryScalars)) + "…";
}

// A missing id is recorded as JSON null, which keeps it apart from an empty one.
nlohmann::json slack_nullable_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

void slack_audit(std::string kind, std::string summary, nlohmann::json details) {
  AuditEvent event;
  event.kind = std::move(kind);
  event.severity = "warning";
  event.summary = std::move(summary);
  event.surface = "slack";
  event.details = std::move(details);
  (void)audit_log_append(std::move(event));
}

// Hands out the slot together with its mutex, because the lock must cover the caller's use of the
// reference and not just this call. Callers lock before they read or assign the slot.
SlackJobRunner& slack_job_runner_slot(std::mutex*& lock) {
  static std::mutex mutex;
  static SlackJobRunner runner;
  lock = &mutex;
  return runner;
}

// The workspace's row of the channel job runner.
void run_slack_channel_job(const std::string& token, const std::string& channel_id, const std::string& job_id) {
  channel_bridge::ChannelJobRow row;
  row.log_prefix = "[slack]";
  // Must match the key built in SlackMessagePass and in clear_slack_channel_history, or the job
  // and the conversation would no longer share one history.
  row.session_key = "slack:" + channel_id;
  row.credential_kind = "creds";
  row.failure_replies = true;
  // The receipted reply reads the owner binding again when the job answers, so a job that finishes
  // after the owner was unbound gets an error back instead of posting.
  row.reply = [&](const std::string& request_id, const std::string& source, const std::string& kind,
                  const std::string& text) {
    SlackReply out;
    out.botToken = token;
    out.channelId = channel_id;
    out.requestId = request_id;
    out.sourceText = source;
    out.kind = kind;
    out.text = text;
    return reply_slack_with_receipt(out);
  };
  channel_bridge::run_channel_job(row, job_id);
}

// State for one batch. It holds the config by reference, so the config must outlive it, and
// ownerChannelId must be set because the constructor dereferences it unchecked.
class SlackMessagePass {
 public:
  SlackMessagePass(std::string_view token, const SlackConfig& config)
      : token_(token), config_(config), channel_(*config.ownerChannelId), session_key_("slack:" + channel_) {}

  void handle(const SlackMessage& message) {
    // Slack marks edits, joins and similar events with a subtype; they are no new request from the
    // owner.
    if (message.type != "message" || message.subtype || !message.text) return;
    const std::string trimmed(text::trim(*message.text));
    // Bot posts include the bridge's own replies; without this check each answer would come back
    // as a new message.
    if (trimmed.empty() || message.bot_id) return;
    if (message.user && config_.botUserId && *message.user == *config_.botUserId) return;
    // A missing id on either side counts as a mismatch, so an unknown sender is never taken for
    // the owner.
    if (!message.user || !config_.ownerUserId || *message.user != *config_.ownerUserId) {
      std::fputs(("[slack] dropping message from non-owner user (from=" + text::debug_option(message.user) +
                  ", expected=" + text::debug_option(config_.ownerUserId) + ")\n")
                     .c_str(),
                 stderr);
      slack_audit("slack.dropped_non_owner_user", "Dropped Slack message from non-owner user in owner DM channel",
                  {{"channel", channel_},
                   {"from_user", slack_nullable_text(message.user)},
                   {"owner_user_id", slack_nullable_text(config_.ownerUserId)}});
      return;
    }
    const std::string message_id = message.ts.value_or("missing-ts");
    // The scan sees the untrimmed text and runs before command matching, so "help" and "status"
    // pass through it too.
    const ScanResult scan = scan_prompt_injection(*message.text, "slack_inbound");
    // Only a block recommendation drops the message; other results go on to the binding check.
    if (scan.recommendation == ScanRecommendation::block) {
      (void)reply(message_id, *message.text, "safety", std::string(kSlackSafetyReply));
      // This record carries hashes of the ids and the number of flags, but none of the message's
      // text.
      slack_audit("slack.dropped_injection", "Dropped Slack message flagged as prompt-injection",
                  {{"channel_sha256", sha256_hex(channel_)},
                   {"from_user_sha256", sha256_hex(*message.user)},
                   {"flags", scan.flags.size()}});
      return;
    }
    // Read from disk for each message, not from the batch's config, so an unpairing in the middle
    // of a batch stops the messages that follow. A failed load and an incomplete binding both end
    // here without a reply.
    auto binding = slack_owner_binding();
    if (!binding || !*binding) return;
    owner_request(**binding, message_id, trimmed);
  }

 private:
  // Only the job's ack acts on the returned status; the other callers let a failed reply go.
  Status reply(const std::string& message_id, const std::string& source, std::string kind, std::string text) const {
    SlackReply out;
    out.botToken = token_;
    out.channelId = channel_;
    out.requestId = message_id;
    out.sourceText = source;
    out.kind = std::move(kind);
    out.text = std::move(text);
    return reply_slack_with_receipt(out);
  }

  void owner_request(const OwnerBinding& binding, const std::string& message_id, const std::string& trimmed) const {
    // Lower case serves the command comparison alone: "HELP" matches, "help me" does not and goes
    // to the router with its case kept.
    const std::string command = text::to_lower_full(trimmed);
    if (command == "help" || command == "/help") {
      (void)reply(message_id, trimmed, "help", std::string(kSlackHelpReply));
      return;
    }
    if (command == "status" || command == "/status") {
      (void)reply(message_id, trimmed, "status",
                  "● Active jobs: " + std::to_string(jobs::count_active_jobs()) + "\n● Bot: connected\n● Loop: running");
      return;
    }
    const channel_routing::RouteDecision decision = channel_routing::route_channel_message(
        trimmed, session_key_, binding.principal, binding.bindingGeneration, RequestIngress::paired_slack);
    if (const auto* quick = std::get_if<channel_routing::Reply>(&decision)) {
      (void)reply(message_id, trimmed, "quick", quick->text);
      return;
    }
    // A Reply has already returned above, so the decision must hold an OpenJob here; std::get
    // would throw on any other alternative.
    open_job(binding, message_id, trimmed, std::get<channel_routing::OpenJob>(decision).job_class);
  }

  void open_job(const OwnerBinding& binding, const std::string& message_id, const std::string& trimmed,
                jobs::JobClass job_class) const {
    auto store = jobs::open_default();
    if (!store) {
      (void)reply(message_id, trimmed, "failure",
                  "✗ Couldn't open job store: " + store.error().kind + " " + store.error().message);
      return;
    }
    jobs::Job job = jobs::new_job(trimmed, job_class, jobs::JobOrigin::slack);
    job.chatId = channel_;
    job.summary = slack_job_summary(trimmed);
    jobs::OwnerJobRequest request;
    request.text = trimmed;
    request.ingress = RequestIngress::paired_slack;
    request.ownerPrincipal = binding.principal;
    request.bindingGeneration = binding.bindingGeneration;
    request.originMessageId = message_id;
    // Sealing comes before the job directory is made, so a job that could not be tied to this
    // owner, binding generation and message is not stored.
    if (auto sealed = jobs::seal_owner_job_source(job, request, channel_bridge::bridge_credential_sources().job_seal);
        !sealed) {
      (void)reply(message_id, trimmed, "failure",
                  "✗ I verified this conversation, but could not bind its authorization to the job: " +
                      sealed.error().message);
      return;
    }
    auto created = jobs::create_job_dir(*store, std::move(job));
    if (!created) {
      (void)reply(message_id, trimmed, "failure",
                  "✗ Couldn't create job: " + created.error().kind + " " + created.error().message);
      return;
    }
    // The id is taken from the created job, since the local one was moved into the store call.
    const std::string ack = "▶ working on it (job " + created->id + "). I'll reply when it's done.";
    if (!reply(message_id, trimmed, "ack", ack)) {
      // The owner never heard of it: it must not run behind their back.
      created->status = jobs::JobStatus::cancelled;
      (void)jobs::save_job_state(*store, *created);
      return;
    }
    // History gets the exchange only once the ack is out, so a cancelled job leaves no trace in
    // it.
    channel_routing::append_channel_history(session_key_, trimmed, ack);
    run_slack_job(token_, channel_, created->id);
  }

  std::string token_;
  const SlackConfig& config_;
  std::string channel_;
  std::string session_key_;
};

}  // namespace

// The caller must pass a config with ownerChannelId set. A fetch error is returned with its kind,
// which the poller uses to choose between stopping and waiting.
Status handle_slack_message(std::string_view token, const SlackConfig& config) {
  const std::vector<SlackMessage> messages = TRY(slack_conversation_history(token, *config.ownerChannelId, config.lastTs));
  SlackMessagePass pass(token, config);
  for (const SlackMessage& message : messages) {
    pass.handle(message);
    // Runs after the handling, so a process that stops in between meets the message again instead
    // of losing it. Dropped messages move the cursor too.
    advance_slack_cursor(message);
  }
  return {};
}

// Jobs already started keep the runner they copied. An empty function brings back the built-in
// channel job.
void set_slack_job_runner(SlackJobRunner runner) {
  std::mutex* lock = nullptr;
  SlackJobRunner& slot = slack_job_runner_slot(lock);
  std::lock_guard hold(*lock);
  slot = std::move(runner);
}

void run_slack_job(std::string token, std::string channel_id, std::string job_id) {
  std::mutex* lock = nullptr;
  SlackJobRunner runner;
  {
    SlackJobRunner& slot = slack_job_runner_slot(lock);
    std::lock_guard hold(*lock);
    // Copied out under the lock and called without it, so a long job does not block
    // set_slack_job_runner.
    runner = slot;
  }
  // job_id is copied while the others are moved, because the failure line below still needs it.
  auto body = [runner = std::move(runner), token = std::move(token), channel_id = std::move(channel_id), job_id]() {
    if (runner) runner(token, channel_id, job_id);
    else run_slack_channel_job(token, channel_id, job_id);
  };
  auto thread = runtime::spawn_named("slack-job", std::move(body));
  if (!thread) {
    std::fputs(("[slack] job " + job_id + " failed: runtime_failed " + thread.error().message + "\n").c_str(), stderr);
    return;
  }
  (void)thread->detach();
}

}  // namespace orrivel::slack_remote
