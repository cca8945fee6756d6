// The two lease forms: the default one, which also ends when an approval review begins, and the
// halt-bound one, which only the halt and an expiry end; the pinned client honours each as it is.
#include <gtest/gtest.h>

#include <future>

#include "outbound_fixture.h"

namespace orrivel::outbound_test {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackServer;
using testing::ServerOptions;

// Leases of both forms are taken while the approval latch and the halt are switched around them,
// first through direct checks and waits, then through real requests to a loopback TLS server.
// Neither switch belongs to a fixture object, so what one test sets would carry into the next. The
// teardown below closes the latch, and the base fixture releases the halt.
const OutboundError kHaltError{"halted", "outbound operation cancelled by global halt"};
const OutboundError kExpired{"lease_expired", "outbound operation cancellation lease expired"};
const OutboundError kPending{"approval_pending", "outbound operation cancelled because an approval prompt is pending"};

class LeaseForms : public OutboundTest {
 protected:
  // Runs even when an ASSERT has left the test early, so an open latch cannot make the next test's
  // default lease fail with approval_pending.
  void TearDown() override {
    close_approval_input_latch();
    OutboundTest::TearDown();
  }
};

TEST_F(LeaseForms, AHaltBoundLeaseOutlivesTheLatchAndEndsOnTheHaltAndOnExpiry) {
  auto latch_bound = *acquire_outbound_lease();
  auto halt_bound = *acquire_outbound_lease(LeaseForm::halt_bound);
  EXPECT_EQ(latch_bound.form(), LeaseForm::latch_bound);
  EXPECT_EQ(halt_bound.form(), LeaseForm::halt_bound);

  open_approval_input_latch();
  EXPECT_EQ(check_outbound_lease(latch_bound).error(), kPending);
  EXPECT_TRUE(check_outbound_lease(halt_bound));
  // An empty result means the full 50 ms passed without a cancellation. The token is read after
  // this wait because the checks themselves must not cancel it.
  EXPECT_EQ(lease_cancelled_until(halt_bound, runtime::Clock::now() + 50ms), std::nullopt);
  EXPECT_FALSE(halt_bound.cancel_token().is_cancelled()) << "looking again re-armed the token";
  // While the latch is open only the halt-bound form is given out; a copy keeps its form.
  EXPECT_EQ(acquire_outbound_lease().error(), kPending);
  auto during_review = acquire_outbound_lease(LeaseForm::halt_bound);
  ASSERT_TRUE(during_review);
  const OutboundLease copy = *during_review;
  EXPECT_EQ(copy.form(), LeaseForm::halt_bound);

  // The halt ends every form, and wakes a holder waiting on one.
  auto waiter = std::async(std::launch::async, [&halt_bound] { return lease_cancelled(halt_bound); });
  // The timeout shows that the open latch has not woken the waiter, so the wake-up below belongs
  // to the halt.
  ASSERT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  engage_halt(HaltCause::stop_all);
  ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), LeaseCancelReason::halted);
  EXPECT_EQ(check_outbound_lease(copy).error(), kHaltError);
  EXPECT_EQ(acquire_outbound_lease(LeaseForm::halt_bound).error(), kHaltError);

  // An unblocked release expires what was held before it.
  release_halt();
  // The first release lifts the halt so that a lease can be had; the second finds no halt engaged
  // and still expires that lease.
  auto before_release = *acquire_outbound_lease(LeaseForm::halt_bound);
  release_halt();
  EXPECT_EQ(check_outbound_lease(before_release).error(), kExpired);
  // The latch is still open here, so a default lease would be refused.
  EXPECT_TRUE(acquire_outbound_lease(LeaseForm::halt_bound));
}

class LeaseFormsOnTheWire : public LeaseForms {
 protected:
  void SetUp() override {
    LeaseForms::SetUp();
    server = std::make_unique<LoopbackServer>(ServerOptions{.tls = &ca, .names = {kName}});
    dns.set(kName, {addr("127.0.0.1")});
  }
  std::expected<OutboundResponse, OutboundError> get(OutboundLease lease) {
    auto net = network();
    return send_with_total_deadline(OutboundRequest{server->url("/")}, standard_limits(), std::move(lease), net);
  }
  static constexpr const char* kName = "lease.orrivel.test";
  std::unique_ptr<LoopbackServer> server;
};

TEST_F(LeaseFormsOnTheWire, AReviewBeginningMidRequestEndsOnlyTheDefaultForm) {
  server->set_handler([](const HttpRequest&) { return HttpResponse{.body = "late", .delay_before_headers = 400ms}; });
  for (const LeaseForm form : {LeaseForm::halt_bound, LeaseForm::latch_bound}) {
    // Undoes the previous pass, whose open latch would refuse the latch-bound lease of the second.
    close_approval_input_latch();
    auto lease = acquire_outbound_lease(form);
    ASSERT_TRUE(lease);
    // The latch opens at about 150 ms, inside the 400 ms the server holds back its headers, so the
    // request is under way.
    auto opener = std::async(std::launch::async, [] {
      std::this_thread::sleep_for(150ms);
      open_approval_input_latch();
    });
    auto response = get(std::move(*lease));
    // The opening must be over before the next pass closes the latch, or it could hit the new
    // lease too early.
    opener.wait();
    if (form == LeaseForm::halt_bound) {
      ASSERT_TRUE(response) << response.error().code << ": " << response.error().message;
      EXPECT_EQ(response->body, "late");
    } else {
      EXPECT_EQ(response.error(), kPending);
    }
  }
}

TEST_F(LeaseFormsOnTheWire, AHaltBoundRequestSentDuringAReviewStillStopsAtTheHalt) {
  open_approval_input_latch();
  auto answered = get(*acquire_outbound_lease(LeaseForm::halt_bound));
  ASSERT_TRUE(answered) << answered.error().message;

  server->set_handler([](const HttpRequest&) { return HttpResponse{.never_answer = true}; });
  HaltLater halt(200ms);
  auto result = get(*acquire_outbound_lease(LeaseForm::halt_bound));
  // Taken right after the request returns, because the helper reads the clock on entry.
  auto late = halt.since_engaged();
  EXPECT_EQ(result.error(), kHaltError);
  EXPECT_LT(late, 100ms);
}

}  // namespace
}  // namespace orrivel::outbound_test
