// Who receives the input besides the windows the guard judged: a client holding the keyboard or
// the pointer grab (a screen locker, a password prompt), and another login session in front of
// the seat.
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

constexpr std::chrono::milliseconds kGrabReadLimit{2000};

ErrorRecord grabs_unreadable(std::string_view cause) {
  return {std::string(kSurfaceProbeUnavailable),
          "the keyboard and pointer grabs could not be read: " + std::string(cause)};
}

ErrorRecord grabbed_elsewhere() {
  return {std::string(kSurfaceBlocked),
          "real-host desktop control is blocked while another program holds the keyboard or the pointer (a lock "
          "screen, a password prompt or another program's menu)"};
}

// One read, shared by its thread and the caller that waits for it, which may give up on it. All
// of it is guarded by g_reads_mutex.
struct GrabReadState {
  bool done = false;
  bool abandoned = false;
  int fd = -1;  // the connection's descriptor while it is open: the caller shuts it when it gives up
  Result<InputGrabs> result;
};

// One read at a time: a read finds the one before it still running and waits its turn, within
// its own two seconds, unless the one before was given up on, which may never end.
std::mutex g_reads_mutex;
std::condition_variable g_reads_cv;
std::shared_ptr<GrabReadState> g_current;
std::function<Result<InputGrabs>(std::string_view)> g_seam;  // also guarded by g_reads_mutex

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
ErrorRecord request_failed(xcb_connection_t* connection, std::string_view request, xcb_generic_error_t* error) {
  if (error) {
    const int code = error->error_code;
    std::free(error);
    return grabs_unreadable("the X server refused " + std::string(request) + " (error " + std::to_string(code) + ")");
  }
  return grabs_unreadable("the connection to the X server broke during " + std::string(request) + ": " +
                          connection_error_text(xcb_connection_has_error(connection)));
}

template <class Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
Owned<Reply> own(Reply* reply) {
  return Owned<Reply>(reply, &std::free);
}

constexpr const char* kMenuTypes[] = {"_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                                      "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_COMBO",
                                      "_NET_WM_WINDOW_TYPE_DND"};
constexpr std::size_t kMenuTypeCount = std::size(kMenuTypes);

// The topmost viewable child of `root`, with its override-redirect flag and whether its window
// type is one of `menu_atoms` (XCB_ATOM_NONE where the server knows no such name, which then no
// window can carry).
Result<std::optional<InputGrabs::TopWindow>> topmost_viewable(xcb_connection_t* c, xcb_window_t root,
                                                              xcb_atom_t type_atom,
                                                              const xcb_atom_t (&menu_atoms)[kMenuTypeCount]) {
  xcb_generic_error_t* error = nullptr;
  auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, root), &error));
  if (!tree) return fail(request_failed(c, "QueryTree", error));
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  // Bottom-most first: asked all at once, answered from the top down.
  std::vector<xcb_get_window_attributes_cookie_t> cookies;
  cookies.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) cookies.push_back(xcb_get_window_attributes(c, children[i]));
  std::optional<InputGrabs::TopWindow> top;
  std::optional<ErrorRecord> failed;
  int at = count - 1;
  for (; at >= 0 && !top && !failed; --at) {
    auto attributes = own(xcb_get_window_attributes_reply(c, cookies[static_cast<std::size_t>(at)], &error));
    if (!attributes) failed = request_failed(c, "GetWindowAttributes", error);
    else if (attributes->map_state == XCB_MAP_STATE_VIEWABLE)
      top = InputGrabs::TopWindow{children[at], attributes->override_redirect != 0, false};
  }
  // The answers below the one that decided are not waited for.
  for (; at >= 0; --at) xcb_discard_reply(c, cookies[static_cast<std::size_t>(at)].sequence);
  if (failed) return fail(std::move(*failed));
  if (!top || type_atom == XCB_ATOM_NONE) return top;
  auto property =
      own(xcb_get_property_reply(c, xcb_get_property(c, 0, top->id, type_atom, XCB_ATOM_ATOM, 0, 32), &error));
  if (!property) return fail(request_failed(c, "GetProperty", error));
  if (property->type == XCB_ATOM_ATOM && property->format == 32) {
    const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(property.get()));
    const int n = xcb_get_property_value_length(property.get()) / 4;
    for (int i = 0; i < n && !top->menu_type; ++i)
      for (xcb_atom_t menu : menu_atoms)
        if (menu != XCB_ATOM_NONE && types[i] == menu) top->menu_type = true;
  }
  return top;
}

Result<InputGrabs> read_over(xcb_connection_t* c, int screen_number) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  InputGrabs grabs;
  grabs.screens = static_cast<std::size_t>(xcb_setup_roots_length(setup));
  grabs.resource_id_mask = setup->resource_id_mask;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0 || !screens.data) return fail(grabs_unreadable("the display names no such screen"));
  const xcb_window_t root = screens.data->root;

  const xcb_window_t probe = xcb_generate_id(c);
  if (probe == static_cast<xcb_window_t>(-1)) return fail(grabs_unreadable("no window id could be had"));
  // Never mapped: the server answers a grab on it without ever granting one.
  const xcb_void_cookie_t created = xcb_create_window_checked(
      c, 0, probe, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  const auto keyboard = xcb_grab_keyboard(c, 0, probe, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  const auto pointer = xcb_grab_pointer(c, 0, probe, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                        XCB_CURRENT_TIME);
  xcb_intern_atom_cookie_t atoms[1 + kMenuTypeCount];
  atoms[0] = xcb_intern_atom(c, 1, sizeof "_NET_WM_WINDOW_TYPE" - 1, "_NET_WM_WINDOW_TYPE");
  for (std::size_t i = 0; i < kMenuTypeCount; ++i)
    atoms[1 + i] = xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::char_traits<char>::length(kMenuTypes[i])),
                                   kMenuTypes[i]);

  xcb_generic_error_t* error = xcb_request_check(c, created);
  if (error) {
    for (auto cookie : atoms) xcb_discard_reply(c, cookie.sequence);
    xcb_discard_reply(c, keyboard.sequence);
    xcb_discard_reply(c, pointer.sequence);
    return fail(request_failed(c, "CreateWindow", error));
  }
  auto keyboard_reply = own(xcb_grab_keyboard_reply(c, keyboard, &error));
  if (!keyboard_reply) return fail(request_failed(c, "GrabKeyboard", error));
  auto pointer_reply = own(xcb_grab_pointer_reply(c, pointer, &error));
  if (!pointer_reply) return fail(request_failed(c, "GrabPointer", error));
  grabs.keyboard_status = keyboard_reply->status;
  grabs.pointer_status = pointer_reply->status;
  // Granted against every expectation: given back at once (the disconnect would as well).
  if (grabs.keyboard_status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
  if (grabs.pointer_status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_pointer(c, XCB_CURRENT_TIME);

  xcb_atom_t interned[1 + kMenuTypeCount];
  for (std::size_t i = 0; i < std::size(atoms); ++i) {
    auto reply = own(xcb_intern_atom_reply(c, atoms[i], &error));
    if (!reply) {
      for (std::size_t rest = i + 1; rest < std::size(atoms); ++rest) xcb_discard_reply(c, atoms[rest].sequence);
      return fail(request_failed(c, "InternAtom", error));
    }
    interned[i] = reply->atom;
  }
  const bool held = grabs.keyboard_status == kGrabAlreadyGrabbed || grabs.pointer_status == kGrabAlreadyGrabbed;
  if (held) {
    xcb_atom_t menus[kMenuTypeCount];
    for (std::size_t i = 0; i < kMenuTypeCount; ++i) menus[i] = interned[1 + i];
    grabs.top = TRY(topmost_viewable(c, root, interned[0], menus));
  }
  return grabs;
}

// The whole read, on the read's own thread.
Result<InputGrabs> read_from_server(const std::string& display, GrabReadState& state) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen_number);
  struct Disconnect {
    xcb_connection_t* c;
    GrabReadState& state;
    ~Disconnect() {
      // Taken back before the descriptor closes, so the caller never shuts a number reused since.
      {
        std::lock_guard lock(g_reads_mutex);
        state.fd = -1;
      }
      xcb_disconnect(c);
    }
  } disconnect{c, state};
  if (const int code = xcb_connection_has_error(c))
    return fail(grabs_unreadable("could not connect to the X display " + display + ": " + connection_error_text(code)));
  {
    std::lock_guard lock(g_reads_mutex);
    if (state.abandoned) return fail(grabs_unreadable("the caller stopped waiting"));
    state.fd = xcb_get_file_descriptor(c);
  }
  return read_over(c, screen_number);
}

std::string status_name(std::uint8_t status) {
  switch (status) {
    case XCB_GRAB_STATUS_SUCCESS: return "Success";
    case XCB_GRAB_STATUS_ALREADY_GRABBED: return "AlreadyGrabbed";
    case XCB_GRAB_STATUS_INVALID_TIME: return "InvalidTime";
    case XCB_GRAB_STATUS_NOT_VIEWABLE: return "NotViewable";
    case XCB_GRAB_STATUS_FROZEN: return "Frozen";
    default: return std::to_string(status);
  }
}

}  // namespace

Result<InputGrabs> read_input_grabs(const ProbeTarget& target) {
  const auto deadline = std::chrono::steady_clock::now() + kGrabReadLimit;
  std::unique_lock lock(g_reads_mutex);
  while (g_current) {
    if (g_current->abandoned) return fail(grabs_unreadable("an earlier read of the display has not finished"));
    if (!g_reads_cv.wait_until(lock, deadline, [] { return !g_current || g_current->abandoned; }))
      return fail(grabs_unreadable("the X server did not answer within two seconds"));
  }
  auto state = std::make_shared<GrabReadState>();
  g_current = state;
  std::function<Result<InputGrabs>(std::string_view)> seam = g_seam;
  lock.unlock();
  try {
    std::thread([state, seam = std::move(seam), display = target.display] {
      Result<InputGrabs> result = seam ? seam(display) : read_from_server(display, *state);
      std::lock_guard done_lock(g_reads_mutex);
      state->result = std::move(result);
      state->done = true;
      if (g_current == state) g_current.reset();
      g_reads_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    lock.lock();
    g_current.reset();
    g_reads_cv.notify_all();
    return fail(grabs_unreadable(std::string("no thread could be started: ") + e.what()));
  }
  lock.lock();
  if (!g_reads_cv.wait_until(lock, deadline, [&] { return state->done; })) {
    state->abandoned = true;
    // A server that answered the set-up but not a request: the read's thread wakes and ends. One
    // that never answers the set-up keeps it waiting, and every read after it is refused.
    if (state->fd >= 0) ::shutdown(state->fd, SHUT_RDWR);
    g_reads_cv.notify_all();
    return fail(grabs_unreadable("the X server did not answer within two seconds"));
  }
  return std::move(state->result);
}

Status judge_input_grabs(const InputGrabs& grabs, const std::string& active_window) {
  for (auto [what, status] : {std::pair{"keyboard", grabs.keyboard_status}, std::pair{"pointer", grabs.pointer_status}})
    if (status != kGrabAlreadyGrabbed && status != kGrabNotViewable)
      return fail(grabs_unreadable(std::string("the X server answered the ") + what + " grab with " +
                                   status_name(status)));
  if (grabs.keyboard_status != kGrabAlreadyGrabbed && grabs.pointer_status != kGrabAlreadyGrabbed) return {};
  // The statuses are the whole display's, the stacking one screen's.
  if (grabs.screens != 1 || !grabs.top || !grabs.top->override_redirect || !grabs.top->menu_type)
    return fail(grabbed_elsewhere());
  const auto active = parse_window_number(active_window);
  const std::uint64_t client = ~std::uint64_t{grabs.resource_id_mask};
  if (!active || (*active & client) != (grabs.top->id & client)) return fail(grabbed_elsewhere());
  return {};
}

void set_grab_read_for_testing(std::function<Result<InputGrabs>(std::string_view display)> read) {
  std::lock_guard lock(g_reads_mutex);
  g_seam = std::move(read);
}

// ---- The login session ----

namespace {

std::mutex g_seats_mutex;
std::optional<std::filesystem::path> g_seats_dir;

ErrorRecord session_unreadable(std::string_view cause) {
  return {std::string(kSurfaceProbeUnavailable), "the login session could not be read: " + std::string(cause)};
}

ErrorRecord session_blocked(std::string_view reason) {
  return {std::string(kSurfaceBlocked), "real-host desktop control is blocked " + std::string(reason)};
}

// Whether a seat manager runs: it keeps one file a seat (logind writes seat0 whenever it runs). A
// folder that is there but cannot be listed counts as one, so that the session is read.
bool seat_manager_runs() {
  std::filesystem::path dir;
  {
    std::lock_guard lock(g_seats_mutex);
    dir = g_seats_dir.value_or(std::filesystem::path(kSeatsDir));
  }
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
  return entries != std::filesystem::directory_iterator();
}

// "host:N" or "host:N.S": the host part and the display number; none for anything else.
std::optional<std::pair<std::string_view, std::string_view>> display_number(std::string_view display) {
  const std::size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view number = display.substr(colon + 1);
  if (const std::size_t dot = number.find('.'); dot != std::string_view::npos) {
    const std::string_view screen = number.substr(dot + 1);
    if (screen.empty() || screen.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    number = number.substr(0, dot);
  }
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::pair{display.substr(0, colon), number};
}

}  // namespace

std::optional<LoginSession> parse_login_session(std::string_view output) {
  if (output.ends_with('\n')) output.remove_suffix(1);
  std::optional<bool> active, locked;
  std::optional<std::string> seat, display;
  auto yes_no = [](std::string_view v, std::optional<bool>& into) {
    if (into || (v != "yes" && v != "no")) return false;
    into = v == "yes";
    return true;
  };
  auto text_value = [](std::string_view v, std::optional<std::string>& into) {
    if (into) return false;
    into = std::string(v);
    return true;
  };
  for (std::size_t at = 0; at <= output.size();) {
    const std::size_t lf = std::min(output.find('\n', at), output.size());
    const std::string_view line = output.substr(at, lf - at);
    at = lf + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    bool taken = false;
    if (key == "Active") taken = yes_no(value, active);
    else if (key == "LockedHint") taken = yes_no(value, locked);
    else if (key == "Seat") taken = text_value(value, seat);
    else if (key == "Display") taken = text_value(value, display);
    if (!taken) return std::nullopt;
  }
  if (!active || !locked) return std::nullopt;
  return LoginSession{*active, *locked, seat.value_or(""), display.value_or("")};
}

Result<std::optional<LoginSession>> read_login_session(const ProbeTarget& target) {
  if (!seat_manager_runs()) return std::optional<LoginSession>();
  static const std::vector<std::string> query = {"show-session", "auto", "-p", "Active", "-p", "LockedHint",
                                                 "-p",           "Seat", "-p", "Display"};
  auto output = run_trusted_x11_query("loginctl", kTrustedLoginctlLocations, target.display, query, "session");
  if (!output) return fail(session_unreadable(output.error().message));
  auto session = parse_login_session(*output);
  if (!session)
    return fail(session_unreadable("loginctl did not answer Active, LockedHint, Seat and Display once each"));
  return std::optional<LoginSession>(std::move(*session));
}

Status judge_login_session(const LoginSession& session, std::string_view display) {
  if (session.seat.empty()) return fail(session_blocked("from a login session without a seat, which the input device never reaches"));
  if (session.seat != "seat0" || !session.active)
    return fail(session_blocked("while this login session is not the one in front of its seat"));
  if (session.locked) return fail(session_blocked("while this login session is locked"));
  if (!session.display.empty()) {
    const auto ours = display_number(display), theirs = display_number(session.display);
    if (!ours || !theirs || *ours != *theirs)
      return fail(session_blocked("on a display other than this login session's own (" + std::string(display) +
                                  ", the session's " + session.display + ")"));
  }
  return {};
}

void set_seats_dir_for_testing(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(g_seats_mutex);
  g_seats_dir = std::move(dir);
}

InputReceivers read_input_receivers(const ProbeTarget& target) {
  return {read_input_grabs(target), read_login_session(target)};
}

Status judge_input_receivers(const InputReceivers& read, const std::string& active_window, std::string_view display) {
  if (!read.grabs) return fail(read.grabs.error());
  TRY(judge_input_grabs(*read.grabs, active_window));
  if (!read.session) return fail(read.session.error());
  if (*read.session) TRY(judge_login_session(**read.session, display));
  return {};
}

Status check_input_receivers(const ProbeTarget& target, const std::string& active_window) {
  return judge_input_receivers(read_input_receivers(target), active_window, target.display);
}

}  // namespace orrivel::desktop_surface_policy
