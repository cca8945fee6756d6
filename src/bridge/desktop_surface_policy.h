// What synthetic input may act on. The probe reads the foreground surface of an X11 desktop
// (which window is active, its process, title and executable) through the system's own
// root-owned `xprop` and the process's exe link under /proc, and changes nothing. Where pointer
// input lands: a move's or a drag's points are those it asks for (from the position the cursor
// module tracks), while a click and a scroll land wherever the pointer really is, read from the
// server with the root-owned `xdotool` just before the window there is judged. Where keys land:
// the X server delivers them to the input focus, which need not be the active window the window
// manager names, so keyboard input also reads the focus with `xdotool` and walks up from it with
// the root-owned `xwininfo`: it goes ahead only while the focus is the active window or a window
// inside it, or, under PointerRoot (keys follow the pointer), while the window under the real
// pointer is. The window where pointer input lands is the root's topmost child there, read
// through XCB, unless the window manager's stacking list names a window there that lies within it
// (its frame) or that child is a managed one. Every pointer and keyboard input also reads who
// else would receive it: a client holding the keyboard's grab, which takes every key, or the
// pointer's, which takes every button and motion, whatever the focus says (read through XCB),
// and, where a seat manager runs, the login session in front of the seat, which the kernel's
// input device serves whatever DISPLAY shows. The guard runs before
// every pointer and keyboard effect: the effect gate, the probe,
// the classification of the surface against the protected classes (this system's own review
// windows, credential managers, elevation prompts, terminals, payment software), and the
// comparison with what the dispatcher's preflight vetted for the same call. A native Wayland
// session, or no display, refuses every input.
//
// Errors (kind, message form):
// - "surface_probe_unavailable": the facts cannot be had: Wayland or no DISPLAY, no trusted xprop
//   (or, for pointer and keyboard input, xwininfo), xprop failed or timed out, no active window, a
//   property or the executable unreadable, an interpreter's command line unreadable or naming no
//   program, the window changed during the probe or before the first write; for a click or a
//   scroll, and for keys under PointerRoot, "the pointer's position could not be read: <cause>"
//   (no trusted xdotool, its failure, or no X and Y in its answer); for keys, "the keyboard focus
//   could not be read: <cause>" (no trusted xdotool or xwininfo, a failure of either, an answer
//   that is not one window number, or a window whose root and parent are not each reported once);
//   for pointer input, and for keys under PointerRoot, "desktop control judges one X screen, and
//   this display has <n>", or "the number of X screens could not be read: <cause>" (no trusted
//   xdpyinfo, its failure, or no count in its answer); for pointer input, and for keys under
//   PointerRoot, "the window under the pointer could not be read: <cause>" (no connection, an
//   error reply, two seconds passing, an earlier read still waiting, or a window's parents
//   unreadable); for every input tool, "the keyboard and pointer grabs could not be read: <cause>"
//   (no connection, an error reply, a status other than AlreadyGrabbed or GrabNotViewable, two
//   seconds passing, or an earlier read still waiting), and
//   where a seat manager runs "the login session could not be read: <cause>" (no trusted loginctl,
//   its failure, or an answer without one Active, LockedHint, Seat and Display line each);
// - "surface_metadata_invalid": the facts break a bound: "<label> exceeds <n> characters",
//   "<label> contains control characters", process id zero, xprop output over 64 KiB;
// - "surface_blocked": "real-host desktop control is blocked while the active surface is <reason>",
//   or, for the window where pointer input lands, "... while the window under the pointer is
//   <reason>", or, for keys whose focus is None, a root, or a window outside the active one, or
//   that moved between the guard and the first write, "... while the keyboard focus is on a window
//   other than the active window"; for keys while any client holds the keyboard's grab, and for
//   pointer input while any holds the pointer's, "... while a program holds the keyboard (a lock
//   screen, a password prompt or an open menu, the active application's own too)" or the same with
//   "the pointer"; for a
//   login session that is not the active, unlocked one of seat0 on DISPLAY's display, "... while
//   this login session is not the one in front of its seat", "... while this login session is
//   locked", "real-host desktop control is blocked from a login session without a seat, which the
//   input device never reaches" or "... on a display other than this login session's own
//   (<DISPLAY>, the session's <Display>)";
// - "surface_stale": "the active application changed from <recorded> to <current> between
//   preflight and input; the effect was not posted";
// and, unchanged, the effect gate's "approval_pending" and "input_halted".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"

namespace orrivel::desktop_surface_policy {

inline constexpr std::string_view kSurfaceProbeUnavailable = "surface_probe_unavailable";
inline constexpr std::string_view kSurfaceMetadataInvalid = "surface_metadata_invalid";
inline constexpr std::string_view kSurfaceBlocked = "surface_blocked";
inline constexpr std::string_view kSurfaceStale = "surface_stale";

// One probed foreground surface; all text UTF-8. A plain value: nothing caches it.
struct ActiveSurface {
  std::uint32_t pid = 0;             // the window's _NET_WM_PID
  std::string process_name;          // last component of the executable path
  std::string executable_path;       // the exe link's target, invalid UTF-8 replaced
  std::string window_title;          // _NET_WM_NAME, else WM_NAME, decoded
  std::optional<std::string> window_id;  // "0x" + lower-case hex; the probe always sets it
  // For an interpreter (python*, perl*, ruby*, node, nodejs, gjs, java): the program its command
  // line names, as written there (not resolved), invalid UTF-8 replaced.
  std::optional<std::string> interpreted_program;
  bool operator==(const ActiveSurface&) const = default;
};

// What the preflight saw of a desktop input call's surface, compared by the guard of that call.
struct ExpectedSurface {
  std::uint32_t pid = 0;
  std::string app_name;         // normalize_app_name of process_name
  std::string executable_name;  // normalize_app_name of the executable's file name ("" when none)
  bool operator==(const ExpectedSurface&) const = default;
};

// ---- Probe ----

// Where the only xprop that runs may live, in search order; PATH is never searched.
inline constexpr std::array<std::string_view, 3> kTrustedXpropLocations = {"/usr/bin/xprop", "/bin/xprop",
                                                                          "/usr/X11R6/bin/xprop"};
inline constexpr std::size_t kXpropOutputLimit = 65536;
// xwininfo, which finds the window under the pointer, and xdotool, which reads where the pointer
// is, are found and run by the same rules.
inline constexpr std::array<std::string_view, 3> kTrustedXwininfoLocations = {
    "/usr/bin/xwininfo", "/bin/xwininfo", "/usr/X11R6/bin/xwininfo"};
inline constexpr std::array<std::string_view, 3> kTrustedXdotoolLocations = {
    "/usr/bin/xdotool", "/bin/xdotool", "/usr/X11R6/bin/xdotool"};
// xdpyinfo, which counts the display's X screens, by the same rules; it describes every visual of
// every screen (about 100 KB a screen), so its output is read up to the display measurement's
// limit rather than xprop's.
inline constexpr std::array<std::string_view, 3> kTrustedXdpyinfoLocations = {
    "/usr/bin/xdpyinfo", "/bin/xdpyinfo", "/usr/X11R6/bin/xdpyinfo"};

// The first candidate that is a regular file (links followed) owned by root, with an execute bit
// and neither group- nor other-writable. The test tree replaces the answer for the name "xprop"
// with process::set_trusted_program_for_testing.
std::optional<std::filesystem::path> find_trusted_xprop(std::span<const std::filesystem::path> candidates);
std::optional<std::filesystem::path> find_trusted_xprop();

// The program and display one probe (and the re-check after it) talks to.
struct ProbeTarget {
  std::filesystem::path xprop;
  std::string display;  // DISPLAY as set, untrimmed
};
// The desktop type check and the trusted program: Wayland, no DISPLAY or no trusted xprop refuse.
Result<ProbeTarget> locate_probe_target();

// Runs the three queries and reads the exe link (and, for an interpreter, the command line): the
// raw facts, for validate_surface_facts. Synchronous; up to three xprop runs of at most 2 s each.
// An interpreter whose command line cannot be read, or runs inline code or nothing named, gives
// "surface_probe_unavailable".
Result<ActiveSurface> probe_active_x11_surface();
Result<ActiveSurface> probe_active_x11_surface(const ProbeTarget& target);

// The owner of one window: its _NET_WM_PID, title, exe link and interpreted program, the messages
// naming the active window or the one under the pointer.
enum class WindowRole { active, under_pointer };
Result<ActiveSurface> probe_window_owner(const ProbeTarget& target, const std::string& window, WindowRole role);
// python*, perl*, ruby* (any ASCII case), node, nodejs, gjs, java.
bool is_interpreter_name(std::string_view executable_name);
// From an interpreter's argv (argv[0] skipped): the first word not beginning with "-"; "-m X" and
// "-jar X" give X; "-c" or "-e" (inline code) or no such word give none. An option that takes a
// value ("-W x") reads its value as the program. The word so taken names no program when it is
// empty (a process that set its title blanks its arguments) or is the last word and the command
// line was cut inside it (`last_word_cut`, as proc::read_cmdline reports it).
std::optional<std::string> interpreted_program(std::span<const std::string> argv, bool last_word_cut = false);

// The facts checked against their bounds, text single-spaced and trimmed.
Result<ActiveSurface> validate_surface_facts(ActiveSurface surface);

// One xprop run: environment exactly DISPLAY, LC_ALL=C and XAUTHORITY (else HOME), null stdin,
// 2 s from its start (then killed and reaped). Gives standard output, valid UTF-8 of at most
// 64 KiB; a failed exit gives its trimmed standard error or its exit status.
Result<std::string> run_trusted_xprop(const std::filesystem::path& program, std::string_view display,
                                      std::span<const std::string> args);
// The same run for another read-only X11 tool, its messages naming `name` (and its output as
// `output_label` when it is longer than `output_limit`).
Result<std::string> run_trusted_x11_tool(std::string_view name, const std::filesystem::path& program,
                                         std::string_view display, std::span<const std::string> args,
                                         std::string_view output_label = "output",
                                         std::size_t output_limit = kXpropOutputLimit);

// The same run of the first of `locations` that find_trusted_xprop's rules accept; none gives
// "surface_probe_unavailable" "<name> was not found in a trusted system location".
Result<std::string> run_trusted_x11_query(std::string_view name, std::span<const std::string_view> locations,
                                          std::string_view display, std::span<const std::string> args,
                                          std::string_view output_label = "output",
                                          std::size_t output_limit = kXpropOutputLimit);

// The pieces of the probe, for its tests.
// The first white-space-separated token beginning "0x" decides: 1 to 16 hex digits, not zero;
// the id in lower case, leading zeros kept.
std::optional<std::string> parse_active_window_id(std::string_view output);
// "0x" and hexadecimal digits as a window number; none for anything else or past 64 bits.
std::optional<std::uint64_t> parse_window_number(std::string_view id);
// The first non-zero _NET_WM_PID value of the second query's output.
std::optional<std::uint32_t> parse_window_pid(std::string_view output);
// The first non-blank quoted _NET_WM_NAME, else WM_NAME, decoded, untrimmed.
std::optional<std::string> parse_window_title(std::string_view output);
// At most `max_chars` scalar values (counted before cleaning), no control character other than
// white space, not blank: the words joined by single spaces.
Result<std::string> clean_surface_text(std::string_view value, std::size_t max_chars, std::string_view label);
// The last non-empty component between "/" or "\"; none when there is none.
std::optional<std::string> path_basename(std::string_view path);

// The X input focus, as `xdotool getwindowfocus -f` reports it.
struct InputFocus {
  enum class Kind { none, pointer_root, window };
  Kind kind = Kind::none;
  std::uint64_t window = 0;  // the focused window, for Kind::window
  bool operator==(const InputFocus&) const = default;
};
// One decimal number and at most one line feed after it: 0 is None, 1 PointerRoot, any other a
// window; anything else (nothing, several lines, no number) gives none.
std::optional<InputFocus> parse_input_focus(std::string_view output);

// A window's place in the tree, from `xwininfo -id W -children`.
struct WindowFamily {
  std::uint64_t root = 0;
  std::uint64_t parent = 0;  // 0 for a root
  bool operator==(const WindowFamily&) const = default;
};
// The first word after the one line beginning "  Root window id: " and the one beginning
// "  Parent window id: "; none unless each is there exactly once with a window id (window names
// are printed raw, and a name holding a line feed can put a false line of either kind in).
std::optional<WindowFamily> parse_window_family(std::string_view output);

// What keys reach now: the focus and, under PointerRoot, the top-level window under the real
// pointer (none over the bare root).
struct KeyboardFocus {
  InputFocus focus;
  std::optional<std::string> under_pointer;
  bool operator==(const KeyboardFocus&) const = default;
};
// The focus read and judged against the active window: a window goes ahead when it is
// `active_window` or lies inside it (xwininfo asked for each parent, up to 16 windows); under
// PointerRoot the window under the pointer is judged in its place, on a display of one X screen
// only. None, a root and any other window give the focus text of "surface_blocked".
Result<KeyboardFocus> judge_keyboard_focus(const ProbeTarget& target, const std::string& active_window);

// ---- Who else receives the input ----

// The device an input tool drives: keys go to the keyboard's grab holder, else to the focus;
// buttons and motion to the pointer's grab holder, else to the window under the pointer.
enum class InputDevice { keyboard, pointer };

// What the X server says of the master keyboard's and pointer's grabs, read through one XCB
// connection of this process's own: GrabKeyboard and GrabPointer asked for on an InputOnly window
// that is never mapped, which the server answers AlreadyGrabbed (1) while another client holds
// that grab and GrabNotViewable (3) while none does, and so never grants.
struct InputGrabs {
  std::uint8_t keyboard_status = 0;
  std::uint8_t pointer_status = 0;
  bool operator==(const InputGrabs&) const = default;
};
inline constexpr std::uint8_t kGrabAlreadyGrabbed = 1;
inline constexpr std::uint8_t kGrabNotViewable = 3;

// The read on a thread of its own, since xcb_connect waits for the server's set-up with no bound:
// the caller waits 2 s at most for every reply. One read of the display (this one or
// read_root_children_at) at a time is outstanding in the process: a read that finds another
// running waits its turn within its own 2 s, and while one that its caller gave up on still waits
// on a server that never answered, the next is unreadable at once. Every failure is
// "surface_probe_unavailable" "the keyboard and pointer grabs could not be read: " + its cause (no
// connection, an error reply, the two seconds passing).
Result<InputGrabs> read_input_grabs(const ProbeTarget& target);
// A status other than AlreadyGrabbed or GrabNotViewable, for either device, is unreadable. Then
// the device's own grab held by any client is "surface_blocked" "real-host desktop control is
// blocked while a program holds the keyboard (a lock screen, a password prompt or an open menu,
// the active application's own too)", or the same with "the pointer"; the other device's grab
// does not refuse.
Status judge_input_grabs(const InputGrabs& grabs, InputDevice device);
// Test seam: while set, the read's thread runs this in place of the XCB read (it may block, as a
// server that never answers does). Only the test tree sets it.
void set_grab_read_for_testing(std::function<Result<InputGrabs>(std::string_view display)> read);

// The login session the person's input device serves: logind hands a seat's input devices to the
// session in front of it, whatever DISPLAY shows. Read only where a seat manager runs (the seats
// folder holds an entry), with the root-owned `loginctl show-session auto -p Active -p LockedHint
// -p Seat -p Display`, found and run as the X tools are.
struct LoginSession {
  bool active = false;
  bool locked = false;
  std::string seat;     // "" when the session has none
  std::string display;  // "" when the session names none
  bool operator==(const LoginSession&) const = default;
};
inline constexpr std::array<std::string_view, 2> kTrustedLoginctlLocations = {"/usr/bin/loginctl", "/bin/loginctl"};
inline constexpr std::string_view kSeatsDir = "/run/systemd/seats";
// Key=value lines in any order: Active and LockedHint once each, yes or no; Seat and Display at
// most once each (absent counts as empty). A key twice, another key or another line gives none.
std::optional<LoginSession> parse_login_session(std::string_view output);
// None when no seat manager runs (the seats folder missing or empty): there is nothing to read.
// A failure is "surface_probe_unavailable" "the login session could not be read: " + its cause.
Result<std::optional<LoginSession>> read_login_session(const ProbeTarget& target);
// Goes ahead only for the active, unlocked session on seat0 (the seat the input device joins)
// whose display is none or DISPLAY's (the same host and display number; the screen is not
// compared); otherwise "surface_blocked" with the reason.
Status judge_login_session(const LoginSession& session, std::string_view display);
// Test seam: the seats folder in place of kSeatsDir. Only the test tree sets it.
void set_seats_dir_for_testing(std::optional<std::filesystem::path> dir);

// Both reads above, each made whatever the other found, so that the re-check can make them all
// before the effect gate and judge them after it.
struct InputReceivers {
  Result<InputGrabs> grabs;
  Result<std::optional<LoginSession>> session;
};
InputReceivers read_input_receivers(const ProbeTarget& target);
// The grabs judged for the device, then the login session against DISPLAY; a read's failure in
// that order.
Status judge_input_receivers(const InputReceivers& read, InputDevice device, std::string_view display);
// The guards' form: both read, then judged.
Status check_input_receivers(const ProbeTarget& target, InputDevice device);

// ---- Classification ----

// Letters and digits lower-cased (full Unicode), every other run one space between them.
std::string canonical_surface_text(std::string_view text);
// The canonical form less one trailing " exe", " app" or " bin".
std::string normalize_app_name(std::string_view text);
// The term as a whole word or word sequence of the candidate.
bool matches_surface_term(std::string_view candidate, std::string_view term);
// Validates a copy of the surface (its error as is), then refuses a protected one with
// "surface_blocked": application classes over the process name, the executable's name, its whole
// path and, for an interpreter, its program's name and its program as written, first; then the
// window-title classes.
Status protected_surface_reason(const ActiveSurface& surface);
// The record the preflight keeps of a validated surface.
ExpectedSurface expected_surface_of(const ActiveSurface& surface);

// The desktop preflight: probe, validation, the two names and the classification; an error
// refuses the call with its kind and message.
Result<ExpectedSurface> vet_foreground_surface();

// ---- Guard ----

// What the guard let through: the window it probed (and, for keyboard input, the focus it judged),
// and the re-check of them that the operation runs once it holds the device, immediately before
// its first write.
class GuardedSurface {
 public:
  GuardedSurface(ProbeTarget target, std::string window_id, std::optional<KeyboardFocus> keyboard = std::nullopt)
      : target_(std::move(target)), window_id_(std::move(window_id)), keyboard_(std::move(keyboard)) {}
  const std::string& window_id() const { return window_id_; }
  // Reads again the active window, for keyboard input the focus, the grabs and the login session,
  // and only then passes the effect gate, whose refusal wins (a halt or an approval prompt that
  // came while the operation waited for the device or during those reads). Then, in that order:
  // "surface_probe_unavailable", "the active X11 window changed during the surface check" when
  // it is another (or none), and xprop's own failure as it is; for keyboard input anything but
  // the focus the guard judged (the same window, or PointerRoot with the same window under the
  // pointer) gives the focus text of "surface_blocked"; the device's grab and the session judged
  // as the guard judged them.
  Status recheck() const;

 private:
  ProbeTarget target_;
  std::string window_id_;
  std::optional<KeyboardFocus> keyboard_;
};

// A screen pixel where pointer input lands, already limited to the screen.
struct PointerLanding {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

// The topmost viewable child of the root that holds a point (its border included), and whether
// it is override-redirect: a window no window manager manages (a locker's or a prompt's own
// window, a menu, a tooltip, a notification, or the frame of a window manager that makes its
// frames so).
struct RootChild {
  std::uint32_t id = 0;
  bool override_redirect = false;
  bool operator==(const RootChild&) const = default;
};
struct RootChildrenAt {
  std::vector<std::optional<RootChild>> at;  // one a landing, in order; none over the bare root
  std::uint32_t resource_id_mask = 0;        // the set-up's: a window's client is its id outside it
  bool operator==(const RootChildrenAt&) const = default;
};
// One read for all of a guard's landings, in process through XCB: QueryTree of the root, then the
// attributes and geometry of each child from the top down until every landing has its window; a
// child gone since QueryTree is passed over. On read_input_grabs' rule (its own thread, 2 s, in
// turn with the other reads of the display); every failure is "surface_probe_unavailable" "the
// window under the pointer could not be read: " + its cause.
Result<RootChildrenAt> read_root_children_at(const ProbeTarget& target, std::span<const PointerLanding> landings);

// The failures of the two reads of the display: "surface_probe_unavailable" "the keyboard and
// pointer grabs could not be read: " and "the window under the pointer could not be read: ", each
// + `cause`.
ErrorRecord grabs_unreadable(std::string_view cause);
ErrorRecord landing_unreadable(std::string_view cause);

// The window pointer input at a landing is judged by.
struct WindowAt {
  std::string id;                  // "0x" + lower-case hex
  bool override_redirect = false;  // the root's override-redirect child, chosen over the list
  bool operator==(const WindowAt&) const = default;
};
// From C, the root's child at the point (`top`), and, where the root has a window manager's
// _NET_CLIENT_LIST_STACKING (`listed` set), W, its first window holding the point (or none):
// without the list, C. With it, W when it lies within C (C is W's frame or W itself:
// `listed_within_top`); otherwise C when C is override-redirect (the list never names such a
// window), and W when it is not. None over the bare root.
std::optional<WindowAt> choose_window_at(const std::optional<RootChild>& top,
                                         const std::optional<std::optional<std::string>>& listed,
                                         bool listed_within_top);
// The active window itself, or an override-redirect window of its own client (the same id outside
// `resource_id_mask`: its menu or suggestion list, which may carry no title), passes unprobed.
bool passes_unprobed(const WindowAt& window, const std::string& active_window, std::uint32_t resource_id_mask);

// The window at each landing, in order, as choose_window_at chooses it: C from
// read_root_children_at, W from the root's _NET_CLIENT_LIST_STACKING (bottom to top, read with
// xprop) and each listed window's geometry (xwininfo; a window gone since the list was read is
// passed over), and whether W lies within C from W's parents (xwininfo) up to the root. A failure
// of the parents' read is "surface_probe_unavailable" "the window under the pointer could not be
// read: " + its cause.
struct LandingWindows {
  std::vector<std::optional<WindowAt>> at;
  std::uint32_t resource_id_mask = 0;
};
Result<LandingWindows> windows_at(const ProbeTarget& target, std::span<const PointerLanding> landings);

// Before any synthetic input: the effect gate (its refusal probes nothing), the probe and its
// validation, the classification, and, when the call's preflight vetted a surface (`expected`),
// the comparison of its process id and names with the current ones ("surface_stale"). Without a
// record only the gate, probe, validation and classification run. This is the guard of pointer
// input, so a display of more than one X screen then refuses (require_one_x_screen). Pointer
// input lands on the window under the pointer, not on the focused one: for each of `landings` the
// window there (windows_at) is probed and classified as well, unless passes_unprobed, a protected
// one refused with "surface_blocked" "real-host desktop control is blocked while the window under
// the pointer is <reason>"; without a trusted xwininfo, "surface_probe_unavailable". Synchronous, on the caller's thread; never under the
// device lock.
Result<GuardedSurface> guard_desktop_input(const ExpectedSurface* expected,
                                           std::span<const PointerLanding> landings = {});
// The same guard for input that lands where the pointer really is (a click, a scroll): after the
// checks of the active surface, the pointer's position is read with read_pointer_position and the
// window there judged as a landing is. An unreadable position refuses.
Result<GuardedSurface> guard_desktop_input_at_pointer(const ExpectedSurface* expected);
// The guard for keys: after the checks of the active surface, the keyboard focus is read and
// judged with judge_keyboard_focus; the re-check reads it again.
Result<GuardedSurface> guard_keyboard_input(const ExpectedSurface* expected);

// Desktop control judges one X screen: the input device's absolute range spans the whole layout
// of a display's screens, while the windows it judges are those of DISPLAY's screen. Every failure
// is "surface_probe_unavailable": "desktop control judges one X screen, and this display has N",
// or "the number of X screens could not be read: " + its cause.
// The count is read once per process for each display (a failure is not kept, nor the program:
// the screens are the server's).
Status require_one_x_screen(const ProbeTarget& target);
// Test seam: forgets every count read, so that the next check asks xdpyinfo again (a test's
// private X server may take the display number of an earlier test's). Only the test tree calls it.
void forget_screen_counts_for_testing();
// The number on the first line of xdpyinfo's output that begins "number of screens:"; none when
// that line holds no positive whole number, or there is no such line.
std::optional<std::size_t> parse_screen_count(std::string_view output);

// The pointer's position on the server: `xdotool getmouselocation --shell`, found by the rules of
// find_trusted_xprop and run as run_trusted_xprop runs xprop. Every failure is
// "surface_probe_unavailable" "the pointer's position could not be read: " + its cause.
Result<PointerLanding> read_pointer_position(const ProbeTarget& target);
// The first "X=" and "Y=" lines of that output, each a whole integer; none without both.
std::optional<PointerLanding> parse_pointer_location(std::string_view output);

}  // namespace orrivel::desktop_surface_policy
