/*
 * Finds, downloads and installs a newer release of the AppImage. check() goes through the
 * endpoints in order, and ask() keeps the manifest of a newer release in offered_;
 * download_and_install() accepts only that version, so a check that offered it must come first. An
 * install passes the key, the size bound, the target file, the download, its length, the signature
 * and the signed file name before swap() touches the disk, and the first failure ends it with a
 * text. The free functions at the end parse versions and manifests and gather the Settings an
 * updater is built from.
 */
#include "lib/core/shell_updater.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "bridge/audit.h"
#include "bridge/billing.h"
#include "bridge/fsutil.h"
#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/minisign.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::shell_updater {
namespace {

using Error = std::unexpected<std::string>;

// Manifest and package requests differ only in time and body size; the other limits are shared
// here.
OutboundLimits limits_for(std::chrono::milliseconds timeout, std::uint64_t max_body) {
  OutboundLimits limits;
  limits.timeout = timeout;
  limits.max_response_body = max_body;
  limits.max_header_bytes = kStandaloneMaxHeaderBytes;
  limits.max_request_headers = kStandaloneMaxHeaders;
  limits.max_response_headers = 64;
  limits.max_redirects = 3;  // within the first request's origin: the pinned client's rule
  return limits;
}

std::expected<OutboundResponse, OutboundError> fetch(const std::string& url, const OutboundLimits& limits,
                                                     const OutboundNetwork& network) {
  // The lease comes first and is moved into the send: without one the call ends with the lease's
  // own error and no request goes out.
  auto lease = acquire_outbound_lease();
  if (!lease) return std::unexpected(lease.error());
  OutboundRequest request;
  request.url = url;
  return send_with_total_deadline(std::move(request), limits, std::move(*lease), network);
}

// Flattens the error to "code: message" for the manifest request. The download calls fetch
// directly, because download_failure_text needs the code and the message apart.
std::expected<OutboundResponse, std::string> get(const std::string& url, const OutboundLimits& limits,
                                                 const OutboundNetwork& network) {
  auto response = fetch(url, limits, network);
  if (!response) return Error(response.error().code + ": " + response.error().message);
  return std::move(*response);
}

// The install's caller reports every text that names a signature or a verification as a refused
// signature. A transport's own words can ("unable to verify the first certificate"), so a download
// failure is named by its fault, and the transport's text goes to the diagnostic line instead.
std::string download_failure_text(const OutboundError& error) {
  // Searching a lowercased copy catches "Verify" and "SIGNATURE" too, while the text passed on
  // keeps its own case.
  const std::string lower = text::ascii_lower(error.message);
  if (lower.find("signature") == std::string::npos && lower.find("verify") == std::string::npos)
    return error.code + ": " + error.message;
  std::fputs(("[updater] download failed: " + error.code + ": " + error.message + "\n").c_str(), stderr);
  if (error.code == "connection_failed")
    return "connection_failed: no trusted HTTPS connection to the release server (its certificate or handshake was "
           "refused)";
  return error.code + ": the transfer from the release server failed";
}

// The value of `name:` among a trusted comment's tab-separated fields.
std::optional<std::string_view> trusted_comment_field(std::string_view comment, std::string_view name) {
  // Looking for "file" in "timestamp:1<tab>file:a.AppImage", the first field does not match,
  // everything through the tab is dropped, and the second field gives "a.AppImage". The first
  // match wins.
  while (!comment.empty()) {
    const std::size_t tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    // The size test comes first so that the index of the colon is in range. The colon itself keeps
    // "file" from matching a field such as "filename:x"; "file:" with nothing behind it counts as
    // present and empty.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
      return field.substr(name.size() + 1);
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return std::nullopt;
}

// Empty text does not count as digits, so callers also reject a missing part, such as the middle
// of "1..3".
bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// RFC 3339 ("2026-12-01T10:00:00Z", "2026-12-01T12:00:00.5+02:00") to the form the pages show:
// date, time of day and UTC offset separated by single blanks.
std::optional<std::string> display_date(std::string_view t) {
  // Twenty characters are the shortest accepted form, nineteen for date and time plus a "Z", so
  // the fixed indexes here and t[19] below are in range.
  if (t.size() < 20 || !is_digits(t.substr(0, 4)) || t[4] != '-' || !is_digits(t.substr(5, 2)) || t[7] != '-' ||
      !is_digits(t.substr(8, 2)) || (t[10] != 'T' && t[10] != 't') || !is_digits(t.substr(11, 2)) || t[13] != ':' ||
      !is_digits(t.substr(14, 2)) || t[16] != ':' || !is_digits(t.substr(17, 2)))
    return std::nullopt;
  // Index 19 lies just behind the seconds, and a fraction moves it on. For
  // "2026-12-01T12:00:00.5+02:00" it becomes 21, which makes the clock "12:00:00.5" and the zone
  // "+02:00".
  std::size_t at = 19;
  if (t[at] == '.') {
    std::size_t end = t.find_first_not_of("0123456789", at + 1);
    // A point needs at least one digit behind it, and the digits must be followed by an offset.
    if (end == std::string_view::npos || end == at + 1) return std::nullopt;
    at = end;
  }
  const std::string_view clock = t.substr(11, at - 11);
  const std::string_view zone = t.substr(at);
  std::string offset;
  if (zone == "Z" || zone == "z") {
    offset = "+00:00";
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && is_digits(zone.substr(1, 2)) && zone[3] == ':' &&
             is_digits(zone.substr(4, 2))) {
    offset = std::string(zone);
  } else {
    return std::nullopt;
  }
  return fmt::format("{} {} {}", t.substr(0, 10), clock, offset);
}

// The search resumes behind the inserted text, so a value that contains the placeholder itself is
// not expanded again and the loop ends. The searched text must not be empty, since an empty one is
// found at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

class PinnedUpdater final : public updater::ShellUpdater {
 public:
  explicit PinnedUpdater(Settings settings) : s_(std::move(settings)) {}

  std::expected<std::optional<updater::OfferedRelease>, std::string> check() override {
    if (s_.endpoints.empty()) return Error("no update endpoint is configured");
    std::string last_error;
    for (const std::string& path : s_.endpoints) {
      // Only an error moves on to the next endpoint. "Nothing newer" is an answer too and ends the
      // loop; if every endpoint fails, the caller gets the last one's error.
      auto answer = ask(s_.origin + fill_endpoint(path, s_));
      if (answer) return answer;
      last_error = std::move(answer.error());
    }
    return Error(last_error);
  }

  std::expected<void, std::string> download_and_install(const updater::OfferedRelease& release) override {
    // The caller's release only has to match by version; URL, size and signature are taken from
    // the manifest that check() kept.
    if (!offered_ || offered_->version != release.version)
      return Error("install: v" + release.version + " is not the release this updater's check offered");
    const Manifest& m = *offered_;
    // The key first: without one nothing is downloaded, since nothing could be installed.
    auto key = minisign::parse_public_key_setting(s_.pubkey);
    if (!key)
      return Error(s_.pubkey.empty() ? "signature key: none is configured, so every update is refused as unsigned"
                                     : key.error().message);
    // Has to precede the download, because the declared size becomes the body limit of the fetch
    // below.
    if (m.size > kMaxReleaseBytes)
      return Error(fmt::format("download: the release declares {} bytes, more than the bound of {}", m.size,
                               kMaxReleaseBytes));
    auto target = TRY(target_file());

    auto response = fetch(m.url, limits_for(kDownloadTimeout, m.size), s_.network);
    if (!response) return Error("download: " + download_failure_text(response.error()));
    if (response->status != 200) return Error(fmt::format("download: HTTP {}", response->status));
    // Equality is required because a body shorter than declared stays within the fetch limit and
    // would otherwise reach the verifier.
    if (response->body.size() != m.size)
      return Error(fmt::format("download: received {} of the {} bytes the manifest declares", response->body.size(),
                               m.size));
    // The buffer verified here is the one swap() writes, so nothing is read back from disk in
    // between. Success yields the trusted comment, which the next step compares with the offered
    // version.
    auto comment = minisign::verify(response->body, m.signature, *key);
    if (!comment) return Error(comment.error().message);
    TRY(check_signed_file_name(*comment, m.version));
    return swap(target, response->body);
  }

  // Tests the key alone; the offer and the target file are examined when an install runs.
  bool can_install() const override { return minisign::parse_public_key_setting(s_.pubkey).has_value(); }

 private:
  // What swap() needs of the old file: its mode carries over to the new one, and device and inode
  // tell afterwards whether the path still leads to the old file.
  struct Target {
    std::filesystem::path path;
    mode_t mode = 0755;
    dev_t device = 0;  // the file being replaced
    ino_t inode = 0;
  };

  // The manifest's version is not signed; the trusted comment is. A release signed as an older
  // version (validly, once) and offered under a newer number is a downgrade, and refused.
  std::expected<void, std::string> check_signed_file_name(std::string_view comment, const std::string& version) const {
    const std::string expected = release_file_name(version, s_.arch);
    const std::optional<std::string_view> named = trusted_comment_field(comment, "file");
    // A missing field compares unequal to every name, so a comment without "file:" is refused as
    // well. For version 1.3.0 on x86_64 the one accepted name is "Orrivel-1.3.0-x86_64.AppImage".
    if (named == expected) return {};
    return Error(fmt::format("signature's trusted comment names {}, not the offered release {}",
                             named ? "file " + std::string(*named) : std::string("no file"), expected));
  }

  std::expected<std::optional<updater::OfferedRelease>, std::string> ask(const std::string& url) {
    auto response = get(url, limits_for(kManifestTimeout, kMaxManifestBytes), s_.network);
    if (!response) return Error("update endpoint: " + response.error());
    // An empty optional is a success meaning "nothing newer", unlike the error texts around it,
    // and keeps check() from asking further endpoints.
    if (response->status == 204) return std::nullopt;
    if (response->status != 200) return Error(fmt::format("update endpoint answered HTTP {}", response->status));
    auto manifest = parse_manifest(response->body);
    if (!manifest) return Error(manifest.error());
    // parse_manifest has already accepted this version, so `offered` holds a value and is
    // dereferenced without a test. The running version comes from the settings and is tested.
    auto offered = parse_version(manifest->version);
    auto running = parse_version(s_.current_version);
    // An endpoint that offers the running release or an older one offers nothing.
    if (!running || !(*offered > *running)) return std::nullopt;
    offered_ = std::move(*manifest);
    return updater::OfferedRelease{offered_->version, offered_->notes, offered_->pub_date};
  }

  // The real file behind the AppImage's path: a link is followed, so the rename replaces the file
  // and not the link.
  std::expected<Target, std::string> target_file() const {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(s_.appimage, ec);
    if (ec) return Error("install: " + s_.appimage.string() + ": " + ec.message());
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return Error("install: " + real.string() + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Error("install: " + real.string() + " is not a regular file");
    // The mask drops the file-type bits and keeps the permission, set-id and sticky bits.
    return Target{real, static_cast<mode_t>(st.st_mode & 07777), st.st_dev, st.st_ino};
  }

  static std::expected<void, std::string> swap(const Target& target, std::string_view bytes) {
    fs::DurableWrite options;
    // The temporary file lies beside the target because a rename cannot cross file systems. For
    // "/opt/Orrivel.AppImage" its name begins ".Orrivel.AppImage.update-", the start
    // is_update_temp_name looks for when leftovers are swept, so the two must change together.
    options.temp_path = target.path.parent_path() / ("." + target.path.filename().string() + ".update-" + random_hex(8));
    options.mode = target.mode;
    options.exclusive = true;
    if (auto written = fs::write_durable(target.path, bytes, options); !written) {
      ::unlink(options.temp_path.c_str());  // kept by a failed rename; nothing else needs it
      // The directory is flushed after the rename: when only that failed, the release is already
      // in place and is what the relaunch runs. Should a crash bring the old file back (whole), the
      // next start sees the version that did not advance.
      struct stat now {};
      // Another device or inode at the path means the rename took place, so the install counts as
      // done. The same pair means the old file is still there, and the error is returned.
      if (::stat(target.path.c_str(), &now) == 0 && (now.st_dev != target.device || now.st_ino != target.inode)) {
        std::fputs(("[updater] the release is in place, but " + written.error().message + "\n").c_str(), stderr);
        return {};
      }
      return Error("install: " + written.error().message);
    }
    return {};
  }

  Settings s_;
  // Set by ask() when it finds a newer release; while it is empty, download_and_install() refuses
  // every release.
  std::optional<Manifest> offered_;
};

}  // namespace

std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::size_t end = i + 1 < parts.size() ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(0, end);
    // Leading zeros are refused, so a version has a single spelling: "1.0.3" passes and "1.02.3"
    // does not. The install and the signed file name compare versions as text and depend on that.
    if (!is_digits(digits) || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    // The text is known to be digits by now, so what can still fail is a number too large for 64
    // bits.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    // No dot follows the last part, so end + 1 would reach past the text; the minimum keeps the
    // removal in range.
    text.remove_prefix(std::min(text.size(), end + 1));
  }
  return parts;
}

std::expected<Manifest, std::string> parse_manifest(std::string_view body) {
  auto value = orrivel::json::parse_strict(body);
  if (!value) return Error("manifest: " + value.error().message);
  if (!value->is_object()) return Error("manifest: not a JSON object");
  // This reader and the optional one below put the field's name before the message, so a bad field
  // is reported as "manifest: url: ...".
  auto text = [&](std::string_view key) -> std::expected<std::string, std::string> {
    auto field = orrivel::json::read_field<std::string>(*value, key);
    if (!field) return Error(fmt::format("manifest: {}: {}", key, field.error().message));
    return *field;
  };
  auto optional_text = [&](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
    auto field = orrivel::json::read_optional_field<std::string>(*value, key);
    if (!field) return Error(fmt::format("manifest: {}: {}", key, field.error().message));
    return field->value;
  };
  Manifest m;
  m.version = TRY(text("version"));
  if (!parse_version(m.version)) return Error("manifest: version " + m.version + " is not MAJOR.MINOR.PATCH");
  m.notes = TRY(optional_text("notes"));
  // An absent date is accepted and stays empty, but one that is present and malformed fails the
  // whole manifest.
  if (auto date = TRY(optional_text("pub_date"))) {
    m.pub_date = display_date(*date);
    if (!m.pub_date) return Error("manifest: pub_date " + *date + " is not an RFC 3339 time");
  }
  m.url = TRY(text("url"));
  auto size = orrivel::json::read_field<std::uint64_t>(*value, "size");
  if (!size) return Error("manifest: size: " + size.error().message);
  if (*size == 0) return Error("manifest: size: a release has at least one byte");
  m.size = *size;
  m.signature = TRY(text("signature"));
  return m;
}

std::string release_file_name(std::string_view version, std::string_view arch) {
  return fmt::format("Orrivel-{}-{}.AppImage", version, arch);
}

// A placeholder may occur several times or not at all; braces around another name stay as written.
std::string fill_endpoint(std::string_view path, const Settings& settings) {
  std::string out(path);
  replace_all(out, "{{target}}", settings.target);
  replace_all(out, "{{arch}}", settings.arch);
  replace_all(out, "{{current_version}}", settings.current_version);
  return out;
}

std::expected<std::filesystem::path, std::string> running_appimage() {
  const char* appimage = std::getenv("APPIMAGE");
  if (!appimage || !*appimage) return Error("APPIMAGE names no file");
  const std::string refused = fmt::format("APPIMAGE {} is not the image this program runs from", appimage);
  const char* appdir = std::getenv("APPDIR");
  if (!appdir || !*appdir) return Error(refused + ": APPDIR is not set");
  std::error_code ec;
  // /proc/self/exe is a link to the running binary. Resolving both it and APPDIR keeps links in
  // either path from upsetting the comparison.
  const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return Error(refused + ": /proc/self/exe: " + ec.message());
  const std::filesystem::path mount = std::filesystem::canonical(appdir, ec);
  if (ec) return Error(fmt::format("{}: APPDIR {}: {}", refused, appdir, ec.message()));
  // Whole path components: "/tmp/.mount_Orriv" does not hold "/tmp/.mount_OrrivXYZ/AppRun".
  auto [in_mount, in_exe] = std::mismatch(mount.begin(), mount.end(), exe.begin(), exe.end());
  // The mount path must be used up while the program's path still has parts left: "/tmp/.mount_A"
  // holds "/tmp/.mount_A/usr/bin/app", but not itself.
  if (in_mount != mount.end() || in_exe == exe.end())
    return Error(fmt::format("{}: it runs from {}, outside APPDIR {}", refused, exe.string(), mount.string()));
  // Returned as the variable gives it; target_file() resolves links when an install needs the real
  // file.
  return std::filesystem::path(appimage);
}

std::expected<Settings, std::string> settings_for_this_install(std::vector<std::string> endpoints, std::string pubkey) {
  Settings s;
  s.endpoints = std::move(endpoints);
  s.pubkey = std::move(pubkey);
  auto origin = maker_service_origin();
  if (!origin) return Error(origin.error().message);
  s.origin = std::move(*origin);
  s.appimage = TRY(running_appimage());
  s.current_version = app_version;
  struct utsname machine {};
  // The machine name, such as "x86_64", also goes into the file name a signature must carry. If
  // uname fails, it stays empty.
  if (::uname(&machine) == 0) s.arch = machine.machine;
  return s;
}

std::unique_ptr<updater::ShellUpdater> make_updater(Settings settings) {
  return std::make_unique<PinnedUpdater>(std::move(settings));
}

}  // namespace orrivel::shell_updater
