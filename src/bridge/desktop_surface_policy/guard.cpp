#include "bridge/desktop_surface_policy.h"
#include "bridge/input_halt.h"
#include "bridge/text.h"

namespace orrivel::desktop_surface_policy {
namespace {

// The protected classes. Terms are in canonical form; a class's order in its list decides which
// reason a surface matching several gets.
constexpr std::string_view kBoundaryApps[] = {"lumivane", "lumivane studio", "orrivel", "orrivel studio",
                                              "orrivel studio installer"};
constexpr std::string_view kCredentialApps[] = {
    "1password",  "bitwarden",      "credential manager", "dashlane",    "enpass",        "gnome keyring",
    "keepass",    "keepassxc",      "keeper",             "keychain access", "kwalletmanager", "lastpass",
    "nordpass",   "password safe",  "proton pass",        "seahorse",    "securityagent", "strongbox",
    "pinentry",   "gcr prompter",   "ssh askpass",        "ksshaskpass"};
constexpr std::string_view kElevationApps[] = {"authorizationhost", "consent", "user account control", "polkit",
                                               "lxpolkit",          "kdesu",   "kdesudo",              "lxqt sudo",
                                               "lxqt policykit"};
constexpr std::string_view kTerminalApps[] = {
    "alacritty",  "automator", "bash",     "cmd",       "command prompt", "conhost",        "console",
    "dash",       "fish",      "ghostty",  "gnome terminal", "guake",     "hyper",          "iterm",
    "iterm2",     "kitty",     "konsole",  "osascript", "powershell",     "pwsh",           "script editor",
    "sh",         "shell",     "terminal", "terminator", "tilix",         "warp",           "wezterm",
    "windows terminal", "windowsterminal", "wsl", "xterm", "zsh",
    // Linux terminals whose names hold no separate word "terminal".
    "lxterminal", "qterminal", "urxvt", "rxvt", "kgx", "foot", "ptyxis", "sakura", "terminology", "tilda", "yakuake",
    "st"};
constexpr std::string_view kFinancialApps[] = {
    "bank of america", "bloomberg", "cash app",   "chase",    "coinbase",  "etrade",        "fidelity", "finance",
    "financial",       "intuit",    "kraken",     "metamask", "paypal",    "quickbooks",    "robinhood", "square",
    "stripe",          "td ameritrade", "venmo",  "wells fargo", "wise",   "xero",          "zelle"};

constexpr std::string_view kBoundaryTitles[] = {"approval required", "approve action",   "lumivane approval",
                                                "lumivane review",   "pending approval", "review and approve",
                                                "step up approval",  "orrivel approval", "orrivel review"};
constexpr std::string_view kCredentialTitles[] = {
    "1password",     "authentication required", "credential manager", "enter password", "keychain access",
    "one time code", "passkey",                 "password",           "proton pass",    "security key",
    "sign in",       "two factor",              "passphrase",         "authenticate",   "unlock"};
constexpr std::string_view kElevationTitles[] = {"administrator privileges", "user account control",
                                                 "wants to make changes", "enter your password to allow"};
constexpr std::string_view kTerminalTitles[] = {"bash",  "cmd",   "command prompt", "fish",
                                                "integrated terminal", "powershell", "pwsh", "shell",
                                                "terminal", "windows terminal", "wsl", "zsh"};
constexpr std::string_view kFinancialTitles[] = {
    "account balance", "bank",    "banking",  "billing",       "brokerage", "cash app",       "checkout",
    "coinbase",        "crypto wallet", "invoice", "online banking", "payment", "payments",   "paypal",
    "payout",          "refund",  "stripe dashboard", "trading", "venmo",   "wire transfer", "zelle"};

struct SurfaceClass {
  std::string_view reason;
  std::span<const std::string_view> terms;
};

constexpr SurfaceClass kApplicationClasses[] = {
    {"the Lumivane approval or review boundary", kBoundaryApps},
    {"a password, keychain, or credential manager", kCredentialApps},
    {"an operating-system elevation prompt", kElevationApps},
    {"a terminal, shell, or scripting host", kTerminalApps},
    {"a financial, payment, or banking application", kFinancialApps},
};
constexpr SurfaceClass kTitleClasses[] = {
    {"the Lumivane approval or review boundary", kBoundaryTitles},
    {"a password, keychain, credential, or authentication window", kCredentialTitles},
    {"an operating-system elevation prompt", kElevationTitles},
    {"a terminal, shell, or scripting window", kTerminalTitles},
    {"a financial, payment, or banking window", kFinancialTitles},
};

bool matches_class(std::string_view candidate, const SurfaceClass& surface_class) {
  for (std::string_view term : surface_class.terms)
    if (matches_surface_term(candidate, term)) return true;
  return false;
}

ErrorRecord blocked(std::string_view reason) {
  return {std::string(kSurfaceBlocked),
          "real-host desktop control is blocked while the active surface is " + std::string(reason)};
}

ErrorRecord blocked_under_pointer(std::string_view reason) {
  return {std::string(kSurfaceBlocked),
          "real-host desktop control is blocked while the window under the pointer is " + std::string(reason)};
}

std::string executable_name_of(std::string_view executable_path) {
  auto base = path_basename(executable_path);
  return normalize_app_name(base ? *base : std::string());
}

}  // namespace

std::string canonical_surface_text(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    char32_t c = text::decode_next(text, pos);
    if (!text::is_alphabetic(c) && !text::is_numeric(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    if (c < 0x80) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    else out += text::to_lower_full(text.substr(at, pos - at));
  }
  return out;
}

std::string normalize_app_name(std::string_view text) {
  std::string name = canonical_surface_text(text);
  for (std::string_view ending : {" exe", " app", " bin"}) {
    if (name.ends_with(ending)) {
      name.resize(name.size() - ending.size());
      break;
    }
  }
  return name;
}

bool matches_surface_term(std::string_view candidate, std::string_view term) {
  if (term.empty() || candidate.size() < term.size()) return false;
  if (candidate == term) return true;
  const std::size_t n = term.size();
  if (candidate.starts_with(term) && candidate[n] == ' ') return true;
  if (candidate.ends_with(term) && candidate[candidate.size() - n - 1] == ' ') return true;
  for (std::size_t at = candidate.find(term, 1); at != std::string_view::npos; at = candidate.find(term, at + 1)) {
    if (at + n < candidate.size() && candidate[at - 1] == ' ' && candidate[at + n] == ' ') return true;
  }
  return false;
}

namespace {

// The reason of the first protected class the validated surface falls in; none when it is safe.
std::optional<std::string_view> protected_class_of(const ActiveSurface& valid) {
  std::vector<std::string> candidates = {normalize_app_name(valid.process_name),
                                         executable_name_of(valid.executable_path),
                                         canonical_surface_text(valid.executable_path)};
  if (valid.interpreted_program) {
    candidates.push_back(executable_name_of(*valid.interpreted_program));
    candidates.push_back(canonical_surface_text(*valid.interpreted_program));
  }
  for (const SurfaceClass& c : kApplicationClasses)
    for (const std::string& candidate : candidates)
      if (matches_class(candidate, c)) return c.reason;
  const std::string title = canonical_surface_text(valid.window_title);
  for (const SurfaceClass& c : kTitleClasses)
    if (matches_class(title, c)) return c.reason;
  return std::nullopt;
}

Status check_windows_under_pointer(const ProbeTarget& target, const std::string& focused,
                                   std::span<const PointerLanding> landings) {
  if (landings.empty()) return {};
  const LandingWindows found = TRY(windows_at(target, landings));
  for (const std::optional<WindowAt>& window : found.at) {
    if (!window || passes_unprobed(*window, focused, found.resource_id_mask)) continue;
    const ActiveSurface probed = TRY(probe_window_owner(target, window->id, WindowRole::under_pointer));
    const ActiveSurface valid = TRY(validate_surface_facts(probed));
    if (auto reason = protected_class_of(valid)) return fail(blocked_under_pointer(*reason));
  }
  return {};
}

}  // namespace

Status protected_surface_reason(const ActiveSurface& surface) {
  const ActiveSurface valid = TRY(validate_surface_facts(surface));
  if (auto reason = protected_class_of(valid)) return fail(blocked(*reason));
  return {};
}

ExpectedSurface expected_surface_of(const ActiveSurface& surface) {
  return {surface.pid, normalize_app_name(surface.process_name), executable_name_of(surface.executable_path)};
}

Result<ExpectedSurface> vet_foreground_surface() {
  const ActiveSurface probed = TRY(probe_active_x11_surface());
  const ActiveSurface valid = TRY(validate_surface_facts(probed));
  ExpectedSurface expected = expected_surface_of(valid);
  TRY(protected_surface_reason(valid));
  return expected;
}

namespace {

// The gate, the probe of the active surface, its classification and the comparison with the
// preflight's record: what every guard runs before it looks where pointer input lands.
Result<std::pair<ProbeTarget, std::string>> guard_active_surface(const ExpectedSurface* expected) {
  TRY(effect_gate());
  ProbeTarget target = TRY(locate_probe_target());
  const ActiveSurface probed = TRY(probe_active_x11_surface(target));
  const ActiveSurface valid = TRY(validate_surface_facts(probed));
  TRY(protected_surface_reason(valid));
  if (expected) {
    const ExpectedSurface current = expected_surface_of(valid);
    if (current != *expected)
      return fail(std::string(kSurfaceStale), "the active application changed from " + expected->app_name + " to " +
                                                  current.app_name +
                                                  " between preflight and input; the effect was not posted");
  }
  return std::pair{std::move(target), *valid.window_id};
}

}  // namespace

Result<GuardedSurface> guard_desktop_input(const ExpectedSurface* expected, std::span<const PointerLanding> landings) {
  auto [target, focused] = TRY(guard_active_surface(expected));
  TRY(require_one_x_screen(target));
  TRY(check_input_receivers(target, InputDevice::pointer));
  TRY(check_windows_under_pointer(target, focused, landings));
  return GuardedSurface(std::move(target), std::move(focused));
}

Result<GuardedSurface> guard_desktop_input_at_pointer(const ExpectedSurface* expected) {
  auto [target, focused] = TRY(guard_active_surface(expected));
  TRY(require_one_x_screen(target));
  TRY(check_input_receivers(target, InputDevice::pointer));
  // Read last, so that the window judged is the one under the pointer as close to the write as
  // the guard can come.
  const PointerLanding pointer = TRY(read_pointer_position(target));
  TRY(check_windows_under_pointer(target, focused, std::span(&pointer, 1)));
  return GuardedSurface(std::move(target), std::move(focused));
}

Result<GuardedSurface> guard_keyboard_input(const ExpectedSurface* expected) {
  auto [target, active] = TRY(guard_active_surface(expected));
  TRY(check_input_receivers(target, InputDevice::keyboard));
  KeyboardFocus judged = TRY(judge_keyboard_focus(target, active));
  return GuardedSurface(std::move(target), std::move(active), std::move(judged));
}

}  // namespace orrivel::desktop_surface_policy
