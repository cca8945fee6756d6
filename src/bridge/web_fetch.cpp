/*
 * Fetches one page, cuts it down to text in a forward pass and reports it as JSON. web_fetch_tool
 * is the outer path: it verifies the host pin, runs web_fetch_request, turns the result into a
 * JSON object and trims that object to the output bound. Inside the request one lease is taken
 * first and tested again around the transfer and the scan, so a lease lost midway ends in an error
 * even when the body has already arrived. Trimming comes after the scan, so the verdict covers the
 * full stripped text and not just the part that is kept.
 */
#include "bridge/web_fetch.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "bridge/json_strict.h"
#include "bridge/runtime.h"
#include "bridge/text.h"

namespace orrivel::web_fetch {

namespace {

struct Opener {
  std::string_view text;
  std::string_view closer;  // lower case; its first byte is no letter
};

// The openers leave out the closing ">" so that a tag with attributes matches as well.
constexpr std::array<Opener, 7> kOpeners{{
    {"<script", "</script>"},
    {"<SCRIPT", "</script>"},
    {"<style", "</style>"},
    {"<STYLE", "</style>"},
    {"<svg", "</svg>"},
    {"<SVG", "</svg>"},
    {"<!--", "-->"},
}};

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first occurrence of `lower` at or after `from`, ignoring ASCII case. The first byte of each
// closer is punctuation, so it is found exactly and only the rest is folded.
std::size_t find_ignoring_case(std::string_view text, std::string_view lower, std::size_t from) {
  // A candidate whose tail does not match moves the search on by one byte. `lower` must not be
  // empty, since its first byte drives the search.
  for (;;) {
    const std::size_t at = text.find(lower.front(), from);
    // `at` is never past the end, so the subtraction cannot wrap, and the length test keeps the
    // inner loop within the text.
    if (at == std::string_view::npos || text.size() - at < lower.size()) return std::string_view::npos;
    std::size_t i = 1;
    while (i < lower.size() && ascii_lower_char(text[at + i]) == lower[i]) ++i;
    if (i == lower.size()) return at;
    from = at + 1;
  }
}

}  // namespace

OutboundError invalid_url_error(std::string message) { return {"invalid_url", std::move(message)}; }

OutboundError invalid_user_agent_error() { return invalid_url_error("user_agent must be 1..=256 visible characters"); }

std::string html_to_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Where each opener occurs next at or after the cursor; searched again only once the cursor has
  // passed it, so every opener's search walks the text once.
  std::array<std::size_t, kOpeners.size()> next{};
  for (std::size_t i = 0; i < kOpeners.size(); ++i) next[i] = text.find(kOpeners[i].text);
  std::size_t cursor = 0;
  // Each pass copies the text before the nearest opener and jumps behind its closer. For
  // "a<svg>b</SVG>c" the opener is at 1 and the closer at 7, so the cursor becomes 13 and the
  // result is "ac".
  for (;;) {
    std::size_t at = std::string_view::npos;
    const Opener* opener = nullptr;
    for (std::size_t i = 0; i < kOpeners.size(); ++i) {
      // A position behind the cursor lay inside a block that was just removed and must not start
      // another one. npos is final: an opener not found from an earlier cursor cannot turn up from
      // a later one.
      if (next[i] != std::string_view::npos && next[i] < cursor) next[i] = text.find(kOpeners[i].text, cursor);
      // npos is the largest value, so an opener that no longer occurs never wins and `opener`
      // stays null when none is left.
      if (next[i] < at) {
        at = next[i];
        opener = &kOpeners[i];
      }
    }
    if (!opener) {
      out.append(text.substr(cursor));
      return out;
    }
    out.append(text.substr(cursor, at - cursor));
    const std::size_t closer = find_ignoring_case(text, opener->closer, at);
    if (closer == std::string_view::npos) return out;  // unclosed: the rest goes with it
    cursor = closer + opener->closer.size();
    if (cursor >= text.size()) return out;
  }
}

std::optional<std::string> find_header_ci(const HeaderList& headers) {
  for (const auto& [name, value] : headers)
    if (headers_equal_ignoring_case(name, "content-type")) return value;
  return std::nullopt;
}

std::expected<WebFetchResult, OutboundError> web_fetch_request(std::string_view url, const FetchOptions& options) {
  OutboundLease lease = TRY(acquire_outbound_lease(LeaseForm::halt_bound));
  FetchEndpoint endpoint = TRY(validate_fetch_url(url));

  // Options outside their range are refused, not clamped, and all of them are checked before
  // anything is sent.
  const std::uint64_t max_bytes = options.max_bytes.value_or(kDefaultMaxBytes);
  if (max_bytes < 1 || max_bytes > kMaxBytesLimit)
    return std::unexpected(invalid_url_error("max_bytes must be between 1 and " + std::to_string(kMaxBytesLimit)));
  const std::uint64_t timeout_secs = options.timeout_secs.value_or(kDefaultTimeoutSecs);
  if (timeout_secs < 1 || timeout_secs > kMaxTimeoutSecs)
    return std::unexpected(invalid_url_error("timeout_secs must be between 1 and " + std::to_string(kMaxTimeoutSecs)));
  const std::uint64_t max_redirects = options.max_redirects.value_or(kMaxRedirectsLimit);
  if (max_redirects > kMaxRedirectsLimit)
    return std::unexpected(invalid_url_error("max_redirects may not exceed " + std::to_string(kMaxRedirectsLimit)));
  const std::string user_agent = options.user_agent.value_or(std::string(kDefaultUserAgent));
  // The length is counted in Unicode scalar values, not bytes.
  if (user_agent.empty() || text::scalar_count(user_agent) > kMaxUserAgentChars || text::has_control_chars(user_agent))
    return std::unexpected(invalid_user_agent_error());

  OutboundRequest request;
  request.method = OutboundMethod::get;
  request.url = endpoint.endpoint.canonical_url;
  request.headers = {{"Accept", std::string(kAccept)}, {"User-Agent", user_agent}};

  OutboundLimits limits;
  limits.timeout = std::chrono::seconds(timeout_secs);
  // A GET carries no body, so none is allowed.
  limits.max_request_body = 0;
  limits.max_response_body = max_bytes;
  limits.max_header_bytes = kHeaderBytesBound;
  limits.max_request_headers = kRequestHeaderCountBound;
  limits.max_response_headers = kResponseHeaderCountBound;
  // The range check above makes this narrowing lossless.
  limits.max_redirects = static_cast<std::uint32_t>(max_redirects);

  TRY(check_outbound_lease(lease));
  OutboundResponse response = TRY(send_with_total_deadline(std::move(request), limits, lease));
  // A lease that ended while the transfer was running discards the response here.
  TRY(check_outbound_lease(lease));

  WebFetchResult result;
  result.url = endpoint.endpoint.canonical_url;
  result.final_url = std::move(response.final_url);
  result.status = response.status;
  result.content_type = find_header_ci(response.headers);
  // Every body is decoded and stripped alike, whatever its content type says.
  const std::string decoded = text::lossy_utf8(response.body);
  // Drops the raw bytes once decoded, so they are not held next to the decoded and the stripped
  // text.
  response.body = std::string();
  result.content = html_to_text(decoded);
  const std::uint64_t decoded_chars = text::scalar_count(decoded);
  result.content_chars = text::scalar_count(result.content);
  // The comparison keeps the unsigned difference from wrapping. In the "a<svg>b</SVG>c" case 14
  // decoded characters minus 2 kept gives 12.
  result.stripped_chars = decoded_chars > result.content_chars ? decoded_chars - result.content_chars : 0;

  if (!options.skip_injection_scan) {
    TRY(check_outbound_lease(lease));
    // The scan reads the same stripped text that the caller receives.
    result.safety = scan_prompt_injection(result.content, kScanSource);
    if (result.safety->flagged) {
      TRY(check_outbound_lease(lease));
      audit_scanner_flag(*result.safety, kScanSource, kScanSource);
      TRY(check_outbound_lease(lease));
    }
  }
  TRY(check_outbound_lease(lease));
  return result;
}

nlohmann::json web_fetch_result_value(const WebFetchResult& r) {
  nlohmann::json value = nlohmann::json::object();
  value["url"] = r.url;
  value["final_url"] = r.final_url ? nlohmann::json(*r.final_url) : nlohmann::json(nullptr);
  value["status"] = r.status;
  value["content_type"] = r.content_type ? nlohmann::json(*r.content_type) : nlohmann::json(nullptr);
  value["content_chars"] = r.content_chars;
  value["content"] = r.content;
  value["safety"] = nlohmann::json(scan_result_to_value(r.safety));
  value["stripped_chars"] = r.stripped_chars;
  return value;
}

void bound_tool_output(nlohmann::json& answer) {
  if (!answer.is_object()) return;
  // The size is measured on the dumped form, where escapes count: a newline in the content takes
  // two bytes. The right cut is therefore not known in advance and is approached by repeated
  // shortening.
  while (json::dump_compact(answer).size() > kToolOutputBoundBytes) {
    auto content = answer.find("content");
    if (content == answer.end() || !content->is_string()) return;
    const std::string& text = content->get_ref<const std::string&>();
    if (text.empty()) return;
    const std::size_t chars = text::scalar_count(text);
    // 1000 characters become 750, then 562, then 421. Two become one, and one stays one, which the
    // next test takes as the end.
    const std::size_t keep = std::max<std::size_t>(chars * 3 / 4, 1);
    // One character left is as short as the rule goes: what else is over the bound stays.
    if (keep >= chars) return;
    // The cut is copied into its own string first, because `text` refers to the string that the
    // assignment to *content replaces.
    std::string cut(text::cut_scalars(text, keep));
    *content = std::move(cut);
    // stripped_chars is left alone, so it still counts only what html_to_text removed and not what
    // is cut here.
    answer["content_chars"] = keep;
  }
}

Result<nlohmann::json> web_fetch_tool(const local_tool_host::HostPin& pin, const FetchEndpoint& endpoint) {
  // A pin that fails verification ends the call before any network traffic.
  TRY(local_tool_host::verify_host_pin(pin));
  // The fetch waits on the network for up to its whole deadline: a pool worker gives up its place.
  auto fetched = runtime::run_blocking([&] { return web_fetch_request(endpoint.endpoint.canonical_url); });
  if (!fetched) return fail(error_of_kind(fetched.error().code, std::move(fetched.error().message)));
  nlohmann::json answer = web_fetch_result_value(*fetched);
  bound_tool_output(answer);
  return answer;
}

void serialize_fetch_content(std::string& out, const WebFetchResult& result) {
  out += ",\"content\":";
  // dump_compact supplies the quotes and escapes, so none are added by hand.
  out += json::dump_compact(nlohmann::json(result.content));
}

void serialize_fetch_safety(std::string& out, const WebFetchResult& result) {
  out += ",\"safety\":";
  out += result.safety ? serialize_scan_result(*result.safety) : std::string("null");
}

}  // namespace orrivel::web_fetch
