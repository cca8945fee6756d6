// Registering and removing servers, with their keyring items.
#include <mutex>

#include "bridge/clock.h"
#include "bridge/input_halt.h"
#include "bridge/keyring.h"
#include "bridge/mcp/internal.h"

namespace orrivel::mcp {
namespace {

namespace stdfs = std::filesystem;

// Registers and removes servers so that the registry file and the keyring change together. A
// public registration runs its checks under an outbound lease, then takes the file lock, reads,
// stores the credential, appends and writes, testing the lease again between those steps and
// undoing its work when one fails. A loopback registration has no credential and signs its binding
// before it takes the lock. Removal goes the other way round: the file is written first and the
// keyring item deleted after it. The test hook is the state kept in memory between calls.
constexpr std::uint64_t kMaxRequestHeaders = 32;
constexpr std::uint64_t kMaxRequestHeaderBytes = 32'768;
constexpr std::string_view kServicePrefix = "orrivel/mcp/";

// The mutex guards `fn`, which a test may replace while a registration on another thread is
// reading it.
struct Hook {
  std::mutex mutex;
  std::function<void(RegistrationPoint)> fn;
};

Hook& hook() {
  static Hook h;
  return h;
}

// Copies the function under the mutex and calls it after the mutex is released, so a hook may
// itself call set_registration_hook_for_testing without deadlocking. Does nothing while no hook is
// set.
void reach(RegistrationPoint point) {
  std::function<void(RegistrationPoint)> fn;
  {
    std::lock_guard guard(hook().mutex);
    fn = hook().fn;
  }
  if (fn) fn(point);
}

// Explicit ASCII ranges rather than isalnum, so the answer depends on no locale and the bytes of a
// non-ASCII UTF-8 character are refused.
bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Characters are judged before length: 70 bytes with a space in them get the character message,
// while an empty name passes the loop and fails the length test.
Status check_registration_name(std::string_view name) {
  for (char c : name)
    if (!is_name_character(c))
      return fail(mcp_config_error_owned("name " + std::string(name) +
                                         " contains characters outside [A-Za-z0-9._-] — pick something url-safe"));
  if (name.empty() || name.size() > 64) return fail(mcp_config_error("name must be 1..=64 chars"));
  return {};
}

// The headers every request of the entry would carry, the secret replaced by a placeholder of
// its own: the set is judged as the client will send it, without the secret ever being in it.
HeaderList request_header_set(const std::optional<std::string>& bearer_token,
                              const std::optional<std::string>& header_name,
                              const std::optional<McpHeaders>& headers) {
  // These two count towards the header limit: with a credential, 32 - 3 leaves 29 for the caller's
  // own headers.
  HeaderList set = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  // A header name without a token adds nothing here, just as register_locked then writes no
  // `auth`.
  if (bearer_token) set.emplace_back(header_name.value_or("Authorization"), "credential");
  if (headers)
    for (const auto& [name, value] : *headers) set.emplace_back(name, value);
  return set;
}

Status lease_still_held(const OutboundLease& lease) {
  if (auto held = check_outbound_lease(lease); !held) return fail(held.error());
  return {};
}

bool has_entry_named(const std::vector<McpServer>& entries, std::string_view name) {
  for (const McpServer& entry : entries)
    if (entry.name == name) return true;
  return false;
}

// Steps from the registry read on: the lock is held and the file read. `stored` tells the caller
// which keyring item to delete when this fails.
Result<McpServer> register_locked(const stdfs::path& path, std::vector<McpServer> entries, const OutboundLease& lease,
                                  std::string_view name, std::string canonical_url,
                                  const std::optional<std::string>& bearer_token,
                                  const std::optional<std::string>& header_name,
                                  const std::optional<std::string>& description,
                                  const std::optional<McpHeaders>& headers, std::optional<std::string>& stored) {
  // Copied before the append, as the state to put back when the lease is lost after the write.
  const std::vector<McpServer> as_read = entries;
  if (has_entry_named(entries, name))
    return fail(mcp_config_error(
        "that MCP server is already registered; replacing its endpoint or credential requires exact-action approval"));
  if (bearer_token && bearer_token->empty())
    return fail(mcp_config_error("bearer_token may be omitted, but if provided it must not be empty"));

  McpServer entry{.name = std::string(name),
                  .transport = std::string(kTransportHttp),
                  .url = std::move(canonical_url),
                  .description = description,
                  .headers = headers};
  if (bearer_token) {
    const std::string service = mcp_keyring_service(name);
    // The last test before anything lasting changes; a lease lost here leaves nothing to undo.
    TRY(lease_still_held(lease));
    TRY(store_mcp_credential(service, *bearer_token));
    // Set only once the store has succeeded. From here on every failing return makes the caller
    // delete the item.
    stored = service;
    reach(RegistrationPoint::after_store);
    TRY(lease_still_held(lease));
    // The entry holds a reference, not the token: the name "docs" gives
    // "keychain:orrivel/mcp/docs". A given header name selects the kind "header", otherwise it is
    // "bearer".
    entry.auth = McpAuth{.kind = header_name ? "header" : "bearer", .value_ref = "keychain:" + service,
                         .header_name = header_name};
  }
  entries.push_back(entry);
  reach(RegistrationPoint::before_write);
  TRY(lease_still_held(lease));
  TRY(write_mcp_registry(path, entries));
  reach(RegistrationPoint::after_write);
  // The caller still holds the file lock, so no other registration or removal can have changed the
  // file since `as_read` was taken. The lease error is what the caller gets, whatever the
  // write-back returns.
  if (auto held = lease_still_held(lease); !held) {
    (void)write_mcp_registry(path, as_read);
    return fail(std::move(held.error()));
  }
  return entry;
}

}  // namespace

void set_registration_hook_for_testing(std::function<void(RegistrationPoint)> fn) {
  std::lock_guard guard(hook().mutex);
  hook().fn = std::move(fn);
}

std::string mcp_keyring_service(std::string_view name) { return std::string(kServicePrefix) + std::string(name); }

Status store_mcp_credential(std::string_view service, std::string_view secret) {
  if (auto stored = keyring_store(service, kMcpKeyringAccount, secret); !stored)
    return fail(mcp_config_error_owned("libsecret store: " + credential_store_error_text(stored.error())));
  return {};
}

void delete_mcp_credential(std::string_view service) { (void)keyring_delete(service, kMcpKeyringAccount); }

Result<McpServer> mcp_register_server(std::string_view name, std::string_view url,
                                      const std::optional<std::string>& bearer_token,
                                      const std::optional<std::string>& header_name,
                                      const std::optional<std::string>& description,
                                      const std::optional<McpHeaders>& headers) {
  auto lease = acquire_outbound_lease();
  if (!lease) return fail(lease.error());
  TRY(check_registration_name(name));
  auto endpoint = validate_endpoint_url(url);
  // Only the message is kept: the policy's refusal becomes "config_failed", whereas a refused
  // lease above passes on unchanged.
  if (!endpoint) return fail(mcp_config_error_owned(std::move(endpoint.error().message)));
  if (auto checked = check_request_headers(request_header_set(bearer_token, header_name, headers), kMaxRequestHeaders,
                                           kMaxRequestHeaderBytes);
      !checked)
    return fail(mcp_config_error_owned(std::move(checked.error().message)));
  TRY(lease_still_held(*lease));

  const stdfs::path path = TRY(ensure_mcp_registry());
  // Held in a named local until the function returns, so the undo in the keyring below also
  // happens under the lock. Otherwise another registration of the same name could store its
  // credential just before this one deletes it.
  const detail::RegistryLock lock = TRY(detail::lock_registry(path));
  // The plain reader, not load_mcp_registry, whose write-back takes this same lock.
  std::vector<McpServer> entries = TRY(read_mcp_registry(path));
  std::optional<std::string> stored;
  auto registered = register_locked(path, std::move(entries), *lease, name, std::move(endpoint->canonical_url),
                                    bearer_token, header_name, description, headers, stored);
  // `stored` is empty when the name was already registered. The service depends on the name alone,
  // so deleting without this test would remove the existing entry's credential.
  if (!registered && stored) delete_mcp_credential(*stored);
  return registered;
}

Result<bool> mcp_remove_server(std::string_view name) {
  TRY(effect_gate());
  const stdfs::path path = TRY(ensure_mcp_registry());
  const detail::RegistryLock lock = TRY(detail::lock_registry(path));
  // A registry that cannot be read is an error, not "nothing removed": the entry may be in it.
  std::vector<McpServer> entries = TRY(read_mcp_registry(path));
  if (remove_mcp_server_entry(entries, name) == 0) return false;
  TRY(write_mcp_registry(path, entries));  // on failure the credential stays with its entry
  delete_mcp_credential(mcp_keyring_service(name));
  return true;
}

Result<McpServer> mcp_register_loopback_server(std::string_view name, std::string_view url,
                                               const std::optional<std::string>& description) {
  const std::uint64_t registered_at = now_ms();
  if (!detail::is_url_safe_name(name)) return fail(mcp_config_error("name must be 1..=64 url-safe characters"));
  const LoopbackTarget target = TRY(check_loopback_mcp_url(url));
  McpServer entry{.name = std::string(name),
                  .transport = std::string(kTransportLoopbackHttp),
                  .url = canonical_loopback_url(target),
                  .description = description};
  entry.loopback = TRY(create_loopback_binding(entry, target, registered_at));

  const stdfs::path path = TRY(ensure_mcp_registry());
  const detail::RegistryLock lock = TRY(detail::lock_registry(path));
  std::vector<McpServer> entries = TRY(read_mcp_registry(path));
  if (has_entry_named(entries, name))
    return fail(mcp_config_error("that MCP server is already registered; remove it before re-registering"));
  entries.push_back(entry);
  TRY(write_mcp_registry(path, entries));
  return entry;
}

}  // namespace orrivel::mcp
