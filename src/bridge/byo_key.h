// The person's own API keys for OpenAI and Anthropic: kept in the system keyring, registered with
// the maker's web service, and removed again when the registration fails, so that the keyring and
// the service never disagree. A stored key is never replaced here.
#pragma once

#include <string>
#include <string_view>

#include "bridge/error.h"
#include "bridge/wizard.h"

namespace orrivel {

namespace commands {
class CommandRegistry;
}

inline constexpr std::string_view kByoKeyAccount = "byo-key";
inline constexpr std::string_view kByoOpenAiService = "ai.orrivel.studio.byo.openai";
inline constexpr std::string_view kByoAnthropicService = "ai.orrivel.studio.byo.anthropic";

struct ByoKeyStatus {
  bool openai = false;
  bool anthropic = false;
};

// The stored key; {os_credential_failed, "no BYO key stored"} when there is none, or the
// keyring's error text when it fails.
Result<std::string> byo_key_keyring_read(std::string_view service);

ByoKeyStatus byo_key_status();

// Checks, stores, registers (or rolls back) one key, one save at a time. `credentials` replaces
// the tenant credential store (tests).
Status byo_key_save(std::string_view provider, std::string_view key, const CredentialSource& credentials = {});

// byo_key_status, byo_key_save.
void register_byo_key_commands(commands::CommandRegistry& registry);

}  // namespace orrivel
