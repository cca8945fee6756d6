// The native mail and calendar tools as the agent meets them on this platform: one governed call
// per `dispatch` process against a fresh HOME, the answer on stdout and the call's last record in
// the ledger. The dispatcher's own checks come first; what passes them meets the executors' checks
// and then the missing provider. A HOME admits 10 mail.send calls a minute; each test stays below.
#include <gtest/gtest.h>

#include <ctime>

#include "bridge/json_strict.h"
#include "bridge/local_tool_ledger.h"
#include "bridge/native_provider.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"
#include "support/dispatch_producer.h"

namespace orrivel::native_testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A local time `days` from now at `hour`:00, as the event tools take times.
std::string local_time_in(int days, int hour) {
  const std::time_t then = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm local{};
  localtime_r(&then, &local);
  local.tm_hour = hour;
  local.tm_min = local.tm_sec = 0;
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local));
}

struct Expected {
  std::string tool;
  json args;
  std::string kind;
  std::string message;  // empty: not compared
  std::string receipt;  // the outcome of the call's last ledger record
  std::vector<std::string> options{};
};

class NativeToolsDispatch : public testing::TempHomeTest {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }

  // Runs every case in this HOME and checks its answer and its last ledger record.
  void check(const std::vector<Expected>& cases) {
    for (const auto& c : cases) {
      std::vector<std::string> argv = {ORRIVEL_DISPATCH_PATH};
      argv.insert(argv.end(), c.options.begin(), c.options.end());
      argv.push_back(c.tool);
      argv.push_back(c.args.dump());
      const auto run = testing::run_program(argv, {}, 60s);
      const std::string label = c.tool + " " + c.args.dump();
      EXPECT_EQ(run.exit_code, 1) << label << run.err;
      auto out = ::orrivel::json::parse_strict(run.out);
      ASSERT_TRUE(out) << label << ": " << run.out << run.err;
      EXPECT_EQ((*out)["kind"], c.kind) << label << ": " << run.out;
      if (!c.message.empty()) {
        EXPECT_EQ((*out)["message"], c.message) << label;
      }
      EXPECT_EQ(last_record(), (std::pair<std::string, std::string>{c.receipt, c.kind})) << label;
    }
  }

  // The outcome and error kind of the ledger's last record.
  std::pair<std::string, std::string> last_record() const {
    return ::orrivel::testing::last_ledger_receipt(home.state_dir());
  }
};

const std::string kMailText = native_mail::native_mail_unavailable().message;
const std::string kCalendarText = native_calendar::native_calendar_unavailable().message;

TEST_F(NativeToolsDispatch, MailToolsCheckTheirArgumentsThenAnswerThatMailIsUnavailable) {
  const json mail = {{"to", "helpme@x.test"}, {"subject", "Hello"}, {"body", "text"}};
  auto with = [&](json patch) {
    json args = mail;
    args.update(patch);
    return args;
  };
  check({
      {"mail.list", json::object(), "feature_unavailable", kMailText, "failed"},
      {"mail.list", {{"limit", 50}, {"unreadOnly", true}}, "feature_unavailable", kMailText, "failed"},
      {"mail.draft", with({{"to", "Support+EU@Example.test"}}), "escalation_blocked",
       "", "failed"},
      {"mail.draft", mail, "feature_unavailable", kMailText, "failed"},
      {"mail.draft", with({{"subject", " "}}), "feature_unavailable", kMailText, "failed"},
      // The dispatcher confirms every send it lets through: the guard passes.
      {"mail.send", with({{"to", "support@x.test"}, {"userConfirmed", false}}), "feature_unavailable", kMailText,
       "failed"},
      {"mail.send", with({{"subject", "   "}}), "parse", "subject is required", "failed"},
      // The dispatcher's schema and rules come first.
      {"mail.send", with({{"userConfirmed", "yes"}}), "invalid_args", "", "rejected"},
      {"mail.send", with({{"to", "   "}}), "invalid_args", "", "rejected"},
      {"mail.draft", with({{"to", "alice.x.test"}}), "invalid_args", "", "rejected"},
  });
}

TEST_F(NativeToolsDispatch, TheDraftRefusalQuotesTheAddressAsWritten) {
  const auto run = testing::run_program(
      {ORRIVEL_DISPATCH_PATH, "mail.draft", R"({"to":" Support+EU@Example.test","subject":"s","body":"b"})"}, {}, 60s);
  auto out = ::orrivel::json::parse_strict(run.out);
  ASSERT_TRUE(out) << run.out << run.err;
  EXPECT_EQ((*out)["kind"], "escalation_blocked");
  EXPECT_TRUE((*out)["message"].get<std::string>().starts_with(
      "Refusing to auto-draft/send to a support/escalation address ('Support+EU@Example.test')."))
      << run.out;
}

TEST_F(NativeToolsDispatch, CalendarToolsMeetTheWindowCheckThenAnswerThatCalendarsAreUnavailable) {
  const json tomorrow = {{"title", "Standup"}, {"start", local_time_in(1, 10)}, {"end", local_time_in(1, 11)}};
  auto with = [&](json patch) {
    json args = tomorrow;
    args.update(patch);
    return args;
  };
  check({
      {"calendar.list", json::object(), "feature_unavailable", kCalendarText, "failed"},
      {"calendar.create", tomorrow, "feature_unavailable", kCalendarText, "failed"},
      {"calendar.create", with({{"start", "2026/01/01T10:00:00"}}), "invalid_event_window", "", "rejected"},
      {"calendar.create", with({{"end", local_time_in(16, 10)}}), "invalid_event_window", "", "rejected"},
      {"calendar.create", with({{"title", "  "}}), "invalid_args", "", "rejected"},
      {"calendar.create", with({{"end", "2026-01-01T10:00"}}), "invalid_args", "", "rejected"},
      {"calendar.create", tomorrow, "input_halted", "", "rejected", {"--halt-after", "0"}},
  });
}

}  // namespace
}  // namespace orrivel::native_testing
