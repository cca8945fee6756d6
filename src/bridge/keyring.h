// The desktop's secret service, reached through the `secret-tool` program: the one way to keep a
// secret outside the data directory. There is no fallback store.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrivel {

// How one `secret-tool` run failed before it could give an exit status.
struct SecretToolFailure {
  enum class Kind { program_missing, failure };
  Kind kind = Kind::failure;
  std::string text;  // empty for program_missing
  bool operator==(const SecretToolFailure&) const = default;
};

struct SecretToolOutput {
  // -1 when the child died of a signal.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A locked keyring that prompts would otherwise hold the caller (and any lock it holds) forever.
inline constexpr std::chrono::milliseconds kSecretToolDeadline{60'000};

// Runs `secret-tool` from the search path with the inherited environment and these arguments (no
// shell). Standard input carries the secret, without anything appended, or is the null device.
// A run still going at the deadline is killed and fails with a failure text.
std::expected<SecretToolOutput, SecretToolFailure> run_secret_tool(
    const std::vector<std::string>& args, const std::optional<std::string_view>& secret,
    std::chrono::milliseconds deadline = kSecretToolDeadline);

// The secret (one trailing line feed removed), none when the entry is absent.
std::expected<std::optional<std::string>, SecretToolFailure> secret_tool_lookup(std::string_view service,
                                                                                std::string_view account);
std::expected<void, SecretToolFailure> secret_tool_store(std::string_view service, std::string_view account,
                                                         std::string_view secret);
std::expected<void, SecretToolFailure> secret_tool_clear(std::string_view service, std::string_view account);

// The installation hint for a missing program, else "System keyring rejected the request: " and
// the failure text.
std::string keyring_error_text(const SecretToolFailure& failure);

struct CredentialStoreError {
  enum class Kind { security_spawn, security_add_failed, context, message, unsupported };
  Kind kind = Kind::message;
  std::string context;  // for `context`
  std::string detail;   // the detail, or the text itself for `message`
  bool operator==(const CredentialStoreError&) const = default;
};

std::string credential_store_error_text(const CredentialStoreError& error);

struct KeyringLookup {
  bool found = false;
  std::string secret;
};

std::expected<KeyringLookup, CredentialStoreError> keyring_lookup(std::string_view service, std::string_view account);
std::expected<std::optional<std::string>, CredentialStoreError> keyring_lookup_optional(std::string_view service,
                                                                                        std::string_view account);
std::expected<void, CredentialStoreError> keyring_store(std::string_view service, std::string_view account,
                                                        std::string_view secret);
// An entry that does not exist counts as deleted.
std::expected<void, CredentialStoreError> keyring_delete(std::string_view service, std::string_view account);

}  // namespace orrivel
