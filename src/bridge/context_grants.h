// One-use grants that authorise exactly one image action for one turn context, valid for 300
// seconds: a small file per context hash in the data directory, written by rename, spent by its
// first consumer under a create-or-fail claim file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orrivel {

inline constexpr std::uint64_t kContextGrantLifetimeSecs = 300;

struct ContextGrant {
  std::string contextHash;
  std::string action;  // "image.create", "image.edit", "image.remix"
  std::uint64_t issuedAt = 0;
  std::uint64_t expiresAt = 0;
};

struct ContextGrantError {
  enum class Kind { invalid_hash, io, not_authorized };
  Kind kind = Kind::io;
  std::string detail;  // the I/O text, or the action that was not authorised
  bool operator==(const ContextGrantError&) const = default;
};

// "invalid context hash", "context grant I/O failed: <detail>", "context grant is missing,
// expired, already used, or does not authorize <action>".
std::string context_grant_error_text(const ContextGrantError& error);

std::expected<std::filesystem::path, ContextGrantError> context_grants_dir();
// "<hash>.json" in `dir`, or none unless the hash is 64 hexadecimal digits (either case; each
// case names its own file).
std::optional<std::filesystem::path> context_grant_file_name(const std::filesystem::path& dir, std::string_view hash);

// Writes (or replaces) the grant for this hash, issued now.
std::expected<void, ContextGrantError> issue_context_grant(std::string_view context_hash, std::string_view action);

// The consumer's side: claims, reads and deletes the grant, then judges it. A grant is spent
// even when it does not authorise the request. `now_secs` replaces the clock (tests).
std::expected<void, ContextGrantError> consume_context_grant(std::string_view context_hash, std::string_view action,
                                                             std::optional<std::uint64_t> now_secs = std::nullopt);

}  // namespace orrivel
