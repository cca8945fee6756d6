/*
 * Walks the folders of saved artifacts on disk and turns each file found into an entry with its
 * size, time and a one-line headline. The command handler passes an optional kind to
 * list_self_healing_entries, which runs walk_kind once per folder, collects the entries in one
 * vector and sorts them at the end. For each file walk_kind asks headline_of, which reads a
 * bounded amount and leaves the choice of line to entry_headline. Nothing is kept between calls,
 * so every listing reads the disk again. The two JSON functions only reshape a finished list.
 */
#include "bridge/self_healing.h"
#include "bridge/self_healing/internal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "bridge/fsutil.h"
#include "bridge/paths.h"
#include "bridge/text.h"
#include "lib/core/commands.h"

namespace orrivel::self_healing {
namespace {

namespace fsys = std::filesystem;

// A headline is one line of a prompt or a script header; a file larger than this is not one the
// save path wrote and gets no headline.
constexpr std::uint64_t kMaxHeadlineSourceBytes = 4 << 20;
constexpr std::size_t kHeadlineScalars = 120;

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// "key: value" front matter, passed over unless the key is "description".
bool is_key_line(std::string_view line) {
  // "priority: 50" is a key line; "Use this: now" is not, because of the space before its colon,
  // and neither is ": x", which has no key. A body line such as "Note: run daily" has the same
  // shape and is passed over too.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), is_key_char);
}

// A file that cannot be read, or is over the limit, still gets its entry, with the placeholder as
// headline; one bad file does not fail the listing.
std::string headline_of(const fsys::path& file) {
  auto bytes = fs::read_file_bounded(file, kMaxHeadlineSourceBytes);
  if (!bytes) return "(no body)";
  return entry_headline(*bytes);
}

std::int64_t modified_unix(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec; }

// The entries of one directory in the order the system lists them.
Status walk_kind(const fsys::path& dir, std::string_view kind, std::string_view source,
                 std::vector<SelfHealingEntry>& out) {
  struct stat st {};
  // A folder that is not there means nothing of this kind was saved yet, which is an empty result.
  // Once stat succeeds, a failing opendir is an error, for example when a plain file stands at
  // that path.
  if (::stat(dir.c_str(), &st) != 0) return {};
  std::unique_ptr<DIR, internal::DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) return fail(io_failed_error("read " + dir.string() + ": " + errno_text(errno)));
  const bool is_tool = kind == "tool";
  const char* listed_name = kind == "skill" ? "SKILL.md" : "AGENT.md";
  while (const dirent* item = ::readdir(handle.get())) {
    const std::string raw = item->d_name;
    // Drops "." and ".." along with hidden names. No saved artifact is lost by this, since the
    // name rule refuses a leading dot.
    if (raw.empty() || raw.front() == '.') continue;
    const fsys::path entry = dir / raw;
    struct stat entry_st {};
    // stat follows links, so a linked file or folder is judged by its target. An entry that
    // disappeared since readdir, or a link to nothing, is skipped.
    if (::stat(entry.c_str(), &entry_st) != 0) continue;
    fsys::path file = entry;
    if (is_tool) {
      if (!S_ISREG(entry_st.st_mode)) continue;
    } else {
      if (!S_ISDIR(entry_st.st_mode)) continue;
      file = entry / listed_name;
      // Overwrites the folder's stat on purpose: the size and time taken below must be those of
      // SKILL.md or AGENT.md. A folder without that file is not listed.
      if (::stat(file.c_str(), &entry_st) != 0) continue;
    }
    SelfHealingEntry listed;
    listed.kind = std::string(kind);
    // Only the displayed texts are made valid UTF-8. The file itself is opened through the path
    // built from the raw bytes, which a replaced character would no longer match.
    listed.name = text::lossy_utf8(raw);
    listed.path = text::lossy_utf8(file.string());
    listed.bytes = static_cast<std::uint64_t>(entry_st.st_size);
    listed.modifiedUnix = modified_unix(entry_st);
    listed.headline = headline_of(file);
    listed.source = std::string(source);
    out.push_back(std::move(listed));
  }
  return {};
}

}  // namespace

Status validate_artifact_name(std::string_view name) {
  // The length is in bytes. Refusing the empty name here is also what allows the later call of
  // front().
  if (name.empty() || name.size() > 64) return fail(invalid_request_error("name must be 1..=64 chars"));
  auto allowed = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  };
  // "/" is outside the set, so a name cannot add a path component when it is joined to a folder.
  if (!std::all_of(name.begin(), name.end(), allowed))
    return fail(invalid_request_error("name " + text::escape_debug(name) +
                                      " contains characters outside [A-Za-z0-9._-]"));
  if (name.front() == '.') return fail(invalid_request_error("name must not start with a dot (no hidden artifacts)"));
  return {};
}

std::string entry_headline(std::string_view content) {
  if (!text::is_valid_utf8(content)) return "(no body)";
  constexpr std::string_view kDescription = "description:";
  std::size_t start = 0;
  // The bound is inclusive so that text after the last line feed is looked at too; for that last
  // piece start becomes size + 1, which ends the loop. "# Title\n\nFormats code" skips two lines
  // and returns "Formats code".
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    std::string_view line = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? content.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.starts_with("---") || line.starts_with("# ") || line.starts_with("#!")) continue;
    // Must come before the is_key_line test: "description: x" is itself a key line and would
    // otherwise be passed over.
    if (line.starts_with(kDescription)) {
      while (line.starts_with(kDescription)) line.remove_prefix(kDescription.size());
      return std::string(text::trim(line));
    }
    if (is_key_line(line)) continue;
    return std::string(text::cut_scalars(line, kHeadlineScalars));
  }
  return "(no body)";
}

Result<std::vector<SelfHealingEntry>> list_self_healing_entries(std::optional<std::string_view> kind) {
  std::vector<std::string_view> kinds;
  if (!kind) kinds = {"skill", "tool", "agent"};
  else if (*kind == "skill" || *kind == "tool" || *kind == "agent") kinds = {*kind};
  else
    return fail(invalid_request_error("unknown kind " + text::escape_debug(*kind) +
                                      " (expected skill | tool | agent | omitted)"));
  std::vector<SelfHealingEntry> entries;
  for (std::string_view each : kinds) {
    const fsys::path data = TRY(ensure_state_dir());
    const char* dir = each == "skill" ? "skills" : each == "tool" ? "tools" : "agents";
    TRY(walk_kind(data / dir, each, "user", entries));
    if (each != "skill") continue;
    // Skills are the first kind walked, and these names are taken before the bundled walk, so the
    // set holds exactly the person's own skills.
    std::set<std::string> own;
    for (const SelfHealingEntry& entry : entries)
      if (entry.kind == "skill") own.insert(entry.name);
    // walk_kind appends straight to its output, so the bundled skills go into a vector of their
    // own and only those with an unused name are moved over.
    std::vector<SelfHealingEntry> bundled;
    TRY(walk_kind(data / "agent-runtime" / "workspace" / "skills", each, "bundled", bundled));
    for (SelfHealingEntry& entry : bundled)
      if (!own.contains(entry.name)) entries.push_back(std::move(entry));
  }
  // Runs over the merged list, so kinds and sources mix by time: a bundled skill at 200 comes
  // before a saved one at 100. Only equal times leave the person's own first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SelfHealingEntry& a, const SelfHealingEntry& b) { return a.modifiedUnix > b.modifiedUnix; });
  return entries;
}

// nlohmann::json objects order their keys alphabetically, whatever the order written here.
nlohmann::json self_healing_entries_json(const std::vector<SelfHealingEntry>& entries) {
  nlohmann::json artifacts = nlohmann::json::array();
  for (const SelfHealingEntry& entry : entries)
    artifacts.push_back({{"bytes", entry.bytes},
                         {"headline", entry.headline},
                         {"kind", entry.kind},
                         {"modifiedUnix", entry.modifiedUnix},
                         {"name", entry.name},
                         {"path", entry.path},
                         {"source", entry.source}});
  return {{"artifacts", std::move(artifacts)}};
}

// ordered_json keeps the order of insertion, so the order of the pairs below is the order in the
// output.
nlohmann::ordered_json self_healing_list_value(const std::vector<SelfHealingEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SelfHealingEntry& entry : entries)
    list.push_back({{"kind", entry.kind},
                    {"name", entry.name},
                    {"path", entry.path},
                    {"bytes", entry.bytes},
                    {"modifiedUnix", entry.modifiedUnix},
                    {"headline", entry.headline},
                    {"source", entry.source}});
  return list;
}

void register_self_healing_commands(commands::CommandRegistry& registry) {
  registry.add({"self_healing_list",
                {{"kind", commands::ArgType::string, true}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> commands::CommandResult {
                  std::optional<std::string> kind;
                  // An absent or null argument leaves the optional empty, which selects all three
                  // kinds. The text is copied into `kind`, which outlives the views taken from it
                  // during the call.
                  if (auto it = args.find("kind"); it != args.end() && it->is_string()) kind = it->get<std::string>();
                  auto entries = list_self_healing_entries(kind);
                  if (!entries) return std::unexpected(commands::CommandError(std::move(entries.error())));
                  return self_healing_list_value(*entries);
                }});
}

}  // namespace orrivel::self_healing
