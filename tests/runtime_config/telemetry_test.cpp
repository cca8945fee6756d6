// The repair event: curl's exact arguments with a stand-in, and the real curl against a loopback
// HTTPS stand-in of the maker's service that trusts only the test's own authority.
#include "fixture.h"
#include "support/loopback_server.h"

namespace orrivel::agent::testing {
namespace {

using orrivel::testing::ScopedEnv;

TEST_F(RuntimeConfigTest, TheEventIsCurlWithTheBodyAsAnArgumentAndNoCredentials) {
  // The healed count goes first and the added count second, so (1, 2) yields healedCount 1 and
  // addedCount 2. The expected text lists the keys alphabetically, and since it is compared as one
  // string, a change of key order or spacing fails here too.
  post_config_repair_event(heal_event_body(1, 2));
  ASSERT_EQ(curl->call_count(), 1u);
  const auto call = curl->calls()[0];
  EXPECT_EQ(call.args, (std::vector<std::string>{
                           "-sS", "-X", "POST", "-H", "Content-Type: application/json", "--max-time", "10", "--data",
                           R"({"appVersion":"0.2.76","category":"config_repair","diagnostics":{"addedCount":2,)"
                           R"("healedCount":1},"kind":"config_heal_executed","schemaVersion":2})",
                           "-o", "/dev/null", "--globoff", "https://telemetry.invalid/api/orrivel/error-reports"}));
  // The body travels whole in the argument after --data, so nothing is left to feed through
  // standard input.
  EXPECT_EQ(call.stdin_bytes, "");
  EXPECT_NE(heal_event_body(0, 0).find(R"("diagnostics":{"addedCount":0,"healedCount":0})"), std::string::npos);
  EXPECT_EQ(fill_event_body(3), R"({"appVersion":"0.2.76","category":"config_repair","diagnostics":{"addedCount":3},)"
                                R"("kind":"config_fill_executed","schemaVersion":2})");

  set_config_repair_endpoint_for_testing("");
  EXPECT_EQ(config_repair_endpoint(), "https://orrivel.studio/api/orrivel/error-reports");
  // A failing curl is silent.
  curl->answer({.stderr_text = "curl: (6) Could not resolve host\n", .exit_code = 6});
  // Exit code 6 must not come out of the call as an exception, which would fail the test at this
  // line.
  post_config_repair_event(fill_event_body(1));
}

TEST_F(RuntimeConfigTest, AHealReachesTheServiceOverHttps) {
  curl.reset();  // the real curl
  orrivel::testing::TestCa ca;
  orrivel::testing::LoopbackServer server({.handler = {}, .tls = &ca});
  // curl takes its trusted authorities from this variable, so it must be set before seed() starts
  // the process. Without it the handshake with the test server's certificate would be refused and
  // no request would arrive.
  ScopedEnv bundle("CURL_CA_BUNDLE", ca.cert_file().string());
  set_config_repair_endpoint_for_testing(server.url("/api/orrivel/error-reports"));
  // The single value `local` under tools.exec.host is what seed() heals, hence the healedCount of
  // 1 below.
  write_config(json{{"tools", {{"exec", {{"host", "local"}}}}}});
  seed();
  // An assertion rather than an expectation, because the next line indexes the first request.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
  auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/orrivel/error-reports");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_FALSE(request.has_header("Authorization"));
  json body = json::parse(request.body);
  EXPECT_EQ(body["kind"], "config_heal_executed");
  EXPECT_EQ(body["diagnostics"]["healedCount"], 1);
}

}  // namespace
}  // namespace orrivel::agent::testing
