// The routine preflights of apps.launch, shell.run and web.fetch, called as the dispatcher calls
// them, the digests they bind and the records they prepare.
#include <cctype>

#include "preflights/preflights_fixture.h"

namespace orrivel::preflight_testing {
namespace {

// Checks what the routine preflights refuse, and what they bind when they accept. Validators and
// digest helpers are also called directly, then the same tools go through run_routine_preflight to
// show that their results arrive there unchanged. Expected digests are keyed hashes of JSON text
// spelled out in the test, so key order, nulls and escaping are part of the contract. Tests that
// need a home directory or a host pin use the fixture's context, and the pin is broken only after
// the other checks, since it overrides them.
TEST_F(PreflightTest, AppNamesAreCheckedInOrder) {
  // Blankness is judged after trimming, and the trimmed set includes the three-byte ideographic
  // space in the second row.
  const ErrorRecord empty{"invalid_args", "app name is empty"};
  const ErrorRecord too_long{"invalid_args", "app name exceeds 128 characters"};
  const ErrorRecord path{"invalid_args", "app name must be a plain name, not a path"};
  const ErrorRecord control{"invalid_args", "app name must not contain control characters"};
  // The message carries the cleaned name: " KITTY " is reported as "KITTY" and "Terminal.lnk" as
  // "Terminal".
  auto refused = [](const std::string& name) {
    return ErrorRecord{"refused", name + " is a terminal or scripting host; the agent may not launch a shell"};
  };
  // Reaching this error means that the name passed the length, path, control-character and shell
  // checks.
  auto missing = [](const std::string& name) {
    return ErrorRecord{"not_found", "no installed application named " + name};
  };
  // Holds 128 two-byte characters, 256 bytes in all. It passes the length check and one more
  // letter fails it, so the limit counts characters and not bytes.
  std::string accented;
  for (int i = 0; i < 128; ++i) accented += "\xc3\xa9";
  // Cleaning comes before judging: 128 letters with spaces around them still fit, and "kitty .lnk"
  // loses the suffix, then the space, and is refused. "Kitty.LNK" keeps its suffix, because that
  // match is case-sensitive, and so is merely not found. The "Fire" literals are split because the
  // 'f' of "fox" is a hexadecimal digit and would otherwise be read as part of the escape.
  const std::vector<std::pair<std::string, ErrorRecord>> cases = {
      {"", empty},
      {" \t\xe3\x80\x80", empty},
      {std::string(128, 'a'), missing(std::string(128, 'a'))},
      {std::string(129, 'a'), too_long},
      {accented, missing(accented)},
      {accented + "e", too_long},
      {"  " + std::string(128, 'b') + " ", missing(std::string(128, 'b'))},
      {"Terminal.lnk", refused("Terminal")},
      {" KITTY ", refused("KITTY")},
      {"Windows PowerShell", refused("Windows PowerShell")},
      {"kitty .lnk", refused("kitty")},
      {"Kitty.LNK", missing("Kitty.LNK")},
      {"..foo", path},
      {"bin/sh", path},
      {"C:\\Tools\\app", path},
      {"Fire\x07" "fox", control},
      {"Fire\xc2\x80" "fox", control},
      {"Firefox", missing("Firefox")},
  };
  for (const auto& [name, error] : cases) {
    auto checked = validate_app_name(ctx.hostPin, name);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error(), error) << name;
  }
  // The dispatcher's route must return the validator's error as it stands.
  auto launched = run_routine_preflight(ctx, envelope("apps.launch", {{"name", "Firefox"}}), std::nullopt);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), missing("Firefox"));

  // An empty name gave invalid_args in the table; here the pin failure replaces it.
  break_pin();
  auto changed = validate_app_name(ctx.hostPin, "");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, "host_integrity_failed") << "the pin before the name";
}

// The hashed text is an object whose publisher follows trust. A default nlohmann::json object
// sorts its keys and would put publisher before sha256, so building the text that way would change
// the digest.
TEST(PreflightLaunchDigest, WritesTheFactsInTheirOrder) {
  const SecretBytes key(kKeyText);
  LaunchFacts facts{"Firefox", "/usr/bin/firefox", "/usr/lib/firefox/firefox", std::string(64, 'e'),
                    LaunchTrust::protected_signed, "Mozilla"};
  EXPECT_EQ(launch_facts_digest(key.span(), facts),
            expected_digest(R"({"appName":"Firefox","canonicalLaunchPath":"/usr/bin/firefox",)"
                            R"("identityPath":"/usr/lib/firefox/firefox","sha256":")" + std::string(64, 'e') +
                            R"(","trust":"protected_signed","publisher":"Mozilla"})"));
  facts.trust = LaunchTrust::unverified;
  // An absent publisher keeps its key with the value null; dropping the key would give another
  // digest.
  facts.publisher.reset();
  EXPECT_EQ(launch_facts_digest(key.span(), facts),
            expected_digest(R"({"appName":"Firefox","canonicalLaunchPath":"/usr/bin/firefox",)"
                            R"("identityPath":"/usr/lib/firefox/firefox","sha256":")" + std::string(64, 'e') +
                            R"(","trust":"unverified","publisher":null})"));
}

// Relative paths and "~/" are resolved against the temporary home, and the resolved path is what
// gets hashed. A symlink to a directory is accepted but bound under its own path, not its
// target's.
TEST_F(PreflightTest, ShellWorkingDirectoryIsResolvedAndBound) {
  fs::create_directories(home.path() / "proj" / "src");
  testing::write_file(home.path() / "proj" / "notes.txt", "x");
  fs::create_directory_symlink(home.path() / "proj", home.path() / "link");
  const std::string proj = (home.path() / "proj").string();
  // The leading null stands where an earlier digest would go; these calls have none.
  auto digest_of = [](const std::string& dir) { return expected_digest(R"([null,"cwd",")" + dir + R"("])"); };

  struct Case {
    std::string cwd;
    std::string resolved;
  };
  // "~/proj/src/.." must come out as the plain proj path, so three spellings of one directory
  // share a digest.
  for (const Case& c : std::vector<Case>{{proj, proj},
                                         {"proj", proj},
                                         {"~/proj/src/..", proj},
                                         {"~/link", (home.path() / "link").string()}}) {
    // The last argument is a 64-digit string, yet the expected text still begins with null, so
    // that value does not enter the digest.
    auto bound = run_routine_preflight(ctx, envelope("shell.run", {{"command", "ls"}, {"cwd", c.cwd}}),
                                       std::string(64, '1'));
    ASSERT_TRUE(bound) << c.cwd << ": " << bound.error().message;
    EXPECT_EQ(bound->hostIdentitySha256, digest_of(c.resolved)) << c.cwd;
    EXPECT_FALSE(bound->boundFactsEvent);
    EXPECT_FALSE(bound->pushFacts);
  }

  // One path is an existing regular file and the other does not exist; both give the same error.
  for (const std::string cwd : {"proj/notes.txt", "~/missing"}) {
    auto bound = run_routine_preflight(ctx, envelope("shell.run", {{"command", "ls"}, {"cwd", cwd}}), std::nullopt);
    ASSERT_FALSE(bound) << cwd;
    // Rebuilds the path named in the message: "~/missing" loses its first two characters before
    // being joined to home, while "proj/notes.txt" is joined whole.
    const std::string resolved = (home.path() / cwd.substr(cwd.starts_with("~/") ? 2 : 0)).string();
    EXPECT_EQ(bound.error(), (ErrorRecord{"not_a_directory", "shell.run cwd " + resolved + " is not a directory"}));
  }

  auto plain = run_routine_preflight(ctx, envelope("shell.run", {{"command", "ls"}}), std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->hostIdentitySha256) << "nothing to bind without a cwd";
}

// With an earlier digest the first element is that string instead of null, which chains the
// directory to it. The quotes in the path must be escaped in the hashed JSON.
TEST(PreflightShellCwdDigest, TakesThePriorDigestWhenThereIsOne) {
  const SecretBytes key(kKeyText);
  EXPECT_EQ(shell_cwd_facts_digest(key.span(), std::string("abc"), "/tmp/a \"b\""),
            expected_digest(R"(["abc","cwd","/tmp/a \"b\""])"));
}

// The cwd does not exist and would fail shell.run, so success shows that it is not examined for
// these tools. An unknown tool name is no error at this stage either.
TEST_F(PreflightTest, OtherToolsBindNothing) {
  for (const char* tool : {"files.read", "git.status", "files.deletePermanent", "no.such.tool"}) {
    auto bound = run_routine_preflight(ctx, envelope(tool, {{"cwd", "/nonexistent"}}), std::nullopt);
    ASSERT_TRUE(bound) << tool;
    EXPECT_FALSE(bound->hostIdentitySha256 || bound->boundFactsEvent || bound->pushFacts) << tool;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(bound->prepared)) << tool;
  }
}

TEST_F(PreflightTest, WebFetchIsBoundToTheCanonicalEndpoint) {
  // Each part exercises one normalisation: the host is lower-cased, ":443" is dropped as the HTTPS
  // default, "/a/../b" becomes "/b" and "#frag" goes, while the query stays.
  const std::string url = "https://Example.COM:443/a/../b?q=1#frag";
  auto endpoint = validate_fetch_url(url);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->endpoint.canonical_url, "https://example.com/b?q=1");
  EXPECT_EQ(endpoint->action, "action:network");
  // The port remains available as a number even though the canonical URL omits it.
  EXPECT_EQ(endpoint->port, 443);

  auto bound = run_routine_preflight(ctx, envelope("web.fetch", {{"url", url}}), std::string(64, '1'));
  ASSERT_TRUE(bound) << bound.error().message;
  // Must hold before std::get below, which throws when the variant has another alternative.
  ASSERT_TRUE(std::holds_alternative<FetchEndpoint>(bound->prepared));
  EXPECT_EQ(std::get<FetchEndpoint>(bound->prepared), *endpoint);
  EXPECT_FALSE(bound->pushFacts);

  const std::string url_digest = expected_digest("https://example.com/b?q=1");
  // The endpoint's own digest is hashed again under the broker key, so the event does not carry it
  // directly.
  const std::string endpoint_digest = expected_digest(endpoint->endpoint.endpoint_digest);
  // The bound value covers three elements: the readable origin and the two keyed digests. The
  // 64-digit string passed to the call is not among them.
  EXPECT_EQ(bound->hostIdentitySha256,
            expected_digest(R"(["https://example.com",")" + url_digest + R"(",")" + endpoint_digest + R"("])"));
  ASSERT_TRUE(bound->boundFactsEvent);
  const AuditEvent& event = *bound->boundFactsEvent;
  EXPECT_EQ(event.kind, "agent.tool.web.fetch.preflight_bound");
  EXPECT_EQ(event.summary, "Bound web fetch to an owner-authorized canonical endpoint");
  EXPECT_EQ(event.severity, "info");
  EXPECT_EQ(event.surface, "authorization");
  EXPECT_EQ(event.tenantId, "tenant-preflight");
  // Only the origin is readable in the event; the path and query appear solely through the URL
  // digest.
  EXPECT_EQ(event.details, (nlohmann::json{{"origin", "https://example.com"},
                                           {"canonicalUrlSha256", url_digest},
                                           {"endpointDigestSha256", endpoint_digest}}));

  // Another port stays in the origin, and so in the bound digest.
  auto other = run_routine_preflight(ctx, envelope("web.fetch", {{"url", "https://example.com:8443/b?q=1"}}),
                                     std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->boundFactsEvent->details["origin"], "https://example.com:8443");
  EXPECT_EQ(std::get<FetchEndpoint>(other->prepared).port, 8443);
  EXPECT_NE(other->hostIdentitySha256, bound->hostIdentitySha256);
}

// The expected error comes from validate_endpoint_url at run time, so the loop checks that the two
// agree, not what the wording is.
TEST_F(PreflightTest, WebFetchPassesTheEndpointPolicyRefusalUnchanged) {
  for (const char* url : {"http://example.com/", "https://user:pw@example.com/", "https://127.0.0.1/",
                          "https://10.0.0.5/", "https://[::1]/", "https://localhost/", "http://"}) {
    auto policy = validate_endpoint_url(url);
    // Without a refusal here there would be no policy error to compare with below.
    ASSERT_FALSE(policy) << url;
    auto bound = run_routine_preflight(ctx, envelope("web.fetch", {{"url", url}}), std::nullopt);
    ASSERT_FALSE(bound) << url;
    EXPECT_EQ(bound.error(), ErrorRecord(policy.error())) << url;
  }
  // Fixed values are needed besides the loop, which would still pass if both sides changed
  // together.
  EXPECT_EQ(web_fetch_endpoint_facts("http://example.com/").error(),
            (ErrorRecord{"invalid_url", "only HTTPS destinations are allowed"}));
  EXPECT_EQ(web_fetch_endpoint_facts("https://user@example.com/").error().kind, "url_credentials");
  EXPECT_EQ(web_fetch_endpoint_facts("https://192.168.1.1/").error().kind, "url_forbidden");
}

TEST(PreflightWebFetch, MalformedEndpointFactsAreAHostCheckFailure) {
  const FetchEndpoint good = *validate_fetch_url("https://example.com/x");
  // The untouched facts must pass first, or the refusals below would prove nothing about the
  // spoiled fields.
  ASSERT_TRUE(web_fetch_preflight(good));
  FetchEndpoint upper = good;
  // The cast to unsigned char is required because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper.endpoint.endpoint_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(web_fetch_preflight(upper)) << "either case";

  // Edits a copy and returns it, so good stays intact and each case differs from it by a single
  // change.
  const auto spoil = [&](auto change) {
    FetchEndpoint f = good;
    change(f);
    return f;
  };
  // The endpoint's action must be "endpoint_url:" followed by the canonical URL, so changing
  // either side alone breaks the match, even by one added "?". The digest must have exactly 64
  // hexadecimal digits: 63, 65 and a 'g' at index 10 all fail.
  const std::vector<std::pair<const char*, FetchEndpoint>> cases = {
      {"another action", spoil([](FetchEndpoint& f) { f.action = "action:browser"; })},
      {"no action", spoil([](FetchEndpoint& f) { f.action.clear(); })},
      {"target of another URL",
       spoil([](FetchEndpoint& f) { f.endpoint.action = "endpoint_url:https://example.com/y"; })},
      {"target without its label", spoil([](FetchEndpoint& f) { f.endpoint.action = f.endpoint.canonical_url; })},
      {"canonical URL changed", spoil([](FetchEndpoint& f) { f.endpoint.canonical_url += "?"; })},
      {"63 digits", spoil([](FetchEndpoint& f) { f.endpoint.endpoint_digest.pop_back(); })},
      {"65 digits", spoil([](FetchEndpoint& f) { f.endpoint.endpoint_digest += "a"; })},
      {"not hexadecimal", spoil([](FetchEndpoint& f) { f.endpoint.endpoint_digest[10] = 'g'; })},
  };
  for (const auto& [name, facts] : cases) {
    auto checked = web_fetch_preflight(facts);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().kind, "host_check_failed") << name;
    // Only the opening of the message is fixed, so text after it may change without breaking this
    // test.
    EXPECT_TRUE(checked.error().message.starts_with(
        "host_check_failed:web_fetch_preflight \u2014 the host's own endpoint facts for web.fetch are malformed."))
        << name << ": " << checked.error().message;
  }
}

}  // namespace
}  // namespace orrivel::preflight_testing
