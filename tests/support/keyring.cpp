/*
 * Decides from environment variables alone whether the test keyring may be used, and serializes
 * tests that share items in it. A promised session without a probe item makes the requirement
 * macro fail the test; without a promise it skips.
 */
#include "support/keyring.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace orrivel::testing {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string probe() {
  if (env_or_empty("ORRIVEL_TEST_KEYRING") != "1")
    return "no throwaway keyring session (ORRIVEL_TEST_KEYRING is not 1): run the suite through "
           "scripts/test.sh";
  const std::string bus = env_or_empty("DBUS_SESSION_BUS_ADDRESS");
  if (bus.empty()) return "no throwaway keyring session: DBUS_SESSION_BUS_ADDRESS is not set";
  // Guards against a process that inherited the flag but sits on another bus.
  if (bus != env_or_empty("ORRIVEL_TEST_KEYRING_BUS"))
    return "no throwaway keyring session: DBUS_SESSION_BUS_ADDRESS is not the bus scripts/test.sh "
           "started";

  const std::string value = env_or_empty("ORRIVEL_TEST_KEYRING_PROBE");
  const std::string secret = env_or_empty("ORRIVEL_TEST_KEYRING_PROBE_SECRET");
  if (value.empty() || secret.empty())
    return "no throwaway keyring session: scripts/session.sh stored no probe item (ORRIVEL_TEST_KEYRING_PROBE)";

  // scripts/session.sh stored that item and read it back when it started the keyring: each
  // test process proving it again would start a secret-tool of its own, and hundreds do.
  return {};
}

// The first answer holds for the whole process, so later changes to the environment are not seen
// here, though session_keyring_promised reads them afresh.
const std::string& probed_problem() {
  static std::once_flag once;
  static std::string problem;
  std::call_once(once, [] { problem = probe(); });
  return problem;
}

}  // namespace

bool session_keyring_promised() {
  const std::string bus = env_or_empty("DBUS_SESSION_BUS_ADDRESS");
  return env_or_empty("ORRIVEL_TEST_KEYRING") == "1" && !bus.empty() &&
         bus == env_or_empty("ORRIVEL_TEST_KEYRING_BUS");
}

bool session_keyring_available() { return probed_problem().empty(); }

std::string session_keyring_problem() { return probed_problem(); }

// Blocks until the other holder is gone. A second lock on the same items in one thread would wait
// for itself, since each open has its own flock.
KeyringItemsLock::KeyringItemsLock(std::string_view items) {
  const auto path = std::filesystem::temp_directory_path() / ("orrivel-keyring-" + std::string(items) + ".lock");
  // Close-on-exec matters: a child that inherited the descriptor across exec would keep the lock
  // after the destructor.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

KeyringItemsLock::~KeyringItemsLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orrivel::testing
