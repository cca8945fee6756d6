// The test network as whole processes meet it: `invoke --net FILE` sends one pinned request the
// way the application does, and the names of the file reach a loopback HTTPS server under the
// test CA through documentation addresses, while the address rule still refuses private answers.
#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "outbound/outbound_fixture.h"
#include "support/fake_program.h"

namespace orrivel::outbound_test {
namespace {

// Runs the invoke program as a child against an HTTPS server in this process, then compares the
// child's exit code and JSON output with what the server saw. get() writes the hosts table and CA
// path to a file, starts the child and parses its output. The server lives as long as the test, so
// its connection and request counts add up over several get() calls.
class TestNetworkDriver : public OutboundTest {
 protected:
  // invoke --net with this file's hosts, a pinned GET of `url`.
  std::pair<int, nlohmann::json> get(const nlohmann::json& hosts, const std::string& url) {
    const auto file = home.path() / "net.json";
    testing::write_file(file, nlohmann::json{{"hosts", hosts}, {"ca", ca.cert_file().string()}}.dump());
    testing::ScopedEnv commands("ORRIVEL_INVOKE_TEST_COMMANDS", "1");
    auto r = testing::run_program(
        {ORRIVEL_INVOKE_PATH, "--net", file.string(), "test_pinned_get", nlohmann::json{{"url", url}}.dump()}, {},
        std::chrono::seconds(30));
    // Output that is not JSON is recorded as a failure and returned as null. Indexing that null
    // yields null again, so the caller's checks fail instead of throwing.
    auto parsed = json::parse_strict(r.out);
    EXPECT_TRUE(parsed) << r.out << r.err;
    return {r.exit_code, parsed.value_or(nlohmann::json())};
  }
  std::string url(std::string_view host, std::string_view target = "/page") const {
    return "https://" + std::string(host) + ":" + std::to_string(server.port()) + std::string(target);
  }

  testing::LoopbackServer server{testing::ServerOptions{
      [](const testing::HttpRequest& request) {
        // The relative Location keeps the host and port, so following it needs another look-up of
        // the same name.
        if (request.target == "/moved") return testing::HttpResponse{302, {}, {{"Location", "/page"}}, {}};
        return testing::HttpResponse{200, {}, {}, "served " + request.header("Host")};
      },
      &ca,
      {"docs.example", "rebind.example"}}};
};

TEST_F(TestNetworkDriver, NamesReachTheLoopbackServerOnlyThroughPublicOrDocumentationAnswers) {
  // A plain array is the answer for a name; an object with `answers` lists one set per look-up, in
  // order.
  const nlohmann::json hosts = {{"docs.example", {"192.0.2.10"}}, {"private.example", {"10.0.0.5"}},
                                {"mixed.example", {"203.0.113.7", "10.0.0.5"}},
                                {"rebind.example", {{"answers", {{"198.51.100.4"}, {"10.0.0.5"}}}}}};
  auto [code, answer] = get(hosts, url("docs.example"));
  EXPECT_EQ(code, 0) << answer.dump();
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["body"], "served docs.example:" + std::to_string(server.port()));
  ASSERT_EQ(server.connections(), 1u);

  struct Refused {
    std::string host;
    std::string kind;
  } refused[] = {{"unmapped.example", "dns_resolution"}, {"private.example", "dns_forbidden"},
                 {"mixed.example", "dns_forbidden"}};
  for (const auto& r : refused) {
    auto [refused_code, refusal] = get(hosts, url(r.host));
    EXPECT_EQ(refused_code, 1) << r.host;
    EXPECT_EQ(refusal["kind"], r.kind) << r.host << ": " << refusal.dump();
  }
  EXPECT_EQ(server.connections(), 1u);  // refused before any connection

  // A name answers per look-up: the redirect's second look-up gives a private address.
  auto [rebound_code, rebound] = get(hosts, url("rebind.example", "/moved"));
  EXPECT_EQ(rebound_code, 1);
  EXPECT_EQ(rebound["kind"], "dns_forbidden") << rebound.dump();
  // One request for docs.example and one for /moved; the redirected /page never arrived.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(TestNetworkDriver, TlsTrustsOnlyTheGivenAuthority) {
  testing::TestCa other;
  const auto file = home.path() / "net.json";
  // Written by hand because get() puts in the fixture's own authority, the one the server is
  // given, and this case needs a different one.
  testing::write_file(file, nlohmann::json{{"hosts", {{"docs.example", {"192.0.2.10"}}}},
                                           {"ca", other.cert_file().string()}}.dump());
  testing::ScopedEnv commands("ORRIVEL_INVOKE_TEST_COMMANDS", "1");
  auto r = testing::run_program({ORRIVEL_INVOKE_PATH, "--net", file.string(), "test_pinned_get",
                                 nlohmann::json{{"url", url("docs.example")}}.dump()},
                                {}, std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\"kind\":\"connection_failed\""), std::string::npos) << r.out;
  // Requests are checked rather than connections: TCP may connect, but the failed TLS handshake
  // must leave nothing sent over HTTP.
  EXPECT_TRUE(server.requests().empty());
}

TEST(DocumentationRanges, CountAsPublicOnlyUnderTheTestRule) {
  for (const char* ip : {"192.0.2.1", "198.51.100.255", "203.0.113.0", "2001:db8::1", "::ffff:192.0.2.9"}) {
    EXPECT_FALSE(is_public_ip(*IpAddress::parse(ip))) << ip;
    EXPECT_TRUE(is_public_or_documentation_ip(*IpAddress::parse(ip))) << ip;
  }
  for (const char* ip : {"10.0.0.5", "127.0.0.1", "192.0.3.1", "192.168.1.1", "::1", "2001:db9::1"})
    EXPECT_EQ(is_public_or_documentation_ip(*IpAddress::parse(ip)), is_public_ip(*IpAddress::parse(ip))) << ip;
  EXPECT_TRUE(is_public_or_documentation_ip(*IpAddress::parse("8.8.8.8")));
}

}  // namespace
}  // namespace orrivel::outbound_test
