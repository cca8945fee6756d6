/*
 * Takes one secret through store, lookup and clear with secret-tool on the session bus, then
 * checks when session_keyring_promised() may answer yes. The second test rewrites three
 * environment variables of its own process for each row of a table, so it saves them first and
 * puts them back last.
 */
#include "support/keyring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::testing {
namespace {

TEST(SessionKeyring, StoresLooksUpAndClearsAnItem) {
  ORRIVEL_REQUIRE_SESSION_KEYRING();
  TempHome home;  // the daemon lives on the bus, not in HOME: a test's own HOME must not matter
  // The pid keeps test processes that run at once from sharing an item. Store, lookup and clear
  // must repeat the same attribute and value to reach it.
  const std::string id = std::to_string(::getpid()) + "-" + std::to_string(std::rand());
  // The two-byte character and the final newline would show any re-encoding or trimming between
  // stdin and stdout.
  const std::string secret = "s3cret with spaces, \xc3\xa9 and a newline\n";
  const std::vector<std::string> item = {"orrivel-infra-test", id};

  std::vector<std::string> store = {"secret-tool", "store", "--label=orrivel infra test"};
  store.insert(store.end(), item.begin(), item.end());
  ProgramResult r = run_program(store, secret);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  std::vector<std::string> lookup = {"secret-tool", "lookup"};
  lookup.insert(lookup.end(), item.begin(), item.end());
  r = run_program(lookup);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, secret);

  std::vector<std::string> clear = {"secret-tool", "clear"};
  clear.insert(clear.end(), item.begin(), item.end());
  ASSERT_EQ(run_program(clear).exit_code, 0);
  r = run_program(lookup);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

// The promise is what keeps tests away from a developer's own keyring: a stray variable alone,
// or a bus other than the one the test session started, must not count.
TEST(SessionKeyring, IsPromisedOnlyForTheBusTheTestSessionStarted) {
  const char* names[] = {"ORRIVEL_TEST_KEYRING", "DBUS_SESSION_BUS_ADDRESS", "ORRIVEL_TEST_KEYRING_BUS"};
  // An empty optional means the variable was unset, which the restore must tell apart from set but
  // empty.
  std::optional<std::string> saved[3];
  for (int i = 0; i < 3; ++i)
    if (const char* v = std::getenv(names[i])) saved[i] = v;

  struct Case {
    const char *keyring, *bus, *session_bus;
    bool promised;
  };
  // Matching addresses do not help while the flag is unset or 0, and two empty addresses match
  // without counting.
  const Case cases[] = {
      {nullptr, "unix:path=/tmp/bus", "unix:path=/tmp/bus", false},
      {"0", "unix:path=/tmp/bus", "unix:path=/tmp/bus", false},
      {"1", "unix:path=/run/user/1000/bus", "unix:path=/tmp/bus", false},
      {"1", nullptr, "unix:path=/tmp/bus", false},
      {"1", "", "", false},
      {"1", "unix:path=/tmp/bus", "unix:path=/tmp/bus", true},
  };
  for (const Case& c : cases) {
    const char* values[] = {c.keyring, c.bus, c.session_bus};
    for (int i = 0; i < 3; ++i) {
      if (values[i]) setenv(names[i], values[i], 1);
      else unsetenv(names[i]);
    }
    // EXPECT, not ASSERT: a failed row must not return before the loop that restores the
    // environment.
    EXPECT_EQ(session_keyring_promised(), c.promised)
        << (c.keyring ? c.keyring : "(unset)") << " / " << (c.bus ? c.bus : "(unset)");
  }
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) setenv(names[i], saved[i]->c_str(), 1);
    else unsetenv(names[i]);
  }
}

}  // namespace
}  // namespace orrivel::testing
