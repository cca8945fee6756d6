// The automatic install around its attempt record: the pin from the previous start, the count,
// the switch, and the two page events, with a stand-in for the shell's updater.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/updater.h"
#include "lib/core/shell.h"
#include "support/temp_home.h"

namespace orrivel::updater {
namespace {

using nlohmann::json;
using orrivel::testing::read_file;
using orrivel::testing::ScopedEnv;
using orrivel::testing::write_file;

// The version string chooses what check() answers: "!" is a failed check, an empty string is no
// update, and anything else is offered as a release. Installing always fails, so the tests tell
// whether it was tried from the counter alone.
class Offering : public ShellUpdater {
 public:
  Offering(std::string version, std::string install_error, int* installs)
      : version_(std::move(version)), install_error_(std::move(install_error)), installs_(installs) {}
  std::expected<std::optional<OfferedRelease>, std::string> check() override {
    if (version_ == "!") return std::unexpected(std::string("timeout"));
    if (version_.empty()) return std::optional<OfferedRelease>();
    return OfferedRelease{version_, std::nullopt, std::nullopt};
  }
  // Counts before it fails, so the counter gives the installs that were started.
  std::expected<void, std::string> download_and_install(const OfferedRelease&) override {
    ++*installs_;
    return std::unexpected(install_error_);
  }

 private:
  std::string version_, install_error_;
  // Points at the fixture's counter, because a new updater is made on each request and a count of
  // its own would be lost with it.
  int* installs_;
};

class AutoInstall : public orrivel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    shell::set_app(&pages);
    offer("0.2.77");
  }
  void TearDown() override {
    // Both the updater factory and the shell hold pointers into this fixture, so they are taken
    // back before it is destroyed.
    set_updater_host({});
    shell::set_app(nullptr);
  }
  void offer(std::string version, std::string error = "download failed") {
    // The version and the error are copied into the factory, which may run after offer() has
    // returned; only the counter is reached through the fixture.
    set_updater_host({[this, version, error]() -> std::expected<std::unique_ptr<ShellUpdater>, std::string> {
                        return std::make_unique<Offering>(version, error, &installs);
                      },
                      {}});
  }
  std::string run(AutoInstallState& state, bool start = false) {
    ::testing::internal::CaptureStderr();
    // The start step comes first because it compares the previous run's record with the running
    // version and sets the pin that the cycle then obeys. Left out, an old record blocks nothing
    // and serves only for the count.
    if (start) auto_install_start(state);
    auto_install_cycle(state, std::chrono::milliseconds(0));
    return ::testing::internal::GetCapturedStderr();
  }
  // The attempt time is always 5, a value the page event below has to carry on unchanged.
  void record(const std::string& from, const std::string& to, std::uint64_t count) {
    write_file(home.state_dir() / "last-update-attempt.json",
               json{{"from_version", from}, {"to_version", to}, {"attempted_at_epoch_secs", 5}, {"attempt_count", count}}
                   .dump());
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : pages.events()) out.push_back(e.name);
    return out;
  }
  shell::RecordingShell pages;
  ScopedEnv appimage{"APPIMAGE", "/opt/Orrivel.AppImage"};
  // Unset for each test, so that a value in the environment of whoever runs the tests cannot
  // switch the install off.
  ScopedEnv enabled{"LUMIVANE_DISABLE_AUTO_INSTALL", std::nullopt};
  int installs = 0;
};

TEST_F(AutoInstall, AStartedInstallThatFailsIsRecordedAndNotRetriedThisRun) {
  AutoInstallState state;
  std::string log = run(state, true);
  EXPECT_EQ(installs, 1);
  EXPECT_NE(log.find("[updater] update available: 0.2.76 -> Some(\"0.2.77\")\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[updater] auto-install failed (kind=install_failed, started=true): install returned Err\n"),
            std::string::npos)
      << log;
  // The install had started, so its record stays on disk after the failure; the next start can
  // then see that the version did not move.
  auto r = read_last_update_attempt();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->from_version, "0.2.76");
  EXPECT_EQ(r->to_version, "0.2.77");
  EXPECT_EQ(r->attempt_count, 1u);
  // Checks the layout as well as the values: these 28 bytes are the opening brace, a line break,
  // two spaces and the first member.
  EXPECT_EQ(read_file(home.state_dir() / "last-update-attempt.json").substr(0, 28), "{\n  \"from_version\": \"0.2.76\"");
  ASSERT_EQ(pages.events().size(), 4u);  // the updater's own three events, then ours
  EXPECT_EQ(pages.events().back().name, "orrivel:update.auto_install_failed");
  // The page gets the fixed text "install returned Err", not the updater's own "download failed".
  EXPECT_EQ(pages.events().back().payload, (json{{"kind", "install_failed"}, {"message", "install returned Err"},
                                                 {"actuallyStarted", true}, {"targetVersion", "0.2.77"}}));
  // With handled set, a second cycle on the same state leaves the installs at 1.
  EXPECT_TRUE(state.handled);
  run(state);
  EXPECT_EQ(installs, 1);
}

TEST_F(AutoInstall, ATargetThatDidNotAdvanceIsPinnedAndAnotherIsInstalled) {
  // The record says 0.2.76 was to become 0.2.77, yet 0.2.76 is still running: the earlier install
  // did not take.
  record("0.2.76", "0.2.77", 4);
  AutoInstallState state;
  std::string log = run(state, true);
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(state.pinned, "0.2.77");
  EXPECT_NE(log.find("did NOT advance the binary (still v0.2.76); skipping auto-install for that target this session "
                     "(attempt_count was 4)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[updater] skipping auto-install of v0.2.77 \u2014 same target failed"), std::string::npos);
  ASSERT_FALSE(pages.events().empty());
  // This event comes from the start step, so it stands ahead of those of the cycle.
  EXPECT_EQ(pages.events()[0].name, "orrivel:update.bundle_swap_failed");
  EXPECT_EQ(pages.events()[0].payload, (json{{"attemptedToVersion", "0.2.77"}, {"currentVersion", "0.2.76"},
                                             {"attemptCount", 4}, {"attemptedAtEpochSecs", 5}}));

  // The pin is set by hand and holds back only the version it names: 0.2.78 goes through. The
  // installs were 0 until here, so one is expected.
  AutoInstallState other;
  other.pinned = "0.2.77";
  offer("0.2.78");
  run(other);
  EXPECT_EQ(installs, 1);
}

TEST_F(AutoInstall, TheCountGrowsForTheSamePairAndSaturates) {
  // A count of 1 becomes 2. 4294967295 is the largest 32-bit value and stays there, where a plain
  // increment would wrap to 0.
  for (auto [old_count, expected] : {std::pair<std::uint64_t, std::uint32_t>{1, 2}, {4294967295u, 4294967295u}}) {
    record("0.2.76", "0.2.77", old_count);
    AutoInstallState state;  // no start step: the record is only read for the count
    run(state);
    ASSERT_TRUE(read_last_update_attempt());
    EXPECT_EQ(read_last_update_attempt()->attempt_count, expected);
  }
  record("0.2.75", "0.2.77", 9);  // an earlier version's attempt: the count starts again
  AutoInstallState state;
  run(state);
  EXPECT_EQ(read_last_update_attempt()->attempt_count, 1u);
}

TEST_F(AutoInstall, APreviousAttemptThatTookIsCleared) {
  // The recorded target equals the running version, which is how an earlier install is known to
  // have worked.
  record("0.2.75", "0.2.76", 1);
  // With nothing on offer no new attempt writes a record, so the missing file below shows that the
  // old one was cleared.
  offer("");
  AutoInstallState state;
  std::string log = run(state, true);
  EXPECT_NE(log.find("[updater] previous auto-install v0.2.75 \u2192 v0.2.76 succeeded (now on v0.2.76); clearing pin\n"),
            std::string::npos);
  EXPECT_NE(log.find("[updater] no update available; current=0.2.76\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.state_dir() / "last-update-attempt.json"));
  EXPECT_FALSE(state.pinned);
}

TEST_F(AutoInstall, OnlyExactlyOneSwitchesTheInstallOff) {
  for (const char* value : {"true", " 1", "1 "}) {
    ScopedEnv env("LUMIVANE_DISABLE_AUTO_INSTALL", value);
    // A fresh state for each value: the first failed install sets handled, which would keep the
    // later values from installing.
    AutoInstallState state;
    installs = 0;
    run(state);
    EXPECT_EQ(installs, 1) << value;
  }
  ScopedEnv off("LUMIVANE_DISABLE_AUTO_INSTALL", "1");
  AutoInstallState state;
  installs = 0;
  // Both cycles share one state, which is how the notice about the switch comes out in the first
  // log and not again in the second.
  std::string first = run(state);
  std::string second = run(state);
  EXPECT_EQ(installs, 0);
  EXPECT_NE(first.find("LUMIVANE_DISABLE_AUTO_INSTALL=1 \u2014 skipping auto-install of v0.2.77"), std::string::npos);
  EXPECT_EQ(second.find("LUMIVANE_DISABLE_AUTO_INSTALL=1"), std::string::npos);
}

TEST_F(AutoInstall, AnInstallThatNeverStartedIsTriedAgainAndAMalformedRecordIsNone) {
  // The re-check fails: the attempt did not start, so its record goes.
  set_updater_host({[this]() -> std::expected<std::unique_ptr<ShellUpdater>, std::string> {
                      // The cycle asks for an updater twice, once to look and once to install. Odd
                      // calls offer 0.2.77 and even calls fail their check, so the release is seen
                      // but the install never begins.
                      static int calls = 0;
                      return std::make_unique<Offering>(++calls % 2 ? "0.2.77" : "!", "x", &installs);
                    },
                    {}});
  AutoInstallState state;
  std::string log = run(state);
  EXPECT_NE(log.find("started=false"), std::string::npos) << log;
  // Still unhandled, so a later cycle may try again; compare the started install above, which is
  // not repeated.
  EXPECT_FALSE(state.handled);
  EXPECT_FALSE(std::filesystem::exists(home.state_dir() / "last-update-attempt.json"));

  // In turn: cut-off JSON, a missing attempt_count, a repeated key and text after the object. The
  // repeated key needs a check of its own, since a plain nlohmann parse accepts it.
  for (const char* text : {"{", R"({"from_version":"a","to_version":"b","attempted_at_epoch_secs":1})",
                           R"({"from_version":"a","from_version":"a","to_version":"b","attempted_at_epoch_secs":1,"attempt_count":1})",
                           R"({"from_version":"a","to_version":"b","attempted_at_epoch_secs":1,"attempt_count":1} x)"}) {
    write_file(home.state_dir() / "last-update-attempt.json", text);
    EXPECT_FALSE(read_last_update_attempt()) << text;
  }
  // An unknown member does no harm, so a record with additional fields can still be read.
  write_file(home.state_dir() / "last-update-attempt.json",
             R"({"from_version":"a","to_version":"b","attempted_at_epoch_secs":1,"attempt_count":1,"extra":true})");
  EXPECT_TRUE(read_last_update_attempt());
}

}  // namespace
}  // namespace orrivel::updater
