#include "bridge/launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>

#include "bridge/browser_automation.h"
#include "bridge/input_halt.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"
#include "lib/core/commands.h"

namespace orrivel::launcher {
namespace {

namespace fsys = std::filesystem;

constexpr std::array<std::string_view, 22> kRefusedLaunchApps{
    "terminal",     "iterm",           "iterm2",     "warp",  "alacritty",  "kitty",
    "hyper",        "wezterm",         "ghostty",    "xterm", "console",    "script editor",
    "automator",    "windows terminal", "command prompt", "cmd", "powershell", "windows powershell",
    "powershell 7", "registry editor", "wsl",        "ubuntu"};

constexpr std::string_view kSignatureManifest = "Contents/_CodeSignature/CodeResources";
constexpr std::string_view kPropertyList = "Contents/Info.plist";
constexpr std::string_view kSystemPackageDir = "/usr/bin";
constexpr std::string_view kPlatformUnsupported = "launching is macOS + Windows only";

ErrorRecord refused_with_errno(std::string_view what, int err) {
  return refused_error(std::string(what) + errno_text(err));
}

// The path itself, then each parent up to the root; a relative path's chain ends with "".
template <class Visit>
bool walk_up(const fsys::path& path, Visit&& visit) {
  fsys::path current = path;
  while (true) {
    if (!visit(current)) return false;
    if (current.empty()) return true;
    fsys::path parent = current.parent_path();
    if (parent == current) return true;
    current = std::move(parent);
  }
}

Result<std::string> canonical_text(const fsys::path& path, std::string_view what) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(refused_with_errno(what, errno));
  return std::string(resolved.get());
}

bool is_regular_following_links(const fsys::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool under_system_package_dir(std::string_view canonical) {
  if (!canonical.starts_with(kSystemPackageDir)) return false;
  return canonical.size() == kSystemPackageDir.size() || canonical[kSystemPackageDir.size()] == '/';
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// No lease on this platform ends the launch with the text for why.
Status take_launch_lease() {
  auto lease = try_acquire_outbound_lease(LeaseForm::halt_bound);
  if (!lease) return fail(launcher_cancelled_error(lease.error() == LeaseCancelReason::halted));
  return {};
}

// The gate's refusal is reported as invalid arguments, as the platforms that do open a browser
// report it; the URL is not looked at while the gate refuses.
Result<nlohmann::json> open_url_in_default_browser(const std::string& url) {
  if (auto gate = effect_gate(); !gate) return fail("invalid_args", gate.error().message);
  TRY(browser_automation::validate_browser_url(url));
  TRY(take_launch_lease());
  return fail("platform_unsupported", std::string(kPlatformUnsupported));
}

Result<nlohmann::json> launch_approved_app(const LaunchFacts& captured) {
  const LaunchFacts fresh = TRY(check_launch_target(captured.appName, fsys::path(captured.canonicalLaunchPath)));
  if (fresh != captured) return fail(refused_error("application identity changed after executable preflight"));
  TRY(take_launch_lease());
  return fail("platform_unsupported", std::string(kPlatformUnsupported));
}

}  // namespace

std::string_view trust_name(LaunchTrust trust) {
  return trust == LaunchTrust::protected_signed ? "protected_signed" : "unverified";
}

nlohmann::ordered_json launch_facts_json(const LaunchFacts& f) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["appName"] = f.appName;
  out["canonicalLaunchPath"] = f.canonicalLaunchPath;
  out["identityPath"] = f.identityPath;
  out["sha256"] = f.sha256;
  out["trust"] = trust_name(f.trust);
  out["publisher"] = f.publisher ? nlohmann::ordered_json(*f.publisher) : nlohmann::ordered_json(nullptr);
  return out;
}

bool is_refused_launch_app(std::string_view name) {
  const std::string lower = text::ascii_lower(text::trim(name));
  return std::find(kRefusedLaunchApps.begin(), kRefusedLaunchApps.end(), lower) != kRefusedLaunchApps.end();
}

ErrorRecord refused_error(std::string message) { return ErrorRecord{"refused", std::move(message)}; }

Result<LaunchFacts> inspect_launch_target(std::string app_name, fsys::path path) {
  // 1. No link anywhere on the way, the target included.
  std::optional<ErrorRecord> walk_error;
  walk_up(path, [&](const fsys::path& visited) {
    struct stat st {};
    if (::lstat(visited.c_str(), &st) != 0) {
      walk_error = refused_with_errno("inspect application path ancestor: ", errno);
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      walk_error = refused_error("application path must not contain symlink ancestors");
      return false;
    }
    return true;
  });
  if (walk_error) return fail(std::move(*walk_error));

  // 2.-4. The canonical target and the file that identifies it.
  const std::string canonical = TRY(canonical_text(path, "canonicalize application path: "));
  struct stat target {};
  fsys::path identity = canonical;
  if (::stat(canonical.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
    const fsys::path manifest = fsys::path(canonical) / kSignatureManifest;
    identity = is_regular_following_links(manifest) ? manifest : fsys::path(canonical) / kPropertyList;
  }
  const std::string identity_path = TRY(canonical_text(identity, "resolve application identity file: "));

  // 5.-7. A bounded regular file, opened read-only.
  struct stat st {};
  if (::stat(identity_path.c_str(), &st) != 0) return fail(refused_with_errno("inspect application identity: ", errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxIdentityBytes)
    return fail(refused_error("application identity must be a bounded regular file"));
  const Descriptor fd(::open(identity_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(refused_with_errno("open application identity: ", errno));

  // 8. One streaming pass; a file that grew past the bound since its status was read is refused
  // as the status would have refused it.
  auto digest = sha256_hex_of_descriptor(fd.get(), kMaxIdentityBytes, ReadInterrupts::fail);
  if (!digest) {
    if (digest.error().too_large) return fail(refused_error("application identity must be a bounded regular file"));
    return fail(refused_with_errno("hash application identity: ", digest.error().err));
  }

  // 9.-10.
  LaunchFacts facts;
  facts.appName = std::move(app_name);
  facts.canonicalLaunchPath = text::lossy_utf8(canonical);
  facts.identityPath = text::lossy_utf8(identity_path);
  facts.sha256 = std::move(digest->hex);
  if (under_system_package_dir(canonical) && is_root_owned_system_path(canonical)) {
    facts.trust = LaunchTrust::protected_signed;
    facts.publisher = std::string(kSystemPublisher);
  }
  return facts;
}

Result<LaunchFacts> check_launch_target(std::string_view app_name, const fsys::path& path) {
  return inspect_launch_target(std::string(app_name), path);
}

bool is_root_owned_system_path(const fsys::path& path) {
  return walk_up(path, [](const fsys::path& visited) {
    struct stat st {};
    if (::lstat(visited.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  });
}

std::vector<InstalledApp> installed_applications() { return {}; }

std::vector<std::string> list_launchable_apps() {
  std::vector<std::string> names;
  for (InstalledApp& app : installed_applications())
    if (!is_refused_launch_app(app.name)) names.push_back(std::move(app.name));
  return names;
}

ErrorRecord launcher_cancelled_error(bool halted) {
  return ErrorRecord{"input_cancelled", halted ? "launcher operation terminated by global halt"
                                               : "launcher operation cancelled because its execution lease expired"};
}

Result<nlohmann::json> apps_list_tool(const local_tool_host::HostPin& pin) {
  return run_launcher_work(pin, "apps.list", []() -> Result<nlohmann::json> {
    const std::vector<std::string> names = list_launchable_apps();
    return nlohmann::json{{"apps", names}, {"count", names.size()}};
  });
}

Result<nlohmann::json> browser_open_tool(const local_tool_host::HostPin& pin, std::string url) {
  return run_launcher_work(pin, "browser.open", [url = std::move(url)] { return open_url_in_default_browser(url); });
}

Result<nlohmann::json> apps_launch_tool(const local_tool_host::HostPin& pin, LaunchFacts captured) {
  return run_launcher_work(pin, "apps.launch.approved",
                           [captured = std::move(captured)] { return launch_approved_app(captured); });
}

void register_launcher_commands(commands::CommandRegistry& registry) {
  registry.add({"apps_list", {}, [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return commands::Answer(list_launchable_apps());
                }});
}

}  // namespace orrivel::launcher
