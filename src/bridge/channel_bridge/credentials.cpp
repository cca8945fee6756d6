/*
 * Decides which credential loaders and model client the bridges use: built-in defaults, overlaid
 * member by member with a process-wide test set. Readers and the setter share only that one
 * optional, guarded by one mutex. A reader gets its own copy, so a later replacement does not
 * change a set already handed out.
 */
#include <mutex>

#include "bridge/channel_bridge.h"
#include "bridge/model_client.h"

namespace orrivel::channel_bridge {
namespace {

BridgeCredentialSources default_bridge_sources() {
  BridgeCredentialSources sources;
  sources.reply = load_tenant_credential;
  sources.job_seal = load_tenant_credential;
  sources.model = load_tenant_credential;
  sources.model_client = [](const TenantCredential& credential) -> std::unique_ptr<ModelClient> {
    return std::make_unique<ProxyModelClient>(credential.bearer_token);
  };
  return sources;
}

std::mutex& bridge_sources_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<BridgeCredentialSources>& bridge_test_sources() {
  static std::optional<BridgeCredentialSources> sources;
  return sources;
}

}  // namespace

BridgeCredentialSources bridge_credential_sources() {
  // Built before the lock is taken, so the lock covers only the overlay of the test set.
  BridgeCredentialSources sources = default_bridge_sources();
  std::lock_guard lock(bridge_sources_mutex());
  if (const auto& test = bridge_test_sources()) {
    if (test->reply) sources.reply = test->reply;
    if (test->job_seal) sources.job_seal = test->job_seal;
    if (test->model) sources.model = test->model;
    if (test->model_client) sources.model_client = test->model_client;
  }
  return sources;
}

void set_bridge_credential_sources_for_testing(std::optional<BridgeCredentialSources> sources) {
  std::lock_guard lock(bridge_sources_mutex());
  bridge_test_sources() = std::move(sources);
}

}  // namespace orrivel::channel_bridge
