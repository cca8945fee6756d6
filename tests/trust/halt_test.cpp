/*
 * Checks a process-wide halt that refuses tool effects and cancels outbound leases, and an
 * approval latch that does the same while a prompt is open. The fixture resets both, then tests
 * drive them directly or through registered commands and compare the command answers, shell
 * events, audit log and lease state. A lease belongs to the running period it was taken in, so
 * tests engage, release or open in a set order and then ask the old lease again. Both switches are
 * global to the process, so the case that cannot be released runs in a child.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "bridge/clock.h"
#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "lib/core/commands.h"
#include "lib/core/shell.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

using namespace std::chrono_literals;
using testing::read_file;

// Ends halt_message() while release is possible. A blocked halt ends instead with the startup
// repair sentence checked in run_release_blocked_scenario().
const std::string kReleaseHint = "Release it with the \"Release halt\" button in the banner to continue.";
// Follows the halt message in the effect_gate() error; halt_message() itself is compared without
// it.
const std::string kDoNotRetry =
    " Do not retry \u2014 acknowledge the stop, say what you were in the middle of, and wait to be told to continue.";
const std::string kApprovalPending =
    "Synthetic input is disabled while the user is being asked to approve something. Do not retry, and do not "
    "attempt to answer the prompt yourself \u2014 wait for the user to decide.";

// nlohmann's parse throws on a line that is not JSON, so a blank or half-written line fails the
// test instead of being skipped.
std::vector<nlohmann::json> audit_lines(const testing::TempHome& home) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(home.state_dir() / "audit.log.jsonl"));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Filters by kind so that other events in the same log cannot disturb the engagement counts.
std::vector<nlohmann::json> halt_audits(const testing::TempHome& home) {
  std::vector<nlohmann::json> out;
  for (auto& line : audit_lines(home))
    if (line["kind"] == "agent.halt.engaged") out.push_back(line);
  return out;
}

// The halt is process-wide: every test starts from a running state (no test here blocks
// release in this process; that case runs in a child).
class Halt : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    // Clears any halt left behind, reason included, because an engagement on top of an ordinary
    // halt keeps the old reason and writes no audit line.
    release_halt();
    close_approval_input_latch();
    // Registered by address, so the recorder must live until TearDown clears it. gtest runs
    // TearDown before it destroys the fixture's members.
    shell::set_app(&shell_);
    register_input_halt_commands(registry_);
  }
  void TearDown() override {
    shell::set_app(nullptr);
    release_halt();
    close_approval_input_latch();
  }
  // Runs a command without arguments and returns its answer as compact JSON, so tests compare key
  // order as well as values. A failed command is recorded as a test failure and the test goes on.
  std::string invoke(std::string_view name) {
    auto answer = registry_.invoke(name, nlohmann::json::object());
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? json::dump_compact(*answer) : "";
  }

  shell::RecordingShell shell_;
  commands::CommandRegistry registry_;
};

// Walks the whole cycle through the commands. Five are invoked, but status emits no event, so the
// recorder ends with two: true from engage, then false from release.
TEST_F(Halt, StopAllEngagesReportsAuditsAndReleases) {
  EXPECT_EQ(invoke("input_halt_status"), R"({"halted":false,"releaseBlocked":false,"reason":null})");
  EXPECT_EQ(invoke("input_halt_engage"), R"({"halted":true,"releaseBlocked":false,"reason":"you pressed STOP ALL"})");
  EXPECT_TRUE(is_halted());
  EXPECT_EQ(invoke("input_halt_status"), R"({"halted":true,"releaseBlocked":false,"reason":"you pressed STOP ALL"})");

  const std::string message =
      "Autonomy is halted (you pressed STOP ALL). Nothing ran and nothing changed. " + kReleaseHint;
  EXPECT_EQ(halt_message(), message);
  EXPECT_EQ(effect_gate().error(), (ErrorRecord{"input_halted", message + kDoNotRetry}));

  auto audits = halt_audits(home);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0]["severity"], "warning");
  EXPECT_EQ(audits[0]["surface"], "agent");
  EXPECT_EQ(audits[0]["summary"], "Autonomy halted: you pressed STOP ALL");
  EXPECT_EQ(audits[0]["tenantId"], nullptr);
  EXPECT_EQ(audits[0]["details"]["reason"], "you pressed STOP ALL");
  EXPECT_EQ(audits[0]["details"]["releaseBlocked"], false);
  // The form is path, colon, line number. The path is that of the command's source, where the
  // engagement was made. The line need only be positive, so edits there do not break the test: for
  // a tail of ":57" atoi reads 57, and for a tail without digits it gives 0 and fails.
  const std::string location = audits[0]["details"]["location"];
  EXPECT_TRUE(location.starts_with("src/bridge/input_halt.cpp:")) << location;
  EXPECT_GT(std::atoi(location.c_str() + location.find(':') + 1), 0) << location;

  EXPECT_EQ(invoke("input_halt_release"), R"({"halted":false,"releaseBlocked":false,"reason":null})");
  EXPECT_EQ(invoke("input_halt_status"), R"({"halted":false,"releaseBlocked":false,"reason":null})");
  EXPECT_TRUE(effect_gate());

  auto events = shell_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "orrivel:input-halted");
  EXPECT_EQ(events[0].payload, true);
  EXPECT_EQ(events[1].name, "orrivel:input-halted");
  EXPECT_EQ(events[1].payload, false);
}

// A second ordinary engagement is not a new halt: the reason stays "first reason" and the audit
// count stays 1. Release ends that halt, so the next engagement sets a reason of its own, "third".
TEST_F(Halt, RepeatedEngagementKeepsTheFirstReasonButCancelsAgain) {
  engage_halt("first reason", false);
  auto lease_between = try_acquire_outbound_lease();
  EXPECT_EQ(lease_between.error(), LeaseCancelReason::halted);
  engage_halt("second reason", false);
  EXPECT_EQ(current_halt_reason(), "first reason");
  EXPECT_EQ(halt_audits(home).size(), 1u);

  // A lease taken while running is cancelled by a repeated engagement too.
  release_halt();
  auto lease = acquire_outbound_lease();
  ASSERT_TRUE(lease);
  engage_halt("third", false);
  engage_halt("fourth", false);
  EXPECT_EQ(check_outbound_lease(*lease).error(), outbound_cancel_error(LeaseCancelReason::halted));
  EXPECT_EQ(current_halt_reason(), "third");
}

// Normalising trims the ends, joins words with one space and then cuts to 240 characters, not
// bytes: 250 euro signs are 750 bytes, of which 720 remain. The cut comes last and nothing is
// trimmed after it, so 239 letters, a space and a z keep the space as character 240.
TEST_F(Halt, ReasonsAreNormalised) {
  const std::string cut300(300, 'x');
  std::string wide;  // 250 three-byte characters
  for (int i = 0; i < 250; ++i) wide += "\u20ac";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  two\n\twords  ", "two words"},
      {"a\u00a0\u3000b", "a b"},  // Unicode white space, not only ASCII
      {"", ""},
      {" \t\r\n ", ""},
      {cut300, std::string(240, 'x')},
      {wide, wide.substr(0, 240 * 3)},
      {std::string(239, 'y') + " z", std::string(239, 'y') + " "},  // the cut counts the joining space
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_halt_reason(c.in), c.out) << c.in;

  engage_halt(wide, false);
  auto audits = halt_audits(home);
  ASSERT_EQ(audits.size(), 1u);
  const std::string summary = audits[0]["summary"];
  // The summary has a limit of its own, 200 characters with the prefix included. The prefix takes
  // 17, which leaves 183 of the 240 euro signs, or 549 bytes.
  EXPECT_EQ(summary, "Autonomy halted: " + wide.substr(0, (200 - 17) * 3));
}

// Ties each cause to its wording and to whether it blocks release, which the two recovery failures
// do. The braces in "bad {mac}" must come through unchanged, so a message may not be treated as a
// format string.
TEST_F(Halt, ReasonTableTexts) {
  struct Case {
    HaltCause cause;
    std::string code, message, text;
    bool blocked;
  } cases[] = {
      {HaltCause::stop_all, "", "", "you pressed STOP ALL", false},
      {HaltCause::dispatcher, "", "", "halt engaged", false},
      {HaltCause::rotation_committed, "", "",
       "a device identity rotation was committed; release the halt after re-onboarding", false},
      {HaltCause::rotation_pending, "", "", "a device identity rotation is pending and is being resumed", false},
      {HaltCause::rotation_resume_failed, "phase_failed", "",
       "device identity rotation could not be resumed (phase_failed)", false},
      {HaltCause::rotation_recovery_failed, "journal_invalid", "bad {mac}",
       "device identity rotation recovery failed (journal_invalid: bad {mac})", true},
      {HaltCause::evidence_log_unwritable, "evidence_log_unwritable", "disk full",
       "Lumivane cannot write its evidence log (disk full); tools will refuse until it is fixed", false},
      {HaltCause::rollback_recovery_failed, "io", "oops", "startup rollback recovery failed (io: oops)", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(halt_reason_text(c.cause, c.code, c.message), c.text);
    EXPECT_EQ(halt_cause_blocks_release(c.cause), c.blocked) << c.text;
  }

  // The rollback store's unwritable evidence log gives a halt the person can release.
  EXPECT_FALSE(
      engage_startup_recovery_halt(StartupRecoveryStep::rollback_store, "evidence_log_unwritable", "disk full"));
  // The false returned above means that release is not blocked. The snapshot must agree, and
  // release_halt() then has to work.
  EXPECT_EQ(halt_state_snapshot().releaseBlocked, false);
  release_halt();
  EXPECT_FALSE(is_halted());
}

// Follows leases across engage and release. One ended by a halt goes on reporting halted after the
// release. One ended by a release alone reports lease_expired until a later halt turns that into
// halted. An ended lease does not recover, so a caller has to take a new one.
TEST_F(Halt, LeasesFollowTheEpochs) {
  engage_halt(HaltCause::stop_all);
  EXPECT_EQ(acquire_outbound_lease().error(), (OutboundError{"halted", "outbound operation cancelled by global halt"}));
  release_halt();

  auto before_stop = acquire_outbound_lease();
  ASSERT_TRUE(before_stop);
  EXPECT_TRUE(check_outbound_lease(*before_stop));
  engage_halt(HaltCause::stop_all);
  EXPECT_EQ(check_outbound_lease(*before_stop).error().code, "halted");
  release_halt();
  EXPECT_EQ(check_outbound_lease(*before_stop).error().code, "halted");  // stays cancelled by the halt

  auto after_release = acquire_outbound_lease();
  ASSERT_TRUE(after_release);
  EXPECT_TRUE(check_outbound_lease(*after_release));

  // A release with no halt still closes the epoch: the lease expires.
  release_halt();
  EXPECT_EQ(check_outbound_lease(*after_release).error(),
            (OutboundError{"lease_expired", "outbound operation cancellation lease expired"}));
  // A later engagement does not bring it back; it now reports the halt.
  engage_halt(HaltCause::stop_all);
  EXPECT_EQ(lease_cancel_reason(*after_release), LeaseCancelReason::halted);
  release_halt();
  EXPECT_TRUE(acquire_outbound_lease());

  // The error converts to the page's error record.
  ErrorRecord record = outbound_cancel_error(LeaseCancelReason::lease_expired);
  EXPECT_EQ(record.kind, "lease_expired");
}

// Blocks four threads in lease_cancelled() and checks that a single engagement, made on yet
// another thread, wakes them all within 50 ms.
TEST_F(Halt, EngagementWakesEveryWaitingHolderAtOnce) {
  constexpr int kWaiters = 4;
  // Filled completely before the first waiter starts, because each thread holds a reference to an
  // element and a later push_back could move them. The futures are declared after the leases and
  // so destroyed first; a future from std::async waits for its task, which keeps the references
  // valid.
  std::vector<OutboundLease> leases;
  for (int i = 0; i < kWaiters; ++i) leases.push_back(*acquire_outbound_lease());
  std::vector<std::future<std::pair<LeaseCancelReason, runtime::Clock::time_point>>> done;
  for (auto& lease : leases)
    done.push_back(std::async(std::launch::async, [&lease] {
      // The time is taken in the waiting thread, so collecting the futures one by one does not
      // count as wake-up delay.
      LeaseCancelReason reason = lease_cancelled(lease);
      return std::make_pair(reason, runtime::Clock::now());
    }));
  // A holder racing with a deadline sees nothing while the lease holds.
  auto extra = *acquire_outbound_lease();
  // An empty result means the deadline came first. The lease still holds after these 50 ms, so its
  // token must not be cancelled either.
  EXPECT_EQ(lease_cancelled_until(extra, runtime::Clock::now() + 50ms), std::nullopt);
  EXPECT_FALSE(extra.cancel_token().is_cancelled());

  // Gives the threads time to reach their wait. The zero-length wait_for then confirms that none
  // returned before the halt.
  std::this_thread::sleep_for(100ms);
  for (auto& f : done) ASSERT_EQ(f.wait_for(0ms), std::future_status::timeout);
  // Read before the engaging thread is created, so the measured delay includes starting that
  // thread.
  const auto engaged_at = runtime::Clock::now();
  std::thread([] { engage_halt(HaltCause::stop_all); }).join();
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    auto [reason, woke_at] = f.get();
    EXPECT_EQ(reason, LeaseCancelReason::halted);
    EXPECT_LT(woke_at - engaged_at, 50ms);
  }
  EXPECT_TRUE(extra.cancel_token().is_cancelled());
}

// No halt is engaged here. The release still ends the running period, so a blocked holder wakes,
// and it sees lease_expired, not halted.
TEST_F(Halt, ReleaseWakesHoldersWithExpiry) {
  auto lease = *acquire_outbound_lease();
  auto waiter = std::async(std::launch::async, [&lease] { return lease_cancelled(lease); });
  std::this_thread::sleep_for(20ms);
  release_halt();
  ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), LeaseCancelReason::lease_expired);
}

// Engagements racing lease acquisitions: a lease acquired before an engagement returns is never
// valid after it, and a waiter on such a lease is always woken.
TEST_F(Halt, NoLeaseOutlivesAConcurrentEngagement) {
  for (int round = 0; round < 200; ++round) {
    // The previous round left the process halted; without this release no later round could get a
    // lease.
    release_halt();
    std::atomic<bool> go{false};
    auto taker = std::async(std::launch::async, [&] {
      // Spins instead of sleeping, so that acquisition and engagement start as close together as
      // the scheduler allows.
      while (!go.load()) {
      }
      return try_acquire_outbound_lease();
    });
    go.store(true);
    engage_halt(HaltCause::stop_all);
    // Two outcomes are allowed. Either the acquisition lost and there is no lease, or it won and
    // the lease must already read as halted, since engage_halt() has returned by now.
    auto lease = taker.get();
    if (!lease) continue;
    EXPECT_EQ(lease_cancel_reason(*lease), LeaseCancelReason::halted) << round;
    // Guards against a missed wake-up: the cancellation came before this wait, which must still
    // report it and not run to its deadline.
    EXPECT_EQ(lease_cancelled_until(*lease, runtime::Clock::now() + 1s), LeaseCancelReason::halted) << round;
  }
}

// The latch ends held leases, wakes their waiters and refuses new leases, as the halt does, but
// with the reason approval_pending.
TEST_F(Halt, AnOpenApprovalLatchRefusesLeasesAndEndsHeldOnes) {
  const OutboundError pending{"approval_pending", "outbound operation cancelled because an approval prompt is pending"};
  auto held = *acquire_outbound_lease();
  auto waiter = std::async(std::launch::async, [&held] {
    LeaseCancelReason reason = lease_cancelled(held);
    return std::make_pair(reason, runtime::Clock::now());
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(waiter.wait_for(0ms), std::future_status::timeout);

  const auto opened_at = runtime::Clock::now();
  open_approval_input_latch();
  ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
  auto [reason, woke_at] = waiter.get();
  EXPECT_EQ(reason, LeaseCancelReason::approval_pending);
  EXPECT_LT(woke_at - opened_at, 50ms);
  EXPECT_EQ(check_outbound_lease(held).error(), pending);

  EXPECT_EQ(try_acquire_outbound_lease().error(), LeaseCancelReason::approval_pending);
  EXPECT_EQ(acquire_outbound_lease().error(), pending);

  // Closing the latch does not bring the ended lease back; a new one holds, and a setting that
  // lies in the past (the two hours passed) neither refuses nor ends leases.
  close_approval_input_latch();
  EXPECT_EQ(lease_cancel_reason(held), LeaseCancelReason::approval_pending);
  auto fresh = acquire_outbound_lease();
  ASSERT_TRUE(fresh);
  // A limit equal to the current time already counts as past, so the latch is closed and the fresh
  // lease is untouched.
  set_approval_pending_until(now_ms());
  EXPECT_TRUE(check_outbound_lease(*fresh));
  EXPECT_FALSE(fresh->cancel_token().is_cancelled());
  EXPECT_TRUE(acquire_outbound_lease());

  // Open while halted as well: the halt is what a refused lease reports.
  open_approval_input_latch();
  // Precedence differs by caller: leases name the halt first, while effect_gate() names the
  // pending approval first.
  engage_halt(HaltCause::stop_all);
  EXPECT_EQ(try_acquire_outbound_lease().error(), LeaseCancelReason::halted);
}

// Openings racing acquisitions: a lease taken before the opening returns never holds after it.
TEST_F(Halt, NoLeaseOutlivesAConcurrentLatchOpening) {
  for (int round = 0; round < 200; ++round) {
    // Undoes the previous round's opening. With the latch still open, each acquisition would be
    // refused and there would be no race.
    close_approval_input_latch();
    std::atomic<bool> go{false};
    auto taker = std::async(std::launch::async, [&] {
      while (!go.load()) {
      }
      return try_acquire_outbound_lease();
    });
    go.store(true);
    open_approval_input_latch();
    auto lease = taker.get();
    if (!lease) {
      EXPECT_EQ(lease.error(), LeaseCancelReason::approval_pending) << round;
      continue;
    }
    EXPECT_EQ(lease_cancel_reason(*lease), LeaseCancelReason::approval_pending) << round;
    EXPECT_EQ(lease_cancelled_until(*lease, runtime::Clock::now() + 1s), LeaseCancelReason::approval_pending)
        << round;
  }
}

TEST_F(Halt, EffectGateRefusesWhileTheApprovalLatchIsOpen) {
  // The clock is read on both sides of the opening because the exact moment is unknown. If it
  // reads 1000 before and 1003 after, the limit must lie between 1000 and 1003 plus
  // kApprovalLatchMs.
  const std::uint64_t before = now_ms();
  open_approval_input_latch();
  EXPECT_GE(approval_pending_until(), before + kApprovalLatchMs);
  EXPECT_LE(approval_pending_until(), now_ms() + kApprovalLatchMs);
  EXPECT_TRUE(approval_input_latch_open());
  EXPECT_EQ(effect_gate().error(), (ErrorRecord{"approval_pending", kApprovalPending}));

  // The latch is reported first even while halted.
  engage_halt(HaltCause::stop_all);
  EXPECT_EQ(effect_gate().error().kind, "approval_pending");

  // Two hours later, with no execute or deny, the halt shows again.
  set_approval_pending_until(now_ms());
  EXPECT_FALSE(approval_input_latch_open());
  EXPECT_EQ(effect_gate().error().kind, "input_halted");
  release_halt();
  EXPECT_TRUE(effect_gate());

  open_approval_input_latch();
  close_approval_input_latch();
  // Closing resets the limit to zero; it does not leave behind a time that has passed.
  EXPECT_EQ(approval_pending_until(), 0u);
  EXPECT_TRUE(effect_gate());
}

// Release blocked lasts until the process ends, so it runs in a child process.
void run_release_blocked_scenario() {
  // Failures are collected as text because a gtest assertion in the child would not reach the
  // parent, which sees the exit code and stderr. An empty list becomes exit code 0 at the end.
  std::string failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };
  testing::TempHome home;
  shell::RecordingShell recorder;
  shell::set_app(&recorder);
  commands::CommandRegistry registry;
  register_input_halt_commands(registry);

  auto lease = acquire_outbound_lease();
  check(lease.has_value(), "lease while running");
  // An ordinary halt comes first so that the blocking one has something to replace. Unlike a
  // second ordinary engagement, the blocking one takes over the reason and writes its own audit
  // line.
  engage_halt(HaltCause::stop_all);
  const bool blocked =
      engage_startup_recovery_halt(StartupRecoveryStep::device_rotation, "journal_invalid", "mac mismatch");
  check(blocked, "rotation recovery failure blocks release");
  const std::string reason = "device identity rotation recovery failed (journal_invalid: mac mismatch)";
  check(current_halt_reason() == reason, "reason replaced by the blocking engagement");

  auto audits = halt_audits(home);
  check(audits.size() == 2, "two audit events, got " + std::to_string(audits.size()));
  if (audits.size() == 2) {
    check(audits[0]["details"]["releaseBlocked"] == false, "first audit not blocked");
    check(audits[1]["details"]["releaseBlocked"] == true, "second audit blocked");
    // The recorded place is the caller of engage_startup_recovery_halt(), which is why the path is
    // this test's.
    check(audits[1]["details"]["location"].get<std::string>().starts_with("tests/trust/halt_test.cpp:"),
          "location names the caller: " + audits[1]["details"]["location"].get<std::string>());
  }

  auto released = registry.invoke("input_halt_release", nlohmann::json::object());
  // The reason is inserted without escaping, which works because it holds no quote, backslash or
  // control character.
  const std::string expected = R"({"halted":true,"releaseBlocked":true,"reason":")" + reason + R"("})";
  check(released && json::dump_compact(*released) == expected,
        "blocked release answer: " + (released ? json::dump_compact(*released) : released.error().message));
  // Only the command emits an event; the direct engagements above left none. A refused release
  // still reports the state, which is true.
  auto events = recorder.events();
  check(events.size() == 1 && events[0].name == "orrivel:input-halted" && events[0].payload == true,
        "blocked release emits true");
  check(is_halted(), "still halted");
  if (lease) check(lease_cancel_reason(*lease) == LeaseCancelReason::halted, "lease stays cancelled");
  check(!acquire_outbound_lease(), "no new lease");
  check(halt_message() == "Autonomy is halted (" + reason +
                              "). Nothing ran and nothing changed. It can be released only after the startup repair "
                              "it names; restart Lumivane after repairing.",
        "blocked hint: " + halt_message());

  // A later ordinary engagement changes nothing and audits nothing.
  engage_halt(HaltCause::stop_all);
  check(current_halt_reason() == reason, "reason kept");
  check(halt_audits(home).size() == 2, "no third audit");
  shell::set_app(nullptr);
  std::fputs(failures.c_str(), stderr);
  // _Exit runs no destructors or exit handlers, so pending output is flushed by hand first.
  std::fflush(stderr);
  std::_Exit(failures.empty() ? 0 : 1);
}

TEST(HaltDeathTest, ReleaseBlockedHaltCannotBeReleased) {
  // In this style the child runs the test binary afresh up to this test instead of continuing from
  // a plain fork, so it begins with no halt and none of the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_release_blocked_scenario(), ::testing::ExitedWithCode(0), "");
}

// The command through the test driver, in a process of its own.
TEST(HaltInvoke, StopAllThroughTheDriver) {
  // Must exist before the child starts, because the child writes its audit log under the state
  // directory that halt_audits() reads afterwards.
  testing::TempHome home;
  auto r = testing::run_program({ORRIVEL_INVOKE_PATH, "input_halt_engage", "{}"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"halted\":true,\"releaseBlocked\":false,\"reason\":\"you pressed STOP ALL\"}\n");
  auto audits = halt_audits(home);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0]["summary"], "Autonomy halted: you pressed STOP ALL");

  r = testing::run_program({ORRIVEL_INVOKE_PATH, "input_halt_status", "{}"});
  EXPECT_EQ(r.out, "{\"halted\":false,\"releaseBlocked\":false,\"reason\":null}\n");  // memory only
}

}  // namespace
}  // namespace orrivel
