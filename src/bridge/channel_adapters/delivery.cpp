#include <chrono>

#include "bridge/channel_adapters.h"
#include "bridge/channel_routing.h"
#include "bridge/endpoint_validation.h"
#include "bridge/text.h"

namespace orrivel::channel_adapters {
namespace {

constexpr std::uint64_t kAdapterBodyLimit = 1'048'576;
constexpr std::uint64_t kAdapterHeaderBytes = 32'768;

// The same bounds for every adapter request, outgoing or polled: the endpoint is the agent's
// choice, so nothing about it may hold a thread or memory for longer or more than this.
const OutboundLimits& adapter_request_limits() {
  static const OutboundLimits limits{.timeout = std::chrono::seconds(20),
                                     .max_request_body = kAdapterBodyLimit,
                                     .max_response_body = kAdapterBodyLimit,
                                     .max_header_bytes = kAdapterHeaderBytes,
                                     .max_request_headers = 32,
                                     .max_response_headers = 64,
                                     .max_redirects = 0};
  return limits;
}

Status delivery_lease_check(const OutboundLease& lease) {
  auto checked = check_outbound_lease(lease);
  if (!checked) return fail(adapter_upstream_error(checked.error()));
  return {};
}

HeaderList delivery_header_list(const std::vector<HeaderPair>& headers) {
  return HeaderList(headers.begin(), headers.end());
}

}  // namespace

ErrorRecord adapter_upstream_error(ErrorRecord error) {
  if (error.kind == "approval_pending" || error.kind == "lease_expired" || error.kind == "halted") return error;
  return {"upstream", std::move(error.message)};
}

Result<std::string> adapter_http_request(const AdapterRequest& request, OutboundLease& lease) {
  TRY(delivery_lease_check(lease));
  OutboundRequest outgoing;
  if (request.method == AdapterMethod::GET) {
    // A GET send block's body template is filled like any other, but a GET carries no body.
    outgoing.url = request.url;
    outgoing.headers = delivery_header_list(request.headers);
  } else {
    if (!request.body) return fail(std::string(kInvalidSpec), "POST/PUT adapter request requires a body");
    outgoing = json_request(request.url, delivery_header_list(request.headers), *request.body);
    outgoing.method = request.method == AdapterMethod::PUT ? OutboundMethod::put : OutboundMethod::post;
  }
  // The client watches its own copy of the lease, so a halt reaches the exchange itself.
  auto response = send_with_total_deadline(std::move(outgoing), adapter_request_limits(), lease);
  if (!response) return fail(adapter_upstream_error(response.error()));
  TRY(delivery_lease_check(lease));
  if (response->status < 200 || response->status > 299)
    return fail("upstream", "adapter endpoint returned HTTP " + std::to_string(response->status));
  std::string body = text::lossy_utf8(response->body);
  TRY(delivery_lease_check(lease));
  return body;
}

AdapterResult<AdapterRequest> adapter_send_request(const AdapterSpec& spec, std::string_view credential,
                                                   std::string_view conversation, std::string_view text) {
  AdapterRequest request{.method = spec.send.method};
  request.url = TRY(fill_adapter_url(spec.send.url, credential, conversation, ""));
  for (const auto& [name, value] : spec.send.headers)
    request.headers.emplace_back(name, fill_adapter_template(value, credential, conversation, ""));
  request.body = fill_adapter_body(spec.send.body, text, conversation);
  return request;
}

Status send_via_adapter(std::string_view id, std::string_view text) {
  auto lease = acquire_outbound_lease();
  if (!lease) return fail(adapter_upstream_error(lease.error()));
  auto spec = load_adapter_spec(id);
  if (!spec) return fail(to_error_record(std::move(spec.error())));
  auto state = load_adapter_state(id);
  if (!state) return fail(to_error_record(std::move(state.error())));
  if (!state->ownerConversation) return fail("not_paired", spec->displayName + " has no owner conversation bound yet");
  TRY(delivery_lease_check(*lease));
  auto credential = adapter_credential(id);
  if (!credential) return fail("no_credential", std::move(credential.error()));
  TRY(delivery_lease_check(*lease));

  const std::string cleaned = channel_routing::outgoing_channel_text(text);
  auto request = adapter_send_request(*spec, *credential, *state->ownerConversation, cleaned);
  if (!request) return fail(to_error_record(std::move(request.error())));
  TRY(adapter_http_request(*request, *lease));
  // The service may already hold the text; a halt that came meanwhile is still the answer.
  TRY(delivery_lease_check(*lease));
  return {};
}

}  // namespace orrivel::channel_adapters
