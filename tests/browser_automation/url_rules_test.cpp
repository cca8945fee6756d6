// The URL rules of the managed browser, the public resolution of a URL's host and the origin of
// a page address, each as a table of the cases that matter.
#include "bridge/browser_automation.h"
#include "browser_proxy/proxy_fixture.h"
#include "support/temp_home.h"

namespace orrivel::browser_automation_testing {
namespace {

constexpr const char* kLocal =
    "managed browser automation cannot reach localhost, private networks, or cloud metadata; use an explicitly "
    "stepped-up host path";
constexpr const char* kSpace = "url must not contain whitespace or control characters";
constexpr const char* kScheme = "url must start with http:// or https://";
constexpr const char* kCredentials = "url must not embed credentials before the host";

TEST(BrowserUrlRules, Table) {
  const std::string at_limit = "https://example.com/" + std::string(2048 - 20, 'a');
  struct Case {
    std::string url;
    std::string result;  // the returned URL, or the refusal
    bool ok;
  };
  const Case cases[] = {
      {"  https://Example.COM/Path \n", "https://Example.COM/Path", true},
      {"HTTPS://example.com", "HTTPS://example.com", true},
      {"http://172.32.0.1/", "http://172.32.0.1/", true},
      {"http://100.64.0.1/", "http://100.64.0.1/", true},
      {"https://[2001:db8::1]:8443/", "https://[2001:db8::1]:8443/", true},
      {"http://:80/", "http://:80/", true},
      {at_limit, at_limit, true},
      {at_limit + "b", "url exceeds 2048 characters", false},
      {"   ", "url is empty", false},
      {"ftp://example.com/", kScheme, false},
      {"example.com", kScheme, false},
      {"https://exa\tmple.com/", kSpace, false},
      {"https://example.com/\u00a0x", kSpace, false},
      {"https://example.com/\u0085x", kSpace, false},
      {"https://example.com/\u0085", "https://example.com/", true},
      {"https://example.com/\x7f", kSpace, false},
      {"https://user:pw@example.com/", kCredentials, false},
      {"https://@/", kCredentials, false},
      {"https:///path", "url has no host", false},
      {"https://?q", "url has no host", false},
      {"http://LOCALHOST./", kLocal, false},
      {"http://printer.local:631/", kLocal, false},
      {"http://router.lan", kLocal, false},
      {"http://metadata.google.internal/computeMetadata", kLocal, false},
      {"http://app.localhost/", kLocal, false},
      {"http://127.0.0.2/", kLocal, false},
      {"http://10.1.2.3/", kLocal, false},
      {"http://0.0.0.0/", kLocal, false},
      {"http://169.254.169.254/latest", kLocal, false},
      {"http://192.168.0.1/", kLocal, false},
      {"http://[::1]/", kLocal, false},
      {"http://[fe80::1]:80/", kLocal, false},
      {"http://[fd00::1]/", kLocal, false},
  };
  for (const auto& c : cases) {
    auto got = browser_automation::validate_browser_url(c.url);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().message;
      EXPECT_EQ(*got, c.result);
    } else {
      ASSERT_FALSE(got.has_value()) << c.url;
      // Every refusal has the same kind, so only the message tells the rules apart.
      EXPECT_EQ(got.error(), (ErrorRecord{"invalid_args", c.result})) << c.url;
    }
  }
}

// Names resolve from the test network, so the results do not depend on the machine's resolver; it
// is removed afterwards so that later tests do not inherit it.
class BrowserHostTest : public testing::TempHomeTest {
 protected:
  void SetUp() override { set_test_network(browser_proxy_testing::proxy_test_network()); }
  void TearDown() override { set_test_network(std::nullopt); }
};

TEST_F(BrowserHostTest, ResolutionTable) {
  const std::string non_public(browser_proxy::kNonPublicDestination);
  struct Case {
    std::string url;
    std::string error;  // empty: resolves
  };
  const Case cases[] = {
      {"https://site.test/", ""},
      {"https://[2001:db8::1]:8443/x", ""},
      {"http://172.32.0.1/", ""},
      {"http://:80/", "browser URL has no resolvable host"},
      {"http://private.test/", non_public},
      {"http://mixed.test/", non_public},
      {"http://100.64.0.1/", non_public},
      {"http://nowhere.test/", "destination could not be resolved"},
  };
  for (const auto& c : cases) {
    auto got = browser_automation::resolve_browser_host(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.url << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_EQ(got.error(), (ErrorRecord{"invalid_args", c.error})) << c.url;
    }
  }
}

TEST(PageOrigin, Table) {
  // A port is dropped only when it is the default of its own scheme: 443 goes with https but stays
  // with http. In "0x7f.1" the first part is 127 and the last fills the other three bytes, giving
  // 127.0.0.1. A trailing dot stays part of the host, and an address without a host gives an empty
  // origin.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://Example.COM/a?b#c", "https://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"https://example.com:8443/", "https://example.com:8443"},
      {"http://example.com:443/", "http://example.com:443"},
      {"https://b\u00fccher.example/", "https://xn--bcher-kva.example"},
      {"http://0x7f.1/", "http://127.0.0.1"},
      {"http://[2001:DB8:0:0::1]:8080/", "http://[2001:db8::1]:8080"},
      {"https://example.com./", "https://example.com."},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"not a url", ""},
      {"https://", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(browser_automation::page_origin(url), origin) << url;
}

}  // namespace
}  // namespace orrivel::browser_automation_testing
