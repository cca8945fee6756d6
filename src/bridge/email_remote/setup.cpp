// Turning the e-mail-in channel on and off, and the three app commands of the pages.
#include <array>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "bridge/channel_routing.h"
#include "bridge/email_remote.h"
#include "bridge/email_remote/internal.h"
#include "bridge/fsutil.h"
#include "bridge/microsoft_graph.h"
#include "bridge/secure_random.h"
#include "lib/core/commands.h"

namespace orrivel::email_remote {
namespace {

namespace stdfs = std::filesystem;

// A history file is a few kilobytes; anything far beyond is not one and stays.
constexpr std::uint64_t kPurgeReadCap = 4u << 20;

constexpr std::string_view kNotConnected =
    "Ask the user to complete Microsoft OAuth in Settings → Microsoft account. Email-in polls their own mailbox "
    "through that connection; once it is connected, call channels.connect for email-in again.";
constexpr std::string_view kNoAccountEmail =
    "Microsoft connection has no account email. Ask the user to reconnect it in Settings → Microsoft account, then "
    "call channels.connect for email-in again.";
constexpr std::string_view kAlreadyConfigured =
    "Email-in is already configured. Token rotation or owner replacement requires the existing exact-action settings "
    "boundary.";

bool is_email_history(const stdfs::path& entry) {
  // Symbolic links are refused: the walk judges and deletes only files of this directory.
  auto bytes = fs::read_file_bounded(entry, kPurgeReadCap, fs::FinalLink::refuse);
  if (!bytes) return false;
  auto file = channel_routing::read_channel_history_file(*bytes);
  return file && file->sessionId.starts_with("email:");
}

}  // namespace

std::string email_in_token_from_bytes(std::span<const std::uint8_t, kEmailInTokenLength> bytes) {
  std::string token;
  token.reserve(kEmailInTokenLength);
  for (const std::uint8_t byte : bytes) token.push_back(kEmailInTokenAlphabet[byte % kEmailInTokenAlphabet.size()]);
  return token;
}

namespace detail {

Result<std::string> connect_email_in_with(const std::function<void()>& start_poller) {
  // The keyring is read before the configuration's lock is taken: a change never waits on a child.
  const microsoft_graph::MicrosoftStatus microsoft = microsoft_graph::microsoft_connection_status();
  if (!microsoft.connected) return fail(invalid_error(std::string(kNotConnected)));
  if (!microsoft.accountEmail) return fail(upstream_error(std::string(kNoAccountEmail)));
  const std::string owner = *microsoft.accountEmail;

  std::string token;
  TRY(update_email_in_config(
      [&](EmailInConfig& config) -> Status {
        if (config.enabled || config.secretToken || config.ownerAddress)
          return fail(invalid_error(std::string(kAlreadyConfigured)));
        std::array<std::uint8_t, kEmailInTokenLength> bytes{};
        secure_random_bytes(bytes);
        token = email_in_token_from_bytes(bytes);
        config.enabled = true;
        config.secretToken = token;
        config.ownerAddress = owner;
        config.bindingGeneration = random_hex(16);
        return {};
      },
      UnreadableConfig::start_from_defaults));
  if (start_poller) start_poller();
  return token;
}

void purge_email_channel_histories(const std::function<void()>& while_locked) {
  const auto dir = channel_routing::channel_history_dir();
  if (!dir) return;
  std::lock_guard hold(channel_routing::channel_history_lock());
  std::vector<stdfs::path> entries;
  {
    std::error_code ec;
    stdfs::directory_iterator it(*dir, ec);
    if (ec) return;
    for (stdfs::directory_iterator end{}; it != end; it.increment(ec)) {
      if (ec) return;
      if (it->path().extension() == ".json") entries.push_back(it->path());
    }
    if (ec) return;
  }
  if (while_locked) while_locked();
  for (const stdfs::path& entry : entries) {
    if (!is_email_history(entry)) continue;
    std::error_code ignored;
    stdfs::remove(entry, ignored);
  }
}

}  // namespace detail

Result<std::string> connect_email_in() {
  return detail::connect_email_in_with([] { start(); });
}

Status email_in_disable() {
  // The purge's lock is released before the configuration's is taken: the two are never nested.
  detail::purge_email_channel_histories();
  TRY(update_email_in_config(
      [](EmailInConfig& config) -> Status {
        config.enabled = false;
        config.secretToken.reset();
        config.bindingGeneration.reset();
        return {};
      },
      UnreadableConfig::start_from_defaults));
  return {};
}

void register_email_remote_commands(commands::CommandRegistry& registry) {
  // Never fails: an unreadable configuration shows as switched off without a token.
  registry.add({"email_in_status", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return email_in_status_json(email_in_status_of());
                }});
  // The only place besides channels.connect where the token is ever shown.
  registry.add({"email_in_enable", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  return commands::Answer(TRY(connect_email_in()));
                }});
  registry.add({"email_in_disable", {},
                [](const nlohmann::json&, const commands::CommandContext&) -> Result<commands::Answer> {
                  TRY(email_in_disable());
                  return commands::Answer(true);
                }});
}

}  // namespace orrivel::email_remote
