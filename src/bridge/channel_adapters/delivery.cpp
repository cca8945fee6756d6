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

HeaderList delivery_header_list(const std::vector<HeaderPair>& headers) {
  return HeaderList(headers.begin(), headers.end());
}

// A request block's URL and header values filled; the send's body is the caller's.
AdapterResult<AdapterRequest> filled_adapter_request(AdapterMethod method, std::string_view url,
                                                     const std::vector<HeaderPair>& headers,
                                                     std::string_view credential, std::string_view conversation,
                                                     std::string_view cursor) {
  AdapterRequest request{.method = method};
  request.url = TRY(fill_adapter_url(url, credential, conversation, cursor));
  for (const auto& [name, value] : headers)
    request.headers.emplace_back(name, fill_adapter_template(value, credential, conversation, cursor));
  return request;
}

// The steps every delivery shares once its spec is read and its conversation known: the
// credential between two lease checks, the filled send block, the request, and the lease once
// more, since the service may already hold the text when a halt comes.
Status delivery_send(std::string_view id, const AdapterSpec& spec, OutboundLease& lease,
                     std::string_view conversation, std::string_view text) {
  const std::string credential = TRY(leased_adapter_credential(id, lease));
  const AdapterRequest request = TRY(adapter_result(adapter_send_request(spec, credential, conversation, text)));
  TRY(adapter_http_request(request, lease));
  return check_adapter_lease(lease);
}

}  // namespace

bool is_outbound_stop(const ErrorRecord& error) {
  return error.kind == "approval_pending" || error.kind == "lease_expired" || error.kind == "halted";
}

ErrorRecord adapter_upstream_error(ErrorRecord error) {
  if (is_outbound_stop(error)) return error;
  return {"upstream", std::move(error.message)};
}

Result<OutboundLease> acquire_adapter_lease() {
  auto lease = acquire_outbound_lease();
  if (!lease) return fail(adapter_upstream_error(lease.error()));
  return std::move(*lease);
}

Status check_adapter_lease(const OutboundLease& lease) {
  auto checked = check_outbound_lease(lease);
  if (!checked) return fail(adapter_upstream_error(checked.error()));
  return {};
}

Result<std::string> adapter_http_request(const AdapterRequest& request, OutboundLease& lease) {
  TRY(check_adapter_lease(lease));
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
  TRY(check_adapter_lease(lease));
  if (response->status < 200 || response->status > 299)
    return fail("upstream", "adapter endpoint returned HTTP " + std::to_string(response->status));
  std::string body = text::lossy_utf8(response->body);
  TRY(check_adapter_lease(lease));
  return body;
}

AdapterResult<AdapterRequest> adapter_send_request(const AdapterSpec& spec, std::string_view credential,
                                                   std::string_view conversation, std::string_view text) {
  AdapterRequest request =
      TRY(filled_adapter_request(spec.send.method, spec.send.url, spec.send.headers, credential, conversation, ""));
  request.body = fill_adapter_body(spec.send.body, text, conversation);
  return request;
}

AdapterResult<AdapterRequest> adapter_receive_request(const ReceiveSpec& receive, std::string_view credential,
                                                      const AdapterState& state) {
  return filled_adapter_request(AdapterMethod::GET, receive.url, receive.headers, credential,
                                state.ownerConversation.value_or(""), state.cursor.value_or(""));
}

Result<std::string> leased_adapter_credential(std::string_view id, const OutboundLease& lease) {
  TRY(check_adapter_lease(lease));
  auto credential = adapter_credential(id);
  if (!credential) return fail("no_credential", std::move(credential.error()));
  TRY(check_adapter_lease(lease));
  return std::move(*credential);
}

Status send_via_adapter(std::string_view id, std::string_view text) {
  OutboundLease lease = TRY(acquire_adapter_lease());
  const AdapterSpec spec = TRY(adapter_result(load_adapter_spec(id)));
  const AdapterState state = TRY(adapter_result(load_adapter_state(id)));
  if (!state.ownerConversation) return fail("not_paired", spec.displayName + " has no owner conversation bound yet");
  return delivery_send(id, spec, lease, *state.ownerConversation, channel_routing::outgoing_channel_text(text));
}

Status send_adapter_reply(std::string_view id, std::string_view conversation, std::string_view text) {
  OutboundLease lease = TRY(acquire_adapter_lease());
  const AdapterSpec spec = TRY(adapter_result(load_adapter_spec(id)));
  return delivery_send(id, spec, lease, conversation, text);
}

}  // namespace orrivel::channel_adapters
