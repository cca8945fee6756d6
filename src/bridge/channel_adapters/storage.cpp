/*
 * Keeps adapter specs and states as files in one directory under the data directory, and guards
 * changes to them. An id is validated, turned into a path, and the file is read as bounded UTF-8
 * text before the record readers parse it. Failures travel back as an AdapterError with a code and
 * a message. State changes should go through update_adapter_state, which holds the adapter's mutex
 * across load, change and save; the plain load and save functions take no lock themselves.
 */
#include <algorithm>
#include <map>
#include <memory>

#include "bridge/channel_adapters.h"
#include "bridge/channels.h"
#include "bridge/file_lock.h"
#include "bridge/fsutil.h"
#include "bridge/keyring.h"
#include "bridge/paths.h"
#include "bridge/text.h"

namespace orrivel::channel_adapters {
namespace {

// Far above the largest spec the rules admit; a bigger file is not one of ours.
constexpr std::uint64_t kMaxAdapterFileBytes = 1 << 20;
// The state suffix ends with this one as well, so a test for spec files has to rule out state
// files separately.
constexpr std::string_view kAdapterSpecSuffix = ".json";
constexpr std::string_view kAdapterStateSuffix = ".state.json";

std::unexpected<AdapterError> adapter_failure(std::string_view code, std::string message) {
  return std::unexpected(AdapterError{std::string(code), std::move(message)});
}

// The whole file as UTF-8 text, or nothing when it cannot be had that way.
std::optional<std::string> read_adapter_text(const std::filesystem::path& path) {
  auto bytes = fs::read_file_bounded(path, kMaxAdapterFileBytes);
  // A failed read and bytes that are not UTF-8 give the same empty answer, so callers cannot tell
  // the causes apart.
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// Only works out the path. Creating the directory is the job of ensure_adapters_dir.
AdapterResult<std::filesystem::path> adapters_dir() {
  const std::optional<std::filesystem::path> data = state_dir();
  if (!data) return adapter_failure(kNoHome, "neither HOME nor USERPROFILE is set");
  return *data / kAdaptersDirName;
}

// The id becomes part of a file name, so it is checked before the path is built. Its permitted
// characters include neither a slash nor a dot, which keeps the file directly inside the directory
// and stops a spec name from matching a state name. For example, "my-bot" gives my-bot.json.
AdapterResult<std::filesystem::path> adapter_spec_path(std::string_view id) {
  TRY(validate_adapter_id(id));
  return TRY(adapters_dir()) / (std::string(id) + std::string(kAdapterSpecSuffix));
}

AdapterResult<std::filesystem::path> adapter_state_path(std::string_view id) {
  TRY(validate_adapter_id(id));
  return TRY(adapters_dir()) / (std::string(id) + std::string(kAdapterStateSuffix));
}

AdapterResult<AdapterSpec> load_adapter_spec(std::string_view id) {
  const std::filesystem::path path = TRY(adapter_spec_path(id));
  const std::optional<std::string> text = read_adapter_text(path);
  if (!text) return adapter_failure(kNotFound, "no adapter named " + std::string(id));
  auto spec = read_adapter_spec(*text);
  if (!spec) return adapter_failure(kCorrupt, "parse adapter: " + spec.error().message);
  // Parsing proves the shape alone, so the full rules run on every load and a file edited on disk
  // must still meet them.
  TRY(validate_adapter_spec(*spec));
  return std::move(*spec);
}

// An adapter that has no state file yet gets a default state, so first use needs no setup. Text
// that was read but does not parse is reported as corrupt instead of being replaced by defaults.
AdapterResult<AdapterState> load_adapter_state(std::string_view id) {
  const std::filesystem::path path = TRY(adapter_state_path(id));
  const std::optional<std::string> text = read_adapter_text(path);
  if (!text) return AdapterState{};
  auto state = read_adapter_state(*text);
  if (!state) return adapter_failure(kCorrupt, "parse state: " + state.error().message);
  return std::move(*state);
}

AdapterResult<void> ensure_adapters_dir() {
  const std::filesystem::path dir = TRY(adapters_dir());
  // The data directory is made owner-only by its own helper; the adapters' directory below it
  // holds owner bindings and pairing codes, so it is owner-only too.
  std::error_code made = make_dir_all(dir.parent_path());
  // Runs only if the parent was made, so the message below describes the first step that failed.
  if (!made) made = fs::ensure_private_dir(dir);
  if (made) return adapter_failure(kIo, "create adapters dir: " + made.message());
  return {};
}

// Replaces the whole state. A caller that loaded it earlier without holding lock_adapter_state can
// overwrite a change made in between.
AdapterResult<void> save_adapter_state(std::string_view id, const AdapterState& state) {
  TRY(ensure_adapters_dir());
  const std::string text = write_adapter_state(state);
  const std::filesystem::path path = TRY(adapter_state_path(id));
  // Mode 0600 lets the owner alone read and write the file, which may contain a pairing code.
  auto written =
      fs::write_durable_steps(path, text, fs::DurableWrite{.temp_path = {}, .mode = 0600, .exclusive = true});
  if (!written) return adapter_failure(kIo, "write state: " + written.error().error.message());
  return {};
}

AdapterResult<std::vector<std::string>> list_adapter_ids() {
  const std::filesystem::path dir = TRY(adapters_dir());
  std::vector<std::string> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A directory that cannot be opened, such as one not created yet, means no adapters and is not
  // an error.
  if (ec) return ids;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // A failure partway through keeps the names gathered so far.
    if (ec) break;
    const std::string name = text::lossy_utf8(it->path().filename().native());
    if (name.size() < 5 || !name.ends_with(kAdapterSpecSuffix) || name.ends_with(kAdapterStateSuffix)) continue;
    // Cuts the five characters of ".json": "my-bot.json" has eleven, leaving the six of "my-bot".
    ids.push_back(name.substr(0, name.size() - kAdapterSpecSuffix.size()));
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Keeps a failing credential store apart from a store that works but has no entry, with a
// different message for each. The error is plain text, not an AdapterError.
std::expected<std::string, std::string> adapter_credential(std::string_view id) {
  const std::string service = adapter_credential_service(id);
  auto found = keyring_lookup(service, kAdapterCredentialAccount);
  if (!found) return std::unexpected(credential_store_error_text(found.error()));
  if (!found->found) return std::unexpected("no stored credential for adapter " + std::string(id));
  return std::move(found->secret);
}

// A missing adapter is reported as an unknown channel; other errors keep their own code and
// message.
ErrorRecord adapter_file_error(std::string_view id, const AdapterError& error) {
  if (error.code == kNotFound) return channels::unknown_channel_error(id);
  return {error.code, error.message};
}

// Gives each id its own mutex, created on first use, and returns it locked. Entries are never
// erased, so the raw pointer stays valid after the table guard is released. The guard is dropped
// before the wait on the adapter's mutex; otherwise a wait for one adapter would hold up lookups
// for the others. This covers threads of one process only.
std::unique_lock<std::mutex> lock_adapter_state(std::string_view id) {
  static std::mutex table_guard;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::mutex* lock = nullptr;
  {
    std::lock_guard guard(table_guard);
    auto found = locks.find(id);
    if (found == locks.end()) found = locks.emplace(std::string(id), std::make_unique<std::mutex>()).first;
    lock = found->second.get();
  }
  return std::unique_lock(*lock);
}

AdapterResult<AdaptersLock> lock_adapters() {
  static std::mutex adapters_guard;
  // The folder as a save would make it, so that a removal on a fresh home folder still answers
  // that nothing was there.
  TRY(ensure_adapters_dir());
  // The name does not end in ".json", so list_adapter_ids passes over it.
  const std::filesystem::path lock_path = TRY(adapters_dir()) / "adapters.lock";
  auto held = fs::lock_writer(adapters_guard, lock_path);
  if (!held) return adapter_failure(kIo, held.error().message);
  return std::move(*held);
}

// The callback runs with the adapter's mutex held, so it must not call this function or
// lock_adapter_state for the same id: the mutex is not recursive. If the load fails, the callback
// is not run and nothing is saved.
AdapterResult<AdapterState> update_adapter_state(std::string_view id,
                                                 const std::function<void(AdapterState&)>& change) {
  const std::filesystem::path spec = TRY(adapter_spec_path(id));
  const auto held = lock_adapter_state(id);
  std::error_code ec;
  // Checked under the lock so that no state is written for an adapter without a spec. A failed
  // file query also counts as not found.
  if (!std::filesystem::is_regular_file(spec, ec)) return adapter_failure(kNotFound, "no adapter named " + std::string(id));
  AdapterState state = TRY(load_adapter_state(id));
  change(state);
  TRY(save_adapter_state(id, state));
  return state;
}

}  // namespace orrivel::channel_adapters
