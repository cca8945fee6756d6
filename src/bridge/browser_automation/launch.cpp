#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "bridge/browser_automation.h"
#include "bridge/launcher.h"
#include "bridge/paths.h"
#include "bridge/text.h"

namespace orrivel::browser_automation {

namespace {

ErrorRecord launch_failed(std::string message) { return ErrorRecord{"launch_failed", std::move(message)}; }

std::string errno_message(int err) { return std::error_code(err, std::generic_category()).message(); }

// The path itself and every ancestor up to the root, the path first.
std::vector<std::filesystem::path> path_and_ancestors(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  std::filesystem::path at = path;
  for (;;) {
    out.push_back(at);
    const auto parent = at.parent_path();
    if (parent.empty() || parent == at) break;
    at = parent;
  }
  return out;
}

// Component by component, so "/home/a" is not below "/home/ab".
bool below(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return below(a, b) && below(b, a); }

Result<std::filesystem::path> canonical(const std::filesystem::path& path, std::string_view what) {
  std::error_code ec;
  auto out = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(launch_failed(std::string(what) + ec.message()));
  return out;
}

// Steps 2 to 6: the executable that will run, pinned.
Result<std::filesystem::path> pin_browser_executable(std::span<const std::filesystem::path> candidates) {
  const std::filesystem::path* chosen = nullptr;
  for (const auto& candidate : candidates) {
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      chosen = &candidate;
      break;
    }
  }
  if (!chosen)
    return fail("browser_not_found",
                "no Chromium-family browser found. Install Google Chrome, Microsoft Edge, Brave, or Chromium — Safari "
                "and Firefox cannot be driven this way.");

  for (const auto& entry : path_and_ancestors(*chosen)) {
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0)
      return std::unexpected(launch_failed("inspect browser candidate ancestor: " + errno_message(errno)));
    if (S_ISLNK(st.st_mode))
      return std::unexpected(launch_failed("browser executable candidate must not contain symlink ancestors"));
  }
  const auto executable = TRY(canonical(*chosen, "canonicalize browser executable: "));
  const uid_t euid = ::geteuid();
  for (const auto& entry : path_and_ancestors(executable)) {
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0)
      return std::unexpected(launch_failed("inspect browser ancestor: " + errno_message(errno)));
    if (S_ISLNK(st.st_mode) || (st.st_mode & 022) != 0 || ((st.st_mode & 0200) != 0 && st.st_uid == euid))
      return std::unexpected(launch_failed("browser executable has a symlinked or writable ancestor"));
  }
  auto identity = launcher::check_launch_target(kManagedBrowserApp, executable);
  if (!identity) return std::unexpected(launch_failed(std::move(identity.error().message)));
  if (identity->trust != launcher::LaunchTrust::protected_signed)
    return std::unexpected(
        launch_failed("browser executable requires exact-action attestation (sha256 " + identity->sha256 + ")"));
  return executable;
}

// One launch at a time: two browsers on one profile do not both start (the second hands its
// arguments to the first and exits), so a second launch waits and then reuses the first's session.
std::mutex& launch_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

Result<std::uint16_t> launch_locked(std::span<const std::filesystem::path> candidates) {
  auto lease = try_acquire_outbound_lease(LeaseForm::halt_bound);
  if (!lease) return std::unexpected(lease_failure_error(lease.error()));
  const auto executable = TRY(pin_browser_executable(candidates));

  auto proxy_lease = try_acquire_outbound_lease(LeaseForm::halt_bound);
  if (!proxy_lease) return std::unexpected(launch_failed("browser proxy cannot start while global halt or approval is active"));
  auto proxy = TRY(browser_proxy::start_browser_proxy(std::move(*proxy_lease)));

  const auto profile = TRY(browser_profile_dir());
  if (auto ec = make_dir_all(profile)) return std::unexpected(launch_failed("create profile dir: " + ec.message()));
  TRY(prepare_browser_profile(profile));
  const auto port_file = profile / kDevToolsPortFile;
  std::error_code ignored;
  std::filesystem::remove(port_file, ignored);

  std::vector<std::string> argv{executable.string()};
  for (auto& arg : browser_launch_args(profile, proxy.address())) argv.push_back(std::move(arg));
  auto child = process::spawn(argv);
  if (!child) return std::unexpected(launch_failed("spawn " + executable.string() + ": " + child.error().message));
  const auto spawned = runtime::Clock::now();

  std::optional<std::uint16_t> port;
  for (;;) {
    if (auto reason = lease_cancel_reason(*lease)) {
      kill_browser_process(*child);
      return std::unexpected(lease_failure_error(*reason));
    }
    std::ifstream in(port_file, std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      if ((port = parse_devtools_port_file(text.str()))) break;
    }
    // The group is killed and reaped here too: a browser left behind would hold the profile.
    if (runtime::Clock::now() - spawned >= kDevToolsPortWait) {
      kill_browser_process(*child);
      return fail("timeout", "browser did not expose a DevTools port within 20s");
    }
    (void)lease_cancelled_until(*lease, runtime::Clock::now() + kDevToolsPortPoll);
  }

  auto page = devtools_list_pages(*port);
  if (!page) {
    kill_browser_process(*child);
    return std::unexpected(std::move(page.error()));
  }
  if (auto denied = cdp_call(*page, "Page.setDownloadBehavior", nlohmann::json{{"behavior", "deny"}}); !denied) {
    kill_browser_process(*child);
    return std::unexpected(std::move(denied.error()));
  }
  TRY(store_browser_session(std::make_unique<BrowserSession>(std::move(proxy), *lease, std::move(*child), *port),
                            std::move(*lease)));
  const std::string name = executable.filename().string();
  audit_browser_event("browser.session_started", "Started the managed automation browser",
                      {{"browser", name.empty() ? nlohmann::json(nullptr) : nlohmann::json(name)}});
  return *port;
}

}  // namespace

Result<std::filesystem::path> browser_profile_dir() {
  auto home = home_dir();
  if (!home) return std::unexpected(launch_failed("no HOME / USERPROFILE"));
  return *home / ".orrivel-studio" / "browser-automation" / "profile";
}

Status prepare_browser_profile(const std::filesystem::path& profile) {
  auto home = home_dir();
  if (!home) return std::unexpected(launch_failed("no HOME / USERPROFILE"));
  const auto canonical_home = TRY(canonical(*home, "canonicalize home: "));
  for (const auto& entry : path_and_ancestors(profile)) {
    if (same_path(entry, canonical_home)) break;
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0)
      return std::unexpected(launch_failed("inspect managed browser profile ancestor " + entry.string() + ": " +
                                           errno_message(errno)));
    if (S_ISLNK(st.st_mode))
      return std::unexpected(launch_failed("managed browser profile must not contain symlink ancestors"));
  }
  const auto canonical_profile = TRY(canonical(profile, "canonicalize managed browser profile: "));
  if (!below(canonical_profile, canonical_home) || same_path(canonical_profile, canonical_home))
    return std::unexpected(launch_failed("managed browser profile escaped the host home"));
  const uid_t euid = ::geteuid();
  for (const auto& dir : path_and_ancestors(canonical_profile)) {
    if (same_path(dir, canonical_home)) break;
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0)
      return std::unexpected(
          launch_failed("inspect managed browser profile directory " + dir.string() + ": " + errno_message(errno)));
    if (st.st_uid != euid)
      return std::unexpected(launch_failed("managed browser profile directories must be owned by the current user"));
    if (::chmod(dir.c_str(), 0700) != 0)
      return std::unexpected(
          launch_failed("restrict managed browser profile directory " + dir.string() + ": " + errno_message(errno)));
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(launch_failed(errno_message(errno)));
    if ((st.st_mode & 077) != 0) return std::unexpected(launch_failed("managed browser profile permissions are not private"));
  }
  return {};
}

std::vector<std::string> browser_launch_args(const std::filesystem::path& profile, const SocketAddress& proxy) {
  return {"--remote-debugging-port=0",
          "--user-data-dir=" + profile.string(),
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-background-networking",
          "--disable-quic",
          "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
          "--proxy-server=http://" + proxy.to_string(),
          "--proxy-bypass-list=<-loopback>",
          "--disable-sync",
          "--disable-features=ExternalProtocolDialog,IntentPicker",
          "--disable-extensions",
          "--no-service-autorun",
          "--password-store=basic",
          "--use-mock-keychain",
          "--window-size=1280,900",
          "--new-window",
          "about:blank"};
}

std::optional<std::uint16_t> parse_devtools_port_file(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = text::trim(line);
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty() || line.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Result<std::uint16_t> launch_browser_session(std::span<const std::filesystem::path> candidates) {
  std::lock_guard lock(launch_lock());
  if (auto port = live_browser_port()) return *port;
  return launch_locked(candidates);
}

Result<std::uint16_t> launch_browser_session() { return launch_browser_session(kBrowserCandidates); }

}  // namespace orrivel::browser_automation
