// The agent's native calendar tools: calendar.list and calendar.create. Each verifies the host pin,
// runs its own checks (calendar.create only) and hands the work to the native provider, which on
// this platform answers "feature_unavailable". Both run on the calling thread, inside a
// BlockingScope on a pool worker.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_host.h"
#include "bridge/native_provider.h"

namespace orrivel::native_calendar {

// The shape of a local date-time text "yyyy-MM-ddTHH:mm:ss", as given (untrimmed): 19 bytes with
// its separators in place ("expected yyyy-MM-ddTHH:mm:ss; got " + text), then a digit everywhere
// else ("non-digit at position " + N + ": " + text). No range is tested.
Status parse_event_datetime(std::string_view text);

// The checks and the provider step of calendar.create: the effect gate (its refusal becomes
// "permission_denied" with the gate's message), the title ("title is required"), the start and
// then the end time, then the provider.
Result<CalendarCreateResult> validate_calendar_create(const CalendarCreateArgs& args);

// The executors. The result is the provider's record as a value; its error passes unchanged.
Result<nlohmann::json> calendar_list_tool(const local_tool_host::HostPin& pin, std::uint32_t limit);
Result<nlohmann::json> calendar_create_tool(const local_tool_host::HostPin& pin, const CalendarCreateArgs& args);

}  // namespace orrivel::native_calendar
