// What the guard reads of the X server in process, through XCB: the keyboard's and the pointer's
// grabs, and the root's topmost children at the points where pointer input lands. Each read runs
// on a thread of its own, since xcb_connect waits for the server's set-up with no bound, and the
// reads of the process take turns.
#include <sys/socket.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/desktop_surface_policy.h"

namespace orrivel::desktop_surface_policy {
namespace {

constexpr std::chrono::milliseconds kDisplayReadLimit{2000};

using Unreadable = ErrorRecord (*)(std::string_view cause);

// One read, shared by its thread and the caller that waits for it, which may give up on it. All
// of it is guarded by g_reads_mutex.
struct ReadSlot {
  bool done = false;
  bool abandoned = false;
  int fd = -1;  // the connection's descriptor while it is open: the caller shuts it when it gives up
};

// One read at a time, of either kind: a read finds the one before it still running and waits its
// turn, within its own two seconds, unless the one before was given up on, which may never end.
std::mutex g_reads_mutex;
std::condition_variable g_reads_cv;
std::shared_ptr<ReadSlot> g_current;
std::function<Result<InputGrabs>(std::string_view)> g_grab_seam;  // also guarded by g_reads_mutex

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "the connection failed or broke";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "a request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display names no such screen";
    default: return "error " + std::to_string(code);
  }
}

// A reply's error, or the broken connection when there is neither reply nor error.
std::string request_failure(xcb_connection_t* connection, std::string_view request, xcb_generic_error_t* error) {
  if (error) {
    const int code = error->error_code;
    std::free(error);
    return "the X server refused " + std::string(request) + " (error " + std::to_string(code) + ")";
  }
  return "the connection to the X server broke during " + std::string(request) + ": " +
         connection_error_text(xcb_connection_has_error(connection));
}

template <class Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
Owned<Reply> own(Reply* reply) {
  return Owned<Reply>(reply, &std::free);
}

// The root of the screen the display names.
std::optional<xcb_window_t> screen_root(xcb_connection_t* c, int screen_number) {
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0 || !screens.data) return std::nullopt;
  return screens.data->root;
}

template <class T>
using ConnectionRead = std::function<Result<T>(xcb_connection_t*, int screen_number)>;

// The connection and the read over it, on the read's own thread.
template <class T>
Result<T> connect_and_read(const std::string& display, ReadSlot& slot, Unreadable unreadable,
                           const ConnectionRead<T>& read) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen_number);
  struct Disconnect {
    xcb_connection_t* c;
    ReadSlot& slot;
    ~Disconnect() {
      // Taken back before the descriptor closes, so the caller never shuts a number reused since.
      {
        std::lock_guard lock(g_reads_mutex);
        slot.fd = -1;
      }
      xcb_disconnect(c);
    }
  } disconnect{c, slot};
  if (const int code = xcb_connection_has_error(c))
    return fail(unreadable("could not connect to the X display " + display + ": " + connection_error_text(code)));
  {
    std::lock_guard lock(g_reads_mutex);
    if (slot.abandoned) return fail(unreadable("the caller stopped waiting"));
    slot.fd = xcb_get_file_descriptor(c);
  }
  return read(c, screen_number);
}

// One read of either kind, on the rule they share: its own thread, two seconds from the call, in
// turn with the others. `seam`, when set, stands in for the whole connection and read.
template <class T>
Result<T> run_display_read(const std::string& display, Unreadable unreadable, ConnectionRead<T> read,
                           std::function<Result<T>(std::string_view)> seam = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + kDisplayReadLimit;
  std::unique_lock lock(g_reads_mutex);
  while (g_current) {
    if (g_current->abandoned) return fail(unreadable("an earlier read of the display has not finished"));
    if (!g_reads_cv.wait_until(lock, deadline, [] { return !g_current || g_current->abandoned; }))
      return fail(unreadable("the X server did not answer within two seconds"));
  }
  auto slot = std::make_shared<ReadSlot>();
  auto result = std::make_shared<std::optional<Result<T>>>();  // guarded by g_reads_mutex
  g_current = slot;
  lock.unlock();
  try {
    std::thread([slot, result, display, unreadable, read = std::move(read), seam = std::move(seam)] {
      Result<T> got = seam ? seam(display) : connect_and_read<T>(display, *slot, unreadable, read);
      std::lock_guard done_lock(g_reads_mutex);
      *result = std::move(got);
      slot->done = true;
      if (g_current == slot) g_current.reset();
      g_reads_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    lock.lock();
    g_current.reset();
    g_reads_cv.notify_all();
    return fail(unreadable(std::string("no thread could be started: ") + e.what()));
  }
  lock.lock();
  if (!g_reads_cv.wait_until(lock, deadline, [&] { return slot->done; })) {
    slot->abandoned = true;
    // A server that answered the set-up but not a request: the read's thread wakes and ends. One
    // that never answers the set-up keeps it waiting, and every read after it is refused.
    if (slot->fd >= 0) ::shutdown(slot->fd, SHUT_RDWR);
    g_reads_cv.notify_all();
    return fail(unreadable("the X server did not answer within two seconds"));
  }
  return std::move(**result);
}

// ---- The grabs ----

Result<InputGrabs> read_grabs_over(xcb_connection_t* c, int screen_number) {
  const auto root = screen_root(c, screen_number);
  if (!root) return fail(grabs_unreadable("the display names no such screen"));
  const xcb_window_t probe = xcb_generate_id(c);
  if (probe == static_cast<xcb_window_t>(-1)) return fail(grabs_unreadable("no window id could be had"));
  // Never mapped: the server answers a grab on it without ever granting one.
  const xcb_void_cookie_t created = xcb_create_window_checked(
      c, 0, probe, *root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  const auto keyboard = xcb_grab_keyboard(c, 0, probe, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  const auto pointer = xcb_grab_pointer(c, 0, probe, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                        XCB_CURRENT_TIME);
  xcb_generic_error_t* error = xcb_request_check(c, created);
  if (error) {
    xcb_discard_reply(c, keyboard.sequence);
    xcb_discard_reply(c, pointer.sequence);
    return fail(grabs_unreadable(request_failure(c, "CreateWindow", error)));
  }
  auto keyboard_reply = own(xcb_grab_keyboard_reply(c, keyboard, &error));
  if (!keyboard_reply) {
    xcb_discard_reply(c, pointer.sequence);
    return fail(grabs_unreadable(request_failure(c, "GrabKeyboard", error)));
  }
  auto pointer_reply = own(xcb_grab_pointer_reply(c, pointer, &error));
  if (!pointer_reply) return fail(grabs_unreadable(request_failure(c, "GrabPointer", error)));
  InputGrabs grabs{keyboard_reply->status, pointer_reply->status};
  // Granted against every expectation: given back at once (the disconnect would as well).
  if (grabs.keyboard_status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
  if (grabs.pointer_status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
  return grabs;
}

// ---- The root's children at the landings ----

bool holds(const xcb_get_geometry_reply_t& g, PointerLanding p) {
  // The border is the window's as much as its inside: the pointer over it is in the window.
  const std::int64_t width = std::int64_t{g.width} + 2 * std::int64_t{g.border_width};
  const std::int64_t height = std::int64_t{g.height} + 2 * std::int64_t{g.border_width};
  return p.x >= g.x && p.y >= g.y && p.x - g.x < width && p.y - g.y < height;
}

// A window that went between QueryTree and its own requests holds no point.
bool gone(const xcb_generic_error_t* error) {
  return error && (error->error_code == XCB_WINDOW || error->error_code == XCB_DRAWABLE);
}

Result<RootChildrenAt> read_children_over(xcb_connection_t* c, int screen_number,
                                          const std::vector<PointerLanding>& points) {
  const auto root = screen_root(c, screen_number);
  if (!root) return fail(landing_unreadable("the display names no such screen"));
  RootChildrenAt out;
  out.resource_id_mask = xcb_get_setup(c)->resource_id_mask;
  out.at.resize(points.size());
  xcb_generic_error_t* error = nullptr;
  auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, *root), &error));
  if (!tree) return fail(landing_unreadable(request_failure(c, "QueryTree", error)));
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  // Bottom-most first: asked all at once, answered from the top down.
  std::vector<xcb_get_window_attributes_cookie_t> attributes(static_cast<std::size_t>(count));
  std::vector<xcb_get_geometry_cookie_t> geometries(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    attributes[i] = xcb_get_window_attributes(c, children[i]);
    geometries[i] = xcb_get_geometry(c, children[i]);
  }
  std::size_t open = points.size();
  std::optional<std::string> failed;
  int at = count - 1;
  for (; at >= 0 && open > 0 && !failed; --at) {
    const auto i = static_cast<std::size_t>(at);
    auto attribute = own(xcb_get_window_attributes_reply(c, attributes[i], &error));
    if (!attribute) {
      if (!gone(error)) failed = request_failure(c, "GetWindowAttributes", error);
      else std::free(error);
      xcb_discard_reply(c, geometries[i].sequence);
      continue;
    }
    if (attribute->map_state != XCB_MAP_STATE_VIEWABLE) {
      xcb_discard_reply(c, geometries[i].sequence);
      continue;
    }
    auto geometry = own(xcb_get_geometry_reply(c, geometries[i], &error));
    if (!geometry) {
      if (!gone(error)) failed = request_failure(c, "GetGeometry", error);
      else std::free(error);
      continue;
    }
    for (std::size_t p = 0; p < points.size(); ++p) {
      if (out.at[p] || !holds(*geometry, points[p])) continue;
      out.at[p] = RootChild{children[at], attribute->override_redirect != 0};
      --open;
    }
  }
  // The answers below the ones that decided are not waited for.
  for (; at >= 0; --at) {
    xcb_discard_reply(c, attributes[static_cast<std::size_t>(at)].sequence);
    xcb_discard_reply(c, geometries[static_cast<std::size_t>(at)].sequence);
  }
  if (failed) return fail(landing_unreadable(*failed));
  return out;
}

}  // namespace

ErrorRecord grabs_unreadable(std::string_view cause) {
  return {std::string(kSurfaceProbeUnavailable),
          "the keyboard and pointer grabs could not be read: " + std::string(cause)};
}

ErrorRecord landing_unreadable(std::string_view cause) {
  return {std::string(kSurfaceProbeUnavailable), "the window under the pointer could not be read: " + std::string(cause)};
}

Result<InputGrabs> read_input_grabs(const ProbeTarget& target) {
  std::function<Result<InputGrabs>(std::string_view)> seam;
  {
    std::lock_guard lock(g_reads_mutex);
    seam = g_grab_seam;
  }
  return run_display_read<InputGrabs>(target.display, grabs_unreadable, read_grabs_over, std::move(seam));
}

void set_grab_read_for_testing(std::function<Result<InputGrabs>(std::string_view display)> read) {
  std::lock_guard lock(g_reads_mutex);
  g_grab_seam = std::move(read);
}

Result<RootChildrenAt> read_root_children_at(const ProbeTarget& target, std::span<const PointerLanding> landings) {
  std::vector<PointerLanding> points(landings.begin(), landings.end());
  return run_display_read<RootChildrenAt>(
      target.display, landing_unreadable,
      [points = std::move(points)](xcb_connection_t* c, int screen) { return read_children_over(c, screen, points); });
}

}  // namespace orrivel::desktop_surface_policy
