#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "bridge/desktop_surface_policy.h"
#include "bridge/input_halt.h"
#include "bridge/linux_display.h"
#include "bridge/paths.h"
#include "bridge/proc_cmdline.h"
#include "bridge/process.h"
#include "bridge/text.h"

namespace orrivel::desktop_surface_policy {
namespace {

constexpr std::chrono::milliseconds kXpropTimeout{2000};

ErrorRecord unavailable(std::string message) { return {std::string(kSurfaceProbeUnavailable), std::move(message)}; }
ErrorRecord invalid(std::string message) { return {std::string(kSurfaceMetadataInvalid), std::move(message)}; }

// A variable that is not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

const std::vector<std::string>& active_window_query() {
  static const std::vector<std::string> args = {"-len", "128", "-root", "_NET_ACTIVE_WINDOW"};
  return args;
}

std::string_view skip_leading_white_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!text::is_white_space(text::decode_next(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

// Lines split at line feeds, one carriage return before each dropped.
std::vector<std::string_view> output_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t lf = output.find('\n', start);
    std::string_view line = output.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// The value after the first "=" of a line naming `property`; none for other lines.
std::optional<std::string_view> property_value(std::string_view line, std::string_view property) {
  std::string_view rest = skip_leading_white_space(line);
  if (!rest.starts_with(property)) return std::nullopt;
  std::size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return text::trim(rest.substr(eq + 1));
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// xprop's quoted form from after the opening quote: none when it never closes.
std::optional<std::string> decode_quoted(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    char c = s[pos];
    if (c == '"') return out;
    if (c == '\\' && pos + 1 < s.size()) {
      char e = s[pos + 1];
      if (e == 'n' || e == 'r' || e == 't') {
        out += e == 'n' ? '\n' : e == 'r' ? '\r' : '\t';
        pos += 2;
        continue;
      }
      ++pos;  // the next character, whole, is literal
    } else if (c == '\\') {
      return std::nullopt;
    }
    std::size_t next = pos;
    text::decode_next(s, next);
    out.append(s.substr(pos, next - pos));
    pos = next;
  }
  return std::nullopt;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string exit_status_text(const process::RunOutcome& outcome) {
  if (outcome.exit_code) return "exit code " + std::to_string(*outcome.exit_code);
  if (outcome.signal) return "signal " + std::to_string(*outcome.signal);
  return "an unknown status";
}

// The active window now; none when xprop names none.
Result<std::optional<std::string>> query_active_window(const ProbeTarget& target) {
  auto output = TRY(run_trusted_xprop(target.xprop, target.display, active_window_query()));
  return parse_active_window_id(output);
}

// "64 KiB", "1 MiB": the limits are whole kibibytes.
std::string size_text(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

ErrorRecord window_changed() { return unavailable("the active X11 window changed during the surface check"); }

}  // namespace

std::optional<std::filesystem::path> find_trusted_xprop(std::span<const std::filesystem::path> candidates) {
  return process::find_trusted_program(candidates, {.require_execute = true});
}

std::optional<std::filesystem::path> find_trusted_xprop() {
  static const std::vector<std::filesystem::path> candidates(kTrustedXpropLocations.begin(),
                                                             kTrustedXpropLocations.end());
  return find_trusted_xprop(candidates);
}

Result<ProbeTarget> locate_probe_target() {
  auto wayland = env_text("WAYLAND_DISPLAY");
  auto session = env_text("XDG_SESSION_TYPE");
  if ((wayland && !text::trim(*wayland).empty()) ||
      (session && text::ascii_lower(text::trim(*session)) == "wayland"))
    return fail(unavailable(
        "active-window detection is unavailable on Wayland: xprop can observe only XWayland windows, not the "
        "compositor-wide foreground surface"));
  auto display = env_text("DISPLAY");
  if (!display || text::trim(*display).empty())
    return fail(unavailable(
        "X11 active-window detection is unavailable: DISPLAY is not set (native Wayland has no permitted read-only "
        "probe)"));
  auto program = find_trusted_xprop();
  if (!program)
    return fail(unavailable("X11 active-window detection is unavailable: xprop was not found in a trusted system location"));
  return ProbeTarget{std::move(*program), std::move(*display)};
}

Result<std::string> run_trusted_xprop(const std::filesystem::path& program, std::string_view display,
                                      std::span<const std::string> args) {
  return run_trusted_x11_tool("xprop", program, display, args, "active-window output");
}

Result<std::string> run_trusted_x11_tool(std::string_view name, const std::filesystem::path& program,
                                         std::string_view display, std::span<const std::string> args,
                                         std::string_view output_label, std::size_t output_limit) {
  const std::string tool(name);
  process::RunOptions options;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {{"DISPLAY", std::string(display)}, {"LC_ALL", "C"}};
  if (const char* xauthority = std::getenv("XAUTHORITY")) options.env.emplace_back("XAUTHORITY", xauthority);
  else if (auto home = home_dir()) options.env.emplace_back("HOME", home->string());
  // Read while the child runs, so that a child writing past a pipe's worth is not blocked until
  // its deadline; one byte over the limit is enough to refuse it.
  options.stdout_capture.head = output_limit + 1;
  options.stderr_capture.head = kXpropOutputLimit;
  options.timeout = kXpropTimeout;
  auto ran = process::run(options);
  if (!ran) {
    if (ran.error().kind == "io_error" || ran.error().kind == "termination_failed")
      return fail(unavailable("failed while waiting for trusted " + tool + ": " + ran.error().message));
    return fail(unavailable("failed to execute trusted " + tool + ": " + ran.error().message));
  }
  if (ran->timed_out) return fail(unavailable(tool + " timed out after two seconds while inspecting the X11 surface"));
  if (ran->out.reader_stopped || ran->err.reader_stopped)
    return fail(unavailable("failed to collect trusted " + tool + " output: the output did not end with the process"));
  if (ran->exit_code != 0) {
    std::string err = text::lossy_utf8(ran->err.bytes);
    std::string_view trimmed = text::trim(err);
    if (!trimmed.empty()) return fail(unavailable(tool + " could not inspect the X11 surface: " + std::string(trimmed)));
    return fail(unavailable(tool + " exited unsuccessfully with " + exit_status_text(*ran)));
  }
  if (ran->out.total_bytes > output_limit)
    return fail(invalid(tool + " " + std::string(output_label) + " exceeded " + size_text(output_limit)));
  if (!text::is_valid_utf8(ran->out.bytes)) return fail(unavailable(tool + " returned non-UTF-8 window metadata"));
  return std::move(ran->out.bytes);
}

std::optional<std::string> parse_active_window_id(std::string_view output) {
  for (std::string_view token : text::split_white_space(output)) {
    if (!token.starts_with("0x")) continue;
    std::string_view digits = token.substr(2);
    if (token.size() < 3 || token.size() > 18 || !text::is_hex_digits(digits)) return std::nullopt;
    if (digits.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
    return "0x" + text::ascii_lower(digits);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_window_number(std::string_view id) {
  if (!id.starts_with("0x")) return std::nullopt;
  id.remove_prefix(2);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v, 16);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> parse_window_pid(std::string_view output) {
  for (std::string_view line : output_lines(output)) {
    auto value = property_value(line, "_NET_WM_PID");
    if (!value) continue;
    if (auto pid = parse_u32(*value); pid && *pid != 0) return pid;
  }
  return std::nullopt;
}

std::optional<std::string> parse_window_title(std::string_view output) {
  const auto lines = output_lines(output);
  for (std::string_view property : {std::string_view("_NET_WM_NAME"), std::string_view("WM_NAME")}) {
    for (std::string_view line : lines) {
      auto value = property_value(line, property);
      if (!value || !value->starts_with('"')) continue;
      auto title = decode_quoted(value->substr(1));
      if (!title) continue;
      if (text::trim(*title).empty()) break;  // a blank title: the next property
      return title;
    }
  }
  return std::nullopt;
}

Result<std::string> clean_surface_text(std::string_view value, std::size_t max_chars, std::string_view label) {
  if (text::scalar_count(value) > max_chars)
    return fail(invalid(std::string(label) + " exceeds " + std::to_string(max_chars) + " characters"));
  for (std::size_t pos = 0; pos < value.size();) {
    char32_t c = text::decode_next(value, pos);
    if (is_control(c) && !text::is_white_space(c))
      return fail(invalid(std::string(label) + " contains control characters"));
  }
  auto words = text::split_white_space(value);
  if (words.empty()) return fail(unavailable("the active " + std::string(label) + " is unavailable"));
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ' ';
    out.append(w);
  }
  return out;
}

std::optional<std::string> path_basename(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0) {
    std::size_t sep = path.find_last_of("/\\", end - 1);
    std::size_t start = sep == std::string_view::npos ? 0 : sep + 1;
    if (start < end) return std::string(path.substr(start, end - start));
    if (sep == std::string_view::npos) break;
    end = sep;
  }
  return std::nullopt;
}

Result<ActiveSurface> probe_active_x11_surface() {
  auto target = TRY(locate_probe_target());
  return probe_active_x11_surface(target);
}

Result<ActiveSurface> probe_active_x11_surface(const ProbeTarget& target) {
  const auto first = TRY(query_active_window(target));
  if (!first)
    return fail(unavailable(
        "xprop did not report a non-zero _NET_ACTIVE_WINDOW; the session may be native Wayland or have no active window"));
  ActiveSurface surface = TRY(probe_window_owner(target, *first, WindowRole::active));
  const auto again = TRY(query_active_window(target));
  if (again != first) return fail(window_changed());
  return surface;
}

Result<ActiveSurface> probe_window_owner(const ProbeTarget& target, const std::string& window, WindowRole role) {
  const bool active = role == WindowRole::active;
  const std::string of_window = active ? " for the active X11 window" : " for the X11 window under the pointer";
  const std::string of_process = active ? " for the active X11 process: " : " for the X11 process under the pointer: ";
  ActiveSurface surface;
  const std::vector<std::string> properties = {"-len", "16384", "-id", window, "_NET_WM_PID", "_NET_WM_NAME", "WM_NAME"};
  const std::string output = TRY(run_trusted_xprop(target.xprop, target.display, properties));
  auto pid = parse_window_pid(output);
  if (!pid) return fail(unavailable("xprop did not expose _NET_WM_PID" + of_window));
  surface.pid = *pid;
  auto title = parse_window_title(output);
  if (!title) return fail(unavailable("xprop did not expose a readable _NET_WM_NAME or WM_NAME" + of_window));
  surface.window_title = std::move(*title);

  const std::string link = "/proc/" + std::to_string(surface.pid) + "/exe";
  std::string target_bytes(4096, '\0');
  while (true) {
    ssize_t n = ::readlink(link.c_str(), target_bytes.data(), target_bytes.size());
    if (n < 0) return fail(unavailable("could not resolve " + link + of_process + errno_text(errno)));
    if (static_cast<std::size_t>(n) < target_bytes.size()) {
      target_bytes.resize(static_cast<std::size_t>(n));
      break;
    }
    target_bytes.resize(target_bytes.size() * 2);
  }
  surface.executable_path = text::lossy_utf8(target_bytes);
  auto name = path_basename(surface.executable_path);
  if (!name)
    return fail(unavailable(active ? "the active X11 executable path has no file name"
                                   : "the X11 executable under the pointer has no file name"));
  surface.process_name = std::move(*name);

  // An interpreter's own name says nothing of what it runs (a terminal written in Python shows
  // as python3.11): the program its command line names is classified as well.
  if (is_interpreter_name(surface.process_name)) {
    const std::string cmdline = "/proc/" + std::to_string(surface.pid) + "/cmdline";
    auto argv = proc::read_cmdline(static_cast<pid_t>(surface.pid));
    if (!argv) return fail(unavailable("could not read " + cmdline + of_process + errno_text(argv.error())));
    auto program = interpreted_program(argv->words, argv->last_word_cut);
    if (!program)
      return fail(unavailable(active ? "the active X11 process runs an interpreter whose program cannot be identified"
                                     : "the X11 process under the pointer runs an interpreter whose program cannot "
                                       "be identified"));
    surface.interpreted_program = text::lossy_utf8(*program);
  }
  surface.window_id = window;
  return surface;
}

bool is_interpreter_name(std::string_view executable_name) {
  const std::string name = text::ascii_lower(executable_name);
  for (std::string_view family : {"python", "perl", "ruby"})
    if (name.starts_with(family)) return true;
  for (std::string_view exact : {"node", "nodejs", "gjs", "java"})
    if (name == exact) return true;
  return false;
}

std::optional<std::string> interpreted_program(std::span<const std::string> argv, bool last_word_cut) {
  // A process that set its title leaves empty words where its arguments were, and a cut word is
  // only the start of a name: neither says what runs.
  auto program_at = [&](std::size_t i) -> std::optional<std::string> {
    if (i >= argv.size() || argv[i].empty() || (last_word_cut && i + 1 == argv.size())) return std::nullopt;
    return argv[i];
  };
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "-c" || word == "-e") return std::nullopt;
    if (word == "-m" || word == "-jar") return program_at(i + 1);
    if (!word.starts_with('-')) return program_at(i);
  }
  return std::nullopt;
}

Result<ActiveSurface> validate_surface_facts(ActiveSurface surface) {
  if (surface.pid == 0) return fail(invalid("the active surface reported process id zero"));
  surface.process_name = TRY(clean_surface_text(surface.process_name, 256, "process name"));
  surface.window_title = TRY(clean_surface_text(surface.window_title, 4096, "window title"));
  const std::string& path = surface.executable_path;
  if (text::scalar_count(path) > 32768) return fail(invalid("executable path exceeds 32768 characters"));
  for (std::size_t pos = 0; pos < path.size();)
    if (is_control(text::decode_next(path, pos))) return fail(invalid("executable path contains control characters"));
  std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) return fail(unavailable("the active process executable path is unavailable"));
  surface.executable_path = std::string(trimmed);
  if (surface.executable_path.ends_with(" (deleted)"))
    return fail(unavailable("the active process executable has been replaced or deleted"));
  auto name = path_basename(surface.executable_path);
  if (!name || text::trim(*name).empty()) return fail(invalid("the active process executable has no file name"));
  if (surface.window_id) surface.window_id = TRY(clean_surface_text(*surface.window_id, 64, "window id"));
  return surface;
}

namespace {

std::optional<std::filesystem::path> find_trusted_xwininfo() {
  static const std::vector<std::filesystem::path> candidates(kTrustedXwininfoLocations.begin(),
                                                             kTrustedXwininfoLocations.end());
  return process::find_trusted_program(candidates, {.require_execute = true});
}

std::optional<std::string> window_id_token(std::string_view token) {
  while (!token.empty() && token.back() == ',') token.remove_suffix(1);
  if (!token.starts_with("0x") || token.size() < 3 || token.size() > 18 || !text::is_hex_digits(token.substr(2)))
    return std::nullopt;
  return "0x" + text::ascii_lower(token.substr(2));
}

// The window manager's stacking list, top first; none when the root has no such property.
std::optional<std::vector<std::string>> parse_client_stacking(std::string_view output) {
  for (std::string_view line : output_lines(output)) {
    if (!skip_leading_white_space(line).starts_with("_NET_CLIENT_LIST_STACKING")) continue;
    const std::size_t hash = line.find('#');
    if (hash == std::string_view::npos) return std::nullopt;  // "not found."
    std::vector<std::string> ids;
    for (std::string_view token : text::split_white_space(line.substr(hash + 1)))
      if (auto id = window_id_token(token)) ids.push_back(std::move(*id));
    std::reverse(ids.begin(), ids.end());
    return ids;
  }
  return std::nullopt;
}


std::optional<std::int64_t> parse_i64(std::string_view s) {
  s = text::trim(s);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct WindowGeometry {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

// The last line of each field counts: the window's name comes first in the output, and a name
// holding line feeds must not stand in for the real fields.
std::optional<WindowGeometry> parse_window_geometry(std::string_view output) {
  std::optional<std::int64_t> x, y, width, height;
  bool viewable = false;
  for (std::string_view line : output_lines(output)) {
    const std::string_view rest = skip_leading_white_space(line);
    auto field = [&](std::string_view name, std::optional<std::int64_t>& into) {
      if (rest.starts_with(name)) into = parse_i64(rest.substr(name.size()));
    };
    field("Absolute upper-left X:", x);
    field("Absolute upper-left Y:", y);
    field("Width:", width);
    field("Height:", height);
    if (rest.starts_with("Map State:")) viewable = text::trim(rest.substr(10)) == "IsViewable";
  }
  if (!x || !y || !width || !height) return std::nullopt;
  return WindowGeometry{*x, *y, *width, *height, viewable};
}

// xwininfo's words for a window id the server no longer knows (BadWindow, or BadDrawable for the
// geometry request).
bool is_gone_window_error(std::string_view message) {
  for (std::string_view mark : {"No such window with id", "BadWindow", "Bad Window", "BadDrawable", "Bad Drawable"})
    if (message.find(mark) != std::string_view::npos) return true;
  return false;
}

bool holds(const WindowGeometry& g, PointerLanding p) {
  return g.viewable && p.x >= g.x && p.y >= g.y && p.x - g.x < g.width && p.y - g.y < g.height;
}

constexpr int kParentWalkWindows = 16;

std::string window_hex(std::uint64_t window) {
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, window, 16);
  return "0x" + std::string(digits, end);
}

// The first word after a line's prefix, as a window number.
std::optional<std::uint64_t> family_line_id(std::string_view rest) {
  const auto words = text::split_white_space(rest);
  if (words.empty()) return std::nullopt;
  auto id = window_id_token(words.front());
  return id ? parse_window_number(*id) : std::nullopt;
}

using Unreadable = ErrorRecord (*)(std::string_view cause);

// Whether `window` is `ancestor` or lies inside it, asking xwininfo for each window on the way up
// (at most 16); its failures are `unreadable`'s. A root is never inside anything: keys sent to it
// reach whichever client listens there.
Result<bool> window_within(const ProbeTarget& target, std::uint64_t window, std::uint64_t ancestor,
                           Unreadable unreadable) {
  auto xwininfo = find_trusted_xwininfo();
  if (!xwininfo) return fail(unreadable("xwininfo was not found in a trusted system location"));
  std::uint64_t at = window;
  for (int asked = 0; asked < kParentWalkWindows; ++asked) {
    const std::string id = window_hex(at);
    const std::vector<std::string> query = {"-id", id, "-children"};
    auto output = run_trusted_x11_tool("xwininfo", *xwininfo, target.display, query);
    if (!output) return fail(unreadable(output.error().message));
    const auto family = parse_window_family(*output);
    if (!family) return fail(unreadable("xwininfo did not report one root and one parent of X11 window " + id));
    if (at == family->root) return false;
    if (at == ancestor || family->parent == ancestor) return true;
    if (family->parent == 0 || family->parent == family->root) return false;
    at = family->parent;
  }
  return false;
}

// For each point, the window manager's first listed window that holds it (none when none does):
// each listed window's geometry is asked once, for every point still without one.
Result<std::vector<std::optional<std::string>>> listed_windows_at(const ProbeTarget& target,
                                                                  const std::filesystem::path& xwininfo,
                                                                  const std::vector<std::string>& stack,
                                                                  std::span<const PointerLanding> points) {
  std::vector<std::optional<std::string>> at(points.size());
  std::size_t open = points.size();
  for (auto window = stack.begin(); window != stack.end() && open > 0; ++window) {
    const std::vector<std::string> query = {"-id", *window};
    auto output = run_trusted_x11_tool("xwininfo", xwininfo, target.display, query);
    if (!output) {
      if (is_gone_window_error(output.error().message)) continue;  // since the list was read: it holds no point
      return fail(std::move(output.error()));
    }
    auto geometry = parse_window_geometry(*output);
    if (!geometry) return fail(unavailable("xwininfo did not report the geometry of X11 window " + *window));
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (at[i] || !holds(*geometry, points[i])) continue;
      at[i] = *window;
      --open;
    }
  }
  return at;
}

}  // namespace

std::optional<WindowAt> choose_window_at(const std::optional<RootChild>& top,
                                         const std::optional<std::optional<std::string>>& listed,
                                         bool listed_within_top) {
  auto of_top = [&]() -> std::optional<WindowAt> {
    if (!top) return std::nullopt;
    return WindowAt{window_hex(top->id), top->override_redirect};
  };
  if (!listed) return of_top();
  auto of_list = [&]() -> std::optional<WindowAt> {
    if (!*listed) return std::nullopt;
    return WindowAt{**listed, false};
  };
  if (*listed && listed_within_top) return of_list();
  // The list names only the windows the manager manages: an override-redirect window over them is
  // the one the pointer is in.
  if (top && top->override_redirect) return of_top();
  return of_list();
}

bool passes_unprobed(const WindowAt& window, const std::string& active_window, std::uint32_t resource_id_mask) {
  const auto active = parse_window_number(active_window), id = parse_window_number(window.id);
  if (!active || !id) return false;
  if (*id == *active) return true;
  const std::uint64_t client = ~std::uint64_t{resource_id_mask};
  return window.override_redirect && (*active & client) == (*id & client);
}

Result<LandingWindows> windows_at(const ProbeTarget& target, std::span<const PointerLanding> landings) {
  auto xwininfo = find_trusted_xwininfo();
  if (!xwininfo) return fail(unavailable("xwininfo was not found in a trusted system location"));
  const RootChildrenAt tops = TRY(read_root_children_at(target, landings));
  static const std::vector<std::string> stacking_query = {"-len", "16384", "-root", "_NET_CLIENT_LIST_STACKING"};
  const auto stack = parse_client_stacking(TRY(run_trusted_xprop(target.xprop, target.display, stacking_query)));
  std::vector<std::optional<std::string>> listed_at;
  if (stack) listed_at = TRY(listed_windows_at(target, *xwininfo, *stack, landings));
  LandingWindows out{{}, tops.resource_id_mask};
  for (std::size_t i = 0; i < landings.size(); ++i) {
    const std::optional<RootChild>& top = tops.at[i];
    std::optional<std::optional<std::string>> listed;
    bool within = false;
    if (stack) {
      listed = listed_at[i];
      const auto w = *listed ? parse_window_number(**listed) : std::nullopt;
      if (w && top) within = *w == top->id || TRY(window_within(target, *w, top->id, landing_unreadable));
    }
    out.at.push_back(choose_window_at(top, listed, within));
  }
  return out;
}

namespace {

ErrorRecord pointer_unreadable(std::string_view cause) {
  return unavailable("the pointer's position could not be read: " + std::string(cause));
}

}  // namespace

std::optional<PointerLanding> parse_pointer_location(std::string_view output) {
  std::optional<std::optional<std::int64_t>> x, y;  // the first line of each, read or not
  for (std::string_view line : output_lines(output)) {
    if (!x && line.starts_with("X=")) x = parse_i64(line.substr(2));
    if (!y && line.starts_with("Y=")) y = parse_i64(line.substr(2));
  }
  if (!x || !*x || !y || !*y) return std::nullopt;
  return PointerLanding{**x, **y};
}

Result<std::string> run_trusted_x11_query(std::string_view name, std::span<const std::string_view> locations,
                                          std::string_view display, std::span<const std::string> args,
                                          std::string_view output_label, std::size_t output_limit) {
  const std::vector<std::filesystem::path> candidates(locations.begin(), locations.end());
  auto program = process::find_trusted_program(candidates, {.require_execute = true});
  if (!program) return fail(unavailable(std::string(name) + " was not found in a trusted system location"));
  return run_trusted_x11_tool(name, *program, display, args, output_label, output_limit);
}

Result<PointerLanding> read_pointer_position(const ProbeTarget& target) {
  static const std::vector<std::string> query = {"getmouselocation", "--shell"};
  auto output = run_trusted_x11_query("xdotool", kTrustedXdotoolLocations, target.display, query, "pointer location");
  if (!output) return fail(pointer_unreadable(output.error().message));
  auto point = parse_pointer_location(*output);
  if (!point) return fail(pointer_unreadable("xdotool did not report X and Y"));
  return *point;
}

namespace {

ErrorRecord count_unreadable(std::string_view cause) {
  return unavailable("the number of X screens could not be read: " + std::string(cause));
}

// A display's screens are fixed while its server runs, so one answer serves the process; a
// failure is asked again, since it may have been the moment's.
std::mutex g_counts_mutex;
std::map<std::string, std::size_t, std::less<>> g_counts;

Result<std::size_t> screen_count(const ProbeTarget& target) {
  {
    std::lock_guard lock(g_counts_mutex);
    if (auto it = g_counts.find(target.display); it != g_counts.end()) return it->second;
  }
  auto output = run_trusted_x11_query("xdpyinfo", kTrustedXdpyinfoLocations, target.display, {},
                                      "display description", linux_display::kQueryOutputLimit);
  if (!output) return fail(count_unreadable(output.error().message));
  auto count = parse_screen_count(*output);
  if (!count) return fail(count_unreadable("xdpyinfo did not report the number of screens"));
  std::lock_guard lock(g_counts_mutex);
  g_counts.insert_or_assign(target.display, *count);
  return *count;
}

}  // namespace

void forget_screen_counts_for_testing() {
  std::lock_guard lock(g_counts_mutex);
  g_counts.clear();
}

std::optional<std::size_t> parse_screen_count(std::string_view output) {
  constexpr std::string_view kLabel = "number of screens:";
  for (std::string_view line : output_lines(output)) {
    if (!line.starts_with(kLabel)) continue;
    const std::string_view value = text::trim(line.substr(kLabel.size()));
    std::size_t count = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || count == 0) return std::nullopt;
    return count;
  }
  return std::nullopt;
}

Status require_one_x_screen(const ProbeTarget& target) {
  const std::size_t count = TRY(screen_count(target));
  if (count != 1)
    return fail(unavailable("desktop control judges one X screen, and this display has " + std::to_string(count)));
  return {};
}

namespace {

ErrorRecord focus_unreadable(std::string_view cause) {
  return unavailable("the keyboard focus could not be read: " + std::string(cause));
}

ErrorRecord focus_elsewhere() {
  return {std::string(kSurfaceBlocked),
          "real-host desktop control is blocked while the keyboard focus is on a window other than the active window"};
}

Result<InputFocus> read_input_focus(const ProbeTarget& target) {
  static const std::vector<std::string> query = {"getwindowfocus", "-f"};
  auto output = run_trusted_x11_query("xdotool", kTrustedXdotoolLocations, target.display, query, "keyboard focus");
  if (!output) return fail(focus_unreadable(output.error().message));
  auto focus = parse_input_focus(*output);
  if (!focus) return fail(focus_unreadable("xdotool did not report one window number"));
  return *focus;
}

// What keys reach now, read as the guard and the re-check both read it.
Result<KeyboardFocus> read_keyboard_focus(const ProbeTarget& target) {
  KeyboardFocus now{TRY(read_input_focus(target)), std::nullopt};
  if (now.focus.kind == InputFocus::Kind::pointer_root) {
    // The pointer's window is found on DISPLAY's screen alone, while keys follow the pointer to
    // whichever screen it is on.
    TRY(require_one_x_screen(target));
    const PointerLanding pointer = TRY(read_pointer_position(target));
    // The window there by the pointer's rule, with no exception for the active client's own
    // popups: keys must reach the active window itself.
    const LandingWindows at = TRY(windows_at(target, std::span(&pointer, 1)));
    if (at.at.front()) now.under_pointer = at.at.front()->id;
  }
  return now;
}

}  // namespace

std::optional<InputFocus> parse_input_focus(std::string_view output) {
  if (output.ends_with('\n')) output.remove_suffix(1);
  if (output.empty() || output.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(output.data(), output.data() + output.size(), v);
  if (ec != std::errc() || end != output.data() + output.size()) return std::nullopt;
  if (v == 0) return InputFocus{InputFocus::Kind::none, 0};
  if (v == 1) return InputFocus{InputFocus::Kind::pointer_root, 0};
  return InputFocus{InputFocus::Kind::window, v};
}

std::optional<WindowFamily> parse_window_family(std::string_view output) {
  std::optional<std::optional<std::uint64_t>> root, parent;  // each line seen, its id read or not
  for (std::string_view line : output_lines(output)) {
    for (auto [prefix, into] : {std::pair{std::string_view("  Root window id: "), &root},
                                std::pair{std::string_view("  Parent window id: "), &parent}}) {
      if (!line.starts_with(prefix)) continue;
      if (*into) return std::nullopt;
      *into = family_line_id(line.substr(prefix.size()));
    }
  }
  if (!root || !*root || !parent || !*parent) return std::nullopt;
  return WindowFamily{**root, **parent};
}

Result<KeyboardFocus> judge_keyboard_focus(const ProbeTarget& target, const std::string& active_window) {
  const auto active = parse_window_number(active_window);
  if (!active) return fail(focus_unreadable("the active window id " + active_window + " is not a window number"));
  KeyboardFocus now = TRY(read_keyboard_focus(target));
  std::optional<std::uint64_t> receiver;
  if (now.focus.kind == InputFocus::Kind::window) receiver = now.focus.window;
  else if (now.focus.kind == InputFocus::Kind::pointer_root && now.under_pointer)
    receiver = parse_window_number(*now.under_pointer);
  if (!receiver) return fail(focus_elsewhere());
  const bool inside = TRY(window_within(target, *receiver, *active, focus_unreadable));
  if (!inside) return fail(focus_elsewhere());
  return now;
}

Status GuardedSurface::recheck() const {
  // Every read first and the gate after them, so that only the writes follow the gate: a halt or
  // an approval prompt that came while this operation waited for the device, or during these
  // reads, refuses the write whatever they found.
  const auto id = query_active_window(target_);
  std::optional<Result<KeyboardFocus>> focus;
  if (keyboard_) focus = read_keyboard_focus(target_);
  const InputReceivers receivers = read_input_receivers(target_);
  TRY(effect_gate());
  if (!id) return fail(id.error());
  if (*id != window_id_) return fail(window_changed());
  // The focus the guard judged is the one that passed; another, even one inside the active window
  // as well, was never judged.
  if (focus) {
    if (!*focus) return fail(focus->error());
    if (**focus != *keyboard_) return fail(focus_elsewhere());
  }
  return judge_input_receivers(receivers, keyboard_ ? InputDevice::keyboard : InputDevice::pointer, target_.display);
}

}  // namespace orrivel::desktop_surface_policy
