/*
 * Issues a short-lived authority to this device after checking who holds the credential. The flow
 * takes a cached or stored bearer, loads the device identity on a worker thread, asks the control
 * plane over HTTPS which tenant the bearer belongs to, and compares tenant and device key with the
 * local values. The resulting authority carries a keyed digest of the bearer instead of the bearer
 * itself. Each issue or denial then passes through the audit log, and an issued authority is
 * handed out only after its record has been appended.
 */
#include "bridge/local_tool_authority.h"

#include <curl/curl.h>

#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "bridge/audit.h"
#include "bridge/clock.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_ledger.h"
#include "bridge/operator_authorization/standing_grant.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"
#include "bridge/tools/audit_record.h"

namespace orrivel::local_tool_authority {
namespace {

// Names the local tool authority assertion and its version; it must never change while
// assertions made under it are compared.
constexpr std::string_view kAssertionLabel = "orrivel-studio.tool-authority-assertion.v1";
// Catches an accidental edit that changes the label's length. An edit that keeps 42 characters
// still compiles, yet it changes every digest made from the label.
static_assert(kAssertionLabel.size() == 42);

// The views point at string literals, so they stay valid for the whole run. The initialisers below
// are positional and must keep this field order.
struct PurposeText {
  std::string_view capability, surface, issued_kind, denied_kind, issued_summary, denied_summary;
};

PurposeText purpose_text(AuthorityPurpose purpose) {
  if (purpose == AuthorityPurpose::local_tool)
    return {"runtime:read", "local_tool_authority", "agent.local_tool_authority.issued",
            "agent.local_tool_authority.denied", "Issued short-lived read-only local tool authority",
            "Denied local tool authority"};
  return {"model:infer", "agent_session_authority", "agent.agent_session_authority.issued",
          "agent.agent_session_authority.denied", "Issued short-lived AgentSession inference authority",
          "Denied AgentSession inference authority"};
}

void wipe(std::string& secret) { secure_zero(secret.data(), secret.size()); }

// The credential, held for one issuance and wiped when it goes.
struct Credential {
  std::string tenant_id;
  std::string bearer;
  ~Credential() { wipe(bearer); }
};

// Writes the length as eight bytes, highest first, then the bytes. "ab" becomes seven zero bytes,
// 02, "ab". The prefix keeps field borders distinct, so "ab" followed by "c" never equals "a"
// followed by "bc".
void put_length_prefixed(std::string& out, std::string_view bytes) {
  const std::uint64_t n = bytes.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(bytes);
}

// Trimming shortens the text exactly when an edge holds white space: " acme" goes from 5 to 4
// bytes.
bool has_edge_white_space(std::string_view text) { return text::trim(text).size() != text.size(); }

// ---- The control-plane exchange ----

std::once_flag g_curl_once;

// Filled by the two libcurl callbacks during the transfer and read after it. The flags let the
// caller tell failures apart that libcurl's own code would blur.
struct Exchange {
  std::string body;
  bool oversized = false;
  bool headers_seen = false;
};

// Called once per received piece, so the limit is tested against the running total before anything
// is appended. The saturating sum cannot wrap round to a small value.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (sat_add(std::uint64_t{ex->body.size()}, std::uint64_t{n}) > kMaxControlPlaneBody) {
    ex->oversized = true;
    return 0;  // stops the transfer
  }
  ex->body.append(data, n);
  return n;
}

// Must return the full size, since libcurl treats any other count as a failure and stops the
// transfer.
std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Exchange*>(user)->headers_seen = true;
  return size * count;
}

// Owns both lists. They must outlive the transfer because libcurl keeps the pointers it is given
// and does not copy the lists.
struct CurlLists {
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  ~CurlLists() {
    // The header list holds the bearer: wipe it before libcurl frees it.
    for (curl_slist* item = headers; item != nullptr; item = item->next)
      if (item->data != nullptr) secure_zero(item->data, std::char_traits<char>::length(item->data));
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

struct ControlPlaneReply {
  std::uint16_t status = 0;
  std::string body;
};

// Returns whatever HTTP status the control plane gave, including error statuses; judging it is
// left to validate_control_plane_bearer. Failures here mean that no complete, acceptably sized
// reply arrived.
Result<ControlPlaneReply> fetch_billing_status(const AuthoritySources& sources, std::string_view bearer) {
  // Global setup has to finish before the first handle is created, and call_once keeps threads
  // that issue at the same time from running it twice.
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto origin = sources.origin();
  if (!origin) return fail("authority_unavailable", "build fixed-origin TLS client: " + origin.error().message);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("authority_unavailable", "build fixed-origin TLS client: curl_easy_init failed");
  CURL* h = curl.get();
  CurlLists lists;
  std::string authorization = "Authorization: Bearer ";
  authorization.append(bearer);
  lists.headers = curl_slist_append(nullptr, authorization.c_str());
  // curl_slist_append has made its own copy, so this one can be wiped now; the list's copy is
  // wiped by CurlLists.
  wipe(authorization);
  for (const std::string& entry : sources.resolve) lists.resolve = curl_slist_append(lists.resolve, entry.c_str());
  const std::string url = *origin + std::string(kBillingStatusPath);
  const std::string agent = std::string("Lumivane-Studio-Authority/") + app_version;
  // Declared outside the option chain because libcurl holds its address until the transfer is
  // over.
  Exchange ex;
  curl_blob ca{};
  // The chain stops at the first option refused, so no request leaves with a restriction missing.
  // Only HTTPS is allowed, and redirects are not followed, so a 302 comes back as such and is
  // later rejected as not being 200. Connecting may take 5 seconds and the whole exchange 10.
  // NOSIGNAL keeps libcurl from using signals for time-outs, which would be unsuitable in a
  // threaded process.
  bool built = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
               // No proxy of any kind: the system's and the environment's settings are ignored.
               curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK && curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_HTTPHEADER, lists.headers) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex) == CURLE_OK;
  // Set only when entries were supplied; they give fixed addresses for host names in place of a
  // DNS lookup.
  if (built && lists.resolve) built = curl_easy_setopt(h, CURLOPT_RESOLVE, lists.resolve) == CURLE_OK;
  if (built && sources.ca_pem) {
    ca.data = const_cast<char*>(sources.ca_pem->data());
    ca.len = sources.ca_pem->size();
    // Makes libcurl take its own copy, so the handle does not depend on the lifetime of the
    // caller's PEM text.
    ca.flags = CURL_BLOB_COPY;
    built = curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr)) == CURLE_OK;
  }
  // A null header list is treated as a failure, since the request would otherwise go out without
  // its Authorization header.
  if (!built || lists.headers == nullptr) return fail("authority_unavailable", "build fixed-origin TLS client: curl option refused");
  const CURLcode rc = curl_easy_perform(h);
  // Tested before rc: the callback stops an oversized transfer by returning 0, which libcurl
  // reports as a write error, and that would otherwise look like an unavailable service.
  if (ex.oversized) return fail("authority_rejected", "control-plane validation response exceeds the size limit");
  if (rc != CURLE_OK) {
    const std::string text = curl_easy_strerror(rc);
    // Once a header has arrived the service was reached, so the message speaks of reading the
    // reply and not of making the request.
    if (ex.headers_seen) return fail("authority_unavailable", "read control-plane validation response: " + text);
    return fail("authority_unavailable", "control-plane validation request failed: " + text);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return ControlPlaneReply{static_cast<std::uint16_t>(status), std::move(ex.body)};
}

// ---- The blocking half: the credential provider and the device identity ----

struct NativeStep {
  std::optional<ErrorRecord> provider_error;  // the native credential provider's answer
  // Starts as an error, so an identity that was never loaded cannot pass for a valid one.
  IdentityResult<DeviceIdentity> identity = std::unexpected(IdentityError{"io", "not run"});
};

Result<NativeStep> run_native_step(bool cache_empty) {
  NativeStep step;
  bool ran = false;
  // The worker captures local variables by reference, which is sound because join comes before any
  // of them is read or destroyed.
  std::thread worker([&] {
    try {
      // This platform has no native credential provider.
      if (cache_empty)
        step.provider_error = ErrorRecord{"credential_provider_unsupported",
                                          "native local-tool credentials require macOS or Windows"};
      step.identity = ensure_device_identity();
      // Set last, so an exception in an earlier step leaves it false and the whole step is
      // reported as failed.
      ran = true;
    } catch (const std::exception&) {
    }
  });
  // join also makes the worker's writes visible here, so neither ran nor step needs a lock.
  worker.join();
  if (!ran) return fail("authority_unavailable", "native authority task failed");
  return step;
}

// Local checks come first: a missing or disallowed device, or a malformed bearer, ends the attempt
// before the bearer is sent anywhere.
Result<LocalToolAuthority> issue_checked(const AuthoritySources& sources, Credential& credential,
                                         const NativeStep& native) {
  if (!native.identity)
    return fail("device_identity_unavailable", "strict device identity load failed: " + native.identity.error().code);
  const DeviceIdentity& device = *native.identity;
  TRY(ensure_device_authority_allowed(device.deviceId));
  TRY(check_bearer_shape(credential.bearer));
  ControlPlaneReply reply = TRY(fetch_billing_status(sources, credential.bearer));
  const BillingStatus status = TRY(validate_control_plane_bearer(reply.status, reply.body));
  // Read after the control plane has answered, so time spent on the network does not shorten the
  // authority's lifetime.
  const std::uint64_t now = sources.clock ? sources.clock() : now_ms();
  return check_authority_identity(credential.tenant_id, credential.bearer, status, device, now);
}

// Uses the cached identity when there is one and otherwise asks the credential store. Both ways
// end in the same checks, so a cached bearer is validated with the control plane again.
Result<LocalToolAuthority> issue(const AuthoritySources& sources, const std::optional<AuthorityIdentity>& cached,
                                 const NativeStep& native) {
  Credential credential;
  if (cached) {
    credential.tenant_id = cached->tenant;
    credential.bearer = cached->bearer_token;
  } else {
    auto loaded = sources.credential_store();
    if (!loaded)
      return fail("credential_unavailable", "wizard authority credential load failed: " + loaded.error().kind);
    credential.tenant_id = loaded->tenant_id;
    credential.bearer = loaded->bearer_token;
    // Wipes the loaded copy once its value has been taken over; the local Credential wipes its own
    // when this function returns.
    wipe(loaded->bearer_token);
    set_cached_authority_identity(AuthorityIdentity{credential.tenant_id, credential.bearer});
  }
  return issue_checked(sources, credential, native);
}

}  // namespace

// Accepts 16 to 1024 bytes without white space. The length counts bytes, while white space is
// tested per decoded character.
Status check_bearer_shape(std::string_view bearer) {
  bool ok = bearer.size() >= 16 && bearer.size() <= 1024;
  // The loop has no step of its own: decode_next moves pos past each character. The ok test ends
  // the loop at the first white space found.
  for (std::size_t pos = 0; ok && pos < bearer.size();) ok = !text::is_white_space(text::decode_next(bearer, pos));
  if (!ok) return fail("credential_invalid", "desktop tenant bearer has an invalid shape");
  return {};
}

// Checks size and status before parsing, so an error page is reported by its HTTP status and not
// as broken JSON.
Result<BillingStatus> validate_control_plane_bearer(std::uint16_t status, std::string_view body) {
  if (body.size() > kMaxControlPlaneBody)
    return fail("authority_rejected", "control-plane validation response exceeds the size limit");
  if (status != 200) return fail("authority_rejected", "control-plane bearer validation returned HTTP " + std::to_string(status));
  json::ParseOptions options;
  // Bounds the nesting, so a small but deeply nested reply is refused.
  options.max_depth = 128;
  auto parsed = json::parse_strict(body, options);
  if (!parsed) return fail("authority_rejected", "parse control-plane validation response: " + parsed.error().message);
  auto record = read_billing_status(*parsed);
  if (!record) return fail("authority_rejected", "parse control-plane validation response: " + record.error().message);
  return *record;
}

// Builds an authority only if the bearer's shape, the tenant and the device key all agree. The
// time is passed in, which makes the validity period reproducible for a given input.
Result<LocalToolAuthority> check_authority_identity(std::string_view tenant_id, std::string_view bearer,
                                                    const BillingStatus& reply, const DeviceIdentity& device,
                                                    std::uint64_t now_ms) {
  TRY(check_bearer_shape(bearer));
  if (!reply.tenantId || reply.tenantId->empty())
    return fail("authority_rejected", "control plane omitted tenant identity");
  // Tenants must match byte for byte, without trimming or case folding. " acme" is refused even if
  // both sides hold the same text, because white space at the edges is rejected first.
  if (tenant_id.empty() || tenant_id.size() > 200 || has_edge_white_space(tenant_id) ||
      has_edge_white_space(*reply.tenantId) || tenant_id != *reply.tenantId)
    return fail("tenant_mismatch", "secure credential and control-plane tenant differ");
  // The identifier and the public key are derived again from the signing key, so a record whose
  // parts come from different keys is refused.
  if (device.signing_key.empty() || device.deviceId != device_id_for_key(device.signing_key) ||
      device.publicKey != public_key_text(device.signing_key))
    return fail("device_identity_mismatch", "device identity does not match its signing key");
  LocalToolAuthority authority;
  // Has to come before the digest below, which is keyed with it. As the key is derived from device
  // and tenant, digests made for different tenants are not meant to be comparable.
  authority.ledger_key = local_tool_ledger::ledger_privacy_key(device, tenant_id);
  authority.tenant_id = std::string(tenant_id);
  authority.device_id = device.deviceId;
  authority.actor_id = "desktop-device:" + device.deviceId;
  std::string assertion = authority_assertion(authority.tenant_id, authority.actor_id, authority.device_id, now_ms, bearer);
  authority.session_assertion_sha256 = tools::keyed_digest(authority.ledger_key.span(), assertion);
  // The assertion contains the bearer in plain form, so it is wiped as soon as its digest exists.
  wipe(assertion);
  authority.authenticated_at_ms = now_ms;
  // Saturates instead of wrapping, so a clock value near the 64-bit maximum cannot give an expiry
  // in the past.
  authority.expires_at_ms = sat_add(now_ms, kAuthorityLifetimeMs);
  return authority;
}

// The order of fields and their encoding are part of the digest's input, so any change here gives
// other digests for the same session. The result holds the bearer, and the caller has to wipe it.
std::string authority_assertion(std::string_view tenant_id, std::string_view actor_id, std::string_view device_id,
                                std::uint64_t authenticated_at_ms, std::string_view bearer) {
  std::string out;
  put_length_prefixed(out, kAssertionLabel);
  put_length_prefixed(out, tenant_id);
  put_length_prefixed(out, actor_id);
  put_length_prefixed(out, device_id);
  // The time goes in as decimal text: 1000 is written as a length of 4 followed by "1000". A later
  // issue with the same bearer therefore has another digest.
  put_length_prefixed(out, std::to_string(authenticated_at_ms));
  put_length_prefixed(out, bearer);
  return out;
}

// Turns a result into an audited decision. It passes the result through unchanged unless the audit
// record cannot be stored.
Result<LocalToolAuthority> decide_local_tool_authority(Result<LocalToolAuthority> result, AuthorityPurpose purpose) {
  const PurposeText text = purpose_text(purpose);
  AuditEvent event;
  event.surface = std::string(text.surface);
  if (result) {
    event.kind = std::string(text.issued_kind);
    event.severity = "info";
    event.summary = std::string(text.issued_summary);
    event.tenantId = result->tenant_id;
    // The device identifier is recorded as a SHA-256 digest, and neither the bearer nor the
    // session assertion digest goes into the event.
    event.details = {{"deviceIdSha256", sha256_hex(result->device_id)},
                     {"actorKind", "desktop_device"},
                     {"expiresAtMs", result->expires_at_ms},
                     {"capabilities", nlohmann::json::array({std::string(text.capability)})},
                     {"purpose", std::string(text.capability)}};
  } else {
    event.kind = std::string(text.denied_kind);
    event.severity = "warning";
    event.summary = std::string(text.denied_summary);
    // Records the kind of error but not its message, which may carry details from the transport or
    // the parser.
    event.details = {{"errorKind", result.error().kind}, {"purpose", std::string(text.capability)}};
  }
  // A failed append replaces the result, so an authority that was already built is withheld. A
  // denial then shows up as an audit error in place of its own cause.
  if (auto logged = audit_log_append(std::move(event)); !logged)
    return fail("authority_audit_unavailable", "persist authority decision audit: " + logged.error().message);
  return result;
}

Result<LocalToolAuthority> issue_local_tool_authority(const AuthoritySources& sources) {
  // Read once and used for both steps below, so they agree on whether a cached identity existed
  // even if another thread changes the cache in between.
  const std::optional<AuthorityIdentity> cached = cached_authority_identity();
  // A worker that cannot be joined has decided nothing: it is not audited.
  const NativeStep native = TRY(run_native_step(!cached.has_value()));
  return decide_local_tool_authority(issue(sources, cached, native), AuthorityPurpose::agent_session_inference);
}

Result<LocalToolAuthority> issue_local_tool_authority() { return issue_local_tool_authority(AuthoritySources{}); }

}  // namespace orrivel::local_tool_authority
