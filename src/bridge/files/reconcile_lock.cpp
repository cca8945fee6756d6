// Who may reconcile the rollback store. Reconciliation restores every contract left "prepared",
// which is right only for contracts whose process has ended: run while another process is inside
// a write, it would roll that write back under it. Every process that writes through the store
// holds a shared flock on a lock file beside it for as long as it lives, and reconciles only when
// it can first take that lock exclusively, which no live user of the store then holds.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "bridge/file_lock.h"
#include "bridge/files/internal.h"
#include "bridge/files/rollback.h"
#include "bridge/fsutil.h"

namespace orrivel::files {
namespace {

namespace stdfs = std::filesystem;

// How long a process waits for another one to finish its reconciliation.
constexpr auto kLockWait = std::chrono::seconds(30);

// One held lock per store (a process may see several homes), shared until the process ends.
struct StoreUses {
  std::mutex mutex;
  std::map<stdfs::path, fs::UniqueFd> by_store;
};

StoreUses& store_uses() {
  static StoreUses* uses = new StoreUses();  // never destroyed: the locks live as long as the process
  return *uses;
}

ErrorRecord lock_error(const stdfs::path& path, int err) {
  return {"io_error", "rollback store use lock " + path.string() + ": " + errno_text(err)};
}

}  // namespace

Result<std::optional<RecoveryReport>> reconcile_rollback_store_when_alone() {
  StoreUses& uses = store_uses();
  std::lock_guard guard(uses.mutex);
  const stdfs::path store = TRY(rollback_store_dir());
  if (uses.by_store.contains(store)) return std::optional<RecoveryReport>();
  const stdfs::path lock_path = store.string() + ".lock";
  fs::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(lock_error(lock_path, errno));

  std::optional<Result<RecoveryReport>> reconciled;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) reconciled = reconcile_rollback_store();
  else if (errno != EWOULDBLOCK && errno != EINTR) return fail(lock_error(lock_path, errno));
  // Shared from here on, whatever the reconciliation gave: this process writes through the store.
  if (int err = fs::flock_within(fd.get(), LOCK_SH, kLockWait); err != 0) return fail(lock_error(lock_path, err));
  uses.by_store.emplace(store, std::move(fd));
  if (!reconciled) return std::optional<RecoveryReport>();
  if (!*reconciled) return fail(std::move(reconciled->error()));
  return std::optional<RecoveryReport>(std::move(**reconciled));
}

}  // namespace orrivel::files
