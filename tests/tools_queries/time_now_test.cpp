// `time_now` through the app command under several TZ values, the fallbacks with an injected
// `date`, and the `time.now` executor behind the host pin.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "bridge/json_strict.h"
#include "bridge/secure_random.h"
#include "bridge/tools/host_queries.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::tools {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Runs the command as a child process, so a TZ set in the test's environment reaches it. The
// checks are EXPECT rather than ASSERT because gtest's fatal assertions need a void function. On
// unparsable output it returns a null value, whose size of 0 stops the caller at its size check.
nlohmann::json invoke_time_now() {
  auto r = testing::run_program({ORRIVEL_INVOKE_PATH, "time_now", "{}"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto parsed = json::parse_strict_ordered(r.out);
  EXPECT_TRUE(parsed) << r.out;
  // Key order is checked on the raw text because nlohmann::json sorts object keys, so the parsed
  // value could not show it.
  EXPECT_EQ(r.out.substr(0, 11), R"({"iso_utc":)");  // the record keeps its declared order
  return parsed ? nlohmann::json::parse(r.out) : nlohmann::json();
}

TEST(TimeNowTest, CommandFollowsTheZoneOfTz) {
  struct Case {
    const char* tz;
    const char* zone;
    const char* offset;
  };
  // POSIX TZ strings count hours west of UTC, so the sign flips in the printed offset: XYZ-3 lies
  // three hours east and prints +0300, while ABC+4:30 prints -0430.
  const Case cases[] = {{"UTC", "UTC", "+0000"}, {"XYZ-3", "XYZ", "+0300"}, {"Asia/Kolkata", "IST", "+0530"},
                        {"ABC+4:30", "ABC", "-0430"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    testing::ScopedEnv tz("TZ", c.tz);
    // Whole seconds taken on both sides of the child's run bracket the epoch it reports, so a slow
    // start cannot fail the test.
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    nlohmann::json t = invoke_time_now();
    const auto after = static_cast<std::uint64_t>(std::time(nullptr));
    ASSERT_EQ(t.size(), 8u);
    EXPECT_EQ(t["timezone"], c.zone);
    const std::string local = t["iso_local"];
    EXPECT_TRUE(std::regex_match(local, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})"))) << local;
    // The date and time fill the first 19 characters, as in 2026-03-05T07:05:00, so the offset
    // starts at index 19 and the hour at index 11.
    EXPECT_EQ(local.substr(19), c.offset);
    EXPECT_EQ(std::stoul(local.substr(11, 2)), t["local_hour"].get<std::uint32_t>());
    const std::uint64_t epoch = t["epoch_seconds"];
    EXPECT_GE(epoch, before);
    EXPECT_LE(epoch, after);
    // UTC and the epoch do not depend on the zone.
    EXPECT_EQ(t["iso_utc"], iso_utc_from_epoch(epoch));
    EXPECT_TRUE(std::regex_match(t["day_of_week"].get<std::string>(), std::regex("[A-Z][a-z]+day")));
    EXPECT_TRUE(std::regex_match(t["local_date"].get<std::string>(), std::regex(R"([A-Z][a-z]+ [1-9]\d?, \d{4})")));
  }
}

TEST(TimeNowTest, IsoUtcFromEpoch) {
  EXPECT_EQ(iso_utc_from_epoch(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso_utc_from_epoch(951'782'400), "2000-02-29T00:00:00.000Z");
  // This is 172,799 seconds after the line above, one second short of two days, so it lands on the
  // last second of 1 March and shows that 29 February was counted.
  EXPECT_EQ(iso_utc_from_epoch(951'955'199), "2000-03-01T23:59:59.000Z");
  EXPECT_EQ(iso_utc_from_epoch(4'107'542'400), "2100-03-01T00:00:00.000Z");  // 2100 is no leap year
  EXPECT_EQ(iso_utc_from_epoch(253'402'300'799), "9999-12-31T23:59:59.000Z");
  // One second past the previous value, the year grows to five digits instead of being cut or
  // wrapped.
  EXPECT_EQ(iso_utc_from_epoch(253'402'300'800), "10000-01-01T00:00:00.000Z");
}

class FakeDateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("fake-date-" + random_hex(6));
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  // The counter gives each script its own file name, date-0, date-1 and so on, so several can
  // exist side by side in one test. The execute bit has to be set before the program can be
  // started.
  DateProgram script(const std::string& body) {
    stdfs::path p = dir_ / ("date-" + std::to_string(n_++));
    testing::write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0700);
    return DateProgram{p, 500ms};
  }
  stdfs::path dir_;
  int n_ = 0;
};

TEST_F(FakeDateTest, EachFieldFallsBackOnItsOwn) {
  // Answers per format: padded output is trimmed, white space alone is no output, "%-d" is not
  // understood (so the second date format runs).
  DateProgram date = script(R"(case "$1" in
  "+%FT%T%z") echo "  2026-03-05T07:05:00+0100 " ;;
  "+%H:%M") echo "7:05" ;;
  "+%Z") echo "CET" ;;
  "+%A") printf ' \t\n' ;;
  "+%B %-d, %Y") echo "date: bad format" >&2; exit 1 ;;
  "+%B %d, %Y") echo "March 05, 2026" ;;
esac
)");
  auto t = time_now_fields(date);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->iso_local, "2026-03-05T07:05:00+0100");
  EXPECT_EQ(t->local_hour, 7u);
  EXPECT_EQ(t->local_minute, 5u);
  EXPECT_EQ(t->timezone, "CET");
  EXPECT_EQ(t->day_of_week, "Unknown");
  EXPECT_EQ(t->local_date, "March 05, 2026");
}

// The text is split at colons and the first two pieces are used, so 07:05:59 gives 7 and 5. If
// either piece is absent or does not parse, both values become 0: 7:xx loses its valid hour too. A
// leading plus is accepted, a minus is not, and 4294967296 is one more than a 32-bit unsigned
// value can hold.
TEST_F(FakeDateTest, HourAndMinuteParseOnlyWhenBothPiecesDo) {
  struct Case {
    const char* printed;
    std::uint32_t hour, minute;
  };
  const Case cases[] = {{"7:05", 7, 5},   {"+7:+5", 7, 5}, {"07:05:59", 7, 5}, {"07", 0, 0},
                        {"7:xx", 0, 0},   {":05", 0, 0},   {"-1:05", 0, 0},    {"4294967296:00", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    // Only the hour and minute format gets an answer. The closing exit 0 matters because a failed
    // test in the shell's && chain would otherwise make the script end with status 1 for the other
    // formats.
    auto t = time_now_fields(script(std::string("[ \"$1\" = \"+%H:%M\" ] && echo '") + c.printed + "'\nexit 0\n"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->local_hour, c.hour);
    EXPECT_EQ(t->local_minute, c.minute);
  }
}

TEST_F(FakeDateTest, WithoutAWorkingDateEveryFieldFallsBack) {
  // Takes the program by value and shortens the deadline on that copy to 150 ms, far below the
  // script's five-second sleep. Had the output been awaited, the hour would read 12 instead of 0.
  auto hanging = [](DateProgram date) {
    date.timeout = 150ms;
    return date;
  };
  const DateProgram broken[] = {
      DateProgram{dir_ / "missing", 500ms},
      script("exit 3\n"),
      script("printf ''\n"),
      hanging(script("sleep 5\necho 12:34\n")),  // past the deadline: killed, no output
  };
  for (const DateProgram& date : broken) {
    SCOPED_TRACE(date.path.string());
    // Each broken program runs once with TZ set and once with it unset, because the zone name
    // falls back first to the TZ text and then to the word local.
    for (std::optional<std::string> tz : {std::optional<std::string>("Europe/Oslo"), std::optional<std::string>()}) {
      testing::ScopedEnv env("TZ", tz);
      auto t = time_now_fields(date);
      ASSERT_TRUE(t);
      // Without a usable date the local time becomes the epoch seconds as plain decimal text,
      // whereas the UTC form is still computed from the epoch and needs no program.
      EXPECT_EQ(t->iso_local, std::to_string(t->epoch_seconds));
      EXPECT_EQ(t->local_hour, 0u);
      EXPECT_EQ(t->local_minute, 0u);
      EXPECT_EQ(t->timezone, tz.value_or("local"));
      EXPECT_EQ(t->day_of_week, "Unknown");
      EXPECT_EQ(t->local_date, "today");
      EXPECT_EQ(t->iso_utc, iso_utc_from_epoch(t->epoch_seconds));
    }
  }
}

TEST_F(FakeDateTest, ToolVerifiesThePinFirst) {
  auto pin = local_tool_host::pin_host_read_only(local_tool_host::host_attestor());
  ASSERT_TRUE(pin);
  auto out = time_now_tool(*pin, nlohmann::json::object());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(json::dump_compact(*out).substr(0, 16), R"({"day_of_week":")");  // a value: keys sorted
  EXPECT_EQ(out->size(), 8u);

  // The pin is taken while the copied executable exists, and the copy is then deleted, so the
  // identity check inside the tool has nothing left to examine.
  stdfs::path copy = dir_ / "exe";
  stdfs::copy_file("/bin/true", copy);
  auto copied = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(copy));
  ASSERT_TRUE(copied);
  stdfs::remove(copy);
  // The script would leave a marker file if started, which lets the test prove that the refusal
  // came before any program ran.
  const DateProgram date = script("touch " + (dir_ / "ran").string() + "\necho x\n");
  auto refused = time_now_tool(*copied, nlohmann::json::object(), date);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ErrorRecord{"host_integrity_failed", "verify read-only host pin: host_identity_unavailable"}));
  EXPECT_FALSE(stdfs::exists(dir_ / "ran"));  // nothing ran
}

}  // namespace
}  // namespace orrivel::tools
