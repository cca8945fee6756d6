// The updater of an AppImage install end to end: the shell's updater asks a loopback HTTPS update
// service (trusted through a test CA) for the manifest, downloads the release, checks it against a
// minisign key made for the test and swaps a copy of an executable that APPIMAGE names; the app
// commands answer, audit and tell the pages as they do in the application.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "bridge/input_halt.h"
#include "bridge/updater.h"
#include "lib/core/commands.h"
#include "lib/core/shell.h"
#include "lib/core/shell_updater.h"
#include "signing.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::updater_test {
namespace {

using nlohmann::json;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::read_file;
using testing::ScopedEnv;

// Drives the updater's check and install through a fixture that owns two local TLS servers, a
// signing key and a scratch home, then inspects what is left behind: the image's bytes and inode,
// the names in its folder, the audit log, the page events and a restart counter. The served
// manifest and package live in one shared object, which the server's handler reads under a lock
// while a request is answered. Updaters come from a factory registered in SetUp, which builds
// their settings from the fixture's members as they stand at that moment. TearDown withdraws that
// factory before those members go away.
constexpr char kHost[] = "updates.orrivel.test";
constexpr char kStrangerHost[] = "mirror.orrivel.test";  // its certificate's signature is broken
constexpr char kManifestTarget[] = "/api/orrivel/updates/linux-x86_64/0.2.76";
// The file name here lacks the "-x86_64" that the signature's trusted comment carries, so the name
// a release is checked against cannot be the last part of this path.
constexpr char kReleaseTarget[] = "/releases/Orrivel-0.2.77.AppImage";

bool test_loopback(const IpAddress& ip) { return ip == IpAddress::v4(127, 0, 0, 1); }

// What the service answers: the manifest's members and how the package itself is sent.
struct Service {
  // 200 sends the manifest as the body; another value sends that status with no body set, which is
  // how a test gets a 204 or a 503.
  int manifest_status = 200;
  json manifest;
  // Called with the complete release for each package request, so a replacement can cut it, pad it
  // or write the raw reply itself.
  std::function<HttpResponse(const std::string& release)> package = [](const std::string& release) {
    HttpResponse r;
    r.body = release;
    return r;
  };
};

class UpdaterEndToEnd : public testing::TempHomeTest {
 protected:
  // The order matters: the executable and the release must exist before the manifest is filled in,
  // because its size and signature are computed from the release bytes.
  void SetUp() override {
    release_halt();
    // The shell is handed the address of a fixture member, so the recorder has to stay registered
    // no longer than the fixture lives.
    shell::set_app(&pages);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file("/bin/true", appimage);
    // Set explicitly because the install test expects exactly these bits on the file that replaces
    // this one.
    std::filesystem::permissions(appimage, std::filesystem::perms(0755));
    original = read_file(appimage);
    ASSERT_FALSE(original.empty());
    // The length 15 is the leading NUL plus the 14 characters of "release 0.2.77"; without it the
    // string would end at the NUL and add nothing. The suffix also keeps the release different
    // from the original where /bin/true and /bin/false hold the same bytes.
    release = read_file("/bin/false") + std::string("\0release 0.2.77", 15);
    service.manifest = {{"version", "0.2.77"},
                        {"notes", "Faster start"},
                        {"pub_date", "2026-12-01T10:00:00Z"},
                        {"url", server.url(kReleaseTarget)},
                        {"size", release.size()},
                        {"signature", signer.sign(release)}};
    // Targets are compared whole, so a release path with anything appended falls through to the
    // 404. The lock spans the whole answer, so an edit made through serve() is seen either
    // completely or not at all.
    server.set_handler([this](const HttpRequest& request) {
      std::lock_guard lock(mutex);
      if (request.target == kManifestTarget) {
        HttpResponse r;
        r.status = service.manifest_status;
        if (r.status == 200) r.body = service.manifest.dump();
        return r;
      }
      if (request.target == kReleaseTarget) return service.package(release);
      HttpResponse missing;
      missing.status = 404;
      return missing;
    });
    // The factory calls settings() each time it runs, so a changed key takes effect with the next
    // updater made. The second callback only counts, which lets a test observe a restart without
    // one taking place.
    updater::set_updater_host({[this]() -> std::expected<std::unique_ptr<updater::ShellUpdater>, std::string> {
                                 return shell_updater::make_updater(settings());
                               },
                               [this] { ++restarts; }});
  }
  // Both registrations refer to this fixture, one through the captured this and one through the
  // address of pages. They must be gone before the members are destroyed.
  void TearDown() override {
    updater::set_updater_host({});
    shell::set_app(nullptr);
  }

  shell_updater::Settings settings() {
    shell_updater::Settings s;
    // Joined to the origin below. For this install the placeholders have to become linux, x86_64
    // and 0.2.76, giving the path the handler knows as kManifestTarget.
    s.endpoints = {"/api/orrivel/updates/{{target}}-{{arch}}/{{current_version}}"};
    s.pubkey = pubkey;
    s.origin = "https://" + std::string(kHost) + ":" + std::to_string(server.port());
    s.appimage = appimage;
    s.current_version = "0.2.76";
    s.arch = "x86_64";
    // The ports are copied into the resolver, so the network object holds no reference to the
    // fixture.
    const int port = server.port();
    const int stranger_port = stranger.port();
    s.network = OutboundNetwork(
        [port, stranger_port](const std::string& host,
                              std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
          if (host != kHost && host != kStrangerHost) return std::unexpected("unknown test name " + host);
          return std::vector<SocketAddress>{
              {IpAddress::v4(127, 0, 0, 1), static_cast<std::uint16_t>(host == kHost ? port : stranger_port)}};
        },
        &test_loopback, TlsTrust::pem_roots(ca.cert_pem()));
    return s;
  }

  // The edit runs with the handler's lock held. It must not call serve() again, because the mutex
  // is not recursive.
  void serve(const std::function<void(Service&)>& edit) {
    std::lock_guard lock(mutex);
    edit(service);
  }
  // Counts requests by path prefix whatever the answer was, so a 404 or a cut-off reply counts
  // too. Requests to the stranger server are not included, as only the main server's record is
  // read.
  std::size_t package_requests() const {
    std::size_t n = 0;
    for (const HttpRequest& r : server.requests()) n += r.target.starts_with("/releases/");
    return n;
  }
  // Treats the log as one JSON object per line and returns the kinds in the order written. A line
  // that is not JSON makes the parser throw, which fails the test.
  std::vector<std::string> audit_kinds() const {
    std::vector<std::string> out;
    std::string text = read_file(home.state_dir() / "audit.log.jsonl");
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      // When the last line has no newline, end is npos and the length becomes huge; substr then
      // stops at the end of the text, so that line is still read.
      out.push_back(json::parse(text.substr(at, end - at))["kind"]);
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }
  // Directory order is unspecified. The callers expect a single name, so this does not matter to
  // them; a test that expects two would have to sort.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
  }
  // Tells a replaced file from a rewritten one: a new file renamed over the path brings its own
  // inode, while writing in place keeps the old one.
  static ino_t inode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
  }

  // Members are built in declaration order and the later ones use the earlier: both servers take
  // the address of ca, pubkey needs signer, and appimage needs folder. Keep that order when adding
  // to them.
  testing::TestCa ca;
  testing::LoopbackServer server{{.tls = &ca, .names = {kHost}}};
  // It shares the CA and the address with the main server and its name resolves, so a refused
  // connection comes from the broken certificate signature and not from a failed lookup.
  testing::LoopbackServer stranger{{.tls = &ca, .names = {kStrangerHost}, .broken_leaf_signature = true}};
  TestSigner signer;
  // Kept apart from signer so that a test can blank the configured key while the release stays
  // signed.
  std::string pubkey = signer.setting();
  std::filesystem::path folder = home.path() / "Applications";
  std::filesystem::path appimage = folder / "Orrivel.AppImage";
  // settings() sets the path directly, whereas settings_for_this_install is given no path and has
  // to take it from this variable.
  ScopedEnv appimage_env{"APPIMAGE", appimage.string()};
  std::string original, release;
  // Guards service, which the test body edits and the server's handler reads.
  std::mutex mutex;
  Service service;
  shell::RecordingShell pages;
  std::atomic<int> restarts{0};
};

// Goes through the command registry, so the JSON that the pages receive is tested together with
// the swap itself.
TEST_F(UpdaterEndToEnd, ASignedReleaseReplacesTheFileAndRestarts) {
  const auto& commands = commands::registry();
  auto check = commands.invoke("updater_check", json::object());
  ASSERT_TRUE(check) << check.error().message;
  // Compared as text, so the spelling and order of the members are fixed as well. The manifest's
  // 2026-12-01T10:00:00Z has to come out as 2026-12-01 10:00:00 +00:00.
  EXPECT_EQ(check->dump(), R"({"updateAvailable":true,"currentVersion":"0.2.76","availableVersion":"0.2.77",)"
                           R"("notes":"Faster start","pubDate":"2026-12-01 10:00:00 +00:00"})");
  // A check reads the manifest only; the package is not requested before the install.
  EXPECT_EQ(package_requests(), 0u);

  const ino_t before = inode(appimage);
  // The running program keeps the file it was started from: an open descriptor still reads it.
  const int running = ::open(appimage.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  auto installed = commands.invoke("updater_install", json::object());
  ASSERT_TRUE(installed) << installed.error().kind << ": " << installed.error().message;
  EXPECT_EQ(installed->dump(), R"({"relaunching":true,"installedVersion":"0.2.77"})");
  // Read straight after invoke returns, so the restart must have been asked for by then, and only
  // once.
  EXPECT_EQ(restarts.load(), 1);

  EXPECT_EQ(read_file(appimage), release);
  // A new inode shows that another file was moved over the path. Writing into the old file would
  // also change what the open descriptor reads below.
  EXPECT_NE(inode(appimage), before);
  EXPECT_EQ(std::filesystem::status(appimage).permissions(), std::filesystem::perms(0755));
  // No temporary file or backup may stay beside the image.
  EXPECT_EQ(folder_names(), std::vector<std::string>{"Orrivel.AppImage"});
  std::string old(original.size(), '\0');
  EXPECT_EQ(::pread(running, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
  EXPECT_EQ(old, original);
  ::close(running);

  // The install looks up the manifest again but adds no second check line, so the log holds one
  // line for the check and two for the install.
  EXPECT_EQ(audit_kinds(), (std::vector<std::string>{"update.check.found", "update.install.starting",
                                                     "update.install.ok"}));
  auto events = pages.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].name, "update.install.ok");
  EXPECT_EQ(events[2].payload, (json{{"installed_version", "0.2.77"}}));
  for (const HttpRequest& r : server.requests()) EXPECT_EQ(r.method, "GET");
}

TEST_F(UpdaterEndToEnd, NothingNewerIsNoUpdate) {
  const std::function<void(Service&)> answers[] = {
      [](Service& s) { s.manifest_status = 204; },
      [](Service& s) { s.manifest["version"] = "0.2.76"; },
      [](Service& s) { s.manifest["version"] = "0.1.999"; },
  };
  for (const auto& answer : answers) {
    serve(answer);
    auto check = updater::check_for_update();
    ASSERT_TRUE(check) << check.error().message;
    // To the check, having nothing to offer is a successful answer; the install turns the same
    // situation into an error.
    EXPECT_FALSE(check->updateAvailable);
    EXPECT_EQ(updater::install_update().error(),
              (ErrorRecord{"install_failed", "no update available; maybe the check raced a new release?"}));
  }
  // A failing service must not pass for "no update", so a 503 is an error where a 204 is not.
  serve([](Service& s) { s.manifest_status = 503; });
  EXPECT_EQ(updater::check_for_update().error(), (ErrorRecord{"check_failed", "update endpoint answered HTTP 503"}));
  serve([](Service& s) {
    // The 503 set above would otherwise still be served, and the manifest would never be read.
    s.manifest_status = 200;
    s.manifest.erase("size");
  });
  EXPECT_EQ(updater::check_for_update().error(), (ErrorRecord{"check_failed", "manifest: size: missing field `size`"}));
  // Checks that find nothing, checks that fail and installs with nothing to install leave no audit
  // line.
  EXPECT_TRUE(audit_kinds().empty());
  EXPECT_EQ(read_file(appimage), original);
}

// Every refused install leaves the file as it was, asks for no restart, and says why in the audit
// line and the page event of its kind.
TEST_F(UpdaterEndToEnd, ARefusedReleaseLeavesTheFileByteIdentical) {
  // Eight bytes longer than what is served, so a signature over it is well formed and made by the
  // right key, yet belongs to other bytes.
  const std::string other_release = release + "tampered";
  struct Case {
    const char* name;
    std::function<void(Service&)> serve;
    // Makes the loop blank the configured key for this case.
    bool unsigned_install = false;
    // An empty message means that only the kind is compared, for texts that contain a random key
    // id or that are checked through detail_start.
    ErrorRecord error;
    std::string audit_kind;
    // Only the beginning of the detail is compared, because the rest may vary between runs or
    // libraries.
    std::string detail_start;
    // Whether the main server must see a package request. It is false where the refusal comes
    // first, as with no key or a declared size of 536870913 against the bound of 536870912 (512 *
    // 1024 * 1024), and also for the stranger's URL, whose requests that server does not record.
    bool downloads = true;
  };
  const Case cases[] = {
      {"a signature over other bytes",
       [&](Service& s) { s.manifest["signature"] = signer.sign(other_release); }, false,
       {"signature_verification_failed", "signature does not match the release"}, "update.install.signature_mismatch",
       "signature does not match the release"},
      {"a signature by another key",
       [&](Service& s) {
         // A sound signature over the right bytes, but from another key pair with its own random
         // id. The refusal therefore names the key id and not the content. This local hides the
         // fixture's server of the same name.
         TestSigner stranger;
         s.manifest["signature"] = stranger.sign(release);
       },
       false, {"signature_verification_failed", ""}, "update.install.signature_mismatch", "signature key id "},
      {"a download from a server whose certificate the client refuses",
       [&](Service& s) { s.manifest["url"] = stranger.url(kReleaseTarget); }, false,
       {"install_failed", "install returned Err"}, "update.install.failed", "download: connection_failed: ", false},
      // Validly signed once, as an older release; offered now under a newer number.
      {"an older signed release under a newer manifest version",
       [&](Service& s) {
         // The configured key signed exactly the bytes on offer, so the signature itself holds.
         // Only the file name in the trusted comment, 0.2.70 against the offered 0.2.77, shows the
         // mismatch; without that comparison an old release could be installed as a new one.
         s.manifest["signature"] =
             signer.sign(release, {.trusted_comment = "timestamp:1760000000\tfile:Orrivel-0.2.70-x86_64.AppImage\thashed"});
       },
       false,
       {"signature_verification_failed", "signature's trusted comment names file Orrivel-0.2.70-x86_64.AppImage, not "
                                         "the offered release Orrivel-0.2.77-x86_64.AppImage"},
       "update.install.signature_mismatch", "signature's trusted comment names file Orrivel-0.2.70"},
      {"a signature that names no file",
       [&](Service& s) { s.manifest["signature"] = signer.sign(release, {.trusted_comment = "timestamp:1765000000"}); },
       false, {"signature_verification_failed", ""}, "update.install.signature_mismatch",
       "signature's trusted comment names no file"},
      {"no key configured", [](Service&) {}, true,
       {"signature_verification_failed", "signature key: none is configured, so every update is refused as unsigned"},
       "update.install.signature_mismatch", "signature key: none is configured", false},
      {"a download cut off mid-body",
       [](Service& s) {
         s.package = [](const std::string& release) {
           HttpResponse r;
           // The header promises the full size but half of the bytes follow, so the connection
           // ends inside the body and the failure is one of reading, not of comparing sizes.
           r.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(release.size()) +
                   "\r\nConnection: close\r\n\r\n" + release.substr(0, release.size() / 2);
           return r;
         };
       },
       false, {"install_failed", "install returned Err"}, "update.install.failed", "download: response_read_failed: "},
      {"a body shorter than the manifest says",
       [](Service& s) {
         s.package = [](const std::string& release) {
           HttpResponse r;
           // A complete reply that is one byte short of the manifest's size, so only the
           // comparison with the manifest can catch it.
           r.body = release.substr(0, release.size() - 1);
           return r;
         };
       },
       false, {"install_failed", "install returned Err"}, "update.install.failed", "download: received "},
      {"a body longer than the manifest says",
       [](Service& s) {
         s.package = [](const std::string& release) {
           HttpResponse r;
           // Four bytes too many are already "too large": the limit for the reply is the size the
           // manifest declares, not the much higher general bound.
           r.body = release + "more";
           return r;
         };
       },
       false, {"install_failed", "install returned Err"}, "update.install.failed", "download: response_too_large: "},
      {"a body streamed past the declared size without a length",
       [](Service& s) {
         s.package = [](const std::string& release) {
           HttpResponse r;
           // The first chunk completes the release and the second goes 4096 bytes past it. With no
           // length announced, the limit has to be applied while the body is being read.
           r.chunks = {release, std::string(4096, 'x')};
           return r;
         };
       },
       false, {"install_failed", "install returned Err"}, "update.install.failed", "download: response_too_large: "},
      {"a release declared beyond the bound",
       [](Service& s) { s.manifest["size"] = shell_updater::kMaxReleaseBytes + 1; }, false,
       {"install_failed", "install returned Err"}, "update.install.failed",
       "download: the release declares 536870913 bytes, more than the bound of 536870912", false},
      {"the package missing", [](Service& s) { s.manifest["url"] = s.manifest["url"].get<std::string>() + ".gone"; },
       false, {"install_failed", "install returned Err"}, "update.install.failed", "download: HTTP 404"},
  };
  // Taken once for all cases, since no case may replace the file.
  const ino_t before = inode(appimage);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the log lets audit_kinds() return the lines of this case alone.
    std::filesystem::remove(home.state_dir() / "audit.log.jsonl");
    // Requests and events pile up over the cases, so each case is measured against the counts at
    // its start.
    const std::size_t downloads_before = package_requests();
    const std::size_t events_before = pages.events().size();
    // A new Service restores the status and the package function. The manifest is copied from the
    // last case, and the three members that cases edit are then filled in again.
    Service fresh;
    fresh.manifest = service.manifest;
    fresh.manifest["signature"] = signer.sign(release);
    fresh.manifest["size"] = release.size();
    fresh.manifest["url"] = server.url(kReleaseTarget);
    // The reset comes first and the case's edit second, under one lock; the other way round the
    // reset would undo the edit.
    serve([&](Service& s) {
      s = fresh;
      c.serve(s);
    });
    pubkey = c.unsigned_install ? "" : signer.setting();

    auto result = updater::install_update();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.error.kind);
    if (!c.error.message.empty()) {
      EXPECT_EQ(result.error().message, c.error.message);
    }
    // The starting line is expected even where nothing is downloaded, so it is written before the
    // key and the declared size are judged.
    EXPECT_EQ(audit_kinds(), (std::vector<std::string>{"update.install.starting", c.audit_kind}));
    auto events = pages.events();
    ASSERT_EQ(events.size(), events_before + 2);
    EXPECT_EQ(events.back().name, c.audit_kind);
    EXPECT_EQ(events.back().payload["target_version"], "0.2.77");
    const std::string detail = events.back().payload["detail"];
    EXPECT_TRUE(detail.starts_with(c.detail_start)) << detail;
    // A transport or size failure must not read like a failed signature check. This matters most
    // in the certificate case, where TLS libraries commonly speak of "certificate verify failed".
    if (c.error.kind == "install_failed") {
      EXPECT_EQ(detail.find("verify"), std::string::npos) << detail;
      EXPECT_EQ(detail.find("signature"), std::string::npos) << detail;
    }
    EXPECT_EQ(package_requests() > downloads_before, c.downloads);

    // The bytes and the inode together rule out both a rewrite and a replacement by an identical
    // copy.
    EXPECT_EQ(read_file(appimage), original);
    EXPECT_EQ(inode(appimage), before);
    // A partial or rejected download must not stay in the folder.
    EXPECT_EQ(folder_names(), std::vector<std::string>{"Orrivel.AppImage"});
    EXPECT_EQ(restarts.load(), 0);
  }
}

// An updater without a signing key refuses before it downloads anything: the automatic install
// did not start, so no record is left for the next start to take for a failed swap.
TEST_F(UpdaterEndToEnd, AnAutomaticInstallWithoutASigningKeyNeverCountsAsStarted) {
  pubkey = "";
  updater::AutoInstallState state;
  ::testing::internal::CaptureStderr();
  updater::auto_install_cycle(state, std::chrono::milliseconds(0));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("started=false"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(home.state_dir() / "last-update-attempt.json"));
  EXPECT_FALSE(state.handled);
  auto events = pages.events();
  // back() on an empty vector is undefined, so this has to stop the test. Other events may precede
  // the last one, which is the only one compared.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "orrivel:update.auto_install_failed");
  EXPECT_EQ(events.back().payload["actuallyStarted"], false);
  EXPECT_EQ(package_requests(), 0u);
  EXPECT_EQ(read_file(appimage), original);
}

// The directory is flushed after the rename; a folder that cannot be opened for reading refuses
// only that step, when the release is already in place: the install has happened and says so.
TEST_F(UpdaterEndToEnd, AFlushRefusedAfterTheRenameIsStillAnInstall) {
  // 0300 leaves write and search permission but no read: files can still be created and renamed in
  // the folder, while opening the folder itself for reading is refused.
  std::filesystem::permissions(folder, std::filesystem::perms(0300));
  auto installed = updater::install_update();
  // Restored before the first assertion, because folder_names() has to list the folder and a
  // failed assertion would leave it unreadable.
  std::filesystem::permissions(folder, std::filesystem::perms(0700));
  ASSERT_TRUE(installed) << installed.error().kind << ": " << installed.error().message;
  EXPECT_EQ(read_file(appimage), release);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"Orrivel.AppImage"});
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(audit_kinds(), (std::vector<std::string>{"update.install.starting", "update.install.ok"}));
}

// APPIMAGE and APPDIR reach every program started from an AppImage: only a program that runs from
// inside APPDIR takes the file APPIMAGE names for its own image, to be replaced by a release.
TEST_F(UpdaterEndToEnd, OnlyTheImageThisProgramRunsFromIsReplaced) {
  std::error_code ec;
  // The link leads to the running test binary. With ec given, a failure returns an empty path
  // instead of throwing, and the assertion below ends the test.
  const std::filesystem::path exe_dir = std::filesystem::canonical("/proc/self/exe", ec).parent_path();
  ASSERT_FALSE(ec);
  // A directory that exists but does not contain the test binary, so the refusal is about where
  // the program runs from and not about a missing path.
  std::filesystem::create_directories(home.path() / "mnt");
  // Each entry is a value for APPDIR and whether the image counts as this program's own. The
  // program may lie directly in APPDIR or deeper: for a binary /b/tests/t, both /b/tests and /b
  // are accepted.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},                    // not started from an AppImage at all
      {(home.path() / "mnt").string(), false},  // another application's mount
      {exe_dir.parent_path().string(), true},
      {exe_dir.string(), true},
  };
  for (const auto& [appdir, own] : cases) {
    SCOPED_TRACE(appdir.value_or("(unset)"));
    ScopedEnv env("APPDIR", appdir);
    auto settings = shell_updater::settings_for_this_install({"/u"}, pubkey);
    // error() may only be read when there is no value, hence the conditional in the message.
    ASSERT_EQ(settings.has_value(), own) << (settings ? "" : settings.error());
    if (own) {
      EXPECT_EQ(settings->appimage, appimage);
    } else {
      EXPECT_TRUE(settings.error().starts_with("APPIMAGE " + appimage.string() + " is not the image this program runs from"))
          << settings.error();
    }
  }
}

}  // namespace
}  // namespace orrivel::updater_test
