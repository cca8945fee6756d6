// What each inbound Telegram update becomes: nothing, a drop, a pairing answer, a command's
// answer, the router's reply or a job; minting the pairing code; and the bot's job runner.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/audit.h"
#include "bridge/channel_bridge.h"
#include "bridge/channel_routing.h"
#include "bridge/clock.h"
#include "bridge/jobs.h"
#include "bridge/jobs/sealed_source.h"
#include "bridge/jobs/store.h"
#include "bridge/runtime.h"
#include "bridge/safety.h"
#include "bridge/secure_random.h"
#include "bridge/telegram_remote.h"
#include "bridge/text.h"

namespace orrivel::telegram_remote {
namespace {

// Takes each update through a chain of gates and acts on what is left. handle_telegram_update
// drops updates without text, loads the configuration and builds a TelegramUpdatePass; that pass
// runs the pairing dialogue while no owner is bound, and otherwise checks chat and sender, scans
// the text and answers it or opens a job. A job is sealed, stored and acknowledged before its
// thread starts, and run_telegram_job later replies from that thread. Minting a pairing code
// unbinds the current owner, which sends later messages back to the dialogue.
constexpr std::string_view kTgSafetyReply =
    "🛡 I dropped this message because the safety scanner flagged a high-confidence prompt-injection pattern. If this "
    "was a forwarded paste, re-send just your own intent.";
constexpr std::string_view kTgHelpReply =
    "Send any message and I'll route it to your Lumivane agent. Special commands:\n  status — see active jobs\n  help — "
    "this message";
constexpr std::string_view kTgNoCodeReply =
    "Open Lumivane on your computer and ask your agent to call channels.pair for Telegram, then send the code it shows "
    "here.";
constexpr std::string_view kTgNoCandidateReply =
    "Hi 👋 open Lumivane and ask your agent to call channels.pair for Telegram. Send me the 6-digit code it shows. "
    "Just the six digits is easiest, but I'll find them in a longer message too.";
constexpr std::string_view kTgRetiredReply =
    "✗ That code is wrong, and this code has now been guessed at from enough different accounts that I've retired it. "
    "Lumivane Studio can mint a fresh one: ask your agent to call channels.pair for Telegram, then send me the code it "
    "shows.";
constexpr std::string_view kTgLastTryReply =
    "✗ Still not the current code, and this chat has used all its tries for it. Open Lumivane and ask your agent to "
    "call channels.pair for Telegram; send me the fresh code it shows. A new code gives this chat a clean slate.";
constexpr std::string_view kTgTriesLeftReply =
    "✗ That's not the current code. Codes expire after 10 minutes. Open Lumivane and ask your agent to call "
    "channels.list; if no code is outstanding, ask it to call channels.pair for Telegram. Send me the code it shows. ";
constexpr std::string_view kTgNeedsBotForPairing =
    "Telegram needs a connected bot before pairing. Ask the user for the BotFather token, call channels.connect for "
    "telegram, then call channels.list before retrying channels.pair.";
constexpr std::size_t kTgSummaryScalars = 60;


nlohmann::json tg_sender_json(const std::optional<TgUser>& from) {
  return from ? nlohmann::json(from->id) : nlohmann::json(nullptr);
}

// A code's budget and the code itself end together.
void tg_forget_code(TelegramConfig& config) {
  // Used on expiry, on a match, on retirement and before minting. Clearing the counters with the
  // code is what gives each new code a full set of tries. It changes the record only; the caller
  // has to save it.
  config.pairingCode.reset();
  config.pairingCodeIssuedAt.reset();
  config.pairingFailedAttempts = 0;
  config.pairingAttempts.clear();
}

// Counts jobs that are pending, planning or running. A store that cannot be opened or listed gives
// 0, so the status command still answers.
std::size_t tg_active_job_count() {
  auto store = jobs::open_default();
  if (!store) return 0;
  auto all = jobs::list_jobs(*store);
  if (!all) return 0;
  std::size_t active = 0;
  for (const jobs::Job& job : *all)
    if (job.status == jobs::JobStatus::pending || job.status == jobs::JobStatus::planning ||
        job.status == jobs::JobStatus::running)
      ++active;
  return active;
}

std::string tg_job_summary(std::string_view trimmed) {
  // Counts Unicode scalars rather than bytes, so a cut cannot split a character: 60 scalars stay
  // whole, while 61 become the first 60 and an ellipsis.
  if (text::scalar_count(trimmed) <= kTgSummaryScalars) return "Telegram: " + std::string(trimmed);
  return "Telegram: " + std::string(text::cut_scalars(trimmed, kTgSummaryScalars)) + "…";
}

// The router, the history and the job runner all find a chat's session by this key, so it must be
// built in this one place; chat 42 gives "telegram:42".
std::string tg_session_key(std::int64_t chat_id) { return "telegram:" + std::to_string(chat_id); }

// The runners started by the bridge. A runner's handle is kept until a later start finds it ended
// and joins it; the list is never destroyed, so the end of the process waits for none of them.
struct TgJobThread {
  runtime::NamedThread thread;
  // Shared with the thread's own closure, so the flag stays valid whichever side lets go of it
  // first.
  std::shared_ptr<std::atomic<bool>> ended;
};
std::mutex& tg_job_threads_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::vector<TgJobThread>& tg_job_threads() {
  static auto* threads = new std::vector<TgJobThread>;
  return *threads;
}

// Sweeps out finished runners, then starts a new one. The lock covers the sweep and the insertion,
// so two starts cannot change the list at once.
void start_telegram_job(std::string token, std::string job_id, std::int64_t chat_id) {
  std::lock_guard hold(tg_job_threads_lock());
  std::vector<TgJobThread>& threads = tg_job_threads();
  std::erase_if(threads, [](TgJobThread& running) {
    // Only runners that have set their flag are joined, so the join is short; joining a busy one
    // would hold up the caller until that job was done.
    if (!running.ended->load()) return false;
    (void)running.thread.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The closure owns the token and its own copy of job_id. The id is copied rather than moved
  // because the failure line below still needs it.
  auto thread = runtime::spawn_named("telegram-job", [token = std::move(token), job_id, chat_id, ended] {
    run_telegram_job(token, job_id, chat_id);
    // Must stay the last statement: once it is set, a later start may join this thread while
    // holding the lock.
    ended->store(true);
  });
  if (!thread) {
    diagnostic_line("[telegram] job " + job_id + " failed: runtime_failed " + thread.error().message);
    return;
  }
  threads.push_back(TgJobThread{std::move(*thread), std::move(ended)});
}

// The state for handling one update. message_ refers into the caller's update, so the pass must
// not outlive it; config_ is the pass's own copy, and a change to it counts only after
// save_telegram_config.
class TelegramUpdatePass {
 public:
  TelegramUpdatePass(std::string_view token, const TgUpdate& update, const TgMessage& message, TelegramConfig config)
      : token_(token),
        update_id_(std::to_string(update.update_id)),
        message_(message),
        chat_id_(message.chat.id),
        chat_key_(std::to_string(message.chat.id)),
        config_(std::move(config)) {}

  TelegramResult<void> handle(const std::string& trimmed) {
    const std::string chat_type = message_.chat.type.value_or("");
    // A message with no chat type is not dropped here; it goes on to the owner checks like a
    // private one.
    if (!chat_type.empty() && chat_type != "private") {
      diagnostic_line("[telegram] dropping non-private message (chat.type=" + chat_type + ", chat.id=" + chat_key_ +
              "); bot is owner-only by design");
      // The drop is recorded but not answered, so a group gets no reply from the bot.
      record_telegram_audit("telegram.dropped_non_private", "warning", "Dropped non-private Telegram message (" + chat_type + ")",
               {{"chat_type", chat_type}, {"chat_id", chat_id_}, {"from_user_id", tg_sender_json(message_.from)}});
      return {};
    }
    // With no owner bound there is nothing to compare against, so the message can only belong to
    // pairing. Text from an unbound chat therefore never reaches the router or the jobs.
    if (!config_.ownerChatId) return pairing_dialogue();
    if (chat_id_ != *config_.ownerChatId) {
      diagnostic_line("[telegram] dropping message from non-owner chat (chat.id=" + chat_key_ +
              ", expected=" + std::to_string(*config_.ownerChatId) + ")");
      record_telegram_audit("telegram.dropped_non_owner_chat", "warning", "Dropped Telegram message from non-owner chat",
               {{"chat_id", chat_id_},
                {"owner_chat_id", *config_.ownerChatId},
                {"from_user_id", tg_sender_json(message_.from)}});
      return {};
    }
    if (config_.ownerUserId && message_.from && message_.from->id != *config_.ownerUserId) {
      diagnostic_line("[telegram] dropping message from non-owner user (from.id=" + std::to_string(message_.from->id) +
              ", expected=" + std::to_string(*config_.ownerUserId) + ")");
      record_telegram_audit("telegram.dropped_non_owner_user", "warning", "Dropped Telegram message from non-owner Telegram account",
               {{"chat_id", chat_id_}, {"from_user_id", message_.from->id}, {"owner_user_id", *config_.ownerUserId}});
      return {};
    }
    // A binding made without a known sender is completed by the first message in the owner's chat
    // that names one. The generation changes with it, and the save must succeed before the message
    // is handled any further.
    if (!config_.ownerUserId && message_.from) {
      diagnostic_line("[telegram] migrating: pinning owner_user_id=" + std::to_string(message_.from->id) +
              " for owner_chat_id=" + chat_key_);
      config_.ownerUserId = message_.from->id;
      config_.bindingGeneration = random_hex(16);
      TRY(save_telegram_config(config_));
    }
    // The dereference relies on handle_telegram_update, which lets through only messages with text
    // that is not blank. The scan sees the text as received, not the trimmed form.
    const std::string& received = *message_.text;
    const ScanResult scan = scan_prompt_injection(received, "telegram_inbound");
    // The result of the reply is dropped so that the audit record is written even if the sender
    // could not be told.
    if (scan.recommendation == ScanRecommendation::block) {
      (void)reply(received, "safety", std::string(kTgSafetyReply));
      // This record holds hashes of the two ids and the number of flags, and none of the message
      // text.
      record_telegram_audit("telegram.dropped_injection", "warning", "Dropped Telegram message flagged as prompt-injection",
               {{"chat_id_sha256", sha256_hex(chat_key_)},
                {"from_user_id_sha256",
                 message_.from ? nlohmann::json(sha256_hex(std::to_string(message_.from->id))) : nlohmann::json(nullptr)},
                {"flags", scan.flags.size()}});
      return {};
    }
    // The binding is asked for afresh instead of being put together from config_, after any
    // pinning above has been saved. If none is active by now, the request is refused.
    const std::optional<OwnerBinding> binding = TRY(telegram_owner_binding());
    if (!binding) return std::unexpected(telegram_error("not_paired", "Telegram owner binding is not active"));
    return owner_request(*binding, trimmed);
  }

 private:
  // Sends an answer tied to this update's id and to the text it answers. The result matters:
  // open_job decides from the error kind whether a job may run.
  TelegramResult<void> reply(const std::string& source, std::string kind, std::string text) const {
    TelegramReply out;
    out.botToken = token_;
    out.requestId = update_id_;
    out.sourceText = source;
    out.kind = std::move(kind);
    out.text = std::move(text);
    out.chatId = chat_id_;
    return reply_telegram_with_receipt(out);
  }

  // For pairing answers: no source text or kind goes along, and the result is dropped, so a failed
  // send does not undo a binding or a count already saved.
  void send_guarded(std::string_view text) const {
    TelegramReply out;
    out.botToken = token_;
    out.requestId = update_id_;
    out.text = std::string(text);
    out.chatId = chat_id_;
    (void)telegram_send_guarded(out);
  }

  TelegramResult<void> owner_request(const OwnerBinding& binding, const std::string& trimmed) {
    const std::string command = text::to_lower_full(trimmed);
    // The whole message has to match, in any letter case: "HELP" is the command, while "help me
    // write" goes on to the router.
    if (command == "help" || command == "/help") return reply(trimmed, "help", std::string(kTgHelpReply));
    if (command == "status" || command == "/status")
      return reply(trimmed, "status",
                   "● Active jobs: " + std::to_string(tg_active_job_count()) + "\n● Bot: connected\n● Loop: running");
    const channel_routing::RouterSources sources{.credentials = channel_bridge::bridge_credential_sources().model,
                                                 .jobs = {}};
    const channel_routing::RouteDecision decision = channel_routing::route_channel_message(
        trimmed, tg_session_key(chat_id_), binding.principal, binding.bindingGeneration,
        RequestIngress::paired_telegram, sources);
    if (const auto* quick = std::get_if<channel_routing::Reply>(&decision)) return reply(trimmed, "quick", quick->text);
    // The router's decision is read as one of two things, a reply or a job. std::get throws if it
    // is neither, so a new alternative needs its own branch above.
    return open_job(binding, trimmed, std::get<channel_routing::OpenJob>(decision).job_class);
  }

  // The steps run in a fixed order: open the store, seal the request, create the job, acknowledge
  // it, write the history, start the runner. A failure to open, seal or create is reported to the
  // chat and returned as "io", and nothing is started.
  TelegramResult<void> open_job(const OwnerBinding& binding, const std::string& trimmed, jobs::JobClass job_class) {
    auto store = jobs::open_default();
    if (!store) {
      const std::string cause = store.error().kind + " " + store.error().message;
      (void)reply(trimmed, "failure", "✗ Couldn't open job store: " + cause);
      return std::unexpected(telegram_error("io", cause));
    }
    jobs::Job job = jobs::new_job(trimmed, job_class, jobs::JobOrigin::telegram);
    job.summary = tg_job_summary(trimmed);
    job.chatId = chat_key_;
    jobs::OwnerJobRequest request;
    request.text = trimmed;
    request.ingress = RequestIngress::paired_telegram;
    request.ownerPrincipal = binding.principal;
    request.bindingGeneration = binding.bindingGeneration;
    request.originMessageId = update_id_;
    // Sealing takes the job by reference and has to come before create_job_dir, which takes the
    // record over by move.
    if (auto sealed = jobs::seal_owner_job_source(job, request, channel_bridge::bridge_credential_sources().job_seal);
        !sealed) {
      (void)reply(trimmed, "failure",
                  "✗ I verified this chat, but could not bind its authorization to the job: " + sealed.error().message);
      return std::unexpected(telegram_error("io", sealed.error().message));
    }
    auto created = jobs::create_job_dir(*store, std::move(job));
    if (!created) {
      const std::string cause = created.error().kind + " " + created.error().message;
      (void)reply(trimmed, "failure", "✗ Couldn't create job: " + cause);
      return std::unexpected(telegram_error("io", cause));
    }
    const std::string ack = "▶ working on it (job " + created->id + "). I'll reply when it's done.";
    if (auto acked = reply(trimmed, "ack", ack); !acked) {
      // "delivered_unrecorded" means that the message went out and only its receipt is missing, so
      // the owner knows of the job and it goes ahead. For any other kind the job is cancelled.
      if (acked.error().kind != "delivered_unrecorded") {
        // The owner never heard of it: it must not run behind their back.
        created->status = jobs::JobStatus::cancelled;
        (void)jobs::save_job_state(*store, *created);
        return acked;
      }
      diagnostic_line("[telegram] ack for job " + created->id + " delivered without a ledger receipt: " + acked.error().message);
    }
    // Written only once the acknowledgement has been delivered, so the history holds no exchange
    // that the owner never saw.
    channel_routing::append_channel_history(tg_session_key(chat_id_), trimmed, ack);
    start_telegram_job(token_, created->id, chat_id_);
    return {};
  }

  // Runs while no owner is bound. An outdated code is cleared first, so that it can no longer
  // match, and the sender is then told that no code is outstanding.
  TelegramResult<void> pairing_dialogue() {
    if (config_.pairingCode && telegram_pairing_code_expired(config_.pairingCodeIssuedAt, now_secs())) {
      tg_forget_code(config_);
      TRY(save_telegram_config(config_));
    }
    if (!config_.pairingCode) {
      send_guarded(kTgNoCodeReply);
      return {};
    }
    using Verdict = pairing_budget::PairingVerdict::Kind;
    // The judge gets the attempt list and the failure count from config_ along with the message.
    // The branches that spend or retire tries save config_ before they answer, so a restart does
    // not hand the tries back.
    const pairing_budget::PairingVerdict verdict = pairing_budget::judge_pairing_message(
        config_.pairingAttempts, config_.pairingFailedAttempts, chat_key_, *message_.text, *config_.pairingCode);
    switch (verdict.kind) {
      case Verdict::SenderLocked:
        // A locked sender gets no answer at all, and nothing is saved.
        return {};
      case Verdict::Matched: {
        config_.ownerChatId = chat_id_;
        if (message_.from) config_.ownerUserId = message_.from->id;
        else config_.ownerUserId.reset();
        // A new generation marks this binding as different from an earlier one, even when the same
        // chat pairs again.
        config_.bindingGeneration = random_hex(16);
        tg_forget_code(config_);
        // Saved before the confirmation is sent: if the write fails, nobody is told that they are
        // paired.
        TRY(save_telegram_config(config_));
        const std::string_view note =
            message_.from ? "Bound to your Telegram account ID — only your account can drive the agent. Anyone else who "
                            "DMs this bot is silently ignored."
                          : "Bound to this chat — only this chat can drive the agent.";
        send_guarded("✓ Paired. You're now the authorized user for this bot. " + std::string(note) +
                     " Send a message and I'll route it to your Lumivane agent on your computer.");
        return {};
      }
      case Verdict::NoCode:
        // No candidate code was found in the text, so nothing is saved and the stored counters
        // stay as they were.
        send_guarded(kTgNoCandidateReply);
        return {};
      case Verdict::CodeRetired:
        // Too many wrong guesses end the code for every chat; the next message finds none and gets
        // kTgNoCodeReply.
        tg_forget_code(config_);
        TRY(save_telegram_config(config_));
        send_guarded(kTgRetiredReply);
        return {};
      case Verdict::LastTry:
        TRY(save_telegram_config(config_));
        send_guarded(kTgLastTryReply);
        return {};
      case Verdict::TriesLeft:
        TRY(save_telegram_config(config_));
        send_guarded(std::string(kTgTriesLeftReply) + std::to_string(verdict.tries_left) + " more tries from this chat.");
        return {};
    }
    return {};
  }

  std::string token_;
  std::string update_id_;
  const TgMessage& message_;
  std::int64_t chat_id_;
  std::string chat_key_;
  TelegramConfig config_;
};

}  // namespace

bool telegram_pairing_code_expired(std::optional<std::uint64_t> issued_at, std::uint64_t now) {
  const std::uint64_t issued = issued_at.value_or(0);
  // A clock set back gives 0 instead of wrapping: issued 1000 and now 990 counts as no time
  // passed. A missing issue time is read as 0, so by any ordinary clock the code has expired.
  const std::uint64_t elapsed = now > issued ? now - issued : 0;
  // Strictly greater, so a code whose age equals the validity exactly still works.
  return elapsed > pairing_budget::kPairingCodeValiditySecs;
}

TelegramResult<void> handle_telegram_update(std::string_view bot_token, const TgUpdate& update) {
  // Updates without a message, and below it those with no text or only blanks, end as a success
  // with no effect, so the caller does not see them as failures.
  if (!update.message) return {};
  const TgMessage& message = *update.message;
  const std::string trimmed(text::trim(message.text.value_or("")));
  if (trimmed.empty()) return {};
  // Loaded anew for each update, so an owner or a code changed since the last one takes effect at
  // once.
  TelegramConfig config = TRY(load_config());
  TelegramUpdatePass pass(bot_token, update, message, std::move(config));
  return pass.handle(trimmed);
}

void clear_telegram_channel_history(std::optional<std::int64_t> chat_id) {
  if (chat_id) channel_routing::clear_channel_history(tg_session_key(*chat_id));
}

TelegramResult<std::string> generate_telegram_pairing_code() {
  auto loaded = load_config();
  // A configuration that cannot be read gets the same answer as one without a bot, and the file is
  // left untouched.
  if (!loaded || !loaded->botUsername) return std::unexpected(telegram_error("invalid", std::string(kTgNeedsBotForPairing)));
  TelegramConfig config = std::move(*loaded);
  std::string code = pairing_budget::generate_pairing_code();
  // Comes before the new code is set, since it would otherwise wipe it; it also drops the tries
  // spent on the previous code.
  tg_forget_code(config);
  config.pairingCode = code;
  config.pairingCodeIssuedAt = now_secs();
  // The old owner's history goes only once the unbinding is saved: a failed save keeps both.
  const std::optional<std::int64_t> previous_owner = config.ownerChatId;
  // The owner is unbound when the code is minted, not when it is matched, so until someone pairs
  // the former owner's messages go to the pairing dialogue too.
  config.ownerChatId.reset();
  config.ownerUserId.reset();
  config.bindingGeneration.reset();
  TRY(save_telegram_config(config));
  clear_telegram_channel_history(previous_owner);
  return code;
}

// The body of a job thread: fills in the Telegram side of the shared channel runner and returns
// when that runner does. The strings are taken by value, so the thread does not depend on its
// starter's.
void run_telegram_job(std::string bot_token, std::string job_id, std::int64_t chat_id) {
  channel_bridge::ChannelJobRow row;
  row.log_prefix = "[telegram]";
  row.session_key = tg_session_key(chat_id);
  row.credential_kind = "auth";
  row.failure_replies = true;
  // The closure borrows bot_token and chat_id from this frame, which is enough because
  // run_channel_job is called below while they are still alive. Kind and message of a failed send
  // are passed on, so the runner can tell failures apart.
  row.reply = [&](const std::string& request_id, const std::string& source, const std::string& kind,
                  const std::string& text) -> Status {
    TelegramReply out;
    out.botToken = bot_token;
    out.requestId = request_id;
    out.sourceText = source;
    out.kind = kind;
    out.text = text;
    out.chatId = chat_id;
    auto sent = reply_telegram_with_receipt(out);
    if (!sent) return fail(sent.error().kind, sent.error().message);
    return {};
  };
  channel_bridge::run_channel_job(row, job_id);
}

}  // namespace orrivel::telegram_remote
