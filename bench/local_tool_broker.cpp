// The digests of one typical call (envelope, args, authority, identity, execution id) per second,
// and one authority issuance against a loopback HTTPS control plane beside one plain libcurl GET
// of the same URL with the same trust settings. The TLS handshake dominates both; the ratio is
// the issuance's own cost (device identity read, rotation gate, checks, assertion, audit line).
#include <curl/curl.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bridge/audit.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_authority.h"
#include "bridge/local_tool_broker/envelope.h"
#include "bridge/secure_random.h"
#include "support/loopback_server.h"

namespace {

using namespace orrivel;
using namespace orrivel::local_tool_broker;

// Every field is a constant, so each run digests the same bytes and results can be compared
// between runs.
InvocationEnvelope typical_envelope() {
  InvocationEnvelope e;
  e.brokerSessionId = "b6a3d1c2-5f0e-4a8b-9c7d-1e2f3a4b5c6d";
  e.turnId = "turn-0f1e2d3c";
  e.sequence = 4;
  e.toolName = "files.write";
  e.schemaSha256 = sha256_hex("schema");
  // The parse result is dereferenced unchecked, so this literal must stay valid JSON under the
  // strict parser.
  e.args = *json::parse_strict(
      R"({"path":"~/Documents/notes/meeting-2026-12-17.md","content":"# Meeting\n\n- item one\n- item two\n- follow up with the team about the quarterly plan\n","createParents":true,"overwrite":false})");
  e.governanceClass = tools::GovernanceClass::write;
  e.requiredCapabilities = {"files:write"};
  e.nonce = "n0nce-7f3a9c2b-5d4e-4f1a-8b6c-0e9d2a7b3c1f";
  e.expiresAtMs = 1'800'000'000'000;
  return e;
}

// The envelope and authority are built once, before the loop, so only the digests are timed.
void BM_CallDigests(benchmark::State& state) {
  const InvocationEnvelope e = typical_envelope();
  LocalToolAuthority authority;
  authority.tenant_id = "tenant-1";
  authority.device_id = sha256_hex("device");
  // Derived from device_id, which must therefore be set first.
  authority.actor_id = "desktop-device:" + authority.device_id;
  authority.session_assertion_sha256 = sha256_hex("assertion");
  authority.authenticated_at_ms = 1'799'999'900'000;
  authority.expires_at_ms = 1'800'000'200'000;
  std::array<std::uint8_t, 32> key{};
  for (auto _ : state) {
    const std::string auth = authority_digest(key, authority);
    const std::string admission = identity_digest(key, authority.tenant_id, authority.actor_id, authority.device_id);
    const std::string invocation = invocation_envelope_digest(key, e);
    const std::string args = json_value_digest(key, e.args);
    const std::string execution = sha256_hex(auth + "\n" + e.brokerSessionId + "\n" + invocation);
    // admission and args feed nothing else, so without this the compiler could drop their work;
    // auth and invocation are already consumed by execution.
    benchmark::DoNotOptimize(admission);
    benchmark::DoNotOptimize(args);
    benchmark::DoNotOptimize(execution);
  }
  // One item is one full set of five digests, not one digest.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallDigests)->Unit(benchmark::kMicrosecond);

struct ControlPlane {
  std::filesystem::path home;
  // Must stay declared before server: members are built in declaration order and destroyed in
  // reverse, and the server's options hold a pointer to this CA.
  testing::TestCa ca;
  testing::LoopbackServer server{testing::ServerOptions{
      .handler =
          [](const testing::HttpRequest&) {
            testing::HttpResponse response;
            response.body = R"({"tenantId":"tenant-1","tier":"pro"})";
            return response;
          },
      .tls = &ca}};
  // The server member is already constructed when this body runs. HOME then points at a fresh
  // directory, so files kept under HOME stay out of the user's own.
  ControlPlane() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orrivel-bench-authority-XXXXXX").string();
    home = mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
  ~ControlPlane() { std::filesystem::remove_all(home); }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(server.port()); }
};

// Built on the first call, so a run of BM_CallDigests alone starts no server and leaves HOME
// unchanged. Both network benchmarks share the one instance.
ControlPlane& control_plane() {
  static ControlPlane p;
  return p;
}

void BM_AuthorityIssuance(benchmark::State& state) {
  ControlPlane& p = control_plane();
  local_tool_authority::AuthoritySources sources;
  // Answers from constants, so fetching a stored credential adds nothing to the measured time.
  sources.credential_store = []() -> std::expected<TenantCredential, WizardError> {
    return TenantCredential{"tenant-1", "bench-bearer-0123456789abcdef"};
  };
  sources.origin = [&p]() -> Result<std::string> { return p.origin(); };
  sources.ca_pem = p.ca.cert_pem();
  for (auto _ : state) {
    // Clears the cached identity before each issuance, so that no iteration can reuse what an
    // earlier one left there.
    set_cached_authority_identity(std::nullopt);
    auto issued = local_tool_authority::issue_local_tool_authority(sources);
    if (!issued) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError(issued.error().message.c_str());
      break;
    }
  }
}
// Wall time, because waiting on the socket uses none of this thread's CPU time.
BENCHMARK(BM_AuthorityIssuance)->Unit(benchmark::kMillisecond)->UseRealTime();

// libcurl takes any return value other than the number of bytes offered as a write error, so the
// full count is returned: size 1 and count 36 give 36.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_PlainLibcurlGet(benchmark::State& state) {
  ControlPlane& p = control_plane();
  const std::string url = p.origin() + std::string(local_tool_authority::kBillingStatusPath);
  curl_blob ca{const_cast<char*>(p.ca.cert_pem().data()), p.ca.cert_pem().size(), CURL_BLOB_COPY};
  for (auto _ : state) {
    // A new handle for each request has no connection to reuse, so every iteration pays for a full
    // TLS handshake.
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    // The code is kept so that the handle is freed on failure too, before the break.
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
  }
}
BENCHMARK(BM_PlainLibcurlGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
