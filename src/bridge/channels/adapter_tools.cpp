#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "bridge/channel_adapters.h"
#include "bridge/channels.h"
#include "bridge/fsutil.h"
#include "bridge/input_halt.h"
#include "bridge/keyring.h"

namespace orrivel::channels {
namespace {

namespace adapters = channel_adapters;

bool adapter_tool_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

Status adapter_tool_check_room() {
  const std::vector<std::string> ids = TRY(adapters::adapter_result(adapters::list_adapter_ids()));
  if (ids.size() >= kMaxAuthoredAdapters)
    return fail(std::string(kTooManyAdapters),
                "at most " + std::to_string(kMaxAuthoredAdapters) + " authored adapters; remove one first");
  return {};
}

// How a credential store that cannot be started counts when leftovers are cleared.
enum class MissingStore { fails, holds_nothing };

// What an adapter leaves beside its spec: the state file (deleted under its state lock, so no
// writer that read the adapter before brings it back) and the stored credential. Both are tried;
// the first failure is the answer.
Status adapter_tool_delete_leftovers(std::string_view id, MissingStore missing_store = MissingStore::fails) {
  const std::filesystem::path state = TRY(adapters::adapter_result(adapters::adapter_state_path(id)));
  Status outcome;
  {
    const auto state_held = adapters::lock_adapter_state(id);
    if (::unlink(state.c_str()) != 0 && errno != ENOENT)
      outcome = fail(std::string(adapters::kIo),
                     "clear old adapter state: " + std::error_code(errno, std::generic_category()).message());
  }
  auto deleted = secret_tool_clear(adapters::adapter_credential_service(id), adapters::kAdapterCredentialAccount);
  const bool nothing_stored = !deleted && missing_store == MissingStore::holds_nothing &&
                              deleted.error().kind == SecretToolFailure::Kind::program_missing;
  if (!deleted && !nothing_stored && outcome)
    outcome = fail(std::string(adapters::kIo), "clear old adapter credential: " + keyring_error_text(deleted.error()));
  return outcome;
}

Status adapter_tool_write_spec(const std::filesystem::path& path, const adapters::AdapterSpec& spec) {
  auto written = fs::write_durable_steps(path, adapters::write_adapter_spec(spec),
                                         fs::DurableWrite{.temp_path = {}, .mode = 0600, .exclusive = true});
  if (!written) return fail(std::string(adapters::kIo), "write spec: " + written.error().error.message());
  return {};
}

// Everything after the existing-id test, under the adapters lock the caller holds.
Result<ChannelState> adapter_tool_create(const adapters::AdapterSpec& spec) {
  TRY(adapters::adapter_result(adapters::validate_adapter_spec(spec)));
  TRY(adapters::adapter_result(adapters::ensure_adapters_dir()));
  const std::filesystem::path path = TRY(adapters::adapter_result(adapters::adapter_spec_path(spec.id)));
  // A spec file that no longer loads may still have an owner binding and a token beside it; the
  // new spec may name another endpoint, so it must start from neither. Without a spec file a
  // credential may still be there too: a connect that overlapped the removal of an earlier
  // adapter of the id.
  if (adapter_tool_regular_file(path)) {
    TRY(adapter_tool_delete_leftovers(spec.id));
  } else {
    TRY(adapter_tool_check_room());
    TRY(adapter_tool_delete_leftovers(spec.id, MissingStore::holds_nothing));
  }
  TRY(adapter_tool_write_spec(path, spec));
  std::optional<ChannelState> state = next_step_hint(spec.id);
  if (!state) return fail(std::string(adapters::kIo), "adapter saved but could not be read back");
  return std::move(*state);
}

}  // namespace

Result<nlohmann::json> channels_adapter_save_tool(const HostPin& pin, const nlohmann::json& spec_value) {
  TRY(local_tool_host::verify_host_pin(pin));
  TRY(effect_gate());
  auto spec = adapters::adapter_spec_from_value(spec_value);
  if (!spec) return fail(std::string(adapters::kInvalidSpec), "adapter spec did not parse: " + spec.error().message);
  const auto held = TRY(adapters::adapter_result(adapters::lock_adapters()));
  // The spec loading is what makes an adapter exist (its channel state is that plus reads that
  // cannot fail), so the existing-id test needs no credential-store lookup.
  if (adapters::load_adapter_spec(spec->id))
    return fail(std::string(kCredentialReplacementRequiresStepUp),
                "Replacing an authored adapter endpoint, credential, or owner binding requires exact-action approval.");
  const ChannelState state = TRY(adapter_tool_create(*spec));
  return channel_tool_result({{"saved", true}, {"channelId", spec->id}, {"state", channel_state_value(state)}});
}

Result<nlohmann::json> channels_adapter_remove_tool(const HostPin& pin, std::string_view channel_id) {
  TRY(local_tool_host::verify_host_pin(pin));
  TRY(effect_gate());
  const std::filesystem::path spec_path =
      TRY(adapters::adapter_result(adapters::adapter_spec_path(channel_id)));
  const auto held = TRY(adapters::adapter_result(adapters::lock_adapters()));
  const bool removed = ::unlink(spec_path.c_str()) == 0;
  static_cast<void>(adapter_tool_delete_leftovers(channel_id));
  return channel_tool_result({{"removed", removed}, {"channelId", std::string(channel_id)}});
}

}  // namespace orrivel::channels
