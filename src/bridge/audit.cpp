/*
 * Appends audit events as JSON lines to a file in the state directory and keeps the process-wide
 * account identity that supplies a missing tenant. An append completes the event and builds its
 * line first, then opens, writes, syncs and closes the file under the append lock. The identity
 * has a lock of its own and is handed out as a copy, so callers hold no reference into the slot.
 */
#include "bridge/audit.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "bridge/clock.h"
#include "bridge/codec.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/paths.h"
#include "bridge/text.h"

namespace orrivel {
namespace {

std::mutex g_identity_mutex;
std::optional<AuthorityIdentity> g_identity;

// Serialises appends so lines of concurrent writers never interleave, even past PIPE_BUF.
std::mutex g_append_mutex;

}  // namespace

AuthorityIdentity::~AuthorityIdentity() { secure_zero(bearer_token.data(), bearer_token.size()); }

std::optional<AuthorityIdentity> cached_authority_identity() {
  std::lock_guard lock(g_identity_mutex);
  return g_identity;
}

void set_cached_authority_identity(std::optional<AuthorityIdentity> identity) {
  std::lock_guard lock(g_identity_mutex);
  g_identity = std::move(identity);
}

std::string audit_event_line(const AuditEvent& e) {
  nlohmann::ordered_json line;
  line["kind"] = e.kind;
  line["severity"] = e.severity;
  line["summary"] = e.summary;
  line["surface"] = e.surface;
  line["tenantId"] = e.tenantId ? nlohmann::ordered_json(*e.tenantId) : nlohmann::ordered_json(nullptr);
  line["details"] = e.details;
  line["emittedAt"] = e.emittedAt;
  line["appVersion"] = e.appVersion;
  line["osVersion"] = e.osVersion;
  return json::dump_compact(line);
}

Status audit_log_append(AuditEvent event) {
  // The time is taken before the append lock, so concurrent writers can leave lines slightly out
  // of time order.
  if (event.emittedAt.empty()) event.emittedAt = now_iso8601_ms();
  if (event.appVersion.empty()) event.appVersion = app_version;
  if (event.osVersion.empty()) event.osVersion = os_version;
  // With no cached identity, a blank tenant stays as given and an absent one is written as null.
  if (!event.tenantId || text::trim(*event.tenantId).empty()) {
    if (auto identity = cached_authority_identity()) event.tenantId = identity->tenant;
  }
  std::string line = audit_event_line(event);
  line.push_back('\n');

  auto dir = TRY(ensure_state_dir());
  const auto path = dir / "audit.log.jsonl";
  std::lock_guard lock(g_append_mutex);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(io_failed_error("open audit log: " + errno_text(errno)));
  if (int e = fs::write_all(fd, line)) {
    ::close(fd);
    return fail(io_failed_error("write audit log: " + errno_text(e)));
  }
  // The log is the durable record of what the agent did: a line reported written must survive a
  // power loss too.
  if (::fdatasync(fd) != 0) {
    // Saved first because `close` can overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(io_failed_error("sync audit log: " + errno_text(e)));
  }
  ::close(fd);
  return {};
}

}  // namespace orrivel
