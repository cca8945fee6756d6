// Connecting a workspace, the one poller of the process, its switch-off after a rejected token and
// the pairing scan of the unpaired bridge.
#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "bridge/audit.h"
#include "bridge/clock.h"
#include "bridge/runtime.h"
#include "bridge/secure_random.h"
#include "bridge/slack_remote.h"
#include "bridge/text.h"

namespace orrivel::slack_remote {
namespace {

// Runs one background loop that, each cycle, loads the saved config and either handles the owner's
// conversation or looks through direct messages for the pairing code. Connecting checks the token
// with Slack, stores it, saves the enabled config and then starts the loop, which reads its
// settings from disk. The loop ends when the config is switched off or Slack rejects the token;
// other errors only lengthen the wait. A process-wide flag admits one poller at a time, and a set
// of judged messages keeps repeated scans from charging the same guess twice.
constexpr std::string_view kSlackPairingAccepted =
    "✓ Paired. You're now the authorized user for this bot. Bound to your Slack account ID — only your account can "
    "drive the agent; I never read group channels or anyone else's DMs. Send a message and I'll route it to your "
    "Lumivane agent on your computer.";
constexpr std::string_view kSlackWrongCodeTriesLeft =
    "✗ That's not the current code. Codes expire after 10 minutes. Open Lumivane and ask your agent to call "
    "channels.list; if no code is outstanding, ask it to call channels.pair for Slack, then send the code here. ";
constexpr std::string_view kSlackWrongCodeLastTry =
    "✗ Still not the current code, and this conversation has used all its tries for it. Open Lumivane and ask your "
    "agent to call channels.pair for Slack, then send the fresh code here.";
constexpr std::string_view kSlackCodeRetired =
    "✗ That code is wrong, and this code has been guessed at from enough different accounts that I've retired it. "
    "Open Lumivane Studio and ask your agent to call channels.pair for Slack, then send the fresh code here.";

constexpr std::uint64_t kSlackPauseLoadFailed = 5;
// The poller's log line spells out this value as "30s", so the two change together.
constexpr std::uint64_t kSlackPauseNoToken = 30;
constexpr std::uint64_t kSlackPausePaired = 3;
constexpr std::uint64_t kSlackPauseUnpaired = 5;
constexpr std::uint64_t kSlackPauseRateLimited = 60;
constexpr std::uint64_t kSlackPauseRetry = 5;

// Set by start() before it spawns the thread; cleared by the poller when it ends, or by start()
// when the thread could not be launched.
std::atomic<bool>& slack_poller_flag() {
  static std::atomic<bool> running{false};
  return running;
}

void slack_line(const std::string& line) {
  diagnostic_line("[slack] " + line);
}

std::string slack_error_words(const ErrorRecord& error) { return error.kind + " " + error.message; }

// Changes only the copy in memory, so the caller has to save it. The owner fields and the cursor
// stay as they are.
void clear_slack_pairing(SlackConfig& config) {
  config.pairingCode.reset();
  config.pairingCodeIssuedAt.reset();
  config.pairingFailedAttempts = 0;
  config.pairingAttempts.clear();
}

// The scan rereads the last 50 messages of every conversation each cycle; a message judged once
// against the outstanding code is not judged (or charged) again. Kept per code: a new code or its
// issue time starts over.
struct SlackJudgedMessages {
  std::mutex mutex;
  std::string code;
  std::optional<std::uint64_t> issued_at;
  std::set<std::pair<std::string, std::string>> seen;  // (conversation, ts)
};

// Allocated once and never freed, so a detached poller still running at process exit cannot touch
// a destroyed object.
SlackJudgedMessages& slack_judged_messages() {
  static auto* judged = new SlackJudgedMessages();
  return *judged;
}

// The caller must hold the mutex and have a pairing code set, as the code is dereferenced
// unchecked. The issue time is compared as well, so the same digits issued again count as a new
// code.
void slack_reset_judged_for(SlackJudgedMessages& judged, const SlackConfig& config) {
  if (judged.code != *config.pairingCode || judged.issued_at != config.pairingCodeIssuedAt) {
    judged.code = *config.pairingCode;
    judged.issued_at = config.pairingCodeIssuedAt;
    judged.seen.clear();
  }
}

bool slack_was_judged(const SlackConfig& config, const std::string& channel, const std::string& ts) {
  SlackJudgedMessages& judged = slack_judged_messages();
  std::lock_guard hold(judged.mutex);
  slack_reset_judged_for(judged, config);
  return judged.seen.contains({channel, ts});
}

// Only once its judgement is on disk: a failed save lets the next cycle judge it again.
void slack_mark_judged(const SlackConfig& config, const std::string& channel, const std::optional<std::string>& ts) {
  // Once the code is cleared there is nothing to file the message under.
  if (!ts || !config.pairingCode) return;
  SlackJudgedMessages& judged = slack_judged_messages();
  std::lock_guard hold(judged.mutex);
  slack_reset_judged_for(judged, config);
  judged.seen.emplace(channel, *ts);
}

// Accepts a number only if it fills the whole string; slack_predates_code lets a message with an
// unreadable ts through to be judged.
std::optional<double> slack_ts_number(std::string_view ts) {
  double value = 0;
  const auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), value);
  if (ec != std::errc{} || end != ts.data() + ts.size()) return std::nullopt;
  return value;
}

// A message sent before the code was issued cannot be an answer to it.
bool slack_predates_code(const SlackConfig& config, const std::optional<std::string>& ts) {
  // With either time missing the message is not ruled out. For a code issued at 1700000000, a ts
  // of 1699999999.9 is too early and 1700000000.2 is judged.
  if (!config.pairingCodeIssuedAt || !ts) return false;
  const auto number = slack_ts_number(*ts);
  return number && *number < static_cast<double>(*config.pairingCodeIssuedAt);
}

void switch_slack_off(const ErrorRecord& error) {
  slack_line("poller: auth error (" + error.message + "); stopping");
  const std::string reason = "Slack rejected the token (" + error.message + "). Reconnect the workspace to issue a new one.";
  // Loaded afresh, so settings changed during the failed cycle are not overwritten. The audit
  // record is written even if this load fails.
  if (auto config = load_config()) {
    config->enabled = false;
    config->disabledReason = reason;
    config->disabledAt = now_secs();
    (void)save_slack_config(*config);
  }
  AuditEvent event;
  event.kind = "slack.poller_self_disabled";
  event.severity = "warning";
  event.summary = "Slack poller switched itself off: " + reason;
  event.surface = "slack";
  (void)audit_log_append(std::move(event));
}

// Outcome of one judged message in the scan.
enum class SlackScanStep { next, end_cycle };

// Works on the scan's own config copy, so tallies carry over from one message to the next. The
// pairing code must be set, since it is dereferenced below. An error from a save ends the scan.
Result<SlackScanStep> slack_judge_pairing_message(std::string_view token, SlackConfig& config, const SlackIm& im,
                                                  const SlackMessage& message) {
  // Skipping bot posts keeps the bridge's own "wrong code" answers from being judged as guesses.
  if (message.subtype || message.bot_id) return SlackScanStep::next;
  const std::string text = message.text.value_or("");
  // A message without a user is put down to the conversation's other party.
  const std::optional<std::string> sender = message.user ? message.user : im.user;
  // A locked sender gets no answer and is not judged further.
  if (!sender || pairing_budget::pairing_sender_locked(config.pairingAttempts, *sender)) return SlackScanStep::next;
  if (slack_predates_code(config, message.ts)) return SlackScanStep::next;
  if (message.ts && slack_was_judged(config, im.id, *message.ts)) return SlackScanStep::next;

  using Verdict = pairing_budget::PairingVerdict::Kind;
  const pairing_budget::PairingVerdict verdict = pairing_budget::judge_pairing_message(
      config.pairingAttempts, config.pairingFailedAttempts, *sender, text, *config.pairingCode);
  std::string reply;
  switch (verdict.kind) {
    // Neither verdict changes what is saved or sends anything; the message is only marked so later
    // cycles pass over it.
    case Verdict::NoCode:
    case Verdict::SenderLocked:
      slack_mark_judged(config, im.id, message.ts);
      return SlackScanStep::next;
    case Verdict::Matched:
      config.ownerUserId = *sender;
      config.ownerChannelId = im.id;
      // A fresh generation sets this pairing apart from earlier ones, even when the same account
      // pairs again.
      config.bindingGeneration = random_hex(16);
      // The cursor starts at the message that carried the code, so the code itself is not later
      // handled as a request.
      config.lastTs = message.ts;
      clear_slack_pairing(config);
      // Saved before the owner is told: if the save fails, no acceptance is sent and the bridge
      // stays unpaired on disk.
      TRY(save_slack_config(config));
      (void)slack_send_guarded(token, im.id, kSlackPairingAccepted);
      return SlackScanStep::end_cycle;
    case Verdict::TriesLeft:
      reply = std::string(kSlackWrongCodeTriesLeft) + std::to_string(verdict.tries_left) +
              " more tries from this conversation.";
      break;
    case Verdict::LastTry:
      reply = std::string(kSlackWrongCodeLastTry);
      break;
    case Verdict::CodeRetired:
      reply = std::string(kSlackCodeRetired);
      break;
  }
  const bool retired = verdict.kind == Verdict::CodeRetired;
  // A retired code is removed in the same save that records the last guess, so it cannot match
  // after that.
  if (retired) clear_slack_pairing(config);
  // The order is save, mark, answer. A failed save leaves the message unmarked and unanswered for
  // the next cycle, while a failed answer does not make the guess count twice.
  TRY(save_slack_config(config));
  if (!retired) slack_mark_judged(config, im.id, message.ts);
  (void)slack_send_guarded(token, im.id, reply);
  // Retiring has emptied pairingCode, so the scan must stop before another message is judged
  // against it.
  return retired ? SlackScanStep::end_cycle : SlackScanStep::next;
}

}  // namespace

Result<SlackStatus> connect_slack(std::string_view bot_token) {
  auto loaded = load_config();
  // A config that cannot be loaded is treated as empty, which lets a first connection go ahead.
  const SlackConfig current = loaded ? std::move(*loaded) : SlackConfig{};
  if (current.teamId || current.enabled) return fail("invalid", std::string(kSlackAlreadyConfigured));
  const std::string token(text::trim(bot_token));
  if (token.empty()) return fail("invalid", "bot_token is empty");
  if (!token.starts_with("xoxb-"))
    return fail("invalid",
                "expected a BOT token starting with `xoxb-` (from your Slack app's OAuth & Permissions page after "
                "installing to the workspace). User tokens (xoxp-) and app tokens (xapp-) won't work here.");

  // The lambda confines the outbound lease to the auth.test request; it is released before the
  // token and config are written.
  const SlackAuthTest auth = TRY([&]() -> Result<SlackAuthTest> {
    const OutboundLease lease = TRY(acquire_outbound_lease());
    const std::string body = TRY(slack_api_post_json(token, "auth.test", "{}", lease));
    return read_slack_auth_test(body);
  }());
  if (!auth.team_id) return fail("upstream", "auth.test returned no team_id");
  // The token is stored before the config is enabled, so a poller that sees this workspace
  // switched on can find its token.
  TRY(store_slack_bot_token(*auth.team_id, token));

  // Read again because the network call took time; changes saved meanwhile are kept and only the
  // fields below are replaced.
  auto reloaded = load_config();
  SlackConfig config = reloaded ? std::move(*reloaded) : SlackConfig{};
  config.teamId = auth.team_id;
  config.teamName = auth.team;
  config.botUserId = auth.user_id;
  config.enabled = true;
  // Whatever was bound to the earlier workspace's owner no longer matches.
  if (config.ownerUserId && config.ownerChannelId) config.bindingGeneration = random_hex(16);
  // Must come before start(), which reads the config from disk and does nothing unless it is
  // enabled there.
  TRY(save_slack_config(config));
  start();
  return slack_status_of(config);
}

// May be called repeatedly: an unconnected or disabled workspace and a poller already running each
// make it return early.
void start() {
  auto config = load_config();
  if (!config) {
    slack_line("start: load_config failed (" + slack_error_words(config.error()) + "); skipping");
    return;
  }
  if (!config->teamId || !config->enabled) return;
  // exchange tests and sets in one step, so of two simultaneous calls only one sees false and goes
  // on to spawn the thread.
  if (slack_poller_flag().exchange(true)) {
    slack_line("poller already running");
    return;
  }
  // The reason left by an earlier switch-off is cleared now that polling resumes, on a fresh load
  // so other fields keep their latest values.
  if (config->disabledReason) {
    if (auto again = load_config()) {
      again->disabledReason.reset();
      again->disabledAt.reset();
      (void)save_slack_config(*again);
    }
  }
  auto thread = runtime::spawn_named("slack-poller", [] { (void)slack_poller(); });
  // Either failure gives the flag back; otherwise later starts would report a running poller for
  // good.
  if (!thread || !thread->detach()) {
    slack_poller_flag().store(false);
    slack_line("poller could not start: " + (thread ? std::string("detach failed") : thread.error().message));
  }
}

bool slack_poller_running() { return slack_poller_flag().load(); }

poll_pacing::PollRun slack_poller(const poll_pacing::Pacing& pacing) {
  slack_line("poller starting");
  poll_pacing::PollRun run;
  while (poll_pacing::next_cycle(pacing, run)) {
    // Loading every cycle is how a new pairing, a new code or a switch-off reaches the running
    // loop.
    auto loaded = load_config();
    if (!loaded) {
      // An unreadable config is retried, not taken as a switch-off.
      poll_pacing::pause(pacing, run, kSlackPauseLoadFailed);
      continue;
    }
    const SlackConfig config = std::move(*loaded);
    if (!config.enabled || !config.teamId) {
      run.ended = true;
      break;
    }
    auto token = load_slack_bot_token(*config.teamId);
    if (!token) {
      slack_line("poller: token unavailable (" + slack_error_words(token.error()) + "); pausing 30s");
      poll_pacing::pause(pacing, run, kSlackPauseNoToken);
      continue;
    }
    const bool paired = config.ownerChannelId.has_value();
    // The scan receives its own copy of the config, so its edits reach the next cycle only through
    // what it saved.
    const Status cycle = paired ? handle_slack_message(*token, config) : slack_pairing_scan(*token, config);
    if (cycle) {
      poll_pacing::pause(pacing, run, paired ? kSlackPausePaired : kSlackPauseUnpaired);
      continue;
    }
    // Only an auth error is final. The switch-off is saved before the loop ends, so the reload
    // after the loop finds the bridge disabled and does not restart it.
    if (cycle.error().kind == "auth") {
      switch_slack_off(cycle.error());
      run.ended = true;
      break;
    }
    // Rate limiting waits 60 seconds and any other error 5, whether the bridge is paired or not.
    const std::uint64_t wait = cycle.error().kind == "rate_limited" ? kSlackPauseRateLimited : kSlackPauseRetry;
    slack_line("poller: " + slack_error_words(cycle.error()) + "; retrying in " + std::to_string(wait) + "s");
    poll_pacing::pause(pacing, run, wait);
  }
  // Here the pacing ended the loop, not the config or the token, so the flag stays as it is and
  // nothing is restarted.
  if (!run.ended) return run;
  // The flag must be cleared before the config is read again. In the reverse order, a switch-on
  // landing between the two steps would find the flag set and go unnoticed.
  slack_poller_flag().store(false);
  slack_line("poller exited");
  // A switch-on that landed while this poller was leaving found the flag still set and started
  // nothing: it is started here instead.
  if (auto after = load_config(); after && after->teamId && after->enabled) start();
  return run;
}

// Returns success both when nothing matched and when a pairing succeeded; the caller learns of a
// pairing from the config it loads next.
Status slack_pairing_scan(std::string_view token, SlackConfig config) {
  if (config.pairingCode && config.pairingCodeIssuedAt) {
    const std::uint64_t now = now_secs();
    // If the clock was set back to before the issue time, the age is 0 instead of a huge unsigned
    // number that would expire the code at once.
    const std::uint64_t age = now >= *config.pairingCodeIssuedAt ? now - *config.pairingCodeIssuedAt : 0;
    // An age equal to the limit is still valid; one second more clears the code and ends this
    // cycle.
    if (age > pairing_budget::kPairingCodeValiditySecs) {
      clear_slack_pairing(config);
      return save_slack_config(config);
    }
  }
  // With no code outstanding, the unpaired bridge makes no request to Slack.
  if (!config.pairingCode) return {};
  const std::string listed = TRY(slack_api_get(token, "conversations.list", "types=im&limit=200"));
  const SlackConversationsList list = TRY(read_slack_conversations_list(listed));
  for (const SlackIm& im : list.channels) {
    // A failed fetch gives up the rest of the cycle. Guesses judged before it are already saved
    // and marked, so the next scan does not charge them again.
    const std::vector<SlackMessage> messages = TRY(slack_conversation_history(token, im.id, config.lastTs));
    for (const SlackMessage& message : messages) {
      if (TRY(slack_judge_pairing_message(token, config, im, message)) == SlackScanStep::end_cycle) return {};
    }
  }
  return {};
}

}  // namespace orrivel::slack_remote
