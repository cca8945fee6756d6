/*
 * Builds a copy of a JSON value in which members with telling keys carry a marker.
 * redact_sensitive_json walks arrays and objects and hands each object member to
 * redact_json_entry, which either stops at the marker or sends the value back into the walk.
 * redact_sensitive_arguments runs that walk and then covers one tool's own field.
 */
#include "bridge/local_tool_broker/redaction.h"
#include "bridge/text.h"

#include <algorithm>

namespace orrivel::local_tool_broker {
namespace {

// The first seven are the historical list; the rest catch the spellings it missed (api-key,
// passwd, private keys, cookies, credentials).
constexpr std::string_view kNeedles[] = {
    "password", "secret", "token",       "authorization", "apikey",    "api_key",    "bearertoken", "api-key",
    "passwd",   "passphrase", "cookie", "credential",    "privatekey", "private_key", "private-key",
};

using text::ascii_lower;

}  // namespace

bool is_sensitive_key(std::string_view key) {
  const std::string lower = ascii_lower(key);
  // Compared whole, since "pass" as a needle would also catch "compass" and "bypass".
  if (lower == "pass") return true;
  return std::any_of(std::begin(kNeedles), std::end(kNeedles),
                     [&](std::string_view needle) { return lower.find(needle) != std::string::npos; });
}

std::pair<std::string, nlohmann::json> redact_json_entry(std::string_view key, const nlohmann::json& value) {
  // The key decides before the value is looked at, so an object or array under it is replaced
  // entirely.
  if (is_sensitive_key(key)) return {std::string(key), std::string(kRedactionMarker)};
  return {std::string(key), redact_sensitive_json(value)};
}

nlohmann::json redact_sensitive_json(const nlohmann::json& value) {
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(redact_sensitive_json(element));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
      auto [k, v] = redact_json_entry(key, member);
      out[std::move(k)] = std::move(v);
    }
    return out;
  }
  return value;
}

nlohmann::json redact_sensitive_arguments(std::string_view tool, const nlohmann::json& args) {
  nlohmann::json out = redact_sensitive_json(args);
  // The walk leaves this member alone, because "text" contains none of the needles.
  if (tool == "browser.fillSensitive" && out.is_object() && out.contains("text"))
    out["text"] = std::string(kRedactionMarker);
  return out;
}

}  // namespace orrivel::local_tool_broker
