/*
 * Turns a calendar tool call into a JSON value or an error. Both executors test the host pin
 * before anything else, then do the provider step on the calling thread and convert its record
 * through one shared helper. Creation goes through validate_calendar_create, whose first failed
 * check ends the call, so the provider sees only arguments that passed.
 */
#include "bridge/native_calendar.h"

#include <string>

#include "bridge/input_halt.h"
#include "bridge/runtime.h"
#include "bridge/text.h"

namespace orrivel::native_calendar {

namespace {

template <class F>
auto run_calendar_in_place(F&& work) {
  if (runtime::on_pool_worker()) {
    // Lives until work() has returned, so the whole provider call counts as blocking.
    const runtime::BlockingScope blocking;
    return work();
  }
  return work();
}

template <class R, class ToJson>
Result<nlohmann::json> as_calendar_value(Result<R> result, ToJson to_json) {
  if (!result) return std::unexpected(std::move(result.error()));
  return to_json(*result);
}

bool is_datetime_separator(std::size_t i) { return i == 4 || i == 7 || i == 10 || i == 13 || i == 16; }

}  // namespace

Status parse_event_datetime(std::string_view text) {
  // Size is tested first because the fixed indexes after it need all 19 bytes.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return fail("parse", "expected yyyy-MM-ddTHH:mm:ss; got " + std::string(text));
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Already matched above: "2025-01-02T03:04:0x" has these five in place and fails at position
    // 18.
    if (is_datetime_separator(i)) continue;
    if (text[i] < '0' || text[i] > '9')
      return fail("parse", "non-digit at position " + std::to_string(i) + ": " + std::string(text));
  }
  return {};
}

Result<CalendarCreateResult> validate_calendar_create(const CalendarCreateArgs& args) {
  // Comes before the arguments, so a refused effect is reported even when the title is missing
  // too.
  if (auto gate = effect_gate(); !gate) return fail("permission_denied", std::move(gate.error().message));
  if (text::trim(args.title).empty()) return fail("parse", "title is required");
  TRY(parse_event_datetime(args.start));
  TRY(parse_event_datetime(args.end));
  return native_provider::native_provider()->create_calendar_event(args);
}

Result<nlohmann::json> calendar_list_tool(const local_tool_host::HostPin& pin, std::uint32_t limit) {
  TRY(local_tool_host::verify_host_pin(pin));
  return run_calendar_in_place([&] {
    return as_calendar_value(native_provider::native_provider()->list_calendar(limit), calendar_listing_json);
  });
}

Result<nlohmann::json> calendar_create_tool(const local_tool_host::HostPin& pin, const CalendarCreateArgs& args) {
  TRY(local_tool_host::verify_host_pin(pin));
  return run_calendar_in_place([&] { return as_calendar_value(validate_calendar_create(args), calendar_create_json); });
}

}  // namespace orrivel::native_calendar
