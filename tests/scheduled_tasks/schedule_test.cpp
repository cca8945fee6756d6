// Schedule expressions: the parse table with its exact messages, the cron fields, and the next run
// from fixed moments in three time zones, across daylight-saving changes.
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "bridge/scheduled_tasks.h"
#include "support/temp_home.h"

namespace orrivel::scheduled_tasks {
namespace {

using orrivel::testing::ScopedEnv;

using S = Schedule;
using CF = CronField;

CronField any() { return {CF::Any{}}; }
// The number is not checked against any range, so a value such as 75 can be expected in a minute
// field.
CronField exact(uint32_t v) { return {CF::Exact{v}}; }

// tzset reads TZ for the whole process, so one zone at a time.
template <class F>
void in_zone(const char* zone, F&& body) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  // The variable has to be set before tzset runs, since that call loads the C library's zone from
  // it.
  ScopedEnv tz("TZ", zone);
  ::tzset();
  body();
}

TEST(ScheduleParse, AcceptedForms) {
  struct Case {
    std::string text;
    Schedule want;
  };
  // Case and outer spaces do not matter, and every trailing s is dropped from the unit, so
  // `minutess` still reads as minutes. An interval may be as large as 4294967295, the top of an
  // unsigned 32-bit number. Weekdays count from Sunday as 0, which makes Monday 1 and Saturday 6.
  const Case cases[] = {
      {"  Daily At 09:00  ", {S::Daily{9, 0}}},
      {"every 5 minutes", {S::EveryMinutes{5}}},
      {"EVERY 5 MINUTE", {S::EveryMinutes{5}}},
      {"every 5 minutess", {S::EveryMinutes{5}}},
      {"every +5 minutes", {S::EveryMinutes{5}}},
      {"every  3\u00a0\t hours", {S::EveryHours{3}}},  // runs of White_Space between the words
      {"every 4294967295 days", {S::EveryDays{4294967295u}}},
      {"daily at 9:5", {S::Daily{9, 5}}},
      {"daily at  07:30 ", {S::Daily{7, 30}}},
      {"weekdays at 08:00", {S::Weekdays{8, 0}}},
      {"weekly on Monday at 10:00", {S::Weekly{1, 10, 0}}},
      {"weekly on  sat  at 23:59", {S::Weekly{6, 23, 59}}},
      {"weekly on sun at 0:0", {S::Weekly{0, 0, 0}}},
      {"monthly on day 1 at 09:00", {S::Monthly{1, 9, 0}}},
      {"monthly on day 31 at 09:00", {S::Monthly{31, 9, 0}}},
      {"0 9 * * 1-5", {S::Cron{exact(0), exact(9), any(), any(), {CF::Range{1, 5}}}}},
      {"75 * * * *", {S::Cron{exact(75), any(), any(), any(), any()}}},
  };
  for (const auto& c : cases) {
    const auto got = parse_schedule_expr(c.text);
    // This has to be an assertion: the next line dereferences the result, which holds no value
    // after a failed parse.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // A list's items are trimmed: inside a five-word line they cannot hold a space, but a field read
  // alone can.
  EXPECT_EQ(*parse_cron_field(" 1, 3 ,5 "), (CronField{CF::List{{1, 3, 5}}}));
  // The five fields are minute, hour, day of the month, month and weekday, in that order. Here
  // that is every 15th minute, hours 0 and 12, days divisible by 2, January to March, and any
  // weekday.
  EXPECT_EQ(*parse_schedule_expr("*/15 0,12 */2 1-3 *"),
            (Schedule{S::Cron{{CF::Step{15}}, {CF::List{{0, 12}}}, {CF::Step{2}}, {CF::Range{1, 3}}, any()}}));
}

TEST(ScheduleParse, RefusedWithTheirMessages) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The message shows which branch took the text. `every 1 2 3 4` has five words, so it is read as
  // a cron line and fails on its first field, `every`. `every 2 weeks` has three, reaches the unit
  // check and is reported as `week`. In `1-10/2` the text after the dash is `10/2`, which is not a
  // number. 4294967296 is one too large for 32 bits and is answered like a word that is no number.
  const Case cases[] = {
      {"daily  at 09:00", "could not parse schedule expression: `daily  at 09:00`"},
      {" Every 5 ", "could not parse schedule expression: ` Every 5 `"},  // as given, untrimmed
      {"every 5 minutes now", "could not parse schedule expression: `every 5 minutes now`"},
      {"every 5 min", "unknown unit `min` (use minutes/hours/days)"},
      {"every 2 weeks", "unknown unit `week` (use minutes/hours/days)"},
      {"every 0 hours", "interval must be >= 1"},
      {"every x days", "expected `every N <minutes|hours|days>`"},
      {"every -5 days", "expected `every N <minutes|hours|days>`"},
      {"every ++5 days", "expected `every N <minutes|hours|days>`"},
      {"every 4294967296 days", "expected `every N <minutes|hours|days>`"},
      {"every 1 2 3 4", "bad number in 'every'"},
      {"daily at 24:00", "HH:MM out of range: 24:0"},
      {"daily at 09:60", "HH:MM out of range: 9:60"},
      {"daily at 9", "expected HH:MM, got `9`"},
      {"daily at :30", "bad hour in `:30`"},
      {"daily at 09:00:00", "bad minute in `09:00:00`"},
      {"daily at 09:00 pm", "bad minute in `09:00 pm`"},
      {"daily at 09: 00", "bad minute in `09: 00`"},
      {"weekdays at 8", "expected HH:MM, got `8`"},
      {"weekly on Tues at 10:00", "unknown weekday: `tues`"},
      {"weekly on thur at 10:00", "unknown weekday: `thur`"},
      {"weekly on monday 10:00", "expected `weekly on <weekday> at HH:MM`"},
      {"weekly on funday at 25:00", "unknown weekday: `funday`"},  // the weekday is read first
      {"monthly on day 0 at 09:00", "monthly day must be 1-31"},
      {"monthly on day 32 at 09:00", "monthly day must be 1-31"},
      {"monthly on day first at 09:00", "monthly day must be a number"},
      {"monthly on day 40 at 99:00", "monthly day must be 1-31"},  // the day before the time
      {"monthly on day 1 09:00", "expected `monthly on day N at HH:MM`"},
      {"*/0 * * * *", "step cannot be zero in '*/0'"},
      {"*/x * * * *", "bad step in '*/x'"},
      {"5-1 * * * *", "inverted range in '5-1'"},
      {"1-10/2 * * * *", "bad range in '1-10/2'"},
      {"1,,2 * * * *", "bad list in '1,,2'"},
      {"* * * * mon", "bad number in 'mon'"},
      {"* */0 x * *", "step cannot be zero in '*/0'"},  // the first failing field
      {"* * * *", "could not parse schedule expression: `* * * *`"},
  };
  for (const auto& c : cases) {
    const auto got = parse_schedule_expr(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(ScheduleParse, CronFieldMatching) {
  struct Case {
    std::string field;
    uint32_t value;
    bool matches;
  };
  const Case cases[] = {
      {"*", 0, true},      {"7", 7, true},       {"7", 8, false},     {"+07", 7, true},
      {"2-4", 1, false},   {"2-4", 2, true},     {"2-4", 4, true},    {"2-4", 5, false},
      {"*/2", 0, true},    {"*/2", 1, false},    {"*/3", 3, true},    {"*/3", 4, false},
      {"1,3", 3, true},    {"1,3", 2, false},    {"4-4", 4, true},
  };
  for (const auto& c : cases) {
    const auto field = parse_cron_field(c.field);
    ASSERT_TRUE(field.has_value()) << c.field;
    EXPECT_EQ(cron_field_matches(*field, c.value), c.matches) << c.field << " " << c.value;
  }
}

// Epoch seconds at which clocks in the three zones show the same date and time.
struct Moments {
  int64_t utc, berlin, new_york;
};

// The order must agree with in(), which picks a member by the index of the zone.
constexpr const char* kZones[] = {"UTC", "Europe/Berlin", "America/New_York"};

int64_t in(const Moments& m, int zone) { return zone == 0 ? m.utc : zone == 1 ? m.berlin : m.new_york; }

TEST(ScheduleNextRun, FromFixedMomentsInThreeZones) {
  constexpr Moments kNone{kNever, kNever, kNever};
  // Each moment is the same local wall time in the three zones.
  constexpr Moments jan12_0900{1799744400, 1799740800, 1799762400};
  // One second past nine, the smallest step that rules out the same day's run. In winter Berlin is
  // an hour ahead of UTC, so its moment is 3600 s smaller, and New York is five hours behind, so
  // its moment is 18000 s larger.
  constexpr Moments jan12_0900_01{1799744401, 1799740801, 1799762401};
  constexpr Moments jan13_0900{1799830800, 1799827200, 1799848800};
  constexpr Moments fri_dec18_1000{1797588000, 1797584400, 1797606000};
  constexpr Moments mon_dec21_0800{1797840000, 1797836400, 1797858000};
  constexpr Moments jan15_0000{1799971200, 1799967600, 1799989200};
  constexpr Moments jan31_0900{1801386000, 1801382400, 1801404000};
  constexpr Moments jan31_1200{1801396800, 1801393200, 1801414800};
  constexpr Moments jan30_1000{1801303200, 1801299600, 1801321200};
  constexpr Moments jan31_0000_30{1801353630, 1801350030, 1801371630};
  constexpr Moments feb02_0000{1801526400, 1801522800, 1801544400};
  constexpr Moments mar01_0000{1803859200, 1803855600, 1803877200};
  // Both zones are on summer time by now: Berlin's moment is 7200 s before the UTC one and New
  // York's 14400 s after it.
  constexpr Moments mar29_0900{1806310800, 1806303600, 1806325200};
  constexpr Moments mar30_0900{1806397200, 1806390000, 1806411600};
  constexpr Moments mar31_0900{1806483600, 1806476400, 1806498000};
  constexpr Moments may31_1200{1811764800, 1811757600, 1811779200};
  constexpr Moments jul31_0900{1817024400, 1817017200, 1817038800};
  constexpr Moments aug01_0000{1817078400, 1817071200, 1817092800};
  constexpr Moments fri_aug13_0900{1818147600, 1818140400, 1818162000};
  constexpr Moments aug14_0000{1818201600, 1818194400, 1818216000};

  struct Case {
    std::string expr;
    Moments after, want;
  };
  const Case cases[] = {
      {"daily at 09:00", jan12_0900, jan12_0900},  // `after` itself is a candidate
      {"daily at 09:00", jan12_0900_01, jan13_0900},
      {"weekdays at 08:00", fri_dec18_1000, mon_dec21_0800},
      {"monthly on day 31 at 09:00", jan15_0000, jan31_0900},
      // February 2027 has 28 days: the next of each is in March, 59 days on at the most.
      {"monthly on day 31 at 09:00", jan31_1200, mar31_0900},
      {"monthly on day 30 at 09:00", jan30_1000, mar30_0900},
      {"monthly on day 29 at 09:00", jan30_1000, mar29_0900},
      {"monthly on day 31 at 09:00", may31_1200, jul31_0900},  // the longest gap, 61 days
      {"0 9 13 * 5", aug01_0000, fri_aug13_0900},
      {"0 9 13 * 5", aug14_0000, kNone},  // the next Friday the 13th is in October 2028
      {"0 0 */2 * *", jan31_0000_30, feb02_0000},
      {"0 0 1 */3 *", jan15_0000, mar01_0000},
      {"75 * * * *", jan15_0000, kNone},
  };
  for (int zone = 0; zone < 3; ++zone) {
    in_zone(kZones[zone], [&] {
      for (const auto& c : cases) {
        const auto schedule = parse_schedule_expr(c.expr);
        ASSERT_TRUE(schedule.has_value()) << c.expr;
        // The calendar forms are tried in each zone because the same expression must land on the
        // same wall time, though the epoch numbers differ.
        EXPECT_EQ(next_run_after(*schedule, static_cast<uint64_t>(in(c.after, zone))), in(c.want, zone))
            << kZones[zone] << " " << c.expr;
      }
    });
  }
}

TEST(ScheduleNextRun, IntervalsAddToTheMomentItself) {
  struct Case {
    std::string expr;
    uint64_t after;
    int64_t want;
  };
  // Intervals are not rounded to a whole minute: 1799744407 plus 300 gives 1799744707, with the
  // odd 7 s kept. The rows near kNever probe the limit. At 60 below it the sum lands exactly on
  // kNever, at 59 below it would pass it by one and is held there. From the largest unsigned
  // value, adding 60 would wrap round to 59, so the overflow must be caught before the sum is
  // used.
  const Case cases[] = {
      {"every 5 minutes", 1799744407, 1799744707},
      {"every 2 hours", 1799744407, 1799751607},
      {"every 3 days", 1799744407, 1800003607},
      {"every 1 minute", 0, 60},
      {"every 4294967295 days", uint64_t(kNever) - 100, kNever},  // past the signed range
      {"every 1 minute", uint64_t(kNever) - 60, kNever},
      {"every 1 minute", uint64_t(kNever) - 59, kNever},
      {"every 1 minute", ~uint64_t{0}, kNever},
  };
  for (const auto& c : cases) {
    const auto schedule = parse_schedule_expr(c.expr);
    ASSERT_TRUE(schedule.has_value()) << c.expr;
    EXPECT_EQ(next_run_after(*schedule, c.after), c.want) << c.expr << " " << c.after;
  }
  // A calendar form beyond the convertible years finds nothing rather than wrapping.
  EXPECT_EQ(next_run_after(*parse_schedule_expr("* * * * *"), ~uint64_t{0}), kNever);
}

TEST(ScheduleNextRun, DaylightSavingChanges) {
  struct Case {
    const char* zone;
    std::string expr;
    int64_t after, want;
  };
  // The spring-forward day has 23 hours, so the next day's 02:30 is 25.5 hours after midnight:
  // 1806188400 plus 91800 gives 1806280200. In autumn the first 02:30 in Berlin is 9000 s after
  // midnight; the second would be 3600 s later.
  const Case cases[] = {
      // 02:30 does not exist on the spring-forward day: the next day's.
      {"Europe/Berlin", "daily at 02:30", 1806188400 /* 2027-03-28 00:00 CET */, 1806280200 /* 03-29 02:30 */},
      {"America/New_York", "daily at 02:30", 1805000400 /* 2027-03-14 00:00 EST */, 1805092200 /* 03-15 02:30 */},
      // The repeated hour is found at its first occurrence, before the clocks go back.
      {"Europe/Berlin", "daily at 02:30", 1824933600 /* 2027-10-31 00:00 CEST */, 1824942600 /* 00:30 UTC */},
      {"America/New_York", "daily at 01:30", 1825560000 /* 2027-11-07 00:00 EDT */, 1825565400 /* 05:30 UTC */},
  };
  for (const auto& c : cases) {
    in_zone(c.zone, [&] {
      EXPECT_EQ(next_run_after(*parse_schedule_expr(c.expr), static_cast<uint64_t>(c.after)), c.want)
          << c.zone << " " << c.expr;
    });
  }
}

TEST(ScheduleNextRun, CivilFieldsFollowTheZone) {
  // The fields read minute, hour, day, month and weekday. The month counts from 1, unlike tm_mon
  // in the C library, so August is 8, and Friday is 5 with Sunday as 0.
  in_zone("America/New_York", [] {
    // 2027-08-13 13:00 UTC is 09:00 EDT, a Friday.
    EXPECT_EQ(civil_from_epoch(1818162000), (CivilFields{0, 9, 13, 8, 5}));
  });
  // The same moment is 15:00 in Berlin, six hours ahead of New York, and still Friday the 13th.
  in_zone("Europe/Berlin", [] { EXPECT_EQ(civil_from_epoch(1818162000), (CivilFields{0, 15, 13, 8, 5})); });
}

}  // namespace
}  // namespace orrivel::scheduled_tasks
