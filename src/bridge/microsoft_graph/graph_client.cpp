// Access tokens and Graph requests: the one road out for every Microsoft request.
#include <chrono>
#include <cstdlib>
#include <limits>

#include "bridge/clock.h"
#include "bridge/json_strict.h"
#include "bridge/microsoft_graph.h"
#include "bridge/microsoft_graph/internal.h"
#include "bridge/text.h"

namespace orrivel::microsoft_graph {

// The sign-in asks for these first and adds its extra scopes; a refresh falls back on them when no
// granted scopes are stored. "offline_access" is what makes Microsoft issue a refresh token, and
// "User.Read" covers the "/me" request, so dropping either breaks later steps.
const std::vector<std::string_view> kDefaultScopes = {"offline_access", "User.Read",  "Calendars.ReadWrite",
                                                      "Mail.Read",      "Mail.Send", "Mail.ReadWrite"};

namespace {

constexpr std::string_view kMsNotConnectedText =
    "No Microsoft account is connected. Open Settings \u2192 Connections \u2192 Connect Microsoft Account.";

Result<std::string> ms_endpoint_setting(std::string_view name, std::string_view fallback) {
  const char* raw = std::getenv(std::string(name).c_str());
  std::string value = raw ? std::string(raw) : std::string();
  if (value.empty()) return std::string(fallback);
  const std::string refusal = std::string(name) + " must be an https:// URL";
  if (!value.starts_with("https://") || value.size() == 8 || value.find_first_of("?#") != std::string::npos)
    return fail(invalid_error(refusal));
  if (value.ends_with('/')) value.pop_back();
  if (value.size() <= 8) return fail(invalid_error(refusal));
  return value;
}

// Keeps only the optional value of the field that was read; a failure of the read is passed on to
// the decoder that asked.
template <class T>
Result<std::optional<T>> ms_lenient_field(const nlohmann::json& object, std::string_view key) {
  auto field = TRY(json::read_optional_field<T>(object, key));
  return std::move(field.value);
}

std::string ms_default_scope_text() {
  std::string out;
  for (std::string_view scope : kDefaultScopes) {
    if (!out.empty()) out += ' ';
    out += scope;
  }
  return out;
}

// Trades the stored refresh token for a new access token, without saving anything;
// microsoft_access_token_at does that. A failing status, an `error` field and a missing access
// token are each an auth error, while a body that cannot be decoded is a parse error.
Result<StoredTokens> ms_refresh_tokens(const StoredTokens& stored, OutboundLease& lease, std::uint64_t now) {
  if (stored.refreshToken.empty()) return fail(auth_error("no refresh_token; reconnect required"));
  const std::string scope_text = stored.grantedScopes && !stored.grantedScopes->empty()
                                     ? join_scopes(*stored.grantedScopes)
                                     : ms_default_scope_text();
  // The endpoint is settled before the request is built, so a bad setting fails with nothing sent.
  const std::string login = TRY(login_base_url());
  GraphRequest request;
  request.method = "POST";
  request.url = login + "/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "client_id=" + form_urlencode(resolve_microsoft_client_id()) +
                 "&grant_type=refresh_token&refresh_token=" + form_urlencode(stored.refreshToken) +
                 "&scope=" + form_urlencode(scope_text);
  const GraphResponse response = TRY(pinned_graph_request(request, lease));
  TRY(check_outbound_lease(lease));
  if (response.status >= 400)
    return fail(auth_error("refresh status=" + std::to_string(response.status) + ": " + quoted_body(response.body)));
  auto reply = decode_token_response(response.body);
  if (!reply) return fail(parse_error("refresh JSON: " + reply.error().message));
  if (reply->error) return fail(auth_error(*reply->error + ": " + reply->error_description.value_or("")));
  if (!reply->access_token) return fail(auth_error("no access_token in refresh response"));

  // Starting from a copy keeps what the reply does not carry: the account's email and name, the
  // creation time, and the old refresh token or scopes when no new ones are sent.
  StoredTokens fresh = stored;
  fresh.accessToken = std::move(*reply->access_token);
  if (reply->refresh_token) fresh.refreshToken = std::move(*reply->refresh_token);
  // Counted from the `now` the caller took before the request, so a slow reply makes the stored
  // expiry a little early, not late.
  fresh.expiresAt = saturating_add(now, reply->expires_in.value_or(kDefaultExpiresInSecs));
  fresh.updatedAt = now;
  if (reply->scope) fresh.grantedScopes = split_scopes(*reply->scope);
  return fresh;
}

// The shared path of GET, POST and PATCH: find the base address, get a current token under the
// caller's lease, send, and turn any status from 400 up into an upstream error that names the
// method, path and start of the body. The path is appended as given, so callers must have escaped
// its ids already.
Result<GraphResponse> ms_graph_call(OutboundLease& lease, std::string_view method, std::string_view path,
                                    std::optional<std::string_view> json_body) {
  // A bad endpoint setting fails before anything, the token refresh included, is sent.
  const std::string base = TRY(graph_base_url());
  const StoredTokens tokens = TRY(microsoft_access_token(lease));
  TRY(check_outbound_lease(lease));
  GraphRequest request;
  request.method = std::string(method);
  request.url = base + std::string(path);
  request.headers = {{"Authorization", "Bearer " + tokens.accessToken}};
  if (json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::string(*json_body);
  }
  GraphResponse response = TRY(pinned_graph_request(request, lease));
  TRY(check_outbound_lease(lease));
  if (response.status >= 400)
    return fail(upstream_error(std::string(method) + " " + std::string(path) +
                               " status=" + std::to_string(response.status) + ": " + quoted_body(response.body)));
  return response;
}

}  // namespace

std::string quoted_body(std::string_view body) { return std::string(text::cut_scalars(body, kQuotedBodyChars)); }

// The subtraction cannot wrap, so the test is exact: with a five below the maximum and b = 10 the
// result is the maximum, not 4. A huge `expires_in` from a server thus gives a far expiry instead
// of one in the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The inverse of split_scopes for scopes that contain no white space; an empty list gives an empty
// string.
std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const std::string& scope : scopes) {
    if (!out.empty()) out += ' ';
    out += scope;
  }
  return out;
}

Result<std::string> graph_base_url() { return ms_endpoint_setting(kGraphUrlEnv, kDefaultGraphUrl); }

Result<std::string> login_base_url() { return ms_endpoint_setting(kLoginUrlEnv, kDefaultLoginUrl); }

// Serves both the code exchange and the refresh. Every field is optional here, since an error
// reply has no token and a good one has no error, so the callers decide what must be present.
// Repeated keys do not make the reply fail.
Result<TokenResponse> decode_token_response(std::string_view text) {
  const nlohmann::json doc = TRY(json::parse_strict(text, {.refuse_duplicate_keys = false}));
  TokenResponse reply;
  reply.access_token = TRY(ms_lenient_field<std::string>(doc, "access_token"));
  reply.refresh_token = TRY(ms_lenient_field<std::string>(doc, "refresh_token"));
  reply.expires_in = TRY(ms_lenient_field<std::uint64_t>(doc, "expires_in"));
  reply.scope = TRY(ms_lenient_field<std::string>(doc, "scope"));
  reply.error = TRY(ms_lenient_field<std::string>(doc, "error"));
  reply.error_description = TRY(ms_lenient_field<std::string>(doc, "error_description"));
  return reply;
}

Result<GraphMeId> decode_graph_me_id(std::string_view text) {
  const nlohmann::json doc = TRY(json::parse_strict(text, {.refuse_duplicate_keys = false}));
  return GraphMeId{TRY(ms_lenient_field<std::string>(doc, "id"))};
}

Result<GraphMe> decode_graph_me(std::string_view text) {
  const nlohmann::json doc = TRY(json::parse_strict(text, {.refuse_duplicate_keys = false}));
  GraphMe me;
  me.displayName = TRY(ms_lenient_field<std::string>(doc, "displayName"));
  me.mail = TRY(ms_lenient_field<std::string>(doc, "mail"));
  me.userPrincipalName = TRY(ms_lenient_field<std::string>(doc, "userPrincipalName"));
  return me;
}

namespace {

// Every byte but the ASCII letters and digits, "-._~" and `also_kept` as %XX (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view also_kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The unsigned value matters for bytes from 0x80 up: as a negative char they would index
    // outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (c != 0 && also_kept.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      // The high half of the byte comes first: "/" is 0x2F, so 2 and 15 give "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

// A space becomes "%20" and a plus "%2B", so a scope list such as "Mail.Read Mail.Send" goes out
// as "Mail.Read%20Mail.Send".
std::string form_urlencode(std::string_view text) { return percent_encode(text, {}); }

// Makes an id fit for one path segment. A slash inside it is escaped and cannot start a new
// segment: "a/b=" becomes "a%2Fb=".
Result<std::string> graph_id_segment(std::string_view id) {
  // Escaping leaves a dot segment as it is, and a client or server would still resolve it.
  if (id.empty() || id == "." || id == "..")
    return fail(invalid_error("a Graph id cannot be empty or a dot segment"));
  // ":", "@", "=" and "+" are plain in a path segment and stand in Teams' and base64 ids.
  return percent_encode(id, ":@=+");
}

// Any run of white space separates, so repeated or outer spaces give no empty scopes.
std::vector<std::string> split_scopes(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view word : text::split_white_space(text)) out.emplace_back(word);
  return out;
}

// Sends one request under the lease and the module's size limits. An HTTP error status still
// counts as success here; the callers look at `status`. The lease is checked before sending and
// again before the answer is handed over, so an answer that arrives after the lease has stopped
// passing is dropped.
Result<GraphResponse> pinned_graph_request(const GraphRequest& request, OutboundLease& lease) {
  TRY(check_outbound_lease(lease));
  OutboundRequest outgoing;
  if (request.method == "GET") {
    outgoing.url = request.url;
    outgoing.headers = request.headers;
  } else if (request.method == "POST" || request.method == "PATCH") {
    // A POST or PATCH without a body is sent with an empty one, while a GET's body is ignored.
    outgoing = json_request(request.url, request.headers, request.body.value_or(std::string()));
    if (request.method == "PATCH") outgoing.method = OutboundMethod::patch;
  } else {
    return fail(invalid_error("unsupported pinned HTTP method"));
  }
  OutboundLimits limits;
  limits.timeout = std::chrono::seconds(request.deadline_secs);
  limits.max_request_body = kGraphMaxRequestBody;
  limits.max_response_body = kGraphMaxResponseBody;
  limits.max_header_bytes = kGraphMaxHeaderBytes;
  limits.max_request_headers = kGraphMaxRequestHeaders;
  limits.max_response_headers = kGraphMaxResponseHeaders;
  // These requests carry bearer tokens, refresh tokens or sign-in codes, so no redirect to another
  // address is allowed for.
  limits.max_redirects = 0;
  OutboundResponse response = TRY(send_with_total_deadline(std::move(outgoing), limits, lease));
  TRY(check_outbound_lease(lease));
  return GraphResponse{response.status, text::lossy_utf8(response.body)};
}

Result<StoredTokens> microsoft_access_token(OutboundLease& lease) { return microsoft_access_token_at(lease, now_secs()); }

// Returns the stored tokens while they are good for longer than the margin, and refreshes and
// saves them otherwise. The time is a parameter, so that the expiry test and the new expiry use
// the same moment. A storage failure is reported as such and not as a missing account.
Result<StoredTokens> microsoft_access_token_at(OutboundLease& lease, std::uint64_t now) {
  TRY(check_outbound_lease(lease));
  std::optional<StoredTokens> stored = TRY(load_microsoft_tokens_strict());
  if (!stored) return fail(error_of_kind("not_connected", std::string(kMsNotConnectedText)));
  TRY(check_outbound_lease(lease));
  // Strictly greater: a token that expires exactly at the end of the margin is refreshed already.
  if (stored->expiresAt > saturating_add(now, kRefreshMarginSecs)) return std::move(*stored);

  StoredTokens fresh = TRY(ms_refresh_tokens(*stored, lease, now));
  TRY(check_outbound_lease(lease));
  // Saved before the token is used, because the reply may have replaced the refresh token and the
  // next refresh needs the new one. The check before it keeps the tokens from being written once
  // the lease no longer passes.
  TRY(save_microsoft_tokens(fresh));
  TRY(check_outbound_lease(lease));
  return fresh;
}

// Recorded scopes are compared without regard to case. Without a record the default list stands
// in, and as it does not contain "Chat.ReadWrite" the answer is then false.
bool has_chat_scope(const StoredTokens& tokens) {
  if (!tokens.grantedScopes) {
    for (std::string_view scope : kDefaultScopes)
      if (scope == "Chat.ReadWrite") return true;
    return false;
  }
  for (const std::string& scope : *tokens.grantedScopes)
    if (headers_equal_ignoring_case(scope, "Chat.ReadWrite")) return true;
  return false;
}

// Takes a lease for this one call and holds it across a token refresh as well as the request.
Result<GraphResponse> graph_get(std::string_view path) {
  OutboundLease lease = TRY(acquire_outbound_lease());
  return ms_graph_call(lease, "GET", path, std::nullopt);
}

// Uses the lease of the caller, who can thereby keep several steps under the same one; graph_get
// and graph_patch_json take their own.
Result<GraphResponse> graph_post_json(OutboundLease& lease, std::string_view path, std::string_view json_body) {
  return ms_graph_call(lease, "POST", path, json_body);
}

// Only success or failure is reported; the body of a good answer is dropped.
Status graph_patch_json(std::string_view path, std::string_view json_body) {
  OutboundLease lease = TRY(acquire_outbound_lease());
  TRY(ms_graph_call(lease, "PATCH", path, json_body));
  return {};
}

}  // namespace orrivel::microsoft_graph
