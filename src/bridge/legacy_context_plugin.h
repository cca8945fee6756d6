// The retired context plug-in "brenic-context": at every start its directories are deleted and
// every trace of it (load paths, the plug-in entry, the two environment entries that pinned this
// executable for it) is stripped from the two configuration files the outside agent runtime may
// read. Nothing here starts or stops that runtime.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orrivel::legacy_context_plugin {

inline constexpr std::string_view kRetiredPluginId = "brenic-context";
// Looked up in this order.
inline constexpr std::string_view kPinKeys[] = {"ORRIVEL_STUDIO_BIN", "ORRIVEL_STUDIO_BIN_SHA256"};

// What one cull did; every list holds paths and keys as text.
struct PluginCullOutcome {
  std::vector<std::string> removed_dirs{};        // in deletion order, no repeats
  std::vector<std::string> deregistered_paths{};  // over both files, file order then array order
  std::vector<std::string> cleared_pins{};        // over both files
  std::vector<std::string> backups{};             // kept in the record, reported nowhere
  std::optional<std::string> config_error{};      // the last one met: "<file>: <message>"
  bool removed_config_entry = false;
  bool operator==(const PluginCullOutcome&) const = default;
};

// The two configuration files, in the order they are handled: the studio-managed copy in
// `~/.orrivel-studio/agent-runtime`, then the legacy runtime's own `~/.openclaw/openclaw.json`.
std::vector<std::filesystem::path> runtime_config_files(const std::filesystem::path& home);
// `~/.orrivel-studio/agent-runtime/plugins`.
std::filesystem::path plugin_root(const std::filesystem::path& home);

// One runtime configuration file: nullopt when it does not exist, else the parsed value, or the
// error text ("read: ...", "openclaw.json is not JSON: ...").
std::expected<std::optional<nlohmann::json>, std::string> read_runtime_config_json(const std::filesystem::path& path);

// Trailing "/" and "\" dropped, then what follows the last "/" or "\" (the whole text without one).
std::string_view last_path_component(std::string_view path);

// Whether one element of "/plugins/load/paths" stays: a string naming the plug-in (its last
// component exactly the identifier) is appended to `removed` and dropped; anything else stays.
bool collect_legacy_plugin_path(const nlohmann::json& element, std::vector<std::string>& removed);

// Deletes the plug-in's directories below the plug-in root and rewrites each file that names the
// plug-in, after a backup copy beside it. Never fails: problems end in `config_error` or on
// standard error ("[legacy-plugin] ...").
PluginCullOutcome cull_retired_context_plugin(const std::filesystem::path& home);

// The file a rewrite of `file` replaces: `file` itself, or, for a link to a regular file of this
// user (a dotfiles setup), that file, so the link stays and keeps reaching the legacy runtime
// (the backup still goes beside the link). Any other link: the one-line reason ("... is a link
// to ..., which is not a regular file owned by this user"), and the file is left as it is.
std::expected<std::filesystem::path, std::string> containment_write_target(const std::filesystem::path& file);

// A rewritten configuration file or its backup: written through `temp` (removed again when the
// write fails), 0600, flushed. Shared by the start-up containment's rewrites; the error is the
// step's own words, left to the caller to prefix.
struct ContainmentWriteError {
  enum class Step { write_temp, replace } step = Step::write_temp;
  std::string message{};
};
std::expected<void, ContainmentWriteError> write_containment_file(const std::filesystem::path& target,
                                                                  std::string_view bytes,
                                                                  const std::filesystem::path& temp);
// `<name>.<label>.<unix seconds>` beside `file` ("openclaw.json" stands in for a name that is not
// UTF-8), written 0600 from the bytes read; the error text of the failed write.
std::expected<std::filesystem::path, std::string> write_containment_backup(const std::filesystem::path& file,
                                                                           std::string_view label,
                                                                           std::string_view bytes);

// The file's bytes as UTF-8 text; the error text ("read: ...") otherwise. ENOENT is kept apart so
// that a caller can treat a missing file as absent.
struct RuntimeConfigText {
  bool missing = false;
  std::string bytes{};
};
std::expected<RuntimeConfigText, std::string> read_runtime_config_text(const std::filesystem::path& path);

}  // namespace orrivel::legacy_context_plugin
