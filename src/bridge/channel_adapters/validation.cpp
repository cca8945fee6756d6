/*
 * Decides whether an adapter spec is acceptable and fills its templates with values.
 * validate_adapter_spec runs the id, URL, header, body and path checks in turn and stops at the
 * first failure. The URL and body checks fill the template with probe values through the same
 * helpers that serve real filling, then pass the result to the endpoint validator or the strict
 * JSON parser. Each target has its own escaping: percent-encoding for URLs, JSON escapes for
 * bodies, none in the plain template filler. The functions keep no state between calls.
 */
#include <algorithm>

#include "bridge/channel_adapters.h"
#include "bridge/channels.h"
#include "bridge/endpoint_validation.h"
#include "bridge/json_strict.h"
#include "bridge/text.h"

namespace orrivel::channel_adapters {
namespace {

// Several messages below spell these limits out as text, such as "1..=32" and "between 5 and
// 3600", so a changed number needs its message changed too. Limits named Chars are compared with
// Unicode scalar counts, not bytes.
constexpr std::size_t kSpecMaxIdBytes = 32;
constexpr std::size_t kSpecMaxDisplayNameChars = 64;
constexpr std::uint64_t kSpecMinPollSeconds = 5;
constexpr std::uint64_t kSpecMaxPollSeconds = 3600;
constexpr std::size_t kSpecMaxUrlChars = 2048;
constexpr std::size_t kSpecMaxHeaders = 12;
constexpr std::size_t kSpecMaxHeaderNameChars = 64;
constexpr std::size_t kSpecMaxHeaderValueChars = 1024;
// These two go to the shared check_request_headers, which runs after this file's own tighter limit
// of 12 headers.
constexpr std::uint64_t kSpecPolicyMaxHeaders = 32;
constexpr std::uint64_t kSpecPolicyMaxHeaderBytes = 32768;
constexpr std::size_t kSpecMaxBodyChars = 8192;
constexpr std::size_t kSpecMaxPathChars = 128;

// Probe values: what validation fills templates with to see what the policies make of them.
constexpr std::string_view kSpecProbeConversation = "owner-conversation";
constexpr std::string_view kSpecProbeCursor = "owner-cursor";
constexpr std::string_view kSpecProbeBodyValue = "probe";

std::unexpected<AdapterError> invalid_adapter_spec(std::string message) {
  return std::unexpected(AdapterError{std::string(kInvalidSpec), std::move(message)});
}

bool adapter_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Also the alphabet for the parts of a receive path, so widening it changes check_adapter_path as
// well.
bool adapter_placeholder_char(char c) { return adapter_ascii_alnum(c) || c == '_'; }

// The search resumes after the inserted text, so a value that itself contains the placeholder is
// not expanded again and the loop ends. The searched text must not be empty, as an empty match
// would be found without end.
void adapter_replace_every(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// A JSON string literal with its quotes: \" \\ \b \t \n \f \r, other controls as lower-case
// \u00xx, everything else ("/" and non-ASCII included) as it is.
std::string adapter_json_literal(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (const char c : value) {
    // Plain char may be signed. Without the cast, the bytes of non-ASCII characters could be
    // negative, pass the test below 0x20 and be escaped as controls.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

bool adapter_url_unreserved(char c) { return adapter_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Works byte by byte, so a multi-byte character becomes several escapes: "a/é" in UTF-8 turns into
// a%2F%C3%A9. Encoding the slash, question mark and hash keeps a value from changing the structure
// of the URL around it.
std::string adapter_percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (adapter_url_unreserved(c)) {
      out.push_back(c);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
  }
  return out;
}

bool adapter_internal_ipv4(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (b[0] == 127 || b[0] == 10) return true;
  // Keeping the high four bits matches second bytes 16 to 31: 31 & 0xf0 is 16, while 32 & 0xf0 is
  // 32.
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  if (b[0] == 169 && b[1] == 254) return true;
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return true;
  const bool zero = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
  return zero || broadcast;
}

bool adapter_host_ends_with(std::string_view host, std::string_view suffix) { return host.ends_with(suffix); }

}  // namespace

// The id names files, so the alphabet is narrow. It is pure ASCII, which makes the byte limit a
// character limit as well.
AdapterResult<void> validate_adapter_id(std::string_view id) {
  if (id.empty() || id.size() > kSpecMaxIdBytes) return invalid_adapter_spec("id must be 1..=32 characters");
  for (const char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return invalid_adapter_spec("id may contain only lowercase letters, digits, and hyphens");
  return {};
}

// Finds every {name} in the text and refuses names that are not known. Braces that do not enclose
// a name are left alone, because body templates are JSON: in {"a":{text}} the first brace is
// followed by a quote and skipped, then {text} is looked up.
AdapterResult<void> check_template_placeholders(std::string_view text, std::string_view label) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && adapter_placeholder_char(text[end])) ++end;
    // Three cases are literal: no name character after the brace, text that ends inside the name,
    // and a name followed by something other than a closing brace.
    if (end == i + 1 || end >= text.size() || text[end] != '}') {
      ++i;  // a brace that opens no placeholder is literal; one may still start right after it
      continue;
    }
    const std::string_view placeholder = text.substr(i, end + 1 - i);
    // The slice includes both braces, the form in which the fill functions search for placeholders
    // too.
    if (std::find(kKnownPlaceholders.begin(), kKnownPlaceholders.end(), placeholder) == kKnownPlaceholders.end()) {
      std::string message = std::string(label) + " uses unknown placeholder " + std::string(placeholder) +
                            "; the only substitutions are ";
      for (std::size_t k = 0; k < kKnownPlaceholders.size(); ++k) {
        if (k) message += ", ";
        message += kKnownPlaceholders[k];
      }
      return invalid_adapter_spec(std::move(message));
    }
    i = end + 1;
  }
  return {};
}

// Takes a host without port or brackets. Trailing dots and letter case are evened out first, so
// "LOCALHOST." is treated like "localhost".
bool is_internal_adapter_host(std::string_view written) {
  std::string host(written);
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::transform(host.begin(), host.end(), host.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (host == "localhost" || adapter_host_ends_with(host, ".localhost") || adapter_host_ends_with(host, ".internal"))
    return true;
  const std::optional<IpAddress> ip = IpAddress::parse(host);
  // A host that matched no name above and is not an address literal counts as not internal.
  if (!ip) return false;
  if (ip->is_v4()) return adapter_internal_ipv4(*ip);
  if (const std::optional<IpAddress> mapped = ip->mapped_v4()) return adapter_internal_ipv4(*mapped);
  const auto& b = ip->bytes;
  // Looks at the first fifteen bytes; the last one then tells the unspecified address from
  // loopback.
  const bool leading_zero = std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; });
  if (leading_zero && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return true;                       // fc00::/7
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;                 // fe80::/10
}

// Checks a URL template and returns the origin of its filled form, which validate_adapter_spec
// uses to compare endpoints. The host is examined in the raw template before anything is filled
// in, so the refusal of a placeholder there sees what was written.
AdapterResult<std::string> check_adapter_url(std::string_view url) {
  if (text::scalar_count(url) > kSpecMaxUrlChars) return invalid_adapter_spec("url is too long");
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme))
    return invalid_adapter_spec("url must start with https:// (got " + text::escape_debug(text::cut_scalars(url, 12)) +
                                ")");
  TRY(check_template_placeholders(url, "url"));
  if (url.find("{credential}") != std::string_view::npos)
    return invalid_adapter_spec(
        "put {credential} in a header, not the url — query strings are logged by proxies and intermediaries");
  if (url.find("{text}") != std::string_view::npos)
    return invalid_adapter_spec("put {text} in the JSON body, not the URL");

  const std::string_view rest = url.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (authority.empty()) return invalid_adapter_spec("url has no host");
  if (authority.find('@') != std::string_view::npos)
    return invalid_adapter_spec("url must not contain userinfo before the host");
  std::string_view host;
  // An IPv6 host contains colons, so it ends at the bracket and not at a port colon: "[::1]:8080"
  // gives "::1".
  if (authority.front() == '[') {
    const std::string_view inner = authority.substr(1);
    host = inner.substr(0, std::min(inner.find(']'), inner.size()));
  } else {
    host = authority.substr(0, std::min(authority.rfind(':'), authority.size()));
  }
  if (host.empty()) return invalid_adapter_spec("url has no host");
  if (host.find('{') != std::string_view::npos)
    return invalid_adapter_spec(
        "the host must be a literal — a placeholder there would let a message choose where the credential is sent");
  if (is_internal_adapter_host(host))
    return invalid_adapter_spec(
        std::string(host) + " is a loopback, private, or metadata address; an adapter may only talk to a public API");

  // The endpoint validator gets a URL with its placeholders filled, since braces would not be
  // judged as the real request is. The credential is empty because {credential} was refused above.
  const std::string probe = fill_adapter_template(url, "", kSpecProbeConversation, kSpecProbeCursor);
  auto endpoint = validate_endpoint_url(probe);
  if (!endpoint) return invalid_adapter_spec(std::move(endpoint.error().message));
  return std::move(endpoint->origin);
}

// Checks each header by itself, then the list as a whole against the shared request policy. Values
// are still templates at this point, so their lengths are measured before filling. {credential} is
// accepted here, unlike in a URL.
AdapterResult<void> check_adapter_headers(const std::vector<HeaderPair>& headers) {
  if (headers.size() > kSpecMaxHeaders) return invalid_adapter_spec("too many headers");
  for (const auto& [name, value] : headers) {
    const std::size_t name_chars = text::scalar_count(name);
    if (name_chars < 1 || name_chars > kSpecMaxHeaderNameChars)
      return invalid_adapter_spec("header name must be 1..=64 chars");
    if (!std::all_of(name.begin(), name.end(), [](char c) { return adapter_ascii_alnum(c) || c == '_' || c == '-'; }))
      return invalid_adapter_spec("header name " + text::escape_debug(name) + " has characters outside [A-Za-z0-9_-]");
    if (text::scalar_count(value) > kSpecMaxHeaderValueChars) return invalid_adapter_spec("header value is too long");
    // A line break in a value would end the header and start another one on the wire.
    if (value.find_first_of("\r\n") != std::string::npos)
      return invalid_adapter_spec("headers must not contain newlines or spaces in the name");
    TRY(check_template_placeholders(value, "header value"));
  }
  auto policy = check_request_headers(headers, kSpecPolicyMaxHeaders, kSpecPolicyMaxHeaderBytes);
  if (!policy) return invalid_adapter_spec(std::move(policy.error().message));
  return {};
}

// Accepts keys joined by single dots. Only the caller's flag makes an empty path valid.
AdapterResult<void> check_adapter_path(std::string_view path, std::string_view label, bool allow_empty) {
  if (path.empty()) {
    if (allow_empty) return {};
    return invalid_adapter_spec(std::string(label) + " must not be empty");
  }
  if (text::scalar_count(path) > kSpecMaxPathChars) return invalid_adapter_spec(std::string(label) + " is too long");
  std::size_t start = 0;
  while (true) {
    // In "message.content" the first dot is at 7, giving "message"; the next search starts at 8,
    // finds none and stops at 15, giving "content". A leading, trailing or doubled dot leaves an
    // empty part, which is refused.
    const std::size_t dot = std::min(path.find('.', start), path.size());
    const std::string_view part = path.substr(start, dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), adapter_placeholder_char))
      return invalid_adapter_spec(std::string(label) + " must be dotted alphanumeric keys such as message.content");
    if (dot == path.size()) break;
    start = dot + 1;
  }
  return {};
}

// The single gate for a spec, called on each load by load_adapter_spec. The send part is checked
// before the receive part because the receive origin is compared with the send origin.
AdapterResult<void> validate_adapter_spec(const AdapterSpec& spec) {
  TRY(validate_adapter_id(spec.id));
  // Blank names are caught on the trimmed text, but the length is taken untrimmed, so surrounding
  // spaces count towards the 64.
  if (text::trim(spec.displayName).empty() || text::scalar_count(spec.displayName) > kSpecMaxDisplayNameChars)
    return invalid_adapter_spec("displayName must be 1..=64 characters");
  if (channels::find_built_in_channel(spec.id))
    return invalid_adapter_spec(spec.id + " is a built-in channel; authored adapters need a different id");
  if (spec.pollSeconds < kSpecMinPollSeconds || spec.pollSeconds > kSpecMaxPollSeconds)
    return invalid_adapter_spec(
        "pollSeconds must be between 5 and 3600; faster than that will get the user rate-limited by their own "
        "provider");

  const std::string send_origin = TRY(check_adapter_url(spec.send.url));
  TRY(check_adapter_headers(spec.send.headers));
  if (text::scalar_count(spec.send.body) > kSpecMaxBodyChars) return invalid_adapter_spec("send.body is too long");
  TRY(check_template_placeholders(spec.send.body, "send.body"));
  if (spec.send.body.find("{text}") == std::string::npos)
    return invalid_adapter_spec("send.body must contain {text} or the message is never included");
  // Tests the template as it will be filled: {"to":"{conversation}","msg":{text}} becomes
  // {"to":"probe","msg":"probe"} and parses. If {text} stood inside quotes, its own quotes would
  // close the string early and the parse would fail.
  const std::string probe_body = fill_adapter_body(spec.send.body, kSpecProbeBodyValue, kSpecProbeBodyValue);
  json::ParseOptions any_value;
  any_value.refuse_duplicate_keys = false;  // one JSON value of any shape; the service judges the rest
  if (auto parsed = json::parse_strict(probe_body, any_value); !parsed)
    return invalid_adapter_spec("send.body must be a JSON template; with placeholders filled it did not parse: " +
                                parsed.error().message);

  if (spec.receive) {
    const ReceiveSpec& receive = *spec.receive;
    const std::string receive_origin = TRY(check_adapter_url(receive.url));
    // Compares the origins returned by the endpoint validator, so the two URLs may differ in path
    // and query.
    if (receive_origin != send_origin)
      return invalid_adapter_spec(
          "send and receive endpoints must share the same HTTPS origin so the owner-bound credential cannot move "
          "between hosts");
    TRY(check_adapter_headers(receive.headers));
    TRY(check_adapter_path(receive.textPath, "receive.textPath", false));
    TRY(check_adapter_path(receive.senderPath, "receive.senderPath", false));
    TRY(check_adapter_path(receive.idPath, "receive.idPath", false));
    TRY(check_adapter_path(receive.messagesPath, "receive.messagesPath", true));
  }
  return {};
}

// Inserts values exactly as given, with no escaping, so the caller must know they suit the target.
// The fixed probe values used above need no encoding in a URL.
std::string fill_adapter_template(std::string_view text, std::string_view credential, std::string_view conversation,
                                  std::string_view cursor) {
  std::string out(text);
  adapter_replace_every(out, "{credential}", credential);
  adapter_replace_every(out, "{conversation}", conversation);
  adapter_replace_every(out, "{cursor}", cursor);
  return out;
}

// Differs from fill_adapter_template by percent-encoding the conversation and the cursor, so "a/b"
// goes in as a%2Fb and stays within one path segment.
AdapterResult<std::string> fill_adapter_url(std::string_view text, std::string_view credential,
                                            std::string_view conversation, std::string_view cursor) {
  std::string out(text);
  adapter_replace_every(out, "{credential}", credential);
  const auto dot_segment = [](std::string_view value) { return value == "." || value == ".."; };
  // Dots are unreserved and pass through the encoder unchanged, so a value of ".." could become a
  // path step that climbs a level. It is refused only when the template uses the placeholder
  // concerned.
  if ((dot_segment(conversation) && out.find("{conversation}") != std::string::npos) ||
      (dot_segment(cursor) && out.find("{cursor}") != std::string::npos))
    return invalid_adapter_spec("a conversation or cursor value cannot be a dot segment");
  adapter_replace_every(out, "{conversation}", adapter_percent_encode(conversation));
  adapter_replace_every(out, "{cursor}", adapter_percent_encode(cursor));
  return out;
}

// The two placeholders are written differently in a template: {text} stands bare and brings its
// own quotes, while {conversation} sits inside a string the template has already quoted.
std::string fill_adapter_body(std::string_view text_template, std::string_view text, std::string_view conversation) {
  std::string out(text_template);
  adapter_replace_every(out, "{text}", adapter_json_literal(text));
  const std::string quoted = adapter_json_literal(conversation);
  // Drops the first and last character, the quotes, and keeps the escapes, so a"b goes in as a\"b.
  // The literal has at least its two quotes, so the length cannot wrap below zero even for an
  // empty conversation.
  adapter_replace_every(out, "{conversation}", std::string_view(quoted).substr(1, quoted.size() - 2));
  return out;
}

}  // namespace orrivel::channel_adapters
