// Authorization-server metadata: the reader, the writer, discovery from an MCP server URL, and
// the `oauth_discover` command over it.
#include <array>
#include <string>

#include "bridge/json_strict.h"
#include "bridge/mcp_oauth/internal.h"
#include "bridge/runtime.h"
#include "lib/core/commands.h"

namespace orrivel::mcp_oauth {
namespace {

// Fetches an authorization server's metadata document, turns it into a typed record and hands that
// record to the page as JSON. The command passes its URL to discovery, which tries three addresses
// in turn and gives each body it receives to the parser; the first body that parses ends the
// search. Three fields are required and the others optional, so an odd optional field never costs
// the whole document. The writer puts out the same eight keys each time, with null for what is
// absent. No state is kept between calls.
std::optional<std::string> metadata_optional_string(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = orrivel::json::find_field(object, key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// A value that is not an array counts as absent instead of failing the parse.
std::optional<std::vector<std::string>> metadata_optional_list(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = orrivel::json::find_field(object, key);
  if (!member || !member->is_array()) return std::nullopt;
  return json_string_array(*member);
}

// Keeps two cases apart: an absent list becomes null, a present but empty one becomes []. Starting
// from array() matters, since a default-constructed value would come out as null when nothing is
// pushed.
nlohmann::ordered_json metadata_list_json(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const std::string& item : *list) out.push_back(item);
  return out;
}

}  // namespace

std::expected<OAuthServerMetadata, std::string> parse_oauth_metadata(std::string_view text) {
  // Repeated keys are tolerated here, so a server's document is not refused for them.
  auto parsed = orrivel::json::parse_strict(text, {.refuse_duplicate_keys = false});
  if (!parsed)
    return std::unexpected("invalid JSON: " + parsed.error().message + "; first 120: " +
                           std::string(detail::body_excerpt(text)));
  const nlohmann::json& doc = *parsed;
  OAuthServerMetadata out;
  // A required member of the wrong type reads as missing: "issuer": 5 gives the missing 'issuer'
  // text. The checks run in order, so the error names the first one that fails.
  std::optional<std::string> issuer = metadata_optional_string(doc, "issuer");
  if (!issuer) return std::unexpected(std::string("missing required 'issuer' field"));
  std::optional<std::string> authorization = metadata_optional_string(doc, "authorization_endpoint");
  if (!authorization) return std::unexpected(std::string("missing required 'authorization_endpoint'"));
  std::optional<std::string> token = metadata_optional_string(doc, "token_endpoint");
  if (!token) return std::unexpected(std::string("missing required 'token_endpoint'"));
  out.issuer = std::move(*issuer);
  out.authorization_endpoint = std::move(*authorization);
  out.token_endpoint = std::move(*token);
  // From here on nothing can fail; absent members simply leave their field empty.
  out.registration_endpoint = metadata_optional_string(doc, "registration_endpoint");
  out.scopes_supported = metadata_optional_list(doc, "scopes_supported");
  out.response_types_supported = metadata_optional_list(doc, "response_types_supported");
  out.grant_types_supported = metadata_optional_list(doc, "grant_types_supported");
  out.code_challenge_methods_supported = metadata_optional_list(doc, "code_challenge_methods_supported");
  return out;
}

nlohmann::ordered_json serialize_oauth_metadata(const OAuthServerMetadata& metadata) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["issuer"] = metadata.issuer;
  out["authorization_endpoint"] = metadata.authorization_endpoint;
  out["token_endpoint"] = metadata.token_endpoint;
  out["registration_endpoint"] =
      metadata.registration_endpoint ? nlohmann::ordered_json(*metadata.registration_endpoint) : nullptr;
  out["scopes_supported"] = metadata_list_json(metadata.scopes_supported);
  out["response_types_supported"] = metadata_list_json(metadata.response_types_supported);
  out["grant_types_supported"] = metadata_list_json(metadata.grant_types_supported);
  out["code_challenge_methods_supported"] = metadata_list_json(metadata.code_challenge_methods_supported);
  return out;
}

Result<OAuthServerMetadata> discover_oauth_metadata(std::string_view server_url, const OAuthPlatform& platform) {
  const std::string_view base = trim_trailing_slashes(server_url);
  // The suffixes go after the whole path: a server below a path publishes its own documents there.
  const std::array<std::string, 3> candidates{
      std::string(base) + "/.well-known/oauth-authorization-server",
      std::string(base) + "/.well-known/openid-configuration",
      std::string(url_origin(base)) + "/.well-known/oauth-authorization-server",
  };
  // Overwritten by each failure, so the final error tells only about the last candidate tried.
  std::string last_failure;
  for (const std::string& candidate : candidates) {
    Result<std::string> body = platform.http_get(candidate);
    if (!body) {
      last_failure = candidate + ": " + body.error().message;
      continue;
    }
    // A body that arrives but does not parse, such as an HTML page, is treated like a failed
    // fetch: the next candidate gets its turn.
    auto metadata = parse_oauth_metadata(*body);
    if (metadata) return std::move(*metadata);
    last_failure = candidate + ": parse " + candidate + ": " + metadata.error();
  }
  return std::unexpected(oauth_discovery_error(std::move(last_failure)));
}

void register_mcp_oauth_commands(commands::CommandRegistry& registry) {
  registry.add({"oauth_discover", {{"serverUrl", commands::ArgType::string}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> commands::CommandResult {
                  const std::string url = args["serverUrl"].get<std::string>();
                  // The lambda may hold url by reference because run_blocking hands back the
                  // result while url is still in scope.
                  Result<OAuthServerMetadata> metadata =
                      runtime::run_blocking([&] { return discover_oauth_metadata(url); });
                  if (metadata) return serialize_oauth_metadata(*metadata);
                  // The page receives the record as a JSON text, not as an object.
                  nlohmann::ordered_json record = nlohmann::ordered_json::object();
                  // Kind and message are copied out before the error is moved into the
                  // CommandError below; reading them after that move would be too late.
                  record["kind"] = metadata.error().kind;
                  record["message"] = metadata.error().message;
                  std::string text = orrivel::json::dump_compact(record);
                  return std::unexpected(
                      commands::CommandError::bare(std::move(metadata).error(), commands::Answer(std::move(text))));
                }});
}

}  // namespace orrivel::mcp_oauth
