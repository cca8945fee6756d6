// Authorization-server metadata: the reader's checks and their order, the writer, discovery's
// candidates with fake fetches, and `oauth_discover` as the pages meet it.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/json_strict.h"
#include "bridge/mcp_oauth.h"
#include "mcp_oauth/oauth_fakes.h"
#include "support/fake_program.h"

namespace orrivel::mcp_oauth {
namespace {

using mcp_oauth_test::FakeProvider;

// Pins the exact results of reading, writing and finding authorization-server metadata. The reader
// and writer tests work on literal JSON and end with a round trip between the two. The discovery
// tests pass in the operations of a FakeProvider, whose `gets` list then shows which URLs were
// asked for and in what order; that list keeps growing, so each scenario makes a new provider. The
// last test runs the built program as a separate process and reads the error it prints.
TEST(OAuthMetadataParse, RequiredFieldsAreCheckedInOrder) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The first failing check decides the error: row four lacks the issuer and the token endpoint,
  // and the issuer is named. A member of the wrong type counts as missing. Valid JSON that is not
  // an object, as in the first two rows, fails as a missing issuer.
  const std::vector<Case> cases = {
      {R"([{"issuer":"i"}])", "missing required 'issuer' field"},
      {R"("issuer")", "missing required 'issuer' field"},
      {R"({"issuer":7,"authorization_endpoint":"a","token_endpoint":"t"})", "missing required 'issuer' field"},
      {R"({"authorization_endpoint":"a"})", "missing required 'issuer' field"},
      {R"({"issuer":"i","token_endpoint":"t"})", "missing required 'authorization_endpoint'"},
      {R"({"issuer":"i","authorization_endpoint":null,"token_endpoint":5})", "missing required 'authorization_endpoint'"},
      {R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":5})", "missing required 'token_endpoint'"},
      {R"({"issuer":"i","authorization_endpoint":"a"})", "missing required 'token_endpoint'"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_oauth_metadata(c.body);
    ASSERT_FALSE(parsed) << c.body;
    EXPECT_EQ(parsed.error(), c.error) << c.body;
  }
}

TEST(OAuthMetadataParse, NonJsonGivesTheParserMessageAndA120ByteExcerpt) {
  const std::string long_body = "<html>" + std::string(294, 'x');
  ASSERT_EQ(long_body.size(), 300u);
  auto parsed = parse_oauth_metadata(long_body);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "invalid JSON: expected value at line 1 column 1; first 120: " + long_body.substr(0, 120));

  // Byte 120 is the second of a two-byte character that starts at byte 119: the excerpt stops before it.
  const std::string split = "#" + std::string(118, 'y') + "\xC3\xA9" + std::string(50, 'z');
  // The excerpt shrinks to 119 bytes, one '#' and 118 'y', because keeping byte 119 alone would
  // leave half a character and make the message invalid UTF-8.
  parsed = parse_oauth_metadata(split);
  ASSERT_FALSE(parsed);
  const std::string marker = "; first 120: ";
  const std::string excerpt = parsed.error().substr(parsed.error().find(marker) + marker.size());
  EXPECT_EQ(excerpt, split.substr(0, 119));

  // The 10 bytes end right after the colon, so the parser reports column 10. A body shorter than
  // 120 bytes is quoted whole.
  parsed = parse_oauth_metadata("{\"issuer\":");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "invalid JSON: EOF while parsing a value at line 1 column 10; first 120: {\"issuer\":");
}

TEST(OAuthMetadataParse, OptionalMembersCountOnlyInTheirOwnType) {
  auto parsed = parse_oauth_metadata(
      R"({"issuer":"https://a.test","authorization_endpoint":"https://a.test/auth","token_endpoint":"https://a.test/token",)"
      R"("registration_endpoint":42,"scopes_supported":["read",1,null,"write"],"response_types_supported":"code",)"
      R"("grant_types_supported":[],"code_challenge_methods_supported":{"S256":true},"jwks_uri":"ignored",)"
      R"("issuer":"https://b.test"})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->issuer, "https://b.test");  // a repeated member keeps its last value
  // A wrong type in an optional member reads as absent instead of failing the document: the number
  // 42 here, a string and an object further down.
  EXPECT_EQ(parsed->registration_endpoint, std::nullopt);
  // Lists are filtered element by element: 1 and null are dropped, and the two strings keep their
  // order.
  EXPECT_EQ(parsed->scopes_supported, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(parsed->response_types_supported, std::nullopt);
  // An empty list stays a present value, distinct from an absent one; the writer turns the first
  // into [] and the second into null.
  EXPECT_EQ(parsed->grant_types_supported, std::vector<std::string>{});
  EXPECT_EQ(parsed->code_challenge_methods_supported, std::nullopt);
}

TEST(OAuthMetadataWrite, AllEightMembersInOrderAbsentOnesNull) {
  OAuthServerMetadata bare{.issuer = "i", .authorization_endpoint = "a", .token_endpoint = "t"};
  // Comparing text rather than parsed values also fixes the member order, which nlohmann's default
  // object type would lose by sorting its keys.
  EXPECT_EQ(orrivel::json::dump_compact(serialize_oauth_metadata(bare)),
            R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t","registration_endpoint":null,)"
            R"("scopes_supported":null,"response_types_supported":null,"grant_types_supported":null,)"
            R"("code_challenge_methods_supported":null})");

  OAuthServerMetadata full = bare;
  full.registration_endpoint = "r";
  full.scopes_supported = std::vector<std::string>{"read", "write"};
  full.response_types_supported = std::vector<std::string>{"code"};
  full.grant_types_supported = std::vector<std::string>{};
  full.code_challenge_methods_supported = std::vector<std::string>{"S256", "plain"};
  const std::string text = orrivel::json::dump_compact(serialize_oauth_metadata(full));
  EXPECT_EQ(text, R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t","registration_endpoint":"r",)"
                  R"("scopes_supported":["read","write"],"response_types_supported":["code"],"grant_types_supported":[],)"
                  R"("code_challenge_methods_supported":["S256","plain"]})");
  EXPECT_EQ(parse_oauth_metadata(text), full);
}

TEST(OAuthDiscovery, TriesThreeCandidatesAndReportsTheLast) {
  FakeProvider provider;
  auto found = discover_oauth_metadata("https://mcp.example.test/v1/mcp///", provider.platform());
  ASSERT_FALSE(found);
  // Trailing slashes are removed before a suffix is added, so no empty path segment appears. The
  // first two candidates keep the path /v1/mcp, the third keeps just the origin.
  EXPECT_EQ(provider.gets, (std::vector<std::string>{
                               "https://mcp.example.test/v1/mcp/.well-known/oauth-authorization-server",
                               "https://mcp.example.test/v1/mcp/.well-known/openid-configuration",
                               "https://mcp.example.test/.well-known/oauth-authorization-server",
                           }));
  // Earlier failures are dropped; the message is the last candidate's URL, a colon and the text of
  // its own error.
  EXPECT_EQ(found.error(), (McpError{"discovery_failed",
                                     "https://mcp.example.test/.well-known/oauth-authorization-server: unreachable"}));

  // A document that does not parse counts as a failure with the candidate named twice.
  FakeProvider parses_badly;
  for (const char* suffix : {"/a/.well-known/oauth-authorization-server", "/a/.well-known/openid-configuration",
                             "/.well-known/oauth-authorization-server"})
    parses_badly.documents[std::string("https://h.test") + suffix] = std::string("[]");
  found = discover_oauth_metadata("https://h.test/a", parses_badly.platform());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message,
            "https://h.test/.well-known/oauth-authorization-server: parse "
            "https://h.test/.well-known/oauth-authorization-server: missing required 'issuer' field");
}

TEST(OAuthDiscovery, TheFirstUsableDocumentWins) {
  FakeProvider provider;
  provider.documents["https://h.test/mcp/.well-known/oauth-authorization-server"] = std::string("{}");
  provider.documents["https://h.test/mcp/.well-known/openid-configuration"] = std::string(mcp_oauth_test::kMetadataDocument);
  provider.documents["https://h.test/.well-known/oauth-authorization-server"] = std::string(mcp_oauth_test::kMetadataDocument);
  auto found = discover_oauth_metadata("https://h.test/mcp", provider.platform());
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->issuer, "https://auth.example.test");
  EXPECT_EQ(found->registration_endpoint, "https://auth.example.test/register");
  // The first document fetched but lacked an issuer, so discovery moved on. The third URL has a
  // good document too, so a count of two shows that the search stops at the first one that parses.
  EXPECT_EQ(provider.gets.size(), 2u);
}

TEST(OAuthDiscovery, WithoutAPathTheThirdCandidateRepeatsTheFirst) {
  // Each form leaves a base equal to its origin: the first has no scheme and is kept whole, the
  // second loses its slash, the third has no slash after the host.
  for (const std::string url : {"mcp.example.test/mcp", "https://mcp.example.test/", "https://mcp.example.test?x=1"}) {
    FakeProvider provider;
    EXPECT_FALSE(discover_oauth_metadata(url, provider.platform()));
    ASSERT_EQ(provider.gets.size(), 3u) << url;
    EXPECT_EQ(provider.gets[2], provider.gets[0]) << url;
  }
}

TEST(OAuthUrls, TrimAndOrigin) {
  EXPECT_EQ(trim_trailing_slashes("https://h.test/mcp///"), "https://h.test/mcp");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_EQ(trim_trailing_slashes("https://h.test/a/b"), "https://h.test/a/b");
  EXPECT_EQ(url_origin("https://h.test:8443/mcp/x"), "https://h.test:8443");
  // The cut is made at the first slash after the scheme's own two, even when that slash is inside
  // a query.
  EXPECT_EQ(url_origin("https://h.test?tenant=a/b"), "https://h.test?tenant=a");
  EXPECT_EQ(url_origin("https://h.test"), "https://h.test");
  EXPECT_EQ(url_origin("h.test/mcp"), "h.test/mcp");
}

TEST(OAuthDiscoverCommand, AlwaysRefusedOnThisBuildAsAJsonText) {
  // The printed result is a JSON string whose content is itself JSON, hence the two steps: parse
  // the output, then compare the inner text.
  auto r = testing::run_program({ORRIVEL_INVOKE_PATH, "oauth_discover", R"({"serverUrl":"https://mcp.example.test/mcp/"})"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // With exceptions off, unparsable output becomes a discarded value, which fails the type check
  // below and shows the output instead of throwing.
  const nlohmann::json shown = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(shown.is_string()) << r.out;
  EXPECT_EQ(shown.get<std::string>(),
            R"({"kind":"discovery_failed","message":"https://mcp.example.test/.well-known/oauth-authorization-server: )"
            R"(HTTP supported on macOS and Windows only"})");

  // A missing argument and one of the wrong type get the same kind and the same start of the
  // message, printed as a plain JSON object.
  for (const char* args : {"{}", R"({"serverUrl":5})"}) {
    r = testing::run_program({ORRIVEL_INVOKE_PATH, "oauth_discover", args});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const nlohmann::json error = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(error.is_object()) << r.out;
    EXPECT_EQ(error["kind"], "invalid_args") << r.out;
    EXPECT_TRUE(error["message"].get<std::string>().starts_with("invalid args `serverUrl` for command `oauth_discover`"))
        << r.out;
  }
}

}  // namespace
}  // namespace orrivel::mcp_oauth
