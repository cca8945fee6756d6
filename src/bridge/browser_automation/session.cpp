#include <cstdio>
#include <mutex>

#include "bridge/browser_automation.h"

namespace orrivel::browser_automation {

namespace {

struct SessionSlot {
  std::mutex mutex;
  std::unique_ptr<BrowserSession> session;
  std::uint64_t next_id = 1;
};

// Never destroyed: a detached lease watcher may still reach it while the process exits.
SessionSlot& session_slot() {
  static auto* slot = new SessionSlot();
  return *slot;
}

}  // namespace

// The teardown of the watcher and of the pipe's reader: only the session they were started for.
void teardown_browser_session_of(std::uint64_t id) {
  clear_flagged_page();
  auto& slot = session_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.session && slot.session->id == id) slot.session.reset();
}

BrowserSession::BrowserSession(browser_proxy::BrowserProxyHandle proxy_handle, OutboundLease session_lease,
                               process::Child child, DevToolsPipe devtools_pipe)
    : proxy(std::move(proxy_handle)),
      lease(std::move(session_lease)),
      process(std::move(child)),
      pipe(std::move(devtools_pipe)) {}

BrowserSession::~BrowserSession() {
  if (watcher) {
    watcher->abort.cancel();
    // Never joined: the watcher may be the thread running this drop, or waiting for the slot
    // lock its dropper holds. Once aborted it touches nothing of this session.
    if (watcher->thread.joinable()) (void)watcher->thread.detach();
    watcher.reset();
  }
  // Stopped first, so the reader takes the browser's end for a teardown already under way.
  pipe.stop();
  kill_browser_process(process);
  process = process::Child();
  owner_lock.reset();
  proxy.stop();
  lease.reset();
}

void kill_browser_process(process::Child& child) {
  child.kill_group();
  child.reap();
}

bool browser_session_is_live(BrowserSession& session) {
  if (!session.lease || lease_cancel_reason(*session.lease)) return false;
  if (session.proxy.finished()) return false;
  if (!session.proxy.lease() || lease_cancel_reason(*session.proxy.lease())) return false;
  auto waited = session.process.try_wait();
  if (!waited || waited->has_value()) return false;
  return !session.pipe.ended();
}

Status store_browser_session(std::unique_ptr<BrowserSession> session, OutboundLease launch_lease) {
  auto& slot = session_slot();
  std::unique_lock lock(slot.mutex);
  session->id = slot.next_id++;
  runtime::CancelSource abort;
  auto thread = runtime::spawn_named(
      "browser-lease-watcher", [lease = std::move(launch_lease), abort_token = abort.token(), id = session->id]() mutable {
        if (!lease_cancelled_until(lease, std::nullopt, &abort_token)) return;
        std::fprintf(stderr, "[browser_automation] the browser's lease ended: closing the managed browser\n");
        teardown_browser_session_of(id);
      });
  if (!thread) {
    session.reset();
    return fail("launch_failed", "spawn browser lease watcher: " + thread.error().message);
  }
  session->watcher.emplace(LeaseWatcher{std::move(abort), std::move(*thread)});
  session->pipe.bind_session(session->id);
  std::unique_ptr<BrowserSession> replaced = std::move(slot.session);
  slot.session = std::move(session);
  replaced.reset();
  return {};
}

std::optional<DevToolsPipe> live_browser_pipe() {
  auto& slot = session_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.session) return std::nullopt;
  if (!browser_session_is_live(*slot.session)) {
    slot.session.reset();
    return std::nullopt;
  }
  return slot.session->pipe;
}

bool live_browser_session() { return live_browser_pipe().has_value(); }

bool drop_browser_session() {
  auto& slot = session_slot();
  std::lock_guard lock(slot.mutex);
  const bool had = slot.session != nullptr;
  slot.session.reset();
  return had;
}

bool browser_session_present() {
  auto& slot = session_slot();
  std::lock_guard lock(slot.mutex);
  return slot.session != nullptr;
}

ErrorRecord no_browser_session_error() {
  return ErrorRecord{"no_session", "no browser session is open. Call browser.navigate first."};
}

Status require_browser_session() {
  if (live_browser_session()) return {};
  return std::unexpected(no_browser_session_error());
}

void teardown_browser_session() {
  clear_flagged_page();
  auto& slot = session_slot();
  std::lock_guard lock(slot.mutex);
  slot.session.reset();
}

}  // namespace orrivel::browser_automation
