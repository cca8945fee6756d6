#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <type_traits>

#include "bridge/channel_adapters.h"
#include "bridge/channels.h"
#include "bridge/fsutil.h"
#include "bridge/input_halt.h"
#include "bridge/keyring.h"
#include "bridge/paths.h"

namespace orrivel::channels {
namespace {

namespace adapters = channel_adapters;

// An adapter operation's outcome at the tool boundary: its code becomes the kind.
template <class T>
Result<T> adapter_tool_result(adapters::AdapterResult<T> outcome) {
  if (!outcome) return fail(adapters::to_error_record(std::move(outcome).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*outcome);
}

std::string adapter_tool_credential_service(std::string_view id) {
  return std::string(adapters::kAdapterCredentialServicePrefix) + std::string(id);
}

// The same directory rules as the state writer: the data directory owner-only by its own
// helper, the adapters' directory below it owner-only too.
Status adapter_tool_make_dir() {
  const std::filesystem::path dir = TRY(adapter_tool_result(adapters::adapters_dir()));
  std::error_code made = make_dir_all(dir.parent_path());
  if (!made) made = fs::ensure_private_dir(dir);
  if (made) return fail(std::string(adapters::kIo), "create adapters dir: " + made.message());
  return {};
}

bool adapter_tool_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

Status adapter_tool_check_room() {
  const std::vector<std::string> ids = TRY(adapter_tool_result(adapters::list_adapter_ids()));
  if (ids.size() >= kMaxAuthoredAdapters)
    return fail(std::string(kTooManyAdapters),
                "at most " + std::to_string(kMaxAuthoredAdapters) + " authored adapters; remove one first");
  return {};
}

// A spec file that no longer loads may still have an owner binding and a token beside it; the
// new spec may name another endpoint, so it must start from neither.
Status adapter_tool_clear_leftovers(std::string_view id) {
  const std::filesystem::path state = TRY(adapter_tool_result(adapters::adapter_state_path(id)));
  if (::unlink(state.c_str()) != 0 && errno != ENOENT)
    return fail(std::string(adapters::kIo),
                "clear old adapter state: " + std::error_code(errno, std::generic_category()).message());
  auto deleted = keyring_delete(adapter_tool_credential_service(id), adapters::kAdapterCredentialAccount);
  if (!deleted)
    return fail(std::string(adapters::kIo),
                "clear old adapter credential: " + credential_store_error_text(deleted.error()));
  return {};
}

Status adapter_tool_write_spec(const std::filesystem::path& path, const adapters::AdapterSpec& spec) {
  auto written = fs::write_durable_steps(path, adapters::write_adapter_spec(spec),
                                         fs::DurableWrite{.temp_path = {}, .mode = 0600, .exclusive = true});
  if (!written) return fail(std::string(adapters::kIo), "write spec: " + written.error().error.message());
  return {};
}

// Everything after the existing-id test, under the adapters lock the caller holds.
Result<ChannelState> adapter_tool_create(const adapters::AdapterSpec& spec) {
  TRY(adapter_tool_result(adapters::validate_adapter_spec(spec)));
  TRY(adapter_tool_make_dir());
  const std::filesystem::path path = TRY(adapter_tool_result(adapters::adapter_spec_path(spec.id)));
  if (adapter_tool_regular_file(path))
    TRY(adapter_tool_clear_leftovers(spec.id));
  else
    TRY(adapter_tool_check_room());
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
  const auto held = adapters::lock_adapters();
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
      TRY(adapter_tool_result(adapters::adapter_spec_path(channel_id)));
  const auto held = adapters::lock_adapters();
  const bool removed = ::unlink(spec_path.c_str()) == 0;
  const std::filesystem::path state_path =
      TRY(adapter_tool_result(adapters::adapter_state_path(channel_id)));
  {
    // After the spec is gone no state writer gets past its lock, and one already inside has
    // finished: what is deleted here stays deleted.
    const auto state_held = adapters::lock_adapter_state(channel_id);
    static_cast<void>(::unlink(state_path.c_str()));
  }
  static_cast<void>(keyring_delete(adapter_tool_credential_service(channel_id), adapters::kAdapterCredentialAccount));
  return channel_tool_result({{"removed", removed}, {"channelId", std::string(channel_id)}});
}

}  // namespace orrivel::channels
