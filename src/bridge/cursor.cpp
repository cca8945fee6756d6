/*
 * Turns pointer requests into event batches for the virtual input device and remembers, for the
 * whole process, the last point it moved to. A tool function verifies the host pin, checks its
 * arguments where it has some, and hands the work to run_desktop_work. Operations that send input
 * first obtain a guarded surface, then take the device, re-check the surface and write. Moves and
 * drags update the tracked position after their writes succeed, and relative moves and later drags
 * start from it. A drag keeps one device hold from its first write to the button's release.
 */
#include "bridge/cursor.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge/input_halt.h"
#include "bridge/linux_display.h"
#include "bridge/text.h"

namespace orrivel::cursor {
namespace {

using desktop_surface_policy::guard_desktop_input;
using nlohmann::json;

// Guards g_position, since tool work may run on pool workers or on threads of its own.
std::mutex g_position_mutex;
// Empty until the first successful move or drag; readers then fall back to the centre of the
// screen.
std::optional<Point> g_position;

// Maps a coordinate to the device's absolute range. On a width of 1920, 960 gives 0.5 * 32767 =
// 16383.5, rounded to 16384; 1920 or more gives 32767 and negative values give 0. The finite test
// comes first because converting NaN to an integer is undefined.
std::int32_t scale(double value, double extent) {
  if (!std::isfinite(value) || !std::isfinite(extent) || extent <= 0) return 0;
  return static_cast<std::int32_t>(std::round(std::clamp(value / extent, 0.0, 1.0) * uinput::kAbsMax));
}

// The pixel the pointer reaches: the device stops it at the screen's last row and column.
desktop_surface_policy::PointerLanding landing_of(Point p, const linux_display::ScreenSize& size) {
  // On a width of 1920, 10.7 gives pixel 10, and 1920 gives 1919. An extent below 1 is answered
  // with 0 early, because clamp needs its upper bound to be no less than its lower one.
  auto pixel = [](double v, double extent) {
    if (!std::isfinite(v) || !std::isfinite(extent) || extent < 1) return std::int64_t{0};
    return static_cast<std::int64_t>(std::floor(std::clamp(v, 0.0, extent - 1)));
  };
  return {pixel(p.x, size.width), pixel(p.y, size.height)};
}

// A click or a turn of the wheel lands wherever the pointer is, which the tracked position does
// not know once the person has moved it: the guard reads the real position from the server.
Status send_guarded(const ExpectedSurface* expected, const uinput::Batch& batch) {
  const auto guarded = TRY(desktop_surface_policy::guard_desktop_input_at_pointer(expected));
  return write_guarded(guarded, std::span<const uinput::Batch>(&batch, 1));
}

// The guard judges the pixel the pointer will land on, while the batch and the record use the
// requested point. The position is recorded last, so a refused or failed move leaves the tracked
// one unchanged.
Result<Point> move_to(double x, double y, const ExpectedSurface* expected) {
  const auto size = linux_display::display_size();
  const desktop_surface_policy::PointerLanding landing = landing_of({x, y}, size);
  const auto guarded = TRY(guard_desktop_input(expected, std::span(&landing, 1)));
  const uinput::Batch batch = absolute_pointer_events(x, y, size.width, size.height);
  TRY(write_guarded(guarded, std::span<const uinput::Batch>(&batch, 1)));
  set_tracked_cursor_position(x, y);
  return Point{x, y};
}

json point_json(Point p) { return json{{"x", p.x}, {"y", p.y}}; }

}  // namespace

// The centre is not stored: until a move is recorded, each call derives it from the size it is
// given, such as (960, 540) for 1920 by 1080.
Point tracked_cursor_position(double width, double height) {
  std::lock_guard lock(g_position_mutex);
  return g_position.value_or(Point{width * 0.5, height * 0.5});
}

void set_tracked_cursor_position(double x, double y) {
  std::lock_guard lock(g_position_mutex);
  g_position = Point{x, y};
}

// Both axes come before a single report, so they take effect as one movement rather than a
// horizontal step followed by a vertical one.
uinput::Batch absolute_pointer_events(double x, double y, double width, double height) {
  return {{uinput::kEvAbs, uinput::kAbsX, scale(x, width)}, {uinput::kEvAbs, uinput::kAbsY, scale(y, height)},
          uinput::kSynReport};
}

// The press (1) and the release (0) each get their own report, so they arrive as two separate
// state changes.
uinput::Batch button_click_events(std::uint16_t code) {
  return {{uinput::kEvKey, code, 1}, uinput::kSynReport, {uinput::kEvKey, code, 0}, uinput::kSynReport};
}

// Integer division drops the remainder towards zero: 250 gives 2 and -250 gives -2. Without the
// last line, amounts such as 50 or -119 would become 0 and the scroll would do nothing; they give
// 1 and -1.
std::int32_t wheel_detents(std::int32_t amount) {
  if (amount == 0) return 0;
  if (amount >= kUnitsPerDetent || amount <= -kUnitsPerDetent) return amount / kUnitsPerDetent;
  return amount > 0 ? 1 : -1;
}

uinput::Batch wheel_events(std::int32_t horizontal, std::int32_t vertical) {
  uinput::Batch batch;
  if (vertical != 0) batch.push_back({uinput::kEvRel, uinput::kRelWheel, wheel_detents(vertical)});
  if (horizontal != 0) batch.push_back({uinput::kEvRel, uinput::kRelHWheel, wheel_detents(horizontal)});
  batch.push_back(uinput::kSynReport);
  return batch;
}

Result<MouseButton> parse_mouse_button(std::string_view name) {
  const std::string lowered = text::ascii_lower(text::trim(name));
  if (lowered == "left") return MouseButton::left;
  if (lowered == "right") return MouseButton::right;
  if (lowered == "middle") return MouseButton::middle;
  return std::unexpected(invalid_args_error("unknown mouse button " + lowered + "; use left|right|middle"));
}

Result<std::pair<std::int32_t, std::int32_t>> validate_scroll_amounts(std::int32_t horizontal, std::int32_t vertical) {
  if (horizontal == 0 && vertical == 0)
    return std::unexpected(invalid_args_error("scroll needs a non-zero horizontal or vertical amount"));
  for (auto [axis, amount] : {std::pair{"horizontal", horizontal}, std::pair{"vertical", vertical}}) {
    // Compares against both bounds instead of taking an absolute value, which would overflow for
    // the smallest 32-bit integer.
    if (amount > kMaxScrollAmount || amount < -kMaxScrollAmount)
      return std::unexpected(invalid_args_error(std::string(axis) + " scroll of " + std::to_string(amount) +
                                                " exceeds the " + std::to_string(kMaxScrollAmount) + " limit"));
  }
  return std::pair{horizontal, vertical};
}

Result<Point> validate_relative_movement(double dx, double dy) {
  // Must come before the range test: comparisons with NaN are false, so NaN would pass as being
  // within the limit.
  if (!std::isfinite(dx) || !std::isfinite(dy))
    return std::unexpected(invalid_args_error("relative movement must be finite"));
  if (std::abs(dx) > kMaxRelativeMovement || std::abs(dy) > kMaxRelativeMovement)
    return std::unexpected(invalid_args_error("relative movement exceeds 20000 points"));
  return Point{dx, dy};
}

Status write_guarded(const desktop_surface_policy::GuardedSurface& guarded, std::span<const uinput::Batch> batches) {
  auto hold = uinput::DeviceHold::acquire();
  if (!hold) return std::unexpected(uinput::uinput_error(std::move(hold.error())));
  // Re-checked once the device is held, because the active window may have changed since the guard
  // first ran. The hold lasts until the function returns, so the check and the writes fall under
  // the same one.
  TRY(guarded.recheck());
  if (auto written = uinput::write_releasing_on_failure(*hold, batches); !written)
    return std::unexpected(uinput::uinput_error(std::move(written.error())));
  return {};
}

Result<Point> cursor_move(double x, double y, const ExpectedSurface* expected) { return move_to(x, y, expected); }

// On a 1920 by 1080 screen, a tracked (1900, 500) moved by (100, -50) gives (1920, 450). That
// clamped target is what is returned and recorded, not the plain sum.
Result<Point> cursor_move_relative(double dx, double dy, const ExpectedSurface* expected) {
  TRY(validate_relative_movement(dx, dy));
  const auto size = linux_display::display_size();
  const Point from = tracked_cursor_position(size.width, size.height);
  const Point target{std::clamp(from.x + dx, 0.0, size.width), std::clamp(from.y + dy, 0.0, size.height)};
  TRY(move_to(target.x, target.y, expected));
  return target;
}

// Neither reads nor changes the tracked position; the button acts wherever the pointer really is.
Status cursor_click(MouseButton button, const ExpectedSurface* expected) {
  return send_guarded(expected, button_click_events(button_code(button)));
}

Status cursor_scroll(std::int32_t horizontal, std::int32_t vertical, const ExpectedSurface* expected) {
  TRY(validate_scroll_amounts(horizontal, vertical));
  return send_guarded(expected, wheel_events(horizontal, vertical));
}

Result<Point> cursor_drag(double to_x, double to_y, MouseButton button, const ExpectedSurface* expected) {
  if (!std::isfinite(to_x) || !std::isfinite(to_y))
    return std::unexpected(invalid_args_error("drag target must be finite"));
  const auto size = linux_display::display_size();
  // From the tracked position, not the real one: the drag's first write puts the pointer there,
  // so both of its ends are points it writes, and the guard judges those.
  const Point start = tracked_cursor_position(size.width, size.height);
  const Point target{std::clamp(to_x, 0.0, size.width), std::clamp(to_y, 0.0, size.height)};
  const desktop_surface_policy::PointerLanding landings[] = {landing_of(start, size), landing_of(target, size)};
  const auto guarded = TRY(guard_desktop_input(expected, landings));
  std::vector<Point> points;
  // Yields points 1 to 23 of 24, and the target itself is added after the loop. For a drag from x
  // = 0 to x = 240 the points are 10, 20 and so on to 230, then 240.
  for (int i = 1; i < kDragPoints; ++i) {
    const double t = static_cast<double>(i) / kDragPoints;
    points.push_back({start.x + t * (target.x - start.x), start.y + t * (target.y - start.y)});
  }
  points.push_back({start.x + (target.x - start.x), start.y + (target.y - start.y)});

  // Takes the device directly instead of calling write_guarded, which acquires a hold on each
  // call. One hold and one writer have to span the press, the points and the release.
  auto hold = uinput::DeviceHold::acquire();
  if (!hold) return std::unexpected(uinput::uinput_error(std::move(hold.error())));
  TRY(guarded.recheck());
  // The early returns below rely on this writer: if a write fails after the press, it releases the
  // button.
  uinput::ReleasingWriter writer(*hold);
  auto write = [&](const uinput::Batch& batch) -> Status {
    if (auto written = writer.write(batch); !written) return std::unexpected(uinput::uinput_error(written.error()));
    return {};
  };
  const std::uint16_t code = button_code(button);
  // Brings the pointer to the start before the button goes down; otherwise the press would land
  // wherever the person had left it.
  TRY(write(absolute_pointer_events(start.x, start.y, size.width, size.height)));
  TRY(write({{uinput::kEvKey, code, 1}, uinput::kSynReport}));
  // The guard is not run again during the drag, so the halt is read before each point: once it
  // is engaged no further point is written, and the button is still released where it stopped.
  Point reached = start;
  for (const Point& p : points) {
    if (is_halted()) break;
    TRY(write(absolute_pointer_events(p.x, p.y, size.width, size.height)));
    // Advanced after a successful write, so it names the last point sent. If the halt is engaged
    // before the first point, it stays at the start.
    reached = p;
    // Spreads the movement over time: 24 pauses of 8 ms make a full drag last at least 192 ms.
    std::this_thread::sleep_for(kDragPause);
  }
  TRY(write({{uinput::kEvKey, code, 0}, uinput::kSynReport}));
  // After a halt this records where the pointer stopped, not the target, so the next relative move
  // continues from there.
  set_tracked_cursor_position(reached.x, reached.y);
  return reached;
}

// ---- Executors ----

Result<json> cursor_position_tool(const HostPin& pin) {
  TRY(local_tool_host::verify_host_pin(pin));
  return run_desktop_work("cursor.position", "cursor-", []() -> Result<json> {
    const auto size = linux_display::display_size();
    return point_json(tracked_cursor_position(size.width, size.height));
  });
}

Result<json> cursor_move_tool(const HostPin& pin, double x, double y, const ExpectedSurface* expected) {
  TRY(local_tool_host::verify_host_pin(pin));
  // scale would send a non-finite coordinate as 0 while the tracked position kept it as given, so
  // it is refused here; cursor_move relies on this test.
  if (!std::isfinite(x) || !std::isfinite(y))
    return std::unexpected(invalid_args_error("cursor coordinates must be finite"));
  // The lambda copies the expected pointer, not the surface behind it. That surface must live
  // until the result is back, which run_desktop_work waits for.
  return run_desktop_work("cursor.move", "cursor-", [=]() -> Result<json> {
    return point_json(TRY(cursor_move(x, y, expected)));
  });
}

Result<json> cursor_click_tool(const HostPin& pin, std::string_view button, const ExpectedSurface* expected) {
  TRY(local_tool_host::verify_host_pin(pin));
  // Parsed before the work is handed over, so an unknown name is refused without starting a thread
  // or consulting the guard.
  const MouseButton parsed = TRY(parse_mouse_button(button));
  return run_desktop_work("cursor.click", "cursor-", [=]() -> Result<json> {
    TRY(cursor_click(parsed, expected));
    return json{{"clicked", true}};
  });
}

Result<json> cursor_scroll_tool(const HostPin& pin, std::int32_t horizontal, std::int32_t vertical,
                                const ExpectedSurface* expected) {
  TRY(local_tool_host::verify_host_pin(pin));
  // cursor_scroll checks again for direct callers; checking here refuses bad amounts before the
  // work starts.
  TRY(validate_scroll_amounts(horizontal, vertical));
  return run_desktop_work("cursor.scroll", "cursor-", [=]() -> Result<json> {
    TRY(cursor_scroll(horizontal, vertical, expected));
    // Reports the amounts as requested, not the detents sent: 250 comes back as 250 although the
    // wheel turns by 2.
    return json{{"horizontal", horizontal}, {"scrolled", true}, {"vertical", vertical}};
  });
}

Result<json> cursor_move_relative_tool(const HostPin& pin, double dx, double dy, const ExpectedSurface* expected) {
  TRY(local_tool_host::verify_host_pin(pin));
  TRY(validate_relative_movement(dx, dy));
  return run_desktop_work("cursor.moveRelative", "cursor-", [=]() -> Result<json> {
    return point_json(TRY(cursor_move_relative(dx, dy, expected)));
  });
}

Result<json> cursor_drag_tool(const HostPin& pin, double to_x, double to_y, std::string_view button,
                              const ExpectedSurface* expected) {
  TRY(local_tool_host::verify_host_pin(pin));
  if (!std::isfinite(to_x) || !std::isfinite(to_y))
    return std::unexpected(invalid_args_error("drag target must be finite"));
  const MouseButton parsed = TRY(parse_mouse_button(button));
  return run_desktop_work("cursor.drag", "cursor-", [=]() -> Result<json> {
    // The reported x and y are the point actually reached, which lies short of the target when a
    // halt cut the drag off.
    const Point p = TRY(cursor_drag(to_x, to_y, parsed, expected));
    return json{{"dragged", true}, {"x", p.x}, {"y", p.y}};
  });
}

}  // namespace orrivel::cursor
