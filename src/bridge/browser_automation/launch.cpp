/*
 * Starts the managed browser and hands it over as the stored session. Under the launch lock it
 * vets the executable, starts the proxy, makes and checks the profile directories, takes the owner
 * lock and ends a browser left on the profile, and only then spawns the process and speaks to it
 * over a DevTools pipe. Each step relies on the ones before it, so the order has to stay. A
 * failure before the spawn simply returns; after it the child must be killed and reaped, until a
 * BrowserSession takes over that duty.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "bridge/browser_automation.h"
#include "bridge/launcher.h"
#include "bridge/paths.h"
#include "bridge/proc_cmdline.h"
#include "bridge/text.h"

namespace orrivel::browser_automation {

namespace {

ErrorRecord launch_failed(std::string message) { return ErrorRecord{"launch_failed", std::move(message)}; }


// The path itself and every ancestor up to the root, the path first.
std::vector<std::filesystem::path> path_and_ancestors(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  std::filesystem::path at = path;
  for (;;) {
    out.push_back(at);
    const auto parent = at.parent_path();
    // The parent of "/" is "/" itself and the parent of a bare relative name is empty, so both
    // kinds of path end here. "/a/b" gives "/a/b", "/a", "/".
    if (parent.empty() || parent == at) break;
    at = parent;
  }
  return out;
}

// Component by component, so "/home/a" is not below "/home/ab".
bool below(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Equal paths count as below each other, which same_path relies on; a caller that needs a path
  // strictly below another has to rule out equality itself.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Below in both directions means equal component by component, with a trailing separator ignored:
// "/home/a/" and "/home/a" are the same path.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return below(a, b) && below(b, a); }

// Resolves symlinks, so the path must exist. `what` is the start of the error message and brings
// its own colon and space.
Result<std::filesystem::path> canonical(const std::filesystem::path& path, std::string_view what) {
  std::error_code ec;
  auto out = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(launch_failed(std::string(what) + ec.message()));
  return out;
}

// Steps 2 to 6: the executable that will run, pinned.
Result<std::filesystem::path> pin_browser_executable(std::span<const std::filesystem::path> candidates) {
  const std::filesystem::path* chosen = nullptr;
  // The first candidate that is a regular file is final: if a later check refuses it, the launch
  // fails and no further candidate is tried. stat follows symlinks, so a linked candidate is
  // chosen here and then refused below, not passed over.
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

  // The path as spelled is walked before it is resolved, because the canonical form no longer
  // shows which components were links.
  for (const auto& entry : path_and_ancestors(*chosen)) {
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0)
      return std::unexpected(launch_failed("inspect browser candidate ancestor: " + errno_text(errno)));
    if (S_ISLNK(st.st_mode))
      return std::unexpected(launch_failed("browser executable candidate must not contain symlink ancestors"));
  }
  const auto executable = TRY(canonical(*chosen, "canonicalize browser executable: "));
  const uid_t euid = ::geteuid();
  for (const auto& entry : path_and_ancestors(executable)) {
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0)
      return std::unexpected(launch_failed("inspect browser ancestor: " + errno_text(errno)));
    // Nobody but the owner may be able to write to the file or a directory above it, and the owner
    // may not be this user with write permission. Root's 0755 passes for an ordinary user, 0775
    // fails on the group bit, and 0755 owned by this user fails on the last test.
    if (S_ISLNK(st.st_mode) || (st.st_mode & 022) != 0 || ((st.st_mode & 0200) != 0 && st.st_uid == euid))
      return std::unexpected(launch_failed("browser executable has a symlinked or writable ancestor"));
  }
  // File permissions alone do not suffice: the target must also be classed as protected_signed.
  // For another class the error carries the digest, so the refused binary can be identified.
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
  // Never destroyed, so a thread still launching while the process exits does not lose the mutex
  // it holds.
  static auto* lock = new std::mutex();
  return *lock;
}

// The profile's owner.lock, taken without waiting. Its holder owns the profile and any browser
// running on it; a lock nobody holds means whatever browser is left there was abandoned.
Result<fs::UniqueFd> take_owner_lock(const fs::UniqueFd& automation_dir) {
  const std::string name(kOwnerLockFile);
  // Opened relative to the directory's descriptor, so the path is not resolved a second time, and
  // O_NOFOLLOW refuses a symlink in the file's place. O_CLOEXEC matters for the lock itself: flock
  // belongs to the open file description, and a browser that inherited it would keep the profile
  // locked after this process died.
  fs::UniqueFd lock(::openat(automation_dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return std::unexpected(launch_failed("open managed browser owner lock: " + errno_text(errno)));
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(launch_failed("the managed browser profile is in use by another process"));
    return std::unexpected(launch_failed("lock managed browser profile: " + errno_text(errno)));
  }
  return lock;
}

// Whether a command line names this profile; a browser's helpers rewrite theirs as one text with
// the arguments joined by spaces.
bool names_profile(const std::vector<std::string>& args, std::string_view marker) {
  for (std::string_view arg : args) {
    for (std::size_t at = arg.find(marker); at != std::string_view::npos; at = arg.find(marker, at + 1)) {
      const std::size_t end = at + marker.size();
      // The marker has to be a whole argument or stand between spaces, so
      // "--user-data-dir=/p/profile" is not found in "--user-data-dir=/p/profile2".
      if ((at == 0 || arg[at - 1] == ' ') && (end == arg.size() || arg[end] == ' ')) return true;
    }
  }
  return false;
}

// A zombie counts as gone: it runs nothing any more, and only its parent can reap it. A stat file
// that cannot be opened or read counts as gone too.
bool process_gone(pid_t pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  fs::UniqueFd fd(::open(stat.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return true;
  std::array<char, 512> text{};
  const ssize_t got = ::read(fd.get(), text.data(), text.size() - 1);
  if (got <= 0) return true;
  const std::string_view view(text.data(), static_cast<std::size_t>(got));
  // The line reads "pid (name) state ...", and the name may itself hold parentheses, so the last
  // one is taken. In "42 (a) b) Z 1" the state is the character two places after it.
  const auto close = view.rfind(')');
  return close != std::string_view::npos && close + 2 < view.size() && (view[close + 2] == 'Z' || view[close + 2] == 'X');
}

// A browser another run of this program left on the profile (killed before it could end it)
// holds the profile's singleton: it is ended here, or the new browser would hand its arguments
// to it and exit. Only a live process of this host and user whose command line carries the
// profile is touched.
void end_left_browser(const fs::UniqueFd& profile_dir, const std::filesystem::path& profile) {
  std::array<char, 512> target{};
  // The lock is a symlink whose target text is host, dash, pid. It is read and not followed; a
  // missing link means there is nothing to end. readlinkat adds no terminator, so the length
  // bounds the view.
  const ssize_t length = ::readlinkat(profile_dir.get(), "SingletonLock", target.data(), target.size() - 1);
  if (length <= 0) return;
  const std::string_view link(target.data(), static_cast<std::size_t>(length));
  // Host names may contain dashes, so the last one separates: "my-host-1234" is host "my-host" and
  // pid 1234.
  const auto dash = link.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return;
  std::array<char, HOST_NAME_MAX + 1> host{};
  // A pid noted on another host means nothing here, so the names have to match first. The byte
  // held back from gethostname keeps the buffer terminated.
  if (::gethostname(host.data(), host.size() - 1) != 0 || link.substr(0, dash) != std::string_view(host.data())) return;
  const std::string_view digits = link.substr(dash + 1);
  // Only digits, and at most nine of them, so that neither stol nor the cast can overflow:
  // 999999999 still fits a 32-bit pid_t.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) return;
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
  // The pid is negated for the group kill further down, where 1 would become -1 and signal every
  // process this user may signal.
  if (pid <= 1 || pid == ::getpid()) return;
  struct stat st{};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != ::geteuid() || process_gone(pid)) return;
  auto args = proc::read_cmdline(pid);
  // The pid may have been reused since the link was written, so the command line has to name this
  // very profile before anything is killed.
  if (!args || !names_profile(args->words, "--user-data-dir=" + profile.string())) return;
  std::fprintf(stderr, "[browser_automation] ending a managed browser left running on the profile (pid %d)\n",
               static_cast<int>(pid));
  // A browser that leads its own process group takes its helpers down with it. Otherwise the group
  // may hold unrelated processes, and only the pid is killed.
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  else ::kill(pid, SIGKILL);
  // SIGKILL takes effect asynchronously, so the process is polled every 20 ms. The wait is bounded
  // and the launch goes on either way.
  const auto until = runtime::Clock::now() + kLeftBrowserWait;
  while (!process_gone(pid) && runtime::Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The launch's failure once the browser runs: the reader stopped, the group killed and reaped.
ErrorRecord abandon(const DevToolsPipe& pipe, process::Child& child, ErrorRecord error) {
  pipe.stop();
  kill_browser_process(child);
  return error;
}

// What a start-up step on the pipe reports when it did not get its answer.
ErrorRecord start_up_error(PipeEnd end) {
  // A lease that ended keeps its own error kind, so a halt by the user is not reported as a failed
  // launch.
  switch (end.kind) {
    case PipeEnd::lease_ended:
      return lease_failure_error(end.reason);
    case PipeEnd::deadline:
      return ErrorRecord{"timeout", "browser did not answer on its DevTools pipe within 20s"};
    case PipeEnd::closed:
      return launch_failed("browser closed its DevTools pipe during start-up");
    default:
      return std::move(end.error);
  }
}

// The caller holds launch_lock() and has found no live session.
Status launch_locked(std::span<const std::filesystem::path> candidates) {
  auto lease = try_acquire_outbound_lease(LeaseForm::halt_bound);
  if (!lease) return std::unexpected(lease_failure_error(lease.error()));
  const auto executable = TRY(pin_browser_executable(candidates));

  // The proxy runs on a lease of its own, and the session later counts as live only while both
  // leases hold.
  auto proxy_lease = try_acquire_outbound_lease(LeaseForm::halt_bound);
  if (!proxy_lease) return std::unexpected(launch_failed("browser proxy cannot start while global halt or approval is active"));
  auto proxy = TRY(browser_proxy::start_browser_proxy(std::move(*proxy_lease)));

  const auto profile = TRY(browser_profile_dir());
  const auto dirs = TRY(make_browser_profile(profile));
  // The first call creates the directories without following links; this one judges their owners
  // and modes. The directories must exist by then, since a missing one is an error here.
  TRY(prepare_browser_profile(profile));
  // The lock comes before the clean-up: holding it shows that no running program owns the profile,
  // so the browser ended next cannot be one still in use.
  auto owner_lock = TRY(take_owner_lock(dirs.automation_dir));
  end_left_browser(dirs.profile_dir, profile);

  auto ends = TRY(make_devtools_pipe_ends());
  std::vector<std::string> argv{executable.string()};
  for (auto& arg : browser_launch_args(profile, proxy.address())) argv.push_back(std::move(arg));
  const std::array<process::InheritedFd, 2> pipe_fds{
      process::InheritedFd{ends.browser_in.get(), kBrowserPipeIn},
      process::InheritedFd{ends.browser_out.get(), kBrowserPipeOut}};
  auto child = process::spawn(argv, pipe_fds);
  if (!child) return std::unexpected(launch_failed("spawn " + executable.string() + ": " + child.error().message));
  // One deadline for all start-up steps together, so a slow first answer leaves less time for the
  // page lookup.
  const auto give_up = runtime::Clock::now() + kDevToolsStartWait;
  // Only the browser may hold its ends, so its exit closes the pipe.
  ends.browser_in.reset();
  ends.browser_out.reset();
  auto pipe = DevToolsPipe::open(std::move(ends.to_browser), std::move(ends.from_browser));
  if (!pipe) {
    // There is no pipe to stop yet, so the child is ended directly and not through abandon.
    kill_browser_process(*child);
    return std::unexpected(std::move(pipe.error()));
  }

  // The first command the browser answers: downloads refused in every tab and popup for as long
  // as the pipe's browser session lives.
  auto denied = pipe->call("", "Browser.setDownloadBehavior", nlohmann::json{{"behavior", "deny"}}, *lease, give_up);
  if (!denied) return std::unexpected(abandon(*pipe, *child, start_up_error(std::move(denied.error()))));
  auto page = choose_devtools_page(*pipe, *lease, give_up, true);
  if (!page) return std::unexpected(abandon(*pipe, *child, start_up_error(std::move(page.error()))));
  // A halt may arrive just after the last answer, when no pipe call is left to notice it.
  if (auto reason = lease_cancel_reason(*lease))
    return std::unexpected(abandon(*pipe, *child, lease_failure_error(*reason)));

  // From here the session owns the child, and its destructor kills and reaps it, so a failing
  // store below needs no abandon.
  auto session = std::make_unique<BrowserSession>(std::move(proxy), *lease, std::move(*child), *pipe);
  // The lock lives as long as the session, which releases it only after the browser has been
  // killed.
  session->owner_lock = std::move(owner_lock);
  // The session keeps a copy of the lease for its liveness checks; the original goes to the
  // watcher that tears the session down when the lease ends.
  TRY(store_browser_session(std::move(session), std::move(*lease)));
  const std::string name = executable.filename().string();
  audit_browser_event("browser.session_started", "Started the managed automation browser",
                      {{"browser", name.empty() ? nlohmann::json(nullptr) : nlohmann::json(name)}});
  return {};
}

}  // namespace

// Only builds the path. The directory above "profile" holds the owner lock, outside the browser's
// own data.
Result<std::filesystem::path> browser_profile_dir() {
  auto home = home_dir();
  if (!home) return std::unexpected(launch_failed("no HOME / USERPROFILE"));
  return *home / ".orrivel-studio" / "browser-automation" / "profile";
}

// Walks down from the home by descriptor, one component at a time, and returns the descriptors of
// the last two directories for the owner lock and the singleton link.
Result<ProfileDirs> make_browser_profile(const std::filesystem::path& profile) {
  auto home = home_dir();
  if (!home) return std::unexpected(launch_failed("no HOME / USERPROFILE"));
  // With home "/home/u", "/home/u/x/y" gives "x/y" and passes, while "/home/v/x" gives "../v/x"
  // and is refused.
  const auto below_home = profile.lexically_relative(*home);
  if (below_home.empty() || *below_home.begin() == "..")
    return std::unexpected(launch_failed("managed browser profile escaped the host home"));
  // The home itself may be reached through a symlink; O_NOFOLLOW applies to the components below
  // it.
  fs::UniqueFd at(::open(home->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return std::unexpected(launch_failed("create profile dir: " + errno_text(errno)));
  std::vector<std::string> parts;
  for (const auto& part : below_home)
    if (!part.empty() && part != ".") parts.push_back(part.string());
  // The profile and its parent must both lie below the home. A profile equal to the home gives
  // ".", which leaves no parts and fails here.
  if (parts.size() < 2) return std::unexpected(launch_failed("managed browser profile escaped the host home"));
  ProfileDirs out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    fs::UniqueFd next(::openat(at.get(), name.c_str(), flags));
    // EEXIST is accepted because another process may create the directory between the two calls.
    // Reopening with the same flags still demands a real directory.
    if (!next.valid() && errno == ENOENT) {
      if (::mkdirat(at.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(launch_failed("create profile dir: " + errno_text(errno)));
      next = fs::UniqueFd(::openat(at.get(), name.c_str(), flags));
    }
    if (!next.valid()) {
      // Saved before fstatat can overwrite it. That call only chooses the message; the launch
      // fails in both cases.
      const int err = errno;
      struct stat st{};
      if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(launch_failed("managed browser profile must not contain symlink ancestors"));
      return std::unexpected(launch_failed("create profile dir: " + errno_text(err)));
    }
    // The last part but one: of three parts, the one at index 1. It is duplicated because `next`
    // moves on to become the parent of the following step.
    if (i + 2 == parts.size()) {
      out.automation_dir = fs::UniqueFd(::fcntl(next.get(), F_DUPFD_CLOEXEC, 0));
      if (!out.automation_dir.valid()) return std::unexpected(launch_failed("create profile dir: " + errno_text(errno)));
    }
    at = std::move(next);
  }
  out.profile_dir = std::move(at);
  return out;
}

Status prepare_browser_profile(const std::filesystem::path& profile) {
  auto home = home_dir();
  if (!home) return std::unexpected(launch_failed("no HOME / USERPROFILE"));
  const auto canonical_home = TRY(canonical(*home, "canonicalize home: "));
  // The path as spelled is searched for links up to the home; the directories above the home are
  // not judged.
  for (const auto& entry : path_and_ancestors(profile)) {
    if (same_path(entry, canonical_home)) break;
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0)
      return std::unexpected(launch_failed("inspect managed browser profile ancestor " + entry.string() + ": " +
                                           errno_text(errno)));
    if (S_ISLNK(st.st_mode))
      return std::unexpected(launch_failed("managed browser profile must not contain symlink ancestors"));
  }
  const auto canonical_profile = TRY(canonical(profile, "canonicalize managed browser profile: "));
  if (!below(canonical_profile, canonical_home) || same_path(canonical_profile, canonical_home))
    return std::unexpected(launch_failed("managed browser profile escaped the host home"));
  const uid_t euid = ::geteuid();
  // Covers the profile and each directory between it and the home, so the shared top directory
  // becomes private as well.
  for (const auto& dir : path_and_ancestors(canonical_profile)) {
    if (same_path(dir, canonical_home)) break;
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0)
      return std::unexpected(
          launch_failed("inspect managed browser profile directory " + dir.string() + ": " + errno_text(errno)));
    if (st.st_uid != euid)
      return std::unexpected(launch_failed("managed browser profile directories must be owned by the current user"));
    if (::chmod(dir.c_str(), 0700) != 0)
      return std::unexpected(
          launch_failed("restrict managed browser profile directory " + dir.string() + ": " + errno_text(errno)));
    // Read again because a file system may accept the chmod without keeping the mode. 0755 would
    // leave 055 under the mask and be refused; 0700 leaves 0.
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(launch_failed(errno_text(errno)));
    if ((st.st_mode & 077) != 0) return std::unexpected(launch_failed("managed browser profile permissions are not private"));
  }
  return {};
}

// The spelling of --user-data-dir must match the marker in end_left_browser, or a left browser is
// not recognised. "<-loopback>" removes Chromium's built-in proxy exemption for loopback
// addresses, and QUIC and unproxied WebRTC UDP are turned off because they would go around an HTTP
// proxy. DevTools runs over inherited descriptors, so no debugging port is opened.
std::vector<std::string> browser_launch_args(const std::filesystem::path& profile, const SocketAddress& proxy) {
  return {"--remote-debugging-pipe",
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

Status launch_browser_session(std::span<const std::filesystem::path> candidates) {
  std::lock_guard lock(launch_lock());
  // The check also drops a session that has died, which releases its owner lock; otherwise the new
  // launch would find the profile locked by this same process.
  if (live_browser_session()) return {};
  return launch_locked(candidates);
}

Status launch_browser_session() { return launch_browser_session(kBrowserCandidates); }

}  // namespace orrivel::browser_automation
