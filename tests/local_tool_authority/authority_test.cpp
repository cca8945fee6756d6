// Issuance of the local tool authority: the denial this platform gives, and the whole exchange
// against a loopback HTTPS control plane signed by a test CA, at its edges.
#include "bridge/local_tool_authority.h"

#include <sys/stat.h>

#include <limits>

#include <gtest/gtest.h>

#include "bridge/audit.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_ledger.h"
#include "bridge/secure_random.h"
#include "bridge/tools/audit_record.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::local_tool_authority {
namespace {

using orrivel::testing::HttpHeaders;
using orrivel::testing::HttpRequest;
using orrivel::testing::HttpResponse;

// 29 bytes, inside the 16 to 1024 that the bearer shape test below finds accepted.
const std::string kBearer = "bearer-token-0123456789abcdef";
constexpr std::uint64_t kNow = 1'750'000'000'000;

// Flattens a result to one string, so that one comparison covers both the error kind and its
// message. An issued authority is reduced to the bare word, and its fields have to be checked
// separately.
std::string verdict(const Result<LocalToolAuthority>& r) { return r ? "issued" : r.error().kind + ": " + r.error().message; }

// Reads the audit log as one JSON value per line. Only text ended by a newline counts: for
// "{}\n{}\n" the newlines are found at 2 and 5, start moves to 3 and then 6, and the next search
// finds nothing, which ends the loop with two values.
std::vector<nlohmann::json> audit_lines(const std::filesystem::path& state_dir) {
  std::vector<nlohmann::json> lines;
  const std::string log = orrivel::testing::read_file(state_dir / "audit.log.jsonl");
  std::size_t start = 0;
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(*json::parse_strict(std::string_view(log).substr(start, end - start)));
  return lines;
}

// Each test gets its own home directory, test CA and HTTPS server. A test usually sets the reply
// with answer(), calls the issuance with sources(), and then looks at the verdict, the requests
// the server saw and the audit log.
class Authority : public orrivel::testing::TempHomeTest {
 protected:
  // The cached identity is reached through free functions and outlives a fixture. Left in place,
  // it would stand in for the credential store of the next test, so it is cleared on both sides of
  // each test.
  void SetUp() override { set_cached_authority_identity(std::nullopt); }
  void TearDown() override { set_cached_authority_identity(std::nullopt); }

  // Builds inputs that lead to success unless a test changes them: a store that returns the given
  // pair, the loopback origin, the test CA as trust root and a fixed clock. Tenant and bearer are
  // captured by value, so the store function does not depend on the caller's strings.
  AuthoritySources sources(std::string tenant = "tenant-1", std::string bearer = kBearer) {
    AuthoritySources s;
    s.credential_store = [tenant, bearer]() -> std::expected<TenantCredential, WizardError> {
      return TenantCredential{tenant, bearer};
    };
    // The port is read when the issuance asks for the origin, through this, so the sources must
    // not outlive the fixture.
    s.origin = [this]() -> Result<std::string> { return "https://127.0.0.1:" + std::to_string(server.port()); };
    s.ca_pem = ca.cert_pem();
    s.clock = [] { return kNow; };
    return s;
  }
  // Replaces the reply for the requests that follow. The handler owns copies of its values because
  // it runs later, after the arguments of this call are gone.
  void answer(int status, std::string body, HttpHeaders headers = {}) {
    server.set_handler([status, body, headers](const HttpRequest&) {
      HttpResponse r;
      r.status = status;
      r.body = body;
      r.headers = headers;
      return r;
    });
  }
  // Declared before the server, whose options hold a pointer to it. Members are destroyed in
  // reverse order, so the CA outlives the server that uses it.
  orrivel::testing::TestCa ca;
  orrivel::testing::LoopbackServer server{orrivel::testing::ServerOptions{.tls = &ca}};
};

// Called without sources, the issuance uses its own defaults. The denial must leave exactly one
// audit line and no cached identity.
TEST_F(Authority, ThisPlatformDeniesWithOneAuditLine) {
  EXPECT_EQ(verdict(issue_local_tool_authority()),
            "credential_unavailable: wizard authority credential load failed: platform_unsupported");
  const auto lines = audit_lines(home.state_dir());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "agent.agent_session_authority.denied");
  EXPECT_EQ(lines[0]["severity"], "warning");
  EXPECT_EQ(lines[0]["summary"], "Denied AgentSession inference authority");
  EXPECT_EQ(lines[0]["surface"], "agent_session_authority");
  EXPECT_EQ(lines[0]["details"], (nlohmann::json{{"errorKind", "credential_unavailable"}, {"purpose", "model:infer"}}));
  EXPECT_EQ(cached_authority_identity(), std::nullopt);
}

TEST_F(Authority, IssuesAfterTheControlPlaneConfirmsTheBearer) {
  answer(200, "{\"tenantId\":\"tenant-1\",\"tier\":\"pro\"}");
  // A client that honoured either variable would go to port 9 instead of the loopback server, and
  // the count of one request further down would fail.
  orrivel::testing::ScopedEnv proxy("https_proxy", "http://127.0.0.1:9"), all("ALL_PROXY", "http://127.0.0.1:9");
  auto issued = issue_local_tool_authority(sources());
  ASSERT_EQ(verdict(issued), "issued");
  const auto device = load_device_identity();
  ASSERT_TRUE(device);
  EXPECT_EQ(issued->tenant_id, "tenant-1");
  EXPECT_EQ(issued->device_id, device->deviceId);
  EXPECT_EQ(issued->actor_id, "desktop-device:" + device->deviceId);
  EXPECT_EQ(issued->authenticated_at_ms, kNow);
  // The authority lasts 300,000 ms, five minutes, from the time the injected clock gave.
  EXPECT_EQ(issued->expires_at_ms, kNow + 300'000);
  // The key is derived again from the stored device identity and the tenant, which shows that the
  // issued key depends on nothing else. Comparing hex makes a mismatch readable.
  const SecretBytes key = local_tool_ledger::ledger_privacy_key(*device, "tenant-1");
  EXPECT_EQ(hex_encode(issued->ledger_key.span()), hex_encode(key.span()));
  EXPECT_EQ(issued->session_assertion_sha256,
            tools::keyed_digest(key.span(), authority_assertion("tenant-1", issued->actor_id, device->deviceId, kNow, kBearer)));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u) << "proxy settings are ignored";
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/orrivel/billing/status");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kBearer);
  EXPECT_EQ(requests[0].header("User-Agent"), std::string("Lumivane-Studio-Authority/") + app_version);

  const auto lines = audit_lines(home.state_dir());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "agent.agent_session_authority.issued");
  EXPECT_EQ(lines[0]["tenantId"], "tenant-1");
  // The whole object is compared, so an extra field would fail the test as surely as a missing
  // one. The device appears only as its SHA-256.
  EXPECT_EQ(lines[0]["details"], (nlohmann::json{{"deviceIdSha256", sha256_hex(device->deviceId)},
                                                 {"actorKind", "desktop_device"},
                                                 {"expiresAtMs", kNow + 300'000},
                                                 {"capabilities", {"model:infer"}},
                                                 {"purpose", "model:infer"}}));
  // The loaded credential is kept: the next issuance asks no store.
  EXPECT_EQ(cached_authority_identity(), (AuthorityIdentity{"tenant-1", kBearer}));
  // This store fails if it is called, so a second "issued" can only come from the cached identity.
  AuthoritySources no_store = sources();
  no_store.credential_store = []() -> std::expected<TenantCredential, WizardError> {
    return std::unexpected(WizardError{"io", "not asked"});
  };
  EXPECT_EQ(verdict(issue_local_tool_authority(no_store)), "issued");
}

TEST_F(Authority, ControlPlaneRepliesAtTheEdges) {
  const std::string ok_body = "{\"tenantId\":\"tenant-1\"}";
  // Pads with spaces, which JSON allows after a value, so the body stays valid and only its size
  // varies: 23 bytes plus 65,513 spaces make 65,536. The size must not be below that of ok_body,
  // or the unsigned subtraction wraps.
  const auto padded = [&](std::size_t size) { return ok_body + std::string(size - ok_body.size(), ' '); };
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;
    HttpHeaders headers = {};
  };
  // The rows fix the order of the checks as well as their limits. Size comes before status, as the
  // 500 reply of 70,000 bytes shows, and a status other than 200 is refused even with a good body.
  // Tenants are compared exactly, without trimming.
  const Case cases[] = {
      {"body of 65,536 bytes", 200, padded(65'536), "issued"},
      {"body of 65,537 bytes", 200, padded(65'537),
       "authority_rejected: control-plane validation response exceeds the size limit"},
      {"oversized error reply: size first", 500, padded(70'000),
       "authority_rejected: control-plane validation response exceeds the size limit"},
      {"status 201", 201, ok_body, "authority_rejected: control-plane bearer validation returned HTTP 201"},
      {"status 204", 204, "", "authority_rejected: control-plane bearer validation returned HTTP 204"},
      {"redirect is not followed", 302, "", "authority_rejected: control-plane bearer validation returned HTTP 302",
       {{"Location", "https://127.0.0.1:1/elsewhere"}}},
      {"empty tenant", 200, "{\"tenantId\":\"\"}", "authority_rejected: control plane omitted tenant identity"},
      {"no tenant", 200, "{}", "authority_rejected: control plane omitted tenant identity"},
      {"tenant with a trailing space", 200, "{\"tenantId\":\"tenant-1 \"}",
       "tenant_mismatch: secure credential and control-plane tenant differ"},
      {"another tenant", 200, "{\"tenantId\":\"tenant-2\"}", "tenant_mismatch: secure credential and control-plane tenant differ"},
      {"not a record", 200, "[1]", "authority_rejected: parse control-plane validation response: invalid type"},
      {"trailing text", 200, ok_body + "x", "authority_rejected: parse control-plane validation response: trailing characters"},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body, c.headers);
    const std::size_t before = server.requests().size();
    // Only the start is compared, which leaves room for parser detail after the expected text.
    EXPECT_TRUE(verdict(issue_local_tool_authority(sources())).starts_with(c.expected))
        << c.name << ": " << verdict(issue_local_tool_authority(sources()));
    // At least one rather than exactly one: when the expectation above fails, its message runs the
    // issuance again to print the verdict.
    EXPECT_GE(server.requests().size(), before + 1) << c.name;
    set_cached_authority_identity(std::nullopt);
  }

  // Credential and reply carry the same 201 characters and still count as a mismatch, so equality
  // alone is not enough for a tenant of that length.
  answer(200, "{\"tenantId\":\"" + std::string(201, 't') + "\"}");
  EXPECT_EQ(verdict(issue_local_tool_authority(sources(std::string(201, 't')))),
            "tenant_mismatch: secure credential and control-plane tenant differ");
}

TEST_F(Authority, BearerShapeIsJudgedBeforeAnyRequest) {
  answer(200, "{\"tenantId\":\"tenant-1\"}");
  const std::string refused = "credential_invalid: desktop tenant bearer has an invalid shape";
  // One byte below the lower limit, one above the upper, then an ASCII space and a UTF-8 no-break
  // space within an otherwise acceptable length.
  for (const std::string& bearer : {std::string(15, 'b'), std::string(1025, 'b'), std::string("bearer with space"),
                                    std::string("bearer\xc2\xa0nbsp-0123456")}) {
    set_cached_authority_identity(std::nullopt);
    EXPECT_EQ(verdict(issue_local_tool_authority(sources("tenant-1", bearer))), refused) << bearer.size();
  }
  EXPECT_EQ(server.requests().size(), 0u);
  for (const std::string& bearer : {std::string(16, 'b'), std::string(1024, 'b')}) {
    // Without this the 16-byte bearer cached by the first round would be used again, and the
    // 1024-byte one would never be judged.
    set_cached_authority_identity(std::nullopt);
    EXPECT_EQ(verdict(issue_local_tool_authority(sources("tenant-1", bearer))), "issued") << bearer.size();
  }
}

TEST_F(Authority, TransportFailuresAndAFailedAudit) {
  AuthoritySources closed = sources();
  closed.origin = []() -> Result<std::string> { return std::string("https://127.0.0.1:1"); };
  EXPECT_TRUE(verdict(issue_local_tool_authority(closed)).starts_with(
      "authority_unavailable: control-plane validation request failed: "));
  AuthoritySources untrusted = sources();
  untrusted.ca_pem.reset();  // the system's roots do not know the test CA
  answer(200, "{\"tenantId\":\"tenant-1\"}");
  EXPECT_TRUE(verdict(issue_local_tool_authority(untrusted)).starts_with("authority_unavailable: control-plane validation request failed: "));

  // The audit log cannot be written: no authority leaves the issuance.
  std::filesystem::remove(home.state_dir() / "audit.log.jsonl");
  // A directory at the log's path makes opening it for writing fail whatever rights the user has.
  // A log file left by the denials above has to be removed first, since a directory cannot be
  // created over it.
  std::filesystem::create_directories(home.state_dir() / "audit.log.jsonl");
  EXPECT_TRUE(verdict(issue_local_tool_authority(sources())).starts_with(
      "authority_audit_unavailable: persist authority decision audit: "));
}

// Calls the identity check directly with a ready reply, so no server is needed. The time is 100 ms
// below the largest value: adding 300,000 would wrap to 299,899, a time long past, so the expiry
// has to stop at the maximum instead.
TEST(AuthorityIdentity, ExpiryStopsAtTheLargestTime) {
  orrivel::testing::TempHome home;
  auto device = ensure_device_identity();
  ASSERT_TRUE(device);
  BillingStatus reply;
  reply.tenantId = "tenant-1";
  const std::uint64_t late = std::numeric_limits<std::uint64_t>::max() - 100;
  auto authority = check_authority_identity("tenant-1", kBearer, reply, *device, late);
  ASSERT_TRUE(authority);
  EXPECT_EQ(authority->expires_at_ms, std::numeric_limits<std::uint64_t>::max());

  // Only the id is replaced; both keys are the real ones. The check must therefore tie the id to
  // the key and not merely look at its form.
  DeviceIdentity forged{std::string(64, 'a'), device->publicKey, device->signing_key.clone()};
  EXPECT_EQ(verdict(check_authority_identity("tenant-1", kBearer, reply, forged, kNow)),
            "device_identity_mismatch: device identity does not match its signing key");
  // 48 + 42 + 5 = 95 bytes. The issuance test above calls authority_assertion for its expected
  // value too, so it would not notice a change of layout; this length can.
  EXPECT_EQ(authority_assertion("t", "a", "d", 7, "b").size(), 6u * 8 + 42 + 1 + 1 + 1 + 1 + 1);
}

}  // namespace
}  // namespace orrivel::local_tool_authority
