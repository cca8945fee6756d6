// Copies of tool arguments fit to show the owner: the value of every member whose key names a
// secret is replaced by a marker. The real values stay bound to the approval through the
// invocation's digest, so the owner still approves the exact call.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace orrivel::local_tool_broker {

// 39 bytes; the dash is U+2014.
inline constexpr std::string_view kRedactionMarker = "[redacted \u2014 bound by invocation hash]";

// True when a member of this key holds a secret. The key is lower-cased in ASCII only and
// matched by substring against "password", "secret", "token", "authorization", "apikey",
// "api_key", "bearertoken", "api-key", "passwd", "passphrase", "cookie", "credential",
// "privatekey", "private_key", "private-key"; the key "pass" itself matches too.
bool is_sensitive_key(std::string_view key);

// The member for the copy: the same key with the marker (whatever the value was) when the key
// names a secret, else with the value redacted recursively.
std::pair<std::string, nlohmann::json> redact_json_entry(std::string_view key, const nlohmann::json& value);

// A copy of the same shape; only object members are ever replaced (a string at the top level or
// in an array stays, whatever it says). Pure.
nlohmann::json redact_sensitive_json(const nlohmann::json& value);

// The arguments of a call to `tool` as the review commands show them: redact_sensitive_json(),
// and for "browser.fillSensitive" also the top-level `text`, the very thing it types.
nlohmann::json redact_sensitive_arguments(std::string_view tool, const nlohmann::json& args);

}  // namespace orrivel::local_tool_broker
