/*
 * Edits the configuration and service files of a legacy agent runtime so that it no longer
 * competes for this system's Telegram bot, then reports what changed. The start-up entry point
 * runs its steps one after another, each shielded from the others' exceptions. Containment first
 * culls the retired plug-in, then switches off matching Telegram readers, then cleans the service
 * environment folder. The last two steps fill one shared outcome, and the report reads it together
 * with the cull's own. Because the cull and the reader step may rewrite the same files, they must
 * run in sequence, each reading the text the other left.
 */
#include "bridge/legacy_gateway.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "bridge/audit.h"
#include "bridge/error.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/legacy_context_plugin.h"
#include "bridge/paths.h"
#include "bridge/telegram_remote.h"
#include "bridge/text.h"

namespace orrivel::legacy_gateway {
namespace {

namespace stdfs = std::filesystem;
using legacy_context_plugin::PluginCullOutcome;

constexpr std::string_view kOwnerNotice =
    "Housekeeping: another process on this machine was reading the same Telegram bot as I am. Two readers means each "
    "message goes to whichever one grabs it first, so I have switched the other one off. I am now the only one "
    "answering here.";
// Opens with a blank line because it is appended to the notice above as a second paragraph.
constexpr std::string_view kGmailParagraph =
    "\n\nOne thing that rode on it: the scheduled Gmail digest was delivered by that process, so it will stop "
    "arriving. Ask me to set it up again and I will run it natively.";

void gateway_log(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

std::string gateway_text(const stdfs::path& path) { return text::lossy_utf8(path.native()); }

// A missing key, the string "true" or the number 1 all count as false; only a JSON boolean true
// switches the callers on.
bool json_true(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The studio's own bot, by name; none when the configuration does not load or has no bot.
std::optional<std::string> studio_bot_username() {
  auto config = telegram_remote::load_config();
  if (!config) return std::nullopt;
  return config->botUsername;
}

// Switches off the reader of the studio's bot in one file's Telegram section. `section_flag`:
// a section without accounts is switched off as a whole (the studio-managed copy only).
bool switch_off_reader(nlohmann::json& config, std::string_view username, bool section_flag) {
  // Returns true only when it changed the value, which is what makes the caller write. Anything
  // already disabled is passed over, so a second run over its own result returns false and no new
  // backup or owner notice follows.
  const nlohmann::json::json_pointer at("/channels/telegram");
  if (!config.contains(at)) return false;
  nlohmann::json& section = config.at(at);
  if (!section.is_object() || !json_true(section, "enabled")) return false;
  auto accounts = section.find("accounts");
  if (accounts == section.end() || !accounts->is_object()) {
    // Without accounts there is no bot name to compare, so only the caller's flag decides whether
    // the section may be switched off.
    if (!section_flag) return false;
    section["enabled"] = false;
    return true;
  }
  // Both names are lower-cased, so "MyBot" in the file matches "mybot" in the studio's
  // configuration.
  const std::string wanted = text::ascii_lower(username);
  bool changed = false;
  bool another_reader = false;
  for (auto& [key, member] : accounts->items()) {
    (void)key;
    if (!json_true(member, "enabled")) continue;
    auto name = member.find("name");
    if (name != member.end() && name->is_string() && text::ascii_lower(name->get_ref<const std::string&>()) == wanted) {
      member["enabled"] = false;
      changed = true;
    } else {
      // An enabled account with no name, or with a name that is not a string, lands here too and
      // keeps the section on.
      another_reader = true;
    }
  }
  if (!changed) return false;
  // With one enabled account that matches, both the account and the section go off. With a second
  // enabled account for another bot, only the matching account does, and the other bot keeps its
  // reader.
  if (!another_reader) section["enabled"] = false;
  return true;
}

// One configuration file's reader step: whether it was rewritten, or the error text.
std::expected<bool, std::string> exclusive_reader_file(const stdfs::path& file, std::string_view username,
                                                       bool section_flag, bool& gmail) {
  // The file is read again here rather than passed on from the plug-in cull, which may just have
  // rewritten it; this step's backup therefore holds the text after the cull.
  auto text = legacy_context_plugin::read_runtime_config_text(file);
  if (!text) return std::unexpected(text.error());
  if (text->missing) return false;
  auto parsed = json::parse_strict(text->bytes);
  if (!parsed) return std::unexpected("not JSON: " + parsed.error().message);
  nlohmann::json config = std::move(*parsed);
  const nlohmann::json::json_pointer hook("/hooks/gmail");
  // An explicit null counts as no hook. The result stays local until the file has been handled, so
  // a file that ends in an error does not set the caller's flag.
  const bool file_gmail = config.contains(hook) && !config.at(hook).is_null();

  if (switch_off_reader(config, username, section_flag)) {
    // Before the backup, so that a link refused leaves nothing new beside it.
    auto target = legacy_context_plugin::containment_write_target(file);
    if (!target) return std::unexpected(target.error());
    auto backup = legacy_context_plugin::write_containment_backup(file, "pre-reader-exclusivity", text->bytes);
    if (!backup) return std::unexpected("backup: " + backup.error());
    stdfs::path temp = *target;
    // The extension differs from the plug-in cull's, so the two steps never share a temporary
    // name.
    temp.replace_extension("json.containment-tmp");
    if (auto wrote = legacy_context_plugin::write_containment_file(*target, json::dump_pretty(config), temp); !wrote) {
      const bool temp_step = wrote.error().step == legacy_context_plugin::ContainmentWriteError::Step::write_temp;
      return std::unexpected((temp_step ? "write temp: " : "replace: ") + wrote.error().message);
    }
    // Joined with "or" because the caller passes one flag for both files; a plain assignment would
    // let the second file erase what the first one showed.
    gmail = gmail || file_gmail;
    return true;
  }
  gmail = gmail || file_gmail;
  return false;
}

// Without a known bot name no file is touched, since there would be nothing to tell this system's
// reader from others.
void exclusive_readers(const stdfs::path& home, GatewayContainmentOutcome& outcome) {
  const std::optional<std::string> username = studio_bot_username();
  if (!username) return;
  const std::vector<stdfs::path> files = legacy_context_plugin::runtime_config_files(home);
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::error_code ec;
    // A failed look counts as absent, and so does a link whose target is gone; both are skipped
    // without a log line.
    if (!stdfs::exists(files[i], ec)) continue;
    // Only index 0, the studio-managed copy, may have a section without accounts switched off. An
    // error in one file is logged and the loop goes on to the next.
    auto done = exclusive_reader_file(files[i], *username, i == 0, outcome.gmail_hook_present);
    if (!done) gateway_log("[legacy-gateway] " + gateway_text(files[i]) + ": " + done.error());
    else if (*done) outcome.readers_disabled.push_back(gateway_text(files[i]));
  }
}

// Narrows a service file to its owner bits. The entry is opened without following a link, and a
// link is left alone: narrowing through it would change a file that may lie anywhere.
bool narrow_service_file(int dir_fd, const char* name) {
  // O_PATH needs no read permission on the file and does not open it for reading. Together with
  // O_NOFOLLOW it opens a link as the link itself instead of failing, which is why the link test
  // below is needed.
  const int fd = ::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  fs::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) return false;
  // Mode 0600 has no group or other bits and ends here, so a file that is already narrow is not
  // reported as changed.
  if ((st.st_mode & 077) == 0) return false;
  // The descriptor's own entry, so the file checked is the file changed.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // fchmod does not accept an O_PATH descriptor, hence the path under /proc. The mask keeps only
  // owner bits: 0644 becomes 0600 and 0755 becomes 0700.
  return ::chmod(self.c_str(), st.st_mode & 0700) == 0;
}

// The folder itself is opened without following a link, and every entry is then reached through
// that descriptor: a link at the folder's name leads somewhere else (a project folder, say),
// whose files are not this system's to delete or narrow.
void contain_service_env(const stdfs::path& home, GatewayContainmentOutcome& outcome) {
  const stdfs::path dir = service_env_dir(home);
  const int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The open also fails for a missing folder, which is normal and stays silent; the extra lstat is
  // there to give a link its own log line.
  if (raw < 0) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      gateway_log("[legacy-gateway] " + gateway_text(dir) + ": a link, left alone");
    return;
  }
  fs::UniqueFd dir_fd(raw);
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
  // dir_fd valid for the calls made relative to the folder and avoids closing one descriptor
  // twice.
  const int listed = ::dup(dir_fd.get());
  if (listed < 0) return;
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    ::close(listed);
    // When fdopendir fails it has not taken the duplicate over, so it is closed by hand before
    // leaving.
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const stdfs::path path = dir / name;
    struct stat st {};
    // Flags of 0 follow links, so an entry whose link target is missing is skipped here, as is a
    // name that is not valid UTF-8.
    if (::fstatat(dir_fd.get(), name.c_str(), &st, 0) != 0 || !text::is_valid_utf8(name)) continue;
    if (name.find(".env") == std::string::npos) continue;
    // "gateway.env.bak" is deleted, "gateway.env" falls through to the narrowing, and a name
    // without ".env" was passed over above. A directory with a matching name is not removed, since
    // unlinkat without AT_REMOVEDIR refuses it; that is logged.
    if (name.find(".env.") != std::string::npos) {
      // A link goes alone; its target is not this system's to delete.
      if (::unlinkat(dir_fd.get(), name.c_str(), 0) != 0) gateway_log("[legacy-gateway] " + name + ": " + errno_text(errno));
      else outcome.secrets_deleted.push_back(gateway_text(path));
      continue;
    }
    if (narrow_service_file(dir_fd.get(), name.c_str())) outcome.permissions_tightened.push_back(gateway_text(path));
  }
  ::closedir(listing);
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
nlohmann::json text_array(const std::vector<std::string>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

std::string telegram_error_debug(const telegram_remote::TelegramError& error) {
  return "TelegramError { kind: " + text::escape_debug(error.kind) + ", message: " + text::escape_debug(error.message) +
         ", retry_after: " + text::debug_option(error.retry_after) + " }";
}

void report_containment(const PluginCullOutcome& cull, const GatewayContainmentOutcome& gateway) {
  // Only completed changes count. A configuration error or a Gmail hook alone does not lead to a
  // report, though both are included once something else does.
  const bool nothing = cull.removed_dirs.empty() && cull.deregistered_paths.empty() && cull.cleared_pins.empty() &&
                       !cull.removed_config_entry && gateway.readers_disabled.empty() &&
                       gateway.secrets_deleted.empty() && gateway.permissions_tightened.empty();
  if (nothing) return;
  gateway_log("[legacy-gateway] contained the legacy runtime (plugin dirs=" + std::to_string(cull.removed_dirs.size()) +
              ", deregistered=" + std::to_string(cull.deregistered_paths.size()) +
              ", readers disabled=" + std::to_string(gateway.readers_disabled.size()) +
              ", secrets deleted=" + std::to_string(gateway.secrets_deleted.size()) +
              ", permissions tightened=" + std::to_string(gateway.permissions_tightened.size()) +
              "); restart: not supervised here");

  AuditEvent event;
  event.kind = "runtime.legacy_gateway_contained";
  event.severity = "warning";
  event.summary = "Contained the legacy gateway: plugin, bot exclusivity, credentials";
  event.surface = "startup";
  // Each inner pair starts with a string, which makes nlohmann build an object and not an array.
  // Both branches for configError are wrapped as JSON because the conditional needs one common
  // type.
  event.details = nlohmann::json{
      {"clearedPins", text_array(cull.cleared_pins)},
      {"configError", cull.config_error ? nlohmann::json(*cull.config_error) : nlohmann::json(nullptr)},
      {"deregisteredPaths", text_array(cull.deregistered_paths)},
      {"gatewayRestart", nullptr},
      {"gmailHookPresent", gateway.gmail_hook_present},
      {"permissionsTightened", text_array(gateway.permissions_tightened)},
      {"readersDisabled", text_array(gateway.readers_disabled)},
      {"removedConfigEntry", cull.removed_config_entry},
      {"removedDirectories", text_array(cull.removed_dirs)},
      {"secretsDeleted", text_array(gateway.secrets_deleted)},
  };
  (void)audit_log_append(std::move(event));

  // The owner hears only about a reader being switched off; plug-in and file clean-up stay in the
  // log and the audit event.
  if (gateway.readers_disabled.empty()) return;
  std::string notice(kOwnerNotice);
  if (gateway.gmail_hook_present) notice += kGmailParagraph;
  if (auto sent = telegram_remote::send_telegram_for_channel(notice); !sent)
    gateway_log("[legacy-gateway] could not notify the owner: " + telegram_error_debug(sent.error()));
}

// Whatever one step throws stays in that step: the next one still runs.
template <class F>
void startup_step(std::string_view name, F&& step) {
  // The second handler catches thrown values not derived from std::exception, which carry no
  // message to print; without it they would end the remaining steps.
  try {
    step();
  } catch (const std::exception& e) {
    gateway_log("[legacy-gateway] " + std::string(name) + " failed: " + e.what());
  } catch (...) {
    gateway_log("[legacy-gateway] " + std::string(name) + " failed");
  }
}

}  // namespace

std::filesystem::path service_env_dir(const std::filesystem::path& home) { return home / ".openclaw" / "service-env"; }

// The cull must finish before the reader step reads the same files, or one rewrite could undo the
// other. The report comes last because it needs both outcomes.
void contain_legacy_gateway(const std::filesystem::path& home) {
  const PluginCullOutcome cull = legacy_context_plugin::cull_retired_context_plugin(home);
  GatewayContainmentOutcome gateway;
  exclusive_readers(home, gateway);
  contain_service_env(home, gateway);
  report_containment(cull, gateway);
}

void rotate_weak_entropy_pairings() {
  if constexpr (!kWeakEntropyRotationEnabled) return;
}

void run_startup_containment() {
  startup_step("containment", [] {
    if (auto home = home_dir()) contain_legacy_gateway(*home);
  });
  startup_step("weak-entropy rotation", [] { rotate_weak_entropy_pairings(); });
  startup_step("legacy adoption", [] {
    const telegram_remote::LegacyAdoptionOutcome outcome = telegram_remote::adopt_legacy_telegram_bot();
    if (auto line = telegram_remote::legacy_adoption_line(outcome)) std::fputs(line->c_str(), stderr);
  });
  // Runs after the containment has had its chance to switch off the competing reader, and still
  // runs if that step threw.
  startup_step("telegram start", [] { telegram_remote::start(); });
}

}  // namespace orrivel::legacy_gateway
