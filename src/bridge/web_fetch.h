// The agent's bounded read of one public HTTPS resource without a browser: the URL passes the
// endpoint policy, the request goes out under an outbound lease through the pinned client (total
// deadline, body and header bounds, redirects kept on the same origin), the body is decoded as
// text with script, style and SVG blocks and comments cut out, and what is left is scanned for
// prompt injection. A flagged page is not withheld: the scan travels with the content.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/endpoint_validation.h"
#include "bridge/error.h"
#include "bridge/input_halt.h"
#include "bridge/local_tool_host.h"
#include "bridge/safety.h"

namespace orrivel::web_fetch {

inline constexpr std::uint64_t kDefaultMaxBytes = 2'000'000;
inline constexpr std::uint64_t kMaxBytesLimit = 8'388'608;
inline constexpr std::uint64_t kDefaultTimeoutSecs = 15;
inline constexpr std::uint64_t kMaxTimeoutSecs = 30;
inline constexpr std::uint64_t kMaxRedirectsLimit = 5;
inline constexpr std::size_t kMaxUserAgentChars = 256;
inline constexpr std::string_view kDefaultUserAgent = "LumivaneStudio/0.1.0";
inline constexpr std::string_view kAccept =
    "text/html, text/plain, application/json, text/markdown, application/xml;q=0.5, */*;q=0.1";
inline constexpr std::uint64_t kHeaderBytesBound = 32'768;
inline constexpr std::uint64_t kRequestHeaderCountBound = 32;
inline constexpr std::uint64_t kResponseHeaderCountBound = 64;
// What the tool answers at most, as compact JSON.
inline constexpr std::size_t kToolOutputBoundBytes = 24'576;
// The source kind and the audit subject and surface of the scan.
inline constexpr std::string_view kScanSource = "web_fetch";

// Overrides of one fetch; what is absent takes its default.
struct FetchOptions {
  std::optional<std::uint64_t> max_bytes{};      // 1 to 8,388,608
  std::optional<std::uint64_t> timeout_secs{};   // 1 to 30
  std::optional<std::uint64_t> max_redirects{};  // 0 to 5
  std::optional<std::string> user_agent{};       // 1 to 256 characters, none a control character
  bool skip_injection_scan = false;            // then "safety" is null and nothing is scanned or audited
};

struct WebFetchResult {
  std::string url;                          // canonical form of the requested URL
  std::optional<std::string> final_url;     // the last request of the redirect chain
  std::uint16_t status = 0;                 // every status the client accepts is a result
  std::optional<std::string> content_type;  // the first content-type header's value, unchanged
  std::uint64_t content_chars = 0;          // Unicode scalar values of content
  std::string content;                      // the body decoded (U+FFFD for bad bytes), then stripped
  std::optional<ScanResult> safety;         // none only when the scan was skipped
  std::uint64_t stripped_chars = 0;         // characters of the decoded body minus those of content
};

// {"invalid_url", message}; the second with "user_agent must be 1..=256 visible characters".
OutboundError invalid_url_error(std::string message);
OutboundError invalid_user_agent_error();

// The whole fetch, in this order: the outbound lease (the halt-bound form: only the halt and an
// expiry end it), the endpoint policy, the options, the request, the client, the decoding and
// stripping, the scan and its audit event; the lease is tested again after every step that waits.
// The first failure is returned unchanged; a 404 is a result. Blocks the calling thread.
std::expected<WebFetchResult, OutboundError> web_fetch_request(std::string_view url, const FetchOptions& options = {});

// The text with every block that begins with one of "<script", "<SCRIPT", "<style", "<STYLE",
// "<svg", "<SVG" or "<!--" (matched byte for byte) removed up to and including its closer
// ("</script>", "</style>", "</svg>", "-->", matched ignoring ASCII case and searched from the
// opener itself, so "<!-->" closes at once). An unclosed block drops everything from its opener
// on; nothing else is changed. Linear in the length of the text.
std::string html_to_text(std::string_view text);

// The value of the first header named content-type in any ASCII case.
std::optional<std::string> find_header_ci(const HeaderList& headers);

// The result as the tool's JSON object (keys sorted by name; "safety" null without a scan).
nlohmann::json web_fetch_result_value(const WebFetchResult& result);

// While the compact JSON of the tool's answer is longer than 24,576 bytes, "content" keeps the
// first three quarters of its characters (at least one) and "content_chars" its new count.
// Stops, leaving the answer as it stands, once a pass no longer shortens "content" (the other
// members alone may be over the bound) or when "content" is missing, not a string or empty.
void bound_tool_output(nlohmann::json& answer);

// The executor of web.fetch: the host pin, then the fetch of the canonical URL the call was bound
// to by its preflight, on the calling thread. Its failure keeps the fetch's kind and message.
Result<nlohmann::json> web_fetch_tool(const local_tool_host::HostPin& pin, const FetchEndpoint& endpoint);

// The writers of two fields of the declared-order compact form the command line prints, each
// preceded by its comma: ,"content":"..." and ,"safety":null or the scan's JSON.
void serialize_fetch_content(std::string& out, const WebFetchResult& result);
void serialize_fetch_safety(std::string& out, const WebFetchResult& result);

}  // namespace orrivel::web_fetch
