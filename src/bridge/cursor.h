// The pointer: the tracked position (the last point this process moved the pointer to, which
// `cursor.position`, the relative moves and the drag's start use; they never ask the display
// where the pointer is), the five pointer operations and the six cursor tool executors. Every
// operation but the position asks the surface guard first, with the surface the call's preflight
// vetted: a move or a drag at the points it writes, a click or a scroll at the pointer's real
// position, which the guard reads from the server. It writes its batches through the virtual
// input device, once it holds the device re-checking the active window and the effect gate, just
// before its first write.
//
// Errors: "invalid_args" for the argument checks (texts at the functions), "uinput" for the
// device, the guard's own kinds unchanged, "host_integrity_failed" from the pin, and
// "runtime_failed" from the executor's thread ("spawn temporary runtime for <tool>: ...",
// "join temporary runtime for <tool>: receiving on a closed channel").
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/desktop_surface_policy.h"
#include "bridge/error.h"
#include "bridge/local_tool_host.h"
#include "bridge/runtime.h"
#include "bridge/uinput.h"

namespace orrivel::cursor {

using desktop_surface_policy::ExpectedSurface;
using local_tool_host::HostPin;

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// ---- Tracked position ----

// The recorded point, else the centre of the given screen.
Point tracked_cursor_position(double width, double height);
void set_tracked_cursor_position(double x, double y);

// ---- Pointer operations ----

enum class MouseButton { left = 0, right = 1, middle = 2 };
constexpr std::uint16_t button_code(MouseButton b) { return static_cast<std::uint16_t>(272 + static_cast<int>(b)); }

inline constexpr std::int32_t kMaxScrollAmount = 10000;
inline constexpr std::int32_t kUnitsPerDetent = 120;
inline constexpr double kMaxRelativeMovement = 20000;
inline constexpr int kDragPoints = 24;
inline constexpr std::chrono::milliseconds kDragPause{8};

// ABS_X, ABS_Y (each x / width limited to 0..1, times 32767, rounded half away from zero; 0 when
// not finite or the size is not positive), SYN_REPORT.
uinput::Batch absolute_pointer_events(double x, double y, double width, double height);
// Press, report, release, report.
uinput::Batch button_click_events(std::uint16_t code);
// Vertical detents (REL_WHEEL) first, then horizontal (REL_HWHEEL), each only when not 0; report.
uinput::Batch wheel_events(std::int32_t horizontal, std::int32_t vertical);
// An amount of at least one detent loses its remainder; a smaller non-zero one is one detent.
std::int32_t wheel_detents(std::int32_t amount);

// Trimmed and ASCII-lower-cased: left, right or middle; else "unknown mouse button <name>; use
// left|right|middle".
Result<MouseButton> parse_mouse_button(std::string_view name);
// "scroll needs a non-zero horizontal or vertical amount"; "<axis> scroll of <amount> exceeds
// the 10000 limit", the horizontal axis first.
Result<std::pair<std::int32_t, std::int32_t>> validate_scroll_amounts(std::int32_t horizontal, std::int32_t vertical);
// "relative movement must be finite"; "relative movement exceeds 20000 points".
Result<Point> validate_relative_movement(double dx, double dy);

// The point as requested, recorded unclamped.
Result<Point> cursor_move(double x, double y, const ExpectedSurface* expected);
// From the tracked position; the target clamped to the screen, then moved to.
Result<Point> cursor_move_relative(double dx, double dy, const ExpectedSurface* expected);
Status cursor_click(MouseButton button, const ExpectedSurface* expected);
Status cursor_scroll(std::int32_t horizontal, std::int32_t vertical, const ExpectedSurface* expected);
// One hold of the device for the whole drag: the start, the press, 24 points 8 ms apart, the
// release. A write that fails after the press is followed by the release.
Result<Point> cursor_drag(double to_x, double to_y, MouseButton button, const ExpectedSurface* expected);

// Once the device is held (created if need be): the guard's re-check of the window and the
// effect gate, then the batches through a ReleasingWriter. A refused re-check writes nothing.
Status write_guarded(const desktop_surface_policy::GuardedSurface& guarded, std::span<const uinput::Batch> batches);

// ---- Tool executors (called by the dispatcher's routing) ----

Result<nlohmann::json> cursor_position_tool(const HostPin& pin);
Result<nlohmann::json> cursor_move_tool(const HostPin& pin, double x, double y, const ExpectedSurface* expected);
Result<nlohmann::json> cursor_click_tool(const HostPin& pin, std::string_view button, const ExpectedSurface* expected);
Result<nlohmann::json> cursor_scroll_tool(const HostPin& pin, std::int32_t horizontal, std::int32_t vertical,
                                          const ExpectedSurface* expected);
Result<nlohmann::json> cursor_move_relative_tool(const HostPin& pin, double dx, double dy,
                                                 const ExpectedSurface* expected);
Result<nlohmann::json> cursor_drag_tool(const HostPin& pin, double to_x, double to_y, std::string_view button,
                                        const ExpectedSurface* expected);

// How the desktop executors run their work: in place on a pool worker (inside a BlockingScope, so
// the pool hands its other tasks on), otherwise on a thread named `prefix` + `label` whose result
// is waited for; its failures are "runtime_failed".
template <class F>
auto run_desktop_work(std::string_view label, std::string_view prefix, F&& fn) {
  using R = std::invoke_result_t<std::decay_t<F>>;
  if (runtime::on_pool_worker()) {
    runtime::BlockingScope blocking;
    return R(std::forward<F>(fn)());
  }
  return R(runtime::run_on_named_thread(label, std::string(prefix) + std::string(label), std::forward<F>(fn)));
}

}  // namespace orrivel::cursor
