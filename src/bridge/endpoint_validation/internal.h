// Internal to the endpoint policy and the pinned client: the pieces both halves share.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/endpoint_validation.h"

namespace orrivel::outbound_detail {

// The length-prefixed list hash: SHA-256 over each item preceded by its 8-byte big-endian length.
void append_list_item(std::string& buffer, std::string_view item);
std::string list_hash(std::initializer_list<std::string_view> items);

std::optional<SocketAddress> from_sockaddr(const sockaddr* sa, std::size_t len);

// The network of the forms without one: the test network while one is set, else the system's.
std::shared_ptr<const OutboundNetwork> default_network();

// A fair coin for choosing which of two ready waits to look at first.
bool coin_flip();

// "timeout" / "outbound request exceeded its total deadline".
OutboundError deadline_error();

// The resolution steps with an optional total deadline, which ends a pending look-up with
// deadline_error().
PublicResolution resolve_public(const ValidatedEndpoint& endpoint, OutboundLease& lease, const OutboundNetwork& network,
                                std::optional<runtime::Clock::time_point> total);
std::expected<ResolvedDestination, OutboundError> resolve_under_lease(const ValidatedEndpoint& endpoint,
                                                                      OutboundLease& lease,
                                                                      const OutboundNetwork& network,
                                                                      std::optional<runtime::Clock::time_point> total);

}  // namespace orrivel::outbound_detail
