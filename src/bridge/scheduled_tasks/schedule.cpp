// Reading schedule expressions and finding the next moment a schedule fires.
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/scheduled_tasks.h"
#include "bridge/text.h"

namespace orrivel::scheduled_tasks {

namespace {

// The longest gap between two firings of a named form is 61 days (a monthly day 31 from 31 May
// to 31 July); one more day covers a daylight-saving hour.
constexpr int64_t kCalendarWindow = 5356800;  // 62 days
// 366 times 86,400 s, so a cron line that matches one date a year is found even across a leap
// year. A line whose next match lies further off, such as 29 February in most years, gives kNever.
constexpr int64_t kCronWindow = 31622400;     // 366 days

// One optional "+" and ASCII digits that fit 32 bits; nothing else (strtoul would also take
// spaces and a "-").
std::optional<uint32_t> read_number(std::string_view s) {
  // Just one sign is dropped, so "++5" fails at its second "+", and a lone "+" is caught by the
  // empty test below.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so value is at most 4294967295 before the next multiplication and
    // the 64-bit sum cannot wrap, however long the text is.
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string backquoted(std::string_view s) { return "`" + std::string(s) + "`"; }
std::string apostrophed(std::string_view s) { return "'" + std::string(s) + "'"; }

// Takes lower-case names, which parse_schedule_expr ensures by lowering the whole expression
// first. The numbers must agree with tm_wday, where Sunday is 0, because calendar_matches compares
// the two directly.
std::optional<uint32_t> weekday_number(std::string_view name) {
  static constexpr std::pair<std::string_view, uint32_t> kNames[] = {
      {"sun", 0}, {"sunday", 0},   {"mon", 1}, {"monday", 1}, {"tue", 2}, {"tuesday", 2},  {"wed", 3},
      {"wednesday", 3}, {"thu", 4}, {"thursday", 4}, {"fri", 5}, {"friday", 5}, {"sat", 6}, {"saturday", 6},
  };
  for (const auto& [n, v] : kNames)
    if (n == name) return v;
  return std::nullopt;
}

TextResult<Schedule> parse_interval(std::string_view count, std::string_view unit) {
  const auto n = read_number(count);
  if (!n) return std::unexpected("expected `every N <minutes|hours|days>`");
  // With zero, after_interval would return the moment it was given, and the task would be due
  // again at every pass.
  if (*n == 0) return std::unexpected("interval must be >= 1");
  while (unit.ends_with('s')) unit.remove_suffix(1);
  if (unit == "minute") return Schedule{Schedule::EveryMinutes{*n}};
  if (unit == "hour") return Schedule{Schedule::EveryHours{*n}};
  if (unit == "day") return Schedule{Schedule::EveryDays{*n}};
  // The unit is quoted without its trailing "s": "every 2 weeks" is answered with `week`.
  return std::unexpected("unknown unit " + backquoted(unit) + " (use minutes/hours/days)");
}

// The spaces on both sides matter: in "sat at 09:00" the search passes over the "at" inside "sat"
// and stops at the separate word.
constexpr std::string_view kAt = " at ";

// Local time without re-reading TZ: the scans call tzset once for all their candidates.
std::optional<CivilFields> local_fields(int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  // tm_mon counts from 0 while schedules count months from 1, hence the added one. Day of the
  // month and weekday are already in the form the schedules use.
  return CivilFields{static_cast<uint32_t>(tm.tm_min), static_cast<uint32_t>(tm.tm_hour),
                     static_cast<uint32_t>(tm.tm_mday), static_cast<uint32_t>(tm.tm_mon + 1),
                     static_cast<uint32_t>(tm.tm_wday)};
}

// Judges a single local minute. CivilFields has no seconds, so next_run_after must offer whole
// minutes or a match could lie part way through one.
bool calendar_matches(const Schedule& schedule, const CivilFields& c) {
  return std::visit(
      [&](const auto& f) -> bool {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Schedule::Daily>) {
          return c.hour == f.hour && c.minute == f.minute;
        } else if constexpr (std::is_same_v<F, Schedule::Weekdays>) {
          return c.hour == f.hour && c.minute == f.minute && c.weekday >= 1 && c.weekday <= 5;
        } else if constexpr (std::is_same_v<F, Schedule::Weekly>) {
          return c.hour == f.hour && c.minute == f.minute && c.weekday == f.weekday;
        } else if constexpr (std::is_same_v<F, Schedule::Monthly>) {
          // A month without the day has no match and is passed over: day 31 goes from 31 May to 31
          // July.
          return c.hour == f.hour && c.minute == f.minute && c.day == f.day;
        } else if constexpr (std::is_same_v<F, Schedule::Cron>) {
          // All five fields must hold at once, the two day fields included: "0 9 13 * 5" fires
          // only on a Friday the 13th, not on every 13th and every Friday.
          return cron_field_matches(f.minute, c.minute) && cron_field_matches(f.hour, c.hour) &&
                 cron_field_matches(f.day_of_month, c.day) && cron_field_matches(f.month, c.month) &&
                 cron_field_matches(f.day_of_week, c.weekday);
        } else {
          // The interval forms have no calendar moment; next_run_after answers them before it
          // starts to scan.
          return false;
        }
      },
      schedule.form);
}

// The limit is tested by subtraction so that nothing wraps. The order of the two tests counts:
// kNever - after is meaningful only once after is known not to exceed kNever.
int64_t after_interval(uint64_t after, uint64_t seconds) {
  // A sum past the signed range cannot be stored as a moment; it is as good as never.
  if (after > static_cast<uint64_t>(kNever) || seconds > static_cast<uint64_t>(kNever) - after) return kNever;
  return static_cast<int64_t>(after + seconds);
}

}  // namespace

TextResult<HourMinute> parse_hh_mm(std::string_view input) {
  const std::string_view t = text::trim(input);
  const auto colon = t.find(':');
  if (colon == std::string_view::npos) return std::unexpected("expected HH:MM, got " + backquoted(t));
  // The parts are not trimmed and need no padding: "9:5" reads as 09:05, while "9 :05" is a bad
  // hour. A second colon ends up in the minute part and is refused there.
  const auto hour = read_number(t.substr(0, colon));
  if (!hour) return std::unexpected("bad hour in " + backquoted(t));
  const auto minute = read_number(t.substr(colon + 1));
  if (!minute) return std::unexpected("bad minute in " + backquoted(t));
  if (*hour > 23 || *minute > 59)
    return std::unexpected("HH:MM out of range: " + std::to_string(*hour) + ":" + std::to_string(*minute));
  return HourMinute{*hour, *minute};
}

TextResult<CronField> parse_cron_field(std::string_view input) {
  const std::string_view f = text::trim(input);
  if (f == "*") return CronField{CronField::Any{}};
  if (f.starts_with("*/")) {
    const auto step = read_number(f.substr(2));
    if (!step) return std::unexpected("bad step in " + apostrophed(f));
    if (*step == 0) return std::unexpected("step cannot be zero in " + apostrophed(f));
    return CronField{CronField::Step{*step}};
  }
  // Lists are recognised before ranges, and their items must be plain numbers, so "1-5,10" is
  // refused as a bad list.
  if (f.find(',') != std::string_view::npos) {
    CronField::List list;
    std::size_t start = 0;
    while (true) {
      const auto comma = f.find(',', start);
      // At the last item comma is npos, and the huge count is clamped by substr to the end of the
      // text. After a trailing comma, as in "1,", start equals the size, which substr allows; the
      // empty item is then refused.
      const auto item = read_number(text::trim(f.substr(start, comma - start)));
      if (!item) return std::unexpected("bad list in " + apostrophed(f));
      list.values.push_back(*item);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return CronField{std::move(list)};
  }
  if (const auto dash = f.find('-'); dash != std::string_view::npos) {
    const auto lo = read_number(f.substr(0, dash));
    const auto hi = read_number(f.substr(dash + 1));
    if (!lo || !hi) return std::unexpected("bad range in " + apostrophed(f));
    // Equal ends are allowed: "5-5" matches just 5.
    if (*hi < *lo) return std::unexpected("inverted range in " + apostrophed(f));
    return CronField{CronField::Range{*lo, *hi}};
  }
  const auto n = read_number(f);
  if (!n) return std::unexpected("bad number in " + apostrophed(f));
  return CronField{CronField::Exact{*n}};
}

bool cron_field_matches(const CronField& field, uint32_t v) {
  return std::visit(
      [v](const auto& f) -> bool {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, CronField::Any>) {
          return true;
        } else if constexpr (std::is_same_v<F, CronField::Exact>) {
          return v == f.value;
        } else if constexpr (std::is_same_v<F, CronField::Range>) {
          return f.lo <= v && v <= f.hi;
        } else if constexpr (std::is_same_v<F, CronField::Step>) {
          return f.step != 0 && v % f.step == 0;
        } else {
          for (uint32_t x : f.values)
            if (x == v) return true;
          return false;
        }
      },
      field.value);
}

TextResult<Schedule> parse_schedule_expr(std::string_view input) {
  const std::string lowered = text::ascii_lower(text::trim(input));
  // The view points into lowered, which must stay alive and unchanged until the function returns.
  // The Schedule keeps only numbers, so nothing in the result refers to it.
  const std::string_view s = lowered;

  if (s.starts_with("every ")) {
    const auto words = text::split_white_space(s.substr(6));
    // Any other word count is left to the later forms (in the end the cron test).
    if (words.size() == 2) return parse_interval(words[0], words[1]);
  }
  if (s.starts_with("daily at ")) {
    // The offset is the length of the prefix just tested, here 9 for "daily at ", and must change
    // with it. The same holds for the 12, 10 and 15 below.
    const auto t = parse_hh_mm(s.substr(9));
    if (!t) return std::unexpected(t.error());
    return Schedule{Schedule::Daily{t->hour, t->minute}};
  }
  if (s.starts_with("weekdays at ")) {
    const auto t = parse_hh_mm(s.substr(12));
    if (!t) return std::unexpected(t.error());
    return Schedule{Schedule::Weekdays{t->hour, t->minute}};
  }
  if (s.starts_with("weekly on ")) {
    const std::string_view rest = s.substr(10);
    const auto at = rest.find(kAt);
    if (at == std::string_view::npos) return std::unexpected("expected `weekly on <weekday> at HH:MM`");
    const std::string_view name = text::trim(rest.substr(0, at));
    const auto weekday = weekday_number(name);
    if (!weekday) return std::unexpected("unknown weekday: " + backquoted(name));
    const auto t = parse_hh_mm(rest.substr(at + kAt.size()));
    if (!t) return std::unexpected(t.error());
    return Schedule{Schedule::Weekly{*weekday, t->hour, t->minute}};
  }
  if (s.starts_with("monthly on day ")) {
    const std::string_view rest = s.substr(15);
    const auto at = rest.find(kAt);
    if (at == std::string_view::npos) return std::unexpected("expected `monthly on day N at HH:MM`");
    const auto day = read_number(text::trim(rest.substr(0, at)));
    if (!day) return std::unexpected("monthly day must be a number");
    if (*day < 1 || *day > 31) return std::unexpected("monthly day must be 1-31");
    const auto t = parse_hh_mm(rest.substr(at + kAt.size()));
    if (!t) return std::unexpected(t.error());
    return Schedule{Schedule::Monthly{*day, t->hour, t->minute}};
  }
  // An "every" line of five words also arrives here: "every 5 minutes please now" fails with "bad
  // number in 'every'".
  if (const auto words = text::split_white_space(s); words.size() == 5) {
    CronField fields[5];
    for (std::size_t i = 0; i < 5; ++i) {
      auto field = parse_cron_field(words[i]);
      if (!field) return std::unexpected(std::move(field).error());
      fields[i] = std::move(*field);
    }
    return Schedule{Schedule::Cron{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
                                   std::move(fields[3]), std::move(fields[4])}};
  }
  // Quotes the text as it was given, before trimming and lowering.
  return std::unexpected("could not parse schedule expression: " + backquoted(input));
}

std::optional<CivilFields> civil_from_epoch(int64_t secs) {
  ::tzset();
  return local_fields(secs);
}

int64_t next_run_after(const Schedule& schedule, uint64_t after) {
  // Intervals run from the given moment and are not aligned to the clock: 5 minutes after 10:02:20
  // is 10:07:20. The ull suffix makes the product 64-bit, as a 32-bit one could wrap.
  if (const auto* f = std::get_if<Schedule::EveryMinutes>(&schedule.form)) return after_interval(after, f->n * 60ull);
  if (const auto* f = std::get_if<Schedule::EveryHours>(&schedule.form)) return after_interval(after, f->n * 3600ull);
  if (const auto* f = std::get_if<Schedule::EveryDays>(&schedule.form)) return after_interval(after, f->n * 86400ull);

  const int64_t window = std::holds_alternative<Schedule::Cron>(schedule.form) ? kCronWindow : kCalendarWindow;
  // Keeps the rounding below within the signed range.
  if (after > static_cast<uint64_t>(kNever) - 59) return kNever;
  // Rounds up to a whole minute: 120 stays 120, 121 becomes 180. A moment already on the minute
  // can therefore be its own answer, which is why the scheduler asks from now + 1 after a run.
  const int64_t first = static_cast<int64_t>((after + 59) / 60 * 60);
  ::tzset();
  for (int64_t offset = 0; offset < window; offset += 60) {
    // Written as a subtraction because first + offset could overflow.
    if (first > kNever - offset) break;
    const int64_t candidate = first + offset;
    const auto fields = local_fields(candidate);
    // Past the years the C library can convert nothing matches any more.
    if (!fields) break;
    // Trying real minutes in order leaves month lengths and clock changes to the C library. A
    // daily time that falls in a skipped spring hour has no candidate that day, so the next day's
    // is returned.
    if (calendar_matches(schedule, *fields)) return candidate;
  }
  return kNever;
}

}  // namespace orrivel::scheduled_tasks
