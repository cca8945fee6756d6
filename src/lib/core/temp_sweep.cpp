/*
 * Removes temporary files that interrupted writes left behind. temp_sweep_dirs() lists the folders
 * below the state directory, with the extra names to look for in each, and sweep_stale_temps()
 * deletes an entry only if its name fits a known pattern, it is a regular file of the effective
 * user, and it was last modified before the given time. The folder of the running AppImage is
 * swept as well, for the updater's leftovers. A writer with a new naming scheme needs its pattern
 * added to the name tests or to a folder's earlier names.
 */
#include "lib/core/temp_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "bridge/codec.h"
#include "bridge/fsutil.h"
#include "bridge/paths.h"
#include "lib/core/shell_updater.h"

namespace orrivel::setup {
namespace {

namespace stdfs = std::filesystem;

// Taken during static initialisation, ahead of the work done from main, so as a cutoff it divides
// files of earlier runs from those of this one.
const std::chrono::system_clock::time_point g_process_start = std::chrono::system_clock::now();

bool all_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The part after the last "." of `s` and what comes before it; false without a "." or with an
// empty front.
bool split_last(std::string_view s, std::string_view& front, std::string_view& last) {
  const std::size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  front = s.substr(0, dot);
  last = s.substr(dot + 1);
  return true;
}

// ".<name>.<suffix>.tmp" with a suffix that `suffix_ok` accepts, as the hidden writers name them.
template <class F>
bool hidden_tmp(std::string_view name, F suffix_ok) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  name.remove_prefix(1);
  name.remove_suffix(4);
  return suffix_ok(name);
}

}  // namespace

bool is_own_temp_name(std::string_view name) {
  // Uses the last ".tmp-" and wants something before it: "config.json.tmp-" followed by 16
  // lowercase hex digits passes. A name that fails here can still pass as the hidden form below.
  if (const std::size_t at = name.rfind(".tmp-"); at != std::string_view::npos && at > 0) {
    const std::string_view tail = name.substr(at + 5);
    if (tail.size() == 16 && all_hex(tail)) return true;
  }
  return hidden_tmp(name, [](std::string_view rest) {
    std::string_view front, last;
    if (!split_last(rest, front, last)) return false;
    // A uuid after the name, and before it the pid when the writer adds one (the name itself
    // may hold dots, so either form ends the same way).
    return (last.size() == 12 && all_hex(last)) || is_lower_hyphenated_uuid(last);
  });
}

bool is_history_temp_name(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  auto digits_at_end = [&](std::string_view& rest) {
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view tail = rest.substr(dot + 1);
    if (tail.empty() || !std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    rest = rest.substr(0, dot);
    return true;
  };
  // Each call cuts one number off the name in place: "chat.412.7" becomes "chat.412" and then
  // "chat". "chat.7.tmp" holds only one number, so the second call fails.
  return digits_at_end(name) && digits_at_end(name) && !name.empty();
}

bool is_earlier_temp_name(std::string_view name, const std::vector<std::string>& earlier_names) {
  // A "#" in the pattern stands for one lowercase hex digit and any other character for itself.
  // The lengths must agree too, so "st_" with twelve "#" and ".tmp" matches "st_0a1b2c3d4e5f.tmp"
  // but nothing longer.
  auto same = [](char got, char want) { return want == '#' ? all_hex(std::string_view(&got, 1)) : got == want; };
  return std::any_of(earlier_names.begin(), earlier_names.end(), [&](std::string_view earlier) {
    return std::equal(name.begin(), name.end(), earlier.begin(), earlier.end(), same);
  });
}

bool is_update_temp_name(std::string_view name, std::string_view image_name) {
  // An empty image name means that no AppImage was found, and then nothing matches.
  if (image_name.empty() || !name.starts_with('.')) return false;
  name.remove_prefix(1);
  if (!name.starts_with(image_name)) return false;
  name.remove_prefix(image_name.size());
  if (!name.starts_with(".update-")) return false;
  name.remove_prefix(8);
  return name.size() == 16 && all_hex(name);
}

std::chrono::system_clock::time_point process_start_time() { return g_process_start; }

namespace {

// The folders directly below `dir` (links and other entries passed over).
std::vector<std::string> subfolders(const stdfs::path& dir) {
  std::vector<std::string> names;
  fs::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A folder that is missing, unreadable or itself a link gives an empty list, not an error.
  if (!dfd.valid()) return names;
  // closedir closes the descriptor its listing was opened on, so it gets a duplicate and dfd stays
  // open for the fstatat calls.
  DIR* listing = ::fdopendir(::dup(dfd.get()));
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // Passes over "." and ".." along with hidden folders.
    if (name.empty() || name.front() == '.') continue;
    struct stat st {};
    if (::fstatat(dfd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace

std::vector<SweepDir> temp_sweep_dirs() {
  std::vector<SweepDir> dirs;
  const auto state = state_dir();
  // With an empty list, the sweep still looks beside the running AppImage.
  if (!state) return dirs;
  dirs.push_back({*state});
  for (const char* sub : {"state", "security-rotation", "agent-runtime", "skills", "tools", "agents", "channel-adapters"})
    dirs.push_back({*state / sub});
  // The third value switches on is_history_temp_name, which accepts any name with two numbers
  // before ".tmp" and is therefore kept to this folder.
  dirs.push_back({*state / "channel-history", {}, true});
  // Only the names of this program's own tasks: the person may keep other files there.
  dirs.push_back({*state / "scheduled-tasks", {"st_" + std::string(12, '#') + ".tmp", "sleep-cycle-system.tmp"}});
  dirs.push_back({*state / "microsoft", {"account.tmp", "client-id.tmp"}});
  for (const char* bridge : {"email-in", "slack", "teams", "telegram"}) dirs.push_back({*state / bridge, {"config.tmp"}});
  // A saved skill, agent or job is written inside a folder of its own.
  for (const std::string& id : subfolders(*state / "skills")) dirs.push_back({*state / "skills" / id, {"state.tmp"}});
  for (const std::string& id : subfolders(*state / "agents")) dirs.push_back({*state / "agents" / id});
  for (const std::string& id : subfolders(*state / "jobs"))
    dirs.push_back({*state / "jobs" / id, {"state.tmp", "plan.tmp", "goal.tmp"}});
  return dirs;
}

std::size_t sweep_stale_temps(const std::vector<SweepDir>& dirs, std::chrono::system_clock::time_point older_than) {
  // In nanoseconds, the unit each file's modification time is converted to below.
  const auto cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(older_than.time_since_epoch()).count();
  // Only the AppImage this process runs from: the updater writes beside no other.
  std::string image_name;
  stdfs::path image_dir;
  if (auto image = shell_updater::running_appimage()) {
    std::error_code ec;
    const stdfs::path real = stdfs::canonical(*image, ec);  // the updater writes beside the real file
    if (!ec) {
      image_name = real.filename().string();
      image_dir = real.parent_path();
    }
  }
  std::size_t removed = 0;
  // `own` is null for a folder outside the list, where only the updater's names count; `update` is
  // set for the folder that holds the AppImage.
  auto sweep = [&](const stdfs::path& dir, const SweepDir* own, bool update) {
    fs::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dfd.valid()) return;
    DIR* listing = ::fdopendir(::dup(dfd.get()));
    if (listing == nullptr) return;
    // All names are read before the first removal, so the folder does not change while readdir
    // walks it.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
    ::closedir(listing);
    for (const std::string& name : names) {
      const bool ours = own != nullptr && (is_own_temp_name(name) || (own->history && is_history_temp_name(name)) ||
                                           is_earlier_temp_name(name, own->earlier_names));
      if (!ours && !(update && is_update_temp_name(name, image_name))) continue;
      struct stat st {};
      // Looked up in the opened folder without following links, so a link with a matching name
      // fails the regular-file test and stays.
      if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
      const auto written = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
      // A file stamped exactly at the cutoff is kept.
      if (written >= cutoff) continue;
      if (::unlinkat(dfd.get(), name.c_str(), 0) == 0) ++removed;
      else std::fprintf(stderr, "[setup] could not remove stale temporary file %s: %s\n", (dir / name).c_str(),
                        errno_text(errno).c_str());
    }
  };
  // If the AppImage lies in a listed folder, this one pass covers both kinds of name and the
  // separate sweep below is left out.
  for (const SweepDir& dir : dirs) sweep(dir.path, &dir, dir.path == image_dir);
  // Not this program's directory: only the updater's own name is looked for there.
  const bool image_dir_listed =
      std::any_of(dirs.begin(), dirs.end(), [&](const SweepDir& dir) { return dir.path == image_dir; });
  if (!image_dir.empty() && !image_dir_listed) sweep(image_dir, nullptr, true);
  return removed;
}

}  // namespace orrivel::setup
