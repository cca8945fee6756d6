// The snapshot commands' work: list what a snapshot could give back, restore chosen sections,
// dismiss a snapshot.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "bridge/agent/internal.h"
#include "bridge/agent/runtime_config.h"
#include "bridge/paths.h"
#include "bridge/text.h"

namespace orrivel::agent {
namespace {

using nlohmann::json;
using namespace detail;
namespace stdfs = std::filesystem;

// Lists configuration snapshots that hold top-level sections the live configuration lacks, copies
// chosen sections back, and moves unwanted snapshots aside. Listing recognises snapshots by file
// name prefix and compares their keys with the current file. Restoring and dismissing take a path
// from the caller, which checked_snapshot must accept before either one acts. Both restore and
// listing use missing_top_level_keys, so a section that is present now is neither offered nor
// overwritten.
constexpr std::size_t kPreviewBytes = 65536;

AgentError agent_error(const char* kind, std::string message) { return AgentError{kind, std::move(message), std::nullopt}; }

// The kind is the label reported in the listing; the suffix is what follows the prefix in the file
// name and is later read as a time stamp.
struct SnapshotName {
  std::string kind;
  std::string suffix;
};

// Two prefixes are recognised. Any other name gives nullopt, which keeps it out of the listing and
// makes checked_snapshot refuse it.
std::optional<SnapshotName> offered_snapshot(std::string_view name) {
  if (name.starts_with(kClobberedPrefix)) return SnapshotName{"clobbered", std::string(name.substr(kClobberedPrefix.size()))};
  if (name.starts_with(kPreHealPrefix)) return SnapshotName{"pre-heal", std::string(name.substr(kPreHealPrefix.size()))};
  return std::nullopt;
}

// A file that can't be read and one that can't be parsed give the same nullopt; use read_text and
// parse_config directly where the reason matters.
std::optional<json> read_json(const stdfs::path& path) {
  std::string error;
  auto text = read_text(path, error);
  if (!text) return std::nullopt;
  auto value = parse_config(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The snapshot a restore or dismissal may act on, as its canonical path: a regular file directly
// in the agent-runtime directory whose name the listing offers. The path as the page sent it is
// never used afterwards, so a link, a ".." or a later swap cannot redirect the action to the live
// configuration, the workspace or anything outside the directory.
struct CheckedSnapshot {
  stdfs::path dir;        // the agent-runtime directory as resolved, for the paths reported
  stdfs::path canonical;  // the snapshot file acted on
};

AgentResult<CheckedSnapshot> checked_snapshot(const std::string& received) {
  stdfs::path dir = TRY(agent_runtime_dir());
  std::error_code ec;
  // Both sides are made canonical, so the directory comparison below holds even when the state
  // directory is reached through a link.
  stdfs::path canonical_dir = stdfs::canonical(dir, ec);
  if (ec) return std::unexpected(agent_error("io", "canonicalize state dir: " + ec.message()));
  // The file must exist for this to succeed, so a missing snapshot is reported as "io" and not as
  // "invalid_path".
  stdfs::path canonical = stdfs::canonical(stdfs::path(received), ec);
  if (ec) return std::unexpected(agent_error("io", "canonicalize snapshot path: " + ec.message()));

  auto outside = [&] { return std::unexpected(agent_error("invalid_path", "snapshot path must live inside " + path_text(dir))); };
  stdfs::path given(received);
  // Compared component by component, so a name that merely contains two dots is not refused here.
  for (const auto& part : given)
    if (part == "..") return outside();
  struct stat st {};
  // Uses the path as given, because the canonical one has its links resolved already. lstat does
  // not follow a final link, so a link fails the regular-file test.
  if (::lstat(given.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return outside();
  // Equality with the parent, not a prefix test, also refuses files in subdirectories such as
  // .dismissed.
  if (canonical.parent_path() != canonical_dir) return outside();
  if (!offered_snapshot(canonical.filename().string())) return outside();
  return CheckedSnapshot{dir, canonical};
}

}  // namespace

// Compares presence, not values: current {a:1} against snapshot {a:2, b:3} gives only b. A key
// whose current value is null counts as present. If either side is not an object, the result is
// empty.
std::vector<std::string> missing_top_level_keys(const json& current, const json& snapshot) {
  std::vector<std::string> out;
  if (!current.is_object() || !snapshot.is_object()) return out;
  for (const auto& [key, _] : snapshot.items())
    if (!current.contains(key)) out.push_back(key);
  return out;  // a sorted map: already in byte order
}

// Turns the file name form of a time back into the usual one: "dayT03-04-05-678Z" becomes
// "dayT03:04:05.678Z", and "dayT03-04-05Z.2" becomes "dayT03:04:05Z.2". Text that doesn't fit the
// pattern is returned unchanged.
std::string saved_at_from_suffix(std::string_view suffix) {
  // A copy made when its second's name was already taken carries ".N" after the stamp.
  if (const size_t dot = suffix.rfind('.'); dot != std::string_view::npos && dot > 0 && suffix[dot - 1] == 'Z' &&
                                            dot + 1 < suffix.size() &&
                                            suffix.find_first_not_of("0123456789", dot + 1) == std::string_view::npos)
    return saved_at_from_suffix(suffix.substr(0, dot)) + std::string(suffix.substr(dot));
  std::string_view rest = suffix;
  bool zulu = false;
  // Several trailing Z characters collapse into one in the result.
  while (rest.ends_with('Z')) {
    rest.remove_suffix(1);
    zulu = true;
  }
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    size_t t = rest.find('T', at);
    parts.push_back(rest.substr(at, t == std::string_view::npos ? std::string_view::npos : t - at));
    if (t == std::string_view::npos) break;
    at = t + 1;
  }
  // Exactly one T is required; none gives one part and two give three.
  if (parts.size() != 2) return std::string(suffix);
  std::vector<std::string_view> pieces;
  for (size_t at = 0;;) {
    size_t d = parts[1].find('-', at);
    pieces.push_back(parts[1].substr(at, d == std::string_view::npos ? std::string_view::npos : d - at));
    if (d == std::string_view::npos) break;
    at = d + 1;
  }
  if (pieces.size() < 3) return std::string(suffix);
  std::string out = std::string(parts[0]) + "T" + std::string(pieces[0]) + ":" + std::string(pieces[1]) + ":" +
                    std::string(pieces[2]);
  // The fourth piece becomes the fraction; pieces after it are dropped.
  if (pieces.size() >= 4) out += "." + std::string(pieces[3]);
  if (zulu) out += "Z";
  return out;
}

// Text of exactly 65536 bytes is returned whole. The marker is added after the cut and reports the
// full size, so the result can exceed the limit.
std::string snapshot_preview(std::string_view text) {
  if (text.size() <= kPreviewBytes) return std::string(text);
  return std::string(text::cut_bytes(text, kPreviewBytes)) + "\n\u2026(truncated; " + std::to_string(text.size()) +
         " bytes total)";
}

AgentResult<nlohmann::ordered_json> list_recoverable_snapshots() {
  stdfs::path dir = TRY(agent_runtime_dir());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return out;
  // An unreadable live file is treated as an empty object, so all the top-level keys of a snapshot
  // count as missing and can still be shown.
  json current = read_json(dir / kRuntimeConfigName).value_or(json::object());

  struct Entry {
    std::string saved_at;
    nlohmann::ordered_json value;
  };
  std::vector<Entry> entries;
  // An error while stepping ends the loop but keeps the entries gathered so far.
  for (auto it = stdfs::directory_iterator(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto offered = offered_snapshot(name);
    // Only what a restore or a dismissal would accept: a link is not followed, even to show it.
    std::error_code link_ec;
    if (!offered || !stdfs::is_regular_file(it->symlink_status(link_ec))) continue;
    std::string error;
    auto text = read_text(it->path(), error);
    if (!text) continue;
    auto value = parse_config(*text);
    if (!value) continue;
    auto missing = missing_top_level_keys(current, *value);
    if (missing.empty()) continue;
    nlohmann::ordered_json entry;
    entry["path"] = path_text(it->path());
    entry["savedAt"] = saved_at_from_suffix(offered->suffix);
    entry["kind"] = offered->kind;
    entry["missingFromCurrent"] = missing;
    entry["previewBody"] = snapshot_preview(*text);
    // Constant because dismissed files are moved into a subdirectory, which this non-recursive
    // walk does not enter.
    entry["dismissed"] = false;
    // Braces evaluate left to right, so savedAt is copied out before the entry is moved.
    entries.push_back({entry["savedAt"].get<std::string>(), std::move(entry)});
  }
  // Newest first by plain string order, which matches time order when the stamps share one layout.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.saved_at > b.saved_at; });
  for (auto& e : entries) out.push_back(std::move(e.value));
  return out;
}

// Both files are read and parsed before anything is written, so a damaged one stops the restore
// with the live file untouched.
AgentResult<RestoreResult> restore_from_snapshot(const std::string& snapshot_path, const std::vector<std::string>& fields) {
  CheckedSnapshot checked = TRY(checked_snapshot(snapshot_path));
  const stdfs::path& snapshot = checked.canonical;
  const stdfs::path& dir = checked.dir;
  stdfs::path file = dir / kRuntimeConfigName;
  std::string error;
  auto current_text = read_text(file, error);
  if (!current_text) return std::unexpected(agent_error("io", "read current config: " + error));
  auto current = parse_config(*current_text);
  if (!current) return std::unexpected(agent_error("parse", "parse current config: " + current.error().message));
  auto snapshot_text = read_text(snapshot, error);
  if (!snapshot_text) return std::unexpected(agent_error("io", "read snapshot: " + error));
  auto value = parse_config(*snapshot_text);
  if (!value) return std::unexpected(agent_error("parse", "parse snapshot: " + value.error().message));

  auto target = live_config_target(file);
  if (!target) return std::unexpected(agent_error("io", "write merged config: " + target.error().message));
  // The backup must succeed before the live file is overwritten; its path is returned to the
  // caller.
  auto backup = write_config_snapshot(dir, kPreRestorePrefix, *current_text);
  if (!backup) return std::unexpected(agent_error("io", "write pre-restore safety backup: " + backup.error().message));
  RestoreResult result{0, path_text(*backup)};
  // Recomputed from the files as they are now, so a requested field that has since appeared in the
  // live configuration is skipped and not counted.
  for (const std::string& key : missing_top_level_keys(*current, *value)) {
    if (std::find(fields.begin(), fields.end(), key) == fields.end() || !current->is_object()) continue;
    (*current)[key] = (*value)[key];
    ++result.restored;
  }
  if (auto wrote = write_config_file(*target, config_text(*current)); !wrote)
    return std::unexpected(agent_error("io", "write merged config: " + wrote.error().message));
  return result;
}

AgentResult<void> dismiss_snapshot(const std::string& snapshot_path) {
  CheckedSnapshot checked = TRY(checked_snapshot(snapshot_path));
  const stdfs::path& snapshot = checked.canonical;
  stdfs::path dismissed = checked.dir / ".dismissed";
  // The directory has to exist before the rename, which does not create it.
  if (auto ec = make_dir_all(dismissed)) return std::unexpected(agent_error("io", "mkdir dismissed: " + ec.message()));
  std::error_code ec;
  stdfs::rename(snapshot, dismissed / snapshot.filename(), ec);
  if (ec) return std::unexpected(agent_error("io", "move snapshot to dismissed: " + ec.message()));
  return {};
}

}  // namespace orrivel::agent
