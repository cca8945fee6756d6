/*
 * Saves a provider API key in the system keyring and registers it with a web service through curl,
 * and reports which keys are stored. A save runs under one process-wide lock: it normalizes and
 * checks the input, proves that the keyring slot is free, stores the key, then registers it. If
 * the registration fails, the stored key is cleared again, and the error kind tells whether that
 * worked. The two commands at the end are thin wrappers around the status and save functions.
 */
#include "bridge/byo_key.h"

#include <mutex>
#include <optional>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bridge/audit.h"
#include "bridge/bearer_header.h"
#include "bridge/billing.h"
#include "bridge/codec.h"
#include "bridge/json_strict.h"
#include "bridge/keyring.h"
#include "bridge/process.h"
#include "bridge/provider_catalog.h"
#include "bridge/runtime.h"
#include "bridge/text.h"
#include "lib/core/commands.h"

namespace orrivel {
namespace {

constexpr std::string_view kRegistrationPath = "/api/orrivel/byo-key";
// Both limits count Unicode scalars, not bytes.
constexpr std::size_t kMinKeyScalars = 20;
constexpr std::size_t kMaxKeyScalars = 512;
constexpr std::size_t kMaxCurlOutput = 64 * 1024;

ErrorRecord os_credential_failed(std::string message) { return error_of_kind("os_credential_failed", std::move(message)); }

using text::ascii_lower;

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// Everything but "openai" maps to the Anthropic slot, so the provider must have been checked and
// lower-cased before.
std::string_view service_of(std::string_view provider) {
  return provider == "openai" ? kByoOpenAiService : kByoAnthropicService;
}

bool has_space_or_control(std::string_view key) {
  for (std::size_t pos = 0; pos < key.size();) {
    // decode_next moves `pos` forward. The ranges cover the C0 controls, DEL and the C1 controls,
    // beside Unicode white space.
    char32_t c = text::decode_next(key, pos);
    if (text::is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

Status check_key(std::string_view provider, std::string_view key) {
  if (key.empty()) return fail(invalid_error("key is empty"));
  std::size_t scalars = text::scalar_count(key);
  if (scalars < kMinKeyScalars) return fail(invalid_error("key is too short to be a real provider key"));
  if (scalars > kMaxKeyScalars) return fail(invalid_error("key is suspiciously long (> 512 chars)"));
  if (has_space_or_control(key)) return fail(invalid_error("key contains whitespace or control characters"));
  if (provider == "openai") {
    if (!key.starts_with(kOpenAiKeyPrefix) && !key.starts_with(kOpenAiLegacyKeyPrefix))
      return fail(invalid_error(fmt::format("OpenAI keys start with '{}' (legacy '{}' also accepted). Got something else.",
                                            kOpenAiKeyPrefix, kOpenAiLegacyKeyPrefix)));
  } else if (!key.starts_with(kAnthropicKeyPrefix)) {
    return fail(invalid_error(fmt::format("Anthropic keys start with '{}'. Got something else.", kAnthropicKeyPrefix)));
  }
  return {};
}

// The registration request. Succeeds only on a 2xx answer: an error status with curl's exit 0
// is the service refusing the key, and counting it as registered would leave a key the service
// does not know about.
Status register_remotely(std::string_view provider, std::string_view key, const CredentialSource& credentials) {
  auto credential = credentials ? credentials() : load_tenant_credential();
  if (!credential || credential->bearer_token.empty())
    return fail(network_error("no Lumivane credentials yet — wizard hasn't completed"));
  std::string origin = TRY(maker_service_origin());
  // The token goes to curl in a file inherited as a descriptor, which keeps it out of the argument
  // list that other processes can read. `header` has to stay open until the run is over.
  fs::UniqueFd header = TRY(bearer_header_file(credential->bearer_token));

  nlohmann::json body = nlohmann::json::object();  // sorted: "key" first
  body["key"] = key;
  body["provider"] = provider;

  process::RunOptions options;
  // The key is sent through stdin ("@-") for the same reason. The answer's body is discarded and
  // -w prints the status, so stdout holds just the code. Redirects are not followed, and --globoff
  // stops curl from expanding brackets or braces in the URL.
  options.argv = {"curl", "-sS", "-X", "POST", "-H", std::string(kBearerHeaderArg), "-H", "Content-Type: application/json",
                  "--max-time", "15", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@-",
                  "--globoff", origin + std::string(kRegistrationPath)};
  options.inherit_env = true;
  options.inherit_fds.push_back({header.get(), kBearerHeaderChildFd});
  options.stdin_data = json::dump_compact(body);
  options.stdout_capture.head = kMaxCurlOutput;
  options.stderr_capture.head = kMaxCurlOutput;
  auto run = process::run(options);
  // The serialized body contains the key, so it is wiped before any of the returns below.
  secure_zero(options.stdin_data->data(), options.stdin_data->size());
  if (!run) {
    const ErrorRecord& error = run.error();
    if (error.kind == "io_error" || error.kind == "termination_failed") return fail(network_error("wait curl: " + error.message));
    std::string_view message = error.message;
    // Drops the runner's own prefix, so the text does not say twice that curl failed to start.
    if (message.starts_with("could not start curl: ")) message.remove_prefix(std::string_view("could not start curl: ").size());
    return fail(network_error("curl spawn: " + std::string(message)));
  }
  if (run->exit_code != 0)
    return fail(network_error(fmt::format("curl exit {}: {}", text::debug_option(run->exit_code),
                                          text::trim(text::lossy_utf8(run->err.bytes)))));
  // curl may exit with 0 although the body was not fully written to it, so a write error counts as
  // a failure of its own.
  if (run->stdin_error) return fail(network_error("write body: " + *run->stdin_error));
  std::string_view status = text::trim(run->out.bytes);
  // "201" passes; "302", "401" and the "000" curl prints when no response came do not.
  if (status.size() != 3 || status[0] != '2')
    return fail(network_error(fmt::format("registration answered HTTP {}", status)));
  return {};
}

// Orders saves within this process only; another process using the same keyring is not held back.
std::mutex& save_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// A failing keyring and an empty slot share one error kind. byo_key_save tells them apart by the
// message, so the text "no BYO key stored" must stay the same in both places.
Result<std::string> byo_key_keyring_read(std::string_view service) {
  auto found = secret_tool_lookup(service, kByoKeyAccount);
  if (!found) return fail(os_credential_failed(keyring_error_text(found.error())));
  if (!*found) return fail(os_credential_failed("no BYO key stored"));
  return std::move(**found);
}

// A keyring that cannot be read shows as false, just like a missing key. The save lock is not
// taken, so a key whose registration is still running may show as present.
ByoKeyStatus byo_key_status() {
  auto present = [](std::string_view service) {
    auto key = byo_key_keyring_read(service);
    return key && !is_blank(*key);
  };
  ByoKeyStatus status;
  status.openai = present(kByoOpenAiService);
  status.anthropic = present(kByoAnthropicService);
  return status;
}

Status byo_key_save(std::string_view provider_arg, std::string_view key_arg, const CredentialSource& credentials) {
  // A second save waits for the first one's keyring and curl runs: not on a pool worker's place.
  std::unique_lock hold(save_lock(), std::defer_lock);
  runtime::run_blocking([&] { hold.lock(); });
  // " OpenAI " is accepted and becomes "openai".
  std::string provider = ascii_lower(text::trim(provider_arg));
  if (provider != "openai" && provider != "anthropic")
    return fail(invalid_error("unknown provider " + provider + "; expected one of: openai, anthropic"));
  std::string_view key = text::trim(key_arg);
  TRY(check_key(provider, key));

  std::string_view service = service_of(provider);
  auto existing = byo_key_keyring_read(service);
  if (existing) {
    // Blankness is tested before the wipe, which overwrites the very characters it looks at. A
    // stored value of nothing but white space counts as a free slot.
    bool blank = is_blank(*existing);
    secure_zero(existing->data(), existing->size());
    if (!blank) return fail(error_of_kind("step_up_required", "replacing an existing BYO key requires exact-action broker step-up"));
  } else {
    // Only these two messages prove that the slot is empty. Any other failure, such as a keyring
    // that cannot be reached, stops the save, because storing could overwrite a key that was not
    // seen.
    const std::string& message = existing.error().message;
    bool empty_slot = ascii_lower(message) == "not found" || message.find("no BYO key stored") != std::string::npos;
    if (!empty_slot) return fail(os_credential_failed("could not prove the BYO key slot is empty: " + message));
  }

  // Storing comes first, so a keyring failure ends the save before the service has heard of the
  // key.
  if (auto stored = secret_tool_store(service, kByoKeyAccount, key); !stored)
    return fail(os_credential_failed(keyring_error_text(stored.error())));

  Status registered = register_remotely(provider, key, credentials);
  if (registered) {
    // The event names the provider but not the key. Its own failure is ignored, since key and
    // registration are already in place.
    AuditEvent event;
    event.kind = "byo_key.saved";
    event.severity = "info";
    event.summary = "user registered BYO " + provider + " key";
    event.surface = "settings";
    event.details = nlohmann::json{{"provider", provider}};
    (void)audit_log_append(std::move(event));
    return {};
  }
  const std::string& kind = registered.error().kind;
  // Clearing the slot can remove only what this save stored, because the slot was shown to be
  // empty or blank above. Just the error's kind is passed on, not its message.
  if (secret_tool_clear(service, kByoKeyAccount))
    return fail(network_error("remote registration failed and the new local key was removed; retry Save when connected (" +
                              kind + ")"));
  // The key is still in the keyring here, so another save would be refused with step_up_required;
  // hence the advice to remove it first.
  return fail(os_credential_failed("remote registration failed (" + kind +
                                   ") and the local key could not be rolled back (os_credential_failed). Use Settings > "
                                   "BYO keys > Remove before retrying"));
}

void register_byo_key_commands(commands::CommandRegistry& registry) {
  using commands::Answer;
  using commands::ArgType;
  registry.add({"byo_key_status", {}, [](const nlohmann::json&, const commands::CommandContext&) -> Result<Answer> {
                  ByoKeyStatus status = byo_key_status();
                  Answer out = Answer::object();
                  out["openai"] = status.openai;
                  out["anthropic"] = status.anthropic;
                  return out;
                }});
  // Static because the registry is given a pointer to it, which must stay valid after this
  // function returns.
  static const commands::RecordSpec kArgs{"SaveByoKeyArgs", {{"provider", ArgType::string}, {"key", ArgType::string}}};
  registry.add({"byo_key_save",
                {{"args", ArgType::record, false, &kArgs}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> Result<Answer> {
                  // The members are read without a check here, so this relies on the registry
                  // having enforced kArgs before the call.
                  const nlohmann::json& record = args["args"];
                  TRY(byo_key_save(record["provider"].get_ref<const std::string&>(), record["key"].get_ref<const std::string&>()));
                  return Answer(nullptr);
                }});
}

}  // namespace orrivel
