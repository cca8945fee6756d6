// The application's start on a fresh HOME logs the self-check report once on standard error: the
// headline (never healthy here, for the credential store refuses every load) and a line for each
// check that is not ok.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "desktop/desktop_support.h"
#include "support/temp_home.h"

namespace orrivel::testing {
namespace {

using namespace std::chrono_literals;

class SelfCheckStartup : public TempHomeTest {};

TEST_F(SelfCheckStartup, TheStartLogsTheReportOnce) {
  ORRIVEL_REQUIRE_DISPLAY();
  DesktopResourceLock lock;
  RunningApp app({}, {"ORRIVEL_DEMO=0"});
  ASSERT_GT(app.pid(), 0);
  const std::string credentials =
      "[self-check]   fail Model credentials: Keychain read failed: wizard_load_credentials is unsupported on this "
      "platform\n";
  for (int i = 0; i < 600 && app.err().find(credentials) == std::string::npos && !app.exited(); ++i)
    std::this_thread::sleep_for(100ms);
  const std::string err = app.err();
  ASSERT_NE(err.find(credentials), std::string::npos) << err;
  const std::size_t head = err.find("[self-check] fail — Not healthy: ");
  ASSERT_NE(head, std::string::npos) << err;
  EXPECT_LT(head, err.find(credentials));
  EXPECT_EQ(err.find("[self-check] ", head + 1), err.find("[self-check]   ", head)) << "one headline";
  EXPECT_EQ(err.find("[self-check]   ok "), std::string::npos) << err;
}

}  // namespace
}  // namespace orrivel::testing
