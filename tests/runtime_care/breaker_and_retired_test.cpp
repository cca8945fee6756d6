// The corruption breaker at the edges of its window, and the retired and platform-only commands
// as the page meets them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/runtime_corrupt_breaker.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::runtime_corrupt_breaker {
namespace {

using nlohmann::json;
using orrivel::testing::ScopedEnv;
using namespace std::chrono_literals;

// Runs the command in a process of its own and returns its standard output; the exit code goes out
// through the pointer.
std::string invoke(const std::string& name, const std::string& args, int* exit_code) {
  auto r = orrivel::testing::run_program({ORRIVEL_INVOKE_PATH, name, args});
  *exit_code = r.exit_code;
  std::string out = r.out;
  // Takes off one line break at most, so the answers compare as bare JSON. The empty check comes
  // first because back() on an empty string is undefined.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Breaker, ThresholdSetting) {
  // Whole numbers from 1 to 100 count, with a leading plus or zeros allowed. Anything else falls
  // back to 3, including blanks around the digits and 18446744073709551616, which is one more than
  // 64 bits hold.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 3}, {"0", 3},   {"101", 3}, {"-5", 3},    {"7 ", 3},  {" 7", 3},
      {"", 3},           {"+", 3},   {"100", 100}, {"+100", 100}, {"1", 1}, {"18446744073709551616", 3},
      {"0007", 7},
  };
  for (const auto& [value, threshold] : cases) {
    ScopedEnv env("LUMIVANE_RUNTIME_CORRUPT_BREAKER_THRESHOLD", value);
    EXPECT_EQ(threshold_from_env(), threshold) << value.value_or("<unset>");
  }
}

TEST(Breaker, EventsAndTripsAtTheWindowEdges) {
  // One fixed time is passed to each snapshot, so the edges are exact and the test never waits.
  const Clock::time_point now = Clock::now();
  Breaker b;
  // The window is 300 s. Taking a snapshot also removes what is older, so the event of 301 s ago
  // leaves the list itself.
  b.events = {now - 301s, now - 300s, now - 1ms, now};
  BreakerReport r = b.snapshot(now);
  EXPECT_FALSE(r.tripped);
  EXPECT_EQ(r.recent_events, 3u);  // exactly one window old still counts
  EXPECT_EQ(b.events.size(), 3u);

  // While tripped, the report gives the count stored with the trip, 5, and not the three events
  // still listed. Of the 300 s, 299 have passed, which leaves 1000 ms.
  b.tripped = Trip{5, now - 299s};
  r = b.snapshot(now);
  ASSERT_TRUE(r.tripped);
  EXPECT_EQ(r.recent_events, 5u);
  EXPECT_EQ(r.tripped_ms_ago, 299'000u);
  EXPECT_EQ(r.will_auto_reset_in_ms, 1'000u);
  EXPECT_EQ(report_json(r).dump(),
            R"({"state":"tripped","recentEvents":5,"trippedMsAgo":299000,"willAutoResetInMs":1000})");

  // The trip is now exactly 300 s old and ends, whereas an event of exactly that age is still
  // counted.
  r = b.snapshot(now + 1s);  // the trip is a window old: reset by itself
  EXPECT_FALSE(r.tripped);
  EXPECT_FALSE(b.tripped);

  b.tripped = Trip{2, now + 10s};  // a trip time ahead of the clock counts as no time passed
  r = b.snapshot(now);
  ASSERT_TRUE(r.tripped);
  EXPECT_EQ(r.tripped_ms_ago, 0u);
  // The trip lies 10 s ahead and lasts 300 s from there, hence 310 s.
  EXPECT_EQ(r.will_auto_reset_in_ms, 310'000u);

  b.reset();
  r = b.snapshot(now);
  EXPECT_EQ(report_json(r).dump(), R"({"state":"closed","recentEvents":0,"trippedMsAgo":null,"willAutoResetInMs":null})");
}

TEST(RuntimeCareCommands, FixedAnswersWhateverTheArguments) {
  orrivel::testing::TempHome home;
  const char* removed = R"({"kind":"removed","message":"OpenClaw legacy recovery removed; use agent_session"})";
  struct Case {
    const char* command;
    int exit_code;
    const char* answer;
  };
  const Case cases[] = {
      {"runtime_corrupt_breaker_state", 0,
       R"({"state":"closed","recentEvents":0,"trippedMsAgo":null,"willAutoResetInMs":null})"},
      {"runtime_corrupt_breaker_reset", 0,
       R"({"state":"closed","recentEvents":0,"trippedMsAgo":null,"willAutoResetInMs":null})"},
      {"runtime_normalize_to_fork", 1, removed},
      {"runtime_install_inventory", 1, removed},
      {"plugins_heal_install_storm", 1, removed},
      {"defender_exclusion_status", 1,
       R"({"kind":"unsupported_platform","message":"Defender exclusion management is only meaningful on Windows"})"},
      {"windows_elevated_status", 0, R"({"supported":false,"enabled":false})"},
  };
  for (const Case& c : cases) {
    // A second set of arguments, with a member no command knows, has to bring the same answer.
    for (const char* args : {"{}", R"({"anything":[1,2]})"}) {
      int code = -1;
      EXPECT_EQ(invoke(c.command, args, &code), c.answer) << c.command;
      EXPECT_EQ(code, c.exit_code) << c.command;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home.state_dir()));  // none of them touched a file
}

}  // namespace
}  // namespace orrivel::runtime_corrupt_breaker
