// The check and the install in the order they drive the shell's updater, with a stand-in for it:
// what each outcome answers, audits and tells the pages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/updater.h"
#include "lib/core/shell.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::updater {
namespace {

using nlohmann::json;
using orrivel::testing::read_file;
using orrivel::testing::ScopedEnv;

// Each outcome is written in a Script before the updater is called: a build failure, one entry for
// each check, and the result of the install. SetUp registers a host whose factory wraps that
// Script in a StandIn and whose restart callback counts into it, so check_for_update and
// install_update run against it without a real shell. A test then reads the returned record, the
// kinds in the audit log under the temporary home, and the events that the recording shell kept.
// The last test takes another path and runs the invoke program as a separate process.
struct Script {
  std::optional<std::string> build_error;
  std::vector<std::expected<std::optional<OfferedRelease>, std::string>> checks;  // one per check, in order
  // A value-initialised expected<void> holds success, so installs succeed unless a test sets an
  // error.
  std::expected<void, std::string> install = {};
  int installs = 0;
  int restarts = 0;
};

class StandIn : public ShellUpdater {
 public:
  explicit StandIn(Script& s) : s_(s) {}
  std::expected<std::optional<OfferedRelease>, std::string> check() override {
    auto next = s_.checks.front();
    // The copy in `next` is taken first because erasing destroys the front element. front() on an
    // empty vector is undefined, so a test must queue an entry for each check that gets this far.
    s_.checks.erase(s_.checks.begin());
    return next;
  }
  std::expected<void, std::string> download_and_install(const OfferedRelease&) override {
    ++s_.installs;
    return s_.install;
  }

 private:
  // A reference, because the factory makes a new StandIn on each call while the queue and the
  // counters have to outlive it in the fixture.
  Script& s_;
};

class Updater : public orrivel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    shell::set_app(&pages);
    set_updater_host({[this]() -> std::expected<std::unique_ptr<ShellUpdater>, std::string> {
                        if (script.build_error) return std::unexpected(*script.build_error);
                        return std::make_unique<StandIn>(script);
                      },
                      [this] { ++script.restarts; }});
  }
  // The host's lambdas capture the fixture and the shell holds a pointer to `pages`, so both are
  // unset before the fixture is destroyed.
  void TearDown() override {
    set_updater_host({});
    shell::set_app(nullptr);
  }
  std::vector<std::string> audit_kinds() const {
    std::vector<std::string> out;
    std::string text = read_file(home.state_dir() / "audit.log.jsonl");
    for (size_t at = 0; at < text.size();) {
      // The last line may lack its newline: `end` is then npos, substr clamps the length to the
      // rest of the text, and `at` moves to the end. With a final newline, `end + 1` equals the
      // size and the loop stops without parsing an empty string.
      size_t end = text.find('\n', at);
      out.push_back(json::parse(text.substr(at, end - at))["kind"]);
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }
  Script script;
  shell::RecordingShell pages;
  // The tests run as an AppImage install by default; a test that needs another value puts its own
  // ScopedEnv over this one.
  ScopedEnv appimage{"APPIMAGE", "/opt/Orrivel.AppImage"};
};

const OfferedRelease kRelease{"0.2.77", std::nullopt, std::nullopt};

TEST_F(Updater, OutsideAnAppImageNothingIsAsked) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("APPIMAGE", value);
    auto check = check_for_update();
    ASSERT_TRUE(check);
    EXPECT_EQ(check_result_json(*check).dump(), R"({"updateAvailable":false,"currentVersion":"0.2.76"})");
    EXPECT_EQ(install_update().error(),
              (ErrorRecord{"install_failed", "in-place updates are supported for Linux AppImage installs only; update "
                                             "this .deb through the package installer"}));
  }
  EXPECT_TRUE(audit_kinds().empty());
}

TEST_F(Updater, ACheckReportsTheOfferAndAuditsIt) {
  // Three entries serve the first three checks in order. The fourth check needs none, because
  // building the updater fails before anything is asked.
  script.checks = {OfferedRelease{"0.2.77", "Fixes", "2026-12-01 10:00:00 +00:00"}, std::nullopt,
                   std::unexpected(std::string("http 503"))};
  auto found = check_for_update();
  ASSERT_TRUE(found);
  EXPECT_EQ(check_result_json(*found).dump(),
            R"({"updateAvailable":true,"currentVersion":"0.2.76","availableVersion":"0.2.77","notes":"Fixes",)"
            R"("pubDate":"2026-12-01 10:00:00 +00:00"})");
  EXPECT_EQ(check_result_json(*check_for_update()).dump(), R"({"updateAvailable":false,"currentVersion":"0.2.76"})");
  EXPECT_EQ(check_for_update().error(), (ErrorRecord{"check_failed", "http 503"}));
  script.build_error = "no key";
  EXPECT_EQ(check_for_update().error(), (ErrorRecord{"check_failed", "plugin init: no key"}));
  // Four checks leave one audit entry and one event: only the offer is recorded, not the empty
  // answer or either failure.
  EXPECT_EQ(audit_kinds(), std::vector<std::string>{"update.check.found"});
  ASSERT_EQ(pages.events().size(), 1u);
  EXPECT_EQ(pages.events()[0].name, "update.check.found");
  EXPECT_EQ(pages.events()[0].payload, (json{{"current", "0.2.76"}, {"available", "0.2.77"}}));
}

TEST_F(Updater, AnInstallReportsEachOutcomeItsOwnWay) {
  struct Case {
    const char* name;
    // install_update makes a check of its own before installing, so each case queues exactly one
    // entry.
    std::vector<std::expected<std::optional<OfferedRelease>, std::string>> checks;
    std::expected<void, std::string> install;
    std::optional<ErrorRecord> error;  // none: installed
    std::vector<std::string> audits;
  };
  const Case cases[] = {
      {"installed", {kRelease}, {}, std::nullopt, {"update.install.starting", "update.install.ok"}},
      {"re-check fails", {std::unexpected(std::string("timeout"))}, {}, ErrorRecord{"install_failed", "re-check: timeout"},
       {}},
      {"nothing offered", {std::nullopt}, {}, ErrorRecord{"install_failed", "no update available; maybe the check raced a new release?"}, {}},
      {"bad signature", {kRelease}, std::unexpected(std::string("could not verify the release")),
       ErrorRecord{"signature_verification_failed", "could not verify the release"},
       {"update.install.starting", "update.install.signature_mismatch"}},
      {"Signature in capitals is another failure", {kRelease}, std::unexpected(std::string("Signature missing")),
       ErrorRecord{"install_failed", "install returned Err"}, {"update.install.starting", "update.install.failed"}},
  };
  for (const Case& c : cases) {
    // Clearing the log lets each case compare only its own kinds. The recorded events are not
    // cleared between cases.
    std::filesystem::remove(home.state_dir() / "audit.log.jsonl");
    script.checks = c.checks;
    script.install = c.install;
    script.restarts = 0;
    auto r = install_update();
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.name;
      EXPECT_EQ(script.restarts, 0) << c.name;
    } else {
      // Success answers with the version that was offered, and the restart callback has run
      // exactly once.
      EXPECT_EQ(r, "0.2.77") << c.name;
      EXPECT_EQ(script.restarts, 1) << c.name;
    }
    EXPECT_EQ(audit_kinds(), c.audits) << c.name;
  }
  auto events = pages.events();
  ASSERT_FALSE(events.empty());
  // The events of all cases pile up, so back() belongs to the last row of the table; a row added
  // after it changes what is seen here. The answer for that row is the general "install returned
  // Err", and the updater's own words appear in the event's detail.
  EXPECT_EQ(events.back().name, "update.install.failed");
  EXPECT_EQ(events.back().payload, (json{{"target_version", "0.2.77"}, {"detail", "Signature missing"}}));
}

TEST(UpdaterCommands, ADebianInstallThroughInvoke) {
  orrivel::testing::TempHome home;
  ScopedEnv env("APPIMAGE", std::nullopt);
  auto check = orrivel::testing::run_program({ORRIVEL_INVOKE_PATH, "updater_check"});
  EXPECT_EQ(check.out, "{\"updateAvailable\":false,\"currentVersion\":\"0.2.76\"}\n");
  auto install = orrivel::testing::run_program({ORRIVEL_INVOKE_PATH, "updater_install"});
  // A refused install exits with 1 and still prints its error record as one JSON line on standard
  // output.
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.out, "{\"kind\":\"install_failed\",\"message\":\"in-place updates are supported for Linux AppImage "
                         "installs only; update this .deb through the package installer\"}\n");
}

}  // namespace
}  // namespace orrivel::updater
