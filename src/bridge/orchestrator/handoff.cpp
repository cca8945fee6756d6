#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/chats.h"
#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/jobs/store.h"
#include "bridge/orchestrator.h"
#include "bridge/text.h"
#include "lib/core/shell.h"

namespace orrivel::orchestrator {

namespace {

// Chat files hold whole conversations; the bound only keeps a runaway file out of memory.
constexpr std::uint64_t kChatFileMaxBytes = 1ull << 30;

struct QueuedEvent {
  std::string job_id;
  std::string chat_id;
  jobs::HandoffKind kind = jobs::HandoffKind::update;
  std::string message;
};

// The detail after a notice's sentence: no fall-back past the first present field, even a blank one.
std::string notice_detail(const jobs::Job& job) {
  const std::optional<std::string>* source = nullptr;
  for (const std::optional<std::string>* field : {&job.waitingReason, &job.summary, &job.progress})
    if (field->has_value()) {
      source = field;
      break;
    }
  if (!source) return {};
  const std::string_view trimmed = text::trim(**source);
  return trimmed.empty() ? std::string() : " " + std::string(trimmed);
}

bool asks_for_approval(const std::optional<std::string>& reason) {
  if (!reason) return false;
  const std::string lowered = text::ascii_lower(*reason);
  static constexpr std::array<std::string_view, 6> kWords{"approv", "permission", "confirm",
                                                          "destructive", "send", "delete"};
  return std::ranges::any_of(kWords, [&](std::string_view word) { return lowered.contains(word); });
}

// Appends the notice to the chat's current messages. not_found: the chat is gone.
Status post_to_chat(const std::string& chat_id, const std::string& message) {
  chats::ChatLock hold(chat_id);
  const std::filesystem::path path = TRY(chats::find_chat_path(chat_id));
  auto bytes = fs::read_file_bounded(path, kChatFileMaxBytes);
  if (!bytes) return fail(io_failed_error("read chat: " + bytes.error().message()));
  auto chat = chats::parse_chat_json(*bytes);
  if (!chat) return fail(io_failed_error("parse chat: " + chat.error().message));
  chats::ChatMessage notice;
  notice.role = "assistant";
  notice.text = message;
  notice.ts = chats::now_iso8601();
  chat->messages.push_back(std::move(notice));
  chat->updatedAt = chats::now_iso8601();
  return chats::write_chat(path, *chat);
}

// Delivers the job's undelivered entries in order; true when any was marked delivered.
bool deliver_entries(jobs::Job& job, std::vector<QueuedEvent>& events) {
  bool any = false;
  for (jobs::Handoff& entry : job.handoffQueue) {
    if (entry.delivered) continue;
    Status posted = post_to_chat(*job.chatId, entry.message);
    if (!posted) {
      if (posted.error().kind != "not_found") continue;
      entry.delivered = true;
      any = true;
      continue;
    }
    entry.delivered = true;
    any = true;
    events.push_back({job.id, *job.chatId, entry.kind, entry.message});
  }
  return any;
}

// Writes this pass's queue into the job as it is stored now: entries it already holds gain their
// delivery, a new entry joins only when the stored queue has none of its kind.
Status save_queue(const jobs::JobStore& store, const jobs::Job& changed) {
  auto merge = [&](jobs::Job& stored) -> Result<jobs::JobChange> {
    for (const jobs::Handoff& entry : changed.handoffQueue) {
      auto same = std::ranges::find_if(stored.handoffQueue, [&](const jobs::Handoff& h) {
        return h.kind == entry.kind && h.message == entry.message && h.ts == entry.ts;
      });
      if (same != stored.handoffQueue.end()) {
        same->delivered = same->delivered || entry.delivered;
        continue;
      }
      const bool kind_stored = std::ranges::any_of(stored.handoffQueue,
                                                   [&](const jobs::Handoff& h) { return h.kind == entry.kind; });
      if (!kind_stored) stored.handoffQueue.push_back(entry);
    }
    return jobs::JobChange{.save = true};
  };
  auto saved = jobs::update_job(store, changed.id, merge);
  if (!saved) return fail(saved.error());
  return {};
}

void emit_events(shell::AppShell& app, const std::vector<QueuedEvent>& events) {
  for (const QueuedEvent& event : events) {
    nlohmann::json payload = nlohmann::json::object();
    payload["jobId"] = event.job_id;
    payload["chatId"] = event.chat_id;
    payload["kind"] = std::string(handoff_event_kind(event.kind));
    payload["message"] = event.message;
    try {
      app.emit(kHandoffEvent, payload);
    } catch (...) {
      // A window that cannot take the event must not stop the others' or the next tick.
    }
  }
}

}  // namespace

std::string_view handoff_event_kind(jobs::HandoffKind kind) {
  switch (kind) {
    case jobs::HandoffKind::update: return "update";
    case jobs::HandoffKind::needs_input: return "needsinput";
    case jobs::HandoffKind::needs_approval: return "needsapproval";
    case jobs::HandoffKind::done: return "done";
    case jobs::HandoffKind::failed: return "failed";
  }
  return "update";
}

std::optional<jobs::HandoffKind> handoff_kind_for(const jobs::Job& job) {
  switch (job.status) {
    case jobs::JobStatus::failed: return jobs::HandoffKind::failed;
    case jobs::JobStatus::done: return jobs::HandoffKind::done;
    case jobs::JobStatus::waiting_user:
      return asks_for_approval(job.waitingReason) ? jobs::HandoffKind::needs_approval : jobs::HandoffKind::needs_input;
    default: return std::nullopt;
  }
}

std::string notice_text(jobs::HandoffKind kind, const jobs::Job& job) {
  const std::string label = "\u201c" + jobs::job_display_label(job) + "\u201d";
  std::string sentence;
  switch (kind) {
    case jobs::HandoffKind::needs_input:
      sentence = "\u23f8 Background task " + label + " needs your input to continue.";
      break;
    case jobs::HandoffKind::needs_approval:
      sentence = "\u23f8 Background task " + label + " needs your approval to proceed.";
      break;
    case jobs::HandoffKind::done: sentence = "\u2713 Background task " + label + " finished."; break;
    case jobs::HandoffKind::failed: sentence = "\u26a0 Background task " + label + " couldn't be completed."; break;
    case jobs::HandoffKind::update: return {};
  }
  // A failed job's notice says why it failed, not what it was last doing.
  if (kind == jobs::HandoffKind::failed && job.failureReason) {
    const std::string_view reason = text::trim(*job.failureReason);
    if (!reason.empty()) return sentence + " Reason: " + std::string(reason);
  }
  return sentence + notice_detail(job);
}

void handoff_pass(shell::AppShell& app) {
  auto store = jobs::open_default();
  if (!store) return;
  auto listed = jobs::list_jobs(*store);
  if (!listed) return;
  std::vector<QueuedEvent> events;
  for (jobs::Job& job : *listed) {
    if (!job.chatId || job.chatId->empty()) continue;
    if (const auto kind = handoff_kind_for(job)) {
      const bool queued = std::ranges::any_of(job.handoffQueue, [&](const jobs::Handoff& h) { return h.kind == *kind; });
      if (!queued) job.handoffQueue.push_back({*kind, notice_text(*kind, job), now_secs(), false});
    }
    if (!deliver_entries(job, events)) continue;
    // The entries stay undelivered on disk, so the notices go out again later; announcing them
    // now would announce them twice.
    if (!save_queue(*store, job)) return;
  }
  emit_events(app, events);
}

}  // namespace orrivel::orchestrator
