// Who receives the input besides the windows the guard judged: a client holding the keyboard's or
// the pointer's grab (a screen locker, a password prompt, an open menu), and another login session
// in front of the seat.
#include <algorithm>
#include <mutex>

#include "bridge/desktop_surface_policy.h"

namespace orrivel::desktop_surface_policy {
namespace {

// Neither protocol names a grab's holder, so no window can show that a grab is the application's
// own: any grab of the device refuses.
ErrorRecord held_by_a_program(InputDevice device) {
  return {std::string(kSurfaceBlocked),
          std::string("real-host desktop control is blocked while a program holds the ") +
              (device == InputDevice::keyboard ? "keyboard" : "pointer") +
              " (a lock screen, a password prompt or an open menu, the active application's own too)"};
}

std::string status_name(std::uint8_t status) {
  switch (status) {
    case 0: return "Success";
    case kGrabAlreadyGrabbed: return "AlreadyGrabbed";
    case 2: return "InvalidTime";
    case kGrabNotViewable: return "NotViewable";
    case 4: return "Frozen";
    default: return std::to_string(status);
  }
}

}  // namespace

Status judge_input_grabs(const InputGrabs& grabs, InputDevice device) {
  for (auto [what, status] : {std::pair{"keyboard", grabs.keyboard_status}, std::pair{"pointer", grabs.pointer_status}})
    if (status != kGrabAlreadyGrabbed && status != kGrabNotViewable)
      return fail(grabs_unreadable(std::string("the X server answered the ") + what + " grab with " +
                                   status_name(status)));
  // Keys go to the keyboard's holder and buttons and motion to the pointer's, each whatever the
  // other device's grab: the other grab does not decide.
  const std::uint8_t status = device == InputDevice::keyboard ? grabs.keyboard_status : grabs.pointer_status;
  if (status == kGrabAlreadyGrabbed) return fail(held_by_a_program(device));
  return {};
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

Status judge_input_receivers(const InputReceivers& read, InputDevice device, std::string_view display) {
  if (!read.grabs) return fail(read.grabs.error());
  TRY(judge_input_grabs(*read.grabs, device));
  if (!read.session) return fail(read.session.error());
  if (*read.session) TRY(judge_login_session(**read.session, display));
  return {};
}

Status check_input_receivers(const ProbeTarget& target, InputDevice device) {
  return judge_input_receivers(read_input_receivers(target), device, target.display);
}

}  // namespace orrivel::desktop_surface_policy
