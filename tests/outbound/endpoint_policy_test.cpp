// URL validation and canonicalisation, the forbidden-host and public-address tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/endpoint_validation.h"
#include "outbound_fixture.h"

namespace orrivel {
namespace {

constexpr const char* kBounded = "URL must be a bounded absolute HTTPS URL without controls or surrounding whitespace";
constexpr const char* kForbidden = "destination host is local, private, metadata, wildcard-DNS, or otherwise forbidden";

std::string addr_text(std::string_view ip, std::uint16_t port) {
  auto parsed = IpAddress::parse(ip);
  EXPECT_TRUE(parsed) << ip;
  return SocketAddress{parsed.value_or(IpAddress{}), port}.to_string();
}

struct Refusal {
  std::string url;
  std::string code;
  std::string message;
};

TEST(EndpointPolicy, RefusesLocalAndPrivateHostsInEverySpelling) {
  const std::vector<std::string> urls = {
      "https://localhost/",
      "https://LOCALHOST./",
      "https://localhost.../x",
      "https://api.localhost/",
      "https://printer.local/",
      "https://db.internal/",
      "https://router.lan/",
      "https://127.0.0.1/",
      "https://127.1/",
      "https://0x7f.1/",
      "https://0x7F000001/",
      "https://2130706433/",
      "https://0177.0.0.1/",
      "https://127.0.0.1./",
      "https://%6c%6f%63%61%6c%68%6f%73%74/",
      "https://%31%32%37.0.0.1/",
      "https://localhost%2E/",
      "https://10.1.2.3/",
      "https://172.16.5.4/",
      "https://192.168.0.1:8443/",
      "https://100.64.0.1/",
      "https://0.0.0.0/",
      "https://255.255.255.255/",
      "https://224.0.0.1/",
      "https://[::1]/",
      "https://[::]/",
      "https://[0:0:0:0:0:0:0:1]/",
      "https://[::ffff:127.0.0.1]/",
      "https://[::ffff:7f00:1]/",
      "https://[::ffff:a9fe:a9fe]/",
      "https://[fe80::1]/",
      "https://[fc00::1]/",
      "https://[64:ff9b::7f00:1]/",
      "https://[2001:db8::1]/",
      "https://[2002:7f00:1::]/",
      "https://169.254.169.254/latest/meta-data/",
      "https://metadata/computeMetadata/v1/",
      "https://metadata.google.internal/",
      "https://instance-data.ec2.internal/",
      "https://kubernetes.default/",
      "https://kubernetes.default.svc/",
      "https://nip.io/",
      "https://127.0.0.1.nip.io/",
      "https://10-0-0-1.sslip.io/",
      "https://anything.xip.io/",
      "https://localtest.me/",
      "https://app.lvh.me/",
      // IDNA maps these onto ASCII before the test: fullwidth letters, a Roman numeral that
      // folds to "l", an ideographic full stop, circled digits.
      "https://"
      "\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94/",
      "https://loca\xe2\x85\xbchost/",
      "https://127\xe3\x80\x82"
      "0\xe3\x80\x82"
      "0\xe3\x80\x82"
      "1/",
      "https://\xe2\x91\xa0\xe2\x91\xa1\xe2\x91\xa6.0.0.1/",
  };
  for (const auto& url : urls) {
    auto result = validate_endpoint_url(url);
    ASSERT_FALSE(result) << url << " was accepted as " << result->canonical_url;
    EXPECT_EQ(result.error(), (OutboundError{"url_forbidden", kForbidden})) << url;
  }
}

TEST(EndpointPolicy, RefusalTable) {
  const std::string long_url = "https://example.com/" + std::string(2048 - 20 + 1, 'a');
  const std::string quotes_url = "https://example.com/" + std::string(2048 - 20, '"');  // each becomes %22
  const std::vector<Refusal> cases = {
      {"", "invalid_url", kBounded},
      {long_url, "invalid_url", kBounded},
      {" https://example.com/", "invalid_url", kBounded},
      {"https://example.com/ ", "invalid_url", kBounded},
      {"https://exa\tmple.com/", "invalid_url", kBounded},
      {"https://example.com/\xc2\x85", "invalid_url", kBounded},
      {"https://example.com/\x7f", "invalid_url", kBounded},
      {"https://example.com/\n", "invalid_url", kBounded},
      {"https://example.com/\xff", "invalid_url", kBounded},
      {"example.com/path", "invalid_url", "URL could not be parsed"},
      {"https://", "invalid_url", "URL could not be parsed"},
      {"https://exa mple.com/", "invalid_url", "URL could not be parsed"},
      {"https://[::1/", "invalid_url", "URL could not be parsed"},
      {"https://[::1%25lo]/", "invalid_url", "URL could not be parsed"},
      {"https://example.com:65536/", "invalid_url", "URL could not be parsed"},
      {"https://example.com:8a/", "invalid_url", "URL could not be parsed"},
      {"https://user@/", "invalid_url", "URL could not be parsed"},
      {"https://xn--zz.com/", "invalid_url", "URL could not be parsed"},
      {"https://999.1.1.1/", "invalid_url", "URL could not be parsed"},
      {"https://ex%00ample.com/", "invalid_url", "URL could not be parsed"},
      {"http://example.com/", "invalid_url", "only HTTPS destinations are allowed"},
      {"wss://example.com/", "invalid_url", "only HTTPS destinations are allowed"},
      {"ftp://example.com/", "invalid_url", "only HTTPS destinations are allowed"},
      {"file:///etc/passwd", "invalid_url", "only HTTPS destinations are allowed"},
      {"mailto:someone@example.com", "invalid_url", "only HTTPS destinations are allowed"},
      {"https://user:secret@example.com/", "url_credentials",
       "URL userinfo is forbidden; credentials belong in an origin-bound header"},
      {"https://user@example.com/", "url_credentials",
       "URL userinfo is forbidden; credentials belong in an origin-bound header"},
      {"https://:secret@example.com/", "url_credentials",
       "URL userinfo is forbidden; credentials belong in an origin-bound header"},
      {"https://user@localhost/", "url_credentials",
       "URL userinfo is forbidden; credentials belong in an origin-bound header"},
      {"https://example.com:0/", "invalid_url", "destination port zero is forbidden"},
      {"https://example.com:000/", "invalid_url", "destination port zero is forbidden"},
      {quotes_url, "invalid_url", "canonical URL exceeds the maximum length"},
      {"https://" + std::string(250, 'a') + ".com/", "url_forbidden", kForbidden},
  };
  for (const auto& c : cases) {
    auto result = validate_endpoint_url(c.url);
    ASSERT_FALSE(result) << c.url.substr(0, 80) << " was accepted";
    EXPECT_EQ(result.error(), (OutboundError{c.code, c.message})) << c.url.substr(0, 80);
  }
}

struct Accepted {
  std::string url;
  std::string canonical;
  std::string origin;
  std::string host;
  std::string target;
  std::uint16_t port;
};

TEST(EndpointPolicy, CanonicalFactsOfAcceptedUrls) {
  const std::string host253 =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
  const std::vector<Accepted> cases = {
      {"https://example.com", "https://example.com/", "https://example.com", "example.com", "/", 443},
      {"https://Example.COM.:8443/a#frag", "https://example.com:8443/a", "https://example.com:8443", "example.com",
       "/a", 8443},
      {"https://example.com:443/x?y=1", "https://example.com/x?y=1", "https://example.com", "example.com", "/x?y=1",
       443},
      {"HTTPS://example.com/?", "https://example.com/?", "https://example.com", "example.com", "/?", 443},
      {"https://@example.com/", "https://example.com/", "https://example.com", "example.com", "/", 443},
      {"https:example.com", "https://example.com/", "https://example.com", "example.com", "/", 443},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b", "https://example.com", "example.com", "/a/b", 443},
      {"https://example.com/a/../b/./c/%2e%2E/d", "https://example.com/b/d", "https://example.com", "example.com",
       "/b/d", 443},
      {"https://example.com/a b\"<>`{}?q=a b'\"#x", "https://example.com/a%20b%22%3C%3E%60%7B%7D?q=a%20b%27%22",
       "https://example.com", "example.com", "/a%20b%22%3C%3E%60%7B%7D?q=a%20b%27%22", 443},
      {"https://example.com/caf\xc3\xa9", "https://example.com/caf%C3%A9", "https://example.com", "example.com",
       "/caf%C3%A9", 443},
      {"https://EXAMPLE.com:08443", "https://example.com:8443/", "https://example.com:8443", "example.com", "/", 8443},
      {"https://8.8.8.8/dns", "https://8.8.8.8/dns", "https://8.8.8.8", "8.8.8.8", "/dns", 443},
      {"https://0x08080808/", "https://8.8.8.8/", "https://8.8.8.8", "8.8.8.8", "/", 443},
      {"https://[2606:4700:4700:0:0:0:0:1111]:8443/", "https://[2606:4700:4700::1111]:8443/",
       "https://[2606:4700:4700::1111]:8443", "2606:4700:4700::1111", "/", 8443},
      {"https://[::ffff:8.8.8.8]/", "https://[::ffff:808:808]/", "https://[::ffff:808:808]", "::ffff:808:808", "/",
       443},
      {"https://b\xc3\xbc"
       "cher.de/",
       "https://xn--bcher-kva.de/", "https://xn--bcher-kva.de", "xn--bcher-kva.de", "/", 443},
      // A Cyrillic look-alike of "localhost" is another name altogether; resolution judges it.
      {"https://l\xd0\xbe\xd1\x81"
       "alhost/",
       "https://xn--lalhost-9ig1a/", "https://xn--lalhost-9ig1a", "xn--lalhost-9ig1a", "/", 443},
      {"https://localhost.example.com/", "https://localhost.example.com/", "https://localhost.example.com",
       "localhost.example.com", "/", 443},
      {"https://notnip.io/", "https://notnip.io/", "https://notnip.io", "notnip.io", "/", 443},
      {"https://internal.example/", "https://internal.example/", "https://internal.example", "internal.example", "/",
       443},
      {"https://" + host253 + "/", "https://" + host253 + "/", "https://" + host253, host253, "/", 443},
  };
  for (const auto& c : cases) {
    auto e = validate_endpoint_url(c.url);
    ASSERT_TRUE(e) << c.url << ": " << e.error().code << " " << e.error().message;
    EXPECT_EQ(e->canonical_url, c.canonical) << c.url;
    EXPECT_EQ(e->origin, c.origin) << c.url;
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->target, c.target) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ(e->action, "endpoint_url:" + c.canonical) << c.url;
    EXPECT_EQ(e->endpoint_digest.size(), 64u);
    EXPECT_EQ(e->endpoint_digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(EndpointPolicy, DigestIdentifiesTheCanonicalEndpoint) {
  auto a = validate_endpoint_url("https://EXAMPLE.com.:443/p#one");
  auto b = validate_endpoint_url("https://example.com/p");
  auto other_port = validate_endpoint_url("https://example.com:8443/p");
  auto other_path = validate_endpoint_url("https://example.com/q");
  ASSERT_TRUE(a && b && other_port && other_path);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->endpoint_digest, other_port->endpoint_digest);
  EXPECT_NE(a->endpoint_digest, other_path->endpoint_digest);
}

TEST(EndpointPolicy, PublicAddressTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.1.1.1", true},
      {"8.8.8.8", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"0.1.2.3", false},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"127.255.0.1", false},
      {"169.254.169.254", false},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.0.0.255", false},
      {"192.0.1.0", true},
      {"192.0.2.1", false},
      {"192.88.99.1", false},
      {"192.88.100.1", true},
      {"192.168.255.1", false},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"223.255.255.255", true},
      {"224.0.0.0", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"2606:4700::1", true},
      {"2001:4860:4860::8888", true},
      {"2001::1", false},
      {"2001:1ff:ffff::1", false},
      {"2001:200::1", true},
      {"2001:db8::1", false},
      {"2001:db9::1", true},
      {"2002::1", false},
      {"3fff::1", false},
      {"3fff:fff::1", false},
      {"3fff:1000::1", true},
      {"3ffe::1", true},
      {"4000::1", false},
      {"1fff::1", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"ff02::1", false},
      {"64:ff9b::808:808", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:10.0.0.1", false},
      {"::ffff:169.254.169.254", false},
      {"::8.8.8.8", false},
  };
  for (const auto& [text, expected] : cases) {
    auto ip = IpAddress::parse(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(is_public_ip(*ip), expected) << text;
  }
}

TEST(EndpointPolicy, ForbiddenHostJudgesLiteralsInAnySpelling) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"example.com", false},
      {"8.8.8.8", false},
      {"2606:4700::1", false},
      {"[2606:4700::1]", false},
      {"localhost", true},
      {"LocalHost.", true},
      {"::1", true},
      {"[::1]", true},
      {"0x7f.1", true},
      {"2130706433", true},
      {"999.1.1.1", true},
      {"::1%lo", true},
      {"", true},
      {"a.local", true},
      {"local", false},
      {"sub.nip.io", true},
  };
  for (const auto& [host, forbidden] : cases) EXPECT_EQ(is_forbidden_host(host), forbidden) << host;
}

TEST(EndpointPolicy, AddressTexts) {
  EXPECT_EQ(addr_text("8.8.8.8", 443), "8.8.8.8:443");
  EXPECT_EQ(addr_text("2001:0db8:0:0:1:0:0:1", 443), "[2001:db8::1:0:0:1]:443");
  EXPECT_EQ(addr_text("2606:4700:0:0:0:0:0:1111", 8443), "[2606:4700::1111]:8443");
  EXPECT_EQ(addr_text("::ffff:8.8.4.4", 443), "[::ffff:8.8.4.4]:443");
  EXPECT_EQ(addr_text("1:0:0:2:0:0:0:3", 1), "[1:0:0:2::3]:1");
}

}  // namespace
}  // namespace orrivel
