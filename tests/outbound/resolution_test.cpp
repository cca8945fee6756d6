// Resolution under a lease: answer bounds, mixed answers, ordering, digests, the 3 s bound and
// STOP ALL during a slow look-up.
#include <netdb.h>

#include <gtest/gtest.h>

#include "outbound_fixture.h"

namespace orrivel::outbound_test {
namespace {

// Scripts answers into the fixture's `dns`, resolves an endpoint under a lease and checks either
// the addresses and digest or the error. Answers have to be set before the call that looks them
// up. resolve() takes a fresh lease and network for each call, so tests that must end the lease
// build both themselves. One test leaves the network argument out to reach the system resolver,
// and the last runs with_dns_timeout without a fixture.
class Resolution : public OutboundTest {
 protected:
  // A URL that fails validation is recorded as a failure, and a default endpoint is returned so
  // that the test goes on without reading an empty result.
  ValidatedEndpoint endpoint(const std::string& url) {
    auto e = validate_endpoint_url(url);
    EXPECT_TRUE(e) << url;
    return e.value_or(ValidatedEndpoint{});
  }
  std::expected<ResolvedDestination, OutboundError> resolve(const std::string& url) {
    auto lease = take_lease();
    auto net = network();
    return resolve_destination_under_lease(endpoint(url), lease, net);
  }
};

TEST_F(Resolution, AnswerTable) {
  std::vector<SocketAddress> thirty_three, thirty_two;
  for (int i = 0; i < 33; ++i) thirty_three.push_back(addr(i % 2 ? "8.8.8.8" : "1.1.1.1"));
  for (int i = 0; i < 32; ++i) thirty_two.push_back(addr("9.9.9." + std::to_string(i)));
  dns.set("one.example", {addr("8.8.8.8")});
  // The private answer sits between two public ones, so a check of just the first or last answer
  // would miss it.
  dns.set("mixed.example", {addr("8.8.8.8"), addr("10.0.0.1"), addr("1.1.1.1")});
  dns.set("mapped.example", {addr("2606:4700::1"), addr("::ffff:127.0.0.1")});
  dns.set("metadata.example", {addr("169.254.169.254")});
  dns.set("many.example", thirty_three);
  dns.set("limit.example", thirty_two);
  dns.set("none.example", {});
  dns.set_error("broken.example", "Name or service not known");

  struct Case {
    std::string host;
    std::optional<OutboundError> error;
  };
  const OutboundError forbidden{"dns_forbidden",
                                "all DNS answers must be public; mixed or private answers are rejected"};
  const std::vector<Case> cases = {
      {"one.example", std::nullopt},
      {"limit.example", std::nullopt},
      {"mixed.example", forbidden},
      {"mapped.example", forbidden},
      {"metadata.example", forbidden},
      {"many.example", OutboundError{"dns_too_many_answers", "destination returned too many DNS addresses"}},
      {"none.example", OutboundError{"dns_resolution", "destination resolved to no addresses"}},
      {"broken.example", OutboundError{"dns_resolution", "destination could not be resolved"}},
  };
  for (const auto& c : cases) {
    auto result = resolve("https://" + c.host + ":8443/");
    if (c.error) {
      ASSERT_FALSE(result) << c.host;
      EXPECT_EQ(result.error(), *c.error) << c.host;
    } else {
      ASSERT_TRUE(result) << c.host << ": " << result.error().message;
      for (const auto& a : result->addresses) EXPECT_EQ(a.port, 8443) << c.host;
    }
  }
}

TEST_F(Resolution, AddressesAreSortedDedupedAndStripped) {
  // Differs from the plain 2606:4700::1 below only in port, flow info and scope. The two merge
  // into one only if those fields are overwritten before duplicates are compared.
  SocketAddress scoped = addr("2606:4700::1", 53);
  scoped.flowinfo = 7;
  scoped.scope_id = 3;
  dns.set("order.example",
          {addr("2606:4700::2"), addr("8.8.8.8"), scoped, addr("1.1.1.1", 9), addr("8.8.8.8"), addr("2606:4700::1")});
  auto result = resolve("https://order.example/");
  ASSERT_TRUE(result) << result.error().message;
  std::vector<std::string> texts;
  for (const auto& a : result->addresses) {
    texts.push_back(a.to_string());
    EXPECT_EQ(a.flowinfo, 0u);
    EXPECT_EQ(a.scope_id, 0u);
  }
  // Six answers become four: IPv4 sorts before IPv6, each family ascends, and ports 53 and 9 give
  // way to 443 from the https URL.
  EXPECT_EQ(texts,
            (std::vector<std::string>{"1.1.1.1:443", "8.8.8.8:443", "[2606:4700::1]:443", "[2606:4700::2]:443"}));
  EXPECT_EQ(result->endpoint, endpoint("https://order.example/"));
  EXPECT_EQ(result->resolution_digest.size(), 64u);
}

TEST_F(Resolution, DigestBindsEndpointAndAddresses) {
  dns.set("a.example", {addr("8.8.8.8"), addr("1.1.1.1")});
  dns.set("b.example", {addr("1.1.1.1"), addr("8.8.8.8")});
  dns.set("c.example", {addr("1.1.1.1")});
  auto a = resolve("https://a.example/");
  auto a_again = resolve("https://a.example/");
  auto b = resolve("https://b.example/");
  auto c = resolve("https://c.example/");
  ASSERT_TRUE(a && a_again && b && c);
  // The answers came in opposite orders, so equal lists here mean that the digest difference in
  // the next check can come only from the endpoint.
  EXPECT_EQ(a->addresses, b->addresses);
  EXPECT_NE(a->resolution_digest, b->resolution_digest);  // the endpoint digest is the second item
  EXPECT_EQ(a->resolution_digest, a_again->resolution_digest);
  EXPECT_NE(a->resolution_digest, c->resolution_digest);
}

TEST_F(Resolution, LiteralHostNeedsNoLookup) {
  auto result = resolve("https://8.8.8.8/");
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->addresses.size(), 1u);
  EXPECT_EQ(result->addresses[0].to_string(), "8.8.8.8:443");
  EXPECT_EQ(dns.calls("8.8.8.8"), 0);
}

TEST_F(Resolution, SystemNetworkRefusesLoopbackAnswers) {
  // The system resolver knows "localhost" only from /etc/hosts (or a resolver module that makes
  // it up); a machine with neither cannot show the refusal.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int looked_up = ::getaddrinfo("localhost", nullptr, &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  if (looked_up != 0) GTEST_SKIP() << "the system resolver does not know \"localhost\": " << ::gai_strerror(looked_up);

  // The production network judges answers with is_public_ip; "localhost" only gets this far
  // because the endpoint is built by hand.
  ValidatedEndpoint e = endpoint("https://example.com/");
  e.host = "localhost";
  auto lease = take_lease();
  auto result = resolve_destination_under_lease(e, lease);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "dns_forbidden");
}

TEST_F(Resolution, SlowLookupTimesOutAfterThreeSeconds) {
  // The answer would come after 4 s, so the 3 s bound has to fire first. The upper limit of 3.5 s
  // below fails if the call waits for the look-up to finish.
  dns.set("slow.example", {addr("8.8.8.8")}, 4000ms);
  auto start = Clock::now();
  auto result = resolve("https://slow.example/");
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (OutboundError{"dns_timeout", "destination resolution timed out"}));
  EXPECT_GE(elapsed, 2900ms);
  EXPECT_LT(elapsed, 3500ms);
}

TEST_F(Resolution, StopAllEndsASlowLookupAtOnce) {
  dns.set("slow.example", {addr("8.8.8.8")}, 2000ms);
  auto lease = take_lease();
  auto net = network();
  // Made after the lease and network so that the 150 ms run during the look-up. At 2 s the look-up
  // is shorter than the 3 s bound, so a timeout cannot be what ends it.
  HaltLater halt(150ms);
  auto result = resolve_destination_under_lease(endpoint("https://slow.example/"), lease, net);
  auto late = halt.since_engaged();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (OutboundError{"halted", "outbound operation cancelled by global halt"}));
  EXPECT_LT(late, 100ms);
}

TEST_F(Resolution, LeaseEndIsReportedAsAReason) {
  dns.set("slow.example", {addr("8.8.8.8")}, 2000ms);
  auto lease = take_lease();
  auto net = network();
  HaltLater halt(50ms);
  // resolve_public_destination hands back the cancel reason itself, where
  // resolve_destination_under_lease reports an error with a code and message.
  auto result = resolve_public_destination(endpoint("https://slow.example/"), lease, net);
  ASSERT_TRUE(std::holds_alternative<LeaseCancelReason>(result));
  EXPECT_EQ(std::get<LeaseCancelReason>(result), LeaseCancelReason::halted);
}

TEST_F(Resolution, EndedLeaseIsRefusedBeforeAnyLookup) {
  dns.set("one.example", {addr("8.8.8.8")});
  auto lease = take_lease();
  release_halt();  // a release without a halt expires the leases of the epoch it closes
  auto net = network();
  auto result = resolve_destination_under_lease(endpoint("https://one.example/"), lease, net);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (OutboundError{"lease_expired", "outbound operation cancellation lease expired"}));
  // The answer was scripted, yet no look-up took place, so the lease is judged before the resolver
  // is asked.
  EXPECT_EQ(dns.calls("one.example"), 0);
}

TEST(WithDnsTimeout, DropsTheResolverText) {
  auto failed = with_dns_timeout(
      [] { return std::expected<std::vector<SocketAddress>, std::string>(std::unexpected("secret resolver detail")); });
  ASSERT_FALSE(failed);
  // The whole error is compared, so any resolver text left in the message would fail this.
  EXPECT_EQ(failed.error(), (OutboundError{"dns_resolution", "destination could not be resolved"}));
  auto ok = with_dns_timeout([] {
    return std::expected<std::vector<SocketAddress>, std::string>(std::vector<SocketAddress>{addr("8.8.8.8", 1)});
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
}

}  // namespace
}  // namespace orrivel::outbound_test
