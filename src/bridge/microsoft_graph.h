// The Microsoft connection: the application (client) id, the account store (tokens in the
// keyring, a non-secret summary in `account.json`), the sign-in in the system browser, access
// tokens refreshed shortly before they expire, the Graph client and the six app commands. Every Microsoft request, identity platform and Graph alike,
// leaves through pinned_graph_request, which ties it to the global halt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/endpoint_validation.h"
#include "bridge/error.h"
#include "bridge/input_halt.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::microsoft_graph {

// ---- Records ----

// The secret of the one keyring entry; written compactly in this field order.
struct StoredTokens {
  std::string accessToken{};
  std::string refreshToken{};  // empty when the identity platform gave none
  std::uint64_t expiresAt = 0;
  std::optional<std::string> accountEmail{};
  std::optional<std::string> accountName{};
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;
  std::optional<std::vector<std::string>> grantedScopes{};

  bool operator==(const StoredTokens&) const = default;
};

// `account.json`: what status screens show without touching the keyring.
struct StoredAccountMetadata {
  std::optional<std::string> accountEmail{};
  std::optional<std::string> accountName{};
  std::uint64_t expiresAt = 0;
  std::uint64_t createdAt = 0;
  std::uint64_t updatedAt = 0;

  bool operator==(const StoredAccountMetadata&) const = default;
};

// `client-id.json`: the application id the person pasted in Settings.
struct StoredClientIdConfig {
  std::string clientId{};
  std::uint64_t savedAt = 0;

  bool operator==(const StoredClientIdConfig&) const = default;
};

struct MicrosoftClientIdStatus {
  bool configured = false;
  bool usesPlaceholder = true;
  std::string source{};           // "env", "file" or "bundled"
  std::string clientIdPreview{};  // 8 characters and "…"; never the whole id

  bool operator==(const MicrosoftClientIdStatus&) const = default;
};

struct MicrosoftStatus {
  bool connected = false;
  std::optional<std::string> accountEmail{};
  std::optional<std::string> accountName{};
  std::optional<std::uint64_t> expiresAt{};

  bool operator==(const MicrosoftStatus&) const = default;
};

// The token endpoint's reply, read leniently: every field optional, null is absent, other keys
// skipped.
struct TokenResponse {
  std::optional<std::string> access_token{};
  std::optional<std::string> refresh_token{};
  std::optional<std::uint64_t> expires_in{};
  std::optional<std::string> scope{};
  std::optional<std::string> error{};
  std::optional<std::string> error_description{};
};

// The reply of "/me?$select=id".
struct GraphMeId {
  std::optional<std::string> id{};
};

// The reply of "/me": who signed in.
struct GraphMe {
  std::optional<std::string> displayName{};
  std::optional<std::string> mail{};
  std::optional<std::string> userPrincipalName{};
};

// The exact texts of the stored forms, and their strict readers ("decode: " / "parse metadata: "
// are added by the loaders, not here).
std::string encode_stored_tokens(const StoredTokens& tokens);
Result<StoredTokens> decode_stored_tokens(std::string_view text);
std::string encode_account_metadata(const StoredAccountMetadata& metadata);
Result<StoredAccountMetadata> decode_account_metadata(std::string_view text);
std::string encode_client_id_config(const StoredClientIdConfig& config);
Result<StoredClientIdConfig> decode_client_id_config(std::string_view text);
Result<TokenResponse> decode_token_response(std::string_view text);
Result<GraphMeId> decode_graph_me_id(std::string_view text);
Result<GraphMe> decode_graph_me(std::string_view text);

// The pages' forms, keys in field order.
nlohmann::ordered_json client_id_status_json(const MicrosoftClientIdStatus& status);
nlohmann::ordered_json microsoft_status_json(const MicrosoftStatus& status);

// ---- Application id ----

inline constexpr std::string_view kClientIdEnv = "ORRIVEL_MICROSOFT_CLIENT_ID";

// 36 bytes, "-" at 8, 13, 18 and 23, ASCII hexadecimal digits everywhere else.
bool is_guid(std::string_view text);
// The built-in id, a build setting; empty when this build has none.
std::string_view bundled_microsoft_client_id();

// The trimmed `clientId` of `client-id.json`; absent for a missing, unreadable or corrupt file.
std::optional<std::string> load_client_id_config();
// The environment, else the file, else the built-in id. No GUID check.
std::string resolve_microsoft_client_id();
MicrosoftClientIdStatus client_id_status();
Status save_client_id_config(std::string_view client_id);
Status clear_client_id_config();

// ---- Account store ----

inline constexpr std::string_view kTokensService = "ai.orrivel.studio.microsoft.tokens";
inline constexpr std::string_view kTokensAccount = "microsoft-oauth";

// `microsoft` in the data directory, created (0700) on every call.
Result<std::filesystem::path> microsoft_dir();
Result<std::filesystem::path> account_metadata_path();
Result<std::filesystem::path> client_id_config_path();
// Held around every write or removal of the two files; never around a keyring child.
std::mutex& microsoft_files_lock();

// A failed lookup, no entry or an empty secret: none.
Result<std::optional<StoredTokens>> load_microsoft_tokens();
Status save_microsoft_tokens(const StoredTokens& tokens);
Result<StoredAccountMetadata> load_account_metadata();
Status clear_microsoft_account();
MicrosoftStatus microsoft_connection_status();

// ---- Endpoints ----

inline constexpr std::string_view kGraphUrlEnv = "ORRIVEL_MICROSOFT_GRAPH_URL";
inline constexpr std::string_view kLoginUrlEnv = "ORRIVEL_MICROSOFT_LOGIN_URL";
inline constexpr std::string_view kDefaultGraphUrl = "https://graph.microsoft.com/v1.0";
inline constexpr std::string_view kDefaultLoginUrl = "https://login.microsoftonline.com/common/oauth2/v2.0";

// The setting's value without one trailing "/", or the default when unset or empty; `invalid`
// for anything but an https:// URL without query or fragment.
Result<std::string> graph_base_url();
Result<std::string> login_base_url();

// ---- Requests ----

inline constexpr std::uint64_t kGraphDeadlineSecs = 30;
inline constexpr std::uint64_t kGraphMaxRequestBody = 1'048'576;
inline constexpr std::uint64_t kGraphMaxResponseBody = 8'388'608;
inline constexpr std::uint64_t kGraphMaxHeaderBytes = 32'768;
inline constexpr std::uint64_t kGraphMaxRequestHeaders = 32;
inline constexpr std::uint64_t kGraphMaxResponseHeaders = 64;
// Tokens that expire within this many seconds are refreshed first.
inline constexpr std::uint64_t kRefreshMarginSecs = 60;
inline constexpr std::uint64_t kDefaultExpiresInSecs = 3600;
// How much of a failed answer's body an error quotes, in characters.
inline constexpr std::size_t kQuotedBodyChars = 400;

extern const std::vector<std::string_view> kDefaultScopes;

struct GraphRequest {
  std::string method{};  // "GET", "POST" or "PATCH"
  std::string url{};
  HeaderList headers{};
  std::optional<std::string> body{};
  std::uint64_t deadline_secs = kGraphDeadlineSecs;
};

struct GraphResponse {
  std::uint16_t status = 0;
  std::string body{};  // lossy UTF-8
};

// Percent-encodes every byte except ASCII letters, digits and "-._~" (upper-case hex; space is
// "%20").
std::string form_urlencode(std::string_view text);
// An id Graph gave (a message's, a chat's) made one path segment: every byte but the ASCII
// letters and digits and "-._~:@=+" as %XX, so "/", "?", "#" and "%" in an id cannot reach
// another path or a query; Teams' chat ids and base64 ids pass unchanged. Error: invalid "a Graph
// id cannot be empty or a dot segment" for "", "." and "..".
Result<std::string> graph_id_segment(std::string_view id);
// The words between runs of Unicode white space.
std::vector<std::string> split_scopes(std::string_view text);

// Checks the lease, sends under it with the Graph bounds and no redirect, checks it again.
// Statuses of 400 and above are responses.
Result<GraphResponse> pinned_graph_request(const GraphRequest& request, OutboundLease& lease);

// The stored tokens, refreshed and saved first when they expire at or before now + 60 s.
// A keyring that fails the lookup is `io` here (not "no account"): only a missing entry or an
// empty secret is `not_connected`.
Result<StoredTokens> microsoft_access_token(OutboundLease& lease);
// The same against a given clock (Unix seconds).
Result<StoredTokens> microsoft_access_token_at(OutboundLease& lease, std::uint64_t now);

bool has_chat_scope(const StoredTokens& tokens);

// GET the Graph base + path under a lease of its own; a status of 400 or above is `upstream`.
Result<GraphResponse> graph_get(std::string_view path);
Result<GraphResponse> graph_post_json(OutboundLease& lease, std::string_view path, std::string_view json_body);
// PATCH the Graph base + path with a JSON body under a lease of its own; a status of 400 or above
// is `upstream` "PATCH <path> status=<N>: <body>", any other answer is success.
Status graph_patch_json(std::string_view path, std::string_view json_body);

// ---- Sign-in ----

inline constexpr std::uint16_t kCallbackFirstPort = 8200;
inline constexpr std::uint16_t kCallbackLastPort = 8299;
inline constexpr std::uint64_t kCallbackWaitSecs = 300;
inline constexpr std::uint64_t kTokenExchangeDeadlineSecs = 30;
inline constexpr std::uint64_t kMeDeadlineSecs = 15;

// Takes a lease of its own, failing with the lease's code and text, and sends the request
// through pinned_graph_request under it.
Result<GraphResponse> guarded_oauth_step(const GraphRequest& request);

// Signs the person in through the system browser (authorization code with PKCE, S256) and
// returns the new tokens; stores nothing. `extra_scopes` are asked for after the defaults (those
// already among them, ASCII case-insensitively, are not repeated). Blocks the calling thread up
// to 300 s after the browser was started (a pool worker gives up its place meanwhile). The
// loopback listener, the browser and the wait ignore the halt; only the token request and "/me"
// watch it. The listener (backlog 16) serves only peers of this process's user: any other peer, or
// one whose owner cannot be read from the kernel's socket table, is closed unread. It reads up to
// 16 connections side by side (a 17th closes the oldest), each for at most 5 s (or to the
// deadline) up to its first CR LF or 8,192 bytes: only a request for "/oauth/callback" carrying
// the flow's `state` is the callback (answered with the page); any other request is answered
// "404 Not Found", and a connection that sends no whole line, leaves or fails is closed, the wait
// going on. Errors, in the order the flow can meet them:
// - "config_missing": the resolved application id is not a GUID (no port opened, no browser);
// - "invalid": an endpoint setting that is not an https:// URL;
// - "io": "no free port in 8200..8299", "xdg-open: <detail>", "accept: <detail>" (the listener
//   itself failing, not one connection), "poll: <detail>";
// - "timeout": "OAuth flow timed out. Click Connect to try again." when no callback came within
//   the wait;
// - "auth": the callback's own error ("<error>: <description>"), a refusing token endpoint
//   ("token exchange status=<N>: <body>"), an error or no access token in its reply;
// - "parse": "no `code` in callback", "token JSON: <detail>";
// - the lease and transport codes of the token request ("halted", "timeout", ...).
// A failure of "/me" is no failure: both account fields stay absent.
Result<StoredTokens> microsoft_oauth_connect(const std::vector<std::string>& extra_scopes);

// ---- App commands ----

// microsoft_connect, microsoft_disconnect, microsoft_status, microsoft_client_id_status,
// microsoft_set_client_id (`args`: {client_id}) and microsoft_clear_client_id.
void register_microsoft_graph_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::microsoft_graph
