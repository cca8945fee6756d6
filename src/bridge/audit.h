// The append-only audit log `audit.log.jsonl` in the data directory.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/error.h"

namespace orrivel {

// The application's version, the same text every audit line carries.
inline constexpr const char* app_version = ORRIVEL_APP_VERSION;
inline constexpr const char* os_version = "linux";

struct AuditEvent {
  std::string kind{};      // dotted name: "agent.halt.engaged"
  std::string severity{};  // "info", "warning", "critical"
  std::string summary{};
  std::string surface{};
  std::optional<std::string> tenantId{};
  nlohmann::json details{};  // null when there are none
  std::string emittedAt{};   // empty: filled by the writer
  std::string appVersion{};  // empty: filled by the writer
  std::string osVersion{};   // empty: filled by the writer
};

// One line in the declared key order.
std::string audit_event_line(const AuditEvent& event);

// Fills the empty fields (time, versions, tenant from the cached authority identity) and appends
// the event as one line; returns once the line is on disk. Fails with kind "io_failed".
Status audit_log_append(AuditEvent event);

// The account credential the last local tool authority issuance loaded: its tenant stamps audit
// lines, and later issuances reuse the pair until the device identity rotation empties the slot.
// The bearer token is overwritten with zeros when a copy is released.
struct AuthorityIdentity {
  std::string tenant;
  std::string bearer_token;

  AuthorityIdentity() = default;
  AuthorityIdentity(std::string tenant_id, std::string bearer) : tenant(std::move(tenant_id)), bearer_token(std::move(bearer)) {}
  AuthorityIdentity(const AuthorityIdentity&) = default;
  AuthorityIdentity(AuthorityIdentity&&) noexcept = default;
  AuthorityIdentity& operator=(const AuthorityIdentity&) = default;
  AuthorityIdentity& operator=(AuthorityIdentity&&) noexcept = default;
  ~AuthorityIdentity();
  bool operator==(const AuthorityIdentity&) const = default;
};
std::optional<AuthorityIdentity> cached_authority_identity();
void set_cached_authority_identity(std::optional<AuthorityIdentity> identity);

}  // namespace orrivel
