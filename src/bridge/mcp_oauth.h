// The OAuth client side of the MCP client: authorization-server metadata and its discovery from
// an MCP server URL, and the connection flow (dynamic client registration, PKCE with S256, a
// one-shot loopback callback server, the browser step, the state check and the code exchange).
//
// The flow stores nothing: it hands the tokens, the client and the metadata to its caller, which
// keeps the tokens in the keyring. Every network and browser action goes through the four
// operations of an `OAuthPlatform`. This build's operations answer fixed refusals, so discovery
// always fails here and the flow ends in discovery, registration or at the browser step; tests
// hand in their own.
//
// Threads. Everything blocks the calling thread (inside a BlockingScope, so a pool worker gives up
// its place). The callback server runs on a detached thread "oauth-callback" that the flow neither
// waits for nor stops: after an early end of the flow it keeps its port until one connection
// comes, and a later flow then binds the next free port.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/fsutil.h"
#include "bridge/mcp.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::mcp_oauth {

using mcp::McpError;

// ---- Errors ----
//
// Kinds, besides "transport_failed" of a refused or failed HTTP operation (passed on unchanged by
// registration and the token step; in discovery only its message survives):
// - "discovery_failed": "<candidate>: <message>" or "<candidate>: parse <candidate>: <text>" of the
//   last of the three candidates;
// - "registration_failed": no registration endpoint and no client given ("provider <issuer> does
//   not expose a registration_endpoint ..."), "parse registration response: <parser message>",
//   "registration endpoint rejected: <compact JSON of `error`>", "registration response missing
//   client_id";
// - "authorize_failed": "couldn't bind any of [17817, ...] for the OAuth callback — ...", the
//   browser step's refusal, "accept: <error>", "read: <error>", "callback missing ?code=",
//   "callback missing ?state=", "callback channel dropped", "state mismatch — CSRF defense
//   triggered. Expected "<state>", got "<state>"";
// - "token_exchange_failed": "invalid token response JSON: <parser message>; first 120: <excerpt>",
//   "token endpoint returned error=<compact JSON>: <error_description>", "missing access_token";
// - "timeout": "user didn't complete the OAuth flow within 300s — ...";
// - "user_denied": "provider returned error=<error>: <error_description>".
inline constexpr std::string_view kDiscoveryFailed = "discovery_failed";
inline constexpr std::string_view kRegistrationFailed = "registration_failed";
inline constexpr std::string_view kAuthorizeFailed = "authorize_failed";
inline constexpr std::string_view kTokenExchangeFailed = "token_exchange_failed";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kUserDenied = "user_denied";

McpError oauth_discovery_error(std::string message);
McpError oauth_registration_error(std::string message);
McpError oauth_authorize_error(std::string message);
McpError oauth_token_error(std::string message);

// ---- Records ----

struct OAuthServerMetadata {
  std::string issuer{};
  std::string authorization_endpoint{};
  std::string token_endpoint{};
  std::optional<std::string> registration_endpoint{};
  std::optional<std::vector<std::string>> scopes_supported{};
  std::optional<std::vector<std::string>> response_types_supported{};
  std::optional<std::vector<std::string>> grant_types_supported{};
  std::optional<std::vector<std::string>> code_challenge_methods_supported{};
  bool operator==(const OAuthServerMetadata&) const = default;
};

struct OAuthClient {
  std::string client_id{};
  std::optional<std::string> client_secret{};              // sent with the code when present
  std::optional<std::string> registration_access_token{};  // carried back, never used here
  bool operator==(const OAuthClient&) const = default;
};

struct OAuthTokens {
  std::string access_token{};
  std::optional<std::string> refresh_token{};
  std::optional<std::uint64_t> expires_in{};  // seconds
  std::optional<std::string> scope{};
  std::optional<std::string> token_type{};
  bool operator==(const OAuthTokens&) const = default;
};

struct OAuthConnectRequest {
  std::string server_url{};  // used only for discovery
  std::vector<std::string> scopes{};
  std::string label{};  // the provider's display name on the callback page
  std::optional<OAuthServerMetadata> metadata{};  // skips discovery
  std::optional<OAuthClient> client_override{};   // skips registration
};

struct OAuthConnection {
  OAuthTokens tokens{};
  OAuthClient client{};
  OAuthServerMetadata metadata{};
  std::string authorization_url{};  // what the browser step was given
};

// ---- Platform operations ----

// The flow relies on exactly this of each: the HTTP operations give the response body as text
// (a failure of http_get moves discovery to the next candidate; a failure of the others ends the
// flow with that error); open_browser succeeds once the URL is in the person's browser.
struct OAuthPlatform {
  std::function<Result<std::string>(const std::string& url)> http_get;
  std::function<Result<std::string>(const std::string& url, const std::string& json_body)> http_post_json;
  std::function<Result<std::string>(const std::string& url, const std::string& form_body)> http_post_form;
  std::function<Status(const std::string& url)> open_browser;
};

// This build's operations, the refusals:
// - http_get: "transport_failed" "HTTP supported on macOS and Windows only";
// - http_post_json: "transport_failed" "http_post_json supported on macOS and Windows only";
// - http_post_form: "transport_failed" "http_post_form supported on macOS and Windows only";
// - open_browser: "authorize_failed" "no browser opener on this platform".
const OAuthPlatform& platform_oauth_operations();

// ---- Metadata ----

// Checks, in order: JSON ("invalid JSON: <parser message>; first 120: <the first 120 bytes, cut
// before a character they would split>"), an object with a string `issuer` ("missing required
// 'issuer' field"), a string `authorization_endpoint` ("missing required
// 'authorization_endpoint'"), a string `token_endpoint` ("missing required 'token_endpoint'").
// `registration_endpoint` counts only as a string, the lists only as arrays (their string
// elements); anything else means none. Other members are ignored; a repeated key keeps its last value.
std::expected<OAuthServerMetadata, std::string> parse_oauth_metadata(std::string_view text);

// All eight members in declared order; an absent optional one is null.
nlohmann::ordered_json serialize_oauth_metadata(const OAuthServerMetadata& metadata);

// Fetches, in order, <base>/.well-known/oauth-authorization-server,
// <base>/.well-known/openid-configuration and <origin of base>/.well-known/oauth-authorization-server
// (base: the URL without its trailing slashes) and answers the first that parses. Otherwise
// "discovery_failed" with the last failure.
Result<OAuthServerMetadata> discover_oauth_metadata(std::string_view server_url,
                                                    const OAuthPlatform& platform = platform_oauth_operations());

// ---- The flow ----

// The callback ports, in the order tried, on 127.0.0.1 only.
inline constexpr std::array<std::uint16_t, 5> kCallbackPorts{17817, 17818, 17819, 17820, 17821};
inline constexpr std::chrono::seconds kCallbackWait{300};
// The product's public home page, sent as `client_uri` when registering.
inline constexpr std::string_view kClientUri = "https://orrivel.studio";

// Runs the steps once, in order: metadata (supplied, else discovered), client (supplied, else
// registered), PKCE, the first free callback port, the callback server, the browser step, the wait
// of 300 s from the browser step's success, the state check, the code exchange. The first failure
// ends it; nothing is written anywhere.
Result<OAuthConnection> mcp_oauth_connect(const OAuthConnectRequest& request,
                                          const OAuthPlatform& platform = platform_oauth_operations());

// ---- Callback server ----

// A TCP listener on 127.0.0.1 (address reuse on, so a port whose last connection lingers in
// TIME_WAIT can be bound again; a port another socket listens on cannot).
class CallbackListener {
 public:
  // Port 0 lets the kernel pick one. Error: the system's text of the failure.
  static Result<CallbackListener> bind(std::uint16_t port);
  std::uint16_t port() const noexcept { return port_; }
  int fd() const noexcept { return fd_.get(); }

 private:
  CallbackListener(fs::UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  fs::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

struct CallbackCode {
  std::string code{};
  std::string state{};
  bool operator==(const CallbackCode&) const = default;
};
using CallbackOutcome = Result<CallbackCode>;

// Serves one connection: one accept, one read of at most 8,192 bytes, the query of the request
// target decoded into names and values (a later duplicate wins; the path plays no part), the
// Connected page answered whatever the query says, connection and listener closed; then exactly
// one outcome through `sender`: "user_denied" when the query has `error`, else "authorize_failed"
// for a missing code or state, else the pair. Accept and read failures send "accept: <error>" and
// "read: <error>". Blocks until a connection comes; a dropped receiving end is no failure.
void oauth_callback_listener(CallbackListener listener, std::string label, std::promise<CallbackOutcome> sender);

// ---- Encoders and URL functions ----

// The text without every trailing "/".
std::string_view trim_trailing_slashes(std::string_view text);
// Scheme, "://" and the authority up to the next "/" (a query straight after the authority
// stays); the whole text without "://".
std::string_view url_origin(std::string_view text);
// Base64 with the URL-safe alphabet, no padding.
std::string base64url_no_pad(std::span<const std::uint8_t> bytes);
// ASCII letters, digits and "-._~" as they are; every other byte as "%XX", upper-case hex.
std::string percent_encode_unreserved(std::string_view text);
// "+" as a space, "%XX" (either case, both digits present) as that byte, any other "%" kept; then
// read as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string percent_decode_form(std::string_view text);

// ---- App command ----

// `oauth_discover` {serverUrl}: the metadata as serialize_oauth_metadata writes it, or a
// rejection whose page value is the compact JSON text {"kind","message"}.
void register_mcp_oauth_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::mcp_oauth
