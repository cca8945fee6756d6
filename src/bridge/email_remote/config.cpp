// The e-mail-in configuration file: its strict reader and exact writer, the one lock over every
// save and read-change-save, the status of the pages and the owner binding.
#include <exception>
#include <mutex>
#include <string>

#include "bridge/channel_bridge.h"
#include "bridge/clock.h"
#include "bridge/email_remote.h"
#include "bridge/file_lock.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/microsoft_graph.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::email_remote {
namespace {

// Far above any real configuration; a file beyond it is not one.
constexpr std::uint64_t kEmailConfigMaxBytes = 1ull << 20;

// Held around every save and from the read to the rename of every change: the poller's
// switch-off, the set-up, the disable and the migration all write the same file. Never destroyed:
// the poller's thread may still save while the process ends.
std::mutex& email_config_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

// A writer's hold on the file: this process's mutex, then a flock on "config.lock" beside it, so
// a driver updating it beside the application takes turns with it. The path comes first, so a
// missing home folder is still the answer without one (the caller resolves the path first).
Result<fs::WriterLock> hold_email_config(const std::filesystem::path& path) {
  return fs::lock_writer(email_config_lock(), path.parent_path() / "config.lock");
}

Result<std::optional<std::string>> read_email_optional(const nlohmann::json& doc, std::string_view key) {
  json::OptionalField<std::string> field = TRY(json::read_optional_field<std::string>(doc, key));
  return std::move(field.value);
}

Result<EmailInConfig> read_email_record(const nlohmann::json& doc) {
  if (!doc.is_object()) return fail(json::invalid_type_error(doc, "struct EmailInConfig"));
  EmailInConfig c;
  c.enabled = TRY(json::read_field<bool>(doc, "enabled"));
  c.secretToken = TRY(read_email_optional(doc, "secretToken"));
  c.ownerAddress = TRY(read_email_optional(doc, "ownerAddress"));
  c.bindingGeneration = TRY(read_email_optional(doc, "bindingGeneration"));
  c.createdAt = TRY(json::read_field<std::uint64_t>(doc, "createdAt"));
  c.updatedAt = TRY(json::read_field<std::uint64_t>(doc, "updatedAt"));
  return c;
}

nlohmann::ordered_json email_nullable(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

bool email_needs_generation(const EmailInConfig& config) {
  return config.enabled && config.secretToken && config.ownerAddress && !config.bindingGeneration;
}

// The file as it stands at `path`: the default record when there is none.
Result<EmailInConfig> read_email_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return EmailInConfig{};
  auto bytes = fs::read_file_bounded(path, kEmailConfigMaxBytes);
  if (!bytes) return fail(io_error("read config: " + channel_bridge::os_error_text(bytes.error())));
  return parse_email_in_config(*bytes);
}

Status email_save_holding_lock(EmailInConfig& config) {
  config.updatedAt = now_secs();
  if (config.createdAt == 0) config.createdAt = config.updatedAt;
  const std::filesystem::path path = TRY(email_in_config_path());
  std::string bytes;
  try {
    bytes = serialize_email_in_config(config);
  } catch (const std::exception& e) {
    return fail(io_error(std::string("encode: ") + e.what()));
  }
  return channel_bridge::write_bridge_config(path, bytes);
}

// The read with its migration, for a caller that holds the lock.
Result<EmailInConfig> email_load_holding_lock(const std::filesystem::path& path) {
  EmailInConfig config = TRY(read_email_file(path));
  if (email_needs_generation(config)) {
    config.bindingGeneration = random_hex(16);
    TRY(email_save_holding_lock(config));
  }
  return config;
}

}  // namespace

Result<std::filesystem::path> email_in_config_path() { return channel_bridge::bridge_config_path("email-in"); }

std::string serialize_email_in_config(const EmailInConfig& c) {
  nlohmann::ordered_json out;
  out["enabled"] = c.enabled;
  out["secretToken"] = email_nullable(c.secretToken);
  out["ownerAddress"] = email_nullable(c.ownerAddress);
  out["bindingGeneration"] = email_nullable(c.bindingGeneration);
  out["createdAt"] = c.createdAt;
  out["updatedAt"] = c.updatedAt;
  return json::dump_pretty(out);
}

Result<EmailInConfig> parse_email_in_config(std::string_view bytes) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return fail(io_error("parse config: " + doc.error().message));
  auto config = read_email_record(*doc);
  if (!config) return fail(io_error("parse config: " + config.error().message));
  return std::move(*config);
}

Result<EmailInConfig> load_config() {
  const std::filesystem::path path = TRY(email_in_config_path());
  EmailInConfig config = TRY(read_email_file(path));
  if (!email_needs_generation(config)) return config;
  // Minted under the lock from a fresh read, so a concurrent change is neither lost nor given a
  // second generation.
  const fs::WriterLock hold = TRY(hold_email_config(path));
  return email_load_holding_lock(path);
}

Status save_email_in_config(EmailInConfig& config) {
  const std::filesystem::path path = TRY(email_in_config_path());
  const fs::WriterLock hold = TRY(hold_email_config(path));
  return email_save_holding_lock(config);
}

Result<EmailInConfig> update_email_in_config(const EmailInConfigChange& change, UnreadableConfig unreadable) {
  const std::filesystem::path path = TRY(email_in_config_path());
  const fs::WriterLock hold = TRY(hold_email_config(path));
  auto loaded = email_load_holding_lock(path);
  if (!loaded && unreadable == UnreadableConfig::refuse) return fail(loaded.error());
  EmailInConfig config = loaded ? std::move(*loaded) : EmailInConfig{};
  TRY(change(config));
  TRY(email_save_holding_lock(config));
  return config;
}

EmailInStatus email_in_status_of() {
  const EmailInConfig config = load_config().value_or(EmailInConfig{});
  EmailInStatus status;
  status.enabled = config.enabled;
  status.ownerAddress = config.ownerAddress;
  status.hasToken = config.secretToken.has_value();
  status.microsoftConnected = microsoft_graph::microsoft_connection_status().connected;
  return status;
}

nlohmann::ordered_json email_in_status_json(const EmailInStatus& status) {
  nlohmann::ordered_json out;
  out["enabled"] = status.enabled;
  out["ownerAddress"] = email_nullable(status.ownerAddress);
  out["hasToken"] = status.hasToken;
  out["microsoftConnected"] = status.microsoftConnected;
  return out;
}

Result<std::optional<OwnerBinding>> email_owner_binding() {
  const EmailInConfig config = TRY(load_config());
  if (!config.enabled || !config.secretToken || !config.ownerAddress || !config.bindingGeneration)
    return std::optional<OwnerBinding>();
  const std::string principal = "email:" + text::ascii_lower(text::trim(*config.ownerAddress));
  return std::optional<OwnerBinding>(OwnerBinding{principal, *config.bindingGeneration});
}

}  // namespace orrivel::email_remote
