#include "support/keyring.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "bridge/keyring.h"
#include "support/fake_program.h"

namespace orrivel::testing {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string describe(const char* step, const ProgramResult& r) {
  std::string msg = std::string("the throwaway keyring failed at `secret-tool ") + step + "`: ";
  if (r.timed_out) msg += "no answer in time";
  else if (r.term_signal) msg += "killed by signal " + std::to_string(r.term_signal);
  else msg += "exit code " + std::to_string(r.exit_code);
  if (!r.err.empty()) msg += " (" + r.err + ")";
  return msg;
}

std::string probe() {
  if (env_or_empty("ORRIVEL_TEST_KEYRING") != "1")
    return "no throwaway keyring session (ORRIVEL_TEST_KEYRING is not 1): run the suite through "
           "scripts/test.sh";
  const std::string bus = env_or_empty("DBUS_SESSION_BUS_ADDRESS");
  if (bus.empty()) return "no throwaway keyring session: DBUS_SESSION_BUS_ADDRESS is not set";
  if (bus != env_or_empty("ORRIVEL_TEST_KEYRING_BUS"))
    return "no throwaway keyring session: DBUS_SESSION_BUS_ADDRESS is not the bus scripts/test.sh "
           "started";

  const std::string value = env_or_empty("ORRIVEL_TEST_KEYRING_PROBE");
  const std::string secret = env_or_empty("ORRIVEL_TEST_KEYRING_PROBE_SECRET");
  if (value.empty() || secret.empty())
    return "no throwaway keyring session: scripts/session.sh stored no probe item (ORRIVEL_TEST_KEYRING_PROBE)";

  // A lookup of the item scripts/session.sh stored: hundreds of test processes probe, and a write
  // each would queue behind one another in the single daemon. By absolute path when it is there:
  // the test may have put a fake secret-tool on PATH. As patient as the product's own calls.
  const std::string tool = access("/usr/bin/secret-tool", X_OK) == 0 ? "/usr/bin/secret-tool" : "secret-tool";
  ProgramResult r = run_program({tool, "lookup", "orrivel-keyring-probe", value}, {}, kSecretToolDeadline);
  if (r.exit_code != 0) return describe("lookup", r);
  if (r.out != secret) return "the throwaway keyring lost the probe item scripts/session.sh stored";
  return {};
}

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

KeyringItemsLock::KeyringItemsLock(std::string_view items) {
  const auto path = std::filesystem::temp_directory_path() / ("orrivel-keyring-" + std::string(items) + ".lock");
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

KeyringItemsLock::~KeyringItemsLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orrivel::testing
