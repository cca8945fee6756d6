// The desktop shell's updater for an AppImage install: asks the update endpoint for the release
// manifest (docs/updates.md) over the pinned HTTPS client, downloads the offered package within
// the size the manifest declares, verifies its minisign signature against the configured key, and
// only then swaps the AppImage file: a new file beside it, flushed, renamed over it, and the
// directory flushed, so a crash or a failure at any step leaves the old file whole.
//
// The restart is not part of it: the desktop hands the updater and its relaunch operation to the
// care module together (updater::set_updater_host).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/endpoint_validation.h"
#include "bridge/updater.h"

namespace orrivel::shell_updater {

// A package larger than this is refused before it is downloaded; the download itself is bounded
// by the size its manifest declares.
inline constexpr std::uint64_t kMaxReleaseBytes = 512ull << 20;  // 512 MiB
inline constexpr std::uint64_t kMaxManifestBytes = 64u << 10;    // 64 KiB
inline constexpr std::chrono::milliseconds kManifestTimeout{30'000};
inline constexpr std::chrono::milliseconds kDownloadTimeout{20 * 60'000};

struct Settings {
  // The application configuration's update endpoints: paths on `origin` with the placeholders
  // {{target}}, {{arch}} and {{current_version}}; tried in order until one answers.
  std::vector<std::string> endpoints;
  // The base64 of a minisign public key file. Empty: every update is refused as unsigned.
  std::string pubkey;
  std::string origin;                // "https://host[:port]", no path
  std::filesystem::path appimage;    // the file an install replaces
  std::string current_version;
  std::string target = "linux";
  std::string arch;                  // the machine's processor architecture (uname)
  OutboundNetwork network = OutboundNetwork::system();
};

// The release manifest the endpoint answers with HTTP 200 (HTTP 204: nothing newer).
struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as the pages show it: "2026-12-01 10:00:00 +00:00"
  std::string url;
  std::uint64_t size = 0;
  std::string signature;  // the minisign signature file's text
};
// Errors as texts beginning "manifest: ".
std::expected<Manifest, std::string> parse_manifest(std::string_view body);

// Dotted version numbers "MAJOR.MINOR.PATCH"; none for anything else.
std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text);

// The file name a release's signature must name in its trusted comment's "file:" field:
// "Orrivel-<version>-<arch>.AppImage".
std::string release_file_name(std::string_view version, std::string_view arch);

// The endpoint path with its placeholders filled.
std::string fill_endpoint(std::string_view path, const Settings& settings);

// The AppImage this program runs from: the file APPIMAGE names, provided this program lies inside
// APPDIR, where that image is mounted. Every program started from an AppImage inherits both, so a
// program installed otherwise and started from another application's AppImage would otherwise
// take that application's image for its own, to replace with a release and to relaunch.
std::expected<std::filesystem::path, std::string> running_appimage();

// The updater of the running install: the configuration's endpoints and key, the maker's service
// origin (maker_service_origin), the AppImage this program runs from (running_appimage), the
// running version, this machine's architecture and the system network. Fails when the origin
// setting is not usable or there is no such AppImage.
std::expected<Settings, std::string> settings_for_this_install(std::vector<std::string> endpoints, std::string pubkey);

// The updater the care module drives. Check errors name the endpoint's failure; install errors
// begin "download: ", "install: " or (from the verifier) "signature", and only those of the
// signature name a signature or a verification. A release whose signature's trusted comment does
// not name release_file_name(its manifest version, the architecture) is refused as a signature
// failure.
std::unique_ptr<updater::ShellUpdater> make_updater(Settings settings);

}  // namespace orrivel::shell_updater
