// Connecting a bot, the one long-poll poller of the process, its competing-reader report and its
// switch-off after a rejected token.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "bridge/audit.h"
#include "bridge/clock.h"
#include "bridge/runtime.h"
#include "bridge/secure_random.h"
#include "bridge/telegram_remote.h"
#include "bridge/text.h"

namespace orrivel::telegram_remote {
namespace {

constexpr std::uint64_t kTgPollTimeoutSecs = 30;
// Counted in a row: a successful poll or any other kind of error starts the count again.
constexpr std::uint32_t kTgConflictThreshold = 3;
constexpr std::uint64_t kTgPauseLoadFailed = 5;
// The log line for an unavailable token spells out "30s" by hand, so change both together.
constexpr std::uint64_t kTgPauseNoToken = 30;
constexpr std::uint64_t kTgPauseConflict = 15;
constexpr std::uint64_t kTgPauseRateLimitedDefault = 30;
constexpr std::uint64_t kTgPauseRateLimitedMax = 300;
constexpr std::uint64_t kTgPauseRetry = 5;
constexpr std::uint64_t kTgPauseRepeated = 5;
constexpr std::size_t kTgAuditMessageScalars = 240;

constexpr std::string_view kTgTokenShapeSentence =
    "bot_token must look like `<bot_id>:<35-char-hash>` — paste the whole token from @BotFather (/mybots → your "
    "bot → API Token)";

// Never destroyed: a detached poller may still be inside a request when the process exits.
std::atomic<bool>& tg_poller_flag() {
  static auto* running = new std::atomic<bool>(false);
  return *running;
}

// The mutex is needed because the hook is set on a caller's thread and read on the poller's.
struct TgExitHook {
  std::mutex mutex;
  std::function<void()> hook;
};

TgExitHook& tg_exit_hook() {
  static auto* hook = new TgExitHook();
  return *hook;
}

void tg_poller_line(const std::string& line) { diagnostic_line("[telegram] " + line); }

std::string tg_error_words(const TelegramError& error) { return error.kind + " " + error.message; }

// The diagnostic line carries the plain update id, while the audit event carries only its SHA-256
// and an error message cut to 240 scalars.
void tg_report_failed_update(std::int64_t update_id, const TelegramError& error) {
  const std::string id = std::to_string(update_id);
  tg_poller_line("inbound update " + id + " failed: " + tg_error_words(error));
  const bool unrecorded = error.kind == "delivered_unrecorded";
  record_telegram_audit(unrecorded ? "telegram.inbound.reply_unrecorded" : "telegram.inbound.failed", "warning",
                  unrecorded ? "Telegram reply delivered but its receipt was not recorded"
                             : "Telegram inbound message was not answered",
                  {{"errorKind", error.kind},
                   {"errorMessage", std::string(text::cut_scalars(error.message, kTgAuditMessageScalars))},
                   {"updateIdSha256", sha256_hex(id)}});
}

// Reloaded first, so a change another task saved during the long poll is kept.
void tg_record_offset(std::int64_t update_id) {
  auto config = load_config();
  // Saving a default config here would wipe the bot's settings, so the offset is given up instead;
  // a later poll may then deliver the same update again.
  if (!config) {
    tg_poller_line("poller: could not record update offset (" + tg_error_words(config.error()) +
                   "); leaving config untouched");
    return;
  }
  config->lastUpdateId = update_id;
  (void)save_telegram_config(*config);
}

void tg_clear_competing_reader() {
  auto config = load_config();
  // Returns without writing when neither field is set, which spares a save when there is nothing
  // to clear.
  if (!config || !(config->competingReaderDetectedAt || config->competingReaderDetail)) return;
  config->competingReaderDetectedAt.reset();
  config->competingReaderDetail.reset();
  (void)save_telegram_config(*config);
  tg_poller_line("poller: polls succeeding again; competing reader is gone");
}

void tg_report_competing_reader(const TelegramError& error) {
  if (auto config = load_config()) {
    config->competingReaderDetectedAt = now_secs();
    config->competingReaderDetail = error.message;
    (void)save_telegram_config(*config);
  }
  tg_poller_line("poller: " + std::to_string(kTgConflictThreshold) +
                 " consecutive conflicts; another process is reading this bot (" + error.message + "); still polling");
  record_telegram_audit("telegram.competing_reader_detected", "warning", "Another process is long-polling the same Telegram bot",
                  {{"consecutiveConflicts", kTgConflictThreshold},
                   {"telegramDescription", error.message},
                   {"pollerStillRunning", true}});
}

// Clearing enabled is what keeps start() from launching another poller; botUsername stays, so the
// config still tells which bot was switched off and why.
void tg_switch_off(const TelegramError& error) {
  tg_poller_line("poller: auth error (" + error.message + "); stopping");
  if (auto config = load_config()) {
    config->enabled = false;
    config->disabledReason = error.message;
    config->disabledAt = now_secs();
    (void)save_telegram_config(*config);
  }
  record_telegram_audit("telegram.poller_self_disabled", "warning", "Telegram poller switched itself off: " + error.message);
}

std::uint64_t tg_pause_after(const TelegramError& error) {
  if (error.kind == "conflict") return kTgPauseConflict;
  if (error.kind == "rate_limited") {
    const std::uint64_t wait = error.retry_after.value_or(kTgPauseRateLimitedDefault);
    // Telegram's own wait is kept within 1 to 300 seconds: 0 becomes 1, 900 becomes 300, and a
    // missing value becomes 30.
    return std::clamp<std::uint64_t>(wait, 1, kTgPauseRateLimitedMax);
  }
  return kTgPauseRetry;
}

// Telegram treats an offset as confirming every update below it, so after recording 41 the poll
// asks from 42. Without a recorded id it asks from 1.
std::int64_t tg_next_offset(const TelegramConfig& config) {
  if (!config.lastUpdateId) return 1;
  // The largest id there can be is asked for again rather than wrapping round to the oldest.
  if (*config.lastUpdateId == std::numeric_limits<std::int64_t>::max()) return *config.lastUpdateId;
  return *config.lastUpdateId + 1;
}

// Forgets the owner, the pairing dialogue and the offset of a bot that is no longer the one.
void tg_forget_previous_bot(TelegramConfig& config) {
  // Must come before the resets, as it needs the old owner's chat id.
  clear_telegram_channel_history(config.ownerChatId);
  config.ownerChatId.reset();
  config.ownerUserId.reset();
  config.bindingGeneration.reset();
  config.pairingCode.reset();
  config.pairingCodeIssuedAt.reset();
  config.lastUpdateId.reset();
  config.pairingFailedAttempts = 0;
  config.pairingAttempts.clear();
}

}  // namespace

// Accepts a bare token, one with "bot" in front, or a whole API address: "/bot42:abc/getMe" is cut
// to "42:abc" before the shape check. Errors come back as kind "invalid".
TelegramResult<std::string> normalize_telegram_bot_token(std::string_view pasted) {
  std::string_view token = text::trim(pasted);
  if (token.empty()) return std::unexpected(telegram_error("invalid", "bot_token is empty"));
  // A pasted Bot API address: the token sits between "/bot" and the method.
  if (const std::size_t at = token.find("/bot"); at != std::string_view::npos) token.remove_prefix(at + 4);
  if (const std::size_t slash = token.find('/'); slash != std::string_view::npos) token = token.substr(0, slash);
  // "bot" is removed only when nothing but digits stands between it and the colon, so "bot42:abc"
  // loses it while "botany:abc" reaches the shape check unchanged.
  if (token.starts_with("bot")) {
    const std::size_t colon = token.find(':', 3);
    const std::string_view id = colon == std::string_view::npos ? std::string_view{} : token.substr(3, colon - 3);
    const bool digits = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) token.remove_prefix(3);
  }
  token = text::trim(token);
  if (!telegram_token_shape(token)) return std::unexpected(telegram_error("invalid", std::string(kTgTokenShapeSentence)));
  return std::string(token);
}

// Nothing is stored until getMe has confirmed the token; each TRY returns its error to the caller
// at once and skips the later steps.
TelegramResult<TelegramStatus> connect_telegram(std::string_view pasted_token) {
  const std::string token = TRY(normalize_telegram_bot_token(pasted_token));
  const TgUser bot = TRY(telegram_api_get(token, TgGetMe{}));
  if (!bot.username) return std::unexpected(telegram_error("upstream", "bot has no username"));

  // An unreadable file is replaced by the save below.
  auto loaded = load_config();
  TelegramConfig config = loaded ? std::move(*loaded) : TelegramConfig{};
  // Taken before botUsername is overwritten, to find the old keychain entry at the end.
  const std::optional<std::string> previous_username = config.botUsername;
  TRY(store_telegram_bot_token(*bot.username, token));

  // Compared by id, not username, so a renamed bot keeps its owner and offset. A config without a
  // botId counts as a different bot.
  const bool same_bot = config.botId && *config.botId == bot.id;
  if (!same_bot) tg_forget_previous_bot(config);
  config.botUsername = bot.username;
  config.botId = bot.id;
  config.enabled = true;
  config.disabledReason.reset();
  config.disabledAt.reset();
  config.competingReaderDetectedAt.reset();
  config.competingReaderDetail.reset();
  config.legacyTokenRejectedSha256.reset();
  config.legacyTokenRejectedAt.reset();
  // Whatever was bound under the earlier connection no longer matches.
  if (same_bot && config.ownerChatId && config.ownerUserId) config.bindingGeneration = random_hex(16);
  TRY(save_telegram_config(config));

  // Comes after the save, so a failed save leaves the earlier config with its token still in the
  // keychain. An unchanged username is skipped, since deleting it would remove the token just
  // stored.
  if (previous_username && *previous_username != *bot.username) delete_telegram_bot_token(*previous_username);
  start();
  return telegram_status_of(config);
}

// May be called repeatedly: it does nothing unless the saved config names an enabled bot and no
// poller holds the flag.
void start() {
  auto config = load_config();
  if (!config) {
    tg_poller_line("start: load_config failed (" + tg_error_words(config.error()) + "); skipping");
    return;
  }
  if (!config->botUsername || !config->enabled) return;
  // The exchange tests and claims the flag in one step, so two callers at once cannot both launch
  // a poller.
  if (tg_poller_flag().exchange(true)) {
    tg_poller_line("poller already running");
    return;
  }
  // A bot enabled again may still carry the reason of its last switch-off, which no longer applies
  // once a poller starts.
  if (config->disabledReason) {
    if (auto again = load_config()) {
      again->disabledReason.reset();
      again->disabledAt.reset();
      (void)save_telegram_config(*again);
    }
  }
  // A thread of its own: a long poll of up to 35 s would hold a pool worker all the while.
  auto thread = runtime::spawn_named("telegram-poller", [] { (void)telegram_poller(); });
  // The flag was claimed above; left set without a poller, it would make every later start()
  // report one as running.
  if (!thread || !thread->detach()) {
    tg_poller_flag().store(false);
    tg_poller_line("poller could not start: " + (thread ? std::string("detach failed") : thread.error().message));
  }
}

// True from the moment start() claims the flag, slightly before the thread runs, until the poller
// has finished its exit hook.
bool telegram_poller_running() { return tg_poller_flag().load(); }

// Replaces any earlier hook; an empty function removes it. The poller calls it while the running
// flag is still set.
void set_telegram_poller_exit_hook_for_testing(std::function<void()> hook) {
  TgExitHook& exit_hook = tg_exit_hook();
  std::lock_guard hold(exit_hook.mutex);
  exit_hook.hook = std::move(hook);
}

// Runs one poll per cycle until the bot is switched off or its token is rejected, which sets
// run.ended, or until next_cycle declines another round. Other errors only lead to a pause and a
// retry.
poll_pacing::PollRun telegram_poller(const poll_pacing::Pacing& pacing) {
  tg_poller_line("poller starting");
  poll_pacing::PollRun run;
  std::uint32_t consecutive_conflicts = 0;
  bool competing_reader_reported = false;
  while (poll_pacing::next_cycle(pacing, run)) {
    // Read afresh each cycle, so a new bot, token or switch-off takes effect at the next poll
    // without restarting the thread. A change made during a long poll is noticed only once that
    // poll returns.
    auto loaded = load_config();
    if (!loaded) {
      poll_pacing::pause(pacing, run, kTgPauseLoadFailed);
      continue;
    }
    const TelegramConfig config = std::move(*loaded);
    if (!config.enabled || !config.botUsername) {
      run.ended = true;
      break;
    }
    auto token = load_telegram_bot_token(*config.botUsername);
    if (!token) {
      tg_poller_line("poller: token unavailable (" + tg_error_words(token.error()) + "); pausing 30s");
      poll_pacing::pause(pacing, run, kTgPauseNoToken);
      continue;
    }
    auto updates = telegram_api_get(*token, TgGetUpdates{.offset = tg_next_offset(config), .timeout_secs = kTgPollTimeoutSecs});
    if (updates) {
      consecutive_conflicts = 0;
      // Resetting the mark lets a later run of conflicts be reported again. The config field is
      // checked too, because a report saved by an earlier poller outlives this local variable.
      const bool was_reported = std::exchange(competing_reader_reported, false);
      if (was_reported || config.competingReaderDetectedAt) tg_clear_competing_reader();
      // At the largest id the offset cannot move past it, and the service may send an update
      // again: only one above the highest id recorded reaches the handler.
      std::optional<std::int64_t> highest = config.lastUpdateId;
      bool handled_any = false;
      for (const TgUpdate& update : *updates) {
        // With 41 recorded, a batch of 41, 42, 42 hands over only the first 42.
        if (highest && update.update_id <= *highest) continue;
        handled_any = true;
        if (auto handled = handle_telegram_update(*token, update); !handled)
          tg_report_failed_update(update.update_id, handled.error());
        // Recorded whatever the handler did: a failed update is not retried.
        tg_record_offset(update.update_id);
        // Kept here as well because config is a snapshot from before the poll and does not see the
        // offsets saved in this loop.
        highest = update.update_id;
      }
      // The long poll's own wait paces the loop, unless it answered at once with only old updates.
      if (!updates->empty() && !handled_any) poll_pacing::pause(pacing, run, kTgPauseRepeated);
      continue;
    }
    const TelegramError& error = updates.error();
    // Retrying cannot help a rejected token, so the loop ends without a pause.
    if (error.kind == "auth") {
      tg_switch_off(error);
      run.ended = true;
      break;
    }
    if (error.kind == "conflict") {
      // Stops at the maximum instead of wrapping to 0.
      if (consecutive_conflicts < std::numeric_limits<std::uint32_t>::max()) ++consecutive_conflicts;
      // The third conflict in a row triggers the report; the mark then keeps the fourth and later
      // ones from repeating it while polling goes on.
      if (consecutive_conflicts >= kTgConflictThreshold && !competing_reader_reported) {
        competing_reader_reported = true;
        tg_report_competing_reader(error);
      }
    } else {
      // Two conflicts, a network error and another conflict therefore count as one, not three.
      consecutive_conflicts = 0;
    }
    const std::uint64_t wait = tg_pause_after(error);
    tg_poller_line("poller: " + tg_error_words(error) + "; retrying in " + std::to_string(wait) + "s");
    poll_pacing::pause(pacing, run, wait);
  }
  // A run stopped by its pacing skips the leaving steps below: no hook, no change to the flag, no
  // restart.
  if (!run.ended) return run;
  {
    TgExitHook& exit_hook = tg_exit_hook();
    std::function<void()> hook;
    {
      // Copied under the lock but called outside it, so a hook that sets another hook does not
      // deadlock.
      std::lock_guard hold(exit_hook.mutex);
      hook = exit_hook.hook;
    }
    if (hook) hook();
  }
  // Must be cleared before the config is read again. A switch-on saved earlier is then seen by
  // that read, and a later one finds the flag free and starts its own poller; if both happen, the
  // exchange in start() lets only one through.
  tg_poller_flag().store(false);
  tg_poller_line("poller exited");
  // A switch-on that landed while this poller was leaving found the flag still set and started
  // nothing: it is started here instead.
  if (auto after = load_config(); after && after->botUsername && after->enabled) start();
  return run;
}

}  // namespace orrivel::telegram_remote
