// Request grants: the device-signed authorization of one owner request, and the derivation of a
// narrower child grant when work is handed to a job or a saved sub-agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/operator_authorization/records.h"
#include "bridge/operator_authorization/standing_grant.h"

namespace orrivel {

// One of the nine snake_case names; a parse error naming them otherwise.
Result<RequestIngress> parse_request_ingress(const nlohmann::json& value);
// The JSON form: members in declaration order, `jobId` null when absent.
nlohmann::ordered_json request_grant_to_json(const RequestGrant& grant);
// Unknown members refused; every member but `jobId` required.
Result<RequestGrant> request_grant_from_json(const nlohmann::json& value);

// A child of `parent` for the job or sub-agent run `context_id`, with `uses` uses and the
// parent's expiry, signed with the device key. Before signing, under the grant lock, the standing
// grant is verified again and must equal `handle`, and the parent must carry a valid device
// signature and be bound to that live grant: a forged parent never becomes a signed child.
Result<RequestGrant> derive_request_grant(const StandingGrantHandle& handle, const RequestGrant& parent,
                                          std::string_view context_id, std::uint32_t uses, std::uint64_t now_ms);
Result<RequestGrant> derive_request_grant_locked(const GrantLock& held, const StandingGrantHandle& handle,
                                                 const RequestGrant& parent, std::string_view context_id,
                                                 std::uint32_t uses, std::uint64_t now_ms);

}  // namespace orrivel
