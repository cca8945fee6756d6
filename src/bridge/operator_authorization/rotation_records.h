// The durable records of the forward-only device rotation, as far as the authorization checks
// read them: the rotation journal and the deny store in `~/.orrivel-studio/security-rotation`,
// both authenticated with HMAC-SHA256 under a local integrity key, the rules every rotation state
// file obeys, and the guard queries. Absent records mean that no rotation was attempted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/codec.h"
#include "bridge/error.h"

namespace orrivel {

inline constexpr std::uint64_t kRotationStateMaxBytes = 65536;
inline constexpr std::string_view kRotationJournalFileName = "device-rotation-journal-v1.json";
inline constexpr std::string_view kRotationDenyFileName = "device-rotation-deny-v1.json";
inline constexpr std::string_view kRotationIntegrityKeyFileName = "rotation-integrity-v1.key";
inline constexpr std::size_t kDenyStoreMaxEntries = 128;

// In the order a transaction passes them; comparisons of phases use this order.
enum class RotationPhase {
  journal_created,
  old_device_denied,
  profile_disabled,
  authorities_invalidated,
  librarian_purged,
  identity_staged,
  identity_activated,
  stores_validated,
  latch_cleared,
  committed,
};
std::string_view rotation_phase_name(RotationPhase phase);
std::optional<RotationPhase> parse_rotation_phase(std::string_view name);

struct RotationJournal {
  std::uint32_t version = 1;
  std::string transactionId;
  std::string tenantId;
  std::string principalId;
  std::string oldDeviceId;
  std::string oldDeviceSha256;
  std::string latchProofSha256;
  std::string argsSha256;
  std::uint64_t expiresAtMs = 0;
  RotationPhase phase = RotationPhase::journal_created;
  std::optional<std::string> newDeviceId;
  std::optional<std::string> newDeviceSha256;
  std::uint64_t updatedAtMs = 0;
  std::string integrityHmacSha256;
  bool operator==(const RotationJournal&) const = default;
};

struct DenyEntry {
  std::string transactionId;
  std::string tenantId;
  std::string deviceId;
  std::string deviceSha256;
  bool operator==(const DenyEntry&) const = default;
};

struct DenyStore {
  std::uint32_t version = 1;
  std::vector<DenyEntry> entries;
  std::string integrityHmacSha256;
  bool operator==(const DenyStore&) const = default;
};

// The result of a completed rotation, the tool's answer.
struct RotationOutcome {
  std::string transactionId;
  std::string oldDeviceSha256;
  std::string newDeviceId;
  std::string newDeviceSha256;
  RotationPhase phase = RotationPhase::committed;
  bool reonboardingRequired = true;
  bool globalHaltReleased = false;
  bool operator==(const RotationOutcome&) const = default;
};
// The seven members in declaration order.
nlohmann::ordered_json rotation_outcome_json(const RotationOutcome& outcome);

// {code, message} with the ErrorRecord shape.
ErrorRecord rotation_error(std::string_view code, std::string message);
// "rotation_io_failed": the context, ": " and the system's text for `err`.
ErrorRecord rotation_io_error(std::string_view context, int err);

// {"security_rotation_required", ...}: the device identity's private key was found in the
// librarian's index; the librarian refuses search and embedding until a rotation clears its latch.
ErrorRecord rotation_required_error();

// `security-rotation` in the data directory; creates nothing.
Result<std::filesystem::path> rotation_state_dir();
// The parent lies inside the home directory and no directory from the home down to it is a
// symbolic link (absent ones are accepted).
Status check_rotation_state_path(const std::filesystem::path& path);
// Absent, or the bytes of a single-link regular file of at most 65,536 bytes, mode exactly 0600,
// owned by the effective user.
Result<std::optional<std::string>> read_rotation_state(const std::filesystem::path& path);
// Temporary file, flush, rename, directory flush; the directory is set to 0700 on every write.
Status write_rotation_state(const std::filesystem::path& path, std::string_view bytes);
// The 32-byte key; created on first use.
Result<SecretBytes> rotation_integrity_key();

// The records in their stored form: members in declaration order, absent optionals as null.
nlohmann::ordered_json rotation_journal_json(const RotationJournal& journal);
nlohmann::ordered_json deny_store_json(const DenyStore& store);
// The MAC of a record in stored form: HMAC-SHA256 under the key over its compact JSON with every
// object's members in byte order and `integrityHmacSha256` set to "", as 64 lower-case digits.
std::string rotation_state_mac(const nlohmann::ordered_json& record, const SecretBytes& key);

// The MAC is computed here (the caller's `integrityHmacSha256` is ignored); the record is stored
// as compact JSON in declaration order with the durable write. A failed write leaves the previous
// file in place.
Status write_rotation_journal(const RotationJournal& journal);
Status write_deny_store(const DenyStore& store);

// Absent, or the verified journal (the backup file is read only when the main file is absent).
Result<std::optional<RotationJournal>> rotation_journal_io();
// The verified deny store; empty when neither file exists and nothing says a device was denied.
// Deleting the store must not un-deny a device: with neither file present while the journal has
// passed its deny phase, or while a committed journal has been moved aside, the store is reported
// as "rotation_deny_tampered" ("device deny store is missing although the rotation journal
// records a denied device"); a journal that cannot be read gives its own error.
Result<DenyStore> read_deny_store();
Result<bool> is_device_denied(std::string_view device_id);
// True while a journal that is not committed exists, and whenever the journal cannot be read or
// verified; false only without a journal or with a committed one.
bool rotation_pending();

}  // namespace orrivel
