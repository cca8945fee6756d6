#include "bridge/keyring.h"

#include <fmt/core.h>

#include "bridge/codec.h"
#include "bridge/process.h"
#include "bridge/text.h"

namespace orrivel {
namespace {

constexpr std::string_view kProgram = "secret-tool";
constexpr std::string_view kStartPrefix = "could not start secret-tool: ";

constexpr std::string_view kMissingHint =
    "No system keyring available. Lumivane stores credentials in the OS keyring and will not fall back to a "
    "plaintext file. Install it with `sudo apt install libsecret-tools` (Debian/Ubuntu) or `sudo dnf install "
    "libsecret` (Fedora), then sign in again.";
constexpr std::string_view kRejectedPrefix = "System keyring rejected the request: ";

void wipe_secret(std::string& s) {
  if (!s.empty()) secure_zero(s.data(), s.size());
  s.clear();
}

SecretToolFailure failure_text(std::string text) { return {SecretToolFailure::Kind::failure, std::move(text)}; }

std::string trimmed_stderr(const SecretToolOutput& output) {
  return std::string(text::trim(text::lossy_utf8(output.err)));
}

std::vector<std::string> entry_args(std::string_view verb, std::string_view service, std::string_view account) {
  return {std::string(verb), "service", std::string(service), "account", std::string(account)};
}

CredentialStoreError message_error(const SecretToolFailure& failure) {
  return {CredentialStoreError::Kind::message, {}, keyring_error_text(failure)};
}

}  // namespace

std::expected<SecretToolOutput, SecretToolFailure> run_secret_tool(const std::vector<std::string>& args,
                                                                   const std::optional<std::string_view>& secret,
                                                                   std::chrono::milliseconds deadline) {
  process::RunOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.emplace_back(kProgram);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.inherit_env = true;
  // secret-tool stores whatever it read when its input ends: a secret written while the child
  // runs would be stored empty, or cut, should this process die mid-write. Written in full before
  // the child starts, and with the child dying with this process, no store sees a partial secret.
  if (secret) options.stdin_data = std::string(*secret);
  options.stdin_before_start = true;
  options.die_with_parent = true;
  options.timeout = deadline;

  auto run = process::run(options);
  if (options.stdin_data) wipe_secret(*options.stdin_data);
  if (!run) {
    const ErrorRecord& error = run.error();
    if (error.kind == "program_not_found")
      return std::unexpected(SecretToolFailure{SecretToolFailure::Kind::program_missing, {}});
    if (error.kind == "io_error") return std::unexpected(failure_text("wait secret-tool: " + error.message));
    std::string_view message = error.message;
    if (message.starts_with(kStartPrefix)) message.remove_prefix(kStartPrefix.size());
    return std::unexpected(failure_text(std::string(message)));
  }
  if (run->timed_out) {
    wipe_secret(run->out.bytes);
    return std::unexpected(failure_text(fmt::format(
        "secret-tool did not finish within {} seconds; the keyring may be locked or waiting for an unlock prompt",
        deadline.count() / 1000.0)));
  }
  if (secret && run->stdin_error) {
    wipe_secret(run->out.bytes);
    return std::unexpected(failure_text("write secret: " + *run->stdin_error));
  }
  SecretToolOutput output;
  output.exit_code = run->exit_code.value_or(-1);
  output.out = std::move(run->out.bytes);
  output.err = std::move(run->err.bytes);
  return output;
}

std::expected<std::optional<std::string>, SecretToolFailure> secret_tool_lookup(std::string_view service,
                                                                                std::string_view account) {
  auto output = run_secret_tool(entry_args("lookup", service, account), std::nullopt);
  if (!output) return std::unexpected(std::move(output).error());
  if (output->exit_code == 0) {
    std::string secret = text::lossy_utf8(output->out);
    wipe_secret(output->out);
    if (secret.ends_with('\n')) secret.pop_back();
    return secret;
  }
  wipe_secret(output->out);
  std::string err = trimmed_stderr(*output);
  if (err.empty()) return std::optional<std::string>();
  return std::unexpected(failure_text(std::move(err)));
}

std::expected<void, SecretToolFailure> secret_tool_store(std::string_view service, std::string_view account,
                                                         std::string_view secret) {
  const std::vector<std::string> args = {"store",   fmt::format("--label=Lumivane ({})", service),
                                         "service", std::string(service),
                                         "account", std::string(account)};
  auto output = run_secret_tool(args, secret);
  if (!output) return std::unexpected(std::move(output).error());
  if (output->exit_code == 0) return {};
  return std::unexpected(failure_text(trimmed_stderr(*output)));
}

std::expected<void, SecretToolFailure> secret_tool_clear(std::string_view service, std::string_view account) {
  auto output = run_secret_tool(entry_args("clear", service, account), std::nullopt);
  if (!output) return std::unexpected(std::move(output).error());
  if (output->exit_code == 0) return {};
  std::string err = trimmed_stderr(*output);
  if (err.empty()) return {};  // nothing was stored under these attributes
  return std::unexpected(failure_text(std::move(err)));
}

std::string keyring_error_text(const SecretToolFailure& failure) {
  if (failure.kind == SecretToolFailure::Kind::program_missing) return std::string(kMissingHint);
  return std::string(kRejectedPrefix) + failure.text;
}

std::string credential_store_error_text(const CredentialStoreError& error) {
  switch (error.kind) {
    case CredentialStoreError::Kind::security_spawn:
      return "security spawn: " + error.detail;
    case CredentialStoreError::Kind::security_add_failed:
      return "security add-generic-password failed: " + error.detail;
    case CredentialStoreError::Kind::context:
      return error.context + ": " + error.detail;
    case CredentialStoreError::Kind::message:
      return error.detail;
    case CredentialStoreError::Kind::unsupported:
      return "credential storage not implemented on this platform yet";
  }
  return error.detail;
}

std::expected<KeyringLookup, CredentialStoreError> keyring_lookup(std::string_view service, std::string_view account) {
  auto found = secret_tool_lookup(service, account);
  if (!found) return std::unexpected(message_error(found.error()));
  if (!*found) return KeyringLookup{};
  return KeyringLookup{true, std::move(**found)};
}

std::expected<std::optional<std::string>, CredentialStoreError> keyring_lookup_optional(std::string_view service,
                                                                                        std::string_view account) {
  auto found = secret_tool_lookup(service, account);
  if (!found) return std::unexpected(message_error(found.error()));
  return std::move(*found);
}

std::expected<void, CredentialStoreError> keyring_store(std::string_view service, std::string_view account,
                                                        std::string_view secret) {
  auto stored = secret_tool_store(service, account, secret);
  if (!stored) return std::unexpected(message_error(stored.error()));
  return {};
}

std::expected<void, CredentialStoreError> keyring_delete(std::string_view service, std::string_view account) {
  auto cleared = secret_tool_clear(service, account);
  if (!cleared) return std::unexpected(message_error(cleared.error()));
  return {};
}

}  // namespace orrivel
