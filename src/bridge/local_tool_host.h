// The read-only host pin: the identity of the running executable (which file it is and what its
// bytes hash to), attested once before a material execution and verified again before every
// tool effect of that execution, so that a binary replaced, modified or re-linked in between
// cannot act under the approval given to the old one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/error.h"

namespace orrivel::local_tool_host {

// Attestation error kinds (messages as given per step in local_tool_host.cpp):
//   "host_identity_unavailable"  the executable could not be resolved, opened, inspected or read
//                                ("resolve current executable: <error>", "open current executable
//                                without symlink following: <error>", "inspect current executable
//                                descriptor: <error>", "hash current executable: <error>")
//   "host_identity_invalid"      not a regular file, a modification time before 1970, a size outside
//                                1..536,870,912 bytes ("current executable must be a bounded regular
//                                file"), or more bytes than that while hashing
//   "host_identity_changed"      the path stopped naming the opened file, or the file's size or
//                                times moved during the attestation
// Pin error kind:
//   "host_integrity_failed"      "establish read-only host pin: <attestation kind>",
//                                "verify read-only host pin: <attestation kind>",
//                                "read-only host executable identity changed"
inline constexpr std::string_view kHostIdentityUnavailable = "host_identity_unavailable";
inline constexpr std::string_view kHostIdentityInvalid = "host_identity_invalid";
inline constexpr std::string_view kHostIdentityChanged = "host_identity_changed";
inline constexpr std::string_view kHostIntegrityFailed = "host_integrity_failed";

// The largest executable that is attested: 512 MiB.
inline constexpr std::uint64_t kMaxExecutableBytes = 536'870'912;
inline constexpr std::string_view kAttestationUnattested = "content-hash-unattested";

struct HostIdentity {
  std::string content_sha256;  // lower-case hex SHA-256 of every byte of the file
  std::string path_sha256;     // lower-case hex SHA-256 of the path's bytes
  std::uint64_t file_size = 0;
  unsigned __int128 modified_ns = 0;  // mtime: seconds * 1e9 + nanoseconds since the epoch
  std::string attestation;            // always kAttestationUnattested on this platform
  bool operator==(const HostIdentity&) const = default;
};

// One attestation run; shared by a pin and every verification of it.
using Attestor = std::function<Result<HostIdentity>()>;
using AttestorHandle = std::shared_ptr<const Attestor>;

// Attests the running executable: the target of /proc/self/exe, opened without following a
// final link, stamped, path-checked three times and hashed whole. Blocking file I/O.
Result<HostIdentity> attest_host_executable();
// The same attestation of the file at `path` (the resolve step is skipped): the test seam, and
// what attest_host_executable() runs on the resolved path.
Result<HostIdentity> attest_executable_at(const std::filesystem::path& path);

// An attestor of the running executable, and one of a fixed path (tests).
AttestorHandle host_attestor();
AttestorHandle path_attestor(std::filesystem::path path);

// Created once per material execution and handed to the dispatcher, the preflights and every
// executor, which take it as their first parameter. Copies share the attestor.
struct HostPin {
  HostIdentity identity;
  AttestorHandle attestor;
};

// Attests once through `attestor`; failures are "host_integrity_failed" with the attestation
// error's kind only.
Result<HostPin> pin_host_read_only(AttestorHandle attestor);

// Re-attests through the pin's own attestor (hashing the whole file again; nothing is cached)
// and compares the identity field by field. Called before any tool effect; the pin is unchanged
// whatever the outcome.
Status verify_host_pin(const HostPin& pin);

}  // namespace orrivel::local_tool_host
