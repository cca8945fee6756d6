/*
 * Screens URLs for the managed browser and builds the origins and audit records that go with them.
 * validate_browser_url works on text alone: it trims, checks length, characters, scheme and host,
 * and hands back the trimmed URL in its original spelling. It performs no look-up, so a
 * public-looking name that points at a private address passes it. resolve_browser_host covers that
 * case by resolving the name through the proxy's own address rule. Refusals from both carry the
 * code "invalid_args".
 */
#include "bridge/audit.h"
#include "bridge/browser_automation.h"
#include "bridge/endpoint_url.h"
#include "bridge/endpoint_validation.h"
#include "bridge/text.h"

namespace orrivel::browser_automation {

namespace {

constexpr std::string_view kLocalHostRefusal =
    "managed browser automation cannot reach localhost, private networks, or cloud metadata; use an explicitly "
    "stepped-up host path";

// Expects the host in lower case, without brackets, port or trailing dots, as validate_browser_url
// prepares it. The suffixes begin with a dot so that only whole labels match: "printer.local" is
// refused, "notlocal" is not.
bool refused_url_host(std::string_view host) {
  if (host == "localhost") return true;
  for (std::string_view suffix : {".localhost", ".local", ".internal", ".lan"})
    if (host.ends_with(suffix)) return true;
  auto ip = IpAddress::parse(host);
  if (!ip) return false;
  const auto& b = ip->bytes;
  if (ip->is_v4()) {
    if ((b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) || (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255))
      return true;
    // The mask keeps the upper four bits, so 172.16 to 172.31 match: for 172.20, 20 & 0xf0 is 16,
    // while for 172.32 it is 32.
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168);
  }
  bool zero_prefix = true;
  for (std::size_t i = 0; i < 15; ++i) zero_prefix = zero_prefix && b[i] == 0;
  if (zero_prefix && (b[15] == 0 || b[15] == 1)) return true;
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

}  // namespace

ErrorRecord browser_invalid_args(std::string message) { return ErrorRecord{"invalid_args", std::move(message)}; }

Result<std::string> validate_browser_url(std::string_view url) {
  const std::string_view trimmed = text::trim(url);
  if (trimmed.empty()) return std::unexpected(browser_invalid_args("url is empty"));
  if (text::scalar_count(trimmed) > kMaxBrowserUrlChars)
    return std::unexpected(browser_invalid_args("url exceeds " + std::to_string(kMaxBrowserUrlChars) + " characters"));
  // decode_next moves pos forward, which is why the loop has no step of its own. Testing code
  // points rather than bytes keeps the continuation bytes of ordinary non-ASCII text from being
  // taken for control characters.
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const char32_t c = text::decode_next(trimmed, pos);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || text::is_white_space(c))
      return std::unexpected(browser_invalid_args("url must not contain whitespace or control characters"));
  }
  // The lower-case copy serves the checks only, since paths and queries are case-sensitive and
  // must be returned unchanged. rest, authority and host are views into it, so it has to outlive
  // them.
  const std::string lower = text::ascii_lower(trimmed);
  std::string_view rest;
  if (lower.starts_with("https://"))
    rest = std::string_view(lower).substr(8);
  else if (lower.starts_with("http://"))
    rest = std::string_view(lower).substr(7);
  else
    return std::unexpected(browser_invalid_args("url must start with http:// or https://"));
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::unexpected(browser_invalid_args("url has no host"));
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(browser_invalid_args("url must not embed credentials before the host"));
  std::string_view host;
  if (authority.front() == '[') {
    host = authority.substr(1);
    host = host.substr(0, host.find(']'));
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (refused_url_host(host)) return std::unexpected(browser_invalid_args(std::string(kLocalHostRefusal)));
  return std::string(trimmed);
}

Status resolve_browser_host(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) rest = rest.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    host = authority.substr(1);
    host = host.substr(0, host.find(']'));
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::unexpected(browser_invalid_args("browser URL has no resolvable host"));
  // The resolved address is dropped; only the verdict counts here, so the fixed port has no
  // bearing on the result.
  auto resolved = browser_proxy::resolve_proxy_destination(std::string(host), 443);
  if (!resolved) return std::unexpected(browser_invalid_args(std::move(resolved.error())));
  return {};
}

std::string page_origin(std::string_view url) {
  auto parsed = endpoint_url::parse(url);
  if (!parsed || parsed->unexamined || parsed->host.text.empty()) return {};
  std::string origin = parsed->scheme + "://" + parsed->host.text;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

void audit_browser_event(std::string_view kind, std::string_view summary, nlohmann::json details) {
  AuditEvent event;
  event.kind = kind;
  event.severity = "info";
  event.summary = summary;
  event.surface = kBrowserSurface;
  // Details given as null are stored as an empty object, so the event's details are never null.
  event.details = details.is_null() ? nlohmann::json::object() : std::move(details);
  (void)audit_log_append(std::move(event));
}

}  // namespace orrivel::browser_automation
