#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/fake_program.h"

namespace orrivel::testing {
namespace {

// scripts/test.sh sets ORRIVEL_TEST_SESSION to its throwaway run directory. Owner, mode and
// link checks elsewhere only mean something when this holds.
TEST(TestSession, RunsUnprivilegedWithAThrowawayHomeAndItsOwnDisplay) {
  const char* session = std::getenv("ORRIVEL_TEST_SESSION");
  if (!session) GTEST_SKIP() << "not run through scripts/test.sh";
  EXPECT_NE(geteuid(), 0u) << "the suite must not run as root";

  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  EXPECT_EQ(home.rfind(std::string(session) + "/", 0), 0u) << "HOME is " << home;
  if (passwd* pw = getpwuid(geteuid())) {
    EXPECT_NE(home, pw->pw_dir);
  }

  EXPECT_EQ(std::getenv("WAYLAND_DISPLAY"), nullptr);
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    EXPECT_EQ(std::getenv(proxy), nullptr) << proxy;
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  ProgramResult x = run_program({"xdpyinfo"}, {}, std::chrono::seconds(20));
  EXPECT_EQ(x.exit_code, 0) << "the private X display does not answer: " << x.err;
}

}  // namespace
}  // namespace orrivel::testing
