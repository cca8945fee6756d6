// The error builders, this build's platform refusals, and the small URL and byte encoders.
#include <string>

#include "bridge/codec.h"
#include "bridge/mcp_oauth/internal.h"
#include "bridge/text.h"

namespace orrivel::mcp_oauth {
namespace {

constexpr std::string_view kHttpRefusal = "HTTP supported on macOS and Windows only";
constexpr std::string_view kPostJsonRefusal = "http_post_json supported on macOS and Windows only";
constexpr std::string_view kPostFormRefusal = "http_post_form supported on macOS and Windows only";
constexpr std::string_view kBrowserRefusal = "no browser opener on this platform";

bool is_unreserved_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int oauth_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

McpError oauth_discovery_error(std::string message) { return {std::string(kDiscoveryFailed), std::move(message)}; }
McpError oauth_registration_error(std::string message) {
  return {std::string(kRegistrationFailed), std::move(message)};
}
McpError oauth_authorize_error(std::string message) { return {std::string(kAuthorizeFailed), std::move(message)}; }
McpError oauth_token_error(std::string message) { return {std::string(kTokenExchangeFailed), std::move(message)}; }

const OAuthPlatform& platform_oauth_operations() {
  static const OAuthPlatform refusals{
      .http_get = [](const std::string&) -> Result<std::string> {
        return std::unexpected(mcp::mcp_transport_error_text(kHttpRefusal));
      },
      .http_post_json = [](const std::string&, const std::string&) -> Result<std::string> {
        return std::unexpected(mcp::mcp_transport_error_text(kPostJsonRefusal));
      },
      .http_post_form = [](const std::string&, const std::string&) -> Result<std::string> {
        return std::unexpected(mcp::mcp_transport_error_text(kPostFormRefusal));
      },
      .open_browser = [](const std::string&) -> Status {
        return std::unexpected(oauth_authorize_error(std::string(kBrowserRefusal)));
      },
  };
  return refusals;
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string_view url_origin(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return text;
  const std::size_t authority = scheme_end + 3;
  const std::size_t slash = text.find('/', authority);
  return slash == std::string_view::npos ? text : text.substr(0, slash);
}

std::string base64url_no_pad(std::span<const std::uint8_t> bytes) { return base64url_encode(bytes); }

std::string percent_encode_unreserved(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved_byte(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xf]);
    }
  }
  return out;
}

std::string percent_decode_form(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
      continue;
    }
    if (c == '%' && i + 2 < text.size()) {
      const int hi = oauth_hex_value(text[i + 1]);
      const int lo = oauth_hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c);
  }
  return text::lossy_utf8(bytes);
}

namespace detail {

std::string_view body_excerpt(std::string_view body) { return text::cut_bytes(body, 120); }

}  // namespace detail

}  // namespace orrivel::mcp_oauth
