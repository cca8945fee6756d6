// The throwaway keyring of the test session. scripts/test.sh starts a private D-Bus session with
// its own gnome-keyring-daemon and says so in ORRIVEL_TEST_KEYRING=1 and ORRIVEL_TEST_KEYRING_BUS
// (the address of that bus). Without both, and the bus address matching, nothing here talks to
// any keyring: a developer's own session keyring must never receive a test's secrets.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace orrivel::testing {

// The environment says this process runs in the throwaway keyring session.
bool session_keyring_promised();

// Promised, and a `secret-tool` store, lookup and clear of a throwaway item works. Probed once
// per process.
bool session_keyring_available();

// Why session_keyring_available() is false; empty when it is true.
std::string session_keyring_problem();

// Held while a test uses keyring items that tests in other processes use too: ctest runs each
// test in a process of its own, in parallel, against the one throwaway keyring. The lock is a
// flock on a file named after `items` in the temporary directory, released on destruction.
class KeyringItemsLock {
 public:
  explicit KeyringItemsLock(std::string_view items);
  ~KeyringItemsLock();
  KeyringItemsLock(const KeyringItemsLock&) = delete;
  KeyringItemsLock& operator=(const KeyringItemsLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace orrivel::testing

// At the top of a test that needs the real keyring: skips when the test runs outside the
// throwaway session, and fails when that session promised a keyring that does not work, so a
// broken setup never passes as a row of skips.
#define ORRIVEL_REQUIRE_SESSION_KEYRING()                                          \
  do {                                                                             \
    if (!::orrivel::testing::session_keyring_available()) {                        \
      if (::orrivel::testing::session_keyring_promised())                          \
        FAIL() << ::orrivel::testing::session_keyring_problem();                   \
      GTEST_SKIP() << ::orrivel::testing::session_keyring_problem();               \
    }                                                                              \
  } while (0)
