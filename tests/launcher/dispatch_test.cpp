// browser.open as the agent meets it: the whole governed dispatcher in a `dispatch` process.
#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel::launcher {
namespace {

using nlohmann::json;

class LauncherDispatch : public testing::TempHomeTest {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }
};

TEST_F(LauncherDispatch, BrowserOpenChecksTheUrlThenAnswersUnsupported) {
  const std::string local =
      "managed browser automation cannot reach localhost, private networks, or cloud metadata; use an explicitly "
      "stepped-up host path";
  struct Case {
    std::string url;
    json answer;
  };
  const std::vector<Case> cases = {
      {"https://example.com/", {{"kind", "platform_unsupported"}, {"message", "launching is macOS + Windows only"}}},
      {"https://127.0.0.1/", {{"kind", "invalid_args"}, {"message", local}}},
      {"http://169.254.169.254/", {{"kind", "invalid_args"}, {"message", local}}},
  };
  for (const auto& c : cases) {
    auto r = testing::run_program({ORRIVEL_DISPATCH_PATH, "browser.open", json{{"url", c.url}}.dump()}, {},
                                  std::chrono::seconds(60));
    EXPECT_EQ(orrivel::json::parse_strict(r.out).value_or(nlohmann::json()), c.answer) << c.url << "\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace orrivel::launcher
