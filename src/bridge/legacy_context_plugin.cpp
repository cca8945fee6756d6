/*
 * Finds a retired plug-in through two JSON configuration files, deletes its directories below one
 * root, then strips its traces from those files. The work runs in two passes: the first gathers
 * candidate paths from both files and deletes those that pass the checks, the second rewrites each
 * file. That order matters, because the rewrite drops the load paths the first pass reads. One
 * outcome record travels through both passes and collects what was done and the latest error. The
 * reading, backup and writing helpers are exported and keep no state, so other rewrites of the
 * same files can share them.
 */
#include "bridge/legacy_context_plugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "bridge/agent/runtime_config.h"
#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/text.h"

namespace orrivel::legacy_context_plugin {
namespace {

namespace stdfs = std::filesystem;

// The configuration files are this system's and the legacy runtime's own; nothing legitimate
// comes near this size, and a cap keeps a hostile file from exhausting memory.
constexpr std::uint64_t kCullMaxConfigBytes = 64ull << 20;

// The newline is joined on first so that the whole line goes out in one fputs call and another
// thread's output cannot land inside it.
void cull_log(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

std::string cull_text(const stdfs::path& path) { return text::lossy_utf8(path.native()); }

// Component-wise: every component of `base` starts `path`, in order.
bool cull_is_under_or_at(const stdfs::path& path, const stdfs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// Two equal paths have the relative path ".", so the root itself fails this test; without it, a
// load path naming the root could get past the lexical check.
bool cull_is_strictly_under(const stdfs::path& path, const stdfs::path& base) {
  return cull_is_under_or_at(path, base) && path.lexically_relative(base) != ".";
}

bool cull_has_dot_component(const stdfs::path& path) {
  for (const stdfs::path& part : path)
    if (part == "." || part == "..") return true;
  return false;
}

std::string without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Whether the candidate may be deleted: lexically below the root, no "." or ".." on the way (a
// load path comes from a file another program writes, and must not choose what is deleted
// elsewhere), its parent really inside the root once links are resolved, and a directory.
bool cull_deletable(const std::string& candidate, const stdfs::path& root) {
  // With a trailing "/" the last component would be empty and parent_path() would give the
  // candidate itself, so the parent check below would look at the wrong directory.
  const stdfs::path path(without_trailing_slashes(candidate));
  if (!path.is_absolute() || cull_has_dot_component(path)) return false;
  if (!cull_is_strictly_under(path, root)) return false;
  std::error_code ec;
  // The root is resolved too, since the home directory may itself be reached through a link;
  // comparing a resolved parent with an unresolved root would then refuse good candidates.
  const stdfs::path real_root = stdfs::canonical(root, ec);
  if (ec) return false;
  // Only the parent is resolved. The last component may be a link, and that link is what gets
  // removed, so its target must not decide the answer. For <root>/brenic-context the parent is the
  // root itself, which is why "at" is enough here.
  const stdfs::path real_parent = stdfs::canonical(path.parent_path(), ec);
  if (ec || !cull_is_under_or_at(real_parent, real_root)) return false;
  // This follows links, so a link to a directory passes and cull_remove then takes the link alone.
  // A missing path or a failed look gives false.
  return stdfs::is_directory(path, ec);
}

// A link at the candidate is removed alone, whatever it leads to.
std::error_code cull_remove(const std::string& candidate) {
  // lstat on a path ending in "/" looks through a link to its directory, so the link test below
  // needs the slashes gone.
  const stdfs::path path(without_trailing_slashes(candidate));
  std::error_code ec;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    stdfs::remove(path, ec);
    return ec;
  }
  // remove_all does not follow links it meets inside the tree, and a path that has already
  // vanished is not an error.
  stdfs::remove_all(path, ec);
  return ec;
}

// Each call overwrites the one before, and nothing clears the field: an error in the first file
// survives a clean second file, while an error in the second replaces it.
void cull_note_error(PluginCullOutcome& outcome, const stdfs::path& file, const std::string& message) {
  outcome.config_error = cull_text(file) + ": " + message;
}

// The candidates of one file's load paths.
void cull_collect_candidates(const nlohmann::json& config, std::vector<std::string>& candidates) {
  // Only gathers, without judging where a path leads. A load path outside the plug-in root is
  // refused later by cull_deletable, yet cull_rewrite still drops it from the configuration.
  const nlohmann::json::json_pointer at("/plugins/load/paths");
  if (!config.contains(at) || !config.at(at).is_array()) return;
  for (const nlohmann::json& element : config.at(at))
    if (element.is_string() && last_path_component(element.get_ref<const std::string&>()) == kRetiredPluginId)
      candidates.push_back(element.get<std::string>());
}

// Reads the file afresh, edits the parsed copy in memory, and touches the disk only when something
// was found. The order is target, backup, write; a failure at any of them ends the work on this
// file with the error noted.
void cull_rewrite(const stdfs::path& file, PluginCullOutcome& outcome) {
  auto text = read_runtime_config_text(file);
  if (!text) return cull_note_error(outcome, file, text.error());
  if (text->missing) return;
  auto parsed = json::parse_strict(text->bytes);
  if (!parsed) return cull_note_error(outcome, file, "openclaw.json is not JSON: " + parsed.error().message);
  nlohmann::json config = std::move(*parsed);

  std::vector<std::string> removed_paths;
  const nlohmann::json::json_pointer paths_at("/plugins/load/paths");
  if (config.contains(paths_at) && config.at(paths_at).is_array()) {
    // Kept elements move into a new array in their old order, so nothing is erased from the array
    // while it is being walked.
    nlohmann::json kept = nlohmann::json::array();
    for (nlohmann::json& element : config.at(paths_at))
      if (collect_legacy_plugin_path(element, removed_paths)) kept.push_back(std::move(element));
    config.at(paths_at) = std::move(kept);
  }
  const nlohmann::json::json_pointer entries_at("/plugins/entries");
  // The type checks come before the lookup by key, so an "entries" value that is not an object
  // counts as no entry and the erase further down never meets a wrong type.
  const bool entry = config.contains(entries_at) && config.at(entries_at).is_object() &&
                     config.at(entries_at).contains(kRetiredPluginId);
  std::vector<std::string> pins;
  if (config.contains("env") && config["env"].is_object())
    for (std::string_view key : kPinKeys)
      if (config["env"].contains(key)) pins.emplace_back(key);
  // A file without traces is left untouched, with no backup, so repeated starts do not pile up
  // copies.
  if (removed_paths.empty() && !entry && pins.empty()) return;

  // Before the backup, so that a link refused leaves nothing new beside it.
  auto target = containment_write_target(file);
  if (!target) {
    cull_log("[legacy-plugin] " + cull_text(file) + ": " + target.error());
    return cull_note_error(outcome, file, target.error());
  }
  // The backup takes the bytes as read, not the parsed value: nlohmann::json sorts object keys, so
  // the original order and layout survive only there.
  auto backup = write_containment_backup(file, "pre-context-plugin-cull", text->bytes);
  if (!backup) return cull_note_error(outcome, file, "backup: " + backup.error());
  outcome.backups.push_back(cull_text(*backup));

  if (entry) config.at(entries_at).erase(std::string(kRetiredPluginId));
  for (const std::string& key : pins) config["env"].erase(key);
  const std::string bytes = json::dump_pretty(config);
  // Built from the resolved target, so for a linked configuration the temporary file lies beside
  // the real file. For openclaw.json the name becomes openclaw.json.cull-tmp.
  stdfs::path temp = *target;
  temp.replace_extension("json.cull-tmp");
  if (auto wrote = write_containment_file(*target, bytes, temp); !wrote) {
    const bool temp_step = wrote.error().step == ContainmentWriteError::Step::write_temp;
    return cull_note_error(outcome, file,
                           (temp_step ? "write temp config: " : "replace openclaw.json: ") + wrote.error().message);
  }
  // Recorded only once the write has succeeded, so these lists never claim an edit that did not
  // reach the disk. The backup was recorded earlier and stays listed even if the write failed.
  outcome.deregistered_paths.insert(outcome.deregistered_paths.end(), removed_paths.begin(), removed_paths.end());
  if (entry) outcome.removed_config_entry = true;
  outcome.cleared_pins.insert(outcome.cleared_pins.end(), pins.begin(), pins.end());
}

}  // namespace

// The order is relied on elsewhere: the gateway's reader step treats index 0 as the studio-managed
// copy and handles it more strictly.
std::vector<std::filesystem::path> runtime_config_files(const std::filesystem::path& home) {
  return {home / ".orrivel-studio" / "agent-runtime" / "openclaw.json", home / ".openclaw" / "openclaw.json"};
}

std::filesystem::path plugin_root(const std::filesystem::path& home) {
  return home / ".orrivel-studio" / "agent-runtime" / "plugins";
}

std::expected<RuntimeConfigText, std::string> read_runtime_config_text(const std::filesystem::path& path) {
  auto bytes = fs::read_file_bounded(path, kCullMaxConfigBytes);
  if (!bytes) {
    // Only a file that does not exist counts as missing; a permission error or another read
    // failure is reported, so it is not mistaken for nothing to do.
    if (bytes.error() == std::errc::no_such_file_or_directory) return RuntimeConfigText{.missing = true};
    return std::unexpected("read: " + bytes.error().message());
  }
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string("read: stream did not contain valid UTF-8"));
  return RuntimeConfigText{.missing = false, .bytes = std::move(*bytes)};
}

std::expected<std::optional<nlohmann::json>, std::string> read_runtime_config_json(const std::filesystem::path& path) {
  auto text = read_runtime_config_text(path);
  if (!text) return std::unexpected(text.error());
  if (text->missing) return std::optional<nlohmann::json>{};
  auto parsed = json::parse_strict(text->bytes);
  if (!parsed) return std::unexpected("openclaw.json is not JSON: " + parsed.error().message);
  // A file holding just the JSON value null gives a filled optional with a null inside, which
  // stays distinct from the empty optional of a missing file.
  return std::optional<nlohmann::json>(std::move(*parsed));
}

std::string_view last_path_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // "/x/brenic-context//" gives "brenic-context", as does "x\brenic-context\"; text made only of
  // separators gives an empty view. The result points into the caller's text and must not outlive
  // it.
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool collect_legacy_plugin_path(const nlohmann::json& element, std::vector<std::string>& removed) {
  if (!element.is_string()) return true;
  const std::string& text = element.get_ref<const std::string&>();
  if (last_path_component(text) != kRetiredPluginId) return true;
  removed.push_back(text);
  return false;
}

std::expected<std::filesystem::path, std::string> containment_write_target(const std::filesystem::path& file) {
  auto target = agent::live_config_target(file);
  if (!target) return std::unexpected(target.error().message);
  return std::move(*target);
}

std::expected<void, ContainmentWriteError> write_containment_file(const std::filesystem::path& target,
                                                                  std::string_view bytes,
                                                                  const std::filesystem::path& temp) {
  auto wrote = fs::write_durable_steps(target, bytes, fs::DurableWrite{.temp_path = temp, .mode = 0600, .exclusive = true});
  if (wrote) return {};
  // The temporary file holds the whole new text, tokens included: it never stays behind.
  std::error_code ignored;
  // The clean-up has an error code of its own, so a failed removal cannot replace the write error
  // returned below.
  stdfs::remove(wrote.error().temp_path, ignored);
  const bool temp_step = wrote.error().step == fs::DurableWriteFailure::Step::write;
  return std::unexpected(ContainmentWriteError{
      .step = temp_step ? ContainmentWriteError::Step::write_temp : ContainmentWriteError::Step::replace,
      .message = wrote.error().error.message()});
}

std::expected<std::filesystem::path, std::string> write_containment_backup(const std::filesystem::path& file,
                                                                           std::string_view label,
                                                                           std::string_view bytes) {
  std::string base = file.filename().native();
  if (!text::is_valid_utf8(base)) base = "openclaw.json";
  // The label keeps apart backups made by different steps in the same second, for example
  // openclaw.json.pre-context-plugin-cull.1700000000.
  const stdfs::path backup = file.parent_path() / (base + "." + std::string(label) + "." + std::to_string(now_secs()));
  auto wrote = fs::write_durable_steps(backup, bytes, fs::DurableWrite{.mode = 0600});
  if (!wrote) {
    std::error_code ignored;
    stdfs::remove(wrote.error().temp_path, ignored);
    return std::unexpected(wrote.error().error.message());
  }
  return backup;
}

PluginCullOutcome cull_retired_context_plugin(const std::filesystem::path& home) {
  PluginCullOutcome outcome;
  const stdfs::path root = plugin_root(home);
  const std::vector<stdfs::path> files = runtime_config_files(home);

  // The default location is a candidate even when neither file can be read or names it.
  std::vector<std::string> candidates{cull_text(root / kRetiredPluginId)};
  for (const stdfs::path& file : files) {
    auto read = read_runtime_config_json(file);
    if (!read) cull_note_error(outcome, file, read.error());
    else if (*read) cull_collect_candidates(**read, candidates);
  }

  for (const std::string& candidate : candidates) {
    // Both files may list the same path. Only successful removals are remembered, so a path that
    // failed is tried again if it is listed twice.
    if (std::find(outcome.removed_dirs.begin(), outcome.removed_dirs.end(), candidate) != outcome.removed_dirs.end())
      continue;
    if (!cull_deletable(candidate, root)) continue;
    // A failed deletion is only logged; the remaining candidates and both rewrites still go ahead.
    if (std::error_code ec = cull_remove(candidate)) {
      cull_log("[legacy-plugin] could not remove " + candidate + ": " + ec.message());
      continue;
    }
    outcome.removed_dirs.push_back(candidate);
  }

  for (const stdfs::path& file : files) cull_rewrite(file, outcome);
  return outcome;
}

}  // namespace orrivel::legacy_context_plugin
