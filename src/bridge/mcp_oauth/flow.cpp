// The connection flow: registration, PKCE, the callback port and server, the browser step, the
// wait, the state check and the exchange of the code for tokens.
#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "bridge/json_strict.h"
#include "bridge/mcp_oauth/internal.h"
#include "bridge/runtime.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::mcp_oauth {
namespace {

constexpr std::size_t kVerifierBytes = 32;  // 43 characters once encoded
constexpr std::size_t kStateBytes = 16;     // 22 characters once encoded

std::string oauth_redirect_uri(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/callback";
}

std::string random_base64url(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  secure_random_bytes(bytes);
  return base64url_no_pad(bytes);
}

std::string pkce_challenge(std::string_view verifier) {
  const Sha256 digest = sha256(verifier);
  return base64url_no_pad(digest);
}

std::optional<std::string> oauth_string_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = orrivel::json::find_field(object, key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

Result<OAuthClient> parse_registration_response(std::string_view body) {
  auto parsed = orrivel::json::parse_strict(body, {.refuse_duplicate_keys = false});
  if (!parsed) return std::unexpected(oauth_registration_error("parse registration response: " + parsed.error().message));
  const nlohmann::json& doc = *parsed;
  if (const nlohmann::json* error = orrivel::json::find_field(doc, "error"))
    return std::unexpected(oauth_registration_error("registration endpoint rejected: " + orrivel::json::dump_compact(*error)));
  std::optional<std::string> client_id = oauth_string_member(doc, "client_id");
  if (!client_id) return std::unexpected(oauth_registration_error("registration response missing client_id"));
  return OAuthClient{std::move(*client_id), oauth_string_member(doc, "client_secret"),
                     oauth_string_member(doc, "registration_access_token")};
}

Result<OAuthClient> register_oauth_client(const OAuthServerMetadata& metadata, const OAuthPlatform& platform) {
  if (!metadata.registration_endpoint)
    return std::unexpected(oauth_registration_error(
        "provider " + metadata.issuer +
        " does not expose a registration_endpoint and no client_override was given — the agent needs to "
        "pre-register a client on the provider's developer console and pass client_override"));
  const std::string body = TRY(platform.http_post_json(*metadata.registration_endpoint, detail::registration_body()));
  return parse_registration_response(body);
}

// The first of the callback ports free on 127.0.0.1.
Result<CallbackListener> bind_first_callback_port() {
  for (const std::uint16_t port : kCallbackPorts)
    if (auto listener = CallbackListener::bind(port)) return std::move(*listener);
  std::string list = "[";
  for (std::size_t i = 0; i < kCallbackPorts.size(); ++i) {
    if (i) list += ", ";
    list += std::to_string(kCallbackPorts[i]);
  }
  list += "]";
  return std::unexpected(oauth_authorize_error("couldn't bind any of " + list +
                                               " for the OAuth callback — another process is using all of them"));
}

// Starts the callback server on its own thread and lets it go: the flow keeps only the receiving
// end. Should the thread not start, the sending end is dropped with it and the wait says so.
std::future<CallbackOutcome> start_callback_server(CallbackListener listener, std::string label) {
  struct Task {
    CallbackListener listener;
    std::string label;
    std::promise<CallbackOutcome> sender;
  };
  auto task = std::make_shared<Task>(Task{std::move(listener), std::move(label), {}});
  std::future<CallbackOutcome> receiver = task->sender.get_future();
  auto thread = runtime::spawn_named("oauth-callback", [task] {
    oauth_callback_listener(std::move(task->listener), std::move(task->label), std::move(task->sender));
  });
  if (thread)
    (void)thread->detach();
  else
    std::fprintf(stderr, "[mcp_oauth] cannot start the callback server: %s\n", thread.error().message.c_str());
  return receiver;
}

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (i) out += ' ';
    out += scopes[i];
  }
  return out;
}

std::string authorization_url(const OAuthServerMetadata& metadata, const OAuthClient& client,
                              std::string_view redirect_uri, std::string_view scope, std::string_view state,
                              std::string_view challenge) {
  std::string url = metadata.authorization_endpoint;
  url += metadata.authorization_endpoint.find('?') != std::string::npos ? '&' : '?';
  url += "response_type=code&client_id=" + percent_encode_unreserved(client.client_id);
  url += "&redirect_uri=" + percent_encode_unreserved(redirect_uri);
  url += "&scope=" + percent_encode_unreserved(scope);
  url += "&state=" + percent_encode_unreserved(state);
  url += "&code_challenge=" + percent_encode_unreserved(challenge);
  url += "&code_challenge_method=S256";
  return url;
}

std::string token_form(std::string_view code, std::string_view redirect_uri, const OAuthClient& client,
                       std::string_view verifier) {
  std::string form = "grant_type=authorization_code&code=" + percent_encode_unreserved(code);
  form += "&redirect_uri=" + percent_encode_unreserved(redirect_uri);
  form += "&client_id=" + percent_encode_unreserved(client.client_id);
  form += "&code_verifier=" + percent_encode_unreserved(verifier);
  if (client.client_secret) form += "&client_secret=" + percent_encode_unreserved(*client.client_secret);
  return form;
}

}  // namespace

Result<OAuthConnection> mcp_oauth_connect(const OAuthConnectRequest& request, const OAuthPlatform& platform) {
  return detail::connect_with_wait(request, platform, kCallbackWait);
}

namespace detail {

std::string registration_body() {
  nlohmann::json redirect_uris = nlohmann::json::array();
  for (const std::uint16_t port : kCallbackPorts) redirect_uris.push_back(oauth_redirect_uri(port));
  nlohmann::json body = nlohmann::json::object();  // members in byte order
  body["application_type"] = "native";
  body["client_name"] = "Lumivane";
  body["client_uri"] = kClientUri;
  body["grant_types"] = {"authorization_code", "refresh_token"};
  body["redirect_uris"] = std::move(redirect_uris);
  body["response_types"] = nlohmann::json::array({"code"});
  body["software_id"] = "ai.orrivel.studio";
  body["token_endpoint_auth_method"] = "none";
  return orrivel::json::dump_compact(body);
}

CallbackOutcome await_callback(std::future<CallbackOutcome>& receiver, std::chrono::milliseconds wait) {
  if (receiver.wait_for(wait) != std::future_status::ready) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    return std::unexpected(McpError{std::string(kTimeout),
                                    "user didn't complete the OAuth flow within " + std::to_string(seconds) +
                                        "s — the browser tab can be closed and the user can re-run connect"});
  }
  try {
    return receiver.get();
  } catch (const std::future_error&) {
    return std::unexpected(oauth_authorize_error("callback channel dropped"));
  }
}

Result<OAuthTokens> parse_token_response(std::string_view body) {
  auto parsed = orrivel::json::parse_strict(body, {.refuse_duplicate_keys = false});
  if (!parsed)
    return std::unexpected(oauth_token_error("invalid token response JSON: " + parsed.error().message +
                                             "; first 120: " + std::string(body_excerpt(body))));
  const nlohmann::json& doc = *parsed;
  if (const nlohmann::json* error = orrivel::json::find_field(doc, "error"))
    return std::unexpected(oauth_token_error("token endpoint returned error=" + orrivel::json::dump_compact(*error) +
                                             ": " + oauth_string_member(doc, "error_description").value_or("")));
  std::optional<std::string> access_token = oauth_string_member(doc, "access_token");
  if (!access_token) return std::unexpected(oauth_token_error("missing access_token"));
  OAuthTokens tokens;
  tokens.access_token = std::move(*access_token);
  tokens.refresh_token = oauth_string_member(doc, "refresh_token");
  // Only a JSON integer of zero or more: 3600.5, -1 and "3600" mean none.
  if (const nlohmann::json* expires = orrivel::json::find_field(doc, "expires_in");
      expires && expires->is_number_unsigned())
    tokens.expires_in = expires->get<std::uint64_t>();
  tokens.scope = oauth_string_member(doc, "scope");
  tokens.token_type = oauth_string_member(doc, "token_type");
  return tokens;
}

Result<OAuthConnection> connect_with_wait(const OAuthConnectRequest& request, const OAuthPlatform& platform,
                                          std::chrono::milliseconds callback_wait) {
  runtime::BlockingScope blocking;  // the platform's transfers and the wait for the person
  OAuthServerMetadata metadata =
      request.metadata ? *request.metadata : TRY(discover_oauth_metadata(request.server_url, platform));
  OAuthClient client = request.client_override ? *request.client_override : TRY(register_oauth_client(metadata, platform));

  const std::string verifier = random_base64url(kVerifierBytes);
  const std::string challenge = pkce_challenge(verifier);

  CallbackListener listener = TRY(bind_first_callback_port());
  const std::string redirect_uri = oauth_redirect_uri(listener.port());
  std::future<CallbackOutcome> receiver = start_callback_server(std::move(listener), request.label);

  const std::string state = random_base64url(kStateBytes);
  std::string url = authorization_url(metadata, client, redirect_uri, join_scopes(request.scopes), state, challenge);

  TRY(platform.open_browser(url));
  const CallbackCode callback = TRY(await_callback(receiver, callback_wait));
  if (callback.state != state)
    return std::unexpected(oauth_authorize_error("state mismatch — CSRF defense triggered. Expected " +
                                                 text::escape_debug(state) + ", got " +
                                                 text::escape_debug(callback.state)));

  const std::string body =
      TRY(platform.http_post_form(metadata.token_endpoint, token_form(callback.code, redirect_uri, client, verifier)));
  OAuthTokens tokens = TRY(parse_token_response(body));
  return OAuthConnection{std::move(tokens), std::move(client), std::move(metadata), std::move(url)};
}

}  // namespace detail

}  // namespace orrivel::mcp_oauth
